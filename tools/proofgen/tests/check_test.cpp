// The CPU proof check against fixtures mined by zlv-proofgen: acceptance at the exact target,
// and one table of mutations that reaches every error kind the check can reach.
#include "consensus/check.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "consensus/assemble.hpp"
#include "tools/proofgen/proofgen.hpp"
#include "tools/proofgen/testing.hpp"

namespace zlv::consensus {
namespace {

using proofgen::ProofFixture;

using proofgen::testing::fixture;

U256 minus_one(U256 x) {
  for (auto& b : x.bytes) {
    if (b-- != 0) break;
  }
  return x;
}

U256 max_target() {
  U256 x;
  x.bytes.fill(0xFF);
  return x;
}

TEST(CheckPlainProof, AcceptsTheMinedTileAtItsOwnHash) {
  for (const auto& shape : proofgen::fixture_shapes()) {
    for (std::uint32_t version : {1u, 2u, 3u}) {
      const ProofFixture& fx = fixture(shape.name, version);
      const U256 hash{fx.tile.jackpot_hash};
      const ShareProofContext at_hash{fx.header, fx.config, hash, version};
      auto share = check_plain_proof(fx.proof, at_hash);
      ASSERT_TRUE(share) << shape.name << " v" << version << ": "
                         << proof_check_error_name(share.error());
      EXPECT_EQ(share->jackpot_hash, fx.tile.jackpot_hash);
      EXPECT_EQ(share->transcript, fx.tile.transcript);
      EXPECT_EQ(share->a_rows, fx.a_rows);
      EXPECT_EQ(share->b_rows, fx.b_rows);
      EXPECT_EQ(share->row_origin, fx.tile_row);
      EXPECT_EQ(share->col_origin, fx.tile_col);
      EXPECT_EQ(share->tile_h, fx.a_rows.size());
      EXPECT_EQ(share->tile_w, fx.b_rows.size());
      EXPECT_EQ(share->leaves_a, fx.tree_a.layers[0].size());
      EXPECT_EQ(share->leaves_b, fx.tree_b.layers[0].size());
      EXPECT_EQ(share->noise_seed_a, fx.seeds.noise_seed_a);
      EXPECT_EQ(share->noise_seed_b, fx.seeds.noise_seed_b);
      EXPECT_EQ(share->share_target, hash.bytes);
      EXPECT_EQ(share->effective_target, hash.bytes);

      const ShareProofContext below{fx.header, fx.config, minus_one(hash), version};
      auto missed = check_plain_proof(fx.proof, below);
      ASSERT_FALSE(missed) << shape.name;
      EXPECT_EQ(missed.error(), ProofCheckError::TargetNotMet) << shape.name;
      // The fixture's own share target is met too.
      EXPECT_TRUE(check_plain_proof(fx.proof, fx.context())) << shape.name;
    }
  }
}

// A proof and its job, mutated by one case.
struct Job {
  PlainProof proof;
  IncompleteHeader header;
  MiningConfig config;
  U256 target;
  std::uint32_t version;
};

// Re-commits to A with one entry changed, so that the openings verify and the check reaches the
// entry itself.
void set_a_entry(Job& job, const ProofFixture& fx, std::size_t row, std::size_t col,
                 std::int8_t v) {
  auto a = fx.a.data;
  a[row * fx.config.k + col] = static_cast<std::uint8_t>(v);
  auto tree = *build_merkle_tree(a, fx.job_key);
  const std::vector<std::uint64_t> a_rows(fx.a_rows.begin(), fx.a_rows.end());
  const std::vector<std::uint64_t> b_rows(fx.b_rows.begin(), fx.b_rows.end());
  job.proof = *plain_proof_from_trees(tree, fx.tree_b, fx.m, fx.n, fx.config.k,
                                      fx.config.noise_rank, a_rows, b_rows);
}

// Opens A's rows with one of the leaves they need left out.
void drop_a_leaf(Job& job, const ProofFixture& fx, std::uint64_t leaf) {
  std::vector<std::uint64_t> rows(fx.a_rows.begin(), fx.a_rows.end());
  auto leaves = *row_leaf_indices(rows, fx.m, fx.config.k);
  std::erase(leaves, leaf);
  job.proof.a.proof = *open_merkle_leaves(fx.tree_a, leaves);
}

struct Mutation {
  const char* name;
  std::function<void(Job&, const ProofFixture&)> mutate;
  std::optional<ProofCheckError> expect;  // empty: accepted
};

TEST(CheckPlainProof, EveryReachableErrorKind) {
  const ProofFixture& fx = fixture("canonical", 3);
  const std::uint32_t m = fx.m;
  const Mutation cases[] = {
      {"unchanged", [](Job&, const ProofFixture&) {}, std::nullopt},
      // Configuration limits come first.
      {"job rank 64", [](Job& j, auto&) { j.config.noise_rank = 64; },
       ProofCheckError::ConfigMismatch},
      {"job k differs from proof", [](Job& j, auto&) { j.config.k = 4096; },
       ProofCheckError::ConfigMismatch},
      {"job k 65600", [](Job& j, auto&) { j.config.k = j.proof.k = 65600; },
       ProofCheckError::ConfigMismatch},
      {"proof rank differs", [](Job& j, auto&) { j.proof.noise_rank = 256; },
       ProofCheckError::ConfigMismatch},
      // Dimensions of the proof.
      {"m zero", [](Job& j, auto&) { j.proof.m = 0; }, ProofCheckError::Dimension},
      {"n above 2^24", [](Job& j, auto&) { j.proof.n = (1u << 24) + 1; },
       ProofCheckError::Dimension},
      // At the bound itself the dimensions pass and the leaf counts give the proof away.
      {"m at 2^24", [](Job& j, auto&) { j.proof.m = 1u << 24; }, ProofCheckError::LeafCount},
      {"n at 2^24", [](Job& j, auto&) { j.proof.n = 1u << 24; }, ProofCheckError::LeafCount},
      {"row index beyond 32 bits",
       [](Job& j, auto&) { j.proof.b.row_indices.push_back(std::uint64_t{1} << 32); },
       ProofCheckError::Dimension},
      // Row and leaf lists.
      {"no A rows", [](Job& j, auto&) { j.proof.a.row_indices.clear(); },
       ProofCheckError::IndexOutOfRange},
      {"B rows descending",
       [](Job& j, auto&) {
         std::reverse(j.proof.b.row_indices.begin(), j.proof.b.row_indices.end());
       },
       ProofCheckError::IndexOutOfRange},
      {"leaf index repeated",
       [](Job& j, auto&) {
         auto& p = j.proof.a.proof;
         p.leaf_indices.insert(p.leaf_indices.begin(), p.leaf_indices.front());
         p.leaves.insert(p.leaves.begin(), p.leaves.front());
       },
       ProofCheckError::IndexOutOfRange},
      {"row at m", [m](Job& j, auto&) { j.proof.a.row_indices.push_back(m); },
       ProofCheckError::IndexOutOfRange},
      // Leaf counts and openings.
      {"A leaf count plus one", [](Job& j, auto&) { ++j.proof.a.proof.num_leaves; },
       ProofCheckError::LeafCount},
      {"A leaf byte changed", [](Job& j, auto&) { j.proof.a.proof.leaves[0][100] ^= 1; },
       ProofCheckError::MerkleProof},
      {"B sibling missing", [](Job& j, auto&) { j.proof.b.proof.siblings.pop_back(); },
       ProofCheckError::MerkleProof},
      {"B root replaced", [](Job& j, auto&) { j.proof.b.proof.root[0] ^= 1; },
       ProofCheckError::MerkleProof},
      {"other header", [](Job& j, auto&) { ++j.header.time; }, ProofCheckError::MerkleProof},
      // Tile patterns.
      {"A rows form no pattern",
       [](Job& j, auto&) {
         const auto r0 = j.proof.a.row_indices[0];
         j.proof.a.row_indices = {r0, r0 + 1, r0 + 3};
       },
       ProofCheckError::PatternMismatch},
      {"B rows off their origins",
       [](Job& j, auto&) {
         for (auto& r : j.proof.b.row_indices) ++r;
       },
       ProofCheckError::PatternMismatch},
      {"A rows another valid pattern",
       [](Job& j, auto&) {
         j.proof.a.row_indices = {0, 4};
       },
       ProofCheckError::ConfigMismatch},
      // Noise seeds, leaves, strips and the target.
      {"cert version 4", [](Job& j, auto&) { j.version = 4; },
       ProofCheckError::UnsupportedCertVersion},
      {"second leaf of a row not opened",
       [](Job& j, const ProofFixture& f) { drop_a_leaf(j, f, std::uint64_t{f.a_rows[1]} * 2 + 1); },
       ProofCheckError::LeafCoverage},
      {"entry 65", [](Job& j, const ProofFixture& f) { set_a_entry(j, f, f.a_rows[0], 5, 65); },
       ProofCheckError::StripRange},
      {"entry -65",
       [](Job& j, const ProofFixture& f) { set_a_entry(j, f, f.a_rows[1], 2047, -65); },
       ProofCheckError::StripRange},
      {"entry 64", [](Job& j, const ProofFixture& f) { set_a_entry(j, f, f.a_rows[0], 0, 64); },
       std::nullopt},
      {"entry -64", [](Job& j, const ProofFixture& f) { set_a_entry(j, f, f.a_rows[1], 1, -64); },
       std::nullopt},
      {"zero target", [](Job& j, auto&) { j.target = U256{}; }, ProofCheckError::InvalidTarget},
      {"target below the hash",
       [](Job& j, const ProofFixture& f) { j.target = minus_one(U256{f.tile.jackpot_hash}); },
       ProofCheckError::TargetNotMet},
  };
  for (const Mutation& c : cases) {
    Job job{fx.proof, fx.header, fx.config, max_target(), fx.cert_version};
    c.mutate(job, fx);
    const ShareProofContext context{job.header, job.config, job.target, job.version};
    auto out = check_plain_proof(job.proof, context);
    if (!c.expect) {
      EXPECT_TRUE(out) << c.name << ": " << proof_check_error_name(out.error());
    } else {
      ASSERT_FALSE(out) << c.name;
      EXPECT_EQ(proof_check_error_name(out.error()), proof_check_error_name(*c.expect)) << c.name;
    }
  }
}

// A row that straddles two leaves needs both: the "straddle" shape (k = 2112) puts row r at
// byte 2112 r, so most rows cross a leaf boundary.
TEST(CheckPlainProof, RowsStraddlingTwoLeavesNeedBoth) {
  const ProofFixture& fx = fixture("straddle", 1);
  const U256 max = max_target();
  ASSERT_TRUE(check_plain_proof(fx.proof, {fx.header, fx.config, max, 1}));
  const std::uint32_t row = fx.a_rows[1];
  const std::uint64_t first = std::uint64_t{row} * 2112 / 1024;
  const std::uint64_t last = (std::uint64_t{row} * 2112 + 2111) / 1024;
  ASSERT_GT(last, first + 1) << "row must span three leaves for both ends to be tested";
  for (std::uint64_t leaf : {first, last}) {
    Job job{fx.proof, fx.header, fx.config, max, 1};
    drop_a_leaf(job, fx, leaf);
    auto out = check_plain_proof(job.proof, {job.header, job.config, job.target, job.version});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), ProofCheckError::LeafCoverage) << leaf;
  }
}

