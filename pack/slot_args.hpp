// The fused-kernel arguments that come from a session slot and its job (matrices, seeds,
// projections, offsets, ring and counter); callers add the items, count and batch fields.
#pragma once

#include <cstdint>

#include "pack/kernels/launchers.hpp"
#include "pack/session.hpp"

namespace zlv::pack {

inline FusedTilesArgs slot_fused_args(const PackSession& s, const SessionSlot& sl,
                                      const nk_u32x8* target) {
  FusedTilesArgs a;
  a.device = s.device;
  a.stream = sl.stream;
  a.a = sl.a;
  a.b = sl.b;
  a.slab_a = sl.noisy_a;
  a.slab_b = sl.noisy_b;
  a.seeds_a = reinterpret_cast<const nk_u8x32*>(sl.seed_a);
  a.seeds_b = reinterpret_cast<const nk_u8x32*>(sl.seed_b);
  a.proj_a = sl.proj_a;
  a.proj_b = sl.proj_b;
  a.row_offsets = sl.row_offsets;
  a.col_offsets = sl.col_offsets;
  a.tile_h = s.job.tile_h;
  a.tile_w = s.job.tile_w;
  a.k = s.job.k;
  a.noise_rank = s.job.noise_rank;
  a.target = target;
  a.epoch = s.job.epoch;
  a.ring = sl.ring_device;
  a.counter = sl.hit_counter;
  a.max_triggers = ZLV_TRIGGER_RING_CAPACITY;
  return a;
}

}  // namespace zlv::pack
