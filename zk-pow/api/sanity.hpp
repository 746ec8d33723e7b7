// The public side of a proof judged on its own: every size and shape limit of the public
// parameters (noise rank, common dimension, tile, matrix sizes, tile position, the whole
// mixture-of-experts configuration), and the difficulty test of the recomputed jackpot hash
// against the header's or the caller's compact target scaled by the work of one tile.
#pragma once

#include <cstdint>

#include "zk-pow/circuit/params.hpp"
#include "zk-pow/error.hpp"
#include "zk-pow/u256.hpp"

namespace zlv::zkpow {

inline constexpr std::uint64_t DWORD_SIZE = 8;
inline constexpr std::uint64_t MAX_WORKER_INPUT = 0x400000;  // 4 MiB
inline constexpr std::uint64_t MAX_MATRIX_ROWS = std::uint64_t{1} << 24;
inline constexpr std::uint64_t MAX_EXPERTS = 1024;

inline constexpr char DIFFICULTY_NOT_MET[] =
    "Jackpot condition not satisfied: hash does not meet difficulty target";

// The checks in their fixed order; the first that fails gives its text.
Result<void> sanity_check_params(const PublicProofParams& params);

// tile_h · tile_w · (k − k mod noise_rank): the int8 products of one tile evaluation (wraps in
// 64 bits, which the limits make unreachable).
std::uint64_t difficulty_factor(const PublicProofParams& params);

// The target one tile must meet: the compact bits read leniently (a zero exponent or mantissa or
// the sign bit give 0; bits beyond 256 are dropped) times `factor`, clamped at 2^256 − 1. Never
// fails; a clamp is logged at info level when a log sink is set.
U256 effective_target(std::uint32_t bits, std::uint64_t factor);

// The params' jackpot hash (little-endian) against effective_target of `share_bits` (when
// `use_share_bits`) or the header's bits; equal passes.
Result<void> check_difficulty(const PublicProofParams& params, bool use_share_bits,
                              std::uint32_t share_bits);

}  // namespace zlv::zkpow
