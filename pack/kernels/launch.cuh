// The one way the pack launches a kernel. Under nvcc it is the <<<grid, block, shared,
// stream>>> launch; without nvcc the same arguments go to the emulation, which checks the
// launch as the runtime does and runs the kernel's threads on the stream's worker. Either way
// the answer is the runtime's last error right after the launch, as the launchers report it.
//
//   cudaError_t e = ZLV_LAUNCH(k_pairs_out, grid, 128, 0, stream, seed, label, r, k, n, out);
//
// The arguments are converted to the kernel's parameter types here, so a launch with the wrong
// number or kind of arguments does not compile in either build.
#pragma once

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include "pack/kernels/cuda_platform.cuh"

#if !defined(__CUDACC__)
#include "platform/cudaemu/runtime.hpp"
#endif

namespace zlv::kl {

template <class... Params, class... Args>
cudaError_t launch(const char* name, void (*kernel)(Params...), dim3 grid, dim3 block,
                   std::size_t dynamic_smem, cudaStream_t stream, Args&&... args) {
  static_assert(sizeof...(Params) == sizeof...(Args), "argument count differs from the kernel's");
  // The answer below must be this launch's: drop what an earlier call left behind (device
  // faults are sticky and still surface).
  (void)cudaGetLastError();
#if defined(__CUDACC__)
  (void)name;
  kernel<<<grid, block, dynamic_smem, stream>>>(static_cast<Params>(std::forward<Args>(args))...);
#else
  std::tuple<std::remove_cv_t<Params>...> bound(static_cast<Params>(std::forward<Args>(args))...);
  ::zlv::cudaemu::launch_kernel(reinterpret_cast<const void*>(kernel), name,
                                {grid, block, dynamic_smem}, stream,
                                [kernel, bound] { std::apply(kernel, bound); });
#endif
  return cudaGetLastError();
}

}  // namespace zlv::kl

// Names the kernel for launch counters and fault rules in the emulation.
#define ZLV_LAUNCH(kernel, grid, block, dynamic_smem, stream, ...) \
  ::zlv::kl::launch(#kernel, kernel, grid, block, dynamic_smem, stream, __VA_ARGS__)
