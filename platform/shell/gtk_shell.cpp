// The GTK 3 form of the shell: GtkWindow + WebKitWebView per window, one WebKitWebContext,
// Ayatana AppIndicator for the tray, and our own loop over the default main context.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libsoup/soup.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "platform/shell/shell.hpp"

namespace zlv::platform::shell {
namespace {

class GtkShell;

struct Window {
    GtkShell* shell = nullptr;
    std::string label;
    GtkWindow* gtk = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    bool minimized = false;
    int last_width = 0;
    int last_height = 0;
    bool allow_foreign_load = false;  // the test hook's one load
};

Error err(std::string text) { return Error{std::move(text)}; }

int scale_of(const Window& w) {
    return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(w.gtk)));
}

bool has_scheme(const char* uri, const std::string& scheme) {
    if (!uri) return false;
    std::string_view u(uri);
    return u.size() > scheme.size() && u.substr(0, scheme.size()) == scheme &&
           u[scheme.size()] == ':';
}

class GtkShell final : public Shell {
public:
    explicit GtkShell(PageHooks hooks) : hooks_(std::move(hooks)) {}
    ~GtkShell() override = default;

    Result<void> init();

    Result<void> create_window(const WindowOptions& options) override;
    std::vector<std::string> window_labels() override {
        std::vector<std::string> out;
        for (const auto& [label, w] : windows_) out.push_back(label);
        return out;
    }
    bool has_window(std::string_view label) override {
        return windows_.contains(std::string(label));
    }

