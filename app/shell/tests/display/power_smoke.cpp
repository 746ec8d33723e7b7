// The built page's "Power and clocks" panel in a real WebKit window (run under a virtual display by
// scripts/display-test.sh), its commands answered by the program's dispatcher over the fake NVML:
// the cards are drawn from the real power state, and Apply goes through the fake pkexec and the
// elevated helper into the fake's state. A small script served beside the page presses the
// buttons and reports back.
// Prints one line per check; the status is the number of failed checks.
//
//     zlv-power-smoke <ui/dist> <fake NVML library> <its driver folder> <fake pkexec> <helper>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/shell/app.hpp"
#include "app/shell/commands.hpp"
#include "app/shell/tests/display/display_testing.hpp"
#include "platform/elevation/elevation.hpp"
#include "platform/nvml/nvml.hpp"
#include "platform/shell/process.hpp"

namespace {

using namespace zlv;
using app::shell::display_testing::check;
using app::shell::display_testing::failures;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The script sets the field's value and then sends the input event itself, since a value set by
// script fires none. Without a card it stops at the missing limit field and 'done' is not sent,
// which leaves the driver to its timeout. If the success text does not appear, 'applied' carries
// the texts of the notifications shown, so the failed check tells why.
constexpr std::string_view SMOKE_JS = R"js(
const report = (name, value) => window.__ZLV__.invoke('report', { name, value: String(value) });
const until = async (test, ms) => { for (let t = 0; t < ms; t += 100) { if (test()) return true; await new Promise((r) => setTimeout(r, 100)); } return false; };
addEventListener('load', async () => {
  await until(() => document.documentElement.classList.contains('ready'), 20000);
  document.getElementById('tabSettings').click();
  const drawn = await until(() => document.querySelectorAll('#powerCards .power-card').length > 0, 20000);
  report('cards', [...document.querySelectorAll('#powerCards .power-name')].map((n) => n.textContent).join('|') || (drawn ? '' : 'none'));
  const limit = document.querySelector('.power-card .power-limit');
  limit.value = '250';
  limit.dispatchEvent(new Event('input', { bubbles: true }));
  document.getElementById('powerApply').click();
  const done = await until(() => [...document.querySelectorAll('.notification')].some((n) => n.textContent.includes('Power settings applied.')), 60000);
  report('applied', done ? 'yes' : [...document.querySelectorAll('.notification-body')].map((n) => n.textContent).join('|'));
  report('done', 'yes');
});
)js";

