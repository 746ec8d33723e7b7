#include "consensus/header.hpp"

#include <algorithm>

#include "common/blake3/blake3.hpp"

namespace zlv::consensus {

namespace {

void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t get_u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

// The two forms share one layout; only the byte order of the two hashes differs.
HeaderBytes write_header(const IncompleteHeader& h, bool reverse_hashes) {
  HeaderBytes out{};
  put_u32(out.data(), h.version);
  if (reverse_hashes) {
    std::reverse_copy(h.prev_block_hash.begin(), h.prev_block_hash.end(), out.begin() + 4);
    std::reverse_copy(h.merkle_root.begin(), h.merkle_root.end(), out.begin() + 36);
  } else {
    std::copy(h.prev_block_hash.begin(), h.prev_block_hash.end(), out.begin() + 4);
    std::copy(h.merkle_root.begin(), h.merkle_root.end(), out.begin() + 36);
  }
  put_u32(out.data() + 68, h.time);
  put_u32(out.data() + 72, h.bits);
  return out;
}

IncompleteHeader read_header(std::span<const std::uint8_t, HEADER_LEN> b, bool reverse_hashes) {
  IncompleteHeader h;
  h.version = get_u32(b.data());
  if (reverse_hashes) {
    std::reverse_copy(b.begin() + 4, b.begin() + 36, h.prev_block_hash.begin());
    std::reverse_copy(b.begin() + 36, b.begin() + 68, h.merkle_root.begin());
  } else {
    std::copy(b.begin() + 4, b.begin() + 36, h.prev_block_hash.begin());
    std::copy(b.begin() + 36, b.begin() + 68, h.merkle_root.begin());
  }
  h.time = get_u32(b.data() + 68);
  h.bits = get_u32(b.data() + 72);
  return h;
}

}  // namespace

IncompleteHeader header_from_pool_bytes(std::span<const std::uint8_t, HEADER_LEN> bytes) {
  return read_header(bytes, true);
}
HeaderBytes header_pool_bytes(const IncompleteHeader& h) { return write_header(h, true); }
IncompleteHeader header_from_number_bytes(std::span<const std::uint8_t, HEADER_LEN> bytes) {
  return read_header(bytes, false);
}
HeaderBytes header_number_bytes(const IncompleteHeader& h) { return write_header(h, false); }

PackedMiningConfig pack_mining_config(const MiningConfig& config) {
  PackedMiningConfig out{};
  put_u32(out.data(), config.k);
  out[4] = static_cast<std::uint8_t>(config.noise_rank);
  out[5] = static_cast<std::uint8_t>(config.noise_rank >> 8);
  const PackedPattern rows = pack_pattern(config.rows_pattern);
  const PackedPattern cols = pack_pattern(config.cols_pattern);
  std::copy(rows.begin(), rows.end(), out.begin() + 8);
  std::copy(cols.begin(), cols.end(), out.begin() + 14);
  // Bytes 20..23 are the mixture-of-experts counts, which this program never has.
  return out;
}

JobKeyPreimage job_key_preimage(std::span<const std::uint8_t, HEADER_LEN> pool_header,
                                const MiningConfig& config) {
  JobKeyPreimage out{};
  std::copy(pool_header.begin(), pool_header.end(), out.begin());
  const PackedMiningConfig packed = pack_mining_config(config);
  std::copy(packed.begin(), packed.end(), out.begin() + HEADER_LEN);
  return out;
}

JobKeyPreimage job_key_preimage(const IncompleteHeader& header, const MiningConfig& config) {
  const HeaderBytes pool = header_pool_bytes(header);
  return job_key_preimage(std::span<const std::uint8_t, HEADER_LEN>(pool), config);
}

JobKey job_key(const JobKeyPreimage& preimage) { return blake3::hash(preimage); }

JobKey job_key(const IncompleteHeader& header, const MiningConfig& config) {
  return job_key(job_key_preimage(header, config));
}

}  // namespace zlv::consensus
