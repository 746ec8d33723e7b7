// What every device source of the pack includes first: the CUDA Runtime and the tensor-map
// types (NVIDIA's under nvcc, the emulation's otherwise) and the device dialect, whose
// shared-memory macros ZLV_SHARED / ZLV_DYNAMIC_SHARED are the one way kernels declare shared
// memory in both builds. Device sources are C++20 (nvcc's newest dialect).
#pragma once

#include "pack/cuda_host.hpp"

#if defined(__CUDACC__)
#include <cuda.h>
#else
#include "platform/cudaemu/cuda_driver_api.hpp"
#endif

#include "platform/cudaemu/cuda_device.hpp"
