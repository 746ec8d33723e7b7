// Panels, the tray, the log folder and the support report on a shell without a display.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "app/client/client_testing.hpp"
#include "app/shell/commands.hpp"
#include "app/shell/commands_testing.hpp"

namespace {

namespace shell = zlv::app::shell;
namespace json = zlv::json;
namespace fs = std::filesystem;
using shell::testing::Caller;
using shell::testing::FakeCommandShell;
using zlv::app::client::testing::ScopedEnv;

json::Value panel_args(std::string id, std::string title, double width, double height) {
    return json::Object{{"panel", std::move(id)},
                        {"title", std::move(title)},
                        {"width", width},
                        {"height", height}};
}

using PanelFixture = shell::testing::FakeShellCommands;

TEST(OpenPanel, NewWindowClampedAndNamed) {
    struct Case {
        double width, height;
        std::uint32_t want_width, want_height;
    };
    const Case cases[] = {
        {100, 5000, 360, 1200},     {360, 240, 360, 240},     {1600, 1200, 1600, 1200},
        {1600.9, 239.9, 1600, 240}, {800.7, 600.2, 800, 600}, {-1e300, 1e300, 360, 1200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        PanelFixture f;
        EXPECT_EQ(f.caller.text("open_panel", panel_args("gpus", "Your GPUs", c.width, c.height)),
                  "null");
        std::lock_guard lock(f.fake.mutex);
        ASSERT_EQ(f.fake.windows.count("panel-gpus"), 1u);
        const shell::PanelWindowOptions& o = f.fake.windows["panel-gpus"].options;
        EXPECT_EQ(o.label, "panel-gpus");
        EXPECT_EQ(o.url, "index.html?panel=gpus");
        EXPECT_EQ(o.title, "Your GPUs - Zolva Miner");
        EXPECT_EQ(o.width, c.want_width);
        EXPECT_EQ(o.height, c.want_height);
        EXPECT_EQ(o.min_width, 360u);
        EXPECT_EQ(o.min_height, 240u);
        EXPECT_FALSE(o.decorated);
        EXPECT_TRUE(o.dark);
        EXPECT_FALSE(f.fake.off_loop_call) << "window calls belong to the loop's thread";
    }
    EXPECT_EQ(shell::clamp_panel_size(std::nan(""), 360, 1600), 360u);
}

TEST(OpenPanel, IdsOutsideTheTableOpenNothing) {
    PanelFixture f;
    for (std::string id : {"", "a b", "a/b", "a_b", "gpus?x=1", "gpu\xc3\xa9"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(f.caller.text("open_panel", panel_args(id, "t", 800, 600)),
                  "error: unknown section " + id);
    }
    for (std::string id : {"gpus", "A-9", "-"}) EXPECT_TRUE(shell::valid_panel_id(id)) << id;
    std::lock_guard lock(f.fake.mutex);
    EXPECT_TRUE(f.fake.windows.empty());
    EXPECT_TRUE(f.fake.calls.empty());
}

TEST(OpenPanel, AnOpenPanelIsBroughtBackNotDoubled) {
    PanelFixture f;
    ASSERT_EQ(f.caller.text("open_panel", panel_args("gpus", "Your GPUs", 800, 600)), "null");
    {
        std::lock_guard lock(f.fake.mutex);
        auto& w = f.fake.windows["panel-gpus"];
        w.minimized = true;
        w.visible = false;
        w.focused = false;
        f.fake.calls.clear();
    }
    EXPECT_EQ(f.caller.text("open_panel", panel_args("gpus", "Other", 1200, 900)), "null");
    std::lock_guard lock(f.fake.mutex);
    ASSERT_EQ(f.fake.windows.size(), 1u);
    const auto& w = f.fake.windows["panel-gpus"];
    EXPECT_FALSE(w.minimized);
    EXPECT_TRUE(w.visible);
    EXPECT_TRUE(w.focused);
    EXPECT_EQ(w.options.title, "Your GPUs - Zolva Miner") << "size and title stay as they are";
    EXPECT_EQ(w.options.width, 800u);
    EXPECT_EQ(f.fake.calls, (std::vector<std::string>{
                                "has_window panel-gpus", "is_minimized panel-gpus",
                                "unminimize panel-gpus", "show panel-gpus", "focus panel-gpus"}));
}

TEST(OpenPanel, ShellFailuresAreTheAnswer) {
    PanelFixture f;
    {
        std::lock_guard lock(f.fake.mutex);
        f.fake.taken.insert(
            "panel-logs");  // the shell holds the label, though it lists no window yet
    }
    EXPECT_EQ(f.caller.text("open_panel", panel_args("logs", "Logs", 800, 600)),
              "error: a window with label `panel-logs` already exists");
    ASSERT_EQ(f.caller.text("open_panel", panel_args("gpus", "GPUs", 800, 600)), "null");
    {
        std::lock_guard lock(f.fake.mutex);
        f.fake.failing = {"unminimize panel-gpus", "show panel-gpus"};  // ignored
        f.fake.windows["panel-gpus"].minimized = true;
    }
    EXPECT_EQ(f.caller.text("open_panel", panel_args("gpus", "GPUs", 800, 600)), "null");
    {
        std::lock_guard lock(f.fake.mutex);
        f.fake.failing = {"focus panel-gpus"};
    }
    EXPECT_EQ(f.caller.text("open_panel", panel_args("gpus", "GPUs", 800, 600)),
              "error: the shell failed: focus panel-gpus");
    {
        std::lock_guard lock(f.fake.mutex);
        f.fake.loop_running = false;
    }
    EXPECT_EQ(f.caller.text("open_panel", panel_args("mining", "Mining", 800, 600)),
              "error: the desktop shell is not running");
}

TEST(OpenPanel, OverlappingOpensMakeOneWindow) {
    PanelFixture f;
    std::vector<std::shared_ptr<Caller::Pending>> pending;
    for (int i = 0; i < 4; ++i) {
        pending.push_back(std::make_shared<Caller::Pending>());
        f.caller.start("open_panel", panel_args("gpus", "GPUs", 800, 600), pending.back());
    }
    for (auto& p : pending) {
        auto a = Caller::wait(*p);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->result, shell::CommandResult(json::Value()));
    }
    std::lock_guard lock(f.fake.mutex);
    EXPECT_EQ(f.fake.windows.size(), 1u);
    EXPECT_EQ(std::count(f.fake.calls.begin(), f.fake.calls.end(), "create panel-gpus"), 1);
}

TEST(MinimizeToTray, HidesWithATrayHostElseMinimises) {
    PanelFixture f;
    auto on_loop = [&] {
        return f.fake.on_loop([&] {
            auto pending = std::make_shared<Caller::Pending>();
            EXPECT_TRUE(f.caller.start("minimize_to_tray", json::Object{}, pending));
            std::lock_guard lock(pending->mutex);
            return pending->answer
                .value_or(shell::testing::Answer{std::unexpected("no answer"), {}})
                .result;
        });
    };
    EXPECT_EQ(on_loop(), shell::CommandResult(std::unexpected("the main window is missing")));
    {
        std::lock_guard lock(f.fake.mutex);
        f.fake.windows["main"] = {};
    }
    EXPECT_EQ(on_loop(), shell::CommandResult(json::Value()));
    {
        std::lock_guard lock(f.fake.mutex);
        EXPECT_FALSE(f.fake.windows["main"].visible);
        EXPECT_FALSE(f.fake.windows["main"].minimized);
        f.fake.windows["main"] = {};
        f.fake.tray_host = false;
    }
    EXPECT_EQ(on_loop(), shell::CommandResult(json::Value()));
    {
        std::lock_guard lock(f.fake.mutex);
        EXPECT_TRUE(f.fake.windows["main"].visible)
            << "without a tray icon a hidden window would be lost";
        EXPECT_TRUE(f.fake.windows["main"].minimized);
        f.fake.tray_host = true;
        f.fake.failing = {"hide main"};
    }
    EXPECT_EQ(on_loop(), shell::CommandResult(std::unexpected(
                             "could not hide the window: the shell failed: hide main")));
    std::lock_guard lock(f.fake.mutex);
    EXPECT_FALSE(f.fake.off_loop_call);
}

// ---- the log folder ----

class LogFolderTest : public ::testing::Test {
protected:
    LogFolderTest()
        : dir_(fs::path(::testing::TempDir()) /
               ("zlv-logs-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
        fs::remove_all(dir_);
    }
    ~LogFolderTest() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(LogFolderTest, StateDirectoryElseThisUsersTemporaryFolder) {
    zlv::platform::env::Snapshot with_state{{"ZLV_STATE_DIR", (dir_ / "state").string()}};
    EXPECT_EQ(shell::log_folder(with_state).path, dir_ / "state");
    EXPECT_TRUE(shell::log_folder(with_state).refused.empty());

    ScopedEnv tmp("TMPDIR", dir_.string());
    fs::create_directories(dir_);
    fs::create_directories(dir_ / "zlvminer");  // the shared name, made by anyone: never used
    const shell::LogFolder fallback = shell::log_folder(zlv::platform::env::Snapshot{});
    EXPECT_EQ(fallback.path, dir_ / ("zlvminer-" + std::to_string(::geteuid())));
    EXPECT_TRUE(fallback.refused.empty()) << fallback.refused;
    EXPECT_EQ(fs::status(fallback.path).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(LogFolderTest, AFolderOpenToOthersIsNotOpened) {
    ScopedEnv tmp("TMPDIR", dir_.string());
    const fs::path own = dir_ / ("zlvminer-" + std::to_string(::geteuid()));
    fs::create_directories(own);
    ::chmod(own.c_str(), 0777);
    const shell::LogFolder folder = shell::log_folder(zlv::platform::env::Snapshot{});
    EXPECT_EQ(folder.path, own);
    ASSERT_FALSE(folder.refused.empty());
    int opened = 0;
    auto r = shell::open_log_folder(
        folder, [&](const fs::path&) -> std::expected<void, shell::OpenFolderError> {
            ++opened;
            return {};
        });
    EXPECT_EQ(r, std::unexpected("could not create " + own.string() + ": " + folder.refused));
    EXPECT_EQ(opened, 0);
}

TEST_F(LogFolderTest, OpenCreatesThenOpensThroughTheFileManager) {
    zlv::app::daemon::DaemonState daemon;
    std::vector<fs::path> opened;
    int fail_code = 0;
    shell::CommandServices services;
    services.daemon = &daemon;
    services.log_folder = [&] { return shell::LogFolder{dir_ / "deep" / "state", {}}; };
    services.open_folder = [&](const fs::path& p) -> std::expected<void, shell::OpenFolderError> {
        EXPECT_TRUE(fs::is_directory(p)) << "made before it is opened";
        opened.push_back(p);
        if (fail_code) return std::unexpected(shell::OpenFolderError{fail_code, "no handler"});
        return {};
    };
    shell::Commands commands(std::move(services));
    Caller caller(commands);
    const std::string path = (dir_ / "deep" / "state").string();
    EXPECT_EQ(caller.text("log_folder_path"), json::quote(path));
    EXPECT_FALSE(fs::exists(dir_ / "deep")) << "asking for the path makes nothing";
    EXPECT_EQ(caller.text("open_log_folder"), json::quote(path));
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], dir_ / "deep" / "state");
    fail_code = 15;
    EXPECT_EQ(caller.text("open_log_folder"),
              "error: the file manager could not open " + path + " (code 15)");

    fs::create_directories(dir_);
    std::ofstream(dir_ / "file") << "x";
    EXPECT_TRUE(shell::open_log_folder({dir_ / "file" / "sub", {}}, services.open_folder)
                    .error()
                    .starts_with("could not create " + (dir_ / "file" / "sub").string() + ": "));
    EXPECT_EQ(shell::path_text(fs::path("/tmp/a\xff")), "/tmp/a\xef\xbf\xbd");
}

// ZLV_STATE_DIR=state: the folder lies below the current one, and the file manager, which takes
// only whole paths, is given that one.
TEST_F(LogFolderTest, ARelativeFolderIsOpenedAsAWholePath) {
    fs::create_directories(dir_);
    const fs::path relative = fs::relative(dir_, fs::current_path()) / "state";
    ASSERT_TRUE(relative.is_relative()) << relative;
    std::vector<fs::path> opened;
    auto r = shell::open_log_folder(
        {relative, {}}, [&](const fs::path& p) -> std::expected<void, shell::OpenFolderError> {
            opened.push_back(p);
            if (!p.is_absolute()) return std::unexpected(shell::OpenFolderError{5, "relative"});
            return {};
        });
    EXPECT_EQ(r, relative.string()) << "the answer is the folder as the page was told it";
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_TRUE(fs::equivalent(opened[0], dir_ / "state"));
    EXPECT_TRUE(opened[0].is_absolute());
}

// ---- the support report ----

TEST(SupportInfo, DescriptionTable) {
    struct Case {
        shell::OsFacts facts;
        std::string want;
    };
    const Case cases[] = {
        {{"Windows 10 Pro", "23H2", "22631"}, "Windows 11 Pro 23H2 (build 22631)"},
        {{"Windows 10 Pro", "23H2", "19045"}, "Windows 10 Pro 23H2 (build 19045)"},
        {{"Windows 10 Pro", std::nullopt, "22000"}, "Windows 11 Pro (build 22000)"},
        {{"Windows 10 Pro", std::nullopt, "21999"}, "Windows 10 Pro (build 21999)"},
        {{"Windows 10 Pro", std::nullopt, "+22000"}, "Windows 11 Pro (build +22000)"},
        {{"Windows 10 Pro", std::nullopt, " 22000"}, "Windows 10 Pro (build  22000)"},
        {{"Windows 10 Pro", std::nullopt, "19045"}, "Windows 10 Pro (build 19045)"},
        {{"Windows", std::nullopt, ""}, "Windows (build )"},
        {{"Windows 10 / Windows 10", std::nullopt, "99999999999999999999999"},
         "Windows 10 / Windows 10 (build 99999999999999999999999)"},
        {{"Windows 10 / Windows 10", std::nullopt, "26100"},
         "Windows 11 / Windows 11 (build 26100)"},
        {{"Debian GNU/Linux", "12", "6.1.0-18-amd64"},
         "Debian GNU/Linux 12 (build 6.1.0-18-amd64)"},
    };
    for (const auto& c : cases) EXPECT_EQ(shell::os_description(c.facts), c.want);
    EXPECT_EQ(json::write_compact(shell::support_info({"Linux", std::nullopt, "6.1"})),
              R"j({"app_version":"0.1.7","os":"Linux (build 6.1)"})j");
}

class OsRelease : public LogFolderTest {
protected:
    fs::path write(std::string name, std::string text) {
        fs::create_directories(dir_);
        std::ofstream(dir_ / name) << text;
        return dir_ / name;
    }
};

TEST_F(OsRelease, ReaderOverFixtureFiles) {
    const auto kernel = write("osrelease", "6.1.0-18-amd64\n");
    const auto debian =
        write("debian",
              "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
              "VERSION_ID=\"12\"\nVERSION=\"12 (bookworm)\"\nID=debian\n");
    const auto bare = write("bare", "# comment\nNAME=Fedora Linux\nVERSION_ID=40\n");
    const auto quoted = write("quoted", "NAME='Arch  Linux'\nBUILD_ID=rolling\n");
    const auto escaped = write("escaped", "NAME=\"Odd \\\"OS\\\" \\\\ \\$x\"\nVERSION_ID=\"\"\n");
    const auto empty_name = write("empty", "NAME=\nVERSION_ID=1\n");
    const auto missing = dir_ / "missing";

    struct Case {
        fs::path first, second;
        std::string want;
    };
    const Case cases[] = {
        {debian, missing, "Debian GNU/Linux 12 (build 6.1.0-18-amd64)"},
        {missing, bare, "Fedora Linux 40 (build 6.1.0-18-amd64)"},
        {quoted, bare, "Arch  Linux (build 6.1.0-18-amd64)"},
        {escaped, missing, "Odd \"OS\" \\ $x (build 6.1.0-18-amd64)"},
        {empty_name, missing, "Linux 1 (build 6.1.0-18-amd64)"},
        {missing, missing, "Linux (build 6.1.0-18-amd64)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first.filename().string());
        EXPECT_EQ(shell::os_description(shell::read_os_facts(c.first, c.second, kernel)), c.want);
    }
    EXPECT_EQ(shell::os_description(shell::read_os_facts(debian, missing, missing)),
              "Debian GNU/Linux 12 (build )");
}

TEST(OsFacts, ThisMachine) {
    // The kernel's own account of its release is the build.
    std::ifstream in("/proc/sys/kernel/osrelease");
    std::string release;
    std::getline(in, release);
    const shell::OsFacts facts = shell::read_os_facts();
    EXPECT_EQ(facts.build, release);
    EXPECT_FALSE(facts.product.empty());
}

}  // namespace
