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
#include "consensus/constants.hpp"
#include "consensus/error.hpp"

namespace zlv::consensus {

// One 32-byte node value: a chaining value in little-endian word order, or a root.
using MerkleNode = std::array<std::uint8_t, 32>;

// Allocator for the tree's big buffers: elements are left uninitialised on resize (every byte is
// written by the build, so zeroing first would be a second pass over 128 MiB), and large blocks
// are asked for as transparent huge pages, which cuts the page faults of a fresh 128 MiB copy
// by a factor of 512.
template <class T>
struct TreeAllocator {
  using value_type = T;
  TreeAllocator() noexcept = default;
  template <class U>
  TreeAllocator(const TreeAllocator<U>&) noexcept {}

  T* allocate(std::size_t n);
  void deallocate(T* p, std::size_t n) noexcept;

  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(static_cast<Args&&>(args)...);
  }
  template <class U>
  bool operator==(const TreeAllocator<U>&) const noexcept {
    return true;
  }
};

void* tree_allocate(std::size_t bytes);
void tree_deallocate(void* p, std::size_t bytes) noexcept;

template <class T>
T* TreeAllocator<T>::allocate(std::size_t n) {
  if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
  return static_cast<T*>(tree_allocate(n * sizeof(T)));
}
template <class T>
void TreeAllocator<T>::deallocate(T* p, std::size_t n) noexcept {
  tree_deallocate(p, n * sizeof(T));
}

using TreeBytes = std::vector<std::uint8_t, TreeAllocator<std::uint8_t>>;
using MerkleLayer = std::vector<MerkleNode, TreeAllocator<MerkleNode>>;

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
