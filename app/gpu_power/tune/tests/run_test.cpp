// Whole tuner runs in virtual time on a simulated GPU. The expected results come from each
// scenario's table by hand (see the comments), not from the tuner.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/gpu_power/helper_args.hpp"
#include "app/gpu_power/tune/run.hpp"
#include "app/gpu_power/tune/tests/sim.hpp"

namespace zlv::gpu_power::tune::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Pair = std::pair<std::uint32_t, std::int32_t>;

struct Row {
    std::uint32_t cap;
    std::int32_t offset;
    std::string stage;
    bool hold = false;
    std::optional<std::string> problem;
    bool confirmed = false;
    friend bool operator==(const Row&, const Row&) = default;
    friend std::ostream& operator<<(std::ostream& o, const Row& r) {
        return o << r.cap << "/" << r.offset << " " << r.stage << (r.hold ? " hold" : "") << " "
                 << r.problem.value_or("-") << (r.confirmed ? " confirmed" : "");
    }
};

const std::filesystem::path STATUS = "/tmp/zlv-gpu-tune-1-2.json";

struct Outcome {
    int code = -1;
    TuneStatus last;
    std::vector<Row> rows;
    std::vector<std::string> phases;  // consecutive repeats folded
};

Outcome run(Sim& sim, const TunePlan& plan) {
    TuneEnv env = sim_env(sim);
    Outcome r;
    r.code = run_tuner(encode_hex_arg(write_plan(plan)), STATUS, env);
    r.last = sim.writes.back();
    for (std::size_t i = 0; i < r.last.results.size(); ++i) {
        std::string stage;
        for (const TuneStatus& w : sim.writes)
            if (w.results.size() > i) {
                stage = w.stage;
                break;
            }
        const TuneResult& x = r.last.results[i];
        r.rows.push_back(Row{x.cap_mhz, x.offset_mhz, stage, x.hold, x.problem, x.confirmed});
    }
    for (const TuneStatus& w : sim.writes)
        if (r.phases.empty() || r.phases.back() != w.phase) r.phases.push_back(w.phase);
    return r;
}

TunePlan offset_plan(std::vector<std::int32_t> offsets) {
    TunePlan p;
    p.uuid = "GPU-sim";
    p.miner_key = "gpu:GPU-sim";
    p.offsets_mhz = std::move(offsets);
    p.offset_cap_mhz = 1800;
    p.settle_s = 10;
    p.sample_s = 20;
    p.confirm_s = 30;
    p.speed_max_mhz = 1950;
    p.speed_min_mhz = 1500;
    p.restore_cap_mhz = 2400;
    p.restore_offset_mhz = 50;
    return p;
}

// Settle 5 s, sample 10 s, nothing to restore.
TunePlan cap_plan(std::vector<std::uint32_t> caps) {
    TunePlan p;
    p.uuid = "GPU-sim";
    p.miner_key = "gpu:GPU-sim";
    p.caps_mhz = std::move(caps);
    p.settle_s = 5;
    p.sample_s = 10;
    return p;
}

// Clock follows the cap; the hash rate is 10000 at 1800 MHz; power per offset from a table.
Point flat(std::uint32_t cap, double power) {
    return Point{static_cast<double>(cap), power, 10000.0 * cap / 1800.0};
}

void expect_restored(const Sim& sim, const Outcome& r) {
    EXPECT_TRUE(r.last.restored);
    EXPECT_EQ(sim.cap, std::optional<std::uint32_t>(2400));
    EXPECT_EQ(sim.offset, 50);
    EXPECT_TRUE(sim.marker_removed);
    EXPECT_EQ(r.last.phase, "");
    EXPECT_EQ(r.last.testing_mhz, std::nullopt);
    EXPECT_EQ(r.last.testing_offset_mhz, std::nullopt);
}

