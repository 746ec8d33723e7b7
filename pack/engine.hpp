// The session engine's internal routines shared by the entries: the fused-kernel runs of a
// slot's tile items, the per-slot noise projections and the noisy slab. The pure host rules of
// batches (footprint, run marks, the no-matrices generator) are batch_rules.hpp.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "pack/session.hpp"
#include "pack/zlv_pack_abi.h"

namespace zlv::pack {

using Seed32 = std::array<std::uint8_t, 32>;

// Item i of a tile list (0 <= i < count), generated on demand so that a batch of any size
// needs only one device chunk of host memory.
using ItemSource = std::function<zlv_tile_item(std::uint64_t i)>;

// Runs `count` items on the slot with the fused kernels (the slab kernel when the slab is
// ready): seeds and offsets to the slot, then chunks of at most TILE_ITEM_CAPACITY items that
// never split a run. ZLV_OK, a launcher's ZLV_E_INVALID / ZLV_E_UNSUPPORTED, else ZLV_E_CUDA.
std::int32_t run_tile_items(PackSession& s, std::uint32_t slot, std::uint64_t count,
                            const ItemSource& item_at, const Seed32& seed_a, const Seed32& seed_b,
                            std::uint32_t batch_seq);

// Projection A (seed A, "A_tensor") and projection B (seed B, "B_tensor") on the slot's stream.
bool compute_slot_projections(PackSession& s, SessionSlot& slot, const Seed32& seed_a,
                              const Seed32& seed_b);

// Noisy A and noisy B^T of the session's matrices into the slab (allocated once per job, shared
// by both slots); false with the notices on standard error when it cannot be built.
bool try_build_noisy_slab(PackSession& s);
void release_noisy_slab(PackSession& s);

// The noisy matrix of `rows` rows of `source` on the stream (factor rows of the identity list,
// then the noisy values); false when a launch or the identity lists fail.
bool build_noisy_matrix(PackSession& s, cudaStream_t stream, const std::int8_t* source,
                        std::uint32_t rows, const Seed32& seed, const Seed32& label,
                        const std::uint32_t* projection, std::int8_t* output);

}  // namespace zlv::pack
