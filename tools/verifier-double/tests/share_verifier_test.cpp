// The share verifier: loading the library by full path with its error texts, the mapping of the
// library's status and message (through the double), the share bits, and the real library with
// zlv-proofgen's proofs, where the CPU check and the library must agree on difficulty.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <fstream>

#include "consensus/pattern.hpp"
#include "consensus/share_verifier.hpp"
#include "tools/verifier-double/verifier_double.h"

#if ZLV_HAVE_PROOFGEN
#include "tools/proofgen/proofgen.hpp"
#include "tools/proofgen/testing.hpp"
#endif

namespace zlv::consensus {
namespace {

using Kind = VerifierError::Kind;

std::string load_text(const std::filesystem::path& p) {
    auto fn = load_native_verifier(p);
    return fn ? "(loaded)" : to_string(fn.error());
}

TEST(LoadNativeVerifier, ByFullPathWithItsTexts) {
    EXPECT_EQ(load_text("/nonexistent/libzlv_proof_verify.so"),
              "failed to load native verifier /nonexistent/libzlv_proof_verify.so: No such file or "
              "directory "
              "(os error 2)");
    const std::string junk = testing::TempDir() + "zkpow2-not-a-library.so";
    std::ofstream(junk) << "not a library\n";
    const std::string junk_text = load_text(junk);
    EXPECT_TRUE(junk_text.starts_with("failed to load native verifier " + junk + ": "))
        << junk_text;

    auto missing = load_native_verifier(ZLV_VERIFIER_NOEXPORT_SO);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, VerifierLoadError::Kind::MissingSymbol);
    EXPECT_EQ(to_string(missing.error()), std::string("native verifier ") +
                                              ZLV_VERIFIER_NOEXPORT_SO +
                                              " is missing symbol verify_plain_proof_ffi");

    // A library that names its own search path is refused, as a GPU pack is.
    const std::string runpath = load_text(ZLV_VERIFIER_RUNPATH_SO);
    EXPECT_TRUE(runpath.starts_with(std::string("failed to load native verifier ") +
                                    ZLV_VERIFIER_RUNPATH_SO +
                                    ": the library names its own search path"))
        << runpath;

    // A path that cannot be resolved is a load failure; the loader never answers InvalidPath.
    const std::string with_nul("/tmp/a\0b.so", 10);
    auto nul = load_native_verifier(with_nul);
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().kind, VerifierLoadError::Kind::LoadFailed);
    EXPECT_EQ(to_string(nul.error()),
              "failed to load native verifier " + with_nul + ": path contains a NUL byte");
    EXPECT_EQ(load_text(ZLV_VERIFIER_DOUBLE_SO), "(loaded)");

    // A relative path names a file, never a search: a bare file name that is not in the working
    // directory is not found, though the loader would find a library of that name elsewhere.
    const std::string bare = std::filesystem::path(ZLV_VERIFIER_DOUBLE_SO).filename();
    if (!std::filesystem::exists(bare)) {
        EXPECT_TRUE(load_text(bare).starts_with("failed to load native verifier " + bare +
                                                ": No such file"));
    }
}

