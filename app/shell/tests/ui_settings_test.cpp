#include "app/shell/ui_settings.hpp"

#include <thread>
#include <vector>

#include "app/shell/commands_shell.hpp"
#include "app/shell/tests/shell_testing.hpp"

namespace zlv::app::shell {
namespace {

using namespace testing;

json::Value parse(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : json::Value();
}

TEST(UiSettingsFile, TextMatchesPythonJsonDumps) {
    auto dir = fresh_dir("ui-dumps");
    auto store = store_in(dir);
    const char* documents[] = {
        R"({"version": 1, "selected_device": null, "window": null})",
        R"({"window": {"y": -20, "x": 120, "width": 1080, "maximized": false, "height": 720}, "b": [], "a": {}})",
        R"({"z": [1, [2, [3, {}]], {"k": "v"}], "name": "Grüße \"quoted\" \\ /\u0001 漢字", "n": -7})",
        R"([3, {"b": 1, "a": 2}, "x", true, null])",
        R"({"paused_gpus": ["PCI:0000:01:00.0", "PCI:0000:02:00.0"], "settings": {"worker": "rig", "stats_interval_ms": 1500}})",
    };
    const std::string oracle =
        "import json, sys\n"
        "sys.stdout.write(json.dumps(json.load(open(sys.argv[1], encoding='utf-8')), indent=2, "
        "sort_keys=True, "
        "ensure_ascii=False))\n";
    for (const char* text : documents) {
        ASSERT_TRUE(save_ui_settings(store, parse(text)));
        std::string file = slurp(dir / "org.zlvminer.gui" / "ui.json");
        EXPECT_EQ(file, python(oracle, text)) << text;
        EXPECT_FALSE(file.ends_with("\n"));
    }
}

TEST(UiSettingsFile, NumbersKeepTheirText) {
    auto dir = fresh_dir("ui-numbers");
    auto store = store_in(dir);
    auto path = dir / "org.zlvminer.gui" / "ui.json";
    spit(path, R"({"chart_range": "5m", "scale": 1.5e3, "big": 18446744073709551616})");
    auto saved = ui_save(store, parse(R"({"note": 2.50})"));
    ASSERT_TRUE(saved) << saved.error();
    std::string file = slurp(path);
    EXPECT_NE(file.find("\"scale\": 1.5e3"), std::string::npos) << file;
    EXPECT_NE(file.find("\"big\": 18446744073709551616"), std::string::npos) << file;
    EXPECT_NE(file.find("\"note\": 2.50"), std::string::npos) << file;
    EXPECT_EQ(load_ui_settings(store).find("scale")->as_number()->text(), "1.5e3");
}

struct SaveCase {
    const char* name;
    const char* before;  // nullptr: no file
    const char* patch;
    const char* after;  // the document saved and replied
};

