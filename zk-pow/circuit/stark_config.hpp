// The size gate of the proof system: a plain proof stands for a statement that the succinct
// proof system (a STARK over the BLAKE3 and jackpot chips) must be able to prove, so the circuit
// it needs is sized (its trace rows and degree bits) and checked against the one three-stage
// configuration the verifier accepts. Nothing is proved here; a circuit that is too large is
// refused even when every hash and the jackpot condition hold.
#pragma once

#include <cstdint>

#include "zk-pow/circuit/program.hpp"
#include "zk-pow/error.hpp"

namespace zlv::zkpow {

struct StageConfig {
  std::uint64_t rate_bits = 0;
  std::uint64_t pow_bits = 0;
};

struct StarkConfig {
  std::uint64_t degree_bits = 0;
  StageConfig stages[3];
};

inline constexpr std::uint64_t MAX_TRACE_ROWS = (std::uint64_t{1} << 26) - 1;  // RAM lookup
inline constexpr std::uint64_t MAX_DEGREE_BITS = 19;
inline constexpr std::uint64_t MAX_RATE_EXPANDED_DEGREE_BITS = 20;

// The larger of the jackpot chip's rows and the BLAKE3 chip's 8 per compression plus 8, for
// `compressions` steps, k, rank r (non-zero) and an h × w tile. All arithmetic in u64.
std::uint64_t trace_rows(std::uint64_t compressions, std::uint64_t k, std::uint64_t r,
                         std::uint64_t tile_h, std::uint64_t tile_w);
std::uint64_t trace_rows(const CircuitProgram& program);

// max(13, ⌈log2(rows)⌉): the trace padded to a power of two of at least 8192 rows.
std::uint64_t degree_bits_for_rows(std::uint64_t rows);
std::uint64_t stark_degree_bits(const CircuitProgram& program);

// The configuration the pipeline proves with: stage pow bits 18, 18, 22; rate bits 2 (below
// degree 15) or 1, then 3 and 7.
StarkConfig stark_config_for(std::uint64_t degree_bits);

// Each stage's (rate_bits, pow_bits) among its allowed pairs, then the trace rows of the program
// against the RAM lookup, then the degree bits and the rate-expanded degree bits.
Result<void> check_stark_config(const StarkConfig& config, const CircuitProgram& program);
// The same with the program's trace rows given.
Result<void> check_stark_config_rows(const StarkConfig& config, std::uint64_t trace_rows);

}  // namespace zlv::zkpow
