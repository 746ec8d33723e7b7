// The launch layer as the session engine calls it: the launchers of the device sources, the
// device query and the sources' last-message texts. Host-side declarations only; the
// definitions live in the .cu sources next to their kernels.
#pragma once

#include <cstdint>

#include "pack/cuda_host.hpp"

namespace zlv::pack {

// Makes `device` current and reads its compute capability and memory; ZLV_OK or ZLV_E_CUDA.
// Null out-pointers are skipped.
std::int32_t kp_device_info(std::int32_t device, std::int32_t* major, std::int32_t* minor,
                            std::uint64_t* total_bytes, std::uint64_t* free_bytes);

// Copies of the last-message texts of the `tc_gemm` and `mining_kernels` sources, valid on the
// calling thread until its next call of the same function.
const char* gemm_last_message();
const char* tile_last_message();

}  // namespace zlv::pack
