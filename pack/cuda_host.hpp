// The CUDA Runtime for the pack's host code: NVIDIA's in the real build (ZLV_PACK_REAL_CUDA,
// set for every source of the nvcc-built library), our emulation otherwise. Both offer the
// same names and error values, so the host code is written once.
#pragma once

#if defined(ZLV_PACK_REAL_CUDA)
#include <cuda_runtime_api.h>
#else
#include "platform/cudaemu/cuda_runtime_api.hpp"
#endif
