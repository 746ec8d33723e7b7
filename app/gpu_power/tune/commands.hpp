// The window's side of the efficiency test: the three commands the page calls, the plan they
// build, the helper's start and the one remembered test of this process.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/gpu_power/power.hpp"
#include "app/gpu_power/tune/plan.hpp"
#include "common/json.hpp"
#include "platform/process/process.hpp"

namespace zlv::gpu_power::tune {

inline constexpr const char* ALREADY_RUNNING = "An efficiency test is already running.";
inline constexpr const char* ENDED_EARLY = "The efficiency test ended before it finished.";
inline constexpr const char* DECLINED = "Administrator permission was declined; nothing was changed.";

struct TuneStartArgs {
    std::string uuid;
    std::string miner_key;
    std::optional<std::uint32_t> restore_cap_mhz;
    std::optional<std::int32_t> restore_offset_mhz;
    std::optional<std::uint32_t> offset_cap_mhz;  // present: offset mode
};

TunePlan build_plan(const TuneStartArgs& args, const GpuPowerState& gpu);

struct LaunchOptions {
    std::filesystem::path program;   // empty: this program's own file
    std::filesystem::path elevator;  // empty: the system's pkexec
    std::function<bool()> elevated;  // empty: the real test
};

// The helper started: its status path and a handle on it (pkexec runs it in its own place).
struct Launched {
    std::filesystem::path status_path;
    platform::process::Handle handle;
};

// Elevated: starts the program with the three arguments and does not wait. Otherwise through
// the elevation prompt, waiting until the status file exists or the prompt's program has ended
// (a decline is seen only as its exit status). The child is reaped whenever it ends.
std::expected<Launched, std::string> launch_tuner(const TunePlan& plan,
                                                  const LaunchOptions& options = {});

struct TuneCommandOptions {
    std::function<std::expected<std::vector<GpuPowerState>, Error>()> read_states;  // default: NVML
    LaunchOptions launch;
};

// null, or the failure text.
std::expected<json::Value, std::string> gpu_tune_start(const TuneStartArgs& args,
                                                       const TuneCommandOptions& options = {});
// The page form of the last test's status, or null; a "running" status of a helper that has
// ended reads as failed.
json::Value gpu_tune_status();
// null, or the failure text.
std::expected<json::Value, std::string> gpu_tune_cancel();

// Forgets the remembered test (tests only; the program never clears it).
void forget_active_tune_for_tests();

}  // namespace zlv::gpu_power::tune
