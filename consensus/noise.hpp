// Low-rank noise of A and B^T and the two seeds it is drawn from. The seeds bind the job key and
// the committed matrix roots (and, from certificate version 3 on, the row counts), so noise can
// only be drawn after the matrices are fixed. Noise is computed per named row, never for a whole
// matrix on the CPU.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "common/blake3/blake3.hpp"
#include "consensus/error.hpp"

namespace zlv::consensus {

using Bytes32 = std::array<std::uint8_t, 32>;
using NoiseLabel = Bytes32;

constexpr NoiseLabel noise_label(const char (&text)[9]) {
  NoiseLabel label{};
  for (std::size_t i = 0; i < 8; ++i) label[i] = static_cast<std::uint8_t>(text[i]);
  return label;
}
// "A_tensor" / "B_tensor" followed by 24 zero bytes.
inline constexpr NoiseLabel A_TENSOR_LABEL = noise_label("A_tensor");
inline constexpr NoiseLabel B_TENSOR_LABEL = noise_label("B_tensor");

// NOISE_SEED_KEY_A = BLAKE3("qieog/tplm-p0/vrjgn-qjlp/B"), NOISE_SEED_KEY_B =
// BLAKE3("srpqu/tufq-d0/mhvkv-allk/R"); computed once on first use, safe from any thread.
const blake3::Key& noise_seed_key_a();
const blake3::Key& noise_seed_key_b();

struct NoiseSeeds {
  Bytes32 noise_seed_b{};
  Bytes32 noise_seed_a{};  // also the key of the jackpot hash
  bool operator==(const NoiseSeeds&) const = default;
};

// cert_version 1 and 2 bind the roots as they are; 3 binds (root, row count) under the domain
// keys. Other versions -> Unsupported "cert version".
std::expected<NoiseSeeds, ConsensusError> derive_noise_seeds(const Bytes32& job_key,
                                                             const Bytes32& hash_a,
                                                             const Bytes32& hash_b, std::uint32_t m,
                                                             std::uint32_t n,
                                                             std::uint32_t cert_version);

// One column's pair of factor positions; p0 != p1, both below the rank.
struct NoisePair {
  std::uint32_t p0 = 0;
  std::uint32_t p1 = 0;
  bool operator==(const NoisePair&) const = default;
};
// k pairs, shared by every row of the matrix.
using NoiseProjection = std::vector<NoisePair>;
// For each requested row, its r factor values U_i (each -32..31).
using NoiseFactor = std::vector<std::vector<std::int8_t>>;
// Noise rows E_i[j] = U_i[p0_j] - U_i[p1_j], each k values in -63..63.
using NoiseRows = std::vector<std::vector<std::int32_t>>;

// The noise of one matrix: everything that fixes it, from which any row can be drawn.
struct NoiseTensor {
  NoiseLabel label{};
  Bytes32 seed{};
  std::uint16_t rank = 0;
  std::uint32_t k = 0;
};

// Noise rows of `rows` (in list order, repeats allowed). Rank must be a power of two in 32..1024
// (else InvalidParam "rank"); k in 1024..65536, a multiple of 64, 16r <= k <= 4r^2 and k rounded
// down to a multiple of r a multiple of 8 (else InvalidParam "common_dim").
std::expected<NoiseRows, ConsensusError> noise_tensor_rows(const NoiseTensor& tensor,
                                                           std::span<const std::uint32_t> rows);
std::expected<NoiseRows, ConsensusError> noise_tensor_a(const Bytes32& noise_seed_a,
                                                        std::uint16_t noise_rank, std::uint32_t k,
                                                        std::span<const std::uint32_t> rows);
std::expected<NoiseRows, ConsensusError> noise_tensor_b(const Bytes32& noise_seed_b,
                                                        std::uint16_t noise_rank, std::uint32_t k,
                                                        std::span<const std::uint32_t> rows);

// The steps on their own.
NoiseProjection noise_projection(const Bytes32& seed, const NoiseLabel& label, std::uint32_t r,
                                 std::uint32_t k);
// DimensionOverflow when a row's factor blocks run past the u32 block counter.
std::expected<NoiseFactor, ConsensusError> noise_factor_rows(const Bytes32& seed,
                                                             const NoiseLabel& label,
                                                             std::uint32_t r,
                                                             std::span<const std::uint32_t> rows);
// InvalidParam "rank" for a bad rank, "projection" for a factor row of the wrong length or a pair
// that is not two distinct positions below r.
std::expected<NoiseRows, ConsensusError> noise_rows(const NoiseFactor& factor, std::uint32_t r,
                                                    const NoiseProjection& projection);

}  // namespace zlv::consensus
