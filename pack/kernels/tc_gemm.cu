// Device source `tc_gemm`: the tensor-core GEMM kernel and its launcher with the tensor maps,
// and the noisy-matrix, expansion and Merkle-root kernels. Its routines answer 0, 1 (refused)
// or 2 (CUDA failure, reason in this source's last message).
#include "pack/kernels/cuda_platform.cuh"
#include "pack/kernels/launch_layer.hpp"
#include "pack/message_buffer.hpp"

namespace zlv::pack {
namespace {
MessageBuffer<160> g_message("");
}  // namespace

const char* gemm_last_message() { return g_message.snapshot(); }

}  // namespace zlv::pack
