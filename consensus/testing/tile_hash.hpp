// A tile's jackpot hash recomputed on the CPU from the expanded A and B^T: the noise seeds come
// from the commitments of exactly these bytes, so a match shows the hash belongs to them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/blake3/blake3.hpp"
#include "consensus/expand.hpp"
#include "consensus/header.hpp"
#include "consensus/jackpot.hpp"
#include "consensus/noise.hpp"
#include "consensus/pattern.hpp"

namespace zlv::consensus::testing {

// The hash of the tile at (row, col) of an m x n job; none when a step refuses its inputs.
inline std::optional<JackpotHash> tile_hash(const Bytes32& job_key, std::uint32_t cert_version,
                                            std::uint32_t m, std::uint32_t n,
                                            const MiningConfig& config, const ExpandedMatrix& a,
                                            const ExpandedMatrix& bt, std::uint32_t row,
                                            std::uint32_t col) {
  const std::uint32_t k = config.k;
  const auto hash_a =
      blake3::keyed_hash(job_key, std::span<const std::uint8_t>(a.data.data(), a.data.size()));
  const auto hash_b =
      blake3::keyed_hash(job_key, std::span<const std::uint8_t>(bt.data.data(), bt.data.size()));
  auto seeds = derive_noise_seeds(job_key, hash_a, hash_b, m, n, cert_version);
  auto rows = tile_offsets_at(config.rows_pattern, row);
  auto cols = tile_offsets_at(config.cols_pattern, col);
  if (!seeds || !rows || !cols) return std::nullopt;
  auto strip = [&](const ExpandedMatrix& x, const std::vector<std::uint32_t>& idx) {
    std::vector<std::vector<std::int32_t>> out;
    for (std::uint32_t r : idx) {
      const auto* p = reinterpret_cast<const std::int8_t*>(x.data.data()) + std::size_t{r} * k;
      out.emplace_back(p, p + k);
    }
    return out;
  };
  auto a_noise = noise_tensor_a(seeds->noise_seed_a, config.noise_rank, k, *rows);
  auto b_noise = noise_tensor_b(seeds->noise_seed_b, config.noise_rank, k, *cols);
  if (!a_noise || !b_noise) return std::nullopt;
  auto tile = jackpot_tile(strip(a, *rows), strip(bt, *cols), *a_noise, *b_noise,
                           config.noise_rank, k, seeds->noise_seed_a);
  if (!tile) return std::nullopt;
  return tile->jackpot_hash;
}

}  // namespace zlv::consensus::testing
