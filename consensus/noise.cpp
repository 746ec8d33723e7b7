#include "consensus/noise.hpp"

#include <bit>
#include <cstring>
#include <string_view>

namespace zlv::consensus {

namespace {

void put_u32(std::uint8_t* out, std::uint32_t v) {
  for (int b = 0; b < 4; ++b) out[b] = static_cast<std::uint8_t>(v >> (8 * b));
}

std::uint32_t get_u32(const std::uint8_t* in) {
  return std::uint32_t{in[0]} | std::uint32_t{in[1]} << 8 | std::uint32_t{in[2]} << 16 |
         std::uint32_t{in[3]} << 24;
}

blake3::Key domain_key(std::string_view text) {
  return blake3::hash(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Keyed hash of (root ‖ count as u32 ‖ 28 zero bytes): the version-3 binding of a commitment.
Bytes32 bind_commitment(const blake3::Key& domain, const Bytes32& root, std::uint32_t count) {
  std::array<std::uint8_t, 64> in{};
  std::memcpy(in.data(), root.data(), 32);
  put_u32(in.data() + 32, count);
  return blake3::keyed_hash(domain, in);
}

Bytes32 hash_pair(const Bytes32& left, const Bytes32& right) {
  std::array<std::uint8_t, 64> in;
  std::memcpy(in.data(), left.data(), 32);
  std::memcpy(in.data() + 32, right.data(), 32);
  return blake3::hash(in);
}

// One noise block: a keyed hash of 64 bytes, the counter (projection blocks at bytes 4..7,
// factor blocks at 0..3, which keeps the two apart) and the label at 32..63.
Bytes32 noise_block(const blake3::Key& seed, std::size_t counter_at, std::uint32_t counter,
                    const NoiseLabel& label) {
  std::array<std::uint8_t, 64> in{};
  put_u32(in.data() + counter_at, counter);
  std::memcpy(in.data() + 32, label.data(), 32);
  return blake3::keyed_hash(seed, in);
}

std::int8_t noise_value(std::uint8_t b) { return static_cast<std::int8_t>((b & 0x3F) - 32); }

bool rank_valid(std::uint32_t r) { return r >= 32 && r <= 1024 && std::has_single_bit(r); }

bool common_dim_valid(std::uint32_t k, std::uint32_t r) {
  const std::uint64_t r64 = r;
  return k >= 1024 && k <= 65536 && k % 64 == 0 && k >= 16 * r64 && k <= 4 * r64 * r64 &&
         (k - k % r) % 8 == 0;
}

}  // namespace

const blake3::Key& noise_seed_key_a() {
  static const blake3::Key key = domain_key("qieog/tplm-p0/vrjgn-qjlp/B");
  return key;
}

const blake3::Key& noise_seed_key_b() {
  static const blake3::Key key = domain_key("srpqu/tufq-d0/mhvkv-allk/R");
  return key;
}

std::expected<NoiseSeeds, ConsensusError> derive_noise_seeds(const Bytes32& job_key,
                                                             const Bytes32& hash_a,
                                                             const Bytes32& hash_b, std::uint32_t m,
                                                             std::uint32_t n,
                                                             std::uint32_t cert_version) {
  Bytes32 bound_a;
  Bytes32 bound_b;
  if (cert_version == 1 || cert_version == 2) {
    bound_a = hash_a;
    bound_b = hash_b;
  } else if (cert_version == 3) {
    bound_a = bind_commitment(noise_seed_key_a(), hash_a, m);
    bound_b = bind_commitment(noise_seed_key_b(), hash_b, n);
  } else {
    return std::unexpected(ConsensusError::unsupported("cert version"));
  }
  NoiseSeeds seeds;
  seeds.noise_seed_b = hash_pair(job_key, bound_b);
  seeds.noise_seed_a = hash_pair(seeds.noise_seed_b, bound_a);
  return seeds;
}

NoiseProjection noise_projection(const Bytes32& seed, const NoiseLabel& label, std::uint32_t r,
                                 std::uint32_t k) {
  NoiseProjection pairs(k);
  const std::uint32_t mask = r - 1;
  for (std::uint32_t t = 1; 8 * std::uint64_t{t - 1} < k; ++t) {
    const Bytes32 block = noise_block(seed, 4, t, label);
    for (std::uint32_t i = 0; i < 8; ++i) {
      const std::uint64_t j = 8 * std::uint64_t{t - 1} + i;
      if (j >= k) break;
      const std::uint32_t w = get_u32(block.data() + 4 * i);
      const std::uint32_t p0 = w & mask;
      const std::uint32_t p1 =
          p0 ^ (static_cast<std::uint32_t>((std::uint64_t{mask} * w) >> 32) + 1);
      pairs[j] = {p0, p1};
    }
  }
  return pairs;
}

std::expected<NoiseFactor, ConsensusError> noise_factor_rows(const Bytes32& seed,
                                                             const NoiseLabel& label,
                                                             std::uint32_t r,
                                                             std::span<const std::uint32_t> rows) {
  NoiseFactor factor;
  factor.reserve(rows.size());
  for (std::uint32_t row : rows) {
    const std::uint64_t start = std::uint64_t{row} * r;
    std::vector<std::int8_t> values(r);
    if (r > 0 && (start + r - 1) / 32 + 1 > UINT32_MAX) {
      return std::unexpected(ConsensusError::dimension_overflow());
    }
    Bytes32 block{};
    std::uint64_t have = UINT64_MAX;  // index of the factor block in `block`
    for (std::uint32_t v = 0; v < r; ++v) {
      const std::uint64_t pos = start + v;
      if (pos / 32 != have) {
        have = pos / 32;
        block = noise_block(seed, 0, static_cast<std::uint32_t>(have + 1), label);
      }
      values[v] = noise_value(block[pos % 32]);
    }
    factor.push_back(std::move(values));
  }
  return factor;
}

std::expected<NoiseRows, ConsensusError> noise_rows(const NoiseFactor& factor, std::uint32_t r,
                                                    const NoiseProjection& projection) {
  if (!rank_valid(r)) return std::unexpected(ConsensusError::invalid_param("rank"));
  for (const auto& row : factor) {
    if (row.size() != r) return std::unexpected(ConsensusError::invalid_param("projection"));
  }
  for (const NoisePair& p : projection) {
    if (p.p0 == p.p1 || p.p0 >= r || p.p1 >= r) {
      return std::unexpected(ConsensusError::invalid_param("projection"));
    }
  }
  NoiseRows out;
  out.reserve(factor.size());
  for (const auto& u : factor) {
    std::vector<std::int32_t> e(projection.size());
    for (std::size_t j = 0; j < projection.size(); ++j) {
      e[j] = std::int32_t{u[projection[j].p0]} - std::int32_t{u[projection[j].p1]};
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::expected<NoiseRows, ConsensusError> noise_tensor_rows(const NoiseTensor& tensor,
                                                           std::span<const std::uint32_t> rows) {
  const std::uint32_t r = tensor.rank;
  if (!rank_valid(r)) return std::unexpected(ConsensusError::invalid_param("rank"));
  if (!common_dim_valid(tensor.k, r)) {
    return std::unexpected(ConsensusError::invalid_param("common_dim"));
  }
  auto factor = noise_factor_rows(tensor.seed, tensor.label, r, rows);
  if (!factor) return std::unexpected(factor.error());
  return noise_rows(*factor, r, noise_projection(tensor.seed, tensor.label, r, tensor.k));
}

std::expected<NoiseRows, ConsensusError> noise_tensor_a(const Bytes32& noise_seed_a,
                                                        std::uint16_t noise_rank, std::uint32_t k,
                                                        std::span<const std::uint32_t> rows) {
  return noise_tensor_rows({A_TENSOR_LABEL, noise_seed_a, noise_rank, k}, rows);
}

std::expected<NoiseRows, ConsensusError> noise_tensor_b(const Bytes32& noise_seed_b,
                                                        std::uint16_t noise_rank, std::uint32_t k,
                                                        std::span<const std::uint32_t> rows) {
  return noise_tensor_rows({B_TENSOR_LABEL, noise_seed_b, noise_rank, k}, rows);
}

}  // namespace zlv::consensus
