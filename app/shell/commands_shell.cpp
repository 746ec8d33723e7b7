#include "app/shell/commands_shell.hpp"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "app/shell/app_record.hpp"

namespace zlv::app::shell {

namespace {

template <class T>
std::expected<T, std::string> text_error(platform::shell::Result<T> r) {
    if (!r) return std::unexpected(std::move(r.error().text));
    if constexpr (std::is_void_v<T>) return {};
    else return std::move(*r);
}

}  // namespace

bool AppCommandShell::post(std::function<void()> task) { return app_.shell.post(std::move(task)); }

bool AppCommandShell::has_window(std::string_view label) { return app_.shell.has_window(label); }

std::expected<bool, std::string> AppCommandShell::is_minimized(std::string_view label) {
    return text_error(app_.shell.is_minimized(label));
}
std::expected<void, std::string> AppCommandShell::unminimize(std::string_view label) {
    return text_error(app_.shell.unminimize(label));
}
std::expected<void, std::string> AppCommandShell::show(std::string_view label) {
    return text_error(app_.shell.show(label));
}
std::expected<void, std::string> AppCommandShell::focus(std::string_view label) {
    return text_error(app_.shell.focus(label));
}
std::expected<void, std::string> AppCommandShell::hide(std::string_view label) {
    return text_error(app_.shell.hide(label));
}
std::expected<void, std::string> AppCommandShell::minimize(std::string_view label) {
    return text_error(app_.shell.minimize(label));
}

std::expected<void, std::string> AppCommandShell::create_window(const PanelWindowOptions& o) {
    if (app_.shell.has_window(o.label))
        return std::unexpected(fmt::format("a window with label `{}` already exists", o.label));
    platform::shell::WindowOptions options{o.label,  o.title,     page_url(o.url), o.width,
                                           o.height, o.min_width, o.min_height,    o.decorated,
                                           o.dark,   true};
    return text_error(app_.shell.create_window(options));
}

bool AppCommandShell::tray_host_running() { return app_.shell.tray_host_running(); }

void AppCommandShell::start_exit_watchdog() { shell::start_exit_watchdog(app_); }

bool AppCommandShell::request_exit(int code) { return app_.shell.request_exit(code); }

void AppCommandShell::cleanup_and_exit(int code) {
    app_.shell.cleanup();
    end_app_process(app_, code);
}

Dispatch bridge_dispatch(Commands& commands) {
    return [&commands](Call& call) {
        // An unknown name keeps its reply: the bridge answers it.
        if (!find_command(call.name)) return false;
        CommandCall taken{call.name, std::move(call.args), call.window_label,
                          [reply = std::move(call.reply)](CommandResult result) mutable {
                              if (result) reply.ok(*result);
                              else reply.err(result.error());
                          }};
        return dispatch_command(commands, taken);
    };
}

void serve_ui_settings(CommandServices& services, UiStore store) {
    auto shared = std::make_shared<const UiStore>(std::move(store));
    services.ui_load = [shared] { return load_ui_settings(*shared); };
    services.ui_save = [shared](const json::Value& patch) { return ui_save(*shared, patch); };
}

}  // namespace zlv::app::shell
