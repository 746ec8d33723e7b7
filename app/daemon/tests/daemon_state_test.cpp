#include "app/daemon/daemon_state.hpp"
#include "app/daemon/control_server.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "app/client/client.hpp"
#include "app/client/client_testing.hpp"
#include "app/daemon/tests/service_rig.hpp"

namespace {

namespace daemon = zlv::app::daemon;
namespace control = zlv::core::control;
using zlv::app::client::testing::FakeReply;
using zlv::app::client::testing::FakeService;
using zlv::app::client::testing::ScopedEnv;
using zlv::app::client::testing::SeenRequest;
using zlv::app::client::testing::state_body;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A private state directory (for the control token) and no address override.
class AttachTest : public ::testing::Test {
protected:
    AttachTest()
        : dir_(fs::temp_directory_path() /
               ("zlv-daemon-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name())),
          state_env_("ZLV_STATE_DIR", dir_.string()),
          url_env_("ZLV_CONTROL_URL", std::nullopt) {
        fs::remove_all(dir_);
    }
    ~AttachTest() override { fs::remove_all(dir_); }

    fs::path dir_;
    ScopedEnv state_env_;
    ScopedEnv url_env_;
};

std::uint64_t revision(daemon::DaemonState& s) { return s.control->lock()->revision; }

using zlv::app::daemon::testing::closed_address;

struct CountingServer {
    int started = 0;
    daemon::StartControlServer start() {
        return [this](daemon::ControlServerStart s)
                   -> std::expected<std::unique_ptr<daemon::ControlServerHandle>, std::string> {
            ++started;
            EXPECT_FALSE(s.token.empty());
            EXPECT_TRUE(s.status && s.control);
            return std::make_unique<daemon::ControlServerHandle>();
        };
    }
};

TEST(Stop, WithoutSessionResetsThePhaseAndClearsWarnings) {
    daemon::DaemonState state;
    control::set_phase(state.control->lock(), control::MiningPhase::Mining);
    control::set_warnings(*state.control, {"Miner not started: x"});
    const auto before = revision(state);
    EXPECT_TRUE(daemon::stop_mining_service(state));
    EXPECT_EQ(revision(state), before + 2);  // the phase, then the warnings
    EXPECT_EQ(state.control->lock()->phase, control::MiningPhase::Idle);
    EXPECT_TRUE(state.control->lock()->warnings.empty());
}

TEST(Stop, JoinsAThreadThatEndsInTime) {
    daemon::DaemonState state;
    auto session = daemon::spawn_mining_thread([](auto stop) {
        while (!stop->load()) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(100ms);
    });
    ASSERT_TRUE(session);
    *state.session.lock() = std::move(*session);
    EXPECT_EQ(daemon::existing_session(state), true);
    daemon::service_is_running(state);  // still running: stays
    EXPECT_TRUE(state.session.lock()->has_value());
    EXPECT_TRUE(daemon::stop_mining_service(state));
    EXPECT_FALSE(state.session.lock()->has_value());
    EXPECT_EQ(daemon::existing_session(state), false);
}

TEST(Stop, ThreadHeldPastTheDeadlineKeepsTheSession) {
    daemon::DaemonState state;
    std::atomic<bool> release{false};
    auto session = daemon::spawn_mining_thread([&](auto) {
        while (!release.load()) std::this_thread::sleep_for(1ms);
    });
    ASSERT_TRUE(session);
    *state.session.lock() = std::move(*session);
    control::set_warnings(*state.control, {"kept"});
    const auto lines = state.control->lock()->log_lines.size();

    EXPECT_FALSE(daemon::stop_mining_service(state, 200ms));
    {
        auto c = state.control->lock();
        ASSERT_EQ(c->log_lines.size(), lines + 1);
        EXPECT_EQ(c->log_lines.back(), daemon::STOP_OVERRUN_LINE);
        EXPECT_EQ(c->warnings,
                  std::vector<std::string>{"kept"});  // only a completed stop clears them
    }
    EXPECT_EQ(daemon::existing_session(state),
              std::unexpected(std::string(daemon::STILL_STOPPING)));
    EXPECT_EQ(daemon::STILL_STOPPING, "mining is still stopping; press Start again in a moment");

    release = true;
    for (int i = 0; i < 500 && state.session.lock()->has_value(); ++i) {
        daemon::service_is_running(state);
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_FALSE(state.session.lock()->has_value());
    EXPECT_EQ(daemon::existing_session(state), false);
}

TEST(Stop, WaitsForAStartInProgressThenStopsWhatItStarted) {
    daemon::DaemonState state;
    std::atomic<bool> start_holds{false};
    std::atomic<bool> thread_ran{false};
    // A start that is still in its pool connect when the stop arrives.
    std::thread start([&] {
        std::lock_guard service(state.service_lock);
        start_holds = true;
        std::this_thread::sleep_for(200ms);
        auto session = daemon::spawn_mining_thread([&](auto stop) {
            thread_ran = true;
            while (!stop->load()) std::this_thread::sleep_for(1ms);
        });
        ASSERT_TRUE(session);
        *state.session.lock() = std::move(*session);
    });
    while (!start_holds) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(daemon::stop_mining_service(state));
    start.join();
    EXPECT_TRUE(thread_ran);
    EXPECT_FALSE(state.session.lock()->has_value());  // no mining thread is left behind
}

TEST(StatusPortBusy, ListenerOrNot) {
    FakeService svc([](const SeenRequest&) { return FakeReply::close_at_once(); });
    EXPECT_TRUE(daemon::status_port_busy(svc.address()));
    EXPECT_FALSE(daemon::status_port_busy(closed_address()));
}

TEST_F(AttachTest, FreePortStartsOwnServerOnce) {
    CountingServer counting;
    daemon::DaemonState state(counting.start(), closed_address());
    state.external = true;
    EXPECT_EQ(daemon::attach_control(state), false);
    EXPECT_EQ(counting.started, 1);
    EXPECT_FALSE(state.external);
    EXPECT_TRUE(*state.server.lock());
    // Already serving: no probe, no second server (the port is still free).
    EXPECT_EQ(daemon::attach_control(state), false);
    EXPECT_EQ(counting.started, 1);
}

TEST_F(AttachTest, OwnServerFailures) {
    const std::string port = closed_address().substr(std::string("127.0.0.1:").size());
    CountingServer counting;
    daemon::DaemonState wildcard(counting.start(), "0.0.0.0:" + port);
    EXPECT_EQ(daemon::attach_control(wildcard),
              std::unexpected(std::string(
                  "control server: the control server must bind to a loopback address")));
    EXPECT_EQ(counting.started, 0);

    daemon::DaemonState failing(
        [](daemon::ControlServerStart)
            -> std::expected<std::unique_ptr<daemon::ControlServerHandle>, std::string> {
            return std::unexpected(std::string("Address already in use (os error 98)"));
        },
        "127.0.0.1:" + port);
    failing.external = true;
    EXPECT_EQ(daemon::attach_control(failing),
              std::unexpected(std::string("control server: Address already in use (os error 98)")));
    EXPECT_TRUE(failing.external);  // unchanged after an error
    EXPECT_FALSE(*failing.server.lock());
}

// The real control server: the first state serves the port, a second one (another copy of the
// program with the same state directory) finds it taken and attaches to it as a client.
TEST_F(AttachTest, SecondStateAttachesToTheRealServerOfTheFirst) {
    const std::string address = closed_address();
    daemon::DaemonState first(daemon::loopback_control_server(), address);
    ASSERT_EQ(daemon::attach_control(first), false);
    EXPECT_TRUE(*first.server.lock());

    daemon::DaemonState second(daemon::loopback_control_server(), address);
    EXPECT_EQ(daemon::attach_control(second), true);
    EXPECT_TRUE(second.external);
    EXPECT_FALSE(*second.server.lock());

    // Releasing the first one's handle frees the port.
    first.server.lock()->reset();
    EXPECT_FALSE(daemon::status_port_busy(address));
}

// The page's start-up attach and a start can overlap. The first one's server is already taking
// connections when the second arrives: the second must not mistake it for another copy.
TEST_F(AttachTest, OverlappingAttachesOfOneStateStartOneServerAndStayOwn) {
    std::atomic<int> started{0};
    std::atomic<bool> second_calling{false};
    const daemon::StartControlServer real = daemon::loopback_control_server();
    daemon::DaemonState state(
        [&](daemon::ControlServerStart s) {
            ++started;
            auto server = real(std::move(s));
            // Hold the first start until the second attach is under way.
            while (!second_calling) std::this_thread::sleep_for(1ms);
            std::this_thread::sleep_for(200ms);
            return server;
        },
        closed_address());
    std::expected<bool, std::string> second_result = false;
    std::thread second([&] {
        while (started == 0) std::this_thread::sleep_for(1ms);
        second_calling = true;
        second_result = daemon::attach_control(state);
    });
    const auto first_result = daemon::attach_control(state);
    second.join();
    EXPECT_EQ(first_result, false);
    EXPECT_EQ(second_result, false);
    EXPECT_EQ(started, 1);
    EXPECT_FALSE(state.external);
    EXPECT_TRUE(*state.server.lock());
}

// The other copy's answers to the probe (no token) and to the request with the token.
FakeService::Handler copy(FakeReply probe, FakeReply with_token) {
    return [=](const SeenRequest& r) { return r.has_header("Authorization") ? with_token : probe; };
}

TEST_F(AttachTest, AnotherCopyHoldsThePort) {
    const FakeReply unauthorized{FakeReply::Kind::answer, 401, "{\"error\":\"unauthorized\"}"};
    const std::string wrap =
        "another process holds the miner's status port, but a secure connection could not be "
        "established: ";
    const std::string tail = ". Close the other Zolva Miner window and try again";
    struct Case {
        const char* what;
        FakeService::Handler handler;
        std::string want_prefix;  // of the error; empty for success
        std::string want_suffix;
    };
    const Case cases[] = {
        {"accepts and closes", copy(FakeReply::close_at_once(), FakeReply::close_at_once()),
         "not answering", ""},
        {"no token needed", copy({FakeReply::Kind::answer, 200, state_body("idle")}, {}),
         wrap +
             "the other service does not require control authentication; close it and restart "
             "Zolva Miner 0.1.5 or later" +
             tail,
         ""},
        {"403 to the probe", copy({FakeReply::Kind::answer, 403, "{}"}, {}),
         wrap +
             "the other service does not require control authentication; close it and restart "
             "Zolva Miner 0.1.5 or later" +
             tail,
         ""},
        {"invalid JSON", copy(unauthorized, {FakeReply::Kind::answer, 200, "{nope"}),
         wrap + "the daemon returned invalid JSON: ", tail},
        {"not a state", copy(unauthorized, {FakeReply::Kind::answer, 200, "{\"revision\":1}"}),
         wrap + "the service did not return a Zolva Miner state response" + tail, ""},
        {"token refused", copy(unauthorized, unauthorized),
         wrap + "the daemon returned HTTP 401: {\"error\":\"unauthorized\"}" + tail, ""},
        {"a state", copy(unauthorized, {FakeReply::Kind::answer, 200, state_body("mining")}), "",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeService other(c.handler);
        CountingServer counting;
        daemon::DaemonState state(counting.start(), other.address());
        auto r = daemon::attach_control(state);
        EXPECT_EQ(counting.started, 0);
        EXPECT_FALSE(*state.server.lock());
        if (c.want_prefix.empty()) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_TRUE(*r);
            EXPECT_TRUE(state.external);
            auto seen = other.requests();
            ASSERT_EQ(seen.size(), 2u);
            EXPECT_FALSE(seen[0].has_header("Authorization"));  // the probe comes first, bare
            EXPECT_EQ(seen[0].path, "/api/v1/state");
            EXPECT_TRUE(seen[1].has_header("Authorization: Bearer "));
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_FALSE(state.external);
        if (c.want_prefix == "not answering") {
            EXPECT_EQ(r.error(),
                      "another copy of Zolva Miner is holding the miner's status port (" +
                          other.address() +
                          ") but not answering. It is probably an older copy that didn't close "
                          "after an update. End "
                          "ZolvaMiner.exe or Zolva Miner in Task Manager, then open Zolva Miner "
                          "again. If it won't "
                          "end, restart Windows");
            continue;
        }
        EXPECT_TRUE(r.error().starts_with(c.want_prefix)) << r.error();
        EXPECT_TRUE(r.error().ends_with(c.want_suffix)) << r.error();
    }
}

TEST_F(AttachTest, TokenNeverLeavesForAnotherAddressOrAProxy) {
    const FakeReply unauthorized{FakeReply::Kind::answer, 401, "{}"};
    FakeService other(copy(unauthorized, {FakeReply::Kind::answer, 200, state_body("mining")}));
    FakeService proxy(copy(unauthorized, {FakeReply::Kind::answer, 200, state_body("mining")}));
    daemon::DaemonState state({}, other.address());
    {
        // 0.0.0.0 reaches the same listener on Linux, but is no loopback address.
        ScopedEnv url("ZLV_CONTROL_URL", "http://0.0.0.0:" + std::to_string(other.port()));
        auto r = daemon::attach_control(state);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find("will not send the control token to http://0.0.0.0:"),
                  std::string::npos)
            << r.error();
    }
    EXPECT_EQ(other.requests().size(), 1u);  // the bare probe only
    EXPECT_FALSE(other.saw_token());
    {
        ScopedEnv a("http_proxy", proxy.base());
        ScopedEnv b("ALL_PROXY", proxy.base());
        auto r = daemon::attach_control(state);
        ASSERT_TRUE(r) << r.error();
    }
    EXPECT_EQ(proxy.connections(), 0);
    EXPECT_TRUE(other.saw_token());
}

TEST_F(AttachTest, ListenerOfAnotherUserNeverSeesTheToken) {
    if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv") || !fs::exists("/usr/bin/python3"))
        GTEST_SKIP() << "needs root, setpriv and /usr/bin/python3";
    const std::string script =
        std::string(ZLV_SOURCE_DIR) + "/app/daemon/tests/other_user_listener.py";
    const std::string cmd =
        "setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 " + script;
    FILE* child = ::popen(cmd.c_str(), "r");
    ASSERT_NE(child, nullptr);
    char line[512] = {};
    ASSERT_NE(std::fgets(line, sizeof line, child), nullptr);  // "port N"
    const std::string port = std::to_string(std::atoi(line + 5));
    daemon::DaemonState state({}, "127.0.0.1:" + port);
    auto r = daemon::attach_control(state);
    ASSERT_FALSE(r);
    EXPECT_NE(
        r.error().find("will not send the control token to http://127.0.0.1:" + port +
                       ": the program listening on port " + port + " belongs to another user"),
        std::string::npos)
        << r.error();
    EXPECT_FALSE(state.external);
    // A bare request lets the listener end and report every request head it saw.
    EXPECT_TRUE(zlv::app::client::get_without_token("http://127.0.0.1:" + port + "/quit"));
    std::string report;
    while (std::fgets(line, sizeof line, child) != nullptr) report += line;
    EXPECT_EQ(::pclose(child), 0);
    EXPECT_EQ(report.find("Authorization"), std::string::npos) << report;
    EXPECT_NE(report.find("GET /api/v1/state"), std::string::npos) << report;
}

TEST_F(AttachTest, SilentCopyFreesTheCallerAfterTheTimeOut) {
    FakeService silent([](const SeenRequest&) { return FakeReply::never_answer(); });
    daemon::DaemonState state({}, silent.address());
    const auto start = std::chrono::steady_clock::now();
    auto r = daemon::attach_control(state);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_TRUE(
        r.error().starts_with("another copy of Zolva Miner is holding the miner's status port"))
        << r.error();
    EXPECT_GE(took, zlv::app::client::REQUEST_TIMEOUT);
    EXPECT_LT(took, zlv::app::client::REQUEST_TIMEOUT + 5s);
}

TEST_F(AttachTest, HandOverPhases) {
    struct Case {
        const char* before;
        const char* after;  // the phase answered to the start request
        std::string error;  // empty for success
    };
    const std::string elsewhere =
        "start mining in the other Zolva Miner window, or close it before starting here";
    const std::string unconfirmed =
        "the other Zolva Miner window did not confirm the start request";
    const Case cases[] = {
        {"idle", "mining", elsewhere},
        {"stopping", "mining", elsewhere},
        {"error", "mining", elsewhere},
        {"stopped", "mining", ""},
        {"mining", "mining", ""},
        {"starting", "Starting", ""},
        {"stopped", "stopped", unconfirmed},
        {"mining", "idle", unconfirmed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.before) + " -> " + c.after);
        FakeService other([&](const SeenRequest& r) {
            return FakeReply{FakeReply::Kind::answer, 200,
                             state_body(r.method == "POST" ? c.after : c.before)};
        });
        daemon::DaemonState state({}, other.address());
        auto r = daemon::start_in_other_copy(state);
        auto seen = other.requests();
        if (!c.error.empty()) {
            EXPECT_EQ(r, std::unexpected(c.error));
            // Refused before asking: only the state request went out.
            EXPECT_EQ(seen.size(), c.error == elsewhere ? 1u : 2u);
            continue;
        }
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*zlv::json::parse(state_body(c.after)), *r);
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[1].method, "POST");
        EXPECT_EQ(seen[1].path, "/api/v1/mining/start");
    }
}

}  // namespace
