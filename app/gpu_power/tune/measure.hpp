// Measuring one step of the efficiency test: apply a cap and offset, let the GPU settle, sample
// the GPU's clock and power and the miner's hash rate and counters, and judge the step. The
// helper's surroundings (clock, sleep, the cancel marker, NVML, the control API's transport, the
// status file) come in through TuneEnv, so a whole run can go by in virtual time.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/gpu_power/nvml_control.hpp"
#include "app/gpu_power/tune/plan.hpp"
#include "app/gpu_power/tune/status.hpp"

namespace zlv::gpu_power::tune {

using Clock = std::chrono::steady_clock;

struct TuneEnv {
    std::function<Clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> sleep;
    std::function<bool(const std::filesystem::path&)> marker_present;
    std::function<void(const std::filesystem::path&)> remove_marker;
    std::function<std::expected<NvmlControlApi, Error>()> load_nvml;
    // Sends the whole request text to 127.0.0.1:port and answers the whole reply.
    std::function<std::expected<std::string, std::string>(std::uint16_t port,
                                                          std::string_view request)>
        transport;
    // The control API's bearer token, read afresh on every call.
    std::function<std::expected<std::string, std::string>()> control_token;
    // Never fails; a failed write leaves the older status in place.
    std::function<void(const std::filesystem::path&, const TuneStatus&)> write_status;
};

// Plain TCP to 127.0.0.1: 2-s connect, 3000-ms receive time-out, read until the server closes;
// the reply must be UTF-8.
std::expected<std::string, std::string> tcp_transport(std::uint16_t port, std::string_view request);

struct Counters {
    std::uint64_t accepted = 0;
    std::uint64_t rejected = 0;
    std::uint64_t checked = 0;
    std::uint64_t bad_results = 0;
    friend bool operator==(const Counters&, const Counters&) = default;
};

struct MinerSample {
    double hashrate = 0;
    Counters counters;
};

struct WindowLimits {
    std::uint64_t min_checked = 0;
    std::uint32_t min_seconds = 0;
    std::uint32_t max_seconds = 0;
    bool end_on_problem = false;
};

struct WindowMeasure {
    double clock_mhz = 0;
    double power_w = 0;
    double hashrate = 0;
    Counters counters;
    bool stopped = false;
};

// How a stage ends early: cancelled, or failed with the final message.
struct TuneStop {
    bool cancelled = false;
    std::string text;
    static TuneStop cancel() { return {true, {}}; }
    static TuneStop failed(std::string text) { return {false, std::move(text)}; }
};

// What keeps the miner's CPU self-check of this GPU switched on during a window.
struct SelfCheckUpkeep {
    std::string token;
    std::string miner_key;
    std::uint16_t port = 0;
    Clock::time_point last_request{};
};

// The run's shared context: the plan, the status and where it goes.
struct TuneJob {
    const TuneEnv& env;
    TunePlan plan;
    TuneStatus status;
    std::filesystem::path status_path;
    std::filesystem::path marker;
    void write() const { env.write_status(status_path, status); }
};

// An offset run's context.
struct TuneRun {
    TuneJob& job;
    SelfCheckUpkeep upkeep;
    NvmlControlApi api;
    nvml::Device device = nullptr;
    Counters baseline;
    double best_per_mhz = 0;
};

std::expected<std::string, std::string> loopback_request(const TuneEnv& env, std::uint16_t port,
                                                         std::string_view token,
                                                         std::string_view method,
                                                         std::string_view path);
std::optional<MinerSample> read_miner_sample(const TuneEnv& env, std::uint16_t port,
                                             std::string_view miner_key);
// The miner entry of a state reply (head and body); none unless it mines.
std::optional<MinerSample> miner_sample_from_reply(std::string_view reply,
                                                   std::string_view miner_key);
bool start_self_check(const TuneEnv& env, std::uint16_t port, std::string_view token,
                      std::string_view miner_key, std::uint64_t seconds);

// False when the cancel marker was seen.
bool sleep_or_cancel(const TuneEnv& env, std::uint32_t seconds,
                     const std::filesystem::path& marker);

// None: cancelled.
std::optional<WindowMeasure> sample_window(const TuneEnv& env, nvml::DeviceGetMilliwattsFn power,
                                           nvml::DeviceGetClockFn clock, nvml::Device device,
                                           const TunePlan& plan,
                                           const std::filesystem::path& marker,
                                           const WindowLimits& limits, const Counters& baseline,
                                           SelfCheckUpkeep* upkeep);

std::expected<void, TuneStop> apply_and_settle(TuneRun& run, std::uint32_t cap_mhz,
                                               std::int32_t offset_mhz);
// A step's setting and its window's means, with the hash rate per watt.
TuneResult measured_result(std::uint32_t cap_mhz, std::int32_t offset_mhz, const WindowMeasure& m);
std::size_t record_step(TuneRun& run, std::uint32_t cap_mhz, std::int32_t offset_mhz,
                        const WindowMeasure& m, bool hold);
std::expected<std::size_t, TuneStop> measure_step(TuneRun& run, std::string_view stage,
                                                  std::uint32_t cap_mhz, std::int32_t offset_mhz);
// Holds results[index]'s setting for confirm_s; a failed hold copies its problem onto the step.
std::expected<bool, TuneStop> confirm_step(TuneRun& run, std::size_t index);

}  // namespace zlv::gpu_power::tune