TEST(UiSettingsFile, UiSaveMergesTopLevelKeys) {
    const SaveCase cases[] = {
        {"no file", nullptr, R"({"chart_range": "1h"})",
         R"({"chart_range": "1h", "selected_device": null, "version": 1, "window": null})"},
        {"settings replaced whole",
         R"({"version": 1, "settings": {"pool_url": "p", "pool_preset": "x", "wallet": "w", "worker": "a", "target_mode": "scaled", "hash_unit": "auto", "stats_interval_ms": 1500, "start_minimized": false, "first_run_done": true}})",
         R"({"settings": {"worker": "rig-2"}})",
         R"({"settings": {"worker": "rig-2"}, "version": 1})"},
        {"list patch merges nothing", R"({"b": 2, "a": 1})", R"([1, 2])", R"({"a": 1, "b": 2})"},
        {"number patch merges nothing", R"({"b": 2, "a": 1})", "7", R"({"a": 1, "b": 2})"},
        {"null stored", R"({"gpu_power": {"auto_apply": true}, "version": 1})",
         R"({"gpu_power": null})", R"({"gpu_power": null, "version": 1})"},
        {"unknown key kept", R"({"note": "mine", "version": 1})", R"({"chart_range": "6h"})",
         R"({"chart_range": "6h", "note": "mine", "version": 1})"},
        {"array document replaced by the default", R"([1, 2, 3])", R"({"a": true})",
         R"({"a": true, "selected_device": null, "version": 1, "window": null})"},
        {"byte-order mark counts as no file", "\xEF\xBB\xBF{\"version\": 5}", R"({})",
         R"({"selected_device": null, "version": 1, "window": null})"},
        {"trailing comma counts as no file", R"({"version": 5,})", R"({})",
         R"({"selected_device": null, "version": 1, "window": null})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto dir = fresh_dir("ui-save");
        auto store = store_in(dir);
        auto path = dir / "org.zlvminer.gui" / "ui.json";
        if (c.before) spit(path, c.before);
        auto saved = ui_save(store, parse(c.patch));
        ASSERT_TRUE(saved) << saved.error();
        std::string expected = json::write_pretty(parse(c.after), json::KeyOrder::sorted);
        EXPECT_EQ(json::write_pretty(*saved, json::KeyOrder::sorted), expected);
        EXPECT_EQ(slurp(path), expected);
    }
}

TEST(UiSettingsFile, LoadWithoutFileGivesTheDefaultInItsOrder) {
    auto dir = fresh_dir("ui-load");
    auto store = store_in(dir);
    EXPECT_EQ(json::write_compact(load_ui_settings(store), json::KeyOrder::as_given),
              R"({"version":1,"selected_device":null,"window":null})");
    EXPECT_TRUE(std::filesystem::is_directory(dir / "org.zlvminer.gui"));
}

TEST(UiSettingsFile, FailedWriteKeepsTheOldFileAndSaysWhere) {
    auto dir = fresh_dir("ui-unwritable");
    auto store = store_in(dir);
    auto path = dir / "org.zlvminer.gui" / "ui.json";
    spit(path, R"({"version": 1, "keep": true})");
    // Tests run as root, where permissions do not stop a write: the file seam fails instead.
    store.write = [](const std::filesystem::path& p,
                     std::string_view) -> std::expected<void, zlv::platform::fs::FileError> {
        return std::unexpected(zlv::platform::fs::FileError{
            p, std::make_error_code(std::errc::read_only_file_system)});
    };
    auto saved = ui_save(store, parse(R"({"chart_range": "1h"})"));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "could not write " + path.string() + ": " +
                                 std::make_error_code(std::errc::read_only_file_system).message());
    EXPECT_EQ(slurp(path), R"({"version": 1, "keep": true})");
}

TEST(UiSettingsFile, UnresolvableFolderFailsTheSave) {
    UiStore store = default_ui_store();
    store.config_dir = [] {
        return std::expected<std::filesystem::path, std::string>(std::unexpected("no HOME"));
    };
    auto saved = ui_save(store, json::Object{});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "could not resolve the config directory: no HOME");
}

// Two writers of one process (the page's saves and the shutdown thread) each add their own key:
// with one lock over every load-modify-save, no change is lost and no write collides on the
// shared temporary name.
TEST(UiSettingsFile, ConcurrentSavesLoseNothing) {
    auto dir = fresh_dir("ui-concurrent");
    auto store = store_in(dir);
    constexpr int per_thread = 40;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                json::Object patch;
                patch.set("k" + std::to_string(t) + "_" + std::to_string(i), i);
                if (!ui_save(store, patch)) ++failures;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    auto document = load_ui_settings(store);
    ASSERT_TRUE(document.is_object());
    EXPECT_EQ(document.as_object()->size(), 3u + 3u * per_thread);
}

TEST(UiCommands, LoadAndSaveThroughTheDispatcher) {
    auto dir = fresh_dir("ui-commands");
    CommandServices services;
    serve_ui_settings(services, store_in(dir));
    Commands commands(std::move(services));
    auto dispatch = bridge_dispatch(commands);
    std::vector<std::string> replies;
    auto call = [&](std::string name, json::Value args) {
        Call c{std::move(name), std::move(args), "main",
               CallReply(platform::shell::Reply(
                   [&](std::string t) { replies.push_back(std::move(t)); }, "dropped"))};
        return dispatch(c);
    };
    EXPECT_TRUE(call("ui_save", json::Object{}));
    EXPECT_EQ(replies.back(), R"({"err":"command ui_save missing required key patch"})");
    EXPECT_TRUE(call("ui_save", parse(R"({"patch": {"chart_range": "1h"}})")));
    EXPECT_EQ(replies.back(),
              R"({"ok":{"chart_range":"1h","selected_device":null,"version":1,"window":null}})");
    EXPECT_TRUE(call("ui_load", json::Object{}));
    EXPECT_EQ(replies.back(),
              R"({"ok":{"chart_range":"1h","selected_device":null,"version":1,"window":null}})");
    std::size_t before = replies.size();
    EXPECT_FALSE(call("Ui_load", json::Object{}));
    // Not handled: the call comes back unanswered (its reply, dropped here, says so).
    EXPECT_EQ(replies.size(), before + 1);
    EXPECT_EQ(replies.back(), "dropped");
}

}  // namespace
}  // namespace zlv::app::shell
