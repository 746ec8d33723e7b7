// A simulated GPU and miner in virtual time for whole tuner runs: an NVML table whose clock,
// power and settings come from a per-(cap, offset) table, a control API transport that serves
// the miner's row with counters growing at that table's rates, and a clock that only the
// helper's sleeps move.
#pragma once

#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/gpu_power/tune/measure.hpp"

namespace zlv::gpu_power::tune::test {

// The rates are per virtual second. A scenario that gives only clock, power and hash rate gets a
// healthy miner: ten checked results a second, none rejected and none bad.
struct Point {
    double clock = 0;
    double power = 0;  // watts
    double hashrate = 0;
    double checked_per_s = 10;
    double rejected_per_s = 0;
    double bad_per_s = 0;
};

// Shared by the fake NVML functions and the callbacks built in `sim_env`, so one object holds both
// what the tuner did and what it reads back. `model` has to be set before a run, because calling
// an empty `std::function` throws.
struct Sim {
    // What the GPU and the miner do at a setting; `phase` is the status's last written phase.
    std::function<Point(std::uint32_t cap, std::int32_t offset, const std::string& phase)> model;
    double t = 0;  // virtual seconds
    std::optional<std::uint32_t> cap;  // none: unlocked
    std::int32_t offset = 0;
    // Kept as fractions so that a rate such as 0.5/s adds up across short sleeps; only the reply
    // rounds them down.
    double accepted = 0, rejected = 0, checked = 0, bad = 0;
    std::optional<double> cancel_at;  // the marker appears then
    std::optional<double> miner_gone_at;
    bool power_readable = true;
    std::string miner_key = "gpu:GPU-sim";
    std::vector<TuneStatus> writes;
    std::vector<std::pair<double, std::string>> self_checks;  // (t, seconds)
    std::vector<std::pair<std::uint32_t, std::int32_t>> windows;  // the setting at each window
    int loads = 0;
    bool marker_removed = false;

