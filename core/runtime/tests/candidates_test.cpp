// The candidate pipeline over hits whose hashes the consensus code computes: the exact reasons of
// the "candidate" event for each way a hit fails, the target boundary, de-duplication, a proof the
// verifier refuses counted against its GPU, and a hit of a job no longer on the board.
#include "rig.hpp"

namespace zlv::core::runtime::test {
namespace {

std::string reason_of(Rig& rig) {
    auto c = rig.events("candidate");
    return c.empty() ? "<no event>" : member(c.back(), "reason");
}

cs::U256 u256_of(const cs::Bytes32& b) {
    cs::U256 x;
    x.bytes = b;
    return x;
}

cs::Bytes32 plus_one(cs::U256 x) {
    for (auto& b : x.bytes) {
        if (++b != 0) break;
    }
    return x.bytes;
}

struct Case {
    const char* name;
    std::function<void(const BackendJob&, BackendCandidate&)> change;
    std::function<std::string(const BackendJob&, const BackendCandidate&, const work::BoardEntry&)>
        reason;  // null: queued
};

TEST(Candidates, ReasonsAreExact) {
    auto zero = [](BackendCandidate& c) { c.jackpot_hash = {}; };
    const std::vector<Case> cases = {
        {"a valid hit", [](const BackendJob&, BackendCandidate&) {}, nullptr},
        {"a claimed hash equal to the target",
         [](const BackendJob& j, BackendCandidate& c) { c.jackpot_hash = j.target.bytes; },
         nullptr},
        {"a claimed hash one above the target",
         [](const BackendJob& j, BackendCandidate& c) { c.jackpot_hash = plus_one(j.target); },
         [](const BackendJob& j, const BackendCandidate& c, const work::BoardEntry&) {
             return fmt::format(
                 R"x("Guard(TargetNotMet {{ hash: U256(0x{}), effective: U256(0x{}) }})")x",
                 hex_be(u256_of(c.jackpot_hash)), hex_be(j.target));
         }},
        {"a row where no tile starts",
         [&](const BackendJob&, BackendCandidate& c) {
             c.tile_row = 8;
             zero(c);
         },
         [](auto&&...) { return std::string(R"x("Assemble(InvalidTile(\"row offset\"))")x"); }},
        {"a tile whose last row is past m",
         [&](const BackendJob&, BackendCandidate& c) {
             c.tile_row = 16;
             zero(c);
         },
         [](auto&&...) { return std::string(R"x("Assemble(InvalidTile(\"row range\"))")x"); }},
        {"a column where no tile starts",
         [&](const BackendJob&, BackendCandidate& c) {
             c.tile_col = 1;
             zero(c);
         },
         [](auto&&...) { return std::string(R"x("Assemble(InvalidTile(\"column offset\"))")x"); }},
        {"a tile whose last column is past n",
         [&](const BackendJob&, BackendCandidate& c) {
             c.tile_col = 256;
             zero(c);
         },
         [](auto&&...) { return std::string(R"x("Assemble(InvalidTile(\"column range\"))")x"); }},
        {"A of 3k + 1 bytes",
         [&](const BackendJob& j, BackendCandidate& c) {
             auto a = std::make_shared<cs::ExpandedMatrix>();
             a->rows = 1;
             a->cols = 3 * j.config.k + 1;
             a->data.assign(a->cols, 1);
             c.a = a;
             zero(c);
         },
         [](auto&&...) { return std::string(R"x("Assemble(DimensionMismatch(\"A\"))")x"); }},
        {"a missing A",
         [&](const BackendJob&, BackendCandidate& c) {
             c.a.reset();
             zero(c);
         },
         [](auto&&...) { return std::string(R"x("Assemble(EmptyMatrix(\"A\"))")x"); }},
        {"an empty B",
         [&](const BackendJob&, BackendCandidate& c) {
             c.bt = std::make_shared<cs::ExpandedMatrix>();
             zero(c);
         },
         [](auto&&...) { return std::string(R"x("Assemble(EmptyMatrix(\"B\"))")x"); }},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        Rig rig;
        rig.login_and_job();
        const BackendJob& job = rig.job();
        BackendCandidate hit = consensus_hit(job);
        t.change(job, hit);
        auto r = handle_candidate(*rig.rt, 0, hit);
        ASSERT_TRUE(r.has_value());
        const work::BoardEntry& entry = *work::find_entry(rig.rt->board, job.epoch);
        if (!t.reason) {
            EXPECT_TRUE(r->has_value()) << r->error().debug();
            EXPECT_EQ(reason_of(rig), "null");
            EXPECT_EQ(rig.rt->tracker.queue.size(), 1u);
        } else {
            EXPECT_EQ(reason_of(rig), t.reason(job, hit, entry));
            EXPECT_TRUE(rig.rt->tracker.queue.empty());
        }
        const json::Object e = rig.events("candidate").back();
        EXPECT_EQ(member(e, "device"), "0");
        EXPECT_EQ(member(e, "row"), std::to_string(hit.tile_row));
        EXPECT_EQ(member(e, "target_bits"), std::to_string(leading_zero_bits(entry.share_target)));
        EXPECT_EQ(member(e, "hash_bits"),
                  std::to_string(leading_zero_bits(u256_of(hit.jackpot_hash))));
    }
}

// The device's target and both guards are what the verifier library reads the share target as:
// its compact share bits times the tile's work, at or a little below the share target itself.
TEST(Candidates, DeviceTargetIsTheLibrarysEffectiveTarget) {
    Rig rig;
    rig.login_and_job();
    const work::BoardEntry& entry = *work::current_entry(rig.rt->board);
    const auto& c = entry.mining_config;
    auto d = cs::share_difficulty(entry.share_target, c, c.k, c.noise_rank);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(rig.job().target, d->effective_target);
    EXPECT_TRUE(cs::u256_cmp(d->effective_target, entry.share_target) <= 0);
    EXPECT_EQ(rig.gpus[0]->installed.back().target, d->effective_target);
}

TEST(Candidates, TheSameHitTwiceIsADuplicate) {
    Rig rig;
    rig.login_and_job();
    const BackendCandidate hit = consensus_hit(rig.job());
    ASSERT_TRUE(handle_candidate(*rig.rt, 0, hit)->has_value());
    auto second = handle_candidate(*rig.rt, 0, hit);
    ASSERT_FALSE(second->has_value());
    const work::DedupKey key{"j1", hit.tile_row, hit.tile_col, hit.jackpot_hash};
    EXPECT_EQ(reason_of(rig), json::write_compact(json::Value("Duplicate(" + key.debug() + ")")));
    EXPECT_TRUE(key.debug().starts_with("DedupKey { job_id: \"j1\""));
    EXPECT_EQ(runtime_status_snapshot(*rig.rt).shares.duplicate, 1u);
}

// Under a target no tile meets, a hit whose matrix changed after it was found gives a proof the
// CPU check refuses; the refusal counts against its GPU.
TEST(Candidates, AProofTheVerifierRefusesCountsForItsDevice) {
    Rig rig(2);
    rig.login_and_job(hard_pool_target());
    BackendCandidate hit = consensus_hit(rig.job());
    auto a = std::make_shared<cs::ExpandedMatrix>(*hit.a);
    a->data[5] = a->data[5] == 1 ? 2 : 1;
    hit.a = a;
    hit.jackpot_hash = {};  // the device's claim meets any target
    auto r = handle_candidate(*rig.rt, 1, hit);
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(reason_of(rig), R"x("Verify(Consensus(TargetNotMet))")x");
    const StatsSnapshot s = runtime_status_snapshot(*rig.rt);
    EXPECT_EQ(s.miners[0].bad_results, 0u);
    EXPECT_EQ(s.miners[1].bad_results, 1u);
}

TEST(Candidates, AHitOfAVanishedEpochGivesNothing) {
    Rig rig;
    rig.login_and_job();
    BackendCandidate hit = consensus_hit(rig.job());
    hit.epoch = 99;
    EXPECT_FALSE(handle_candidate(*rig.rt, 0, hit).has_value());
    EXPECT_TRUE(rig.events("candidate").empty());
    EXPECT_TRUE(rig.rt->candidate_origins.empty());
}

TEST(Candidates, ARankTheRulesRefuseNamesTheCheck) {
    Rig rig;
    rig.rt->mining_config.noise_rank = 64;
    rig.login_and_job();
    ASSERT_TRUE(rig.rt->devices.device_job.has_value());
    BackendCandidate hit = consensus_hit(rig.job());
    hit.jackpot_hash = {};
    ASSERT_FALSE(handle_candidate(*rig.rt, 0, hit)->has_value());
    EXPECT_EQ(reason_of(rig), R"x("Assemble(Consensus(InvalidParam(\"rank\")))")x");
    // The configuration is checked before the matrices, a missing one included.
    hit.a.reset();
    ASSERT_FALSE(handle_candidate(*rig.rt, 0, hit)->has_value());
    EXPECT_EQ(reason_of(rig), R"x("Assemble(Consensus(InvalidParam(\"rank\")))")x");
}

// A queued share goes out with "submitted"; without a session the send fails as "not sent".
TEST(Candidates, SendsAndFailedSends) {
    auto peer = start_pool({fake_pool::standard_script(pool_job())});
    Rig rig(1, runtime_session_config(30s), {}, peer.get());
    ASSERT_TRUE(rig.step_until([&] { return rig.rt->devices.device_job.has_value(); }));
    ASSERT_TRUE(handle_candidate(*rig.rt, 0, consensus_hit(rig.job(), 0, 0))->has_value());
    send_queued_shares(*rig.rt);
    auto submitted = rig.events("submitted");
    ASSERT_EQ(submitted.size(), 1u) << [&] {
        std::string all;
        for (auto& e : rig.events()) all += json::write_compact(e) + "\n";
        return all;
    }();
    EXPECT_EQ(member(submitted[0], "id"), "10");
    EXPECT_EQ(member(submitted[0], "device"), "0");
    EXPECT_TRUE(rig.rt->candidate_origins.empty());
    EXPECT_EQ(rig.rt->ledger.pending.size(), 1u);
    EXPECT_EQ(rig.rt->ledger.pending[0].work,
              share_work(work::current_entry(rig.rt->board)->share_target));

    ASSERT_TRUE(handle_candidate(*rig.rt, 0, consensus_hit(rig.job(), 0, 0, 9))->has_value());
    take_pool_session(*rig.rt->slot);
    send_queued_shares(*rig.rt);
    auto results = rig.events("result");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(member(results[0], "outcome"), R"x("not sent")x");
    EXPECT_EQ(member(results[0], "reason"), R"x("session is not authorized")x");
    EXPECT_EQ(runtime_status_snapshot(*rig.rt).shares.not_sent, 1u);
}

}  // namespace
}  // namespace zlv::core::runtime::test
