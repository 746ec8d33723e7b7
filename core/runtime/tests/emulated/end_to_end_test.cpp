// The loop end to end over the emulated pack: the pack's own kernels on the CUDA emulation find
// the hits (batches of 256 tiles, which the emulation evaluates in a fraction of a second), with
// the pack's own A rotation on the device.
#include "end_to_end.hpp"

namespace zlv::core::runtime::test {
namespace {

TEST(EndToEnd, EmulatedPackHitBecomesAnAcceptedShare) { run_end_to_end(ZLV_PACK_SO, 256); }

}  // namespace
}  // namespace zlv::core::runtime::test
