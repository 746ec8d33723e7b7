// The job: the block header without its nonce and the shape of the work, folded into the 32-byte
// job key that every side (this program, the verifier library, the GPU pack) computes alike.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "consensus/pattern.hpp"
#include "consensus/target.hpp"

namespace zlv::consensus {

inline constexpr std::size_t HEADER_LEN = 76;
inline constexpr std::size_t PACKED_CONFIG_LEN = 52;
inline constexpr std::size_t JOB_KEY_PREIMAGE_LEN = 128;

using Bytes32 = std::array<std::uint8_t, 32>;
// 76 header bytes in either byte form (same layout, the two hashes' byte order differs).
using HeaderBytes = std::array<std::uint8_t, HEADER_LEN>;
using PackedMiningConfig = std::array<std::uint8_t, PACKED_CONFIG_LEN>;
using JobKeyPreimage = std::array<std::uint8_t, JOB_KEY_PREIMAGE_LEN>;
using JobKey = std::array<std::uint8_t, 32>;

// The header record. Both hashes are held as 32-byte little-endian numbers, which is the reverse
// of the byte order the pool sends them in.
struct IncompleteHeader {
  std::uint32_t version = 0;
  Bytes32 prev_block_hash{};
  Bytes32 merkle_root{};
  std::uint32_t time = 0;
  CompactTarget bits = 0;

  friend constexpr bool operator==(const IncompleteHeader&, const IncompleteHeader&) = default;
};

// Pool form: "incomplete_header_bytes" as the pool sends them and the first 76 bytes of the job
// key preimage; each hash is the record's bytes reversed.
IncompleteHeader header_from_pool_bytes(std::span<const std::uint8_t, HEADER_LEN> bytes);
HeaderBytes header_pool_bytes(const IncompleteHeader& h);
// Number form: each hash as held in the record; the header argument of the verifier library.
IncompleteHeader header_from_number_bytes(std::span<const std::uint8_t, HEADER_LEN> bytes);
HeaderBytes header_number_bytes(const IncompleteHeader& h);

struct MiningConfig {
  PeriodicPattern rows_pattern;  // rows of A in a tile; tile_h = its size
  PeriodicPattern cols_pattern;  // rows of B^T in a tile; tile_w = its size
  std::uint32_t k = 0;           // length of every row of A and B^T
  std::uint16_t noise_rank = 0;

  friend constexpr bool operator==(const MiningConfig&, const MiningConfig&) = default;
};

// k, noise_rank, two zero bytes, both packed patterns, then zeros (this program never has a
// mixture-of-experts part). The patterns must be valid.
PackedMiningConfig pack_mining_config(const MiningConfig& config);

// Pool form of the header followed by the packed configuration.
JobKeyPreimage job_key_preimage(const IncompleteHeader& header, const MiningConfig& config);
JobKeyPreimage job_key_preimage(std::span<const std::uint8_t, HEADER_LEN> pool_header,
                                const MiningConfig& config);
// Plain BLAKE3 of the 128-byte preimage.
JobKey job_key(const JobKeyPreimage& preimage);
JobKey job_key(const IncompleteHeader& header, const MiningConfig& config);

}  // namespace zlv::consensus