TEST(VerifierErrors, DisplayAndDebugForms) {
    using L = VerifierLoadError::Kind;
    const VerifierLoadError not_configured{L::NotConfigured, {}, {}, {}};
    const VerifierLoadError failed{L::LoadFailed, "C:\\x \"y\".dll", "gone (os error 2)", {}};
    const VerifierLoadError missing{L::MissingSymbol, "/lib/v.so", {}, VERIFY_SYMBOL};
    const VerifierLoadError invalid{L::InvalidPath, {}, "bad", {}};
    const VerifierLoadError unsupported{L::UnsupportedPlatform, {}, {}, {}};
    EXPECT_EQ(to_string(not_configured), "native verifier is not configured");
    EXPECT_EQ(to_string(failed),
              "failed to load native verifier C:\\x \"y\".dll: gone (os error 2)");
    EXPECT_EQ(to_string(missing),
              "native verifier /lib/v.so is missing symbol verify_plain_proof_ffi");
    EXPECT_EQ(to_string(invalid), "invalid native verifier path: bad");
    EXPECT_EQ(to_string(unsupported), "dynamic loading is unsupported on this platform");
    EXPECT_EQ(verifier_load_error_debug(failed),
              R"x(LoadFailed { path: "C:\\x \"y\".dll", detail: "gone (os error 2)" })x");
    EXPECT_EQ(verifier_load_error_debug(missing),
              R"x(MissingSymbol { path: "/lib/v.so", symbol: "verify_plain_proof_ffi" })x");

    VerifierError e;
    e.kind = Kind::Consensus;
    e.check = ProofCheckError::LeafCoverage;
    EXPECT_EQ(verifier_error_debug(e), "Consensus(LeafCoverage)");
    e.kind = Kind::VerifierUnavailable;
    e.unavailable = not_configured;
    EXPECT_EQ(verifier_error_debug(e), "VerifierUnavailable(NotConfigured)");
    e.kind = Kind::NativeVerifier;
    e.code = 1;
    e.message = "rejected: x";
    EXPECT_EQ(verifier_error_debug(e), R"x(NativeVerifier { code: 1, message: "rejected: x" })x");
    e.kind = Kind::NativeSetup;
    e.setup = SETUP_NOT_EXPRESSIBLE;
    EXPECT_EQ(verifier_error_debug(e), R"x(NativeSetup("share target is not expressible"))x");

    TargetError t;
    EXPECT_EQ(target_error_debug(t), "ZeroTarget");
    t = {TargetError::Kind::TargetNotMet, u256_from_u64(2), u256_from_u64(1)};
    EXPECT_EQ(target_error_debug(t), "TargetNotMet { hash: U256(0x" + std::string(63, '0') +
                                         "2), effective: U256(0x" + std::string(63, '0') + "1) }");
    ShareCheckError s;
    s.kind = ShareCheckError::Kind::EpochMismatch;
    s.candidate = 3;
    s.epoch = 4;
    EXPECT_EQ(share_check_error_debug(s), "EpochMismatch { candidate: 3, epoch: 4 }");
    s.kind = ShareCheckError::Kind::EmptyMatrix;
    s.text = "A";
    EXPECT_EQ(share_check_error_debug(s), R"x(EmptyMatrix("A"))x");
    s.kind = ShareCheckError::Kind::DimensionOverflow;
    EXPECT_EQ(share_check_error_debug(s), "DimensionOverflow");
    s.kind = ShareCheckError::Kind::Consensus;
    s.consensus = ConsensusError::invalid_param("k");
    EXPECT_EQ(share_check_error_debug(s), R"x(Consensus(InvalidParam("k")))x");
}

TEST(LibraryMessage, UpToTheNulAsUtf8) {
    struct T {
        std::string bytes;
        std::string text;
    };
    const std::string fffd = "\xEF\xBF\xBD";
    const std::vector<T> cases = {
        {std::string(128, '\0'), ""},
        {std::string("rejected: x\0junk", 16) + std::string(112, 'j'), "rejected: x"},
        {std::string(128, 'a'), std::string(128, 'a')},  // no NUL: all 128 bytes
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xFF"
         "b",
         "a" + fffd + "b"},
        {"\xE2\x82", fffd},  // a character cut short counts once
        {"\xE2\x82z", fffd + "z"},
        {"\xED\xA0\x80", fffd + fffd + fffd},  // a surrogate is no character
        {"\xC0\xAF", fffd + fffd},
        {"\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!"},
    };
    for (const T& t : cases) {
        std::array<char, VERIFY_MESSAGE_CAP> buf{};
        std::memcpy(buf.data(), t.bytes.data(), std::min(t.bytes.size(), buf.size()));
        EXPECT_EQ(message_from_buffer(buf.data(), buf.size()), t.text);
    }
}

MiningConfig config_of(std::uint32_t h, std::uint32_t w, std::uint32_t k, std::uint16_t r) {
    MiningConfig c;
    c.rows_pattern.shape = {{{1, h}, {h, 1}, {h, 1}}};
    c.cols_pattern.shape = {{{1, w}, {w, 1}, {w, 1}}};
    c.k = k;
    c.noise_rank = r;
    return c;
}

U256 pow2(unsigned n) { return *u256_shl(u256_from_u64(1), n); }

