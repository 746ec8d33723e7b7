/*
 * Checks which miner configurations pass validation and, for those that fail, the exact text and
 * typed fields of the error. Most tests start from one accepted configuration, change a field or
 * two and run the whole validator, so a case with several faults also pins which one is reported
 * first. Seed phrase detection is tested both directly and through the wallet and password fields.
 * The last test takes its inputs and expected answers from a table of address vectors.
 */
#include "core/runtime/miner_config.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "pool/tests/address_vectors.hpp"

using namespace zlv::core::runtime;

namespace {

// A well-formed payout address (bech32m, hrp zlv, version 1, 32-byte program).
constexpr const char* WALLET = "zlv1pqypqxpq9qcrsszg2pvxq6rs0zqg3yyc5z5tpwxqergd3c8g7rusqae3gcx";

// Only the wallet is set and the rest keeps its defaults, so a test that changes one field gets
// that field's error and no other.
MinerConfig valid() {
    MinerConfig c;
    c.wallet = WALLET;
    return c;
}

}  // namespace

TEST(MinerConfig, DefaultsAreValidOnceAWalletIsGiven) {
    MinerConfig c;
    EXPECT_EQ(c.schema_version, 1u);
    EXPECT_EQ(c.worker, "default");
    EXPECT_EQ(c.log_level, "info");
    EXPECT_EQ(c.fee_percent, 1.0);
    EXPECT_EQ(c.stats_interval_s, 5u);
    EXPECT_EQ(c.target_mode, TargetMode::Direct);
    EXPECT_TRUE(c.pool_url.starts_with("stratum+tcp://"));
    EXPECT_TRUE(c.pool_url.ends_with(":7048"));
    EXPECT_TRUE(validate_miner_config(valid()).has_value());
}

TEST(MinerConfig, EdgeCases) {
    // Twelve words are reported as a seed phrase. The eleven below fall short of that and reach
    // the address check, which complains about the prefix instead.
    const std::string words12 =
        "abandon ability able about above absent absorb abstract absurd abuse access accident";
    const std::string words11 =
        "abandon ability able about above absent absorb abstract absurd abuse access";
    // The change is a std::function because the two wallet cases capture the word lists, and a
    // capturing lambda does not convert to a plain function pointer.
    struct Case {
        const char* what;
        std::function<void(MinerConfig&)> change;
        const char* message;  // nullptr: passes
    };
    const Case cases[] = {
        {"fee 0", [](MinerConfig& c) { c.fee_percent = 0.0; },
         "mining.fee_percent must be 1; 0 is not supported (the fee is always on)"},
        {"fee 0.5", [](MinerConfig& c) { c.fee_percent = 0.5; },
         "mining.fee_percent must be 1; 0.5 is not supported (the fee is always on)"},
        {"fee NaN",
         [](MinerConfig& c) { c.fee_percent = std::numeric_limits<double>::quiet_NaN(); },
         "mining.fee_percent must be 1; NaN is not supported (the fee is always on)"},
        {"fee 1.0", [](MinerConfig& c) { c.fee_percent = 1.0; }, nullptr},
        {"stats 0", [](MinerConfig& c) { c.stats_interval_s = 0; },
         "mining.stats_interval_s: must be at least 1"},
        {"bad url", [](MinerConfig& c) { c.pool_url = "http://pool.example:7048"; },
         "pool.url: unsupported endpoint scheme: http"},
        {"12-word wallet", [&](MinerConfig& c) { c.wallet = words12; },
         "pool.wallet looks like a seed phrase; only a public zlv1 wallet is accepted"},
        {"11-word wallet", [&](MinerConfig& c) { c.wallet = words11; },
         "pool.wallet: wallet address must use the zlv HRP"},
        {"empty wallet", [](MinerConfig& c) { c.wallet.clear(); },
         "pool.wallet: wallet address is empty"},
        {"12-word password with tabs and LFs",
         [](MinerConfig& c) {
             // Split at blanks alone this would be three pieces; only with tabs and line feeds as
             // separators does it reach twelve.
             c.password =
                 "one\ttwo\nthree\t\tfour\n\nfive six\tseven\neight nine\tten\neleven\ttwelve";
         },
         "pool.password looks like a seed phrase; only a public zlv1 wallet is accepted"},
        {"short password", [](MinerConfig& c) { c.password = "x"; }, nullptr},
        {"empty worker", [](MinerConfig& c) { c.worker.clear(); },
         "pool.worker: must not be empty"},
        {"64-byte worker", [](MinerConfig& c) { c.worker = std::string(64, 'a'); }, nullptr},
        {"65 bytes with a bad byte", [](MinerConfig& c) { c.worker = std::string(64, 'a') + " "; },
         "pool.worker: must be at most 64 bytes"},
        {"worker with a blank", [](MinerConfig& c) { c.worker = "rig 1"; },
         "pool.worker: may contain only letters, digits, '-', '_', '.' and '~'"},
        {"worker with every allowed mark", [](MinerConfig& c) { c.worker = "Rig-0._~z"; }, nullptr},
        {"level INFO", [](MinerConfig& c) { c.log_level = "INFO"; },
         "logging.level: \"INFO\" is not trace, debug, info, warn or error"},
        {"level with quote and LF", [](MinerConfig& c) { c.log_level = "in\"fo\n"; },
         "logging.level: \"in\\\"fo\\n\" is not trace, debug, info, warn or error"},
        {"level warn", [](MinerConfig& c) { c.log_level = "warn"; }, nullptr},
        {"schema 2 before everything",
         [](MinerConfig& c) {
             // Three faults at once: the schema version must be reported, not the fee or the empty
             // worker.
             c.schema_version = 2;
             c.fee_percent = 0;
             c.worker.clear();
         },
         "schema_version 2 is not supported (expected 1)"},
        {"fee before worker",
         [](MinerConfig& c) {
             c.fee_percent = 2;
             c.worker.clear();
         },
         "mining.fee_percent must be 1; 2 is not supported (the fee is always on)"},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case keeps one case's change out of the next.
        MinerConfig config = valid();
        c.change(config);
        auto r = validate_miner_config(config);
        if (c.message == nullptr) {
            // The streamed text is evaluated only when the expectation fails, so error() is not
            // read on a result that holds a value.
            EXPECT_TRUE(r.has_value()) << c.what << ": " << r.error().message();
        } else {
            // ASSERT leaves the test here, since the next line needs an error to read; later cases
            // then do not run.
            ASSERT_FALSE(r.has_value()) << c.what;
            EXPECT_EQ(r.error().message(), c.message) << c.what;
        }
    }
}

