#include "app/gpu_power/helper_args.hpp"

#include <chrono>

#include <fmt/format.h>

#include "common/text/hex.hpp"
#include "platform/fs/user_temp.hpp"
#include "platform/process/process.hpp"
#include "platform/thread/thread.hpp"

namespace zlv::gpu_power {

std::string encode_hex_arg(std::span<const std::uint8_t> bytes) { return hex_encode(bytes); }
std::string encode_hex_arg(std::string_view bytes) { return hex_encode(bytes); }

std::optional<std::vector<std::uint8_t>> decode_hex_arg(std::string_view text) {
    if (text.size() > MAX_HEX_ARG_CHARS || text.size() % 2 != 0) return std::nullopt;
    // A piece "+a" reads as the number a; every other piece must be two digits.
    std::string digits;
    digits.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); i += 2) {
        char a = text[i];
        char b = text[i + 1];
        if (a == '+') a = '0';
        digits.push_back(a);
        digits.push_back(b);
    }
    auto bytes = hex_decode(digits);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

std::expected<std::filesystem::path, Error> helper_temp_path(std::string_view prefix) {
    auto dir = platform::fs::user_temp_dir("zlvminer");
    if (!dir) return std::unexpected(Error{dir.error().message()});
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const long long ns =
        since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return *dir / fmt::format("{}{}-{}.json", prefix, platform::process::current_id(), ns);
}

void reap_when_done(std::shared_ptr<platform::process::Handle> helper, const char* thread_name) {
    auto reaper = platform::thread::start(
        thread_name, {}, [helper] { (void)platform::process::wait_child(*helper); });
    if (reaper) reaper->detach();
}

}  // namespace zlv::gpu_power
