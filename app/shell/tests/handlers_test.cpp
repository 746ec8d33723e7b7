/*
 * Drives the app's window, tray, shutdown and bridge handlers against a fake shell, without a
 * display. Most tests build a Harness, set up the fake's windows or the settings file, and then
 * either call a handler directly or post an action and let run_app carry it through the loop. What
 * happened is read back from the fake's recorded calls, windows, scripts and exit requests, from
 * the counted service stops and from ui.json on disk. Shutdown and some commands work on other
 * threads, so shared counters are atomic, and the fake's mutex is held where a test touches its
 * windows beside them.
 */
#include "app/shell/app.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <tuple>

#include "app/shell/commands_shell.hpp"

#include "app/shell/tests/shell_testing.hpp"
#include "platform/shell/fake_shell.hpp"

namespace zlv::app::shell {
namespace {

using namespace testing;
using platform::shell::FakeShell;
using platform::shell::WindowEvent;
using namespace std::chrono_literals;

// The seam's lambda keeps a pointer to this object, so it must stay in place and outlive the app
// that holds the seam. `stops` is atomic because the shutdown calls stop from its own thread; set
// `takes` before the shutdown starts.
struct CountingService {
    std::atomic<int> stops{0};
    std::chrono::milliseconds takes{0};
    MiningService seam() {
        MiningService s;
        // Ignores the deadline it is given and reports success after `takes`; true means that
        // mining ended in time.
        s.stop = [this](std::chrono::milliseconds) {
            ++stops;
            std::this_thread::sleep_for(takes);
            return true;
        };
        return s;
    }
};

// A shell, the app around it with the program's commands behind its bridge, and a private
// settings folder; the watchdog never fires in a test and a forced end is recorded instead of
// ending the test program.
struct Harness {
    // `adjust` runs after the settings commands are in place and before the services move into
    // Commands, so it can add to them or replace them.
    explicit Harness(const std::string& name,
                     const std::function<void(CommandServices&)>& adjust = {})
        : dir(fresh_dir(name)), store(store_in(dir)) {
        CommandServices services;
        serve_ui_settings(services, store);
        if (adjust) adjust(services);
        commands = std::make_unique<Commands>(std::move(services));
        // The order settles a circle: the app's dispatch needs the commands, the adapter needs the
        // app, and the commands need the adapter. So the commands start without a shell and get
        // the pointer last; no command that uses it may run before that.
        app = std::make_unique<App>(shell, AppContext{}, service.seam(), store,
                                    bridge_dispatch(*commands));
        command_shell = std::make_unique<AppCommandShell>(*app);
        commands->services.shell = command_shell.get();
        app->watchdog_delay = 24h;
        // Records the status through `this`, so a Harness must not be moved or copied once built.
        app->end_process = [this](int status) { ended.push_back(status); };
        (void)shell.create_window(
            {"main", "Zolva Miner", "zlv://localhost/index.html", 1080, 720, 860, 560});
    }
    // The body runs before the members are destroyed, so the app and the shell still exist during
    // the wait.
    ~Harness() { std::this_thread::sleep_for(50ms); }  // the detached shutdown thread's last steps

    // Building a Harness does not create this file; it appears when a test writes it or a handler
    // stores something.
    std::filesystem::path ui_path() const { return dir / "org.zlvminer.gui" / "ui.json"; }

