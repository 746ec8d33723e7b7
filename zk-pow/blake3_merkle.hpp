// The BLAKE3 helpers every part of the library hashes through: whole-input hashing (plain or
// keyed), chunk chaining values at a chunk index and the keyed parent compressions of the Merkle
// trees. A tree's root is the keyed BLAKE3 hash of the zero-padded data, so leaves are chunk
// chaining values with the chunk index as counter and only the top compression carries ROOT.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/blake3/blake3.hpp"

namespace zlv::zkpow {

inline constexpr std::size_t CHUNK_LEN = 1024;
inline constexpr std::size_t BLOCK_LEN = 64;

using Bytes32 = std::array<std::uint8_t, 32>;
using ByteSpan = std::span<const std::uint8_t>;

// BLAKE3 of `input`, keyed when `key` is given.
Bytes32 blake3_maybe_keyed(const Bytes32* key, ByteSpan input);

// `input` followed by zero bytes up to the next multiple of CHUNK_LEN (empty stays empty).
std::vector<std::uint8_t> pad_to_chunks(ByteSpan input);

// Chaining value of `chunk` (at most CHUNK_LEN bytes) placed at input offset chunk_index·1024,
// finalised as a non-root node; keyed when `key` is given.
Bytes32 chunk_cv_at(const Bytes32* key, ByteSpan chunk, std::uint64_t chunk_index);

// Keyed parent compressions: a non-root node, and the root of a tree of two or more chunks.
Bytes32 parent_merge(const Bytes32& key, const Bytes32& left, const Bytes32& right);
Bytes32 parent_root_merge(const Bytes32& key, const Bytes32& left, const Bytes32& right);

// 32 bytes <-> eight little-endian words.
blake3::Cv words_of(const Bytes32& bytes);
Bytes32 bytes_of(const blake3::Cv& words);

}  // namespace zlv::zkpow
