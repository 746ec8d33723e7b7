// The helper as the program runs it: its command line, and whole short runs in a process of its
// own over the fake NVML, measuring through a real control server; the window's commands over a
// helper that stands still until it is cancelled.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "app/gpu_power/helper_args.hpp"
#include "app/gpu_power/tests/fake.hpp"
#include "app/gpu_power/tune/commands.hpp"
#include "app/gpu_power/tune/run.hpp"
#include "core/control/control_state.hpp"
#include "core/http/server.hpp"
#include "platform/elevation/elevation.hpp"
#include "platform/process/process.hpp"

namespace zlv::gpu_power::tune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using gpu_power::test::slurp;

// The one fake GPU most tests run on. Its power_draw of 200000 comes back as 200 W in the results,
// 210 and 3000 bound the core clock, and the three offset entries stand for P-states 0, 1 and 2,
// which is why one offset change shows up as three writes in the call log.
constexpr const char* DEVICE =
    R"({"devices": [{"uuid": "GPU-fake", "clock_graphics": 1800, "power_draw": 200000,
        "memory_clocks": [10000], "graphics_clocks": [210, 3000],
        "offsets": [{"offset": 0, "min": -500, "max": 1000}, {"offset": 0, "min": -500, "max": 1000},
                    {"offset": 0, "min": -500, "max": 1000}]}]})";

// Calls the helper inside the test process, with the status file in the fixture's own folder.
// Tests judge a run by its exit code, the status file it leaves, the device state the fake NVML
// keeps and the log of calls made to it.
class TuneHelper : public gpu_power::test::FakeNvml {
protected:
    void SetUp() override {
        FakeNvml::SetUp();
        scenario(DEVICE);
        status_ = dir_ / "zlv-gpu-tune-7-8.json";
        // The started tune is remembered outside the fixture, so it is dropped before and after
        // each test. Otherwise a tune left by one test could make a later start answer
        // ALREADY_RUNNING.
        forget_active_tune_for_tests();
    }
    // The environment belongs to the whole process and is inherited by the helpers it spawns, so
    // the variables the tests set are removed here, or they would steer later tests too.
    void TearDown() override {
        ::unsetenv("LD_LIBRARY_PATH");
        ::unsetenv("ZLV_STATE_DIR");
        ::unsetenv("ZLV_FAKE_TUNE_STUB");
        ::unsetenv("ZLV_FAKE_TUNE_STUB_DELAY_MS");
        forget_active_tune_for_tests();
        FakeNvml::TearDown();
    }
    // An empty result means the arguments aren't meant for the helper at all. Otherwise the number
    // is the exit code: 2 for unusable arguments, 1 for a run that failed.
    std::optional<int> helper(const std::vector<std::string>& args) {
        return run_tuner_helper(args);
    }
    // Looks up one key of device 0. A device or key that isn't there gives the text "missing", so
    // a comparison fails with a readable value instead of following a null pointer.
    json::Value dev_state(const char* key) const {
        const json::Value all = state();
        const json::Value* d = all.find("0");
        const json::Value* v = d ? d->find(key) : nullptr;
        return v ? *v : json::Value("missing");
    }
    // Text that doesn't parse gives a default TuneStatus, so a test can poll for a phase while the
    // helper hasn't written its first status yet.
    TuneStatus status() const { return parse_tune_status(slurp(status_)).value_or(TuneStatus{}); }
    // Matches on the prefix alone, so a partial file or a cancel marker left behind counts as well
    // as a status file.
    std::vector<fs::path> files() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(dir_))
            if (e.path().filename().string().starts_with("zlv-gpu-tune")) out.push_back(e.path());
        return out;
    }
    fs::path status_;
};

// A cap-only plan with the shortest times used here. Both restore values stay empty, so a test
// that wants the restore to be visible has to set one itself.
TunePlan cap_plan(std::vector<std::uint32_t> caps) {
    TunePlan p;
    p.uuid = "GPU-fake";
    p.miner_key = "gpu:GPU-fake";
    p.caps_mhz = std::move(caps);
    p.settle_s = 1;
    p.sample_s = 1;
    p.control_port = 1;  // nothing listens there
    return p;
}