    Result<double> scale_factor(std::string_view label) override {
        return act(label, [](Window& w) { return static_cast<double>(scale_of(w)); });
    }
    Result<Size> outer_size(std::string_view label) override {
        return act(label, [](Window& w) {
            int width = 0, height = 0;
            gtk_window_get_size(w.gtk, &width, &height);
            return Size{static_cast<std::uint32_t>(width * scale_of(w)),
                        static_cast<std::uint32_t>(height * scale_of(w))};
        });
    }
    Result<Position> outer_position(std::string_view label) override {
        return act(label, [](Window& w) {
            int x = 0, y = 0;
            gtk_window_get_position(w.gtk, &x, &y);
            return Position{x * scale_of(w), y * scale_of(w)};
        });
    }
    Result<bool> is_minimized(std::string_view label) override {
        return act(label, [](Window& w) { return w.minimized; });
    }
    Result<bool> is_maximized(std::string_view label) override {
        return act(label,
                   [](Window& w) { return static_cast<bool>(gtk_window_is_maximized(w.gtk)); });
    }
    Result<bool> is_visible(std::string_view label) override {
        return act(label, [](Window& w) {
            return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w.gtk)));
        });
    }
    Result<std::string> current_url(std::string_view label) override {
        return act(label, [](Window& w) {
            const char* uri = webkit_web_view_get_uri(w.view);
            return std::string(uri ? uri : "");
        });
    }
    // Physical pixels in, GTK's logical pixels out.
    Result<void> set_size(std::string_view label, Size size) override {
        return act(label, [&](Window& w) {
            const auto s = static_cast<std::uint32_t>(scale_of(w));
            gtk_window_resize(w.gtk, std::max<int>(1, size.width / s),
                              std::max<int>(1, size.height / s));
        });
    }
    Result<void> set_position(std::string_view label, Position p) override {
        return act(label, [&](Window& w) {
            gtk_window_move(w.gtk, p.x / scale_of(w), p.y / scale_of(w));
        });
    }
    Result<void> center(std::string_view label) override;
    Result<void> maximize(std::string_view label) override {
        return act(label, [](Window& w) { gtk_window_maximize(w.gtk); });
    }
    Result<void> toggle_maximize(std::string_view label) override {
        return act(label, [](Window& w) {
            if (gtk_window_is_maximized(w.gtk)) gtk_window_unmaximize(w.gtk);
            else gtk_window_maximize(w.gtk);
        });
    }
    Result<void> minimize(std::string_view label) override {
        return act(label, [](Window& w) { gtk_window_iconify(w.gtk); });
    }
    Result<void> unminimize(std::string_view label) override {
        return act(label, [](Window& w) { gtk_window_deiconify(w.gtk); });
    }
    Result<void> show(std::string_view label) override {
        return act(label, [](Window& w) { gtk_widget_show_all(GTK_WIDGET(w.gtk)); });
    }
    Result<void> hide(std::string_view label) override {
        return act(label, [](Window& w) { gtk_widget_hide(GTK_WIDGET(w.gtk)); });
    }
    Result<void> focus(std::string_view label) override {
        return act(label, [](Window& w) { gtk_window_present(w.gtk); });
    }
    Result<void> close(std::string_view label) override {
        return act(label, [](Window& w) { gtk_window_close(w.gtk); });
    }
    Result<void> start_dragging(std::string_view label) override;
    Result<void> eval(std::string_view label, std::string script) override {
        return act(label, [&](Window& w) {
            webkit_web_view_evaluate_javascript(w.view, script.data(),
                                                static_cast<gssize>(script.size()), nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
        });
    }
    Result<std::vector<Monitor>> monitors() override;
    bool set_default_icon(std::span<const std::uint8_t> png) override;
    Result<void> create_tray(TrayOptions options) override;
    bool tray_host_running() override;
    bool post(std::function<void()> task) override;
    bool request_exit(std::optional<std::int32_t> code) override;
    Result<std::int32_t> run(LoopHandlers handlers) override;
    // May be called from any thread when the loop cannot be reached: GTK must not be touched
    // then, and nothing of ours needs releasing (the web processes end with this one).
    void cleanup() override {}
    Result<void> load_foreign_html_for_test(std::string_view label, std::string html,
                                            std::string base_url) override {
        return act(label, [&](Window& w) {
            w.allow_foreign_load = true;
            webkit_web_view_load_html(w.view, html.c_str(), base_url.c_str());
        });
    }

    // Signal bodies.
    void on_scheme_request(WebKitURISchemeRequest* request);
    void on_message(Window& w, JSCValue* value, WebKitScriptMessageReply* reply);
    bool allow_navigation(Window& w, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
    void window_event(Window& w, WindowEvent event);
    void destroyed(Window& w);
    void deliver_exit(std::optional<std::int32_t> code);
    void tray_item(const std::string& id) {
        if (on_tray_menu_) on_tray_menu_(id);
    }
    void ready();

    PageHooks hooks_;

private:
    Result<Window*> find(std::string_view label) {
        auto it = windows_.find(std::string(label));
        if (it == windows_.end())
            return std::unexpected(err(fmt::format("no window labelled {}", label)));
        return it->second.get();
    }
    // f's result for the window, or the error that there is none.
    template <class F>
    auto act(std::string_view label, F&& f) -> Result<decltype(f(std::declval<Window&>()))> {
        auto w = find(label);
        if (!w) return std::unexpected(w.error());
        if constexpr (std::is_void_v<decltype(f(**w))>) {
            f(**w);
            return {};
        } else {
            return f(**w);
        }
    }

    WebKitWebContext* context_ = nullptr;
    std::map<std::string, std::unique_ptr<Window>> windows_;
    LoopHandlers handlers_;
    AppIndicator* indicator_ = nullptr;
    GtkWidget* tray_menu_ = nullptr;
    std::function<void(const std::string&)> on_tray_menu_;
    std::vector<std::pair<std::string, GtkWidget*>> tray_items_;
    std::atomic<bool> running_{false};
    std::atomic<bool> ended_{false};
    bool quit_ = false;
    std::int32_t exit_code_ = 0;
    std::string setup_error_;
    bool setup_failed_ = false;
};

// ---- the page ----

void scheme_request_cb(WebKitURISchemeRequest* request, gpointer self) {
    static_cast<GtkShell*>(self)->on_scheme_request(request);
}

void GtkShell::on_scheme_request(WebKitURISchemeRequest* request) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<Asset> asset;
    if (hooks_.serve) asset = hooks_.serve(path ? path : "/");
    if (!asset) {
        GError* error =
            g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path ? path : "");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    GBytes* bytes = g_bytes_new(asset->bytes.data(), asset->bytes.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
    webkit_uri_scheme_response_set_content_type(response, asset->mime.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", asset->mime.c_str());
    for (const auto& [name, value] : asset->headers)
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

gboolean message_cb(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->shell->on_message(*w, value, reply);
    return TRUE;
}

void console_cb(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    auto* w = static_cast<Window*>(data);
    if (!w->shell->hooks_.on_console ||
        !has_scheme(webkit_web_view_get_uri(w->view), w->shell->hooks_.scheme))
        return;
    char* text = jsc_value_to_string(value);
    w->shell->hooks_.on_console(w->label, text ? text : "");
    g_free(text);
}

struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    std::string text;
};

gboolean return_reply(gpointer data) {
    std::unique_ptr<PendingReply> p(static_cast<PendingReply*>(data));
    JSCValue* v = jsc_value_new_string(p->context, p->text.c_str());
    webkit_script_message_reply_return_value(p->reply, v);
    g_object_unref(v);
    g_object_unref(p->context);
    webkit_script_message_reply_unref(p->reply);
    return G_SOURCE_REMOVE;
}

void GtkShell::on_message(Window& w, JSCValue* value, WebKitScriptMessageReply* reply) {
    webkit_script_message_reply_ref(reply);
    JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    // Every reply goes back through the main context, whichever thread answers, exactly once.
    Reply answer(
        [reply, context](std::string text) {
            g_idle_add_full(G_PRIORITY_DEFAULT, return_reply,
                            new PendingReply{reply, context, std::move(text)}, nullptr);
        },
        hooks_.dropped_text);
    // Only documents of our own scheme reach the program.
    if (!has_scheme(webkit_web_view_get_uri(w.view), hooks_.scheme) || !hooks_.on_message) {
        answer.send(hooks_.refused_text);
        return;
    }
    char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
    std::string message = text ? text : "";
    g_free(text);
    hooks_.on_message(w.label, std::move(message), std::move(answer));
}

gboolean decide_policy_cb(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
    auto* w = static_cast<Window*>(data);
    return w->shell->allow_navigation(*w, decision, type) ? FALSE : TRUE;
}

bool GtkShell::allow_navigation(Window& w, WebKitPolicyDecision* decision,
                                WebKitPolicyDecisionType type) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return true;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return false;
    }
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    if (has_scheme(uri, hooks_.scheme)) return true;
    if (w.allow_foreign_load) {
        w.allow_foreign_load = false;
        return true;
    }
    webkit_policy_decision_ignore(decision);
    return false;
}

