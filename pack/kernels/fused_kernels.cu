// Device source `fused_kernels`: the four-way int8 dot-product fused tile kernel and its launcher.
#include "pack/kernels/cuda_platform.cuh"
#include "pack/kernels/launch_layer.hpp"
#include "pack/message_buffer.hpp"

namespace zlv::pack {
namespace {
// This source's last message, written by its launchers on failure paths.
[[maybe_unused]] MessageBuffer<256> g_message("none");
}  // namespace
}  // namespace zlv::pack