    // An unlocked GPU reaches the model as cap 0, so a model that looks caps up in a table needs
    // an answer for 0 as well. The phase lets a scenario behave differently in a hold than in the
    // sweep at the same setting.
    Point now_point() const {
        const std::string phase = writes.empty() ? "" : writes.back().phase;
        return model(cap.value_or(0), offset, phase);
    }
    // The point is read once, before time moves, so the setting and phase in force when the sleep
    // starts apply to all of `dt`. Accepted shares grow by one a second whatever the model says.
    void advance(double dt) {
        const Point p = now_point();
        checked += p.checked_per_s * dt;
        rejected += p.rejected_per_s * dt;
        bad += p.bad_per_s * dt;
        accepted += dt;
        t += dt;
    }
    // A row for another miner comes first, so the right figures are found only by matching the
    // key. From `miner_gone_at` on, that instant included, the row stays but reports `mining` as
    // false.
    std::string state_reply() const {
        const Point p = now_point();
        const bool mining = !miner_gone_at || t < *miner_gone_at;
        // The small addition before each floor absorbs binary rounding: ten steps of 0.1 sum to
        // just under 1 and would otherwise be reported as 0. Doubled braces are fmt's escape for
        // literal JSON braces.
        return fmt::format(
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n"
            "{{\"miners\":[{{\"key\":\"other\",\"mining\":true,\"hashrate\":1}},"
            "{{\"key\":\"{}\",\"mining\":{},\"hashrate\":{},\"accepted\":{},\"rejected\":{},"
            "\"checked_results\":{},\"bad_results\":{}}}]}}",
            miner_key, mining, p.hashrate, std::floor(accepted + 1e-9),
            std::floor(rejected + 1e-9), std::floor(checked + 1e-9), std::floor(bad + 1e-9));
    }
};

// The `simnvml` functions have no context argument, so they find the simulation through this
// pointer. It must be set before any that read or change settings are called.
inline Sim* g_sim = nullptr;

namespace simnvml {
inline nvml::Return count(unsigned* n) {
    *n = 1;
    return nvml::SUCCESS;
}
inline nvml::Return handle(unsigned i, nvml::Device* d) {
    if (i != 0) return nvml::ERROR_INVALID_ARGUMENT;
    *d = reinterpret_cast<nvml::Device>(std::uintptr_t{1});
    return nvml::SUCCESS;
}
inline nvml::Return uuid(nvml::Device, char* buf, unsigned len) {
    std::snprintf(buf, len, "GPU-sim");
    return nvml::SUCCESS;
}
inline nvml::Return memory_clocks(nvml::Device, unsigned* count, unsigned* mhz) {
    mhz[0] = 10000;
    *count = 1;
    return nvml::SUCCESS;
}
inline nvml::Return graphics_clocks(nvml::Device, unsigned, unsigned* count, unsigned* mhz) {
    mhz[0] = 210;
    mhz[1] = 3000;
    *count = 2;
    return nvml::SUCCESS;
}
// Only the upper limit is kept; it is the cap the model sees from the next reading on.
inline nvml::Return lock(nvml::Device, unsigned, unsigned hi) {
    g_sim->cap = hi;
    return nvml::SUCCESS;
}
inline nvml::Return unlock(nvml::Device) {
    // Empty rather than 0, so a test can tell unlocked clocks from a cap.
    g_sim->cap.reset();
    return nvml::SUCCESS;
}
inline nvml::Return read_offsets(nvml::Device, nvml::ClockOffset* r) {
    r->offset_mhz = g_sim->offset;
    r->min_offset_mhz = -500;
    r->max_offset_mhz = 1000;
    return nvml::SUCCESS;
}
inline nvml::Return write_offsets(nvml::Device, nvml::ClockOffset* r) {
    g_sim->offset = r->offset_mhz;
    return nvml::SUCCESS;
}
inline nvml::Return clock(nvml::Device, unsigned, unsigned* mhz) {
    *mhz = static_cast<unsigned>(std::lround(g_sim->now_point().clock));
    return nvml::SUCCESS;
}
// NVML reports milliwatts, so 180 W from the model is returned as 180000.
inline nvml::Return power(nvml::Device, unsigned* mw) {
    if (!g_sim->power_readable) return nvml::ERROR_NOT_SUPPORTED;
    *mw = static_cast<unsigned>(std::lround(g_sim->now_point().power * 1000));
    return nvml::SUCCESS;
}
}  // namespace simnvml

inline NvmlControlApi sim_table() {
    NvmlControlApi api;
    api.get_count = simnvml::count;
    api.get_handle = simnvml::handle;
    api.get_uuid = simnvml::uuid;
    api.get_name = simnvml::uuid;
    api.get_memory_clocks = simnvml::memory_clocks;
    api.get_graphics_clocks = simnvml::graphics_clocks;
    api.lock_graphics_clocks = simnvml::lock;
    api.unlock_graphics_clocks = simnvml::unlock;
    api.read_clock_offsets = simnvml::read_offsets;
    api.write_clock_offsets = simnvml::write_offsets;
    api.get_clock = simnvml::clock;
    api.get_power_draw = simnvml::power;
    return api;
}

// The request line's path of a request text.
inline std::string request_path(std::string_view request) {
    // Takes the text between the first two spaces: "GET /api/v1/state HTTP/1.1" gives
    // "/api/v1/state". Without a second space `substr` stops at the end of the text.
    const auto a = request.find(' ');
    const auto b = request.find(' ', a + 1);
    return std::string(request.substr(a + 1, b - a - 1));
}

// The callbacks hold `sim` by reference, so it must outlive the returned environment. Each call
// also points the NVML functions at its own `sim`, so two simulations have to run one after the
// other, not interleaved.
inline TuneEnv sim_env(Sim& sim) {
    g_sim = &sim;
    TuneEnv env;
    env.now = [&sim] {
        return Clock::time_point(
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(sim.t)));
    };
    env.sleep = [&sim](std::chrono::milliseconds d) { sim.advance(d.count() / 1000.0); };
    // The marker stays present from `cancel_at` onwards; removing it only sets a flag for the test
    // to check.
    env.marker_present = [&sim](const std::filesystem::path&) {
        return sim.cancel_at && sim.t >= *sim.cancel_at;
    };
    env.remove_marker = [&sim](const std::filesystem::path&) { sim.marker_removed = true; };
    env.load_nvml = [&sim]() -> std::expected<NvmlControlApi, Error> {
        ++sim.loads;
        return sim_table();
    };
    env.control_token = []() -> std::expected<std::string, std::string> {
        return std::string(40, 't');
    };
    env.transport = [&sim](std::uint16_t,
                           std::string_view request) -> std::expected<std::string, std::string> {
        const std::string path = request_path(request);
        if (path == "/api/v1/state") return sim.state_reply();
        const std::string prefix = fmt::format("/api/v1/devices/self-check?id={}&seconds=",
                                               sim.miner_key);
        // The id must match the miner's key exactly, unescaped, or the request gets the 404 below
        // and is not recorded. What follows the prefix is kept as text: a request ending in
        // "seconds=60" at t = 20 is stored as (20, "60").
        if (path.starts_with(prefix)) {
            sim.self_checks.emplace_back(sim.t, path.substr(prefix.size()));
            return std::string("HTTP/1.1 200 OK\r\n\r\n{}");
        }
        return std::string("HTTP/1.1 404 Not Found\r\n\r\n{}");
    };
    env.write_status = [&sim](const std::filesystem::path&, const TuneStatus& s) {
        // A window is recorded on entering a phase, not on each write: settling, measuring,
        // measuring adds one entry. The comparison needs the previous status, so it has to come
        // before the `push_back`.
        if ((s.phase == "measuring" || s.phase == "confirming") &&
            (sim.writes.empty() || sim.writes.back().phase != s.phase))
            sim.windows.emplace_back(sim.cap.value_or(0), sim.offset);
        // Besides keeping the history, this changes the phase that `now_point` hands to the model
        // from here on.
        sim.writes.push_back(s);
    };
    return env;
}

}  // namespace zlv::gpu_power::tune::test
