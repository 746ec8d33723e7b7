// What the window, the tuner and the updater rely on of the service, checked against the real
// service of this process: its own control server on a loopback port, the runtime files with
// the pack double and the real verifier, mining a share at the test pool, and a second copy of
// the program that works through the first one's API.
#include <regex>

#include "app/client/client.hpp"
#include "app/daemon/tests/service_rig.hpp"
#include "core/control/control_token.hpp"
#include "core/control/state_dir.hpp"
#include "core/http/routes.hpp"

namespace zlv::app::daemon::testing {
namespace {

namespace control = core::control;
using control::MiningPhase;
using namespace std::chrono_literals;

std::vector<std::string> keys_of(const json::Value& v) {
    std::vector<std::string> keys;
    if (const json::Object* o = v.as_object())
        for (const auto& m : *o) keys.push_back(m.key);
    return keys;
}

class Contract : public ServiceRig {
protected:
    void SetUp() override {
        control_url_.emplace("ZLV_CONTROL_URL", "http://" + state_.control_address);
    }
    json::Value api(std::string_view method, std::string_view path) {
        auto r = client::control_request_json(method, path);
        EXPECT_TRUE(r) << path << ": " << (r ? "" : r.error());
        return r ? std::move(*r) : json::Value();
    }
    std::string phase_of(const json::Value& state) {
        auto p = client::check_state_response(state);
        return p ? std::string(control::phase_name(*p)) : p.error();
    }
    std::optional<ScopedEnv> control_url_;
};

TEST_F(Contract, TheServiceAsItsCallersUseIt) {
    // Start values.
    {
        auto c = state_.control->lock();
        EXPECT_EQ(c->phase, MiningPhase::Idle);
        EXPECT_EQ(json::write_compact(c->devices, json::KeyOrder::sorted),
                  R"({"catalog_status":"unavailable","detail":"the device catalog has not been )"
                  R"(published by the runtime","devices":[],"reason":"no-runtime",)"
                  R"("schema_version":1})");
    }
    EXPECT_FALSE(status_port_busy(state_.control_address));

    // The window opens: own server, runtime files, the catalog.
    ASSERT_EQ(attach_control(state_), false);
    EXPECT_TRUE(status_port_busy(state_.control_address));
    ASSERT_TRUE(write_runtime_files(state_));
    const json::Value devices = api("GET", "/api/v1/devices");
    EXPECT_EQ(*devices.find("catalog_status")->as_string(), "ready");
    const json::Array& list = *devices.find("devices")->as_array();
    ASSERT_EQ(list.size(), 1u);
    for (const char* key : {"stable_id", "display_label", "vendor", "model", "vram_bytes",
                            "compute_capability", "driver", "pack_id", "status",
                            "unsupported_reason"})
        EXPECT_TRUE(list[0].find(key)) << key;
    const std::string stable_id = *list[0].find("stable_id")->as_string();
    EXPECT_EQ(*list[0].find("status")->as_string(), "supported");

