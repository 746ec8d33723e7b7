// The road of a candidate after the backend, as the miner runtime takes it: the Merkle trees of
// both matrices, the openings of the tile's rows, the plain proof, the CPU check and the verifier
// library's export. Shared by the tests on the pack double and on the emulated pack.
#pragma once

#include <dlfcn.h>

#include "consensus/check.hpp"
#include "consensus/merkle.hpp"
#include "consensus/opening.hpp"
#include "consensus/proof.hpp"
#include "support.hpp"
#include "zk-pow/ffi/verify_plain_proof.h"

namespace zlv::core::test {

inline VerifyPlainProofFn verifier_library() {
    static VerifyPlainProofFn fn = [] {
        void* h = ::dlopen(ZLV_PROOF_VERIFY_SO, RTLD_NOW | RTLD_LOCAL);
        return h ? reinterpret_cast<VerifyPlainProofFn>(::dlsym(h, "verify_plain_proof_ffi")) : nullptr;
    }();
    return fn;
}

// x / d rounded down (long division over the bytes, most significant first).
inline cs::U256 u256_div(const cs::U256& x, std::uint64_t d) {
    cs::U256 q;
    unsigned __int128 rem = 0;
    for (int i = 31; i >= 0; --i) {
        rem = (rem << 8) | x.bytes[i];
        q.bytes[i] = static_cast<std::uint8_t>(rem / d);
        rem %= d;
    }
    return q;
}

struct ProofOutcome {
    std::string root_a;  // hex of the trees' roots
    std::string root_b;
    std::expected<cs::VerifiedShare, cs::ProofCheckError> cpu = std::unexpected(cs::ProofCheckError{});
    std::uint32_t library_status = 99;
    std::string library_message;
};

inline ProofOutcome prove_candidate(const BackendJob& job, const BackendCandidate& c) {
    ProofOutcome out;
    const std::uint32_t k = job.config.k;
    auto rows = *cs::tile_offsets_at(job.config.rows_pattern, c.tile_row);
    auto cols = *cs::tile_offsets_at(job.config.cols_pattern, c.tile_col);
    const std::vector<std::uint64_t> rows64(rows.begin(), rows.end()), cols64(cols.begin(), cols.end());
    auto tree_a = cs::build_merkle_tree(c.a->data, job.job_key);
    auto tree_b = cs::build_merkle_tree(c.bt->data, job.job_key);
    EXPECT_TRUE(tree_a && tree_b);
    if (!tree_a || !tree_b) return out;
    out.root_a = hex(tree_a->root);
    out.root_b = hex(tree_b->root);
    auto leaves_a = cs::row_leaf_indices(rows64, job.m, k);
    auto leaves_b = cs::row_leaf_indices(cols64, job.n, k);
    auto open_a = cs::open_merkle_leaves(*tree_a, *leaves_a);
    auto open_b = cs::open_merkle_leaves(*tree_b, *leaves_b);
    EXPECT_TRUE(open_a && open_b);
    if (!open_a || !open_b) return out;
    cs::PlainProof proof{{std::move(*open_a), rows64}, {std::move(*open_b), cols64}, job.m, job.n, k, job.config.noise_rank};
    const cs::ShareProofContext context{job.header, job.config, job.target, job.cert_version};
    out.cpu = cs::check_plain_proof(proof, context);

    auto bytes = cs::encode_plain_proof(proof);
    EXPECT_TRUE(bytes.has_value());
    VerifyPlainProofFn verify = verifier_library();
    EXPECT_NE(verify, nullptr) << "verifier library " << ZLV_PROOF_VERIFY_SO;
    if (!bytes || verify == nullptr) return out;
    const cs::CompactTarget share_bits = cs::compact_from_u256(u256_div(job.target, difficulty_factor(job.config)));
    const cs::HeaderBytes header = cs::header_number_bytes(job.header);
    char message[VERIFY_MESSAGE_CAP] = {};
    out.library_status = verify(header.data(), bytes->data(), bytes->size(), job.cert_version, share_bits, message);
    out.library_message = message;
    return out;
}

// Valid hits: the matrices are the consensus expansions, the hash is the tile's, the roots are
// the keyed hashes of the padded bytes, and the proof passes the CPU check and the library.
inline void expect_valid_candidates(const BackendJob& job, const std::vector<BackendCandidate>& candidates,
                                    std::uint64_t origin, std::uint64_t step) {
    const auto bt = cs::expand_matrix(job.job_key, job.n, job.config.k);
    for (const BackendCandidate& c : candidates) {
        SCOPED_TRACE(fmt::format("tile ({}, {})", c.tile_row, c.tile_col));
        EXPECT_EQ(c.epoch, job.epoch);
        EXPECT_EQ(c.bt->data, bt->data);
        EXPECT_TRUE(a_index_of(job, *c.a, origin, step, 16).has_value());
        EXPECT_EQ(recompute_candidate_hash(job, c), c.jackpot_hash);
        const ProofOutcome p = prove_candidate(job, c);
        EXPECT_EQ(p.root_a, b3sum_keyed(job.job_key, c.a->data));
        EXPECT_EQ(p.root_b, b3sum_keyed(job.job_key, c.bt->data));
        ASSERT_TRUE(p.cpu.has_value()) << static_cast<int>(p.cpu.error());
        EXPECT_EQ(p.cpu->jackpot_hash, c.jackpot_hash);
        EXPECT_EQ(p.library_status, 0u) << p.library_message;
    }
}

// Hits whose claimed hash is not the tile's: the proof's own hash misses the target.
inline void expect_rejected_candidates(const BackendJob& job, const std::vector<BackendCandidate>& candidates) {
    for (const BackendCandidate& c : candidates) {
        SCOPED_TRACE(fmt::format("tile ({}, {})", c.tile_row, c.tile_col));
        EXPECT_NE(recompute_candidate_hash(job, c), c.jackpot_hash);
        const ProofOutcome p = prove_candidate(job, c);
        ASSERT_FALSE(p.cpu.has_value());
        EXPECT_EQ(p.cpu.error(), cs::ProofCheckError::TargetNotMet);
        EXPECT_EQ(p.library_status, 1u) << p.library_message;
    }
}

}  // namespace zlv::core::test