TEST(ShareDifficulty, BitsAndEffectiveTarget) {
    // 16 x 16, k 4096, r 128: 1048576 products; 2^240 / 2^20 = 2^220, exponent 28, mantissa 0x100000.
    auto d = share_difficulty(pow2(240), config_of(16, 16, 4096, 128), 4096, 128);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->factor, 1048576u);
    EXPECT_EQ(d->share_bits, 0x1C100000u);
    EXPECT_EQ(d->effective_target, pow2(240));
    // A target the compact form cannot hold exactly is rounded down: (2^240 - 1) / 2^20 is
    // 2^220 - 1, of which the compact form keeps the top 20 bits.
    U256 below = pow2(240);
    for (int i = 0; i < 30; ++i) below.bytes[i] = 0xFF;
    below.bytes[30] = 0;
    d = share_difficulty(below, config_of(16, 16, 4096, 128), 4096, 128);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->share_bits, 0x1C0FFFFFu);
    EXPECT_EQ(u256_cmp(d->effective_target, below), std::strong_ordering::less);
    EXPECT_EQ(d->effective_target, *u256_shl(u256_from_u64(0x0FFFFF), 200 + 20));

    EXPECT_EQ(
        share_difficulty(u256_from_u64(1048575), config_of(16, 16, 4096, 128), 4096, 128).error(),
        SETUP_NOT_EXPRESSIBLE);
    EXPECT_TRUE(share_difficulty(u256_from_u64(1048576), config_of(16, 16, 4096, 128), 4096, 128));
    EXPECT_EQ(share_difficulty(pow2(240), config_of(16, 16, 4096, 128), 4096, 0).error(),
              SETUP_FACTOR);
    EXPECT_EQ(share_difficulty(pow2(240), config_of(16, 16, 64, 128), 64, 128).error(),
              SETUP_ZERO_FACTOR);
    EXPECT_EQ(
        share_difficulty(pow2(240), config_of(1u << 31, 1u << 31, 4096, 128), 4096, 128).error(),
        SETUP_FACTOR);
}

#if ZLV_HAVE_PROOFGEN

namespace pg = zlv::proofgen;

using pg::testing::fixture;

ShareProofContext with_target(const pg::ProofFixture& fx, const U256& target) {
    return {fx.header, fx.config, target, fx.cert_version};
}

