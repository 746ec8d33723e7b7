#include "app/shell/commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/client/client_testing.hpp"
#include "app/shell/commands_testing.hpp"
#include "platform/thread/thread.hpp"

namespace {

namespace shell = zlv::app::shell;
namespace json = zlv::json;
using shell::testing::Caller;
using namespace std::chrono_literals;

json::Value parse(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value();
}

// A service whose start only records what reached it.
struct RecordingStart {
    std::mutex mutex;
    std::vector<shell::StartRequest> seen;
    shell::CommandServices services(zlv::app::daemon::DaemonState& daemon) {
        shell::CommandServices s;
        s.daemon = &daemon;
        s.start_mining_service = [this](zlv::app::daemon::DaemonState&,
                                        const shell::StartRequest& r) {
            std::lock_guard lock(mutex);
            seen.push_back(r);
            return shell::CommandResult(json::Object{{"running", true}});
        };
        return s;
    }
};

TEST(CommandTable, ThirtyNamesAndOnlyExactOnesAreTaken) {
    ASSERT_EQ(shell::command_table().size(), 30u);
    zlv::app::daemon::DaemonState daemon;
    shell::CommandServices services;
    services.daemon = &daemon;
    std::atomic<int> ui_loads{0};
    services.ui_load = [&] {
        ++ui_loads;
        return json::Value(json::Object{});
    };
    shell::Commands commands(std::move(services));
    for (std::string name : {"API_STATE", "Ui_load", "ui_load ", " ui_load", "ui_loa", "", "close",
                             "set_size", "window_minimize", "start_dragging"}) {
        SCOPED_TRACE(name);
        bool replied = false;
        shell::CommandCall call{name, json::Object{}, "main",
                                [&](shell::CommandResult) { replied = true; }};
        EXPECT_FALSE(shell::dispatch_command(commands, call));
        EXPECT_FALSE(replied);
        EXPECT_TRUE(call.reply) << "the bridge keeps the reply for its not-found answer";
        EXPECT_EQ(shell::find_command(name), nullptr);
    }
    EXPECT_EQ(ui_loads.load(), 0);
    EXPECT_EQ(shell::command_not_found_text("API_STATE"), "Command API_STATE not found");
    Caller caller(commands);
    EXPECT_EQ(caller.text("ui_load"), "{}");
    EXPECT_EQ(ui_loads.load(), 1);
}

TEST(CommandTable, ArgumentsAreCheckedBeforeTheBodyRuns) {
    struct Case {
        std::string name;
        std::string args;
        std::string want;  // empty: accepted
    };
    const Case cases[] = {
        {"api_logs", "{}", "command api_logs missing required key tail"},
        {"api_logs", R"({"tail":null})", "command api_logs key tail must be an unsigned integer"},
        {"api_logs", R"({"tail":-1})", "command api_logs key tail must be an unsigned integer"},
        {"api_logs", R"({"tail":1.0})", "command api_logs key tail must be an unsigned integer"},
        {"api_logs", R"({"tail":1e2})", "command api_logs key tail must be an unsigned integer"},
        {"api_logs", R"({"tail":"5"})", "command api_logs key tail must be an unsigned integer"},
        {"api_logs", R"({"tail":18446744073709551616})",
         "command api_logs key tail must be an unsigned integer"},
        {"api_logs", R"({"tail":18446744073709551615})", ""},
        {"api_events", R"({"since":true})",
         "command api_events key since must be an unsigned integer"},
        {"daemon_start", R"({"worker":"w","pool":"p"})",
         "command daemon_start missing required key wallet"},
        {"daemon_start", R"({"wallet":1,"worker":"w","pool":"p"})",
         "command daemon_start key wallet must be a string"},
        {"daemon_start", R"({"wallet":"a","worker":"w","pool":"p","targetMode":3})",
         "command daemon_start key targetMode must be a string"},
        {"set_gpu_paused", R"({"stableId":"x","paused":"yes"})",
         "command set_gpu_paused key paused must be a boolean"},
        {"set_gpu_paused", R"({"paused":true})",
         "command set_gpu_paused missing required key stableId"},
        {"open_panel", R"({"panel":"a","title":"t","width":"1","height":2})",
         "command open_panel key width must be a number"},
        {"open_panel", R"({"panel":"a","title":"t","width":-1.5e3,"height":2})", ""},
        {"ui_save", "{}", "command ui_save missing required key patch"},
        {"ui_save", R"({"patch":null})", ""},
        {"gpu_power_apply", R"({"requests":{}})",
         "command gpu_power_apply key requests must be an array"},
        {"gpu_tune_start", R"({"uuid":"u","minerKey":"k","restoreCapMhz":4294967296})",
         "command gpu_tune_start key restoreCapMhz must be an unsigned 32-bit integer"},
        {"gpu_tune_start", R"({"uuid":"u","minerKey":"k","restoreOffsetMhz":-2147483649})",
         "command gpu_tune_start key restoreOffsetMhz must be a signed 32-bit integer"},
        {"gpu_tune_start",
         R"({"uuid":"u","minerKey":"k","restoreCapMhz":null,"restoreOffsetMhz":-2147483648,"offsetCapMhz":4294967295})",
         ""},
        {"api_state", "[1,2]", ""},  // a command without arguments ignores what it is given
        {"api_logs", "[1,2]", "command api_logs missing required key tail"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + c.args);
        const shell::CommandDef* def = shell::find_command(c.name);
        ASSERT_NE(def, nullptr);
        auto r = shell::check_arguments(*def, parse(c.args));
        if (c.want.empty()) EXPECT_TRUE(r) << r.error();
        else EXPECT_EQ(r, std::unexpected(c.want));
    }
}

TEST(CommandTable, ABadArgumentSendsNoRequest) {
    zlv::app::client::testing::FakeService service(
        [](const auto&) { return zlv::app::client::testing::FakeReply{}; });
    zlv::app::daemon::DaemonState daemon({}, service.address());
    zlv::app::client::testing::ScopedEnv url("ZLV_CONTROL_URL", std::nullopt);
    shell::CommandServices services;
    services.daemon = &daemon;
    shell::Commands commands(std::move(services));
    Caller caller(commands);
    EXPECT_EQ(caller.text("api_logs"), "error: command api_logs missing required key tail");
    EXPECT_EQ(caller.text("api_events", parse(R"({"since":-3})")),
              "error: command api_events key since must be an unsigned integer");
    EXPECT_EQ(service.connections(), 0);
}

TEST(CommandTable, TargetModeAbsentOrNullReachesTheStartAsNone) {
    zlv::app::daemon::DaemonState daemon;
    RecordingStart start;
    shell::Commands commands(start.services(daemon));
    Caller caller(commands);
    EXPECT_EQ(caller.text("daemon_start", parse(R"({"wallet":"a","worker":"w","pool":"p"})")),
              R"({"running":true})");
    EXPECT_EQ(caller.text("daemon_start",
                          parse(R"({"wallet":"a","worker":"w","pool":"p","targetMode":null})")),
              R"({"running":true})");
    EXPECT_EQ(caller.text("daemon_start",
                          parse(R"({"wallet":"a","worker":"w","pool":"p","targetMode":""})")),
              R"({"running":true})");
    std::lock_guard lock(start.mutex);
    ASSERT_EQ(start.seen.size(), 3u);
    EXPECT_EQ(start.seen[0].wallet, "a");
    EXPECT_EQ(start.seen[0].worker, "w");
    EXPECT_EQ(start.seen[0].pool, "p");
    EXPECT_EQ(start.seen[0].target_mode, std::nullopt);
    EXPECT_EQ(start.seen[1].target_mode, std::nullopt);
    EXPECT_EQ(start.seen[2].target_mode, std::optional<std::string>(""));
}

TEST(CommandTable, InlineAndSyncRunOnTheCallerAsyncOnTheirPools) {
    shell::testing::FakeShellCommands f([](shell::CommandServices& s) {
        s.ui_save = [](const json::Value& patch) { return shell::CommandResult(patch); };
        s.os_facts = [] { return shell::OsFacts{"Linux", std::nullopt, "6"}; };
        s.update_check = [] {
            return shell::CommandResult(json::Value(zlv::platform::thread::current_name()));
        };
    });
    auto& fake = f.fake;
    auto& caller = f.caller;
    struct Case {
        std::string name;
        std::string args;
        bool on_caller;
    };
    const Case cases[] = {
        {"ui_save", R"({"patch":{}})", true},
        {"set_gpu_paused", R"({"stableId":"a","paused":true})", true},
        {"support_info", "{}", true},
        {"control_url", "{}", true},
        {"dev_fee_wallet", "{}", true},
        {"update_launch_state", "{}", true},
        {"gpu_tune_status", "{}", true},
        {"gpu_telemetry", "{}", false},
        {"update_check", "{}", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pending = std::make_shared<Caller::Pending>();
        const auto caller_thread = fake.loop_thread();
        // The shell calls in from its loop; inline and sync answers come before the call returns.
        const bool answered_at_once = fake.on_loop([&] {
            EXPECT_TRUE(caller.start(c.name, parse(c.args), pending));
            std::lock_guard lock(pending->mutex);
            return pending->answer.has_value();
        });
        EXPECT_EQ(answered_at_once, c.on_caller);
        auto answer = Caller::wait(*pending);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->thread == caller_thread, c.on_caller);
    }
    // The update check runs on the blocking pool, not among the workers.
    EXPECT_EQ(caller.text("update_check"), R"("zlv-blocking")");
}

TEST(CommandTable, SlowAsyncCommandsOverlap) {
    // A proxy whose service holds its answer until a service start has begun, and a start that
    // waits for the proxy's request to arrive: run one after the other they could never end.
    std::mutex m;
    std::condition_variable cv;
    bool request_arrived = false;
    bool start_begun = false;
    zlv::app::client::testing::FakeService service([&](const auto&) {
        std::unique_lock lock(m);
        request_arrived = true;
        cv.notify_all();
        cv.wait_for(lock, 5s, [&] { return start_begun; });
        return zlv::app::client::testing::FakeReply{
            zlv::app::client::testing::FakeReply::Kind::answer, 200, "{}"};
    });
    const auto dir = std::filesystem::path(::testing::TempDir()) / "zlv-commands-overlap";
    zlv::app::client::testing::ScopedEnv state_dir("ZLV_STATE_DIR", dir.string());
    zlv::app::client::testing::ScopedEnv url("ZLV_CONTROL_URL", std::nullopt);
    zlv::app::daemon::DaemonState daemon({}, service.address());
    shell::CommandServices services;
    services.daemon = &daemon;
    services.start_mining_service = [&](zlv::app::daemon::DaemonState&,
                                        const shell::StartRequest&) {
        std::unique_lock lock(m);
        start_begun = true;
        cv.notify_all();
        const bool saw = cv.wait_for(lock, 5s, [&] { return request_arrived; });
        return shell::CommandResult(json::Value(saw));
    };
    {
        shell::Commands commands(std::move(services));
        Caller caller(commands);
        auto proxy = std::make_shared<Caller::Pending>();
        auto start = std::make_shared<Caller::Pending>();
        const auto before = std::chrono::steady_clock::now();
        caller.start("api_state", json::Object{}, proxy);
        caller.start("daemon_start", parse(R"({"wallet":"a","worker":"w","pool":"p"})"), start);
        auto rp = Caller::wait(*proxy);
        auto rs = Caller::wait(*start);
        ASSERT_TRUE(rp && rs);
        ASSERT_TRUE(rp->result) << rp->result.error();
        EXPECT_EQ(rs->result, shell::CommandResult(json::Value(true)));
        EXPECT_LT(std::chrono::steady_clock::now() - before, 4s)
            << "one command waited for the other";
    }
    std::filesystem::remove_all(dir);
}

TEST(CommandTable, SameCommandTwiceOverlapsOnTheWorkers) {
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    zlv::app::daemon::DaemonState daemon;
    shell::CommandServices services;
    services.daemon = &daemon;
    services.start_mining_service = [&](zlv::app::daemon::DaemonState&,
                                        const shell::StartRequest&) {
        const int now = ++inside;
        for (int seen = most.load(); seen < now && !most.compare_exchange_weak(seen, now);) {}
        for (int i = 0; i < 500 && most.load() < 2; ++i) std::this_thread::sleep_for(5ms);
        --inside;
        return shell::CommandResult(json::Value());
    };
    shell::Commands commands(std::move(services));
    Caller caller(commands);
    const auto args = parse(R"({"wallet":"a","worker":"w","pool":"p"})");
    auto p1 = std::make_shared<Caller::Pending>();
    auto p2 = std::make_shared<Caller::Pending>();
    caller.start("daemon_start", args, p1);
    caller.start("daemon_start", args, p2);
    ASSERT_TRUE(Caller::wait(*p1) && Caller::wait(*p2));
    EXPECT_EQ(most.load(), 2);
    EXPECT_EQ(p1->replies + p2->replies, 2);
}

TEST(CommandTable, UnavailableAnswersAndFixedReplies) {
    zlv::app::daemon::DaemonState daemon;
    shell::CommandServices services;
    services.daemon = &daemon;
    services.dev_fee_wallet = "zv1" + std::string(60, 'q');
    services.program_args = {"/opt/zlv/ZolvaMiner", "--after-update", "--old-pid=4242"};
    services.update_check = [] {
        return shell::CommandResult(std::unexpected("this build has no valid update key"));
    };
    shell::Commands commands(std::move(services));
    Caller caller(commands);
    EXPECT_EQ(caller.text("gpu_tune_start", parse(R"({"uuid":"u","minerKey":"k"})")),
              "error: not available in this build");
    EXPECT_EQ(caller.text("gpu_tune_status"), "null");
    EXPECT_EQ(caller.text("gpu_tune_cancel"), "error: no efficiency test is running");
    EXPECT_EQ(caller.text("update_check"), "error: this build has no valid update key");
    EXPECT_EQ(caller.text("update_launch_state"), R"({"after_update":true,"resume_mining":false})");
    const std::string wallet = caller.text("dev_fee_wallet");
    EXPECT_EQ(wallet.size(), 63u + 2);
    EXPECT_EQ(caller.text("dev_fee_wallet"), wallet);
}

TEST(CommandTable, InstallWithoutAPendingUpdateAsksForACheckOnTheBlockingPool) {
    shell::testing::FakeShellCommands f;
    EXPECT_EQ(f.caller.text("update_install"), "error: check for updates first");
    std::lock_guard lock(f.fake.mutex);
    EXPECT_TRUE(f.fake.exit_requests.empty());
    EXPECT_EQ(f.fake.exit_watchdogs, 0);
}

// The page's fake bridge reads the contract file; it must say what the dispatcher does.
TEST(CommandTable, ContractFileEqualsTheTable) {
    std::ifstream in(std::string(ZLV_SOURCE_DIR) + "/ui/ipc-contract.json");
    ASSERT_TRUE(in) << "ui/ipc-contract.json";
    std::stringstream text;
    text << in.rdbuf();
    auto contract = json::parse(text.str());
    ASSERT_TRUE(contract) << contract.error().message();

    const json::Value* errors = contract->find("errors");
    ASSERT_NE(errors, nullptr);
    auto fill = [](std::string s, std::initializer_list<std::string_view> parts) {
        for (auto p : parts) s.replace(s.find("{}"), 2, p);
        return s;
    };
    EXPECT_EQ(fill(*errors->find("not_found")->as_string(), {"x"}),
              shell::command_not_found_text("x"));
    EXPECT_EQ(fill(*errors->find("missing_key")->as_string(), {"c", "k"}),
              shell::missing_key_text("c", "k"));
    EXPECT_EQ(fill(*errors->find("wrong_type")->as_string(), {"c", "k", "a string"}),
              shell::wrong_type_text("c", "k", shell::ArgType::string));

    const json::Object* types = contract->find("types")->as_object();
    ASSERT_NE(types, nullptr);
    const json::Object* commands = contract->find("commands")->as_object();
    ASSERT_NE(commands, nullptr);
    ASSERT_EQ(commands->size(), shell::command_table().size());
    std::size_t i = 0;
    for (const auto& [name, entry] : *commands) {
        SCOPED_TRACE(name);
        const shell::CommandDef& def = shell::command_table()[i++];
        EXPECT_EQ(name, def.name) << "the file lists the commands in the table's order";
        ASSERT_NE(entry.find("kind"), nullptr);
        EXPECT_EQ(*entry.find("kind")->as_string(), shell::kind_name(def.kind));
        const json::Array* args = entry.find("args")->as_array();
        ASSERT_NE(args, nullptr);
        ASSERT_EQ(args->size(), def.args.size());
        for (std::size_t k = 0; k < args->size(); ++k) {
            const json::Value& a = (*args)[k];
            const shell::ArgDef& want = def.args[k];
            EXPECT_EQ(*a.find("key")->as_string(), want.key);
            EXPECT_EQ(*a.find("type")->as_string(), shell::type_name(want.type));
            EXPECT_EQ(*a.find("required")->as_bool(), want.required);
            const json::Value* described = types->find(shell::type_name(want.type));
            ASSERT_NE(described, nullptr);
            EXPECT_EQ(*described->as_string(), shell::type_text(want.type));
        }
    }
}

}  // namespace
