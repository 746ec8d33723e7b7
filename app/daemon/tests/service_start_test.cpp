// The service start for real: the test pool on 127.0.0.1, the fake NVML with one cc 12.0 GPU, the
// pack double as the embedded pack and the real verifier library, both loaded through dlopen
// from the runtime folder; the service's own control server answers the window's requests.
#include "app/client/client.hpp"
#include "app/daemon/tests/service_rig.hpp"
#include "core/control/state_dir.hpp"

namespace zlv::app::daemon::testing {
namespace {

namespace control = core::control;
using control::MiningPhase;
using namespace std::chrono_literals;

bool has_thread_named(std::string_view name) {
    for (const auto& e : fs::directory_iterator("/proc/self/task")) {
        std::string comm = read_text(e.path() / "comm");
        while (!comm.empty() && comm.back() == '\n') comm.pop_back();
        if (comm == name) return true;
    }
    return false;
}

// Whether a thread of this process carries the name; a thread names itself once it runs, so
// this waits a little for it.
bool thread_named(std::string_view name) {
    for (int i = 0; i < 200; ++i) {
        if (has_thread_named(name)) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

std::string state_phase() {
    auto state = client::control_request_json("GET", "/api/v1/state");
    if (!state) return state.error();
    auto phase = client::check_state_response(*state);
    return phase ? std::string(control::phase_name(*phase)) : phase.error();
}

class ServiceStart : public ServiceRig {
protected:
    // The window's requests go to this service's own port.
    void SetUp() override {
        control_url_.emplace("ZLV_CONTROL_URL", "http://" + state_.control_address);
    }
    // Waits until the session's thread has returned from its body.
    bool wait_thread_end() {
        for (int i = 0; i < 2000; ++i) {
            {
                auto slot = state_.session.lock();
                if (!slot->has_value() || (*slot)->finished->load()) return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    // The test pool counts a connection when its acceptor gets to it, a little after the start
    // has logged in.
    bool pool_connections_reach(std::size_t n) {
        return pool_->wait_until([n](const fake_pool::FakePool& p) { return p.connections() == n; },
                                 10s);
    }
    std::optional<ScopedEnv> control_url_;
};

TEST_F(ServiceStart, StartsMinesAndStops) {
    start_pool();
    auto r = start();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(json::write_compact(*r, json::KeyOrder::sorted), R"({"running":true})");
    EXPECT_TRUE(has_session());
    EXPECT_TRUE(thread_named("zlv-runtime"));
    EXPECT_EQ(state_phase(), "mining");
    EXPECT_TRUE(warnings().empty());
    // The pool saw the login with the program's agent before the start returned.
    ASSERT_EQ(pool_->logins().size(), 1u);
    EXPECT_EQ(pool_->logins()[0].agent, "zlvminer/" + std::string(common::VERSION));
    EXPECT_EQ(pool_->logins()[0].worker, "rig");

    // A second start while it runs builds nothing.
    auto again = start();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(json::write_compact(*again, json::KeyOrder::sorted), R"({"running":true})");
    EXPECT_EQ(pool_->connections(), 1u);

    EXPECT_TRUE(stop_mining_service(state_));
    EXPECT_FALSE(has_session());
    EXPECT_FALSE(has_thread_named("zlv-runtime"));
    EXPECT_EQ(phase(), MiningPhase::Idle);
    EXPECT_EQ(state_phase(), "idle");
    EXPECT_TRUE(warnings().empty());
    EXPECT_FALSE(is_mapped(runtime_folder() / PACK_FILE_NAME));  // the GPU sessions went with it
    // The install id the fee worker is named by.
    const std::string id = read_text(root_ / "state" / "install-id");
    EXPECT_EQ(id.size(), 8u) << id;
    EXPECT_TRUE(fs::exists(root_ / "state" / "fee-ledger.json"));
    EXPECT_TRUE(fs::exists(root_ / "state" / "stats.json"));
}

TEST_F(ServiceStart, ThreadHeldPastTheDeadlineKeepsTheSessionUntilItEnds) {
    start_pool();
    ASSERT_TRUE(start());
    const auto lines = log_lines().size();
    // No time at all: the runtime's wind-down cannot be over.
    EXPECT_FALSE(stop_mining_service(state_, 0ms));
    const auto after = log_lines();
    ASSERT_GE(after.size(), lines + 1);
    EXPECT_EQ(std::count(after.begin(), after.end(), std::string(STOP_OVERRUN_LINE)), 1);
    EXPECT_TRUE(has_session());
    EXPECT_EQ(start(), std::unexpected(std::string(STILL_STOPPING)));
    // Once the thread has ended, the next start releases its session and starts afresh.
    ASSERT_TRUE(wait_thread_end());
    auto r = start();
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(thread_named("zlv-runtime"));
    EXPECT_TRUE(pool_connections_reach(2));
}

TEST_F(ServiceStart, RefusedLoginEndsTheRunWithOneWarning) {
    fake_pool::Script refuse{{fake_pool::Step::await_login(),
                              fake_pool::Step::answer_login(fake_pool::LoginReply::False)}};
    start_pool({refuse});
    auto r = start();
    ASSERT_TRUE(r) << r.error();  // the login goes out in the start; the answer comes later
    ASSERT_TRUE(wait_thread_end());
    const auto w = warnings();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_TRUE(w[0].starts_with("Mining stopped (fatal: authorization rejected")) << w[0];
    EXPECT_TRUE(w[0].ends_with("). Press Start mining to try again; the Logs tab has details."))
        << w[0];
    EXPECT_EQ(phase(), MiningPhase::Idle);
    // The ended session is released by the next look, so a new start can go ahead.
    service_is_running(state_);
    EXPECT_FALSE(has_session());
}

// Every failure after the attach leaves exactly one "Miner not started: {}" and nothing open.
TEST_F(ServiceStart, FailuresLeaveOneWarningAndNothingOpen) {
    start_pool();
    const std::string closed_pool = "stratum+tcp://" + closed_address();
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string worker = "rig";
        std::optional<std::string_view> mode;
        std::string pool;  // empty: the test pool
        std::string want;  // the failure text, or its start when it ends in "..."
    };
    std::optional<ScopedEnv> envs[7];
    std::string verifier_digest = files_.set.verifier_digest;
    const Case cases[] = {
        {"Direct", {}, "rig", "Direct", "", "configuration: unknown target mode \"Direct\""},
        {"rig 1", {}, "rig 1", {}, "",
         "configuration: pool.worker: may contain only letters, digits, '-', '_', '.' and '~'"},
        {"unwritable runtime folder",
         [&] {
             std::ofstream(root_ / "file") << "x";
             envs[0].emplace("ZLV_STATE_DIR", (root_ / "file" / "state").string());
         },
         "rig", {}, "", "could not create " + (root_ / "file" / "state" / "runtime").string() + "..."},
        {"no state directory",
         [&] {
             envs[0].emplace("ZLV_STATE_DIR", std::nullopt);
             envs[1].emplace("HIVEOS_SESSION_DIR", std::nullopt);
             envs[2].emplace("LOCALAPPDATA", std::nullopt);
             envs[3].emplace("XDG_STATE_HOME", std::nullopt);
             envs[4].emplace("HOME", std::nullopt);
             envs[5].emplace("USERPROFILE", std::nullopt);
             envs[6].emplace("TMPDIR", root_.string());
         },
         "rig", {}, "", control::StateDirError{}.message()},
        {"no usable GPU", [] { set_nvml_scenario(NO_GPU); }, "rig", {}, "",
         "GPU backend: no supported GPU found"},
        {"tampered verifier", [&] { files_.set.verifier_digest = std::string(64, '0'); }, "rig",
         {}, "", "official verifier: failed to load native verifier ..."},
        {"closed pool port", {}, "rig", {}, closed_pool, "runtime: pool: ..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.arrange) c.arrange();
        const auto connections = pool_->connections();
        auto r = start_mining_service(state_, WALLET, c.worker, c.pool.empty() ? pool_->url() : c.pool,
                                      c.mode);
        ASSERT_FALSE(r);
        if (c.want.ends_with("...")) {
            EXPECT_TRUE(r.error().starts_with(c.want.substr(0, c.want.size() - 3))) << r.error();
        } else {
            EXPECT_EQ(r.error(), c.want);
        }
        EXPECT_EQ(warnings(), std::vector<std::string>{"Miner not started: " + r.error()});
        EXPECT_FALSE(has_session());
        EXPECT_FALSE(has_thread_named("zlv-runtime"));
        EXPECT_EQ(pool_->connections(), connections);  // no pool session was made
        EXPECT_FALSE(is_mapped(runtime_folder() / PACK_FILE_NAME));
        EXPECT_EQ(phase(), MiningPhase::Idle);
        for (auto& e : envs) e.reset();
        set_nvml_scenario(ONE_GPU);
        files_.set.verifier_digest = verifier_digest;
    }
}

// A stop that arrives while the start waits in its pool connect waits for the start, then stops
// the thread it started: no mining thread is left.
TEST_F(ServiceStart, StopDuringThePoolConnectLeavesNoMiningThread) {
    start_pool();
    std::atomic<bool> in_connect{false};
    std::atomic<bool> release{false};
    state_.settings.connect = [&](pool::PoolEndpoint endpoint, pool::PoolLogin login,
                                  const pool::PoolSessionConfig& config) {
        in_connect = true;
        while (!release) std::this_thread::sleep_for(1ms);
        return pool::connect_pool(std::move(endpoint), std::move(login), config);
    };
    std::expected<json::Value, std::string> started;
    std::thread starter([&] { started = start(); });
    while (!in_connect) std::this_thread::sleep_for(1ms);
    std::atomic<bool> stopped{false};
    std::thread stopper([&] { stopped = stop_mining_service(state_); });
    std::this_thread::sleep_for(100ms);
    // A second start at the same moment waits too, and finds the first one's session.
    std::expected<json::Value, std::string> second;
    std::thread starter2([&] { second = start(); });
    std::this_thread::sleep_for(100ms);
    release = true;
    starter.join();
    stopper.join();
    starter2.join();
    ASSERT_TRUE(started) << started.error();
    EXPECT_TRUE(stopped);
    // Whichever of the stop and the second start came first, one mining thread at most exists.
    if (second && has_session()) {
        EXPECT_TRUE(pool_connections_reach(2));
    }
    EXPECT_LE(pool_->connections(), 2u);
    EXPECT_TRUE(stop_mining_service(state_));
    EXPECT_FALSE(has_thread_named("zlv-runtime"));
    EXPECT_FALSE(has_session());
}

}  // namespace
}  // namespace zlv::app::daemon::testing
