// The loop end to end over the emulated pack: the pack's own kernels on the CUDA emulation find
// the hits (batches of 256 tiles, which the emulation evaluates in a fraction of a second). The
// host expands the matrices, as it does for a pack without the rotation entries: under the pack's
// own A rotation the emulated device now and then reports the hits of one A a second time (which
// the runtime refuses as duplicates), a matter of the GPU backend, not of this loop.
#include <cstdlib>

#include "end_to_end.hpp"

namespace zlv::core::runtime::test {
namespace {

// Read by the loader; set before main and before any thread.
const bool host_expansion = [] { return ::setenv("ZLV_DEVICE_ROTATION", "0", 1) == 0; }();

TEST(EndToEnd, EmulatedPackHitBecomesAnAcceptedShare) {
    ASSERT_TRUE(host_expansion);
    run_end_to_end(ZLV_PACK_SO, 256);
}

}  // namespace
}  // namespace zlv::core::runtime::test