    std::filesystem::path dir;
    UiStore store;
    FakeShell shell;
    CountingService service;
    std::unique_ptr<App> app;
    std::unique_ptr<AppCommandShell> command_shell;
    std::unique_ptr<Commands> commands;  // last: it waits for its running commands first
    std::vector<int> ended;
};

TEST(GracefulShutdown, QuitTwiceShutsDownOnce) {
    Harness h("quit-twice");
    // Keeps the first shutdown busy in stop() while the second quit arrives, so the second one
    // meets a shutdown that is under way and not one that has finished.
    h.service.takes = 100ms;
    h.shell.post([&] {
        on_tray_menu_event(*h.app, "quit");
        on_tray_menu_event(*h.app, "quit");
    });
    auto code = run_app(*h.app);
    ASSERT_TRUE(code) << code.error();
    EXPECT_EQ(*code, 0);
    EXPECT_EQ(h.service.stops.load(), 1);
    // Two held back, then the shutdown thread's own request goes through.
    ASSERT_EQ(h.shell.exit_requests.size(), 3u);
    for (const auto& r : h.shell.exit_requests) EXPECT_EQ(r, 0);
    // The window disappears at once, though the process still waits for the service.
    EXPECT_FALSE(h.shell.windows.at("main").visible);
    EXPECT_TRUE(h.ended.empty());
}

TEST(GracefulShutdown, RestartCodeIsLetThroughAndStartsTheShutdown) {
    Harness h("restart");
    // An ordinary exit request is held back until the shutdown is done; this code passes at the
    // first request. The loop may therefore end before the service has stopped, which is why the
    // start of the shutdown is checked and not the number of stops.
    h.shell.post([&] { h.shell.request_exit(RESTART_CODE); });
    auto code = run_app(*h.app);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, RESTART_CODE);
    EXPECT_TRUE(h.app->shutdown_started.load());
}

TEST(GracefulShutdown, OnlyATrueOffsetMarkIsCleared) {
    struct Case {
        const char* before;
        const char* after;  // nullptr: the file is not rewritten
    };
    // The mark must be the JSON value true inside an object inside the top-level object: 1,
    // "true", false, a gpu_power that is no object, and a top-level array all leave the file
    // alone.
    const Case cases[] = {
        {R"({"gpu_power": {"offset_session_open": true, "auto_apply": true}, "note": 1.5e3})",
         R"({"gpu_power": {"auto_apply": true, "offset_session_open": false}, "note": 1.5e3})"},
        {R"({"gpu_power": {"offset_session_open": 1}})", nullptr},
        {R"({"gpu_power": {"offset_session_open": "true"}})", nullptr},
        {R"({"gpu_power": {"offset_session_open": false}})", nullptr},
        {R"({"gpu_power": true})", nullptr},
        {R"([{"gpu_power": {"offset_session_open": true}}])", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before);
        Harness h("offset-mark");
        spit(h.ui_path(), c.before);
        // Called as a plain function on the test's thread, so the file and the flags can be
        // checked as soon as it returns.
        graceful_shutdown_thread(*h.app);
        // A rewritten file is compared in the writer's sorted, pretty form. An untouched one is
        // compared with the original text, so a needless rewrite of the same content would show by
        // its changed layout.
        std::string expected =
            c.after ? json::write_pretty(*json::parse(c.after), json::KeyOrder::sorted) : c.before;
        EXPECT_EQ(slurp(h.ui_path()), expected);
        EXPECT_TRUE(h.app->exit_allowed.load());
        EXPECT_EQ(h.service.stops.load(), 1);
    }
}

TEST(GracefulShutdown, UndeliverableExitEndsTheProcessAtOnce) {
    Harness h("undeliverable");
    // With no loop to take the exit request, the shutdown must not wait for one: it cleans up once
    // and ends the process itself with status 0, here recorded in `ended`.
    h.shell.accept_exit_requests = false;
    graceful_shutdown_thread(*h.app);
    EXPECT_EQ(h.ended, std::vector<int>{0});
    EXPECT_EQ(h.shell.cleanups, 1);
}

// The mining thread never ends: the stop gives up at its deadline, the mark is cleared, and a
// loop that never ends is cut off by the watchdog: status 0 about 20 s after the close.
TEST(GracefulShutdownDeathTest, ServiceThatNeverStopsStillExitsZero) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A fixed folder: the child runs this test again from its start, in a process of its own.
    auto dir = std::filesystem::path(ZLV_BINARY_DIR) / "test-tmp" / "never-stops";
    // The child repeats this removal and the write below, so it starts from the same marked file.
    // What the parent reads afterwards is what the child left.
    std::filesystem::remove_all(dir);
    auto path = dir / "org.zlvminer.gui" / "ui.json";
    spit(path, R"({"gpu_power": {"offset_session_open": true}})");
    auto start = std::chrono::steady_clock::now();
    // Built by hand and not with a Harness, whose 24 h watchdog and recorded end would keep the
    // child from ever exiting. The status 3 at the end of the block makes a loop that does return
    // fail the test.
    EXPECT_EXIT(
        {
            FakeShell shell;
            shell.hang_after_exit = true;
            MiningService service;
            service.stop = [](std::chrono::milliseconds deadline) {
                std::this_thread::sleep_for(deadline);  // the mining thread did not end in time
                return false;
            };
            auto store = store_in(dir);
            App app(shell, AppContext{}, service, store, Dispatch{});
            shell.post([&] { (void)shell.close("main"); });
            (void)run_app(app);
            std::exit(3);  // not reached: the watchdog ends the process
        },
        ::testing::ExitedWithCode(0), "");
    auto took = std::chrono::steady_clock::now() - start;
    // The time includes starting the child process, hence more room above 20 s than below. A lower
    // bound is needed as well: an early exit would mean that the watchdog did not wait its full
    // time.
    EXPECT_GE(took, 19s);
    EXPECT_LT(took, 26s);
    auto after = json::parse(slurp(path));
    ASSERT_TRUE(after);
    EXPECT_EQ(*after->find("gpu_power"), json::Value(json::Object{{"offset_session_open", false}}));
    EXPECT_TRUE(after->find("window")->is_object());  // the close stored the geometry first
}

