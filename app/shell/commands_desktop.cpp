/*
 * Opens and restores panel windows, sends the main window to the tray, finds and opens the log
 * folder, and describes the system for the support report. No state is kept between calls: the
 * window functions act only through the CommandShell they are given and ask has_window before
 * anything else touches a window. For the log folder, log_folder yields a path or a refusal, and
 * open_log_folder checks the refusal before it touches the disk. For the report, read_os_facts
 * parses the system's files into OsFacts, os_description makes one line of them, and support_info
 * pairs that line with the program's version.
 */
#include "app/shell/commands_desktop.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <system_error>

#include "common/text/utf8.hpp"
#include "common/version.hpp"
#include "core/control/state_dir.hpp"
#include "platform/fs/fs.hpp"
#include "platform/fs/user_temp.hpp"
#include "platform/fs/whole_file.hpp"

namespace zlv::app::shell {

namespace {

// Plain ASCII ranges, so the answer does not depend on the locale. An id made of these characters
// needs no escaping in the window label or the URL query that panel_window builds.
bool panel_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// The result is a view into the caller's text, valid only as long as that text lives.
std::string_view trim(std::string_view s) {
    const auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
    };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

std::string unquote(std::string_view v) {
    // The size check keeps a lone quote from counting as both the opening and the closing one.
    if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'')
        return std::string(v.substr(1, v.size() - 2));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
        v = v.substr(1, v.size() - 2);
        std::string out;
        for (std::size_t i = 0; i < v.size(); ++i) {
            // Only these four escapes lose their backslash: a\$b gives a$b, while a\nb keeps both
            // characters. A backslash at the very end has nothing to escape and is copied.
            if (v[i] == '\\' && i + 1 < v.size() &&
                (v[i + 1] == '"' || v[i + 1] == '\\' || v[i + 1] == '$' || v[i + 1] == '`')) {
                ++i;
            }
            out.push_back(v[i]);
        }
        return out;
    }
    return std::string(v);
}

