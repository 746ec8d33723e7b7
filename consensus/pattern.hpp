// Tile patterns: the row offsets of a tile in A and in B^T. A pattern nests up to three periodic
// levels (level 0 innermost); its 6-byte packed form is part of the job key, so the canonical
// rules below decide which packed bytes are valid at all.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "consensus/error.hpp"

namespace zlv::consensus {

struct PatternDim {
  std::uint32_t stride = 1;  // distance between two repetitions of the level
  std::uint32_t factor = 1;  // number of repetitions, 1..256

  friend constexpr bool operator==(const PatternDim&, const PatternDim&) = default;
};

// shape[0] is the innermost level. Valid (canonical) patterns: the non-singleton levels come
// first, each starting past the end of the one below; singletons (factor 1, stride equal to the
// period so far) fill the rest. The all-singleton pattern of stride 1 is the single offset {0}.
struct PeriodicPattern {
  std::array<PatternDim, 3> shape{};

  friend constexpr bool operator==(const PeriodicPattern&, const PeriodicPattern&) = default;
};

// One pair per level, level 0 first: (stride_l / period_(l-1) - 1, factor_l - 1).
using PackedPattern = std::array<std::uint8_t, 6>;

struct PatternAndOrigin {
  PeriodicPattern pattern;
  std::uint32_t origin = 0;
};

// Number of offsets (tile_h or tile_w): the product of the factors, 32-bit.
std::uint32_t pattern_size(const PeriodicPattern& p);
// Period of the whole pattern, stride_2 * factor_2 (32-bit).
std::uint32_t pattern_period(const PeriodicPattern& p);

// Decodes a packed pattern and enforces the canonical rules.
ConsensusResult<PeriodicPattern> validate_pattern(const PackedPattern& packed);
// Packed form of a valid pattern (each level's stride a multiple of the previous period).
PackedPattern pack_pattern(const PeriodicPattern& p);

// Recovers the canonical pattern of a strictly increasing offset list; the origin is the list's
// first element and must be a valid tile origin of the pattern.
ConsensusResult<PatternAndOrigin> pattern_from_offsets(std::span<const std::uint32_t> offsets);

// All offsets, ascending (level 2 outermost). 32-bit arithmetic: only valid patterns.
std::vector<std::uint32_t> pattern_offsets(const PeriodicPattern& p);
// The offsets plus `origin`; a sum beyond 32 bits -> DimensionOverflow.
ConsensusResult<std::vector<std::uint32_t>> tile_offsets_at(const PeriodicPattern& p,
                                                            std::uint32_t origin);
// Whether a tile may start at `index`: at every level, from the outermost in, the residue lies
// before the level's first repetition. Only valid patterns (non-zero periods).
bool pattern_is_origin(const PeriodicPattern& p, std::uint64_t index);

// Narrows indices to 32 bits; empty when one exceeds 2^32 - 1.
std::optional<std::vector<std::uint32_t>> indices_to_u32(std::span<const std::uint64_t> indices);
// Each value minus `origin` (wrapping; callers pass values not below the origin).
std::vector<std::uint32_t> rebase_offsets(std::span<const std::uint32_t> values,
                                          std::uint32_t origin);

}  // namespace zlv::consensus