TEST(MainWindow, CloseStoresTheGeometry) {
    Harness h("close-geometry");
    // The unrelated key must survive the store, and the null window must be replaced by an object.
    spit(h.ui_path(), R"({"version": 1, "note": "kept", "window": null})");
    {
        // The block ends the lock before the handler runs, because the handler reads the same
        // windows through the shell.
        std::lock_guard lock(h.shell.mutex);
        auto& w = h.shell.windows.at("main");
        w.size = {1300, 900};
        w.position = {-8, 40};
        w.maximized = true;
    }
    on_main_window_event(*h.app, "main", WindowEvent::close_requested);
    // The negative x is stored as it is, and the size is the one the window has while maximised.
    EXPECT_EQ(
        slurp(h.ui_path()),
        json::write_pretty(
            *json::parse(
                R"({"note": "kept", "version": 1, "window": {"height": 900, "maximized": true, "width": 1300, "x": -8, "y": 40}})"),
            json::KeyOrder::sorted));
}

TEST(MainWindow, CloseCasesThatWriteOtherwiseOrNothing) {
    struct Case {
        const char* name;
        const char* before;
        const char* failing;  // a window query that fails
        bool minimized, hidden;
        const char* after;  // nullptr: untouched
    };
    // A minimised or hidden window has no geometry worth keeping, so nothing is written. An array
    // is replaced by the default document plus the window, while null becomes an object with the
    // window alone. An unreadable position gives null for x and y, an unreadable size gives 1080 x
    // 720, and a failed minimised query counts as not minimised.
    const Case cases[] = {
        {"minimized", R"({"version": 1})", nullptr, true, false, nullptr},
        {"hidden in the tray", R"({"version": 1})", nullptr, false, true, nullptr},
        {"array document", "[1, 2]", nullptr, false, false,
         R"({"selected_device": null, "version": 1, "window": {"height": 720, "maximized": false, "width": 1080, "x": 0, "y": 0}})"},
        {"null document", "null", nullptr, false, false,
         R"({"window": {"height": 720, "maximized": false, "width": 1080, "x": 0, "y": 0}})"},
        {"position unreadable", R"({})", "outer_position", false, false,
         R"({"window": {"height": 720, "maximized": false, "width": 1080, "x": null, "y": null}})"},
        {"size unreadable", R"({})", "outer_size", false, false,
         R"({"window": {"height": 720, "maximized": false, "width": 1080, "x": 0, "y": 0}})"},
        {"minimized query fails: stored", R"({})", "is_minimized", false, false,
         R"({"window": {"height": 720, "maximized": false, "width": 1080, "x": 0, "y": 0}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h("close-cases");
        spit(h.ui_path(), c.before);
        {
            std::lock_guard lock(h.shell.mutex);
            auto& w = h.shell.windows.at("main");
            w.minimized = c.minimized;
            w.visible = !c.hidden;
            // The fake fails any query whose name is in this set; the other queries go on working,
            // so each case shows the fallback for one of them.
            if (c.failing) h.shell.failing.insert(c.failing);
        }
        on_main_window_event(*h.app, "main", WindowEvent::close_requested);
        EXPECT_EQ(
            slurp(h.ui_path()),
            c.after ? json::write_pretty(*json::parse(c.after), json::KeyOrder::sorted) : c.before);
    }
}

TEST(MainWindow, DestroyedStartsTheShutdownThenClosesThePanels) {
    Harness h("destroyed");
    (void)h.shell.create_window(
        {"panel-logs", "Logs", "zlv://localhost/index.html?panel=logs", 600, 400, 1, 1});
    (void)h.shell.create_window(
        {"panel-mining", "Mining", "zlv://localhost/index.html?panel=mining", 600, 400, 1, 1});
    h.shell.post([&] { (void)h.shell.close("main"); });
    auto code = run_app(*h.app);
    ASSERT_TRUE(code);
    EXPECT_EQ(h.service.stops.load(), 1);
    // The end of the call list is compared, as the calls before it belong to opening the windows
    // and closing main. All panels are hidden before the first is closed, so they vanish together.
    std::vector<std::string> tail(h.shell.calls.end() - 4, h.shell.calls.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"hide panel-logs", "hide panel-mining",
                                              "close panel-logs", "close panel-mining"}));
}