GtkWidget* create_cb(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// ---- windows ----

gboolean delete_cb(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->shell->window_event(*w, WindowEvent::close_requested);
    return FALSE;  // the close goes ahead
}

void destroy_cb(GtkWidget*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->shell->destroyed(*w);
}

gboolean state_cb(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    return FALSE;
}

gboolean configure_cb(GtkWidget*, GdkEventConfigure* event, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (event->width != w->last_width || event->height != w->last_height) {
        w->last_width = event->width;
        w->last_height = event->height;
        w->shell->window_event(*w, WindowEvent::resized);
    }
    return FALSE;
}

void GtkShell::window_event(Window& w, WindowEvent event) {
    if (handlers_.on_window_event) handlers_.on_window_event(w.label, event);
}

void GtkShell::destroyed(Window& w) {
    std::string label = w.label;
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    std::unique_ptr<Window> owned = std::move(it->second);
    windows_.erase(it);
    if (handlers_.on_window_event) handlers_.on_window_event(label, WindowEvent::destroyed);
    g_object_unref(owned->content);
    // The last window gone: the loop's own exit request.
    if (windows_.empty()) request_exit(std::nullopt);
}

Result<void> GtkShell::create_window(const WindowOptions& options) {
    if (windows_.contains(options.label))
        return std::unexpected(err(fmt::format("a window labelled {} exists", options.label)));
    auto w = std::make_unique<Window>();
    w->shell = this;
    w->label = options.label;
    w->content = webkit_user_content_manager_new();
    WebKitUserScript* script =
        webkit_user_script_new(hooks_.bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(w->content, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(w->content, "zlv",
                                                                           nullptr);
    webkit_user_content_manager_register_script_message_handler(w->content, "zlvconsole");
    g_signal_connect(w->content, "script-message-with-reply-received::zlv", G_CALLBACK(message_cb),
                     w.get());
    g_signal_connect(w->content, "script-message-received::zlvconsole", G_CALLBACK(console_cb),
                     w.get());

    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                           "user-content-manager", w->content, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(w->view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    if (hooks_.engine_console) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(decide_policy_cb), w.get());
    g_signal_connect(w->view, "create", G_CALLBACK(create_cb), w.get());

    w->gtk = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(w->gtk, options.title.c_str());
    gtk_window_set_decorated(w->gtk, options.decorated);
    gtk_window_set_default_size(w->gtk, static_cast<int>(options.width),
                                static_cast<int>(options.height));
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(options.min_width);
    hints.min_height = static_cast<int>(options.min_height);
    gtk_window_set_geometry_hints(w->gtk, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_widget_set_size_request(GTK_WIDGET(w->view), static_cast<int>(options.min_width),
                                static_cast<int>(options.min_height));
    gtk_container_add(GTK_CONTAINER(w->gtk), GTK_WIDGET(w->view));
    g_signal_connect(w->gtk, "delete-event", G_CALLBACK(delete_cb), w.get());
    g_signal_connect(w->gtk, "destroy", G_CALLBACK(destroy_cb), w.get());
    g_signal_connect(w->gtk, "window-state-event", G_CALLBACK(state_cb), w.get());
    g_signal_connect(w->gtk, "configure-event", G_CALLBACK(configure_cb), w.get());
    if (options.dark)
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE,
                     nullptr);

    webkit_web_view_load_uri(w->view, options.url.c_str());
    Window* raw = w.get();
    windows_.emplace(options.label, std::move(w));
    if (options.visible) {
        gtk_widget_show_all(GTK_WIDGET(raw->gtk));
        gtk_window_present(raw->gtk);
    }
    return {};
}

Result<void> GtkShell::center(std::string_view label) {
    auto w = find(label);
    if (!w) return std::unexpected(w.error());
    GdkDisplay* display = gdk_display_get_default();
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET((*w)->gtk));
    GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk)
                              : gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return std::unexpected(err("no monitor"));
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    int width = 0, height = 0;
    gtk_window_get_size((*w)->gtk, &width, &height);
    gtk_window_move((*w)->gtk, area.x + (area.width - width) / 2,
                    area.y + (area.height - height) / 2);
    return {};
}

Result<void> GtkShell::start_dragging(std::string_view label) {
    auto w = find(label);
    if (!w) return std::unexpected(w.error());
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return std::unexpected(err("no pointer"));
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag((*w)->gtk, 1, x, y, GDK_CURRENT_TIME);
    return {};
}

Result<std::vector<Monitor>> GtkShell::monitors() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::unexpected(err("no display"));
    std::vector<Monitor> out;
    int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i) {
        GdkMonitor* m = gdk_display_get_monitor(display, i);
        GdkRectangle r;
        gdk_monitor_get_geometry(m, &r);
        int s = gdk_monitor_get_scale_factor(m);
        out.push_back(Monitor{r.x * s, r.y * s, static_cast<std::uint32_t>(r.width * s),
                              static_cast<std::uint32_t>(r.height * s)});
    }
    return out;
}