TEST_F(TuneHelper, UnusableArgumentsWriteNothing) {
    // Arguments of another mode are passed over rather than refused, which leaves the caller free
    // to try them elsewhere.
    EXPECT_EQ(helper({"zm", "--after-update"}), std::nullopt);
    const std::string hex = encode_hex_arg(write_plan(cap_plan({2000})));
    // Each row breaks one thing: no plan, no status path, a relative path, a wrong ending, a wrong
    // prefix, and a folder that isn't private.
    const std::vector<std::vector<std::string>> bad{
        {"zm", "--tune-gpu"},
        {"zm", "--tune-gpu", hex},
        {"zm", "--tune-gpu", hex, "zlv-gpu-tune-1-2.json"},
        {"zm", "--tune-gpu", hex, (dir_ / "zlv-gpu-tune-1-2.txt").string()},
        {"zm", "--tune-gpu", hex, (dir_ / "gpu-tune-1.json").string()},
        // The shared temporary folder itself is no private folder of the user.
        {"zm", "--tune-gpu", hex, "/tmp/zlv-gpu-tune-1-2.json"},
    };
    // Without a usable status path there is nowhere to report to, so the exit code 2 is the only
    // sign of the failure.
    for (const auto& args : bad) EXPECT_EQ(helper(args), 2) << args.back();
    ::chmod(dir_.c_str(), 0755);
    // The same name that works in the other tests is refused once the folder has mode 0755: the
    // folder's mode counts, not only its place.
    EXPECT_EQ(helper({"zm", "--tune-gpu", hex, status_.string()}), 2);
    ::chmod(dir_.c_str(), 0700);
    EXPECT_TRUE(files().empty());
    EXPECT_FALSE(fs::exists("/tmp/zlv-gpu-tune-1-2.json"));
    // The arguments are judged before NVML is loaded, so a refused call can't have changed the
    // GPU.
    EXPECT_TRUE(log("init").empty());
}

TEST_F(TuneHelper, OddHexFailsWithoutTouchingNvml) {
    // Three hex digits can't make whole bytes. The status path is good here, so the failure is
    // written there and the code is 1, not 2. The flag is also found without a program name in
    // front, and the argument after the path is passed over.
    EXPECT_EQ(helper({"--tune-gpu", "abc", status_.string(), "ignored"}), 1);
    const TuneStatus s = status();
    EXPECT_EQ(s.state, "failed");
    EXPECT_EQ(s.message, "malformed tuning request");
    // The plan was never decoded, so the status can't name a mode or a number of steps, and there
    // are no restore values to put back.
    EXPECT_EQ(s.mode, "");
    EXPECT_EQ(s.steps, 0u);
    EXPECT_FALSE(s.restored);
    EXPECT_TRUE(log("init").empty());
    // The partial file is only a stage of writing the status and must be gone once the write is
    // complete.
    EXPECT_FALSE(fs::exists(partial_path(status_)));
}

TEST_F(TuneHelper, SeventeenCapsIsNothingToTestAndStillRestores) {
    std::vector<std::uint32_t> caps(17, 2000);
    TunePlan plan = cap_plan(caps);
    // Differs from the tested 2000, so a lock at 2400 can only come from the restore.
    plan.restore_cap_mhz = 2400;
    EXPECT_EQ(helper({"zm", "--tune-gpu", encode_hex_arg(write_plan(plan)), status_.string()}), 1);
    const TuneStatus s = status();
    // The status still reports the size of the plan that was sent, although none of the 17 steps
    // is run.
    EXPECT_EQ(s.steps, 17u);
    EXPECT_EQ(s.state, "failed");
    EXPECT_EQ(s.message, "nothing to test");
    EXPECT_TRUE(s.restored);
    // A cap is set as a lock from the device's lowest graphics clock, 210, up to the cap.
    EXPECT_EQ(dev_state("gpu_lock"), json::Value(json::Array{210, 2400}));
    EXPECT_EQ(log("init").size(), 1u);  // only the restore loaded NVML
    struct stat st {};
    ASSERT_EQ(::stat(status_.c_str(), &st), 0);
    // The status is readable and writable by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TuneHelper, AnAbsentGpuIsNotFoundAndCannotBeRestored) {
    TunePlan plan = cap_plan({2000});
    plan.uuid = "GPU-gone";
    EXPECT_EQ(helper({"zm", "--tune-gpu", encode_hex_arg(write_plan(plan)), status_.string()}), 1);
    // Pins the length of the warning, so an edit to its text is noticed here.
    EXPECT_EQ(std::string(RESTORE_WARNING).size(), 80u);
    // The reason comes first and the warning is appended to it, so the user learns both why the
    // run failed and that the old settings weren't put back.
    EXPECT_EQ(status().message, std::string("GPU not found") + RESTORE_WARNING);
    EXPECT_FALSE(status().restored);
}

