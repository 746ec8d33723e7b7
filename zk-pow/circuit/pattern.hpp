// Tile patterns as the library reads them off a proof's opened rows: up to three nested periodic
// levels (level 0 innermost), canonical so that the 6-byte packed form is unique. The rules are
// the consensus ones; the texts are the library's own.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "zk-pow/error.hpp"

namespace zlv::zkpow {

struct PatternDim {
  std::uint32_t stride = 1;
  std::uint32_t factor = 1;
  bool operator==(const PatternDim&) const = default;
};

struct PeriodicPattern {
  std::array<PatternDim, 3> shape{};
  bool operator==(const PeriodicPattern&) const = default;
};

using PackedPattern = std::array<std::uint8_t, 6>;

// Product of the three factors (tile_h or tile_w).
std::uint32_t pattern_size(const PeriodicPattern& p);
// The sum over the levels of (factor - 1)·stride: the last offset.
std::uint64_t pattern_max_offset(const PeriodicPattern& p);

// i0·s0 + i1·s1 + i2·s2 for i_l < f_l, i0 fastest.
std::vector<std::uint32_t> periodic_pattern_offsets(const PeriodicPattern& p);

// Per level the byte stride_l / P_(l-1) - 1 (P_(-1) = 1), then factor_l - 1, each cut to a byte.
PackedPattern pack_periodic_pattern(const PeriodicPattern& p);
Result<PeriodicPattern> unpack_periodic_pattern(std::span<const std::uint8_t> bytes);
// Packing and unpacking give the pattern back.
bool is_valid_pattern(const PeriodicPattern& p);

// The canonical pattern of a strictly increasing offset list starting at 0. More than three
// levels is an internal fault.
Result<PeriodicPattern> canonical_pattern_from_offsets(std::span<const std::uint32_t> offsets);

struct TilePattern {
  PeriodicPattern pattern;
  std::uint32_t origin = 0;
};

// Pattern and origin of a tile's row list; the origin must start a tile of the pattern.
Result<TilePattern> parse_tile_indices(std::span<const std::uint32_t> indices);

}  // namespace zlv::zkpow
