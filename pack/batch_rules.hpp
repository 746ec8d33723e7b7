// Host rules of a session's batches that several entries share: the device footprint estimate
// of one batch, the run marks of a tile list, and the pack's own matrix generator of the
// no-matrices path (not the consensus expansion).
#pragma once

#include <cstdint>
#include <vector>

#include "pack/zlv_pack_abi.h"

namespace zlv::pack {

// One batch's device footprint, 64-bit, with e = ceil(k m / 1024) and f = ceil(k n / 1024):
// k (3n + m + 2 tile_h + 8) + 4 (tile_h tile_w + 8 (e + max(e, f) + f)) + noise_rank (tile_h + n)
// + 1292. Prepare asks for twice it; the budget divides the device memory by it.
std::uint64_t batch_device_bytes(const zlv_job_params& job);

// With tile_h 2, groups up to 8 consecutive items that share b_row_origin and seed index into a
// run: the leader's follower bit cleared, every later item's set. Nothing for other tile_h.
void mark_tile_runs(std::vector<zlv_tile_item>& items, std::uint32_t tile_h);
void mark_tile_runs(zlv_tile_item* items, std::size_t count, std::uint32_t tile_h);

struct NonceMatrices {
  std::vector<std::int8_t> a;  // m x k
  std::vector<std::int8_t> b;  // n x k (B^T)
};

// A splitmix64 finalizer over the epoch and the nonce seeds an xorshift64* stream; each byte of
// A, then of B^T, is (v mod 129) - 64 of its next output's high half.
NonceMatrices generate_matrices_from_nonce(std::uint32_t nonce, const zlv_job_params& job);

}  // namespace zlv::pack
