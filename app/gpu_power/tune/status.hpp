// The efficiency test's status file: the one record the tuner helper rewrites after every change
// and the window reads when the page polls, with the results measured so far.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "platform/elevation/elevation.hpp"

namespace zlv::gpu_power::tune {

struct TuneResult {
    std::uint32_t cap_mhz = 0;
    std::int32_t offset_mhz = 0;
    double clock_mhz = 0;
    double power_w = 0;
    double hashrate = 0;
    double efficiency = 0;
    std::uint64_t accepted = 0;
    std::uint64_t rejected = 0;
    std::uint64_t checked = 0;
    std::uint64_t bad_results = 0;
    std::optional<std::string> problem;  // none: the step counts
    bool hold = false;
    bool confirmed = false;

    friend bool operator==(const TuneResult&, const TuneResult&) = default;
};

struct TuneStatus {
    std::string mode;   // "cap", "offset"; empty for a plan that could not be read
    std::string stage;  // "", "offset", "speed"
    std::string state = "running";  // then "done", "cancelled", "failed"
    std::string phase;              // "", "settling", "measuring", "confirming"
    std::uint64_t step = 0;
    std::uint64_t steps = 0;
    std::optional<std::uint32_t> testing_mhz;
    std::optional<std::int32_t> testing_offset_mhz;
    std::vector<TuneResult> results;
    std::string message;
    std::string ended;  // "", "confirmed", "no_gain", "problem"
    bool restored = false;
    std::uint32_t step_seconds = 0;

    friend bool operator==(const TuneStatus&, const TuneStatus&) = default;
};

// The file's text: the 13 keys of each record in declaration order, compact, absent values and
// floats that are not finite as null.
std::string status_text(const TuneStatus& status);
// The reading rules of the file; nothing on any failure.
std::optional<TuneStatus> parse_tune_status(std::string_view text);

// An absolute path whose file name is text beginning "zlv-gpu-tune-" and ending ".json".
bool valid_status_path(const std::filesystem::path& path);
// The sibling written before the rename: the extension replaced by "partial".
std::filesystem::path partial_path(const std::filesystem::path& status_path);
// The status path with ".cancel" appended to the whole name.
std::filesystem::path cancel_marker_path(const std::filesystem::path& status_path);

// Rewrites the whole file inside `folder` (the status path's own folder): the sibling first, then
// a rename over the status path, so a reader sees the old status or the new one. Never fails:
// a failed write leaves the older status in place.
void write_tune_status(const platform::elevation::ResultFolder& folder,
                       const std::filesystem::path& status_path, const TuneStatus& status);

// The name rule, then the whole file; nothing on any failure.
std::optional<TuneStatus> read_tune_status(const std::filesystem::path& path);

// What "gpu_tune_status" replies: the same keys and values, every object's keys in ascending
// order.
json::Value page_form(const TuneStatus& status);

}  // namespace zlv::gpu_power::tune