    // Every route under /api/ wants the token; /fee does not. The token is one the window reads.
    auto bare = client::get_without_token("http://" + state_.control_address + "/api/v1/state");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->status, 401);
    auto fee = client::get_without_token("http://" + state_.control_address + "/fee");
    ASSERT_TRUE(fee);
    EXPECT_EQ(fee->status, 200);
    auto token = control::control_token_for_client();
    ASSERT_TRUE(token) << token.error().message();
    EXPECT_EQ(*token, *control::load_control_token());

    // Mining, until the pool has accepted a share.
    fake_pool::FakePool& pool = start_pool();
    auto started = start_mining_service(state_, WALLET, "rig", pool.url(), "scaled");
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(json::write_compact(*started, json::KeyOrder::sorted), R"({"running":true})");
    service_is_running(state_);
    EXPECT_TRUE(has_session());
    ASSERT_TRUE(pool.wait_until(
        [](const fake_pool::FakePool& p) {
            auto t = p.tally();
            return t.contains(WALLET) && t.at(WALLET).accepted >= 1;
        },
        90s))
        << [&] {
               std::string s;
               for (const auto& l : log_lines()) s += l + "\n";
               return s;
           }();
    // Published with the next turn.
    json::Value state;
    for (int i = 0; i < 200; ++i) {
        state = api("GET", "/api/v1/state");
        const json::Value* shares = state.find("shares");
        if (shares && shares->find("accepted")->as_u64() >= 1u) break;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(phase_of(state), "mining");
    EXPECT_EQ(keys_of(state),
              (std::vector<std::string>{"devices", "fee", "job", "miners", "paused_devices",
                                        "phase", "pool", "revision", "shares", "warnings"}));
    EXPECT_EQ(keys_of(*state.find("pool")),
              (std::vector<std::string>{"connected", "endpoint", "latency_ms"}));
    EXPECT_EQ(*state.find("pool")->find("endpoint")->as_string(), pool.url());
    EXPECT_EQ(keys_of(*state.find("job")),
              (std::vector<std::string>{"cert_version", "epoch", "height", "id", "target"}));
    EXPECT_EQ(keys_of(*state.find("shares")),
              (std::vector<std::string>{"accepted", "duplicate", "not_sent", "pending",
                                        "rejected", "stale", "unanswered"}));
    const json::Value& fee_state = *state.find("fee");
    for (const char* key : {"schema_version", "user_work", "dev_work", "total_work", "fee_owed",
                            "deficit", "ratio", "ratio_bps", "last_fee_end", "clean_shutdown",
                            "active_epoch", "pending"})
        EXPECT_TRUE(fee_state.find(key)) << key;
    const json::Array& miners = *state.find("miners")->as_array();
    ASSERT_EQ(miners.size(), 1u);
    for (const char* key : {"id", "name", "hashrate", "accepted", "rejected", "bad_results",
                            "checked_results", "temperature_c", "key", "mining", "pass_done",
                            "pass_tiles", "rotations", "grid_m", "grid_n"})
        EXPECT_TRUE(miners[0].find(key)) << key;
    EXPECT_EQ(*miners[0].find("key")->as_string(), stable_id);
    EXPECT_GE(miners[0].find("accepted")->as_u64(), 1u);
    const std::string device_name = *miners[0].find("name")->as_string();

    const json::Value logs = api("GET", "/api/v1/logs?tail=3");
    EXPECT_EQ(keys_of(logs), (std::vector<std::string>{"lines", "phase", "revision"}));
    EXPECT_LE(logs.find("lines")->as_array()->size(), 3u);
    // The mining thread's lines carry the Unix time in seconds: "[{}] {}".
    const std::regex stamped(R"(\[[0-9]{10}\] .+)");
    bool thread_line = false;
    const json::Value all_logs = api("GET", "/api/v1/logs");
    for (const json::Value& line : *all_logs.find("lines")->as_array())
        thread_line = thread_line || std::regex_match(*line.as_string(), stamped);
    EXPECT_TRUE(thread_line);

    const json::Value events = api("GET", "/api/v1/events?since=0");
    EXPECT_EQ(keys_of(events), (std::vector<std::string>{"events", "next"}));
    std::set<std::string> kinds;
    std::uint64_t seq = 0;
    for (const json::Value& e : *events.find("events")->as_array()) {
        EXPECT_EQ(*e.find("seq")->as_u64(), seq + 1);
        seq = *e.find("seq")->as_u64();
        kinds.insert(*e.find("kind")->as_string());
        EXPECT_GT(e.find("t")->as_u64(), 1'000'000'000'000u);  // Unix milliseconds
    }
    EXPECT_EQ(events.find("next")->as_u64(), seq);
    for (const char* kind : {"job", "candidate", "submitted", "result"})
        EXPECT_TRUE(kinds.contains(kind)) << kind;

    auto metrics = client::control_request("GET", "/metrics");
    ASSERT_TRUE(metrics) << metrics.error();
    for (const std::string& line :
         {"zlvminer_device_hashrate{device=\"" + device_name + "\"}",
          "zlvminer_device_shares_total{device=\"" + device_name + "\",result=\"accepted\"}",
          "zlvminer_device_mining{device=\"" + device_name + "\"}"})
        EXPECT_NE(metrics->find(line), std::string::npos) << line << "\n" << *metrics;

    // Pause and resume, and a self-check window, through the API.
    const json::Value paused = api("POST", "/api/v1/devices/pause?id=" + stable_id);
    EXPECT_EQ(json::write_compact(*paused.find("paused_devices"), json::KeyOrder::sorted),
              "[\"" + stable_id + "\"]");
    EXPECT_EQ(log_lines().back(), "paused " + stable_id);
    api("POST", "/api/v1/devices/resume?id=" + stable_id);
    EXPECT_EQ(log_lines().back(), "resumed " + stable_id);
    auto no_id = client::control_request("POST", "/api/v1/devices/pause");
    EXPECT_EQ(no_id, std::unexpected(std::string(R"(the daemon returned HTTP 400: {"error":"missing id"})")));
    api("POST", "/api/v1/devices/self-check?id=" + stable_id + "&seconds=30");
    EXPECT_TRUE(state_.control->lock()->self_checks.contains(stable_id));
    api("POST", "/api/v1/devices/self-check?id=" + stable_id + "&seconds=0");
    EXPECT_FALSE(state_.control->lock()->self_checks.contains(stable_id));
    EXPECT_EQ(client::control_request("POST", "/api/v1/devices/self-check?id=x"),
              std::unexpected(std::string(
                  R"(the daemon returned HTTP 400: {"error":"missing id or seconds"})")));

    // A second copy of the program attaches, and its start is handed over to this one.
    {
        DaemonState second(loopback_control_server(), state_.control_address);
        EXPECT_EQ(attach_control(second), true);
        auto handed = start_mining_service(second, WALLET, "other", "stratum+tcp://x.invalid:1", {});
        ASSERT_TRUE(handed) << handed.error();
        EXPECT_EQ(*handed->find("external")->as_bool(), true);
        EXPECT_EQ(phase_of(*handed->find("state")), "mining");
        EXPECT_FALSE(second.session.lock()->has_value());
    }

    // The stop request of the API ends the run; the service's stop then finds it done.
    const json::Value stopping = api("POST", "/api/v1/mining/stop");
    EXPECT_EQ(phase_of(stopping), "stopped");
    const auto lines = log_lines();
    EXPECT_NE(std::ranges::find(lines, "mining stop accepted"), lines.end());
    EXPECT_TRUE(stop_mining_service(state_));
    EXPECT_FALSE(has_session());
    const json::Value after = api("GET", "/api/v1/state");
    EXPECT_EQ(phase_of(after), "idle");
    EXPECT_EQ(json::write_compact(*after.find("warnings"), json::KeyOrder::sorted), "[]");
    const json::Value restarted = api("POST", "/api/v1/mining/start");
    EXPECT_EQ(phase_of(restarted), "mining");
    EXPECT_EQ(log_lines().back(), "mining start accepted");
    EXPECT_TRUE(stop_mining_service(state_));
    EXPECT_EQ(phase(), MiningPhase::Idle);
    EXPECT_TRUE(fs::exists(control::fee_ledger_path(root_ / "state")));
}

}  // namespace
}  // namespace zlv::app::daemon::testing
