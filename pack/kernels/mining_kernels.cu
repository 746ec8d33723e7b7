// Device source `mining_kernels`: the single-tile kernel and its launcher, and the device query
// every entry uses.
#include "pack/kernels/cuda_platform.cuh"
#include "pack/kernels/launch_layer.hpp"
#include "pack/message_buffer.hpp"
#include "pack/zlv_pack_abi.h"

namespace zlv::pack {
namespace {
MessageBuffer<256> g_message("none");
}  // namespace

const char* tile_last_message() { return g_message.snapshot(); }

std::int32_t kp_device_info(std::int32_t device, std::int32_t* major, std::int32_t* minor,
                            std::uint64_t* total_bytes, std::uint64_t* free_bytes) {
  if (cudaSetDevice(device) != cudaSuccess) return ZLV_E_CUDA;
  cudaDeviceProp prop;
  if (cudaGetDeviceProperties(&prop, device) != cudaSuccess) return ZLV_E_CUDA;
  std::size_t free_b = 0, total_b = 0;
  if (cudaMemGetInfo(&free_b, &total_b) != cudaSuccess) return ZLV_E_CUDA;
  if (major) *major = prop.major;
  if (minor) *minor = prop.minor;
  if (total_bytes) *total_bytes = total_b;
  if (free_bytes) *free_bytes = free_b;
  return ZLV_OK;
}

}  // namespace zlv::pack
