// What the window's process and an elevated helper of the same program exchange: a JSON request
// as hex text on the command line, and a result or status file in the user's own temporary folder.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/gpu_power/nvml_control.hpp"
#include "platform/process/process.hpp"

namespace zlv::gpu_power {

inline constexpr std::size_t MAX_HEX_ARG_CHARS = 65'536;
inline constexpr const char* POWER_FILE_PREFIX = "zlv-gpu-power-";
inline constexpr const char* TUNE_FILE_PREFIX = "zlv-gpu-tune-";

std::string encode_hex_arg(std::span<const std::uint8_t> bytes);
std::string encode_hex_arg(std::string_view bytes);
// At most 65,536 digits, an even number of them, nothing trimmed; a piece may begin with "+".
std::optional<std::vector<std::uint8_t>> decode_hex_arg(std::string_view text);

// "<the user's temporary folder>/<prefix><pid>-<nanoseconds since 1970>.json"; the folder is made
// when missing (private to the user), the file is not.
std::expected<std::filesystem::path, Error> helper_temp_path(std::string_view prefix);

// A helper left running is our own child: a detached thread named `thread_name` waits for it, so
// no zombie stays behind.
void reap_when_done(std::shared_ptr<platform::process::Handle> helper, const char* thread_name);

}  // namespace zlv::gpu_power
