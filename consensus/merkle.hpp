// BLAKE3 Merkle commitments to matrix bytes. The tree's leaves are the keyed chunk chaining values
// of the 1024-byte chunks and its parents pair up with carry-up exactly as BLAKE3's own tree does,
// so the root is the plain keyed BLAKE3 hash of the zero-padded bytes, which every other side of
// the protocol computes without a tree. The CPU keeps all layers because openings need them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <new>
#include <span>
#include <vector>

#include "common/blake3/blake3.hpp"
#include "consensus/buffer.hpp"
#include "consensus/constants.hpp"
#include "consensus/error.hpp"

namespace zlv::consensus {

// One 32-byte node value: a chaining value in little-endian word order, or a root.
using MerkleNode = std::array<std::uint8_t, 32>;

// The tree's big buffers: every byte is written by the build, and freed big blocks are kept for
// the next trees, since every share commits to two matrices of the same sizes.
using TreeBytes = std::vector<std::uint8_t, BufferAllocator<std::uint8_t, BigBlocks::reuse>>;
using MerkleLayer = std::vector<MerkleNode, BufferAllocator<MerkleNode, BigBlocks::reuse>>;

struct MerkleTree {
  // The committed bytes, zero-padded to a non-zero multiple of CHUNK_LEN; the tree owns this copy.
  TreeBytes data;
  // layers[0]: one leaf chaining value per chunk. Each next layer pairs the one below, the odd
  // last node carried up unchanged; the last layer has 2 nodes (1 for a one-chunk tree).
  std::vector<MerkleLayer> layers;
  MerkleNode root{};
};

// Commits to `bytes` keyed with `key` (the job key). Empty input -> BadProof
// "tree requires at least one leaf".
std::expected<MerkleTree, ConsensusError> build_merkle_tree(std::span<const std::uint8_t> bytes,
                                                            const blake3::Key& key);

// Root of a one-leaf tree over `leaf`: the keyed hash of its 1024 bytes.
MerkleNode leaf_root_hash(const blake3::Key& key, std::span<const std::uint8_t, CHUNK_LEN> leaf);

// The tree primitives the openings share (keyed with `key`).
// Chaining value of one chunk at `chunk_index`, as a non-root node.
MerkleNode leaf_chaining_value(const blake3::Key& key,
                               std::span<const std::uint8_t, CHUNK_LEN> chunk,
                               std::uint64_t chunk_index);
// Parent node (flags KEYED_HASH | PARENT).
MerkleNode merkle_merge(const blake3::Cv& key_words, const MerkleNode& left,
                        const MerkleNode& right);
// Top node (flags KEYED_HASH | PARENT | ROOT).
MerkleNode merkle_root_merge(const blake3::Cv& key_words, const MerkleNode& left,
                             const MerkleNode& right);

}  // namespace zlv::consensus