TEST(VerifyMerkleOpenings, ChecksDimensionsAndRankOnItsOwn) {
  const ProofFixture& fx = fixture("canonical", 1);
  const auto& ra = fx.proof.a.proof.root;
  const auto& rb = fx.proof.b.proof.root;
  auto opened = verify_merkle_openings(fx.proof, fx.job_key, ra, rb);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->tile_h, 2u);
  EXPECT_EQ(opened->tile_w, 64u);
  EXPECT_EQ(opened->leaves_a, std::uint64_t{fx.m} * 2);

  PlainProof p = fx.proof;
  p.noise_rank = 64;
  EXPECT_EQ(verify_merkle_openings(p, fx.job_key, ra, rb).error(), ProofCheckError::Rank);
  p.noise_rank = 2048;
  EXPECT_EQ(verify_merkle_openings(p, fx.job_key, ra, rb).error(), ProofCheckError::Rank);
  p.noise_rank = 1024;  // the largest rank; the openings look at nothing else of it
  EXPECT_TRUE(verify_merkle_openings(p, fx.job_key, ra, rb));
  p = fx.proof;
  p.k = 65536;  // the largest k passes the bound; the leaf counts then no longer match
  EXPECT_EQ(verify_merkle_openings(p, fx.job_key, ra, rb).error(), ProofCheckError::LeafCount);
  p.k = 65600;
  EXPECT_EQ(verify_merkle_openings(p, fx.job_key, ra, rb).error(), ProofCheckError::Dimension);
  p.k = 1000;
  EXPECT_EQ(verify_merkle_openings(p, fx.job_key, ra, rb).error(), ProofCheckError::Dimension);
  // Another expected root fails the opening.
  EXPECT_EQ(verify_merkle_openings(fx.proof, fx.job_key, rb, rb).error(),
            ProofCheckError::MerkleProof);
}

