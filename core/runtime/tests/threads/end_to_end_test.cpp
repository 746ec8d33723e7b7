// The loop end to end over the pack double (its tiles hashed by the consensus code), with the
// mining thread, the pool's reader and the backend's threads meeting on shared state; also run
// under ThreadSanitizer. oneTBB is held to the calling thread, so its pool (not built with the
// sanitizer) starts no workers: the global limit alone still let the loader's digest of the pack,
// taken on this thread, start them; an arena of one runs that work here.
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>

#include "end_to_end.hpp"

namespace zlv::core::runtime::test {
namespace {

TEST(EndToEnd, PackDoubleHitBecomesAnAcceptedShare) {
    oneapi::tbb::global_control serial(oneapi::tbb::global_control::max_allowed_parallelism, 1);
    core::test::write_control("{}");
    oneapi::tbb::task_arena one(1);
    one.execute([] { run_end_to_end(ZLV_PACK_SO); });
    fs::remove(core::test::double_control_path());
}

}  // namespace
}  // namespace zlv::core::runtime::test
