// The desktop shell as the program sees it: windows found by label, each showing a page of our
// own scheme with a message bridge; the monitors; a tray icon with a menu; and one event loop
// whose exit requests the program may hold back. The GTK form (gtk_shell.cpp, WebKitGTK and
// Ayatana AppIndicator) is the real one; FakeShell (fake_shell.hpp) serves the handlers' tests.
// A Windows form would sit beside gtk_shell.cpp with the same interface.
//
// Sizes and positions are physical pixels of the virtual desktop. Every call except post() and
// request_exit() is made on the thread that runs the loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zlv::platform::shell {

struct Error {
    std::string text;
    const std::string& message() const { return text; }
};

template <class T>
using Result = std::expected<T, Error>;

struct Size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

struct Position {
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend bool operator==(const Position&, const Position&) = default;
};

// A whole monitor (not its work area).
struct Monitor {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct WindowOptions {
    std::string label;
    std::string title;
    std::string url;          // an address of our scheme
    std::uint32_t width = 0;  // inner size, logical pixels
    std::uint32_t height = 0;
    std::uint32_t min_width = 0;
    std::uint32_t min_height = 0;
    bool decorated = false;  // false: the page draws its own title bar
    bool dark = true;
    bool visible = true;
};

enum class WindowEvent : std::uint8_t { close_requested, destroyed, resized };

// One answer to one page message. Move-only; the first send() wins, from any thread, and the
// answer reaches the page on the loop's thread. A reply dropped unsent answers `dropped_text`.
class Reply {
public:
    using Deliver = std::function<void(std::string)>;
    Reply() = default;
    Reply(Deliver deliver, std::string dropped_text);
    Reply(Reply&&) noexcept = default;
    Reply& operator=(Reply&&) noexcept = default;
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply() = default;

    // False when this reply was already answered (or is empty).
    bool send(std::string text);

private:
    struct State;
    std::shared_ptr<State> state_;
};

struct Asset {
    std::string bytes;
    std::string mime;
    std::vector<std::pair<std::string, std::string>> headers;
};

// What the pages need from the program.
struct PageHooks {
    std::string scheme = "zlv";
    std::string host = "localhost";
    // The asset at a path ("/index.html"); none answers "not found".
    std::function<std::optional<Asset>(std::string_view path)> serve;
    // Runs at document start in the top frame of every page.
    std::string bridge_script;
    // A message from a page of our scheme, with the window's label. Messages from any other
    // document are answered `refused_text` and never reach this.
    std::function<void(const std::string& label, std::string message, Reply reply)> on_message;
    std::string refused_text;  // the reply text for a refused message
    std::string dropped_text;  // the reply text for a message nobody answered
    // A line the page wrote to its console (when the bridge script forwards it).
    std::function<void(const std::string& label, std::string line)> on_console;
    // WebKit's own console messages (its security refusals among them) on standard output.
    bool engine_console = false;
    std::filesystem::path data_dir;   // website data of every window
    std::filesystem::path cache_dir;  // the web cache
};

struct MenuItem {
    std::string id;
    std::string text;
};

struct TrayOptions {
    std::string id;
    std::vector<MenuItem> items;
    std::span<const std::uint8_t> icon_png;  // empty: no image
    std::function<void(const std::string& item_id)> on_menu;
};

// An exit request as the loop sees it; a handler may prevent it.
struct ExitRequest {
    std::optional<std::int32_t> code;
    bool prevented = false;
    void prevent() { prevented = true; }
};

struct LoopHandlers {
    // Once, when the loop runs and the windows exist; an error stops the loop.
    std::function<Result<void>()> on_ready;
    std::function<void(const std::string& label, WindowEvent event)> on_window_event;
    std::function<void(ExitRequest& request)> on_exit_requested;
};

class Shell {
public:
    virtual ~Shell() = default;

    virtual Result<void> create_window(const WindowOptions& options) = 0;
    virtual std::vector<std::string> window_labels() = 0;
    virtual bool has_window(std::string_view label) = 0;

    virtual Result<double> scale_factor(std::string_view label) = 0;
    virtual Result<Size> outer_size(std::string_view label) = 0;
    virtual Result<Position> outer_position(std::string_view label) = 0;
    virtual Result<bool> is_minimized(std::string_view label) = 0;
    virtual Result<bool> is_maximized(std::string_view label) = 0;
    virtual Result<bool> is_visible(std::string_view label) = 0;
    // The address of the document the window shows.
    virtual Result<std::string> current_url(std::string_view label) = 0;

    virtual Result<void> set_size(std::string_view label, Size size) = 0;
    virtual Result<void> set_position(std::string_view label, Position position) = 0;
    virtual Result<void> center(std::string_view label) = 0;
    virtual Result<void> maximize(std::string_view label) = 0;
    virtual Result<void> toggle_maximize(std::string_view label) = 0;
    virtual Result<void> minimize(std::string_view label) = 0;
    virtual Result<void> unminimize(std::string_view label) = 0;
    virtual Result<void> show(std::string_view label) = 0;
    virtual Result<void> hide(std::string_view label) = 0;
    virtual Result<void> focus(std::string_view label) = 0;
    virtual Result<void> close(std::string_view label) = 0;
    // Moves the window with the pointer while its button is held.
    virtual Result<void> start_dragging(std::string_view label) = 0;
    // Runs a script in the window's page (events to the page).
    virtual Result<void> eval(std::string_view label, std::string script) = 0;

    virtual Result<std::vector<Monitor>> monitors() = 0;

    // The default icon of every window, from PNG bytes; false when they cannot be read.
    virtual bool set_default_icon(std::span<const std::uint8_t> png) = 0;
    virtual Result<void> create_tray(TrayOptions options) = 0;
    // Whether a status-notifier host shows tray icons in this session.
    virtual bool tray_host_running() = 0;

    // From any thread: runs `task` on the loop's thread. False when the loop no longer runs.
    virtual bool post(std::function<void()> task) = 0;
    // From any thread: asks the loop to end with `code` (none: the loop's own request). The
    // request reaches on_exit_requested first. False when it cannot be delivered.
    virtual bool request_exit(std::optional<std::int32_t> code) = 0;
    // Runs the loop until an exit request goes through; its code (0 for none).
    virtual Result<std::int32_t> run(LoopHandlers handlers) = 0;
    // The clean-up before the process ends without the loop.
    virtual void cleanup() = 0;

    // Test hook: shows `html` in a window as a document of `base_url`, which need not be ours.
    virtual Result<void> load_foreign_html_for_test(std::string_view label, std::string html,
                                                    std::string base_url) = 0;
};

// The GTK form: gtk_init_check, one web context for all windows, our scheme served secure and
// CORS-enabled, SIGTERM and SIGINT as exit requests with code 0.
Result<std::unique_ptr<Shell>> create_gtk_shell(PageHooks hooks);

}  // namespace zlv::platform::shell