// A real control server with one mining row whose checked results keep growing.
class TuneOverControlApi : public TuneHelper {
protected:
    // The order matters: the row has to exist before the grower thread indexes it, and the token
    // file has to hold the token the server is given, because the helper runs as another process
    // and can only learn it from the folder in ZLV_STATE_DIR.
    void SetUp() override {
        TuneHelper::SetUp();
        auto records = core::control::new_control_state();
        control_ = records.control;
        status_rec_ = records.status;
        {
            core::control::MinerStatus m;
            m.key = "gpu:GPU-fake";
            m.mining = true;
            m.hashrate = 9000;
            status_rec_->lock()->miners.push_back(m);
        }
        const std::string token(48, 'a');
        fs::create_directories(dir_ / "state");
        // The stream is a temporary, so the file is closed, and the token written out, at the end
        // of this statement.
        std::ofstream(dir_ / "state" / "control-token") << token;
        ::setenv("ZLV_STATE_DIR", (dir_ / "state").c_str(), 1);
        // Port 0 lets the system pick a free port. offset_plan() asks the server for it
        // afterwards.
        auto server = core::http::start_control_server(*platform::tcp::parse_ip_literal("127.0.0.1", 0),
                                                       control_, status_rec_, token);
        ASSERT_TRUE(server);
        server_.emplace(std::move(*server));
        // Adds 20 every 50 ms, about 400 checked results a second, so even a one-second sample
        // gets past the 100 that a step needs.
        grower_ = std::thread([this] {
            while (!stop_) {
                // The lock is a temporary of this statement and is released before the sleep, so
                // the server can read the row in between.
                status_rec_->lock()->miners[0].checked_results += 20;
                std::this_thread::sleep_for(50ms);
            }
        });
        ::setenv("LD_LIBRARY_PATH", ZLV_FAKE_NVML_DRIVER_DIR, 1);
    }
    // The grower is stopped and joined first because it uses the fixture's records. It isn't
    // joinable when SetUp gave up before starting it.
    void TearDown() override {
        stop_ = true;
        if (grower_.joinable()) grower_.join();
        server_.reset();
        TuneHelper::TearDown();
    }
    // Two offsets at a fixed cap of 1800. The restore values 2400 and 50 differ from what is
    // tested, so the final device state tells a restore from a leftover step. It needs server_ to
    // be running, for the port.
    TunePlan offset_plan() const {
        TunePlan p;
        p.uuid = "GPU-fake";
        p.miner_key = "gpu:GPU-fake";
        p.offsets_mhz = {0, 100};
        p.offset_cap_mhz = 1800;
        p.settle_s = 1;
        p.sample_s = 1;
        p.confirm_s = 1;
        p.restore_cap_mhz = 2400;
        p.restore_offset_mhz = 50;
        p.control_port = server_->port();
        return p;
    }
    // Starts the program's helper mode as its own process; the handle collects it.
    platform::process::Handle start(const TunePlan& plan) {
        auto pid = platform::process::spawn(
            ZLV_PROGRAM, std::vector<std::string>{"--tune-gpu", encode_hex_arg(write_plan(plan)),
                                                  status_.string()});
        EXPECT_TRUE(pid);
        // A child that hasn't been collected keeps its pid, so opening it by number still reaches
        // this child even if it has already ended.
        auto h = platform::process::open(*pid);
        EXPECT_TRUE(h);
        return std::move(*h);
    }
    // A helper killed by a signal, or a wait that fails, gives -1, which no expected exit code
    // equals.
    int wait(const platform::process::Handle& h) {
        auto s = platform::process::wait_child(h);
        return s && !s->signalled ? s->code : -1;
    }
    // The server keeps an entry for a row while its self check is open; a request for 0 seconds
    // takes it away.
    bool self_check_open() { return control_->lock()->self_checks.contains("gpu:GPU-fake"); }

    core::control::SharedControlState control_;
    core::control::SharedRuntimeStatus status_rec_;
    std::optional<core::http::ControlServer> server_;
    std::thread grower_;
    std::atomic<bool> stop_{false};
};

