// What the page's desktop commands need of the shell and the system, and their pure parts: the
// panel windows, the main window's trip to the tray, the log folder and the support report's
// description of the system.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "platform/env/env.hpp"

namespace zlv::app::shell {

inline constexpr std::string_view MAIN_WINDOW = "main";
inline constexpr std::string_view PANEL_PREFIX = "panel-";

// A window the commands open: inner size and minimum in logical pixels.
struct PanelWindowOptions {
    std::string label;
    std::string title;
    std::string url;  // an address inside the program's own pages
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t min_width = 0;
    std::uint32_t min_height = 0;
    bool decorated = false;  // false: the page draws its own title bar and buttons
    bool dark = true;
};

// The shell as the commands see it. Window calls are made on the loop's thread only (the inline
// and sync commands are there already; the async ones post()); post() and the exit calls may come
// from any thread. Failures are the shell's own texts.
class CommandShell {
public:
    virtual ~CommandShell() = default;

    // Runs `task` on the loop's thread; false when the loop no longer runs (the task is dropped).
    virtual bool post(std::function<void()> task) = 0;

    virtual bool has_window(std::string_view label) = 0;
    virtual std::expected<bool, std::string> is_minimized(std::string_view label) = 0;
    virtual std::expected<void, std::string> unminimize(std::string_view label) = 0;
    virtual std::expected<void, std::string> show(std::string_view label) = 0;
    virtual std::expected<void, std::string> focus(std::string_view label) = 0;
    virtual std::expected<void, std::string> hide(std::string_view label) = 0;
    virtual std::expected<void, std::string> minimize(std::string_view label) = 0;
    // Refused with the shell's text when the label is taken.
    virtual std::expected<void, std::string> create_window(const PanelWindowOptions& options) = 0;
    // Whether a status-notifier host shows tray icons in this session.
    virtual bool tray_host_running() = 0;

    // For the install: the process ends with status 0 five seconds from now whatever happens;
    // the loop is asked to exit (false: not delivered); the shell's clean-up, then the end.
    virtual void start_exit_watchdog() = 0;
    virtual bool request_exit(int code) = 0;
    virtual void cleanup_and_exit(int code) = 0;
};

// ---- panels ----

inline constexpr std::uint32_t PANEL_MIN_WIDTH = 360;
inline constexpr std::uint32_t PANEL_MAX_WIDTH = 1600;
inline constexpr std::uint32_t PANEL_MIN_HEIGHT = 240;
inline constexpr std::uint32_t PANEL_MAX_HEIGHT = 1200;

// Letters, digits and '-', at least one.
bool valid_panel_id(std::string_view id);
// The wanted size held inside the bounds (NaN counts as the lower bound).
std::uint32_t clamp_panel_size(double wanted, std::uint32_t low, std::uint32_t high);
// The window for a panel id that valid_panel_id accepts.
PanelWindowOptions panel_window(std::string_view id, std::string_view title, double width,
                                double height);

// On the loop's thread: brings an open panel back (restore, show, focus) or creates it.
// Failures: "unknown section {}", the shell's text of a failed focus or creation.
std::expected<void, std::string> open_panel_on_loop(CommandShell& shell, std::string_view id,
                                                    std::string_view title, double width,
                                                    double height);

// On the loop's thread: the main window to the tray (hidden), or, without a tray host to show it
// again, minimised so that it cannot be lost. Failures: "the main window is missing", "could not
// hide the window: {}".
std::expected<void, std::string> minimize_to_tray(CommandShell& shell);

// ---- the log folder ----

struct LogFolder {
    std::filesystem::path path;
    // Not empty: the per-user temporary folder is refused (another user's, or open to others),
    // and this text says why; the folder must not be opened then.
    std::string refused;
};

// The state directory, else this user's own "zlvminer" folder in the temporary folder.
LogFolder log_folder(const platform::env::Snapshot& env);
LogFolder log_folder();

// Opens a folder with the desktop's file manager; error: the handler's code and text.
struct OpenFolderError {
    int code = 0;
    std::string text;
};
using OpenFolder =
    std::function<std::expected<void, OpenFolderError>(const std::filesystem::path&)>;

// The folder made with its parents, then opened (a relative one below the current folder); its
// path as text. Failures: "could not create {}: {}", "the file manager could not open {} (code
// {})".
std::expected<std::string, std::string> open_log_folder(const LogFolder& folder,
                                                        const OpenFolder& open);

// The path as text, with U+FFFD in place of bytes that are not UTF-8.
std::string path_text(const std::filesystem::path& path);

// ---- the support report's system description ----

struct OsFacts {
    std::string product;                         // "Windows 10 Pro", "Debian GNU/Linux"
    std::optional<std::string> display_version;  // "23H2", "12"
    std::string build;                           // "22631", "6.1.0-18-amd64"
};

// "{product} {version} (build {build})", or without a version "{product} (build {build})"; a
// build above 21999 (an unsigned decimal, '+' allowed in front) turns "Windows 10" into
// "Windows 11" in the product.
std::string os_description(const OsFacts& facts);

// The facts of a Linux system: NAME ("Linux" when missing or empty) and VERSION_ID of the first
// os-release file that can be read, and the kernel release from `kernel_release_file`.
OsFacts read_os_facts(const std::filesystem::path& os_release,
                      const std::filesystem::path& fallback_os_release,
                      const std::filesystem::path& kernel_release_file);
OsFacts read_os_facts();  // /etc/os-release, /usr/lib/os-release, /proc/sys/kernel/osrelease

// The values of an os-release text: KEY=VALUE lines, values bare or in single or double quotes
// (with \" \\ \$ \` escapes in double quotes); comments and other lines are skipped.
std::optional<std::string> os_release_value(std::string_view text, std::string_view key);

// {"app_version", "os"}
json::Value support_info(const OsFacts& facts);

}  // namespace zlv::app::shell