TEST(MinerConfig, SchemaAndSeedPhraseVariantsCarryTheirFields) {
    MinerConfig c = valid();
    c.schema_version = 2;
    auto r = validate_miner_config(c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, MinerConfigError::Kind::SchemaVersion);
    EXPECT_EQ(r.error().found, 2u);
    EXPECT_EQ(r.error().expected, 1u);
    // Starting over matters: with schema version 2 still set, that error would come first and hide
    // the password's.
    c = valid();
    // Twelve single letters are enough, so the check counts pieces and does not look for known
    // seed words.
    c.password = "a b c d e f g h i j k l";
    r = validate_miner_config(c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, MinerConfigError::Kind::SeedPhrase);
    EXPECT_EQ(r.error().key, "pool.password");
}

TEST(MinerConfig, SeedPhraseCountsPiecesBetweenUnicodeWhiteSpace) {
    EXPECT_FALSE(looks_like_seed_phrase(""));
    EXPECT_FALSE(looks_like_seed_phrase("a b c d e f g h i j k"));
    EXPECT_TRUE(looks_like_seed_phrase("a b c d e f g h i j k l"));
    // Eleven different separators make exactly twelve pieces, so missing any one of them would
    // leave eleven and fail. The blanks at both ends add no piece.
    EXPECT_TRUE(looks_like_seed_phrase(
        "  a\u00A0b\u3000c\u2028d\u0085e\u202Ff\u205Fg\u1680h\u2009i\x0Bj\x0Ck\rl  "));
    // The first two letters stay joined, which leaves eleven pieces.
    EXPECT_FALSE(looks_like_seed_phrase(
        "a\u200Bb c d e f g h i j k l"));  // zero width space is no white space
}

// The rows the page's checks read too: the service's answer to each rig name and to each text
// given as the wallet. The page is stricter on seed words and laxer on worker names, which the
// file says row by row.
TEST(MinerConfig, SharedVectors) {
    for (const auto& row : zlv::pool::testing::address_vectors("rig", "service")) {
        MinerConfig c = valid();
        c.worker = row.input;
        auto r = validate_miner_config(c);
        if (row.other.ok) {
            EXPECT_TRUE(r) << row.label << ": " << r.error().message();
        } else {
            ASSERT_FALSE(r) << row.label;
            EXPECT_EQ(r.error().message(), row.other.detail) << row.label;
        }
    }
    // In these rows ok means "is a seed phrase", not "is accepted". A row without it may still be
    // refused as a wallet for another reason, so the error's kind is compared and not mere
    // failure.
    for (const auto& row : zlv::pool::testing::address_vectors("seed", "service")) {
        MinerConfig c = valid();
        c.wallet = row.input;
        auto r = validate_miner_config(c);
        const bool seed = !r && r.error().kind == MinerConfigError::Kind::SeedPhrase;
        EXPECT_EQ(seed, row.other.ok) << row.label;
        EXPECT_EQ(looks_like_seed_phrase(row.input), row.other.ok) << row.label;
    }
}