TEST(TuneRun, RisingEfficiencyStopsAtBadResultsAndConfirmsTheSpeedStage) {
    // Offsets at 1800 MHz: power 200, 190, 180, 170 W, then +350 computes wrong results. The step
    // before the problem (+300) is dropped, so of 50, 52.6, 55.6 W the first within 98 % of the
    // best is +200, held and confirmed. Speed stage at +200: 1905 (10500 H, 200 W: 52.5), 1695
    // (9500 H, 165 W: 57.6), 1590 (8900 H, 160 W: 55.6). Efficiency pick from the top: 1695;
    // speed pick (99 % of 10500) from the bottom: 1905. Both are held.
    Sim sim;
    sim.model = [](std::uint32_t cap, std::int32_t off, const std::string&) {
        if (cap == 1905) return Point{1905, 200, 10500};
        if (cap == 1695) return Point{1695, 165, 9500};
        if (cap == 1590) return Point{1590, 160, 8900};
        if (cap != 1800) return Point{static_cast<double>(cap), 300, 1000};
        std::map<std::int32_t, double> watts{{0, 200}, {100, 190}, {200, 180}, {300, 170},
                                             {350, 165}};
        Point p = flat(1800, watts.at(off));
        if (off == 350) p.bad_per_s = 1;
        return p;
    };
    const Outcome r = run(sim, offset_plan({0, 100, 200, 300, 350, 400}));
    EXPECT_EQ(r.code, 0);
    EXPECT_THAT(r.rows, ElementsAre(Row{1800, 0, "offset"}, Row{1800, 100, "offset"},
                                    Row{1800, 200, "offset"}, Row{1800, 300, "offset"},
                                    Row{1800, 350, "offset", false, "bad_results"},
                                    Row{1800, 200, "offset", true, std::nullopt, true},
                                    Row{1905, 200, "speed"}, Row{1695, 200, "speed"},
                                    Row{1590, 200, "speed"},
                                    Row{1695, 200, "speed", true, std::nullopt, true},
                                    Row{1905, 200, "speed", true, std::nullopt, true}));
    EXPECT_THAT(sim.windows,
                ElementsAre(Pair{1800, 0}, Pair{1800, 100}, Pair{1800, 200}, Pair{1800, 300},
                            Pair{1800, 350}, Pair{1800, 200}, Pair{1905, 200}, Pair{1695, 200},
                            Pair{1590, 200}, Pair{1695, 200}, Pair{1905, 200}));
    EXPECT_EQ(r.last.state, "done");
    EXPECT_EQ(r.last.message, "Finished.");
    EXPECT_EQ(r.last.ended, "confirmed");
    EXPECT_EQ(r.last.stage, "speed");
    EXPECT_EQ(r.last.step, 5u);
    EXPECT_EQ(r.last.steps, 6u);
    EXPECT_EQ(r.last.step_seconds, 30u);
    EXPECT_NEAR(r.last.results[2].efficiency, 10000.0 / 180, 1e-9);
    // 1/s through the 10-s settle at +350: the window ends at its first sample.
    EXPECT_EQ(r.last.results[4].bad_results, 10u);
    expect_restored(sim, r);
    EXPECT_EQ(sim.self_checks.front(), (std::pair<double, std::string>{0, "60"}));
    EXPECT_EQ(sim.self_checks.back().second, "0");
}

TEST(TuneRun, FlatEfficiencyIsNoGainWithItsSelfCheckTimeline) {
    // Four offsets of equal efficiency: after the fourth the last three are below 1.02 x the
    // first, the sweep ends, and the first step within 98 % has offset 0. Each step settles 10 s
    // and samples 20 s (100 checked by then): windows 10-30, 40-60, 70-90, 100-120. Renewals come
    // at the first window cycle 20 s after the last request.
    Sim sim;
    sim.model = [](std::uint32_t cap, std::int32_t, const std::string&) { return flat(cap, 200); };
    const Outcome r = run(sim, offset_plan({0, 100, 200, 300, 350}));
    EXPECT_EQ(r.code, 0);
    EXPECT_THAT(r.rows, ElementsAre(Row{1800, 0, "offset"}, Row{1800, 100, "offset"},
                                    Row{1800, 200, "offset"}, Row{1800, 300, "offset"}));
    EXPECT_EQ(r.last.ended, "no_gain");
    EXPECT_EQ(r.last.state, "done");
    using S = std::pair<double, std::string>;
    EXPECT_THAT(sim.self_checks, ElementsAre(S{0, "60"}, S{20, "60"}, S{40, "60"}, S{60, "60"},
                                             S{80, "60"}, S{100, "60"}, S{120, "60"}, S{120, "0"}));
    EXPECT_THAT(r.phases, ElementsAre("", "settling", "measuring", "settling", "measuring",
                                      "settling", "measuring", "settling", "measuring", ""));
    // Each window counts from the end of the previous one, settle included: 30 s of 10/s.
    EXPECT_EQ(r.last.results[1].checked, 300u);
    expect_restored(sim, r);
}

