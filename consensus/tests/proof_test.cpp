#include "consensus/proof.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace zlv::consensus {
namespace {

MerkleProof synthetic_proof(std::size_t leaves, std::size_t siblings, std::uint32_t seed) {
  std::mt19937 rng(seed);
  MerkleProof p;
  p.leaves.resize(leaves);
  for (auto& leaf : p.leaves) {
    for (auto& b : leaf) b = static_cast<std::uint8_t>(rng());
  }
  for (std::size_t i = 0; i < leaves; ++i) p.leaf_indices.push_back(3 * i + rng() % 3);
  p.num_leaves = 1000 + seed;
  for (auto& b : p.root) b = static_cast<std::uint8_t>(rng());
  p.siblings.resize(siblings);
  for (auto& s : p.siblings) {
    for (auto& b : s) b = static_cast<std::uint8_t>(rng());
  }
  return p;
}

// A reader written from the byte layout, to check what the encoder wrote field by field.
struct Reader {
  const std::vector<std::uint8_t>& in;
  std::size_t at = 0;
  std::uint64_t u64() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t{in.at(at + i)} << (8 * i);
    at += 8;
    return v;
  }
  template <std::size_t N>
  std::array<std::uint8_t, N> bytes() {
    std::array<std::uint8_t, N> out;
    std::memcpy(out.data(), in.data() + at, N);
    at += N;
    return out;
  }
  MerkleProof merkle() {
    MerkleProof p;
    p.leaves.resize(u64());
    for (auto& leaf : p.leaves) {
      EXPECT_EQ(u64(), 1024u);
      leaf = bytes<CHUNK_LEN>();
    }
    p.leaf_indices.resize(u64());
    for (auto& i : p.leaf_indices) i = u64();
    p.num_leaves = u64();
    p.root = bytes<32>();
    p.siblings.resize(u64());
    for (auto& s : p.siblings) s = bytes<32>();
    return p;
  }
  MatrixMerkleProof matrix() {
    MatrixMerkleProof m;
    m.proof = merkle();
    m.row_indices.resize(u64());
    for (auto& r : m.row_indices) r = u64();
    return m;
  }
};

TEST(PlainProof, MinimalProofIsTwoThousandTwoHundredSeventyThreeBytes) {
  PlainProof proof;
  proof.m = 0x11223344;
  proof.n = 5;
  proof.k = 2048;
  proof.noise_rank = 0xBEEF;
  proof.a.proof = synthetic_proof(1, 0, 1);
  proof.a.row_indices = {7};
  proof.b.proof = synthetic_proof(1, 0, 2);
  proof.b.row_indices = {9};
  ASSERT_EQ(plain_proof_encoded_len(proof), 2273u);
  auto bytes = encode_plain_proof(proof);
  ASSERT_TRUE(bytes);
  ASSERT_EQ(bytes->size(), 2273u);
  Reader r{*bytes};
  EXPECT_EQ(r.u64(), 0x11223344u);
  EXPECT_EQ(r.u64(), 5u);
  EXPECT_EQ(r.u64(), 2048u);
  EXPECT_EQ(r.u64(), 0xBEEFu);
  EXPECT_EQ(r.u64(), 1u);     // bytes 32..39: leaf count of a
  EXPECT_EQ(r.u64(), 1024u);  // bytes 40..47: the first leaf's length
  EXPECT_EQ(0, std::memcmp(bytes->data() + 48, proof.a.proof.leaves[0].data(), CHUNK_LEN));
  EXPECT_EQ(bytes->back(), 0);
}

TEST(PlainProof, EncodingFollowsTheLayoutAndItsLength) {
  PlainProof proof;
  proof.m = 64;
  proof.n = 4096;
  proof.k = 2112;
  proof.noise_rank = 128;
  proof.a.proof = synthetic_proof(3, 5, 3);
  proof.a.row_indices = {0, 8};
  proof.b.proof = synthetic_proof(4, 7, 4);
  proof.b.proof.leaf_indices.push_back(20);  // the encoder counts each list on its own
  proof.b.row_indices = {2, 3, 10, 11, 18};
  const std::uint64_t a_len = 64 + 1032 * 3 + 8 * 3 + 32 * 5 + 8 + 8 * 2;
  const std::uint64_t b_len = 64 + 1032 * 4 + 8 * 5 + 32 * 7 + 8 + 8 * 5;
  EXPECT_EQ(matrix_proof_encoded_len(proof.a), a_len);
  EXPECT_EQ(plain_proof_encoded_len(proof), 32 + a_len + b_len + 1);
  auto bytes = encode_plain_proof(proof);
  ASSERT_TRUE(bytes);
  ASSERT_EQ(bytes->size(), 32 + a_len + b_len + 1);
  // Written into the exact reservation, never regrown.
  EXPECT_EQ(bytes->capacity(), bytes->size());

  Reader r{*bytes};
  PlainProof back;
  back.m = static_cast<std::uint32_t>(r.u64());
  back.n = static_cast<std::uint32_t>(r.u64());
  back.k = static_cast<std::uint32_t>(r.u64());
  back.noise_rank = static_cast<std::uint16_t>(r.u64());
  back.a = r.matrix();
  back.b = r.matrix();
  EXPECT_EQ(r.in.at(r.at), 0);  // no mixture-of-experts part
  EXPECT_EQ(r.at + 1, bytes->size());
  EXPECT_EQ(back, proof);

  std::vector<std::uint8_t> alone;
  encode_matrix_proof(alone, proof.b);
  EXPECT_EQ(alone.size(), b_len);
  EXPECT_TRUE(std::equal(alone.begin(), alone.end(), bytes->begin() + 32 + a_len));
}

}  // namespace
}  // namespace zlv::consensus
