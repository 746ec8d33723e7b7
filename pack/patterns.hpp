// The pack's reading of a job's tile patterns: the packed 6-byte form decoded with the same
// arithmetic as the consensus rules, but checked only for fitting in 32 bits (the host has
// validated the pattern; the pack needs only offsets and origins it can index with).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace zlv::pack {

struct PatternDim {
  std::uint32_t stride = 1;
  std::uint32_t factor = 1;
  bool operator==(const PatternDim&) const = default;
};

using PatternDims = std::array<PatternDim, 3>;

// Level l from bytes (s_l, f_l): stride = span * (s_l + 1), factor = f_l + 1, span = stride *
// factor, starting from span 1. Empty when a stride or span exceeds 0xFFFFFFFF.
std::optional<PatternDims> unpack_pattern(const std::uint8_t packed[6]);

// Product of the three factors (64-bit: up to 2^24).
std::uint64_t pattern_size(const PatternDims& dims);

// All offsets j0*s0 + j1*s1 + j2*s2, level 2 varying slowest.
std::vector<std::uint32_t> expand_pattern_offsets(const PatternDims& dims);

// Every index in 0..count-1, ascending, that is an origin of the pattern (at each level, from
// the outermost in, the residue lies before the level's first repetition) and whose tile ends
// inside 0..count-1.
std::vector<std::uint32_t> list_tile_origins(const PatternDims& dims, std::uint32_t count);

}  // namespace zlv::pack
