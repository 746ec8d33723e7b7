// Wide loads and stores for kernels, written once for both builds: under nvcc plain vector
// accesses (the callers keep them aligned), in the emulation byte copies, so that no access
// type-puns the int8 buffers.
#pragma once

#include <cstdint>
#include <cstring>

#include "pack/kernels/cuda_platform.cuh"

namespace zlv::dev {

__device__ __forceinline__ uint4 ld16(const void* p) {
#if defined(__CUDACC__)
  return *static_cast<const uint4*>(p);
#else
  uint4 v;
  std::memcpy(&v, p, 16);
  return v;
#endif
}

__device__ __forceinline__ void st16(void* p, uint4 v) {
#if defined(__CUDACC__)
  *static_cast<uint4*>(p) = v;
#else
  std::memcpy(p, &v, 16);
#endif
}

__device__ __forceinline__ std::uint32_t ld32(const void* p) {
#if defined(__CUDACC__)
  return *static_cast<const std::uint32_t*>(p);
#else
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
#endif
}

__device__ __forceinline__ void st32(void* p, std::uint32_t v) {
#if defined(__CUDACC__)
  *static_cast<std::uint32_t*>(p) = v;
#else
  std::memcpy(p, &v, 4);
#endif
}

__device__ __forceinline__ std::int8_t clamp_i8(int v) {
  return static_cast<std::int8_t>(v < -128 ? -128 : (v > 127 ? 127 : v));
}

}  // namespace zlv::dev