TEST(MainWindow, OtherWindowsEventsChangeNothing) {
    Harness h("other-window");
    (void)h.shell.create_window(
        {"panel-logs", "Logs", "zlv://localhost/index.html?panel=logs", 600, 400, 1, 1});
    // Both events would act if they came from "main": the first would write ui.json, the second
    // would start the shutdown. The missing file and the unset flag show that the label decides.
    on_main_window_event(*h.app, "panel-logs", WindowEvent::close_requested);
    on_main_window_event(*h.app, "panel-logs", WindowEvent::destroyed);
    EXPECT_FALSE(std::filesystem::exists(h.ui_path()));
    EXPECT_FALSE(h.app->shutdown_started.load());
}

TEST(SetupApp, RestoresThenMakesTheTray) {
    Harness h("setup");
    spit(h.ui_path(),
         R"({"window": {"width": 1300, "height": 900, "x": 100, "y": 50, "maximized": true}})");
    // Called directly, without the loop. The list is exact: the first entry comes from the
    // Harness, and size and position are set before maximising.
    ASSERT_TRUE(setup_app(*h.app));
    EXPECT_EQ(h.shell.calls,
              (std::vector<std::string>{"create_window main", "set_size main 1300x900",
                                        "set_position main 100,50", "maximize main"}));
    ASSERT_TRUE(h.shell.tray);
    EXPECT_EQ(h.shell.tray->id, "main-tray");
    ASSERT_EQ(h.shell.tray->items.size(), 2u);
    EXPECT_EQ(h.shell.tray->items[0].id, "show");
    EXPECT_EQ(h.shell.tray->items[0].text, "Show window");
    EXPECT_EQ(h.shell.tray->items[1].id, "quit");
    EXPECT_EQ(h.shell.tray->items[1].text, "Quit");
}

TEST(SetupApp, TrayFailureStopsTheStartWithItsMessage) {
    Harness h("tray-fails");
    // The fake refuses the tray, so the setup inside run_app fails and the loop's exit code is
    // replaced by an error: a fixed prefix followed by the reason.
    h.shell.failing.insert("create_tray");
    auto code = run_app(*h.app);
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error(), "Failed to setup app: the tray icon could not be created");
}

TEST(Tray, ShowBringsTheWindowBack) {
    Harness h("tray-show");
    {
        std::lock_guard lock(h.shell.mutex);
        h.shell.windows.at("main").visible = false;
        h.shell.windows.at("main").minimized = true;
    }
    // The window is both hidden and minimised, so showing it alone would not bring it back. The
    // unknown id "other" comes last: had it caused any call, the three entries at the end of the
    // list would differ.
    on_tray_menu_event(*h.app, "show");
    on_tray_menu_event(*h.app, "other");
    std::vector<std::string> tail(h.shell.calls.end() - 3, h.shell.calls.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"show main", "unminimize main", "focus main"}));
    EXPECT_TRUE(h.shell.exit_requests.empty());
}