TEST(TuneRun, AHoldRejectedThreeTimesEndsWithProblem) {
    // Efficiency rises with every offset (power 200 down to 130 W), so all eight are swept. Holds
    // are rejected: +500 (best), then with the step before it dropped +400, then +300.
    Sim sim;
    sim.model = [](std::uint32_t cap, std::int32_t off, const std::string& phase) {
        Point p = flat(cap, 200 - off / 10.0 - (off >= 350 ? 5 * ((off - 300) / 50) : 0));
        if (phase == "confirming") p.rejected_per_s = 0.5;
        return p;
    };
    const Outcome r = run(sim, offset_plan({0, 100, 200, 300, 350, 400, 450, 500}));
    EXPECT_EQ(r.code, 0);
    const std::optional<std::string> rej = "rejected";
    EXPECT_THAT(r.rows,
                ElementsAre(Row{1800, 0, "offset"}, Row{1800, 100, "offset"},
                            Row{1800, 200, "offset"}, Row{1800, 300, "offset", false, rej},
                            Row{1800, 350, "offset"}, Row{1800, 400, "offset", false, rej},
                            Row{1800, 450, "offset"}, Row{1800, 500, "offset", false, rej},
                            Row{1800, 500, "offset", true, rej}, Row{1800, 400, "offset", true, rej},
                            Row{1800, 300, "offset", true, rej}));
    EXPECT_EQ(r.last.ended, "problem");
    EXPECT_EQ(r.last.state, "done");
    expect_restored(sim, r);
}

TEST(TuneRun, FiveStepSpeedStageHoldsOnlyTheEfficientCap) {
    // Sweep 0 (4.5) and +100 (5.0): +100 is held and confirmed. Speed stage at +100: 1905 (5.1,
    // 10050), 2010 rejected (ends the retries), 1695 (5.2, 9700), 1590 (5.25, 9300). 2010 and its
    // neighbour 1905 are filtered; 98 % of 5.25 picks 1695 from the top, 99 % of 10000 picks the
    // confirmed 1800 from the bottom, so only 1695 is held.
    Sim sim;
    sim.model = [](std::uint32_t cap, std::int32_t off, const std::string&) {
        auto at = [](double clock, double rate, double eff) {
            return Point{clock, rate / eff, rate};
        };
        switch (cap) {
            case 1800: return off == 0 ? at(1800, 10000, 4.5) : at(1800, 10000, 5.0);
            case 1905: return at(1905, 10050, 5.1);
            case 2010: {
                Point p = at(2010, 9000, 4.0);
                p.rejected_per_s = 1;
                return p;
            }
            case 1695: return at(1695, 9700, 5.2);
            case 1590: return at(1590, 9300, 5.25);
            default: return at(cap, 1000, 1.0);
        }
    };
    TunePlan plan = offset_plan({0, 100});
    plan.speed_max_mhz = 2010;
    plan.speed_min_mhz = 1590;
    const Outcome r = run(sim, plan);
    EXPECT_EQ(r.code, 0);
    EXPECT_THAT(r.rows, ElementsAre(Row{1800, 0, "offset"}, Row{1800, 100, "offset"},
                                    Row{1800, 100, "offset", true, std::nullopt, true},
                                    Row{1905, 100, "speed"},
                                    Row{2010, 100, "speed", false, "rejected"},
                                    Row{1695, 100, "speed"}, Row{1590, 100, "speed"},
                                    Row{1695, 100, "speed", true, std::nullopt, true}));
    EXPECT_EQ(r.last.ended, "confirmed");
    expect_restored(sim, r);
}