TEST(ShareVerifier, WithoutALibrary) {
    const pg::ProofFixture& fx = fixture("canonical");
    const ShareVerifier none;
    auto r = verify_share_proof(none, fx.context(), fx.proof);
    ASSERT_FALSE(r);
    EXPECT_EQ(verifier_error_debug(r.error()), "VerifierUnavailable(NotConfigured)");
    // The CPU check comes first.
    PlainProof bad = fx.proof;
    bad.a.proof.siblings.push_back(bad.a.proof.siblings.front());
    r = verify_share_proof(none, fx.context(), bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(verifier_error_debug(r.error()), "Consensus(MerkleProof)");
}

class Double : public testing::Test {
protected:
    static void SetUpTestSuite() {
        auto fn = load_native_verifier(ZLV_VERIFIER_DOUBLE_SO);
        ASSERT_TRUE(fn) << to_string(fn.error());
        verifier_.native = *fn;
        // The same file again: the loader hands back the module already loaded.
        void* h = dlopen(std::filesystem::canonical(ZLV_VERIFIER_DOUBLE_SO).c_str(),
                         RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(h, nullptr);
        answer_ = reinterpret_cast<ZlvDoubleAnswerFn>(dlsym(h, "zlv_test_verifier_double_answer"));
        last_ = reinterpret_cast<ZlvDoubleLastFn>(dlsym(h, "zlv_test_verifier_double_last"));
        ASSERT_TRUE(answer_ && last_);
    }
    static inline ShareVerifier verifier_;
    static inline ZlvDoubleAnswerFn answer_ = nullptr;
    static inline ZlvDoubleLastFn last_ = nullptr;
};

TEST_F(Double, StatusAndMessage) {
    const pg::ProofFixture& fx = fixture("canonical", 3);
    struct T {
        std::uint32_t status;
        std::string bytes;
        bool write;
        std::string debug;
    };
    const std::vector<T> cases = {
        {1, std::string("rejected: no\0", 13), true,
         R"(NativeVerifier { code: 1, message: "rejected: no" })"},
        {2, "whatever", false, R"(NativeVerifier { code: 2, message: "" })"},
        {7, std::string(128, 'x'), true,
         "NativeVerifier { code: 7, message: \"" + std::string(128, 'x') + "\" }"},
        {1, std::string("bad \xFF\0", 6), true,
         "NativeVerifier { code: 1, message: \"bad \xEF\xBF\xBD\" }"},
    };
    for (const T& t : cases) {
        answer_(t.status, t.bytes.data(), t.bytes.size(), t.write);
        auto r = verify_share_proof(verifier_, fx.context(), fx.proof);
        ASSERT_FALSE(r);
        EXPECT_EQ(verifier_error_debug(r.error()), t.debug);
    }

    // Valid: the CPU check's share, and the call as the library sees it.
    answer_(0, "", 0, true);
    const std::uint32_t calls = last_()->calls;
    auto share = verify_share_proof(verifier_, fx.context(), fx.proof);
    ASSERT_TRUE(share) << verifier_error_debug(share.error());
    EXPECT_EQ(share->jackpot_hash, fx.tile.jackpot_hash);
    const ZlvDoubleCall& c = *last_();
    EXPECT_EQ(c.calls, calls + 1);
    EXPECT_TRUE(std::equal(fx.header_number.begin(), fx.header_number.end(), c.header));
    const auto bytes = encode_plain_proof(fx.proof);
    ASSERT_EQ(c.proof_len, bytes->size());
    EXPECT_TRUE(std::equal(bytes->begin(), bytes->end(), c.proof));
    EXPECT_EQ(c.cert_version, 3u);
    EXPECT_EQ(c.share_bits, fx.share_bits);
    EXPECT_TRUE(c.message_was_zeroed);
}

#ifdef ZLV_PROOF_VERIFY_SO

class RealLibrary : public testing::Test {
protected:
    static void SetUpTestSuite() {
        auto fn = load_native_verifier(ZLV_PROOF_VERIFY_SO);
        ASSERT_TRUE(fn) << to_string(fn.error());
        verifier_.native = *fn;
    }
    static inline ShareVerifier verifier_;
};

TEST_F(RealLibrary, AcceptsProofgenProofs) {
    for (const pg::FixtureShape& shape : pg::fixture_shapes()) {
        for (std::uint32_t v : {1u, 2u, 3u}) {
            const pg::ProofFixture& fx = fixture(shape.name, v);
            auto share = verify_share_proof(verifier_, fx.context(), fx.proof);
            ASSERT_TRUE(share) << shape.name << " v" << v << ": "
                               << verifier_error_debug(share.error());
            auto cpu = check_plain_proof(fx.proof, fx.context());
            ASSERT_TRUE(cpu);
            EXPECT_EQ(share->jackpot_hash, cpu->jackpot_hash);
            EXPECT_EQ(share->transcript, cpu->transcript);
            EXPECT_EQ(share->noise_seed_a, cpu->noise_seed_a);
            EXPECT_EQ(share->a_rows, cpu->a_rows);
            // proofgen's share target is one the share bits express exactly.
            EXPECT_EQ(share->share_target, fx.share_target.bytes);
            EXPECT_EQ(share->effective_target, fx.share_target.bytes);
        }
    }
}

// A share target that the share bits cannot express: the library judges the rounded-down
// target, and so does the CPU check, so a share between the two is refused by the CPU check
// (the library is never blamed) and one at or below both is accepted by both.
TEST_F(RealLibrary, CpuCheckAndLibraryAgreeOnDifficulty) {
    for (const std::string shape : {"canonical", "square", "rank256"}) {
        const pg::ProofFixture& fx = fixture(shape);
        const U256 hash{fx.tile.jackpot_hash};
        auto d = share_difficulty(hash, fx.config, fx.config.k, fx.config.noise_rank);
        ASSERT_TRUE(d);
        ASSERT_EQ(u256_cmp(d->effective_target, hash), std::strong_ordering::less) << shape;

        // Share target = the hash: the hash meets it, not the target the library is given.
        auto r = verify_share_proof(verifier_, with_target(fx, hash), fx.proof);
        ASSERT_FALSE(r);
        EXPECT_EQ(verifier_error_debug(r.error()), "Consensus(TargetNotMet)") << shape;
        char msg[VERIFY_MESSAGE_CAP] = {};
        EXPECT_EQ(verifier_.native(fx.header_number.data(), fx.proof_bytes.data(),
                                   fx.proof_bytes.size(), fx.cert_version, d->share_bits, msg),
                  1u);
        EXPECT_STREQ(
            msg, "rejected: Jackpot condition not satisfied: hash does not meet difficulty target");

        // The next compact value up stands for a target above the hash; a share target between it and
        // the next step keeps that effective target, and both sides accept.
        const std::uint32_t up = d->share_bits + 1;
        ASSERT_EQ(up & 0x00800000, 0u);
        U256 target =
            *scale_target(*u256_from_compact(up), true, false, pattern_size(fx.config.rows_pattern),
                          pattern_size(fx.config.cols_pattern), fx.config.k, fx.config.noise_rank);
        const U256 effective = target;
        target.bytes[0] |= 0x0F;  // still below the next compact step times the factor
        auto ok = verify_share_proof(verifier_, with_target(fx, target), fx.proof);
        ASSERT_TRUE(ok) << shape << ": " << verifier_error_debug(ok.error());
        EXPECT_EQ(ok->share_target, target.bytes);
        EXPECT_EQ(ok->effective_target, effective.bytes);
    }
}

#endif
#endif

}  // namespace
}  // namespace zlv::consensus
