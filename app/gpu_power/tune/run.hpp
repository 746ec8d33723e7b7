// The tuner helper's main: this same program started with "--tune-gpu", the hex plan and the
// status path. It sweeps caps (cap mode) or offsets and then caps (offset mode), reports through
// the status file, and puts the GPU's original core settings back on every ending.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/gpu_power/tune/measure.hpp"

namespace zlv::gpu_power::tune {

inline constexpr const char* RESTORE_WARNING =
    " The original core settings could not be put back; apply them again in Settings.";

// None when the arguments hold no "--tune-gpu" (the program goes on with its normal start);
// else the exit code: 0 done or cancelled, 1 failed, 2 unusable arguments (nothing written).
std::optional<int> run_tuner_helper(std::span<const std::string> args);

// One run with a valid status path: 0 done or cancelled, 1 failed.
int run_tuner(std::string_view plan_hex, const std::filesystem::path& status_path,
              const TuneEnv& env);

// The offset choice over the sweep's first n results: the index of the confirmed step, or none
// (ended "problem" or "no_gain"); ended is set in the status.
std::expected<std::optional<std::size_t>, TuneStop> choose_offset(TuneRun& run, std::size_t n);

// The control token for this helper: under pkexec the state folder is the invoking user's (root's
// HOME is no guide), and a token file that user does not own is refused.
std::expected<std::string, std::string> helper_control_token();

}  // namespace zlv::gpu_power::tune
