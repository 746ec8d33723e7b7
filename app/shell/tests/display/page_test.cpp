// Test pages of our scheme in real WebKit windows (run under a virtual display by
// scripts/display-test.sh): a rejection reaches the page as a plain string, the security policy
// blocks a remote script and a fetch to a local port and the console copy reports both, only
// "main" and "panel-*" windows may call the window commands, and a foreign document is refused
// the bridge, navigation and new windows.
// Prints one line per check; the status is the number of failed checks.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "app/shell/app.hpp"
#include "app/shell/tests/display/display_testing.hpp"
#include "platform/shell/process.hpp"

namespace {

using namespace zlv;
using app::shell::display_testing::check;
using app::shell::display_testing::failures;
using namespace std::chrono_literals;

// The serve hook looks for the literal `<head>` and puts the policy's meta tag right behind it,
// ahead of the script tag, so the policy holds before /test.js is requested. Keep that tag spelled
// as it is, without attributes.
constexpr std::string_view TEST_HTML = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>test</title>
<script src="/test.js"></script></head><body>test page</body></html>)";

// The reports are sent without waiting for their answers, and 'done' goes last: the driver takes
// it as the sign that the others are in. The 700 ms pause gives the violation events time to
// arrive. Duplicates are dropped and the rest sorted, so script-src-elem, script-src-elem,
// connect-src becomes "connect-src,script-src-elem".
constexpr std::string_view TEST_JS = R"js(
const report = (name, value) => window.__ZLV__.invoke('report', { name: name, value: String(value) });
(async () => {
  try { await window.__ZLV__.invoke('no_such_command', { a: 1 }); report('rejection', 'resolved'); }
  catch (e) { report('rejection', typeof e + ':' + e); }
  const seen = [];
  document.addEventListener('securitypolicyviolation', (e) => seen.push(e.violatedDirective));
  const remote = document.createElement('script');
  remote.src = 'http://127.0.0.1:9/remote.js';
  document.head.append(remote);
  try { await fetch('http://127.0.0.1:9110/api/v1/state'); } catch (e) {}
  await new Promise((r) => setTimeout(r, 700));
  report('policy', [...new Set(seen)].sort().join(','));  // header and meta tag each report
  try { report('window', 'ok:' + await window.__ZLV__.window.isMaximized()); }
  catch (e) { report('window', 'err:' + e); }
  report('done', 'yes');
})();
)js";

// A page that is refused the bridge cannot report through it, so it leaves its results in its own
// URL fragment, where the driver reads them with current_url. The navigation starts 100 ms after
// that; if it were let through, the fragment and the host would be gone.
constexpr std::string_view FOREIGN_HTML =
    R"(<!doctype html><html><head><title>foreign</title></head><body>
<script>
(async () => {
  const results = [];
  try { await window.__ZLV__.invoke('ui_load'); results.push('bridge-answered'); }
  catch (e) { results.push('bridge-refused'); }
  let opened = null;
  try { opened = window.open('https://example.org/popup'); } catch (e) {}
  results.push(opened ? 'open-window' : 'open-null');
  history.replaceState(null, '', '#' + results.join('.'));
  setTimeout(() => { location.href = 'https://example.org/next'; }, 100);
})();
</script></body></html>)";

// Filled by the dispatcher and the console hook, read by the driver thread; hold the mutex for any
// access to the fields below it.
struct Reports {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, std::map<std::string, std::string>> by_label;  // label -> name -> value
    std::map<std::string, std::string> console_refusals;  // label -> the copied violation lines
    // Counts each command that reaches the dispatcher once foreign_loaded is set, whatever its
    // name or window, so the expected value is 0.
    int calls_after_foreign = 0;
    bool foreign_loaded = false;

    // `ready` runs with the mutex held, so it must not lock it again. Returns false when the limit
    // passes first. The dispatcher's reports wake the wait; a copied console line does not.
    bool wait(const std::function<bool()>& ready, std::chrono::seconds limit) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, ready);
    }
};