TEST_F(TuneOverControlApi, AShortOffsetRunMeasuresChoosesAndRestores) {
    auto h = start(offset_plan());
    bool seen_open = false;
    // The self check is open only during the run, so it has to be watched for while waiting. This
    // wait doesn't collect the child; wait(h) below does that and gets the exit code.
    while (platform::process::wait_for_exit(h, 20ms) != platform::process::WaitResult::exited)
        seen_open = seen_open || self_check_open();
    EXPECT_EQ(wait(h), 0);
    const TuneStatus s = status();
    EXPECT_EQ(s.state, "done");
    // Equal power and hash rate at both offsets: no gain.
    EXPECT_EQ(s.ended, "no_gain");
    ASSERT_EQ(s.results.size(), 2u);
    // All four follow from the fakes: clock_graphics 1800, power_draw 200000 as 200 W, the row's
    // hash rate 9000, and 9000 / 200 = 45.
    EXPECT_DOUBLE_EQ(s.results[0].clock_mhz, 1800);
    EXPECT_DOUBLE_EQ(s.results[0].power_w, 200);
    EXPECT_DOUBLE_EQ(s.results[0].hashrate, 9000);
    EXPECT_DOUBLE_EQ(s.results[0].efficiency, 45);
    EXPECT_GE(s.results[0].checked, 100u);
    EXPECT_TRUE(s.restored);
    EXPECT_TRUE(seen_open);
    EXPECT_FALSE(self_check_open());  // ended with 0
    EXPECT_EQ(dev_state("gpu_lock"), json::Value(json::Array{210, 2400}));
    EXPECT_EQ(dev_state("offset0"), json::Value(50));
    // +100 for step 2 (all three P-states), removed before the restore puts +50 on.
    std::vector<std::string> writes;
    // Three offsets times three P-states make nine writes in this order. Step 1 tests offset 0,
    // which the device already has, and causes no write.
    for (const char* o : {"100", "0", "50"})
        for (const char* p : {"0", "1", "2"})
            writes.push_back(fmt::format("nvmlDeviceSetClockOffsets 0 {} {}", p, o));
    EXPECT_EQ(calls("SetClockOffsets"), writes);
}