// The page's bridge: who may call the shell's window commands, and what unknown names answer.
TEST(Bridge, WindowCommandsFollowTheCapability) {
    Harness h("bridge");
    struct Case {
        const char* label;
        const char* message;
        const char* reply;
    };
    // A label must be "main" or begin with "panel-", so plain "panel" is refused. Names starting
    // with "plugin:" that are not granted answer "not allowed", even for main, while other unknown
    // names answer "not found". ui_load without a settings file gives the default document. A
    // message without "cmd", or one that is not JSON, is malformed.
    const Case cases[] = {
        {"main", R"({"cmd": "plugin:window|is_maximized", "args": {}})", R"({"ok":false})"},
        {"panel-logs", R"({"cmd": "plugin:window|minimize"})", R"({"ok":null})"},
        {"other", R"({"cmd": "plugin:window|minimize"})",
         R"({"err":"plugin:window|minimize not allowed on window other"})"},
        {"panel", R"({"cmd": "plugin:window|close"})",
         R"({"err":"plugin:window|close not allowed on window panel"})"},
        {"main", R"({"cmd": "plugin:window|set_size"})",
         R"({"err":"plugin:window|set_size not allowed on window main"})"},
        {"main", R"({"cmd": "plugin:webview|create_webview_window"})",
         R"({"err":"plugin:webview|create_webview_window not allowed on window main"})"},
        {"main", R"({"cmd": "nope", "args": {"a": 1}})", R"({"err":"Command nope not found"})"},
        {"main", R"({"cmd": "ui_load"})",
         R"({"ok":{"selected_device":null,"version":1,"window":null}})"},
        {"main", R"({"command": "ui_load"})", R"({"err":"malformed bridge message"})"},
        {"main", "not json", R"({"err":"malformed bridge message"})"},
    };
    (void)h.shell.create_window(
        {"panel-logs", "Logs", "zlv://localhost/index.html?panel=logs", 600, 400, 1, 1});
    (void)h.shell.create_window({"other", "Other", "zlv://localhost/index.html", 600, 400, 1, 1});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> replies;
        on_page_message(*h.app, c.label, c.message,
                        platform::shell::Reply(
                            [&](std::string t) { replies.push_back(std::move(t)); }, "dropped"));
        // No loop runs here, so each answer must arrive before on_page_message returns, and
        // exactly once.
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0], c.reply);
    }
    // The replies alone do not show the effect: the granted minimise reached its window, and the
    // refused one left "other" as it was.
    EXPECT_TRUE(h.shell.windows.at("panel-logs").minimized);
    EXPECT_FALSE(h.shell.windows.at("other").minimized);
}

TEST(Bridge, ResizeListenersGetTheirWindowsSize) {
    Harness h("resize");
    std::vector<std::string> replies;
    on_page_message(
        *h.app, "main", R"({"cmd": "plugin:event|listen", "args": {"event": "resized"}})",
        platform::shell::Reply([&](std::string t) { replies.push_back(std::move(t)); }, "dropped"));
    // The answer is the listener's id, which the unlisten message below has to name.
    ASSERT_EQ(replies, std::vector<std::string>{R"({"ok":1})"});
    on_main_window_event(*h.app, "main", WindowEvent::resized);
    // A resize runs one script in the window that listens, carrying the size from the shell: the
    // Harness made it 1080 x 720.
    ASSERT_EQ(h.shell.windows.at("main").scripts.size(), 1u);
    EXPECT_NE(h.shell.windows.at("main").scripts[0].find("{width: 1080, height: 720}"),
              std::string::npos);
    on_page_message(
        *h.app, "main",
        R"({"cmd": "plugin:event|unlisten", "args": {"event": "resized", "id": 1}})",
        platform::shell::Reply([&](std::string t) { replies.push_back(std::move(t)); }, "dropped"));
    on_main_window_event(*h.app, "main", WindowEvent::resized);
    // Still one script: the second resize came after the listener was removed.
    EXPECT_EQ(h.shell.windows.at("main").scripts.size(), 1u);
}

// One bridge answer that may come from a pool thread.
struct Awaited {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> replies;

    // The reply keeps a pointer to this object, so it must outlive each answer still to come.
    platform::shell::Reply reply() {
        return platform::shell::Reply(
            [this](std::string t) {
                std::lock_guard lock(mutex);
                replies.push_back(std::move(t));
                cv.notify_all();
            },
            "dropped");
    }
    // Waits until the answer with this index, counted from 0, has arrived and returns a copy of
    // it. After 30 s it returns a marker that equals no real answer, so a lost reply fails the
    // comparison and does not hang the test.
    std::string next(std::size_t index) {
        std::unique_lock lock(mutex);
        if (!cv.wait_for(lock, 30s, [&] { return replies.size() > index; })) return "<no answer>";
        return replies[index];
    }
};

