// The application record: who the program is, its main window, the security policy of its pages,
// which windows may call the shell's window commands, its icon and the embedded page files.
// Built once before the shell runs; nothing in it changes afterwards.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/embed.hpp"

namespace zlv::app::shell {

inline constexpr std::string_view PRODUCT_NAME = "Zolva Miner";
inline constexpr std::string_view MAIN_LABEL = "main";
inline constexpr std::string_view PAGE_SCHEME = "zlv";
inline constexpr std::string_view PAGE_HOST = "localhost";

// The content security policy of every page; the page's script hashes join its script sources.
inline constexpr std::string_view SECURITY_POLICY =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'; connect-src 'self' "
    "ipc: "
    "http://ipc.localhost ws://localhost:1420 http://localhost:1420";

struct MainWindowConfig {
    std::string label{MAIN_LABEL};
    std::string path = "index.html";
    std::string title{PRODUCT_NAME};
    std::uint32_t width = 1080;  // inner size, logical pixels
    std::uint32_t height = 720;
    std::uint32_t min_width = 860;
    std::uint32_t min_height = 560;
    bool decorated = false;
    bool dark = true;
    bool visible = true;
};

struct AppConfig {
    std::string product_name{PRODUCT_NAME};
    std::string version;
    std::string identifier;
    MainWindowConfig main_window;
    std::string security_policy{SECURITY_POLICY};
};

// Windows labelled "main" or "panel-*" may call the window commands the page uses; others none.
struct GuiCapability {
    std::string identifier = "zolva-miner-gui";
    std::string description = "Desktop client for the Zolva miner loopback control API";
    bool allows_window(std::string_view label) const;
    // The shell commands a page may call, as the bridge names them.
    static bool grants(std::string_view command);
};

// The page's files, each Brotli-compressed, by path ("/index.html"), and the script-source
// hashes per page ("'sha256-...'").
struct EmbeddedAssets {
    std::map<std::string, std::span<const std::uint8_t>, std::less<>> files;
    std::map<std::string, std::vector<std::string>, std::less<>> script_hashes;
};

// From the embed step's files (names relative to the dist folder) and its hash list, one line
// per page: the path, then its hashes separated by spaces.
EmbeddedAssets embedded_assets(std::span<const common::EmbeddedFile> files,
                               std::string_view hash_list);

struct AppContext {
    AppConfig config;
    std::optional<std::vector<std::uint8_t>> icon_png;  // none: the windows have no default icon
    GuiCapability capability;
    EmbeddedAssets assets;
};

// The record, with the icon when its bytes are a PNG.
std::expected<AppContext, std::string> generate_app_context(EmbeddedAssets assets,
                                                            std::span<const std::uint8_t> icon_png);

// A served file: decompressed bytes, its type, and for pages the policy as header and meta tag.
struct ServedAsset {
    std::string bytes;
    std::string mime;
    std::optional<std::string> policy;  // the Content-Security-Policy of a page
};

// The Content-Type of a served file, by its name's ending.
std::string_view mime_of(std::string_view path);
// "/" serves "/index.html". None for an unknown path or bytes that do not decompress.
std::optional<ServedAsset> serve_asset(const AppContext& context, std::string_view path);
// The policy a page is served with: its script hashes added to the script sources.
std::string page_policy(const AppContext& context, std::string_view path);
// The page's address in our scheme ("zlv://localhost/index.html").
std::string page_url(std::string_view path);

}  // namespace zlv::app::shell
