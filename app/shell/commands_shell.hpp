// The page's commands inside the program: the shell as the commands see it, over the App's
// desktop shell, and the bridge's handler that hands every call to dispatch_command.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "app/shell/app.hpp"
#include "app/shell/commands.hpp"
#include "app/shell/dispatch.hpp"
#include "app/shell/ui_settings.hpp"

namespace zlv::app::shell {

// Window calls go straight to the App's shell (the commands make them on its loop's thread);
// panels load pages of our own scheme; the exit calls take the App's watchdog and its path
// through the graceful shutdown.
class AppCommandShell final : public CommandShell {
public:
    explicit AppCommandShell(App& app) : app_(app) {}

    bool post(std::function<void()> task) override;
    bool has_window(std::string_view label) override;
    std::expected<bool, std::string> is_minimized(std::string_view label) override;
    std::expected<void, std::string> unminimize(std::string_view label) override;
    std::expected<void, std::string> show(std::string_view label) override;
    std::expected<void, std::string> focus(std::string_view label) override;
    std::expected<void, std::string> hide(std::string_view label) override;
    std::expected<void, std::string> minimize(std::string_view label) override;
    // Refused with "a window with label `{}` already exists" when the label is taken.
    std::expected<void, std::string> create_window(const PanelWindowOptions& options) override;
    bool tray_host_running() override;

    void start_exit_watchdog() override;
    bool request_exit(int code) override;
    void cleanup_and_exit(int code) override;

private:
    App& app_;
};

// The bridge's handler: a name of the command table is taken and answered through the call's
// reply (now, or later from a pool thread); any other name is left to the bridge untouched.
Dispatch bridge_dispatch(Commands& commands);

// "ui_load" and "ui_save" over the "ui.json" of `store`.
void serve_ui_settings(CommandServices& services, UiStore store);

}  // namespace zlv::app::shell
