/*
 * Checks how one step of a tuning run is measured and judged, on simulated time, so windows of a
 * minute pass at once. Each test sets up a simulated GPU and miner, runs a window or a whole step,
 * and reads the result from the job's status and the elapsed time from the simulation's clock. A
 * step settles first, then samples until its limits are met, and its counters are compared with
 * the baseline the previous step left. The last tests cover the parsing of the miner's reply, the
 * form of the requests and the cancellable sleep.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/gpu_power/tune/measure.hpp"
#include "app/gpu_power/tune/tests/sim.hpp"

namespace zlv::gpu_power::tune::test {
namespace {

using ::testing::ElementsAre;

// The members build on each other, so their order counts: env drives sim, and run works on job,
// which is why tests read a step's outcome from job.status.
struct Fixture {
    Sim sim;
    TuneEnv env;
    TuneJob job;
    TuneRun run;
    // At the default of 10 checked results a second, a 20 s sample collects 200, twice the 100 a
    // step needs.
    explicit Fixture(double checked_per_s = 10)
        : env(sim_env(sim)),
          job{env, {}, {}, "/tmp/zlv-gpu-tune-1-2.json", "/tmp/zlv-gpu-tune-1-2.json.cancel"},
          run{job, {}, sim_table(), reinterpret_cast<nvml::Device>(std::uintptr_t{1}), {}, 0} {
        // The simulated GPU reaches whatever cap is set and draws 200 W at a hash rate of 9000, so
        // a test that wants a problem has to bring it in itself.
        sim.model = [checked_per_s](std::uint32_t cap, std::int32_t, const std::string&) {
            Point p{static_cast<double>(cap), 200, 9000};
            p.checked_per_s = checked_per_s;
            return p;
        };
        job.plan.miner_key = sim.miner_key;
        job.plan.sample_s = 20;
        job.plan.settle_s = 10;
        run.upkeep = {"t", sim.miner_key, 9110, env.now()};
    }
};

// Power is fixed at 200 W, so the efficiency of such a window is its hash rate divided by 200.
WindowMeasure measure(double clock, double rate, Counters c, bool stopped = false) {
    return WindowMeasure{clock, 200, rate, c, stopped};
}

TEST(TuneStep, RecordStepProblems) {
    Fixture f;
    // The order is accepted, rejected, checked, bad. A step is judged by its increase over these
    // values: 1100 checked counts as 100, and 6 rejected as one new rejection.
    const Counters base{5, 5, 1000, 5};
    struct Case {
        const char* why;
        WindowMeasure m;
        double best;
        std::optional<std::string> problem;
    };
    // The limits are exact: a hash rate of 9200 passes and 9199 is slow, 100 checked pass and 99
    // don't. The last rows have several problems at once and fix which is named: stopped, then bad
    // results, then rejections. A best of 0 switches the slow test off.
    const Case cases[] = {
        {"9200 is not below 5.0 x 2000 x 0.92", measure(2000, 9200, {5, 5, 1100, 5}), 5.0, {}},
        {"9199 is", measure(2000, 9199, {5, 5, 1100, 5}), 5.0, "slow"},
        {"100 checked", measure(2000, 9000, {5, 5, 1100, 5}), 0, {}},
        {"99 checked", measure(2000, 9000, {5, 5, 1099, 5}), 0, "unchecked"},
        {"bad before rejected", measure(2000, 9000, {5, 6, 1100, 6}), 0, "bad_results"},
        {"rejected", measure(2000, 9000, {5, 6, 1100, 5}), 0, "rejected"},
        {"stopped first", measure(2000, 9000, {5, 6, 1100, 6}, true), 0, "stopped"},
    };
    for (const Case& c : cases) {
        // record_step moves the baseline and may raise the best value, so both are set again for
        // each case.
        f.run.baseline = base;
        f.run.best_per_mhz = c.best;
        const std::size_t i = record_step(f.run, 2000, 100, c.m, false);
        const TuneResult& r = f.job.status.results[i];
        EXPECT_EQ(r.problem, c.problem) << c.why;
        // The baseline moves on even after a step with a problem, so its rejections aren't counted
        // again in the next step.
        EXPECT_EQ(f.run.baseline, c.m.counters) << c.why;
        EXPECT_FALSE(r.hold);
    }
    // Only a kept step raises the best hash rate per MHz; a hold keeps confirmed with it.
    f.run.baseline = base;
    f.run.best_per_mhz = 1;
    // 9000 / 2000 = 4.5 beats the 1 set before, 9 - 5 gives four accepted results, and 9000 / 200
    // W gives 45.
    record_step(f.run, 2000, 0, measure(2000, 9000, {9, 5, 1100, 5}), true);
    EXPECT_DOUBLE_EQ(f.run.best_per_mhz, 4.5);
    EXPECT_TRUE(f.job.status.results.back().confirmed);
    EXPECT_EQ(f.job.status.results.back().accepted, 4u);
    EXPECT_DOUBLE_EQ(f.job.status.results.back().efficiency, 45);
    // 20000 / 2000 = 10 would be a new best, but the rejected count went from 5 to 6, so the step
    // isn't kept and 4.5 stays.
    record_step(f.run, 2000, 0, measure(2000, 20000, {9, 6, 1200, 5}), true);
    EXPECT_DOUBLE_EQ(f.run.best_per_mhz, 4.5);
    EXPECT_FALSE(f.job.status.results.back().confirmed);
}

TEST(TuneStep, WindowEndsAtTwentySecondsWithAHundredCheckedElseAtSixty) {
    for (double rate : {5.0, 1.0}) {
        // The simulated clock starts at 0, so sim.t after the call is the length of the window.
        Fixture f(rate);
        f.sim.cap = 2000;
        auto m = sample_window(f.env, f.run.api.get_power_draw, f.run.api.get_clock, f.run.device,
                               f.job.plan, f.job.marker, WindowLimits{100, 20, 60, true}, Counters{},
                               nullptr);
        ASSERT_TRUE(m);
        // 5/s: 100 checked at 20 s; 1/s: never 100, so the window runs to 60 s.
        EXPECT_DOUBLE_EQ(f.sim.t, rate == 5.0 ? 20.0 : 60.0);
        EXPECT_DOUBLE_EQ(m->clock_mhz, 2000);
        EXPECT_DOUBLE_EQ(m->power_w, 200);
        EXPECT_DOUBLE_EQ(m->hashrate, 9000);
        EXPECT_FALSE(m->stopped);
    }
}

TEST(TuneStep, ARejectionWhileSettlingEndsTheWindowAtItsFirstSample) {
    Fixture f;
    f.sim.model = [](std::uint32_t cap, std::int32_t, const std::string& phase) {
        Point p{static_cast<double>(cap), 200, 9000};
        // 0.2 a second over the 10 s of settling makes two rejections. The baseline dates from
        // before the settling, so they count against the step although the sampling itself is
        // clean of them.
        if (phase == "settling") p.rejected_per_s = 0.2;
        return p;
    };
    auto i = measure_step(f.run, "offset", 1800, 100);
    ASSERT_TRUE(i);
    EXPECT_DOUBLE_EQ(f.sim.t, 10.0);
    EXPECT_EQ(f.job.status.results[*i].problem, "rejected");
    EXPECT_EQ(f.job.status.results[*i].rejected, 2u);
    EXPECT_EQ(f.job.status.stage, "offset");
}

TEST(TuneStep, NoPowerReadingsGiveZeroEfficiency) {
    Fixture f;
    // Without a reading, power and efficiency are 0 rather than the result of a division by zero,
    // and the step isn't marked as a problem for it.
    f.sim.power_readable = false;
    auto i = measure_step(f.run, "offset", 1800, 0);
    ASSERT_TRUE(i);
    EXPECT_EQ(f.job.status.results[*i].power_w, 0);
    EXPECT_EQ(f.job.status.results[*i].efficiency, 0);
    EXPECT_EQ(f.job.status.results[*i].problem, std::nullopt);
}

TEST(TuneStep, MinerRows) {
    const std::string head = "HTTP/1.1 200 OK\r\nX: y\r\n\r\n";
    struct Case {
        const char* why;
        std::string reply;
        bool sample;
    };
    // The first row with the wanted key decides, so one that isn't mining gives no sample even
    // when a later one mines. Hash rate and mining must have the right JSON type.
    const Case cases[] = {
        {"401", "HTTP/1.1 401 Unauthorized\r\n\r\n{\"error\":\"unauthorized\"}", false},
        {"no head end", "{\"miners\":[{\"key\":\"k\",\"mining\":true,\"hashrate\":1}]}", false},
        {"not mining, a later row mines",
         head + R"({"miners":[{"key":"k","mining":false,"hashrate":1},{"key":"k","mining":true,"hashrate":2}]})",
         false},
        {"non-objects and other keys passed over",
         head + R"({"miners":[1,{"key":"x","mining":true,"hashrate":1},{"key":"k","mining":true,"hashrate":2.5,"accepted":-1,"rejected":1.5,"checked_results":7,"bad_results":"3"}]})",
         true},
        {"hash rate text", head + R"({"miners":[{"key":"k","mining":true,"hashrate":"1"}]})", false},
        {"mining as a number", head + R"({"miners":[{"key":"k","mining":1,"hashrate":1}]})", false},
        {"no miners", head + R"({"state":1})", false},
        {"key number", head + R"({"miners":[{"key":1,"mining":true,"hashrate":1}]})", false},
    };
    for (const Case& c : cases) {
        auto s = miner_sample_from_reply(c.reply, "k");
        EXPECT_EQ(s.has_value(), c.sample) << c.why;
        if (s) {
            EXPECT_EQ(s->hashrate, 2.5);
            // The counters are read leniently: -1, 1.5 and the text "3" each become 0, and only
            // the 7 is taken over.
            EXPECT_EQ(s->counters, (Counters{0, 0, 7, 0}));
        }
    }
}

TEST(TuneStep, FiveFailedReadingsEndTheWindowStopped) {
    Fixture f;
    f.env.transport = [](std::uint16_t, std::string_view) -> std::expected<std::string, std::string> {
        return std::string("HTTP/1.1 401 Unauthorized\r\n\r\n{\"error\":\"no\"}");
    };
    auto m = sample_window(f.env, nullptr, nullptr, f.run.device, f.job.plan, f.job.marker,
                           WindowLimits{0, 60, 60, false}, Counters{1, 2, 3, 4}, nullptr);
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->stopped);
    // The readings come 2 s apart and the first one at once, so the fifth failure falls at 8 s,
    // long before the 60 s limit.
    EXPECT_DOUBLE_EQ(f.sim.t, 8.0);
    // No reading succeeded, so the counters handed in come back unchanged and the next comparison
    // still has a valid base.
    EXPECT_EQ(m->counters, (Counters{1, 2, 3, 4}));
}

TEST(TuneStep, ALongSettleLetsTheSelfCheckLapseUntilTheNextWindow) {
    Fixture f;
    f.job.plan.settle_s = 90;
    // The self check is asked for 60 s at a time, and settling doesn't renew it, so a settle of 90
    // s outlasts it.
    ASSERT_TRUE(measure_step(f.run, "offset", 1800, 0));
    // Window from 90 to 110: renewed at its first cycle, and again 20 s later.
    EXPECT_THAT(f.sim.self_checks, ElementsAre(std::pair<double, std::string>{90, "60"},
                                               std::pair<double, std::string>{110, "60"}));
}

TEST(TuneStep, RequestsAreExactlyTheHandWrittenForm) {
    Fixture f;
    std::vector<std::string> sent;
    f.env.transport = [&](std::uint16_t port,
                          std::string_view r) -> std::expected<std::string, std::string> {
        sent.push_back(fmt::format("{} {}", port, r));
        return std::string("HTTP/1.1 200 OK\r\n\r\n{}");
    };
    EXPECT_TRUE(start_self_check(f.env, 9110, "tok", "gpu:GPU-1", 60));
    f.env.transport = [](std::uint16_t, std::string_view) -> std::expected<std::string, std::string> {
        // A status line cut off before its code is complete counts as a failure. This transport
        // records nothing, so sent keeps just the first request.
        return std::string("HTTP/1.1 20");
    };
    EXPECT_FALSE(start_self_check(f.env, 9110, "tok", "gpu:GPU-1", 0));
    EXPECT_THAT(sent, ElementsAre("9110 POST /api/v1/devices/self-check?id=gpu:GPU-1&seconds=60 "
                                  "HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer tok\r\n"
                                  "Connection: close\r\n\r\n"));
}

TEST(TuneStep, SleepOrCancelSeesTheMarkerWithinHalfASecond) {
    Fixture f;
    // The marker is looked for every half second, so one that appears at 3.2 s is seen at 3.5 s.
    // Without a marker the sleep lasts exactly as long as asked.
    f.sim.cancel_at = 3.2;
    EXPECT_FALSE(sleep_or_cancel(f.env, 10, f.job.marker));
    EXPECT_DOUBLE_EQ(f.sim.t, 3.5);
    Fixture g;
    EXPECT_TRUE(sleep_or_cancel(g.env, 2, g.job.marker));
    EXPECT_DOUBLE_EQ(g.sim.t, 2.0);
}

}  // namespace
}  // namespace zlv::gpu_power::tune::test
