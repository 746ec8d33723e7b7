#include <gtest/gtest.h>

#include "zk-pow/api/proof.hpp"
#include "zk-pow/tests/support.hpp"

namespace zlv::zkpow {
namespace {

PlainProof small_proof() {
  PlainProof p;
  p.m = 3;
  p.n = 4;
  p.k = 1024;
  p.noise_rank = 128;
  for (auto* mp : {&p.a, &p.b}) {
    Leaf leaf;
    for (std::size_t i = 0; i < leaf.size(); ++i) leaf[i] = static_cast<std::uint8_t>(i * 7);
    mp->proof.leaves.push_back(leaf);
    mp->proof.leaf_indices = {1};
    mp->proof.num_leaves = 3;
    mp->proof.root.fill(0xAB);
    mp->proof.siblings = {Bytes32{1}, Bytes32{2}};
    mp->row_indices = {1};
  }
  return p;
}

MoEProofParams small_moe() {
  MoEProofParams moe;
  moe.e = 4;
  moe.top_k = 2;
  moe.expert_idx = 3;
  moe.routing_end_offsets = {1, 2, 3, 4};
  moe.a_inner_indices = {0, 9};
  moe.routing.leaf_indices = {0};
  moe.routing.leaves.resize(1);
  moe.routing.num_leaves = 1;
  return moe;
}

TEST(Decode, CurrentAndLegacyLayoutsGiveTheSameProof) {
  const PlainProof p = small_proof();
  const zkt::Bytes current = zkt::encode(p);
  ASSERT_EQ(current.back(), 0);
  // The layout's size formula: 32 + 2 (64 + 1032 L + 8 I + 32 S + 8 + 8 R) + 1.
  EXPECT_EQ(current.size(), 32u + 2 * (64 + 1032 + 8 + 64 + 8 + 8) + 1);
  auto a = decode_plain_proof(current);
  ASSERT_TRUE(a) << a.error().chain();
  EXPECT_EQ(*a, p);
  const zkt::Bytes v1(current.begin(), current.end() - 1);
  auto b = decode_plain_proof(v1);
  ASSERT_TRUE(b) << b.error().chain();
  EXPECT_EQ(*b, p);
}

TEST(Decode, MixtureOfExpertsPart) {
  PlainProof p = small_proof();
  p.moe = small_moe();
  auto d = decode_plain_proof(zkt::encode(p));
  ASSERT_TRUE(d) << d.error().chain();
  EXPECT_EQ(*d, p);
}

TEST(Decode, LegacyWithTrailingZeroReadsAsCurrent) {
  zkt::Bytes v1 = zkt::encode(small_proof(), true);
  v1.push_back(0);
  EXPECT_TRUE(decode_plain_proof(v1));
}

// Each case breaks one rule of the layout; the outer text is always the same and the second
// (V1) attempt's reason sits beneath it.
TEST(Decode, RefusedInputs) {
  const zkt::Bytes good = zkt::encode(small_proof());
  struct Case {
    const char* name;
    zkt::Bytes bytes;
    const char* cause;
  };
  std::vector<Case> cases;
  {
    zkt::Bytes b = good;
    b.push_back(0);
    cases.push_back({"one byte too many", b, "Slice had bytes remaining after deserialization"});
  }
  for (std::uint64_t len : {1023u, 1025u}) {
    zkt::Bytes b = good;
    b[40] = static_cast<std::uint8_t>(len);  // the first leaf's length at offset 40
    b[41] = static_cast<std::uint8_t>(len >> 8);
    cases.push_back({"leaf length", b, "leaf data must be CHUNK_LEN bytes"});
  }
  {
    zkt::Bytes b = good;
    b.back() = 2;
    // The V1 attempt reads the 2 at the tag's place too.
    cases.push_back({"tag 2", b, "tag for enum is not valid, found 2"});
  }
  {
    zkt::Bytes b(good.begin(), good.begin() + 40);
    cases.push_back({"truncated", b, nullptr});
  }
  {
    // A first list count of 2^60 in a 44-byte input: end of input, no reservation for 2^60.
    zkt::Bytes b(44, 0);
    b[32 + 7] = 0x10;
    cases.push_back({"huge count", b, nullptr});
  }
  for (const Case& c : cases) {
    auto d = decode_plain_proof(c.bytes);
    ASSERT_FALSE(d) << c.name;
    EXPECT_EQ(d.error().text, DECODE_FAILED) << c.name;
    ASSERT_TRUE(d.error().cause) << c.name;
    if (c.cause) EXPECT_EQ(d.error().cause->text, c.cause) << c.name;
    else EXPECT_TRUE(d.error().cause->text.starts_with("io error: ")) << c.name;
  }
}

}  // namespace
}  // namespace zlv::zkpow
