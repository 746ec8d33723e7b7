// The efficiency test's plan: what the window asks the tuner helper to do, carried as hex-encoded
// JSON on the helper's command line, and the lists of caps and offsets a test sweeps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zlv::gpu_power::tune {

inline constexpr const char* TUNE_GPU_SWITCH = "--tune-gpu";
inline constexpr std::uint16_t TUNE_CONTROL_PORT = 9110;

struct TunePlan {
    std::string uuid;
    std::string miner_key;
    std::vector<std::uint32_t> caps_mhz;
    std::vector<std::int32_t> offsets_mhz;  // not empty: offset mode
    std::optional<std::uint32_t> offset_cap_mhz;
    std::uint32_t settle_s = 0;
    std::uint32_t sample_s = 0;
    std::uint32_t confirm_s = 0;
    std::uint32_t speed_max_mhz = 0;
    std::uint32_t speed_min_mhz = 0;
    std::optional<std::uint32_t> restore_cap_mhz;
    std::optional<std::int32_t> restore_offset_mhz;
    std::uint16_t control_port = TUNE_CONTROL_PORT;

    friend bool operator==(const TunePlan&, const TunePlan&) = default;
};

// The 13 keys in declaration order, compact, absent values as null.
std::string write_plan(const TunePlan& plan);
// Strict: required keys, no key twice, every number within its field's type, nothing after the
// record but white space. The miner key goes into a request line unescaped, so only letters,
// digits and ":.-_" are accepted in it.
std::optional<TunePlan> read_plan(std::string_view text);
bool valid_miner_key(std::string_view key);

// Up to eight caps from the core clock down to half of it, highest first, on a 25-MHz grid.
std::vector<std::uint32_t> cap_steps(std::uint32_t core_mhz, std::uint32_t min_mhz);
// 0, then 100, 200, 300, then 350 to 800 in steps of 50, each at most the largest offset.
std::vector<std::int32_t> offset_steps(std::int32_t largest_mhz);

}  // namespace zlv::gpu_power::tune