TEST_F(TuneOverControlApi, ACancelWhileSettlingEndsInAboutHalfASecond) {
    TunePlan plan = offset_plan();
    // A settle of 30 s is far beyond the 2 s limit below, so the helper can only end in time by
    // noticing the marker during the wait.
    plan.settle_s = 30;
    auto h = start(plan);
    while (status().phase != "settling") std::this_thread::sleep_for(10ms);
    // Written once the settling phase has been seen, so the cancel meets the long wait and not the
    // start-up.
    std::ofstream(cancel_marker_path(status_)) << "cancel";
    const auto t0 = std::chrono::steady_clock::now();
    // A cancelled run is a proper end: the code is 0 and the settings are put back, unlike a
    // failure, which gives 1.
    EXPECT_EQ(wait(h), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_EQ(status().state, "cancelled");
    EXPECT_EQ(status().message, "Stopped before the end.");
    EXPECT_TRUE(status().restored);
    // The helper takes the marker away itself, so it can't cancel anything later.
    EXPECT_FALSE(fs::exists(cancel_marker_path(status_)));
    EXPECT_FALSE(self_check_open());
    EXPECT_EQ(dev_state("offset0"), json::Value(50));
}

TEST_F(TuneOverControlApi, ATokenFileOfAnotherOwnerIsRefused) {
    // Giving a file to another user takes root, so this test needs to run as root.
    ASSERT_EQ(::chown((dir_ / "state" / "control-token").c_str(), 65534, 65534), 0);
    auto h = start(offset_plan());
    EXPECT_EQ(wait(h), 1);
    // The miner's row is read with the token too, and comes first.
    EXPECT_EQ(status().message,
              "This GPU isn't mining. Start mining on it, then run the test again.");
    // Putting the clocks back goes through NVML and needs no token, so it works although the
    // control server couldn't be asked.
    EXPECT_TRUE(status().restored);
}

TEST_F(TuneOverControlApi, ThroughThePromptTheTokenIsTheInvokingUsersUnderTheirPasswdHome) {
    // The user 65534 runs the fake pkexec in a mount namespace of its own whose passwd gives it
    // a test home; pkexec leaves HOME at /root and says who asked in PKEXEC_UID.
    const fs::path root = dir_ / "u";
    const fs::path home = root / "home";
    const fs::path folder = root / "st";
    fs::create_directories(home / ".local/state/zlvminer");
    fs::create_directories(folder);
    // Differs from the 48 letters under ZLV_STATE_DIR, so a run that succeeds proves which of the
    // two files was read.
    const std::string token(40, 'b');
    std::ofstream(home / ".local/state/zlvminer/control-token") << token;
    std::string passwd = slurp("/etc/passwd");
    std::string out;
    std::istringstream lines(passwd);
    // Only the line of nobody is replaced, to move its home into the test folder. The other lines
    // are copied as they are, so names and ids still resolve.
    for (std::string line; std::getline(lines, line);)
        out += (line.starts_with("nobody:") ? "nobody:x:65534:65534:nobody:" + home.string() +
                                                  ":/usr/sbin/nologin"
                                            : line) +
               "\n";
    std::ofstream(root / "passwd") << out;
    // The server's token is the user's; the one under ZLV_STATE_DIR (gone under pkexec) is not.
    server_.reset();
    // This server gets a port of its own, so offset_plan() must be called after it is in server_,
    // as the script below does.
    auto server = core::http::start_control_server(
        *platform::tcp::parse_ip_literal("127.0.0.1", 0), control_, status_rec_, token);
    ASSERT_TRUE(server);
    server_.emplace(std::move(*server));
    // The files were made by the test's own user. The whole path down to the token, and the status
    // folder, are handed over so that they belong to the user who asks.
    for (const fs::path& p : {home, home / ".local", home / ".local/state",
                              home / ".local/state/zlvminer", home / ".local/state/zlvminer/control-token",
                              folder})
        ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    ::chmod(folder.c_str(), 0700);
    ::chmod(dir_.c_str(), 0755);
    ::chmod(root.c_str(), 0755);
    // Both users may touch the fake NVML's files. Opening them for append creates a missing one
    // without emptying one that has content.
    for (const fs::path& p : {scenario_, state_path(), log_path()}) {
        std::ofstream(p, std::ios::app).close();
        ::chmod(p.c_str(), 0666);
    }
    // This name hides the fixture's status() and points to another folder, so the file is parsed
    // by hand below.
    const fs::path status = folder / "zlv-gpu-tune-1-2.json";
    // The bind mount replaces /etc/passwd only inside the namespace that unshare makes. exec puts
    // the fake pkexec in the shell's place, so its exit code is the one collected.
    const std::string script = fmt::format(
        "mount --bind '{}' /etc/passwd && exec setpriv --reuid 65534 --regid 65534 --clear-groups "
        "'{}' '{}' --tune-gpu '{}' '{}'",
        (root / "passwd").string(), ZLV_FAKE_PKEXEC, ZLV_PROGRAM,
        encode_hex_arg(write_plan(offset_plan())), status.string());
    auto pid = platform::process::spawn("/usr/bin/unshare",
                                        std::vector<std::string>{"-m", "/bin/sh", "-c", script});
    ASSERT_TRUE(pid);
    auto h = platform::process::open(*pid);
    ASSERT_TRUE(h);
    // The code is kept first so that the folder gets its private mode back before a skip can leave
    // the test.
    const int code = wait(*h);
    ::chmod(dir_.c_str(), 0700);
    if (code == 126 || code == 127) GTEST_SKIP() << "the program cannot run as 65534 here";
    EXPECT_EQ(code, 0);
    const TuneStatus s = parse_tune_status(slurp(status)).value_or(TuneStatus{});
    EXPECT_EQ(s.state, "done") << s.message;
    EXPECT_EQ(s.results.size(), 2u);
    EXPECT_TRUE(s.restored);
    // With a mode of 0600 the status has to belong to the user who asked, or their window couldn't
    // read it.
    EXPECT_EQ(platform::elevation::owner_of(status), 65534u);
}

// ---- the window's commands ----

GpuPowerState gpu(bool cap = true, bool offset = true, std::optional<std::uint32_t> clock = 2000) {
    // The defaults describe a GPU that a start accepts. A refusal test turns off one of them.
    GpuPowerState s;
    s.uuid = "GPU-fake";
    s.can_cap_core = cap;
    s.can_offset_core = offset;
    s.core_clock_mhz = clock;
    return s;
}

// The states are copied into the callback, so the options outlive the caller's vector. Reporting
// itself as elevated makes the start run the stub directly, without a prompt.
TuneCommandOptions options(std::vector<GpuPowerState> states) {
    TuneCommandOptions o;
    o.read_states = [states]() -> std::expected<std::vector<GpuPowerState>, Error> {
        return states;
    };
    o.launch.program = ZLV_TUNE_STUB;
    o.launch.elevated = [] { return true; };
    return o;
}

// Without a value this is a cap start; with one it is an offset start held at that cap.
TuneStartArgs args(std::optional<std::uint32_t> offset_cap = std::nullopt) {
    return TuneStartArgs{"GPU-fake", "gpu:GPU-fake", std::nullopt, std::nullopt, offset_cap};
}

std::string text(const json::Value& v) { return json::write_compact(v); }

// Polls up to 500 times, 10 ms apart, so it gives up after about five seconds. The timeout is a
// JSON string, which is why callers compare with the text including its quotes.
json::Value wait_status(const std::string& state) {
    for (int i = 0; i < 500; ++i) {
        json::Value v = gpu_tune_status();
        if (const json::Value* s = v.find("state"); s && s->as_string() && *s->as_string() == state)
            return v;
        std::this_thread::sleep_for(10ms);
    }
    return json::Value("timed out");
}

TEST_F(TuneHelper, StartRefusals) {
    struct Case {
        std::vector<GpuPowerState> states;
        TuneStartArgs a;
        const char* text;
    };
    // An offset start needs both rights, since it holds a cap while it changes the offset. A cap
    // start needs the current core clock, because its steps are counted down from it.
    const Case cases[] = {
        {{}, args(), "GPU not found"},
        {{gpu(false)}, args(2400), "This GPU doesn't allow limiting its core speed."},
        {{gpu(true, false)}, args(2400), "This GPU doesn't allow changing its core offset."},
        {{gpu(true, true, std::nullopt)}, args(), "Couldn't read the GPU's core speed."},
    };
    for (const Case& c : cases) EXPECT_EQ(gpu_tune_start(c.a, options(c.states)).error(), c.text);
    TuneCommandOptions nvml_fails = options({});
    nvml_fails.read_states = []() -> std::expected<std::vector<GpuPowerState>, Error> {
        return std::unexpected(Error{"could not load NVML: x"});
    };
    EXPECT_EQ(gpu_tune_start(args(), nvml_fails).error(), "could not load NVML: x");
    // No refusal leaves a tune behind: there is no status to follow and nothing to cancel.
    EXPECT_EQ(text(gpu_tune_status()), "null");
    EXPECT_EQ(gpu_tune_cancel().error(), "no efficiency test is running");
}

TEST_F(TuneHelper, StartFollowCancelAndAfterTheEnd) {
    ::setenv("ZLV_FAKE_TUNE_STUB", "running", 1);
    ::setenv("ZLV_FAKE_TUNE_STUB_DELAY_MS", "400", 1);
    // The stub's delay of 400 ms holds back its first write, which gives the next two checks time
    // to see a running helper without a status.
    ASSERT_TRUE(gpu_tune_start(args(), options({gpu()})));
    EXPECT_EQ(text(gpu_tune_status()), "null");  // before the helper's first write
    // Not written yet, but the helper runs: a second start would start a second helper.
    EXPECT_EQ(gpu_tune_start(args(), options({gpu()})).error(), ALREADY_RUNNING);
    EXPECT_NE(text(wait_status("running")), "\"timed out\"");
    EXPECT_EQ(gpu_tune_start(args(), options({gpu()})).error(), ALREADY_RUNNING);
    ASSERT_TRUE(gpu_tune_cancel());
    const json::Value done = wait_status("cancelled");
    EXPECT_EQ(*done.find("message")->as_string(), "Stopped before the end.");
    // Again and again, and a cancel after the end leaves its marker.
    EXPECT_EQ(text(gpu_tune_status()), text(done));
    // The cancel still succeeds, but the helper that would take the marker away has ended, so the
    // marker stays.
    ASSERT_TRUE(gpu_tune_cancel());
    std::vector<fs::path> markers;
    // The window's status files lie in a folder per user under the temporary directory, not in
    // dir_, so the fixture doesn't clear them and the markers are removed here.
    for (const auto& p : fs::directory_iterator(fs::temp_directory_path() /
                                                fmt::format("zlvminer-{}", ::getuid())))
        if (p.path().string().ends_with(".json.cancel")) markers.push_back(p.path());
    EXPECT_FALSE(markers.empty());
    for (const auto& m : markers) fs::remove(m);
}

TEST_F(TuneHelper, OverlappingStartsLetOneThrough) {
    ::setenv("ZLV_FAKE_TUNE_STUB", "running", 1);
    // entered reports that the first start is inside read_states; go keeps it there until the
    // second start has been refused.
    std::promise<void> entered, go;
    auto go_f = go.get_future().share();
    TuneCommandOptions slow = options({gpu()});
    // set_value throws when it is called twice, so this callback only serves a single start.
    slow.read_states = [&entered, go_f]() -> std::expected<std::vector<GpuPowerState>, Error> {
        entered.set_value();
        go_f.wait();
        return std::vector<GpuPowerState>{gpu()};
    };
    auto first = std::async(std::launch::async, [&] { return gpu_tune_start(args(), slow); });
    entered.get_future().wait();
    // The place is taken before the GPU states are read, so the second start is refused although
    // no helper exists yet.
    EXPECT_EQ(gpu_tune_start(args(), options({gpu()})).error(), ALREADY_RUNNING);
    // Has to come before first.get(), which would otherwise wait for a start that waits for go.
    go.set_value();
    EXPECT_TRUE(first.get());
    ASSERT_NE(text(wait_status("running")), "\"timed out\"");
    ASSERT_TRUE(gpu_tune_cancel());
    wait_status("cancelled");
}

TEST_F(TuneHelper, AKilledHelperBlocksNoStart) {
    ::setenv("ZLV_FAKE_TUNE_STUB", "running", 1);
    ASSERT_TRUE(gpu_tune_start(args(), options({gpu()})));
    const json::Value running = wait_status("running");
    // The running stub gives its own pid as the message.
    const int pid = std::stoi(*running.find("message")->as_string());
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // A killed helper can't write a last status. Asking for the status finds that it is gone and
    // reports failed in place of the "running" it left behind.
    const json::Value failed = wait_status("failed");
    EXPECT_EQ(*failed.find("message")->as_string(), ENDED_EARLY);
    EXPECT_TRUE(failed.find("phase")->as_string()->empty());
    ASSERT_TRUE(gpu_tune_start(args(), options({gpu()})));
    wait_status("running");
    ASSERT_TRUE(gpu_tune_cancel());
    wait_status("cancelled");
}

TEST_F(TuneHelper, ThroughThePrompt) {
    ::setenv("ZLV_FAKE_TUNE_STUB", "running", 1);
    TuneCommandOptions o = options({gpu()});
    // Not being elevated sends the start through the elevator program instead of running the stub
    // directly.
    o.launch.elevated = [] { return false; };
    o.launch.elevator = ZLV_FAKE_PKEXEC;
    ::setenv("ZLV_FAKE_PKEXEC_MODE", "decline", 1);
    EXPECT_EQ(gpu_tune_start(args(), o).error(), DECLINED);
    ::setenv("ZLV_FAKE_PKEXEC_MODE", "fail", 1);
    EXPECT_EQ(gpu_tune_start(args(), o).error(), "could not start the elevated helper (error 127)");
    // Neither a declined nor a failed prompt leaves an active tune, so the approved start below
    // isn't taken for a second one.
    EXPECT_EQ(text(gpu_tune_status()), "null");
    // Approved: the start waits for the helper's first write, so the status is there at once.
    ::setenv("ZLV_FAKE_PKEXEC_MODE", "approve", 1);
    ::setenv("ZLV_FAKE_PKEXEC_LOG", (dir_ / "pkexec.log").c_str(), 1);
    ASSERT_TRUE(gpu_tune_start(args(), o));
    EXPECT_EQ(*gpu_tune_status().find("state")->as_string(), "running");
    ASSERT_TRUE(gpu_tune_cancel());
    EXPECT_NE(text(wait_status("cancelled")), "\"timed out\"");
    ::unsetenv("ZLV_FAKE_PKEXEC_MODE");
    ::unsetenv("ZLV_FAKE_PKEXEC_LOG");
    const std::string logged = slurp(dir_ / "pkexec.log");
    // The log has one argument per line, so this match shows that the flag arrived as an argument
    // of its own.
    EXPECT_NE(logged.find("\n--tune-gpu\n"), std::string::npos);
}

}  // namespace
}  // namespace zlv::gpu_power::tune