GdkPixbuf* pixbuf_from_png(std::span<const std::uint8_t> png) {
    if (png.empty()) return nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return nullptr;
    GdkPixbuf* pixbuf = nullptr;
    if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        if (pixbuf) g_object_ref(pixbuf);
    } else {
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    return pixbuf;
}

bool GtkShell::set_default_icon(std::span<const std::uint8_t> png) {
    GdkPixbuf* pixbuf = pixbuf_from_png(png);
    if (!pixbuf) return false;
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
    return true;
}

// ---- tray ----

void tray_item_cb(GtkMenuItem* item, gpointer data) {
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "zlv-item-id"));
    static_cast<GtkShell*>(data)->tray_item(id ? id : "");
}

Result<void> GtkShell::create_tray(TrayOptions options) {
    if (indicator_) return std::unexpected(err("a tray icon exists"));
    // The indicator takes its image from a file in the user's runtime folder, named by its
    // absolute path. No icon theme path: without a tray host the library falls back to a status
    // icon, and that fallback walks past the end of GTK's icon search path when it looks for a
    // theme path there (a crash some seconds after the start). An absolute icon name skips it.
    std::string icon_path;
    if (!options.icon_png.empty()) {
        std::string icon_dir = std::string(g_get_user_runtime_dir()) + "/" + options.id;
        if (g_mkdir_with_parents(icon_dir.c_str(), 0700) == 0) {
            std::string path = icon_dir + "/" + options.id + "-icon.png";
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(options.icon_png.data()),
                      static_cast<std::streamsize>(options.icon_png.size()));
            out.close();
            if (out.good()) icon_path = path;
        }
    }
    indicator_ = app_indicator_new(options.id.c_str(), icon_path.c_str(),
                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator_) return std::unexpected(err("the tray icon could not be created"));
    tray_menu_ = gtk_menu_new();
    for (const auto& item : options.items) {
        GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
        g_object_set_data_full(G_OBJECT(widget), "zlv-item-id", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(widget, "activate", G_CALLBACK(tray_item_cb), this);
        gtk_menu_shell_append(GTK_MENU_SHELL(tray_menu_), widget);
        tray_items_.emplace_back(item.id, widget);
    }
    gtk_widget_show_all(tray_menu_);
    app_indicator_set_menu(indicator_, GTK_MENU(tray_menu_));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    on_tray_menu_ = std::move(options.on_menu);
    return {};
}

