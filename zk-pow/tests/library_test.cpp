// The shared library as the main program meets it: loaded by full path, one export, no RPATH,
// the status contract on real proofs.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "zk-pow/ffi/verify_plain_proof.h"
#include "zk-pow/tests/support.hpp"

#if ZLV_HAVE_PROOFGEN
#include "consensus/assemble.hpp"
#include "tools/proofgen/proofgen.hpp"
#include "tools/proofgen/testing.hpp"
#endif

namespace {

std::string run(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return {};
  std::string out;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

class Library : public testing::Test {
protected:
  static void SetUpTestSuite() {
    handle_ = dlopen(ZLV_PROOF_VERIFY_SO, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    fn_ = reinterpret_cast<VerifyPlainProofFn>(dlsym(handle_, "verify_plain_proof_ffi"));
    ASSERT_NE(fn_, nullptr);
  }

  struct Call {
    std::uint32_t status;
    std::string message;
    std::size_t nuls;
  };

  static Call call(const std::uint8_t* header, const std::vector<std::uint8_t>& proof,
                   std::uint32_t cert_version = 1, std::uint32_t share_bits = 0) {
    char buf[VERIFY_MESSAGE_CAP];
    std::memset(buf, 0x55, sizeof buf);
    const std::uint32_t status =
        fn_(header, proof.data(), proof.size(), cert_version, share_bits, buf);
    const std::size_t len = strnlen(buf, sizeof buf);
    std::size_t nuls = 0;
    for (char c : buf) nuls += c == 0;
    return {status, std::string(buf, len), nuls};
  }

  static inline void* handle_ = nullptr;
  static inline VerifyPlainProofFn fn_ = nullptr;
};

TEST_F(Library, ExportsOneSymbolAndCarriesNoRpath) {
  const std::string syms = run("nm -D --defined-only " ZLV_PROOF_VERIFY_SO);
  ASSERT_FALSE(syms.empty()) << "nm (binutils) is needed";
  std::size_t lines = 0;
  for (char c : syms) lines += c == '\n';
  EXPECT_EQ(lines, 1u) << syms;
  EXPECT_NE(syms.find(" T verify_plain_proof_ffi"), std::string::npos) << syms;
  const std::string dyn = run("readelf -d " ZLV_PROOF_VERIFY_SO);
  ASSERT_NE(dyn.find("NEEDED"), std::string::npos);
  EXPECT_EQ(dyn.find("RPATH"), std::string::npos) << dyn;
  EXPECT_EQ(dyn.find("RUNPATH"), std::string::npos) << dyn;
}

TEST_F(Library, StatusContract) {
  const zkt::Job j = zkt::valid_job();
  zkt::Built b = zkt::build(j);
  Call c = call(j.header.data(), b.bytes);
  EXPECT_EQ(c.status, 0u) << c.message;
  EXPECT_EQ(c.message, "");
  EXPECT_EQ(c.nuls, 1u);  // the buffer past the NUL is left alone
  EXPECT_EQ(call(j.header.data(), b.bytes, 7).message,
            "cert version: unknown certificate version: 7");
  b.proof.noise_rank = 0;
  c = call(j.header.data(), zkt::encode(b.proof));
  EXPECT_EQ(c.status, 2u);
  EXPECT_EQ(c.message, "panic: attempt to calculate the remainder with a divisor of zero");
}

#if ZLV_HAVE_PROOFGEN

namespace cs = zlv::consensus;
namespace pg = zlv::proofgen;

std::string byte_list(std::span<const std::uint8_t> b) {
  std::string out = "[";
  for (std::size_t i = 0; i < b.size(); ++i) out += (i ? ", " : "") + std::to_string(b[i]);
  return out + "]";
}

std::string hash_mismatch(char matrix, const cs::JobKey& key, std::span<const std::uint8_t> left,
                          std::span<const std::uint8_t> right) {
  return std::string("rejected: ensure_eq failed: Hash ") + matrix +
         " mismatch, job_key=" + byte_list(key) + " || left = " + byte_list(left) +
         ", right = " + byte_list(right);
}

// The miner's patterns over 25 rows of 2112 bytes: A ends 448 bytes into its last chunk.
pg::FixtureShape fixture_shapes_padding() {
  pg::FixtureShape s = *pg::find_fixture_shape("straddle");
  s.name = "padding";
  s.m = 25;
  return s;
}

using pg::testing::fixture;

TEST_F(Library, FixtureProofsAreValid) {
  for (const pg::FixtureShape& shape : pg::fixture_shapes()) {
    for (std::uint32_t v : {1u, 2u, 3u}) {
      const pg::ProofFixture& fx = fixture(shape.name, v);
      const Call c = call(fx.header_number.data(), fx.proof_bytes, v, fx.share_bits);
      EXPECT_EQ(c.status, 0u) << shape.name << " v" << v << ": " << c.message;
      EXPECT_EQ(c.nuls, 1u);
    }
  }
}

TEST_F(Library, TamperedStripByte) {
  const pg::ProofFixture& fx = fixture("straddle");
  cs::PlainProof p = fx.proof;
  // A byte of the tile's first row of A, inside its usable prefix.
  const std::uint64_t byte = std::uint64_t{fx.a_rows[0]} * fx.config.k + 100;
  std::vector<std::uint8_t> data(fx.a.data.begin(), fx.a.data.end());
  data[byte] ^= 0x21;
  for (std::size_t i = 0; i < p.a.proof.leaves.size(); ++i)
    if (p.a.proof.leaf_indices[i] == byte / 1024) p.a.proof.leaves[i][byte % 1024] ^= 0x21;
  const auto bytes = cs::encode_plain_proof(p);
  ASSERT_TRUE(bytes);
  const auto recomputed = zlv::blake3::keyed_hash(fx.job_key, data);
  const std::string full = hash_mismatch('A', fx.job_key, recomputed, fx.tree_a.root);
  ASSERT_GT(full.size(), 127u);
  const Call c = call(fx.header_number.data(), *bytes, 1, fx.share_bits);
  EXPECT_EQ(c.status, 1u);
  EXPECT_EQ(c.message, full.substr(0, 127));
}

TEST_F(Library, TamperedSibling) {
  const pg::ProofFixture& fx = fixture("canonical");
  cs::PlainProof p = fx.proof;
  ASSERT_FALSE(p.b.proof.siblings.empty());
  p.b.proof.siblings[0][0] ^= 0x80;
  const Call c = call(fx.header_number.data(), *cs::encode_plain_proof(p), 1, fx.share_bits);
  EXPECT_EQ(c.status, 1u);
  const std::string prefix =
      "rejected: ensure_eq failed: Hash B mismatch, job_key=" + byte_list(fx.job_key);
  EXPECT_EQ(c.message, prefix.substr(0, 127));
}

// A tile in the last rows of A, whose last chunk ends in zero padding: a changed padding byte is
// read from the proof and changes the recomputed root.
TEST_F(Library, TamperedPaddingByte) {
  pg::FixtureRequest req;
  req.shape = fixture_shapes_padding();
  auto fx = pg::mine_fixture(req);
  ASSERT_TRUE(fx) << fx.error();
  const std::vector<std::uint64_t> a_rows = {16, 24};
  const std::vector<std::uint64_t> b_rows(fx->b_rows.begin(), fx->b_rows.end());
  auto proof = cs::plain_proof_from_trees(fx->tree_a, fx->tree_b, fx->m, fx->n, fx->config.k,
                                          fx->config.noise_rank, a_rows, b_rows);
  ASSERT_TRUE(proof);
  const std::uint64_t used = std::uint64_t{fx->m} * fx->config.k;
  ASSERT_NE(used % 1024, 0u);
  const Call ok =
      call(fx->header_number.data(), *cs::encode_plain_proof(*proof), 1, fx->share_bits);
  ASSERT_EQ(ok.status, 0u) << ok.message;

  const std::uint64_t byte = used + 3;
  std::vector<std::uint8_t> data(fx->a.data.begin(), fx->a.data.end());
  data[byte] ^= 1;
  bool found = false;
  for (std::size_t i = 0; i < proof->a.proof.leaves.size(); ++i)
    if (proof->a.proof.leaf_indices[i] == byte / 1024) {
      proof->a.proof.leaves[i][byte % 1024] ^= 1;
      found = true;
    }
  ASSERT_TRUE(found);
  const Call c = call(fx->header_number.data(), *cs::encode_plain_proof(*proof), 1, fx->share_bits);
  EXPECT_EQ(c.status, 1u);
  const std::string full =
      hash_mismatch('A', fx->job_key, zlv::blake3::keyed_hash(fx->job_key, data), fx->tree_a.root);
  EXPECT_EQ(c.message, full.substr(0, 127));
}

// The library pairs leaves with indices and does not care for their order; the CPU check wants
// them ascending. The two are independent.
TEST_F(Library, DescendingLeavesPassTheLibraryNotTheCpuCheck) {
  const pg::ProofFixture& fx = fixture("square");
  cs::PlainProof p = fx.proof;
  ASSERT_GT(p.a.proof.leaves.size(), 1u);
  std::reverse(p.a.proof.leaves.begin(), p.a.proof.leaves.end());
  std::reverse(p.a.proof.leaf_indices.begin(), p.a.proof.leaf_indices.end());
  const Call c = call(fx.header_number.data(), *cs::encode_plain_proof(p), 1, fx.share_bits);
  EXPECT_EQ(c.status, 0u) << c.message;
  auto cpu = cs::check_plain_proof(p, fx.context());
  ASSERT_FALSE(cpu);
  EXPECT_EQ(cpu.error(), cs::ProofCheckError::IndexOutOfRange);
}

// Rank 64 is within the library's limits (32 and up) but below the CPU check's (128 and up).
TEST_F(Library, RankSixtyFourIsValidHereAndRefusedByTheCpuCheck) {
  pg::FixtureRequest req;
  req.shape = {"rank64", {0, 1, 2, 3}, {0, 1, 2, 3, 4, 5, 6, 7}, 1024, 64, 8, 16};
  for (std::uint32_t v : {1u, 2u, 3u}) {
    req.cert_version = v;
    auto fx = pg::mine_fixture(req);
    ASSERT_TRUE(fx) << fx.error();
    const Call c = call(fx->header_number.data(), fx->proof_bytes, v, fx->share_bits);
    EXPECT_EQ(c.status, 0u) << c.message;
    EXPECT_EQ(c.nuls, 1u);
    auto cpu = cs::check_plain_proof(fx->proof, fx->context());
    ASSERT_FALSE(cpu);
    EXPECT_EQ(cpu.error(), cs::ProofCheckError::ConfigMismatch);
    auto openings =
        cs::verify_merkle_openings(fx->proof, fx->job_key, fx->tree_a.root, fx->tree_b.root);
    ASSERT_FALSE(openings);
    EXPECT_EQ(openings.error(), cs::ProofCheckError::Rank);
  }
}

// The job key in the library's mismatch message is the BLAKE3 hash of the job's preimage, the
// pool form of the header followed by the packed configuration, as b3sum computes it. The message
// is cut at 127 bytes, so only the key's first bytes are in it.
TEST_F(Library, MismatchMessageNamesTheJobKey) {
  const pg::ProofFixture& fx = fixture("canonical");
  cs::PlainProof p = fx.proof;
  p.b.proof.leaves.back()[1000] ^= 4;
  const Call c = call(fx.header_number.data(), *cs::encode_plain_proof(p), 1, fx.share_bits);
  ASSERT_EQ(c.status, 1u);
  const std::string head = "rejected: ensure_eq failed: Hash B mismatch, job_key=[";
  ASSERT_TRUE(c.message.starts_with(head)) << c.message;
  std::vector<int> printed;
  std::size_t at = head.size();
  while (true) {
    const std::size_t comma = c.message.find(", ", at);
    if (comma == std::string::npos) break;  // the last number may be cut
    printed.push_back(std::stoi(c.message.substr(at, comma - at)));
    at = comma + 2;
  }
  ASSERT_GE(printed.size(), 12u) << c.message;

  std::vector<std::uint8_t> pre(fx.header_pool.begin(), fx.header_pool.end());
  const auto packed = cs::pack_mining_config(fx.config);
  pre.insert(pre.end(), packed.begin(), packed.end());
  ASSERT_EQ(pre.size(), 128u);
  const std::string path = testing::TempDir() + "zkpow2-library-preimage.bin";
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(pre.data(), 1, pre.size(), f);
  std::fclose(f);
  const std::string hex = run(std::string(ZLV_B3SUM) + " --no-names " + path);
  ASSERT_GE(hex.size(), 64u) << "b3sum is the oracle";
  for (std::size_t i = 0; i < printed.size(); ++i)
    EXPECT_EQ(printed[i], std::stoi(hex.substr(2 * i, 2), nullptr, 16)) << "byte " << i;
}

#endif

}  // namespace
