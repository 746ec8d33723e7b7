// Fills the program's web storage with a full day of history through the page's own
// saveHistory: the program's embedded page, served in our scheme to a window "main" with the
// program's website-data folder, with a small script beside it that fills the page's history
// (one sample every 3 s for 24 h in each of the five series) and saves it. The page's commands
// are refused here, so its start-up stops early; the program started afterwards finds the store.
// Prints one line per check and "seed: " with what the storage holds (JSON); the status is the
// number of failed checks. Run under a display by the program's smoke test.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "app/main/page_files.hpp"
#include "app/main/page_files_meta.hpp"
#include "app/shell/app.hpp"
#include "app/shell/tests/display/display_testing.hpp"

namespace {

using namespace zlv;
using app::shell::display_testing::check;
using app::shell::display_testing::failures;
using namespace std::chrono_literals;

// Runs once the page's module has run; importing the page's own script again gives that same
// module, so `page` and `saveHistory` are the page's.
constexpr std::string_view SEED_JS = R"js(
const report = (name, value) => window.__ZLV__.invoke('report', { name, value: String(value) });
addEventListener('load', async () => {
  try {
    const page = await import(document.querySelector('script[type="module"][src]').src);
    const DAY_MS = 86400000, STEP_MS = 3000, N = DAY_MS / STEP_MS;
    const now = Date.now();
    // Figures as the page samples them: hash rates and efficiencies with every digit, whole
    // temperatures, power to a tenth of a watt.
    const hashrate = (i) => 1.2e12 * (1 + 0.05 * Math.sin(i / 300)) + i * 0.37;
    const power = (i) => Math.round(3500 + 600 * Math.sin(i / 500)) / 10;
    const figures = {
      hashrate, power,
      temp: (i) => 60 + (i % 11),
      vram: (i) => 70 + (i % 7),
      efficiency: (i) => hashrate(i) / power(i),
    };
    for (const [series, figure] of Object.entries(figures)) {
      const times = [], values = [];
      for (let i = 0; i < N; i++) {
        times.push(now - (N - 1 - i) * STEP_MS);
        values.push(figure(i));
      }
      page.page.history.times[series] = times;
      page.page.history.values[series] = values;
    }
    page.saveHistory();
    const stored = localStorage.getItem('zolvaMiner.history.v1') ?? '';
    const doc = JSON.parse(stored || '{}');
    const counts = {};
    for (const series of Object.keys(figures)) counts[series] = (doc.times?.[series] ?? []).length;
    report('saved', JSON.stringify({ chars: stored.length, counts, oldest: now - (N - 1) * STEP_MS, newest: now }));
  } catch (e) {
    report('saved', JSON.stringify({ error: String(e) }));
  }
});
)js";

struct Reports {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, std::string> values;
};

}  // namespace

int main() {
    auto assets = app::shell::embedded_assets(
        app::main::page::all_files(),
        std::string_view(
            reinterpret_cast<const char*>(app::main::page::meta::script_hashes_txt.bytes.data()),
            app::main::page::meta::script_hashes_txt.bytes.size()));
    auto built = app::shell::generate_app_context(std::move(assets), {});
    if (!built) {
        std::printf("FAIL: the application record -- %s\n", built.error().c_str());
        return 1;
    }
    app::shell::AppContext& context = *built;
    Reports reports;
    app::shell::App* app_ptr = nullptr;
    auto hooks = app::shell::display_testing::hooks_for(context, app_ptr);
    hooks.serve = [&context](std::string_view path) -> std::optional<platform::shell::Asset> {
        if (path == "/zlv-history-seed.js")
            return platform::shell::Asset{std::string(SEED_JS), "text/javascript", {}};
        auto served = app::shell::serve_asset(context, path);
        if (!served) return std::nullopt;
        if (path == "/index.html")
            served->bytes.insert(served->bytes.find("</head>"),
                                 "<script src=\"/zlv-history-seed.js\"></script>");
        platform::shell::Asset asset{std::move(served->bytes), std::move(served->mime), {}};
        if (served->policy) asset.headers.emplace_back("Content-Security-Policy", *served->policy);
        return asset;
    };
    auto shell = platform::shell::create_gtk_shell(std::move(hooks));
    if (!shell) {
        std::printf("FAIL: shell -- %s\n", shell.error().text.c_str());
        return 1;
    }
    app::shell::Dispatch dispatch = [&](app::shell::Call& call) {
        if (call.name != "report") {
            call.reply.err("not in this step");
            return true;
        }
        std::lock_guard lock(reports.mutex);
        app::shell::display_testing::keep_report(call, reports.values);
        reports.changed.notify_all();
        return true;
    };
    app::shell::App app(**shell, context, {}, app::shell::default_ui_store(), dispatch);
    app_ptr = &app;
    const auto& main = context.config.main_window;
    auto made = (*shell)->create_window({main.label, main.title, app::shell::page_url(main.path),
                                         main.width, main.height, main.min_width, main.min_height});
    if (!made) check(false, "create the window", made.error().text);

    std::thread driver([&] {
        std::unique_lock lock(reports.mutex);
        const bool done =
            reports.changed.wait_for(lock, 90s, [&] { return reports.values.contains("saved"); });
        check(done, "the page saved its history");
        std::printf("seed: %s\n", done ? reports.values["saved"].c_str() : "{}");
        std::fflush(stdout);
        lock.unlock();
        (*shell)->request_exit(0);
    });
    auto code = (*shell)->run({});
    driver.join();
    check(code.has_value() && *code == 0, "the loop ended with 0");
    std::printf("%d failed\n", failures);
    return failures;
}
