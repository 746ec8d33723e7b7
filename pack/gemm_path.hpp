// The tensor-core GEMM path of a session's batches: whether a session's job and slot can take
// it, and the run of whole 256-tile blocks over the noisy slab with k_tcg.
#pragma once

#include <cstdint>

#include "pack/session.hpp"

namespace zlv::pack {

// "ZLV_GEMM" (read once) leaves the path on and the job has the shape the kernel serves.
bool tc_gemm_enabled(const PackSession& session);

// Matrices installed, the noisy slab built and in the slot, and tc_gemm_enabled.
bool tc_gemm_usable(const PackSession& session, std::uint32_t slot);

// Evaluates count / 256 blocks from block start / 256 on the slot's stream, wrapping past the
// job's last block to its first. per_tile_out (device, 32 bytes per tile) may be null.
// ZLV_OK, ZLV_E_STATE (no block in the job) or ZLV_E_CUDA (last message "gemm: %s").
std::int32_t run_tc_gemm_blocks(PackSession& session, std::uint32_t slot, std::uint64_t start,
                                std::uint64_t count, std::uint32_t batch_seq,
                                std::uint8_t* per_tile_out);

}  // namespace zlv::pack