// Runs `task` on the loop and waits for its result.
template <class T>
T on_loop(platform::shell::Shell& shell, std::function<T()> task) {
    // The posted lambda refers to `done` and `task` on this stack frame, and the blocking get()
    // keeps them alive until the loop has run it. Call it from another thread than the loop's, and
    // while the loop still runs: otherwise nobody is left to set the value and get() does not
    // return.
    std::promise<T> done;
    auto result = done.get_future();
    shell.post([&] { done.set_value(task()); });
    return result.get();
}

}  // namespace

int main() {
    app::shell::AppContext context;
    context.assets.files.clear();
    Reports reports;
    // The shell needs its hooks and the app needs the shell, so the hooks hold a reference to this
    // pointer, which is set once the app exists. That has to happen before the loop delivers a
    // page message, because the message hook dereferences it.
    app::shell::App* app_ptr = nullptr;

    auto hooks = app::shell::display_testing::hooks_for(context, app_ptr);
    // The console copy carries the policy's refusals too, which WebKit reports only in its own
    // console.
    hooks.on_console = [&reports, print = hooks.on_console](const std::string& label,
                                                            std::string line) {
        // Only the policy's lines are kept, appended because one window has several; all lines
        // still go to the earlier hook, which was copied into `print` before this one replaced it.
        if (line.starts_with("error: security policy violation: ")) {
            std::lock_guard lock(reports.mutex);
            reports.console_refusals[label] += line + "\n";
        }
        print(label, std::move(line));
    };
    // Our test pages, with the program's policy as header and meta tag.
    const std::string policy(app::shell::SECURITY_POLICY);
    hooks.serve = [policy](std::string_view path) -> std::optional<platform::shell::Asset> {
        if (path == "/test.html") {
            std::string html(TEST_HTML);
            // 6 is the length of "<head>". The policy is put into a double-quoted attribute as it
            // is, so it must not contain a double quote.
            html.insert(html.find("<head>") + 6,
                        "<meta http-equiv=\"Content-Security-Policy\" content=\"" + policy + "\">");
            return platform::shell::Asset{html, "text/html", {{"Content-Security-Policy", policy}}};
        }
        if (path == "/test.js")
            return platform::shell::Asset{std::string(TEST_JS), "text/javascript", {}};
        return std::nullopt;
    };
    auto shell = platform::shell::create_gtk_shell(std::move(hooks));
    if (!shell) {
        std::printf("FAIL: shell: %s\n", shell.error().text.c_str());
        return 1;
    }
    // Returning false leaves the answer to the caller, which rejects with "Command no_such_command
    // not found"; the page's first check depends on that. The count comes before the name is
    // looked at, so unknown commands count too.
    app::shell::Dispatch dispatch = [&](app::shell::Call& call) {
        std::lock_guard lock(reports.mutex);
        if (reports.foreign_loaded) ++reports.calls_after_foreign;
        if (call.name != "report") return false;
        const json::Value* name = call.args.find("name");
        const json::Value* value = call.args.find("value");
        if (name && value && name->as_string() && value->as_string())
            reports.by_label[call.window_label][*name->as_string()] = *value->as_string();
        reports.changed.notify_all();
        // Answered from another thread, as the service's commands will be.
        std::thread([reply = std::move(call.reply)]() mutable { reply.ok(nullptr); }).detach();
        return true;
    };
    app::shell::App app(**shell, context, {}, app::shell::default_ui_store(), dispatch);
    app_ptr = &app;

    const char* labels[] = {"main", "panel-logs", "other"};
    // A window that cannot be created is a failed check but does not end the run; the driver then
    // waits out its 60 s for the missing 'done' and goes on to the other checks.
    for (const char* label : labels) {
        auto made = (*shell)->create_window(
            {label, label, app::shell::page_url("test.html"), 640, 480, 200, 200});
        if (!made) check(false, std::string("create ") + label, made.error().text);
    }

    // run() below occupies the main thread, so the checks need a thread of their own. A failed
    // check does not return early: the exit request at the end must be reached, or the loop would
    // go on.
    std::thread driver([&] {
        bool all_done = reports.wait(
            [&] {
                for (const char* l : labels)
                    if (!reports.by_label[l].contains("done")) return false;
                return true;
            },
            60s);
        check(all_done, "every window's page ran its checks");
        {
            std::lock_guard lock(reports.mutex);
            for (const char* l : labels) {
                // operator[] makes an empty entry for a window that sent nothing, so a missing
                // report shows as a failed check with empty text.
                auto& r = reports.by_label[l];
                check(r["rejection"] == "string:Command no_such_command not found",
                      std::string(l) + ": rejection is a plain string", r["rejection"]);
                // The engine may name the refused script by either directive, so both spellings
                // pass.
                check(r["policy"] == "connect-src,script-src-elem" ||
                          r["policy"] == "connect-src,script-src",
                      std::string(l) + ": remote script and local fetch blocked", r["policy"]);
                const std::string& copied = reports.console_refusals[l];
                check(copied.find("script-src") != std::string::npos &&
                          copied.find("refused http://127.0.0.1:9/remote.js") != std::string::npos &&
                          copied.find("connect-src refused http://127.0.0.1:9110/api/v1/state") !=
                              std::string::npos,
                      std::string(l) + ": the console copy reports both refusals", copied);
            }
            check(reports.by_label["main"]["window"] == "ok:false", "main may call window commands",
                  reports.by_label["main"]["window"]);
            check(reports.by_label["panel-logs"]["window"] == "ok:false",
                  "panel-logs may call window commands", reports.by_label["panel-logs"]["window"]);
            check(reports.by_label["other"]["window"] ==
                      "err:plugin:window|is_maximized not allowed on window other",
                  "other is refused window commands", reports.by_label["other"]["window"]);
            // Set before the foreign page is loaded, so that its first command would already
            // count. The lock ends with this block: the dispatcher takes the same mutex on its
            // way, and on_loop would wait for a blocked loop.
            reports.foreign_loaded = true;
        }
        on_loop<bool>(**shell, [&] {
            return (*shell)
                ->load_foreign_html_for_test("other", std::string(FOREIGN_HTML),
                                             "http://foreign.example/")
                .has_value();
        });
        std::string url;
        // Polls for the fragment for at most 50 x 100 ms, about 5 s; a page that did not load or
        // run fails at the URL check below.
        for (int i = 0; i < 50; ++i) {
            std::this_thread::sleep_for(100ms);
            url = on_loop<std::string>(**shell,
                                       [&] { return (*shell)->current_url("other").value_or(""); });
            if (url.find('#') != std::string::npos) break;
        }
        // A denied navigation gives nothing to wait for, hence a fixed time well above the page's
        // 100 ms timer, after which the URL is read again.
        std::this_thread::sleep_for(1500ms);  // the page's navigation attempt
        url = on_loop<std::string>(**shell,
                                   [&] { return (*shell)->current_url("other").value_or(""); });
        check(url == "http://foreign.example/#bridge-refused.open-null",
              "foreign page: bridge refused, no new window, navigation denied", url);
        {
            std::lock_guard lock(reports.mutex);
            check(reports.calls_after_foreign == 0, "foreign page reached no command");
        }
        auto windows =
            on_loop<std::size_t>(**shell, [&] { return (*shell)->window_labels().size(); });
        check(windows == 3, "no window was opened by a page");
        (*shell)->request_exit(0);
    });

    auto code = (*shell)->run({});
    // The driver uses main's locals by reference and adds to the plain counter `failures`, so it
    // must have ended before the counter is used again or the locals go.
    driver.join();
    check(code.has_value() && *code == 0, "the loop ended with 0");
    std::printf("%d failed\n", failures);
    return failures;
}