// The program's commands through the real bridge handler and the adapter over the shell: panels
// made on the loop at our own address, a minimised panel brought back, the trip to the tray with
// and without a tray host, the program's arguments.
TEST(Bridge, ProgramCommandsReachTheShellThroughTheAdapter) {
    Harness h("bridge-commands", [](CommandServices& s) {
        s.program_args = {"ZolvaMiner", "--after-update", "--old-pid=42"};
    });
    // The commands do their window work on the loop while the test waits for the answer, so the
    // loop needs a thread of its own. It is started directly and not through run_app, which would
    // also run the setup.
    std::thread loop([&] { (void)h.shell.run({}); });
    Awaited answers;
    std::size_t n = 0;
    // Sends one message and waits for its answer before the next, which keeps the n-th answer
    // matched to the n-th message.
    auto send = [&](std::string_view message) {
        on_page_message(*h.app, "main", message, answers.reply());
        return answers.next(n++);
    };
    const std::string open =
        R"({"cmd": "open_panel", "args": {"panel": "gpus", "title": "Your GPUs", "width": 5000, "height": 100}})";
    EXPECT_EQ(send(open), R"({"ok":null})");
    {
        std::lock_guard lock(h.shell.mutex);
        ASSERT_TRUE(h.shell.windows.contains("panel-gpus"));
        const auto& o = h.shell.windows.at("panel-gpus").options;
        EXPECT_EQ(o.url, "zlv://localhost/index.html?panel=gpus");
        EXPECT_EQ(o.title, "Your GPUs - Zolva Miner");
        // The requested 5000 x 100 is brought into range: the width is cut to 1600, the height
        // raised to 240, which is also the window's minimum height.
        EXPECT_EQ(std::tie(o.width, o.height, o.min_width, o.min_height),
                  std::make_tuple(1600u, 240u, 360u, 240u));
        EXPECT_FALSE(o.decorated);
        EXPECT_TRUE(o.dark);
        EXPECT_TRUE(o.visible);
        // Prepares the second open: the panel is now minimised, and the cleared list will hold
        // just what that open does.
        h.shell.windows.at("panel-gpus").minimized = true;
        h.shell.calls.clear();
    }
    EXPECT_EQ(send(open), R"({"ok":null})");
    {
        std::lock_guard lock(h.shell.mutex);
        // No create_window appears: an open panel is brought back and given the focus instead of
        // being made again.
        EXPECT_EQ(h.shell.calls, (std::vector<std::string>{"unminimize panel-gpus",
                                                           "show panel-gpus", "focus panel-gpus"}));
        EXPECT_FALSE(h.shell.windows.at("panel-gpus").minimized);
    }
    // The label is taken: the adapter refuses with the shell's text, whatever the shell below.
    auto again = h.command_shell->create_window(panel_window("gpus", "Your GPUs", 600, 400));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "a window with label `panel-gpus` already exists");

    // Without a tray host there would be no icon to bring a hidden window back, so the command
    // minimises it and leaves it visible. With a host, below, it is hidden and not minimised.
    h.shell.tray_host = false;
    EXPECT_EQ(send(R"({"cmd": "minimize_to_tray"})"), R"({"ok":null})");
    {
        std::lock_guard lock(h.shell.mutex);
        EXPECT_TRUE(h.shell.windows.at("main").minimized);
        EXPECT_TRUE(h.shell.windows.at("main").visible);
        // Put back by hand, so that the check after the next command can tell that it hid the
        // window without minimising it.
        h.shell.windows.at("main").minimized = false;
    }
    h.shell.tray_host = true;
    EXPECT_EQ(send(R"({"cmd": "minimize_to_tray"})"), R"({"ok":null})");
    {
        std::lock_guard lock(h.shell.mutex);
        EXPECT_FALSE(h.shell.windows.at("main").visible);
        EXPECT_FALSE(h.shell.windows.at("main").minimized);
    }
    // Both values come from the arguments given to the Harness: --after-update is among them, and
    // nothing there asks to resume mining.
    EXPECT_EQ(send(R"({"cmd": "update_launch_state"})"),
              R"({"ok":{"after_update":true,"resume_mining":false}})");
    EXPECT_EQ(send(R"({"cmd": "open_panel", "args": {"panel": "gpus"}})"),
              R"({"err":"command open_panel missing required key title"})");

    // The loop's thread ends only after this request; without it the join below would wait for
    // good.
    ASSERT_TRUE(h.shell.request_exit(0));
    loop.join();
}

}  // namespace
}  // namespace zlv::app::shell
