// Power limits and clocks per GPU: the records that cross between the page, the window's process
// and the elevated helper, the two operations on NVML, the runner that applies a request list in
// this process or through the helper, and the helper's own side.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/gpu_power/nvml_control.hpp"
#include "common/json.hpp"

namespace zlv::gpu_power {

inline constexpr std::size_t MAX_DEVICE_REQUESTS = 16;
inline constexpr const char* APPLY_GPU_POWER_SWITCH = "--apply-gpu-power";

struct DeviceRequest {
    std::string uuid;
    std::optional<std::uint32_t> power_limit_w;
    std::optional<std::uint32_t> memory_clock_mhz;
    std::optional<std::uint32_t> core_clock_cap_mhz;
    std::optional<std::int32_t> core_offset_mhz;  // 0 counts as none

    friend bool operator==(const DeviceRequest&, const DeviceRequest&) = default;
};

struct DeviceOutcome {
    std::string uuid;
    bool ok = true;
    std::vector<std::string> messages;

    friend bool operator==(const DeviceOutcome&, const DeviceOutcome&) = default;
};

struct GpuPowerState {
    std::uint32_t index = 0;
    std::string uuid;
    std::string name;
    std::optional<double> power_limit_w;
    std::optional<double> default_limit_w;
    std::optional<double> min_limit_w;
    std::optional<double> max_limit_w;
    std::optional<double> power_draw_w;
    std::optional<std::uint32_t> memory_clock_mhz;
    std::vector<std::uint32_t> memory_clocks_mhz;
    std::optional<std::uint32_t> core_clock_mhz;
    std::optional<std::uint32_t> core_max_clock_mhz;
    std::optional<std::uint32_t> core_min_clock_mhz;
    std::optional<std::int32_t> core_offset_mhz;
    std::optional<std::int32_t> core_offset_max_mhz;
    bool power_capped = false;
    bool can_lock_memory = false;
    bool can_cap_core = false;
    bool can_offset_core = false;

    friend bool operator==(const GpuPowerState&, const GpuPowerState&) = default;
};

// ---- JSON ----

json::Value to_json(const DeviceRequest& r);
json::Value to_json(const DeviceOutcome& o);
json::Value to_json(const GpuPowerState& s);
// A list of requests: the five keys in their order, null for each absent value, compact.
std::string write_requests(std::span<const DeviceRequest> requests);
// Unknown keys are ignored; a missing or null value is absent. Error: the reader's text.
std::expected<std::vector<DeviceRequest>, Error> parse_requests(const json::Value& v);
std::expected<std::vector<DeviceOutcome>, Error> parse_outcomes(const json::Value& v);

// ---- NVML ----

std::expected<std::vector<DeviceOutcome>, Error> apply_device_requests(
    std::span<const DeviceRequest> requests);
std::expected<std::vector<GpuPowerState>, Error> read_power_states();
// The helper's apply: as apply_device_requests, owning the list.
std::expected<std::vector<DeviceOutcome>, Error> apply_power_helper(
    std::vector<DeviceRequest> requests);

// The machine's boot time in Unix seconds, rounded down to a minute, as decimal text; equal
// stamps mean the settings applied since are still in force.
std::string boot_stamp();

// ---- the runner and the helper ----

struct PowerApplyOptions {
    std::filesystem::path program;            // empty: this program's own file
    std::filesystem::path elevator;           // empty: the system's pkexec
    std::chrono::milliseconds wait{180'000};  // from the start: the prompt plus the apply
};

// Applies in this process when it is elevated, else through the elevated helper.
std::expected<std::vector<DeviceOutcome>, Error> run_power_apply(
    std::span<const DeviceRequest> requests, const PowerApplyOptions& options = {});

// The helper mode: `args` are the arguments after the switch. Returns the exit status: 0 outcomes
// written, 1 an error written, 2 unusable arguments (nothing written).
int run_power_helper(std::span<const std::string> args);

// ---- the command bodies ----

json::Value gpu_power_state_reply();
// Error: the command's error text.
std::expected<json::Value, Error> gpu_power_apply_reply(const json::Value& requests,
                                                        const PowerApplyOptions& options = {});

}  // namespace zlv::gpu_power