TEST(TuneRun, CancelWhileSettlingRestoresAtOnce) {
    // Step 1 settles 0-10 and samples 10-30; step 2 settles from 30, the marker appears at 35.
    Sim sim;
    sim.model = [](std::uint32_t cap, std::int32_t, const std::string&) { return flat(cap, 200); };
    sim.cancel_at = 35;
    const Outcome r = run(sim, offset_plan({0, 100, 200}));
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.last.state, "cancelled");
    EXPECT_EQ(r.last.message, "Stopped before the end.");
    EXPECT_THAT(r.rows, ElementsAre(Row{1800, 0, "offset"}));
    EXPECT_DOUBLE_EQ(sim.t, 35.0);
    EXPECT_EQ(sim.self_checks.back(), (std::pair<double, std::string>{35, "0"}));
    expect_restored(sim, r);
}

TEST(TuneRun, MinerGoneForFiveSamples) {
    Sim sim;
    sim.model = [](std::uint32_t cap, std::int32_t, const std::string&) { return flat(cap, 200); };
    sim.miner_gone_at = 40;  // step 2's window starts at 40
    const Outcome r = run(sim, offset_plan({0, 100, 200}));
    // Offset run: the step is "stopped"; the step before it is dropped as well, nothing is kept.
    EXPECT_EQ(r.code, 0);
    EXPECT_THAT(r.rows, ElementsAre(Row{1800, 0, "offset"},
                                    Row{1800, 100, "offset", false, "stopped"}));
    EXPECT_EQ(r.last.ended, "problem");
    EXPECT_EQ(r.last.results[1].hashrate, 0);
    EXPECT_DOUBLE_EQ(sim.t, 48.0);  // samples at 40, 42, 44, 46, 48 all fail
    expect_restored(sim, r);

    // Cap run: caps 2000 and 1900, settle 5, sample 10; the miner goes at step 2's window.
    Sim cap_sim;
    cap_sim.model = [](std::uint32_t cap, std::int32_t, const std::string&) {
        return Point{static_cast<double>(cap), cap / 10.0, cap * 5.0};
    };
    cap_sim.miner_gone_at = 20;
    TunePlan plan = cap_plan({2000, 1900});
    plan.restore_cap_mhz = 2400;
    plan.restore_offset_mhz = 50;
    const Outcome c = run(cap_sim, plan);
    EXPECT_EQ(c.code, 1);
    EXPECT_EQ(c.last.state, "failed");
    EXPECT_EQ(c.last.message, "Mining stopped on this GPU during the test.");
    EXPECT_THAT(c.rows, ElementsAre(Row{2000, 0, ""}));
    EXPECT_TRUE(cap_sim.self_checks.empty());
    expect_restored(cap_sim, c);
}

TEST(TuneRun, CapRunMeasuresEveryCapUnjudged) {
    // Efficiency rises as the cap falls: 2000 MHz 250 W, 1900 220 W, 1800 190 W, hash rate 5/MHz.
    Sim sim;
    sim.model = [](std::uint32_t cap, std::int32_t, const std::string&) {
        const double watts = cap == 2000 ? 250 : cap == 1900 ? 220 : 190;
        Point p{static_cast<double>(cap), watts, cap * 5.0};
        p.rejected_per_s = 1;  // never judged in a cap run
        return p;
    };
    const Outcome r = run(sim, cap_plan({2000, 1900, 1800}));
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.last.state, "done");
    EXPECT_EQ(r.last.mode, "cap");
    EXPECT_EQ(r.last.stage, "");
    EXPECT_EQ(r.last.ended, "");
    EXPECT_EQ(r.last.step, 3u);
    EXPECT_EQ(r.last.step_seconds, 15u);
    EXPECT_THAT(r.rows, ElementsAre(Row{2000, 0, ""}, Row{1900, 0, ""}, Row{1800, 0, ""}));
    EXPECT_THAT(sim.windows, ElementsAre(Pair{2000, 0}, Pair{1900, 0}, Pair{1800, 0}));
    const std::vector<double> eff{10000.0 / 250, 9500.0 / 220, 9000.0 / 190};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_NEAR(r.last.results[i].efficiency, eff[i], 1e-9);
        EXPECT_EQ(r.last.results[i].rejected, 0u);
        EXPECT_EQ(r.last.results[i].checked, 0u);
    }
    // No restore values: the clocks are unlocked and no offset is left.
    EXPECT_TRUE(r.last.restored);
    EXPECT_EQ(sim.cap, std::nullopt);
    EXPECT_EQ(sim.offset, 0);
    EXPECT_EQ(r.last.message, "Finished.");
}

}  // namespace
}  // namespace zlv::gpu_power::tune::test
