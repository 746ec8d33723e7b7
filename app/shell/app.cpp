#include "app/shell/app.hpp"

#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "app/shell/restore.hpp"
#include "platform/shell/process.hpp"
#include "platform/thread/thread.hpp"

namespace zlv::app::shell {

using platform::shell::ExitRequest;
using platform::shell::Reply;
using platform::shell::WindowEvent;

namespace {

void end(App& app, int status) {
    if (app.end_process) app.end_process(status);
    else platform::shell::exit_now(status);
}

// A thread the shutdown cannot do without: failing to start it stops the program.
void spawn_detached(App& app, const char* name, std::function<void()> body) {
    auto started = platform::thread::start(name, {}, std::move(body));
    if (!started) {
        std::fprintf(stderr, "failed to spawn thread: %s\n", started.error().c_str());
        end(app, 101);
        return;
    }
    started->detach();
}

}  // namespace

platform::shell::Result<void> setup_app(App& app) {
    auto& shell = app.shell;
    const std::string main_label(MAIN_LABEL);
    json::Value document = load_ui_settings(app.store);
    if (shell.has_window(main_label)) {
        double scale = shell.scale_factor(main_label).value_or(1.0);
        std::uint32_t width = FALLBACK_WIDTH;
        if (auto size = shell.outer_size(main_label)) width = size->width;
        std::optional<std::vector<platform::shell::Monitor>> monitors;
        if (auto m = shell.monitors()) monitors = std::move(*m);
        RestorePlan plan = plan_window_restore(document, scale, width, monitors);
        if (plan.size) (void)shell.set_size(main_label, *plan.size);
        if (plan.place == RestorePlan::Place::set)
            (void)shell.set_position(main_label, plan.position);
        if (plan.place == RestorePlan::Place::center) (void)shell.center(main_label);
        if (plan.maximize) (void)shell.maximize(main_label);
    }
    platform::shell::TrayOptions tray;
    tray.id = std::string(TRAY_ID);
    tray.items = {{"show", "Show window"}, {"quit", "Quit"}};
    if (app.context.icon_png) tray.icon_png = *app.context.icon_png;
    tray.on_menu = [&app](const std::string& id) { on_tray_menu_event(app, id); };
    if (auto made = shell.create_tray(std::move(tray)); !made) return std::unexpected(made.error());
    if (!shell.tray_host_running())
        std::fprintf(stderr,
                     "no tray host runs in this session: the tray icon shows once one starts\n");
    return {};
}

void on_tray_menu_event(App& app, const std::string& item_id) {
    const std::string main_label(MAIN_LABEL);
    if (item_id == "show") {
        if (!app.shell.has_window(main_label)) return;
        (void)app.shell.show(main_label);
        (void)app.shell.unminimize(main_label);
        (void)app.shell.focus(main_label);
    } else if (item_id == "quit") {
        if (!app.shell.request_exit(0)) {
            app.shell.cleanup();
            end(app, 0);
        }
    }
}

void on_run_event(App& app, ExitRequest& request) {
    if (app.exit_allowed.load()) return;
    if (request.code == RESTART_CODE) {
        begin_graceful_shutdown(app);
        return;
    }
    request.prevent();
    begin_graceful_shutdown(app);
}

namespace {

void store_geometry(App& app, const std::string& label) {
    auto& shell = app.shell;
    if (auto minimized = shell.is_minimized(label); minimized && *minimized) return;
    if (auto visible = shell.is_visible(label); visible && !*visible) return;
    std::lock_guard lock(ui_settings_mutex());
    json::Value document = load_ui_settings(app.store);
    platform::shell::Size size =
        shell.outer_size(label).value_or(platform::shell::Size{FALLBACK_WIDTH, FALLBACK_HEIGHT});
    std::optional<platform::shell::Position> position;
    if (auto p = shell.outer_position(label)) position = *p;
    bool maximized = shell.is_maximized(label).value_or(false);
    if (document.is_null()) document = json::Object{};
    else if (!document.is_object()) document = default_ui_settings();
    document.as_object()->set("window", window_geometry(size, position, maximized));
    (void)save_ui_settings(app.store, document);
}

void emit_resized(App& app, const std::string& label) {
    {
        std::lock_guard lock(app.listeners_mutex);
        auto it = app.resize_listeners.find(label);
        if (it == app.resize_listeners.end() || it->second.empty()) return;
    }
    auto size = app.shell.outer_size(label);
    if (!size) return;
    (void)app.shell.eval(
        label, fmt::format(
                   "window.__ZLV__ && window.__ZLV__.__emit('resized', {{width: {}, height: {}}});",
                   size->width, size->height));
}

}  // namespace

void on_main_window_event(App& app, const std::string& label, WindowEvent event) {
    if (event == WindowEvent::resized) {
        emit_resized(app, label);
        return;
    }
    if (label != MAIN_LABEL) return;
    if (event == WindowEvent::close_requested) {
        store_geometry(app, label);
    } else if (event == WindowEvent::destroyed) {
        begin_graceful_shutdown(app);
        for (const auto& other : app.shell.window_labels())
            if (other != MAIN_LABEL) (void)app.shell.close(other);
        std::lock_guard lock(app.listeners_mutex);
        app.resize_listeners.erase(label);
    }
}

void begin_graceful_shutdown(App& app) {
    if (app.shutdown_started.exchange(true)) return;
    for (const auto& label : app.shell.window_labels()) (void)app.shell.hide(label);
    spawn_detached(app, "zlv-shutdown", [&app] { graceful_shutdown_thread(app); });
}

void graceful_shutdown_thread(App& app) {
    (void)app.service.stop(app.stop_deadline);
    {
        std::lock_guard lock(ui_settings_mutex());
        json::Value document = load_ui_settings(app.store);
        json::Value* power = document.find("gpu_power");
        json::Value* open =
            power && power->is_object() ? power->find("offset_session_open") : nullptr;
        if (open && open->as_bool() && *open->as_bool()) {
            *open = false;
            (void)save_ui_settings(app.store, document);
        }
    }
    app.exit_allowed.store(true);
    start_exit_watchdog(app);
    if (!app.shell.request_exit(0)) {
        app.shell.cleanup();
        end(app, 0);
    }
}

void exit_watchdog_thread(App& app) {
    std::this_thread::sleep_for(app.watchdog_delay);
    end(app, 0);
}

void start_exit_watchdog(App& app) {
    spawn_detached(app, "zlv-exit-watch", [&app] { exit_watchdog_thread(app); });
}

void end_app_process(App& app, int status) { end(app, status); }

namespace {

void window_command(App& app, const std::string& label, const std::string& name,
                    const json::Value& args, CallReply& reply) {
    auto& shell = app.shell;
    auto done = [&](const platform::shell::Result<void>& r) {
        if (r) reply.ok(nullptr);
        else reply.err(r.error().text);
    };
    if (name == "plugin:window|minimize") return done(shell.minimize(label));
    if (name == "plugin:window|toggle_maximize" || name == "plugin:window|internal_toggle_maximize")
        return done(shell.toggle_maximize(label));
    if (name == "plugin:window|close") return done(shell.close(label));
    if (name == "plugin:window|start_dragging") return done(shell.start_dragging(label));
    if (name == "plugin:window|is_maximized") {
        auto m = shell.is_maximized(label);
        if (m) reply.ok(*m);
        else reply.err(m.error().text);
        return;
    }
    if (name == "plugin:event|listen") {
        std::lock_guard lock(app.listeners_mutex);
        std::uint64_t id = app.next_listener++;
        app.resize_listeners[label].insert(id);
        reply.ok(id);
        return;
    }
    if (name == "plugin:event|unlisten") {
        const json::Value* id = args.find("id");
        std::lock_guard lock(app.listeners_mutex);
        if (id && id->as_u64()) app.resize_listeners[label].erase(*id->as_u64());
        reply.ok(nullptr);
        return;
    }
    reply.err(fmt::format("Command {} not found", name));
}

}  // namespace

void on_page_message(App& app, const std::string& label, std::string_view message, Reply reply) {
    Call call;
    call.window_label = label;
    call.reply = CallReply(std::move(reply));
    auto parsed = json::parse(message);
    const json::Value* name = parsed ? parsed->find("cmd") : nullptr;
    if (!name || !name->as_string()) {
        call.reply.err("malformed bridge message");
        return;
    }
    call.name = *name->as_string();
    const json::Value* args = parsed->find("args");
    call.args = args && args->is_object() ? *args : json::Value(json::Object{});
    if (call.name.starts_with("plugin:")) {
        if (!app.context.capability.allows_window(label) || !GuiCapability::grants(call.name)) {
            call.reply.err(fmt::format("{} not allowed on window {}", call.name, label));
            return;
        }
        window_command(app, label, call.name, call.args, call.reply);
        return;
    }
    if (!app.dispatch || !app.dispatch(call))
        call.reply.err(fmt::format("Command {} not found", call.name));
}

platform::shell::PageHooks page_hooks(
    const AppContext& context,
    std::function<void(const std::string&, std::string, Reply)> on_message, bool copy_console) {
    platform::shell::PageHooks hooks;
    hooks.scheme = std::string(PAGE_SCHEME);
    hooks.host = std::string(PAGE_HOST);
    hooks.serve = [&context](std::string_view path) -> std::optional<platform::shell::Asset> {
        auto served = serve_asset(context, path);
        if (!served) return std::nullopt;
        platform::shell::Asset asset{std::move(served->bytes), std::move(served->mime), {}};
        if (served->policy) asset.headers.emplace_back("Content-Security-Policy", *served->policy);
        return asset;
    };
    hooks.bridge_script = bridge_script(copy_console);
    hooks.on_message = std::move(on_message);
    hooks.refused_text = err_text("this document may not use the bridge");
    hooks.dropped_text = err_text("the command ended without an answer");
    hooks.engine_console = copy_console;
    if (copy_console)
        hooks.on_console = [](const std::string& label, std::string line) {
            std::fprintf(stderr, "[page %s] %s\n", label.c_str(), line.c_str());
        };
    if (auto dir = app_data_dir()) hooks.data_dir = *dir;
    if (auto dir = app_cache_dir()) hooks.cache_dir = *dir;
    return hooks;
}

std::expected<std::int32_t, std::string> run_app(App& app) {
    const MainWindowConfig& main = app.context.config.main_window;
    if (app.context.icon_png) (void)app.shell.set_default_icon(*app.context.icon_png);
    platform::shell::WindowOptions options{
        main.label,     main.title,      page_url(main.path), main.width, main.height,
        main.min_width, main.min_height, main.decorated,      main.dark,  main.visible};
    if (auto made = app.shell.create_window(options); !made)
        return std::unexpected(
            fmt::format("error while building Zolva Miner: {}", made.error().text));
    platform::shell::LoopHandlers handlers;
    handlers.on_ready = [&app] { return setup_app(app); };
    handlers.on_window_event = [&app](const std::string& label, WindowEvent event) {
        on_main_window_event(app, label, event);
    };
    handlers.on_exit_requested = [&app](ExitRequest& request) { on_run_event(app, request); };
    auto code = app.shell.run(std::move(handlers));
    if (!code) return std::unexpected(fmt::format("Failed to setup app: {}", code.error().text));
    return *code;
}

}  // namespace zlv::app::shell
