#include "zk-pow/circuit/verifier_noise.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstring>

namespace zlv::zkpow {
namespace {

// Least work per task on the worker pool (some 20 to 50 us): 256 projection hashes, 16 noise
// rows. Smaller tasks cost more to hand out and join than they save on a small tile.
constexpr std::size_t PROJECTION_GRAIN = 256;
constexpr std::size_t ROW_GRAIN = 16;

void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t get_u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

// Keyed hash of one 64-byte block: the counter at `counter_at`, the label in the upper half.
Bytes32 noise_block(const Bytes32& seed, const NoiseLabel& label, std::size_t counter_at,
                    std::uint32_t counter) {
  std::array<std::uint8_t, 64> block{};
  put_u32(block.data() + counter_at, counter);
  std::memcpy(block.data() + 32, label.data(), label.size());
  return blake3_maybe_keyed(&seed, block);
}

}  // namespace

NoiseLabel noise_label(std::string_view name) {
  NoiseLabel label{};
  std::memcpy(label.data(), name.data(), std::min(name.size(), label.size()));
  return label;
}

const NoiseLabel A_TENSOR_LABEL = noise_label("A_tensor");
const NoiseLabel B_TENSOR_LABEL = noise_label("B_tensor");

std::vector<NoisePair> noise_projection(const Bytes32& seed, const NoiseLabel& label, std::uint32_t r,
                                        std::uint32_t k) {
  if (r == 0) panic("attempt to subtract with overflow");
  std::vector<NoisePair> pairs(k);
  const std::size_t groups = (std::size_t{k} + 7) / 8;
  // Each group writes its own 8 pairs, so the order the workers finish in does not matter. A
  // task takes at least PROJECTION_GRAIN groups (one hash each).
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, groups, PROJECTION_GRAIN),
                    [&](const tbb::blocked_range<std::size_t>& range) {
    for (std::size_t g = range.begin(); g != range.end(); ++g) {
      const Bytes32 out = noise_block(seed, label, 4, static_cast<std::uint32_t>(g + 1));
      const std::size_t first = 8 * g;
      const std::size_t last = std::min<std::size_t>(first + 8, k);
      for (std::size_t j = first; j < last; ++j) {
        const std::uint32_t w = get_u32(out.data() + 4 * (j - first));
        const std::uint32_t p0 = w & (r - 1);
        const std::uint32_t p1 =
            p0 ^ static_cast<std::uint32_t>(((std::uint64_t{r - 1} * w) >> 32) + 1);
        pairs[j] = {p0, p1};
      }
    }
  });
  return pairs;
}

std::vector<std::vector<std::int8_t>> noise_factor_rows(const Bytes32& seed, const NoiseLabel& label,
                                                        std::uint32_t r,
                                                        std::span<const std::uint64_t> rows) {
  std::vector<std::vector<std::int8_t>> out;
  out.reserve(rows.size());
  for (std::uint64_t row : rows) {
    const std::uint64_t begin = row * r, end = begin + r;
    std::vector<std::int8_t> factor(r);
    for (std::uint64_t b = begin / 32; b * 32 < end; ++b) {
      // The counter is written modulo 2^32, as the circuit's u32 word holds it.
      const Bytes32 block = noise_block(seed, label, 0, static_cast<std::uint32_t>(b + 1));
      const std::uint64_t lo = std::max(begin, b * 32), hi = std::min(end, b * 32 + 32);
      for (std::uint64_t pos = lo; pos < hi; ++pos)
        factor[pos - begin] = static_cast<std::int8_t>((block[pos - b * 32] & 0x3F) - 32);
    }
    out.push_back(std::move(factor));
  }
  return out;
}

std::vector<std::int8_t> noise_row(std::span<const std::int8_t> factor,
                                   std::span<const NoisePair> projection) {
  std::vector<std::int8_t> row(projection.size());
  const std::size_t n = factor.size();
  for (std::size_t j = 0; j < projection.size(); ++j) {
    const auto [p0, p1] = projection[j];
    if (std::max(p0, p1) >= n) panic("index out of bounds: noise factor");
    row[j] = static_cast<std::int8_t>(factor[p0] - factor[p1]);
  }
  return row;
}

namespace {

std::vector<std::vector<std::int8_t>> matrix_noise(const Bytes32& seed, const NoiseLabel& label,
                                                   std::uint32_t r, std::uint32_t k,
                                                   std::span<const std::uint64_t> rows) {
  const auto factors = noise_factor_rows(seed, label, r, rows);
  const auto projection = noise_projection(seed, label, r, k);
  std::vector<std::vector<std::int8_t>> noise(factors.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, factors.size(), ROW_GRAIN),
                    [&](const tbb::blocked_range<std::size_t>& range) {
    for (std::size_t i = range.begin(); i != range.end(); ++i) noise[i] = noise_row(factors[i], projection);
  });
  return noise;
}

}  // namespace

VerifierNoise build_noise(const CircuitProgram& p) {
  VerifierNoise noise;
  noise.a_noise = matrix_noise(p.noise_seed_a, A_TENSOR_LABEL, p.noise_rank, p.k, p.a_rows);
  noise.b_noise = matrix_noise(p.noise_seed_b, B_TENSOR_LABEL, p.noise_rank, p.k, p.b_rows);
  return noise;
}

}  // namespace zlv::zkpow