// A file that cannot be opened gives an empty string, not an error; a missing state file therefore
// fails its check with empty detail.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The dispatcher writes the values and wakes the driver, which reads them; both do so under the
// mutex.
struct Reports {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, std::string> values;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::printf("usage: zlv-power-smoke <dist> <fake nvml> <driver dir> <pkexec> <helper>\n");
        return 64;
    }
    const fs::path dist = argv[1];
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to the literal.
    char tmpl[] = "/tmp/zlv-power-smoke-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return 1;
    const fs::path dir = tmpl;
    const fs::path scenario = dir / "nvml.json";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // anything reads it. The limits are in milliwatts: the page's 250 W is 250000, inside the
    // range 100000 to 300000 and different from the starting 200000, so an applied change can be
    // told from none.
    std::ofstream(scenario) << R"({"devices": [{"uuid": "GPU-smoke", "name": "Smoke Card",
        "limit_min": 100000, "limit_max": 300000, "power_limit": 200000, "default_limit": 200000,
        "power_draw": 150000, "memory_clocks": [9501, 405], "graphics_clocks": [210, 2400]}]})";
    ::setenv("ZLV_FAKE_NVML", scenario.c_str(), 1);
    ::setenv("ZLV_FAKE_PKEXEC_MODE", "approve", 1);
    ::setenv("LD_LIBRARY_PATH", argv[3], 1);  // how the helper finds the fake NVML
    ::unsetenv("ZLV_FAKE_NVML_ELEVATED");
    platform::nvml::set_library_for_tests(argv[2]);
    platform::elevation::deny_elevation_for_tests(true);

    app::shell::AppContext context;
    context.assets.files.clear();
    Reports reports;
    // Null until the app is built below; the hooks keep a reference to this variable, so it must
    // be set before the loop starts delivering messages.
    app::shell::App* app_ptr = nullptr;
    auto hooks = app::shell::display_testing::hooks_for(context, app_ptr);
    const std::string policy(app::shell::SECURITY_POLICY);
    hooks.serve = [policy, dist](std::string_view path) -> std::optional<platform::shell::Asset> {
        if (path == "/zlv-smoke.js")
            return platform::shell::Asset{std::string(SMOKE_JS), "text/javascript", {}};
        // "/" becomes index.html and "/a/b.js" becomes "a/b.js". The path must begin with a slash:
        // the first character is cut off unseen, and an empty path would make substr throw.
        const std::string rel = path == "/" ? "index.html" : std::string(path.substr(1));
        // Any ".." in the path is refused, even inside a file name, and so is whatever is not a
        // regular file, such as a folder.
        if (rel.find("..") != std::string::npos || !fs::is_regular_file(dist / rel))
            return std::nullopt;
        std::string body = slurp(dist / rel);
        // Placed first in the head, the script has its load listener registered before the page's
        // load event. It is linked and not written inline, and comes from the page's own address
        // through the branch above.
        if (rel == "index.html")
            body.insert(body.find("<head>") + 6,
                        "<script src=\"/zlv-smoke.js\"></script>");
        return platform::shell::Asset{
            body, std::string(app::shell::mime_of(rel)), {{"Content-Security-Policy", policy}}};
    };
    auto shell = platform::shell::create_gtk_shell(std::move(hooks));
    if (!shell) {
        std::printf("FAIL: shell: %s\n", shell.error().text.c_str());
        return 1;
    }

    app::shell::CommandServices services;
    // The helper comes first and the pkexec program second, the reverse of their order on the
    // command line. The 60 s match the time the page's script waits for the success text.
    services.power_apply = {argv[5], argv[4], std::chrono::seconds(60)};
    // Answers with the patch it was given and stores nothing.
    services.ui_save = [](const json::Value& patch) -> std::expected<json::Value, std::string> {
        return patch;
    };
    app::shell::Commands commands(std::move(services));
    // True means that the call has been or will be answered through its reply; false leaves the
    // answer to the caller.
    app::shell::Dispatch dispatch = [&](app::shell::Call& call) {
        if (call.name == "report") {
            std::lock_guard lock(reports.mutex);
            app::shell::display_testing::keep_report(call, reports.values);
            reports.changed.notify_all();
            return true;
        }
        // The page's start stops here: no control server on this shared machine, and no update
        // check reaching out.
        if (call.name == "control_start" || call.name == "update_check") {
            call.reply.err("not in this test");
            return true;
        }
        // Must come before the moves below: for an unknown name the caller still needs the call's
        // reply to refuse it.
        if (!app::shell::find_command(call.name)) return false;
        // The arguments and the reply move into the command's call, whose callback may run after
        // this function has returned. A result becomes the page's resolved value, an error its
        // rejection text.
        app::shell::CommandCall c{
            call.name, std::move(call.args), call.window_label,
            [reply = std::move(call.reply)](app::shell::CommandResult r) mutable {
                if (r) reply.ok(*r);
                else reply.err(r.error());
            }};
        return app::shell::dispatch_command(commands, c);
    };
    app::shell::App app(**shell, context, {}, app::shell::default_ui_store(), dispatch);
    app_ptr = &app;
    auto made = (*shell)->create_window(
        {"main", "Zolva Miner", app::shell::page_url("index.html"), 1080, 720, 860, 560});
    if (!made) check(false, "create the window", made.error().text);

    std::thread driver([&] {
        std::unique_lock lock(reports.mutex);
        // The script's own waits add up to 20 + 20 + 60 = 100 s, so 120 s lets a slow or failing
        // page still send its reason. The wait gives up the mutex while it sleeps and holds it
        // again for the checks below.
        const bool done =
            reports.changed.wait_for(lock, 120s, [&] { return reports.values.contains("done"); });
        check(done, "the page ran its steps");
        check(reports.values["cards"] == "Smoke Card", "the card drawn from the power state",
              reports.values["cards"]);
        check(reports.values["applied"] == "yes", "Apply answered", reports.values["applied"]);
        // The fake keeps its state beside the scenario, in nvml.json.state. The value is looked
        // for there and not on the page, which shows that the change went the whole way through
        // the helper.
        const std::string state = slurp(scenario.string() + ".state");
        check(state.find("\"power_limit\":250000") != std::string::npos,
              "the helper set the fake's power limit", state);
        // The loop's thread may be waiting for this mutex in the dispatcher; it has to be free for
        // the loop to reach the exit request.
        lock.unlock();
        (*shell)->request_exit(0);
    });
    auto code = (*shell)->run({});
    // Joined before the folder is removed, since the driver reads the state file in it.
    driver.join();
    check(code.has_value() && *code == 0, "the loop ended with 0");
    std::error_code ec;
    // With the error code a folder that cannot be removed does not throw, and the count of failed
    // checks is still returned.
    fs::remove_all(dir, ec);
    std::printf("%d failed\n", failures);
    return failures;
}