TEST(IndexOpenedLeaves, PairsUpToTheShorterListAndRefusesRepeats) {
  const ProofFixture& fx = fixture("canonical", 1);
  MerkleProof p = fx.proof.a.proof;
  p.leaf_indices.push_back(p.leaf_indices.back() + 1);  // one index more than leaves
  auto opened = index_opened_leaves(p, fx.m, fx.config.k);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->leaves.size(), p.leaves.size());
  EXPECT_EQ(opened->total_len, std::uint64_t{fx.m} * fx.config.k);
  p.leaf_indices[1] = p.leaf_indices[0];
  EXPECT_EQ(index_opened_leaves(p, fx.m, fx.config.k).error(), ProofCheckError::MerkleProof);
}

TEST(CheckPlainProof, ConfigurationShapeLimits) {
  const ProofFixture& fx = fixture("canonical", 1);
  auto pattern = [](std::vector<std::uint32_t> offsets) {
    return pattern_from_offsets(offsets)->pattern;
  };
  auto run = [](std::uint32_t count) {
    std::vector<std::uint32_t> v(count);
    for (std::uint32_t i = 0; i < count; ++i) v[i] = i;
    return v;
  };
  struct Case {
    std::uint32_t h, w, k;
    bool shape_ok;  // passes step 1 (the proof itself is then the wrong shape)
  };
  const Case
      cases[] =
          {
              {16, 2, 2048, true},  {8, 2, 2048, false},   {16, 32, 2048, false},
              {5, 8, 2048, false},  {16, 16, 32768, true}, {64, 4, 65536, false},
              {16, 2, 65536, true},  // k = 65536 is inside the bound
              {2, 62, 65536, true},  // 65536 * 64 = 4194304, the strip limit itself
          };
  for (const Case& c : cases) {
    MiningConfig config{pattern(run(c.h)), pattern(run(c.w)), c.k, 128};
    PlainProof p = fx.proof;
    p.k = c.k;
    auto out = check_plain_proof(p, {fx.header, config, max_target(), 1});
    ASSERT_FALSE(out);
    // A configuration that passes the limits fails later, on the proof's openings.
    EXPECT_EQ(out.error() == ProofCheckError::ConfigMismatch, !c.shape_ok) << c.h << "x" << c.w;
  }
}

}  // namespace
}  // namespace zlv::consensus