std::optional<std::string> read_text(const std::filesystem::path& path) {
    auto bytes = platform::fs::read_file(path);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

// An unsigned decimal with an optional '+' in front and nothing else, as a number when it fits.
std::optional<std::uint64_t> build_number(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, since unsigned overflow would wrap silently. With n =
        // 1844674407370955161 a next digit of 5 still passes and gives 2^64 - 1; a 6 lowers the
        // limit to 1844674407370955160 and is refused.
        if (n > (UINT64_MAX - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

}  // namespace

bool valid_panel_id(std::string_view id) {
    return !id.empty() && std::ranges::all_of(id, panel_char);
}

std::uint32_t clamp_panel_size(double wanted, std::uint32_t low, std::uint32_t high) {
    // NaN needs its own test: it fails both comparisons and would reach the cast below, which is
    // undefined for it. Infinities and oversized values are caught by the bounds, so the cast only
    // sees values between low and high and drops the fraction (640.9 gives 640).
    if (std::isnan(wanted) || wanted <= low) return low;
    if (wanted >= high) return high;
    return static_cast<std::uint32_t>(wanted);
}

PanelWindowOptions panel_window(std::string_view id, std::string_view title, double width,
                                double height) {
    PanelWindowOptions o;
    o.label = fmt::format("{}{}", PANEL_PREFIX, id);
    o.title = fmt::format("{} - Zolva Miner", title);
    o.url = fmt::format("index.html?panel={}", id);
    o.width = clamp_panel_size(width, PANEL_MIN_WIDTH, PANEL_MAX_WIDTH);
    o.height = clamp_panel_size(height, PANEL_MIN_HEIGHT, PANEL_MAX_HEIGHT);
    o.min_width = PANEL_MIN_WIDTH;
    o.min_height = PANEL_MIN_HEIGHT;
    o.decorated = false;
    o.dark = true;
    return o;
}

std::expected<void, std::string> open_panel_on_loop(CommandShell& shell, std::string_view id,
                                                    std::string_view title, double width,
                                                    double height) {
    // Must come before panel_window, which puts the id into the label and URL unescaped.
    if (!valid_panel_id(id)) return std::unexpected(fmt::format("unknown section {}", id));
    const PanelWindowOptions options = panel_window(id, title, width, height);
    if (shell.has_window(options.label)) {
        // An open panel keeps its size and title; it only comes to the front.
        if (auto minimized = shell.is_minimized(options.label); minimized && *minimized)
            (void)shell.unminimize(options.label);
        (void)shell.show(options.label);
        // Only the focus result is reported; a failed restore or show does not stop the steps
        // after it.
        return shell.focus(options.label);
    }
    return shell.create_window(options);
}

std::expected<void, std::string> minimize_to_tray(CommandShell& shell) {
    if (!shell.has_window(MAIN_WINDOW))
        return std::unexpected(std::string("the main window is missing"));
    // A hidden window without a tray icon to bring it back would be lost until the program ends.
    auto done = shell.tray_host_running() ? shell.hide(MAIN_WINDOW) : shell.minimize(MAIN_WINDOW);
    if (!done) return std::unexpected(fmt::format("could not hide the window: {}", done.error()));
    return {};
}

LogFolder log_folder(const platform::env::Snapshot& env) {
    if (auto dir = core::control::resolve_state_dir(env)) return {std::move(*dir), {}};
    // Never the shared "<tmp>/zlvminer": another user could have made it first.
    auto own = platform::fs::user_temp_dir("zlvminer");
    if (own) return {std::move(*own), {}};
    // The refused path is kept beside the reason so that open_log_folder can name it in its error.
    return {own.error().path, own.error().message()};
}

LogFolder log_folder() { return log_folder(platform::env::snapshot()); }

std::string path_text(const std::filesystem::path& path) { return zlv::utf8_lossy(path.native()); }

std::expected<std::string, std::string> open_log_folder(const LogFolder& folder,
                                                        const OpenFolder& open) {
    const std::string shown = path_text(folder.path);
    // Checked first, so that nothing is created in or below a refused folder.
    if (!folder.refused.empty())
        return std::unexpected(fmt::format("could not create {}: {}", shown, folder.refused));
    if (auto made = platform::fs::make_private_dirs(folder.path); !made)
        return std::unexpected(
            fmt::format("could not create {}: {}", shown, made.error().message()));
    // A relative state directory (ZLV_STATE_DIR=state) names a folder below the current one; the
    // file manager runs elsewhere and takes only whole paths.
    std::error_code ec;
    std::filesystem::path whole = std::filesystem::absolute(folder.path, ec);
    if (ec) whole = folder.path;
    if (auto opened = open(whole); !opened)
        return std::unexpected(fmt::format("the file manager could not open {} (code {})", shown,
                                           opened.error().code));
    // The path as it was configured, not the absolute one handed to the file manager.
    return shown;
}

std::string os_description(const OsFacts& facts) {
    std::string product = facts.product;
    // Build "22631" turns "Windows 10 Pro" into "Windows 11 Pro". A kernel release such as
    // "6.1.0-18-amd64" stops being a number at its first dot, so the product stays as it is.
    if (auto build = build_number(facts.build); build && *build > 21999) {
        constexpr std::string_view from = "Windows 10";
        constexpr std::string_view to = "Windows 11";
        for (auto at = product.find(from); at != std::string::npos;
             at = product.find(from, at + to.size()))
            product.replace(at, from.size(), to);
    }
    if (facts.display_version)
        return fmt::format("{} {} (build {})", product, *facts.display_version, facts.build);
    return fmt::format("{} (build {})", product, facts.build);
}

std::optional<std::string> os_release_value(std::string_view text, std::string_view key) {
    std::optional<std::string> found;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        const auto eq = line.find('=');
        // The whole key must match, so VERSION does not answer for VERSION_ID. The split is at the
        // first '=', which leaves later ones in the value.
        if (eq == std::string_view::npos || trim(line.substr(0, eq)) != key) continue;
        found = unquote(trim(line.substr(eq + 1)));  // a later assignment wins, as in the shell
    }
    return found;
}

OsFacts read_os_facts(const std::filesystem::path& os_release,
                      const std::filesystem::path& fallback_os_release,
                      const std::filesystem::path& kernel_release_file) {
    OsFacts facts;
    auto text = read_text(os_release);
    // The fallback is read only when the first file cannot be; a readable but empty one still
    // counts.
    if (!text) text = read_text(fallback_os_release);
    const std::string release = zlv::utf8_lossy(text.value_or(""));
    auto name = os_release_value(release, "NAME");
    facts.product = name && !name->empty() ? std::move(*name) : std::string("Linux");
    // An empty version is left unset, so os_description uses its form without one instead of
    // leaving a gap.
    if (auto version = os_release_value(release, "VERSION_ID"); version && !version->empty())
        facts.display_version = std::move(*version);
    // Keep this as one expression: trim returns a view into the temporary string, which lives only
    // until the statement ends, and utf8_lossy must read it before then.
    facts.build = zlv::utf8_lossy(trim(read_text(kernel_release_file).value_or("")));
    return facts;
}

OsFacts read_os_facts() {
    return read_os_facts("/etc/os-release", "/usr/lib/os-release", "/proc/sys/kernel/osrelease");
}

json::Value support_info(const OsFacts& facts) {
    return json::Object{{"app_version", std::string(common::VERSION)},
                        {"os", os_description(facts)}};
}

}  // namespace zlv::app::shell
