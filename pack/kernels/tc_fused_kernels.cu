// Device source `tc_fused_kernels`: the tensor-core fused tile kernels (on-the-fly noise and noisy-slab
// variants) and their launchers.
#include "pack/kernels/cuda_platform.cuh"
#include "pack/kernels/launch_layer.hpp"
#include "pack/message_buffer.hpp"

namespace zlv::pack {
namespace {
// This source's last message, written by its launchers on failure paths.
[[maybe_unused]] MessageBuffer<256> g_message("none");
}  // namespace
}  // namespace zlv::pack
