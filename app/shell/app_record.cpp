/*
 * Turns the embedded page files into responses the shell can serve, and builds the record that
 * holds them. embedded_assets indexes the compressed files and the script hashes,
 * generate_app_context moves that index into the record and refuses one without the main page, and
 * serve_asset later looks a path up, decompresses it and attaches the policy from page_policy to
 * HTML. File keys and lookups share one form, a path with a leading slash. Decompression happens
 * on each request; nothing is cached.
 */
#include "app/shell/app_record.hpp"

#include <brotli/decode.h>

#include <fmt/format.h>

#include "app/shell/ui_settings.hpp"
#include "common/version.hpp"

namespace zlv::app::shell {
namespace {

constexpr std::uint8_t PNG_SIGNATURE[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// The whole input is offered at once, so a decoder that asks for more input has met a truncated
// stream; the loop then ends and the result is none. Bytes left over after a finished stream are
// refused too.
std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> in) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return std::nullopt;
    std::string out;
    const std::uint8_t* next_in = in.data();
    std::size_t avail_in = in.size();
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    std::uint8_t buffer[16384];
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::uint8_t* next_out = buffer;
        std::size_t avail_out = sizeof buffer;
        result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out,
                                               nullptr);
        // avail_out is what the decoder left unused: on a last pass with 9152 of the 16384 bytes
        // still free, 7232 are appended.
        out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - avail_out);
    }
    BrotliDecoderDestroyInstance(state);
    if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
    return out;
}

// The policy as a meta tag right after <head>, so it holds even where the header is not seen.
std::string with_policy_meta(std::string html, std::string_view policy) {
    // The policy sits inside a double-quoted attribute, so its text must hold no double quote; its
    // single quotes do no harm there.
    std::string meta =
        fmt::format("<meta http-equiv=\"Content-Security-Policy\" content=\"{}\">", policy);
    auto head = html.find("<head>");
    if (head == std::string::npos) return meta + html;
    // 6 is the length of "<head>". The match is literal, so a head tag with attributes takes the
    // branch above and the meta tag goes in front of the document.
    html.insert(head + 6, meta);
    return html;
}

}  // namespace

// Endings are compared with case, so "a.PNG" falls through to application/octet-stream.
std::string_view mime_of(std::string_view path) {
    auto ends = [&](std::string_view ext) { return path.ends_with(ext); };
    if (ends(".html")) return "text/html; charset=utf-8";
    if (ends(".js") || ends(".mjs")) return "text/javascript; charset=utf-8";
    if (ends(".css")) return "text/css; charset=utf-8";
    if (ends(".json")) return "application/json";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".png")) return "image/png";
    if (ends(".woff2")) return "font/woff2";
    return "application/octet-stream";
}

bool GuiCapability::allows_window(std::string_view label) const {
    return label == MAIN_LABEL || label.starts_with("panel-");
}

// Whole names are compared, so a window command added to the bridge script needs an entry here as
// well.
bool GuiCapability::grants(std::string_view command) {
    static constexpr std::string_view granted[] = {
        "plugin:window|minimize",
        "plugin:window|toggle_maximize",
        "plugin:window|internal_toggle_maximize",
        "plugin:window|close",
        "plugin:window|is_maximized",
        "plugin:window|start_dragging",
        "plugin:event|listen",
        "plugin:event|unlisten",
    };
    for (auto g : granted)
        if (g == command) return true;
    return false;
}

EmbeddedAssets embedded_assets(std::span<const common::EmbeddedFile> files,
                               std::string_view hash_list) {
    EmbeddedAssets assets;
    // The map keeps spans into the embedded bytes, which must outlive the record. Of two files
    // with the same name the first stays.
    for (const auto& f : files) assets.files.emplace("/" + std::string(f.name), f.bytes);
    while (!hash_list.empty()) {
        auto end = hash_list.find('\n');
        std::string_view line = hash_list.substr(0, end);
        hash_list = end == std::string_view::npos ? std::string_view{} : hash_list.substr(end + 1);
        std::vector<std::string> words;
        while (!line.empty()) {
            auto space = line.find(' ');
            // A space at position 0 means an empty word, so repeated spaces add nothing to the
            // list.
            if (space != 0) words.emplace_back(line.substr(0, space));
            line = space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
        }
        if (words.empty()) continue;
        std::string page = std::move(words.front());
        words.erase(words.begin());
        // The page key is taken as written, without the slash added to file names: "/index.html
        // 'sha256-a' 'sha256-b'" stores two hashes under "/index.html". A later line for the same
        // page replaces the earlier one.
        assets.script_hashes[page] = std::move(words);
    }
    return assets;
}

std::expected<AppContext, std::string> generate_app_context(
    EmbeddedAssets assets, std::span<const std::uint8_t> icon_png) {
    AppContext context;
    context.config.version = std::string(common::VERSION);
    context.config.identifier = std::string(APP_IDENTIFIER);
    // The size test must come first, because std::equal reads eight bytes of the icon. An icon
    // that fails either test is left out without an error.
    if (icon_png.size() > sizeof PNG_SIGNATURE &&
        std::equal(std::begin(PNG_SIGNATURE), std::end(PNG_SIGNATURE), icon_png.begin()))
        context.icon_png.emplace(icon_png.begin(), icon_png.end());
    context.assets = std::move(assets);
    if (!context.assets.files.contains("/" + context.config.main_window.path))
        return std::unexpected(
            fmt::format("the embedded page has no {}", context.config.main_window.path));
    return context;
}

std::string page_policy(const AppContext& context, std::string_view path) {
    std::string policy = context.config.security_policy;
    auto it = context.assets.script_hashes.find(path);
    if (it == context.assets.script_hashes.end() || it->second.empty()) return policy;
    std::string extra;
    for (const auto& h : it->second) extra += " " + h;
    constexpr std::string_view scripts = "script-src 'self'";
    // The hashes go directly behind 'self', giving "script-src 'self' 'sha256-a'; connect-src
    // ...". A policy without that exact text is returned without them.
    if (auto at = policy.find(scripts); at != std::string::npos)
        policy.insert(at + scripts.size(), extra);
    return policy;
}

std::optional<ServedAsset> serve_asset(const AppContext& context, std::string_view path) {
    if (path.empty() || path == "/") path = "/index.html";
    auto it = context.assets.files.find(path);
    if (it == context.assets.files.end()) return std::nullopt;
    auto bytes = brotli_decompress(it->second);
    if (!bytes) return std::nullopt;
    ServedAsset served{std::move(*bytes), std::string(mime_of(path)), std::nullopt};
    if (path.ends_with(".html")) {
        std::string policy = page_policy(context, path);
        // The meta tag is built from the policy before the string is moved into the response, so
        // both carry the same text.
        served.bytes = with_policy_meta(std::move(served.bytes), policy);
        served.policy = std::move(policy);
    }
    return served;
}

std::string page_url(std::string_view path) {
    // One leading slash is dropped, so "index.html" and "/index.html" give the same address.
    if (path.starts_with('/')) path.remove_prefix(1);
    return fmt::format("{}://{}/{}", PAGE_SCHEME, PAGE_HOST, path);
}

}  // namespace zlv::app::shell
