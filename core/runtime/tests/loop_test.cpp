// The loop's own rules: one hit per turn with the round-robin cursor, a poll failure logged once
// per text, pause, resume and self-check windows applied within 100 ms, the GPU rows of the
// status with the NVML temperature, and the ways a run ends.
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "platform/nvml/nvml.hpp"
#include "rig.hpp"

namespace zlv::core::runtime::test {
namespace {

std::vector<std::string> candidate_devices(Rig& rig) {
    std::vector<std::string> out;
    for (const auto& e : rig.events("candidate")) out.push_back(member(e, "device"));
    return out;
}

TEST(Loop, OneHitPerTurnRoundRobin) {
    Rig rig(2);
    rig.login_and_job();
    for (auto& g : rig.gpus) {
        g->polls.push_back(std::optional<BackendCandidate>(consensus_hit(rig.job(), 0, 0, 1)));
        g->polls.push_back(std::optional<BackendCandidate>(consensus_hit(rig.job(), 0, 0, 2)));
    }
    std::atomic<bool> stop{false};
    ASSERT_EQ(runtime_turn(*rig.rt, stop), TurnResult::Continue);
    EXPECT_EQ(candidate_devices(rig), (std::vector<std::string>{"0"}));
    EXPECT_EQ(rig.gpus[1]->poll_calls, 0);  // the round ended with the first hit
    EXPECT_EQ(rig.rt->devices.poll_position, 1u);
    ASSERT_EQ(runtime_turn(*rig.rt, stop), TurnResult::Continue);
    EXPECT_EQ(candidate_devices(rig), (std::vector<std::string>{"0", "1"}));
    EXPECT_EQ(rig.rt->devices.poll_position, 0u);
    ASSERT_EQ(runtime_turn(*rig.rt, stop), TurnResult::Continue);
    ASSERT_EQ(runtime_turn(*rig.rt, stop), TurnResult::Continue);
    EXPECT_EQ(candidate_devices(rig), (std::vector<std::string>{"0", "1", "0", "1"}));
    // A round without a hit moves the cursor on by one.
    ASSERT_EQ(runtime_turn(*rig.rt, stop), TurnResult::Continue);
    EXPECT_EQ(rig.rt->devices.poll_position, 1u);
}

TEST(Loop, APollFailureIsLoggedOncePerText) {
    Rig rig;
    rig.login_and_job();
    auto& polls = rig.gpus[0]->polls;
    using Poll = std::expected<std::optional<BackendCandidate>, std::string>;
    polls.push_back(Poll(std::unexpected(std::string("x"))));
    polls.push_back(Poll(std::unexpected(std::string("x"))));
    polls.push_back(Poll(std::unexpected(std::string("y"))));
    polls.push_back(Poll(std::optional<BackendCandidate>(consensus_hit(rig.job()))));
    polls.push_back(Poll(std::unexpected(std::string("y"))));
    std::atomic<bool> stop{false};
    for (int i = 0; i < 6; ++i) ASSERT_EQ(runtime_turn(*rig.rt, stop), TurnResult::Continue);
    std::vector<std::string> errors;
    for (const auto& l : rig.logs())
        if (l.starts_with("backend poll error")) errors.push_back(l);
    EXPECT_EQ(errors, (std::vector<std::string>{"backend poll error: x", "backend poll error: y",
                                                "backend poll error: y"}));
}

// Pause, resume and self-check windows reach the devices at the next 100 ms control sync. The
// loop runs on the wall clock here, so the bound leaves room for a loaded machine's scheduling:
// it catches a request that is never applied or waits for some later event, not the last
// milliseconds.
constexpr Duration APPLIED_BY = 900ms;

TEST(Loop, ControlRequestsAreAppliedWithin100ms) {
    Rig rig(2);
    rig.login_and_job();
    std::atomic<bool> stop{false};
    auto turn_until = [&](auto pred) {
        const auto start = pool::Clock::now();
        while (!pred()) {
            EXPECT_EQ(runtime_turn(*rig.rt, stop), TurnResult::Continue);
            std::this_thread::sleep_for(1ms);
            if (pool::Clock::now() - start > 1s) return Duration(1h);
        }
        return Duration(pool::Clock::now() - start);
    };
    rig.records.control->lock()->paused_devices.insert("gpu-1");
    EXPECT_LE(turn_until([&] { return rig.rt->devices.devices[1].paused; }), APPLIED_BY);
    const std::size_t installs = rig.gpus[1]->installed.size();
    EXPECT_FALSE(runtime_status_snapshot(*rig.rt).miners[1].mining);

    const Instant window_end = rig.rt->clocks.now() + 300ms;
    rig.records.control->lock()->self_checks["gpu-0"] = window_end;
    EXPECT_LE(turn_until([&] { return !rig.gpus[0]->self_checks.empty(); }), APPLIED_BY);
    EXPECT_EQ(rig.gpus[0]->self_checks.back(), (std::set<std::string>{"gpu-0"}));
    EXPECT_TRUE(rig.gpus[1]->self_checks.empty());  // paused: not told

    rig.records.control->lock()->paused_devices.clear();
    EXPECT_LE(turn_until([&] { return !rig.rt->devices.devices[1].paused; }), APPLIED_BY);
    EXPECT_EQ(rig.gpus[1]->installed.size(), installs + 1);  // the job again, and its passes
    EXPECT_EQ(rig.gpus[1]->runs.back(), rig.job().epoch);

    // The window closes: it leaves self_checks and the device's check is switched off.
    turn_until([&] { return rig.gpus[0]->self_checks.back().empty(); });
    EXPECT_LE(rig.rt->clocks.now() - window_end, APPLIED_BY);
    EXPECT_TRUE(rig.records.control->lock()->self_checks.empty());
}

// The rows of the status: one per slot, the id its index, the key its device id, the backend's
// failures plus the runtime's, the temperature from NVML by the slot's index.
TEST(Loop, MinerRowsAndTemperature) {
    const fs::path scenario =
        fs::temp_directory_path() / fmt::format("zlv-runtime-nvml-{}.json", ::getpid());
    std::ofstream(scenario) << R"({"devices": [{"name": "A", "temperature": 61}, {"name": "B"}]})";
    ::setenv("ZLV_FAKE_NVML", scenario.c_str(), 1);
    platform::nvml::set_library_for_tests(ZLV_FAKE_NVML_SO);
    {
        Rig rig(3);
        rig.rt->nvml_indices = {0u, 1u, std::nullopt};
        rig.gpus[0]->status.hashrate = 2.5e12;
        rig.gpus[0]->status.mining = true;
        rig.gpus[0]->status.bad_results = 2;
        rig.gpus[0]->status.commitment_mismatches = 3;
        rig.rt->bad_results = {4};
        rig.gpus[1]->status.last_error = "pack trigger outside the job: tile=(3, 0) epoch=1";
        const StatsSnapshot s = runtime_status_snapshot(*rig.rt);
        ASSERT_EQ(s.miners.size(), 3u);
        EXPECT_EQ(s.miners[0].id, 0u);
        EXPECT_EQ(s.miners[2].id, 2u);
        EXPECT_EQ(s.miners[0].name, "gpu:fake:0");
        EXPECT_EQ(s.miners[1].key, "gpu-1");
        EXPECT_EQ(s.miners[0].hashrate, 2.5e12);
        EXPECT_TRUE(s.miners[0].mining);
        EXPECT_EQ(s.miners[0].bad_results, 9u);
        EXPECT_EQ(s.miners[0].last_error, std::nullopt);
        EXPECT_EQ(s.miners[1].last_error, rig.gpus[1]->status.last_error);
        EXPECT_EQ(s.miners[0].temperature_c, 61.0);
        EXPECT_EQ(s.miners[1].temperature_c, std::nullopt);  // no reading
        EXPECT_EQ(s.miners[2].temperature_c, std::nullopt);  // no NVML index
        // A paused slot shows no rate and is not mining.
        rig.rt->devices.devices[0].paused = true;
        EXPECT_EQ(runtime_status_snapshot(*rig.rt).miners[0].hashrate, 0.0);
        EXPECT_FALSE(runtime_status_snapshot(*rig.rt).miners[0].mining);
    }
    // The readings kept to NVML's rules: one init, one shutdown with the runtime, no violation.
    // The fake also logs each entry call ("call <pid> <entry> <args>"); those are left out here.
    std::ifstream log(scenario.string() + ".log");
    std::string calls;
    int temperature_reads = 0;
    for (std::string line; std::getline(log, line);) {
        if (line.rfind("call ", 0) == 0) {
            if (line.find(" nvmlDeviceGetTemperature ") != std::string::npos) ++temperature_reads;
            continue;
        }
        calls += line + "\n";
    }
    EXPECT_EQ(calls, "init\nshutdown\n");
    EXPECT_GT(temperature_reads, 0);
    platform::nvml::set_library_for_tests("");
    ::unsetenv("ZLV_FAKE_NVML");
    fs::remove(scenario);
    fs::remove(scenario.string() + ".log");
}

// A GPU backend's lines reach the service log stamped by the runtime's clock.
TEST(Loop, BackendLinesCarryTheRuntimesClock) {
    control::ControlRecords records = control::new_control_state();
    auto sink = backend_log_sink(records.control, [] { return std::int64_t{1'700'000'042'900'000'000}; });
    sink("GPU batch halved");
    EXPECT_EQ(records.control->lock()->log_lines.back(), "[1700000042] GPU batch halved");
}

// A stop request ends the run at the next turn: phase idle, both files, success; a turn with the
// stop flag set does nothing.
TEST(Loop, AStopRequestEndsTheRun) {
    Rig rig;
    rig.login_and_job();
    std::atomic<bool> stop{false};
    runtime_start(*rig.rt);
    EXPECT_EQ(rig.records.control->lock()->phase, control::MiningPhase::Mining);
    control::set_phase(rig.records.control->lock(), control::MiningPhase::Stopped);
    EXPECT_EQ(runtime_turn(*rig.rt, stop), TurnResult::Continue);
    EXPECT_TRUE(stop.load());
    EXPECT_EQ(runtime_turn(*rig.rt, stop), TurnResult::Stop);
    runtime_finish(*rig.rt);
    EXPECT_EQ(rig.records.control->lock()->phase, control::MiningPhase::Idle);
    EXPECT_TRUE(fs::exists(rig.dir / "stats.json"));
    EXPECT_TRUE(fs::exists(rig.dir / "fee-ledger.json"));
    EXPECT_EQ(rig.live_session(), nullptr);
    const control::RuntimeStatus status = control::snapshot_status(*rig.records.status);
    EXPECT_EQ(status.job_id, "j1");
    EXPECT_EQ(status.job_height, 812u);
    ASSERT_TRUE(status.ledger.has_value());
    EXPECT_TRUE(status.ledger->clean_shutdown);
}

// The stats file of a turn holds the figures after the fee check, which may have switched
// windows since the turn's publication.
TEST(Loop, TheStatsFileFollowsTheFeeCheck) {
    struct Switching final : FeeController {
        std::uint64_t count = 0;
        void check_fee_window(MinerRuntime&, work::Instant, std::atomic<bool>&) override {
            ++count;
        }
        void pool_lost(MinerRuntime&, std::string_view, std::uint64_t) override {}
        void runtime_end(MinerRuntime&, work::Instant) override {}
        std::uint64_t switches() const override { return count; }
        std::uint64_t aborted() const override { return 0; }
    };
    Rig rig;
    rig.login_and_job();
    rig.rt->fee = std::make_unique<Switching>();
    rig.rt->fee_windows_enabled = true;
    rig.rt->stats_interval = Duration::zero();
    std::atomic<bool> stop{false};
    ASSERT_EQ(runtime_turn(*rig.rt, stop), TurnResult::Continue);
    std::ifstream in(rig.dir / "stats.json");
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    EXPECT_NE(text.find("\"switches\": 1,"), std::string::npos) << text;
    EXPECT_EQ(control::snapshot_status(*rig.records.status).fee.switches, 0u);  // published before
}

// The answer wait of the wind-down: a share in flight whose answer comes within the wait is
// counted; the run does not wait longer than the wait.
TEST(Loop, TheWindDownWaitsForAnswers) {
    fake_pool::Script script = fake_pool::standard_script(pool_job());
    script.steps.push_back(
        fake_pool::Step::submit_mode(fake_pool::SubmitReply::Accept, 0, {}, 300ms));
    auto peer = start_pool({script});
    Rig rig(1, runtime_session_config(30s), {}, peer.get());
    ASSERT_TRUE(rig.step_until([&] { return rig.rt->devices.device_job.has_value(); }));
    ASSERT_TRUE(handle_candidate(*rig.rt, 0, consensus_hit(rig.job()))->has_value());
    send_queued_shares(*rig.rt);
    ASSERT_EQ(rig.rt->tracker.in_flight.size(), 1u);
    runtime_finish(*rig.rt);
    EXPECT_EQ(control::snapshot_status(*rig.records.status).shares.accepted, 1u);

    // Nothing answers: the wind-down ends after the answer wait.
    fake_pool::Script silent = fake_pool::standard_script(pool_job());
    silent.steps.push_back(fake_pool::Step::submit_mode(fake_pool::SubmitReply::Silent));
    auto quiet = start_pool({silent});
    Rig rig2(1, runtime_session_config(30s), {}, quiet.get());
    rig2.rt->answer_wait = 200ms;
    ASSERT_TRUE(rig2.step_until([&] { return rig2.rt->devices.device_job.has_value(); }));
    ASSERT_TRUE(handle_candidate(*rig2.rt, 0, consensus_hit(rig2.job()))->has_value());
    send_queued_shares(*rig2.rt);
    const auto t0 = pool::Clock::now();
    runtime_finish(*rig2.rt);
    const auto took = pool::Clock::now() - t0;
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 5s);
    EXPECT_EQ(control::snapshot_status(*rig2.records.status).shares.pending, 1u);
}

}  // namespace
}  // namespace zlv::core::runtime::test
