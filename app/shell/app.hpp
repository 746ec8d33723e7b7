// The desktop program around the shell: the set-up hook (window restore, tray), the tray menu,
// the exit requests held back until the graceful shutdown has run, the main window's events,
// and the page's bridge (the shell's window commands under the capability, then the program's
// command handler).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "app/shell/app_record.hpp"
#include "app/shell/dispatch.hpp"
#include "app/shell/service.hpp"
#include "app/shell/ui_settings.hpp"
#include "platform/shell/shell.hpp"

namespace zlv::app::shell {

inline constexpr std::int32_t RESTART_CODE = 2147483647;
inline constexpr std::string_view TRAY_ID = "main-tray";
inline constexpr std::chrono::milliseconds EXIT_WATCHDOG_DELAY{5000};

struct App {
    App(platform::shell::Shell& shell, AppContext context, MiningService service, UiStore store,
        Dispatch dispatch)
        : shell(shell),
          context(std::move(context)),
          service(std::move(service)),
          store(std::move(store)),
          dispatch(std::move(dispatch)) {}

    platform::shell::Shell& shell;
    AppContext context;
    MiningService service;
    UiStore store;
    Dispatch dispatch;
    std::chrono::milliseconds stop_deadline = SERVICE_STOP_DEADLINE;
    std::chrono::milliseconds watchdog_delay = EXIT_WATCHDOG_DELAY;
    // Ends the process (the watchdog, an exit the loop cannot take); tests replace it.
    std::function<void(int status)> end_process;

    // Both false at start, never reset: the shutdown runs once; exits go through once it is done.
    std::atomic<bool> shutdown_started{false};
    std::atomic<bool> exit_allowed{false};

    // Pages that listen for their window's size, by window label.
    std::mutex listeners_mutex;
    std::map<std::string, std::set<std::uint64_t>, std::less<>> resize_listeners;
    std::uint64_t next_listener = 1;
};

platform::shell::Result<void> setup_app(App& app);
void on_tray_menu_event(App& app, const std::string& item_id);
void on_run_event(App& app, platform::shell::ExitRequest& request);
void on_main_window_event(App& app, const std::string& label, platform::shell::WindowEvent event);

void begin_graceful_shutdown(App& app);
void graceful_shutdown_thread(App& app);
void exit_watchdog_thread(App& app);
// The watchdog on a thread of its own: the process ends with 0 after `watchdog_delay`.
void start_exit_watchdog(App& app);
// Ends the process now (through `end_process` when a test set it).
void end_app_process(App& app, int status);

// One message of a page of ours: {"cmd": name, "args": {...}}.
void on_page_message(App& app, const std::string& label, std::string_view message,
                     platform::shell::Reply reply);

// The script every page gets at document start: the page's global `__ZLV__` with invoke(name,
// args) and window; the drag region ([data-drag-region]) with its double-click maximize; with
// `copy_console`, the page's console lines, errors and security-policy violations go to the
// shell.
std::string bridge_script(bool copy_console);

// The shell's hooks for the pages of the record; messages go to `on_message`.
platform::shell::PageHooks page_hooks(
    const AppContext& context,
    std::function<void(const std::string&, std::string, platform::shell::Reply)> on_message,
    bool copy_console);

// Creates the record's main window and runs the loop with the handlers; the loop's code, or
// "Failed to setup app: {}" when the set-up hook failed.
std::expected<std::int32_t, std::string> run_app(App& app);

}  // namespace zlv::app::shell
