/*
 * Tests the rules that decide when a sweep ends, which steps are kept and which are held again,
 * using prepared results in place of measured ones. Most cases call the pure functions with
 * hand-picked efficiencies close to a limit. The last group runs choose_offset against the
 * simulated GPU, because it performs holds and writes the reason for its end into the status.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/gpu_power/tune/choose.hpp"
#include "app/gpu_power/tune/run.hpp"
#include "app/gpu_power/tune/tests/sim.hpp"

namespace zlv::gpu_power::tune {
namespace {

using ::testing::ElementsAre;

// Step i gets offset i x 100, so index 0 is the step without an offset. The problem list may be
// shorter than e; a null or missing entry means no problem.
std::vector<TuneResult> effs(std::vector<double> e, std::vector<const char*> problems = {}) {
    std::vector<TuneResult> out;
    for (std::size_t i = 0; i < e.size(); ++i) {
        TuneResult r;
        r.efficiency = e[i];
        r.offset_mhz = static_cast<std::int32_t>(i * 100);
        if (i < problems.size() && problems[i] != nullptr) r.problem = problems[i];
        out.push_back(r);
    }
    return out;
}

TEST(TuneChoice, OffsetSweepDone) {
    struct Case {
        std::vector<double> e;
        bool done;
    };
    // The rows fit one rule: with at least four steps, the sweep is done when the last three all
    // stay under 1.02 times the best before them. In the first row the bar is 10.2 and 10.19
    // misses it; in the second, 10.3 is still among the last three and clears it.
    const Case cases[] = {
        {{10.0, 10.1, 10.15, 10.19}, true},
        {{10.0, 10.3, 10.0, 10.0}, false},
        {{10.0, 10.3, 10.0, 10.0, 10.5}, true},   // 1.02 x 10.3 = 10.506
        {{10.0, 10.3, 10.0, 10.0, 10.506}, false},
        {{1, 1, 1}, false},
        {{0, 0, 0}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(offset_sweep_done(effs(c.e)), c.done) << c.e.size();
}

TEST(TuneChoice, KeptSweepLength) {
    // The step with the problem and the one just before it are both dropped, so a problem at index
    // 2 leaves one step.
    EXPECT_EQ(kept_sweep_length(effs({1, 2, 3}, {nullptr, nullptr, "slow"}), 3), 1u);
    EXPECT_EQ(kept_sweep_length(effs({1, 2}, {"stopped"}), 2), 0u);
    EXPECT_EQ(kept_sweep_length(effs({1, 2}, {nullptr, "slow"}), 2), 0u);
    EXPECT_EQ(kept_sweep_length(effs({1, 2, 3}), 3), 3u);
    // With n = 2 the problem at index 2 lies outside the range and has no effect.
    EXPECT_EQ(kept_sweep_length(effs({1, 2, 3}, {nullptr, nullptr, "slow"}), 2), 2u);
}

TEST(TuneChoice, SpeedStageCaps) {
    using V = std::vector<std::uint32_t>;
    EXPECT_EQ(cap_retry_steps(1800, 1950), (V{1905}));
    EXPECT_EQ(cap_retry_steps(1800, 2010), (V{1905, 2010}));
    EXPECT_EQ(cap_retry_steps(1800, 1904), V{});
    // Steps are 105 apart; the next one, 1170, would be under the minimum of 1200.
    EXPECT_EQ(cap_steps_below(1800, 1200), (V{1695, 1590, 1485, 1380, 1275}));
    EXPECT_EQ(cap_steps_below(300, 0), (V{195, 90}));
    // The list stops at 105 even with a minimum of 0, so a cap of 0 isn't offered.
    EXPECT_EQ(cap_steps_below(840, 0), (V{735, 630, 525, 420, 315, 210, 105}));
    TuneResult r;
    r.clock_mhz = 1875;
    // The limit is 30 under the cap: 1875 still counts as reaching 1905, and 1874.9 doesn't. A
    // problem ends the retries even at full clock.
    EXPECT_FALSE(speed_retry_done(r, 1905));
    r.clock_mhz = 1874.9;
    EXPECT_TRUE(speed_retry_done(r, 1905));
    r.clock_mhz = 1905;
    r.problem = "slow";
    EXPECT_TRUE(speed_retry_done(r, 1905));
}

TEST(TuneChoice, SpeedBelowDone) {
    auto rs = effs({5.0, 5.3, 5.1, 5.2});
    const std::vector<std::size_t> all{0, 1, 2, 3};
    // 0.98 x 5.3 = 5.194: 5.1 and 5.2 are not both below.
    EXPECT_FALSE(speed_below_done(rs, all, std::vector<std::size_t>{2, 3}));
    rs[3].efficiency = 5.19;
    EXPECT_TRUE(speed_below_done(rs, all, std::vector<std::size_t>{2, 3}));
    // One lower step under the bar isn't enough; two are needed, unless the latest has a problem.
    EXPECT_FALSE(speed_below_done(rs, all, std::vector<std::size_t>{3}));
    rs[3].problem = "rejected";
    EXPECT_TRUE(speed_below_done(rs, all, std::vector<std::size_t>{3}));
    // A candidate with a problem still sets the bar.
    auto withp = effs({9.0, 5.0, 5.0}, {"rejected"});
    // The bar is 0.98 x 9.0 = 8.82, so both 5.0 steps are below it. Without the rejected step it
    // would be 4.9 and the answer would be false.
    EXPECT_TRUE(speed_below_done(withp, std::vector<std::size_t>{0, 1, 2},
                                 std::vector<std::size_t>{1, 2}));
}

TEST(TuneChoice, CandidatesOfTheWorkedExample) {
    // Measured in the run's order: 1800 (confirmed offset step), 1905, 2010, 1695, 1590.
    struct S {
        std::uint32_t cap;
        double eff, rate;
        const char* problem;
    };
    const S steps[] = {{1800, 5.0, 10000, nullptr}, {1905, 5.1, 10050, nullptr},
                       {2010, 4.0, 9000, "rejected"}, {1695, 5.2, 9700, nullptr},
                       {1590, 5.25, 9300, nullptr}};
    std::vector<TuneResult> rs;
    for (const S& s : steps) {
        TuneResult r;
        r.cap_mhz = s.cap;
        r.efficiency = s.eff;
        r.hashrate = s.rate;
        if (s.problem) r.problem = s.problem;
        rs.push_back(r);
    }
    const std::vector<std::size_t> l{0, 1, 2, 3, 4};
    // Listed by falling cap, the rejected 2010 takes its neighbour 1905 out with it.
    EXPECT_THAT(kept_step_filter(rs, std::vector<std::size_t>{2, 1, 0, 3, 4}), ElementsAre(0, 3, 4));
    // The best kept efficiency is 5.25, so the bar is 5.145 and 1695 passes with the higher rate
    // of the two that do. The 1800 step follows as the fastest kept one; 1905 is faster at 10050
    // but was dropped.
    EXPECT_THAT(choose_candidates(rs, l), ElementsAre(3, 0));
    // The speed candidate is left out when it is the efficiency candidate.
    rs[3].hashrate = 10000;
    EXPECT_THAT(choose_candidates(rs, l), ElementsAre(3));
    for (auto& r : rs) r.problem = "slow";
    EXPECT_TRUE(choose_candidates(rs, l).empty());
}

TEST(TuneChoice, KeptStepFilterNeighbours) {
    auto rs = effs({1, 1, 1, 1, 1}, {nullptr, nullptr, "slow", nullptr, nullptr});
    EXPECT_THAT(kept_step_filter(rs, std::vector<std::size_t>{0, 1, 2, 3, 4}), ElementsAre(0, 4));
    // Neighbours are counted by place in the given list, not by index, so step 4 falls beside step
    // 2 here.
    EXPECT_THAT(kept_step_filter(rs, std::vector<std::size_t>{4, 2}), ElementsAre());
    EXPECT_THAT(kept_step_filter(rs, std::vector<std::size_t>{3}), ElementsAre(3));
}

// choose_offset over a prepared sweep, with holds on the simulated GPU.
struct Chosen {
    std::optional<std::size_t> index;
    std::string ended;
    std::size_t results = 0;
};
Chosen choose(std::vector<TuneResult> sweep, bool holds_pass) {
    test::Sim sim;
    sim.model = [holds_pass](std::uint32_t cap, std::int32_t, const std::string& phase) {
        test::Point p{static_cast<double>(cap), 100, 1000};
        // Only the holds see rejected results, so the prepared sweep is the same whether they pass
        // or fail.
        if (!holds_pass && phase == "confirming") p.rejected_per_s = 1;
        return p;
    };
    TuneEnv env = test::sim_env(sim);
    TuneJob job{env, {}, {}, "/tmp/zlv-gpu-tune-1-2.json", "/tmp/zlv-gpu-tune-1-2.json.cancel"};
    job.plan.confirm_s = 10;
    job.plan.miner_key = sim.miner_key;
    for (auto& r : sweep) r.cap_mhz = 1800;
    job.status.results = sweep;
    TuneRun run{job, {}, test::sim_table(), reinterpret_cast<nvml::Device>(std::uintptr_t{1}), {}, 0};
    auto c = choose_offset(run, sweep.size());
    EXPECT_TRUE(c);
    // EXPECT_TRUE doesn't stop the test, so an error must not be dereferenced here.
    return Chosen{c ? *c : std::nullopt, job.status.ended, job.status.results.size()};
}

TEST(TuneChoice, ChooseOffset) {
    auto r = choose(effs({10.0, 10.1, 10.15}), true);
    // The bar is 0.98 x 10.15 = 9.947, which the step at offset 0 already reaches, so no hold is
    // run and the count stays 3.
    EXPECT_EQ(r.ended, "no_gain");
    EXPECT_EQ(r.results, 3u);
    r = choose(effs({9.0, 9.8, 10.0}), true);  // 0.98 x 10 = 9.8 counts
    EXPECT_EQ(r.ended, "confirmed");
    EXPECT_EQ(r.index, 1u);
    // Three sweep steps plus the result that the hold appended.
    EXPECT_EQ(r.results, 4u);
    r = choose(effs({9.0, 9.8, 10.0}, {"stopped"}), true);
    EXPECT_EQ(r.ended, "problem");
    EXPECT_EQ(r.results, 3u);  // no hold
    r = choose(effs({0, 0, 0}), true);
    EXPECT_EQ(r.ended, "problem");
    // Holds that fail: 4 kept (+300 best, held), then +100 of the first two; then none kept.
    r = choose(effs({9.0, 9.5, 9.6, 10.0}), false);
    EXPECT_EQ(r.ended, "problem");
    EXPECT_EQ(r.results, 6u);
    // A sweep whose third step has a problem keeps only the first.
    r = choose(effs({9.0, 9.9, 12.0}, {nullptr, nullptr, "rejected"}), true);
    // The one kept step is at offset 0 and is its own best, so the 9.9 beside the rejected step
    // isn't considered.
    EXPECT_EQ(r.ended, "no_gain");
}

}  // namespace
}  // namespace zlv::gpu_power::tune