bool GtkShell::tray_host_running() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    GVariant* result = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
        G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    bool owned = false;
    if (result) {
        gboolean b = FALSE;
        g_variant_get(result, "(b)", &b);
        owned = b;
        g_variant_unref(result);
    }
    g_object_unref(bus);
    return owned;
}

// ---- the loop ----

struct Task {
    std::function<void()> body;
};

gboolean run_task(gpointer data) {
    std::unique_ptr<Task> task(static_cast<Task*>(data));
    task->body();
    return G_SOURCE_REMOVE;
}

bool GtkShell::post(std::function<void()> task) {
    if (ended_) return false;
    // Always deferred, also from the loop's own thread: no handler runs inside another.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new Task{std::move(task)}, nullptr);
    return true;
}

bool GtkShell::request_exit(std::optional<std::int32_t> code) {
    if (!running_ || ended_) return false;
    return post([this, code] { deliver_exit(code); });
}

void GtkShell::deliver_exit(std::optional<std::int32_t> code) {
    if (quit_) return;
    ExitRequest request{code};
    if (handlers_.on_exit_requested) handlers_.on_exit_requested(request);
    if (request.prevented) return;
    exit_code_ = code.value_or(0);
    quit_ = true;
}

gboolean exit_signal_cb(gpointer data) {
    static_cast<GtkShell*>(data)->request_exit(0);
    return G_SOURCE_CONTINUE;
}

void GtkShell::ready() {
    if (!handlers_.on_ready) return;
    if (auto r = handlers_.on_ready(); !r) {
        setup_failed_ = true;
        setup_error_ = r.error().text;
        quit_ = true;
    }
}

Result<std::int32_t> GtkShell::run(LoopHandlers handlers) {
    handlers_ = std::move(handlers);
    running_ = true;
    g_unix_signal_add(SIGTERM, exit_signal_cb, this);
    g_unix_signal_add(SIGINT, exit_signal_cb, this);
    post([this] { ready(); });
    while (!quit_) g_main_context_iteration(nullptr, TRUE);
    ended_ = true;
    running_ = false;
    if (setup_failed_) return std::unexpected(err(setup_error_));
    return exit_code_;
}

Result<void> GtkShell::init() {
    int argc = 0;
    char** argv = nullptr;
    if (!gtk_init_check(&argc, &argv))
        return std::unexpected(err("GTK could not be initialised (no display?)"));
    WebKitWebsiteDataManager* data =
        webkit_website_data_manager_new("base-data-directory", hooks_.data_dir.c_str(),
                                        "base-cache-directory", hooks_.cache_dir.c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    if (!context_) return std::unexpected(err("the web view runtime could not be set up"));
    webkit_web_context_register_uri_scheme(context_, hooks_.scheme.c_str(), scheme_request_cb, this,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, hooks_.scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, hooks_.scheme.c_str());
    return {};
}

}  // namespace

Result<std::unique_ptr<Shell>> create_gtk_shell(PageHooks hooks) {
    auto shell = std::make_unique<GtkShell>(std::move(hooks));
    if (auto r = shell->init(); !r) return std::unexpected(r.error());
    return std::unique_ptr<Shell>(std::move(shell));
}

}  // namespace zlv::platform::shell
