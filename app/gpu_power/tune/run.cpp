/*
 * Runs one tuning job from the command line to the exit code. The arguments are checked, the plan
 * is decoded into a job, and either the cap sweep or the offset sweep fills the job's status with
 * results, rewriting the status file as it goes. The offset sweep picks an offset, proves it with
 * a longer hold, and then tries other caps at that offset. Both sweeps return either nothing or a
 * TuneStop, and finish turns that into the last status after trying to restore the core settings,
 * so a sweep must return rather than exit.
 */
#include "app/gpu_power/tune/run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <utility>

#include "app/gpu_power/helper_args.hpp"
#include "app/gpu_power/tune/choose.hpp"
#include "core/control/control_token.hpp"
#include "core/control/state_dir.hpp"
#include "platform/elevation/elevation.hpp"
#include "platform/env/env.hpp"

namespace zlv::gpu_power::tune {

namespace {

namespace elevation = platform::elevation;

constexpr const char* NOT_MINING =
    "This GPU isn't mining. Start mining on it, then run the test again.";
constexpr const char* NO_SELF_CHECK = "The miner couldn't start checking this GPU's results.";
constexpr const char* NOTHING_TO_TEST = "nothing to test";
// Bounds the lists a run accepts, since a decoded plan can hold more entries than the list
// builders would make.
constexpr std::size_t MAX_STEPS = 16;

using Stopped = std::unexpected<TuneStop>;

Stopped failed(std::string text) { return Stopped(TuneStop::failed(std::move(text))); }

// Closes the table on every way out.
struct NvmlSession {
    NvmlControlApi api;
    ~NvmlSession() { close_nvml(api); }
};

// Measures each cap in plan order and records it without choosing a winner. The miner is asked for
// a sample before the first cap is set, so a GPU that isn't mining fails with its clocks
// untouched. Results pushed before a failure or cancel stay in the status, and finish writes them
// out.
std::expected<void, TuneStop> run_cap(TuneJob& job) {
    const TunePlan& plan = job.plan;
    if (plan.caps_mhz.empty() || plan.caps_mhz.size() > MAX_STEPS) return failed(NOTHING_TO_TEST);
    auto loaded = job.env.load_nvml();
    if (!loaded) return failed(loaded.error().text);
    NvmlSession nvml{std::move(*loaded)};
    auto device = find_device(nvml.api, plan.uuid);
    if (!device) return failed("GPU not found");
    if (!read_miner_sample(job.env, plan.control_port, plan.miner_key)) return failed(NOT_MINING);
    for (std::size_t i = 0; i < plan.caps_mhz.size(); ++i) {
        const std::uint32_t cap = plan.caps_mhz[i];
        job.status.step = i + 1;
        job.status.testing_mhz = cap;
        job.status.phase = "settling";
        job.write();
        if (auto set = set_core_clock_cap(nvml.api, *device, cap); !set)
            return failed(set.error().message());
        if (!sleep_or_cancel(job.env, plan.settle_s, job.marker)) return Stopped(TuneStop::cancel());
        job.status.phase = "measuring";
        job.write();
        auto m = sample_window(job.env, nvml.api.get_power_draw, nvml.api.get_clock, *device, plan,
                               job.marker, WindowLimits{0, plan.sample_s, plan.sample_s, false},
                               Counters{}, nullptr);
        // A window without a value counts as a cancel, while a miner that stopped still returns a
        // window, with its stopped flag set, and fails the run.
        if (!m) return Stopped(TuneStop::cancel());
        if (m->stopped) return failed("Mining stopped on this GPU during the test.");
        job.status.results.push_back(measured_result(cap, 0, *m));
        job.write();
    }
    return {};
}

// Looks for a better cap at the confirmed offset, first above the base cap and then below it. With
// base 1800 and a maximum of 2010 it tries 1905 and 2010, then 1695, 1590 and so on down to the
// minimum. The caller must have checked offset_cap_mhz. Steps are kept as indices because the
// results vector grows while they are in use.
std::expected<void, TuneStop> speed_stage(TuneRun& run, std::size_t confirmed) {
    const TunePlan& plan = run.job.plan;
    const std::uint32_t base = *plan.offset_cap_mhz;
    const std::int32_t offset = run.job.status.results[confirmed].offset_mhz;
    std::vector<std::size_t> candidates{confirmed};
    for (std::uint32_t cap : cap_retry_steps(base, plan.speed_max_mhz)) {
        auto i = measure_step(run, "speed", cap, offset);
        if (!i) return Stopped(i.error());
        candidates.push_back(*i);
        if (speed_retry_done(run.job.status.results[*i], cap)) break;
    }
    std::vector<std::size_t> lower;
    for (std::uint32_t cap : cap_steps_below(base, plan.speed_min_mhz)) {
        auto i = measure_step(run, "speed", cap, offset);
        if (!i) return Stopped(i.error());
        candidates.push_back(*i);
        lower.push_back(*i);
        if (speed_below_done(run.job.status.results, candidates, lower)) break;
    }
    // The confirmed step has already passed its hold and is not held again. A hold that doesn't
    // pass doesn't end this loop; only a TuneStop does.
    for (std::size_t i : choose_candidates(run.job.status.results, candidates)) {
        if (i == confirmed) continue;
        if (auto held = confirm_step(run, i); !held) return Stopped(held.error());
    }
    return {};
}

std::expected<void, TuneStop> offset_sweep(TuneRun& run) {
    const TunePlan& plan = run.job.plan;
    if (!plan.offset_cap_mhz) return failed("no core speed to test at");
    if (plan.offsets_mhz.empty() || plan.offsets_mhz.size() > MAX_STEPS)
        return failed(NOTHING_TO_TEST);
    auto sample = read_miner_sample(run.job.env, plan.control_port, plan.miner_key);
    if (!sample) return failed(NOT_MINING);
    // Counters are taken afresh here, after the self-check has started, as the starting point for
    // the steps.
    run.baseline = sample->counters;
    run.best_per_mhz = 0;
    for (std::size_t i = 0; i < plan.offsets_mhz.size(); ++i) {
        run.job.status.step = i + 1;
        auto index = measure_step(run, "offset", *plan.offset_cap_mhz, plan.offsets_mhz[i]);
        if (!index) return Stopped(index.error());
        // The bad step stays in the results: kept_sweep_length later uses its problem to cut the
        // sweep short.
        if (run.job.status.results[*index].problem) break;
        if (offset_sweep_done(run.job.status.results)) break;
    }
    auto chosen = choose_offset(run, run.job.status.results.size());
    if (!chosen) return Stopped(chosen.error());
    // No offset chosen is still a normal end: the run becomes "done", and the status field ended
    // says why.
    if (!*chosen) return {};
    return speed_stage(run, **chosen);
}

std::expected<void, TuneStop> run_offset(TuneJob& job) {
    const TunePlan& plan = job.plan;
    auto loaded = job.env.load_nvml();
    if (!loaded) return failed(loaded.error().text);
    NvmlSession nvml{std::move(*loaded)};
    auto device = find_device(nvml.api, plan.uuid);
    if (!device) return failed("GPU not found");
    if (!read_miner_sample(job.env, plan.control_port, plan.miner_key)) return failed(NOT_MINING);
    auto token = job.env.control_token();
    if (!token) return failed(NO_SELF_CHECK);
    if (!start_self_check(job.env, plan.control_port, *token, plan.miner_key, 60))
        return failed(NO_SELF_CHECK);
    // The exchange hands the loaded table to run and leaves an empty one in the session. From here
    // on the table is closed by the explicit call below; on the earlier returns the session's
    // destructor does it.
    TuneRun run{job,
                SelfCheckUpkeep{*token, plan.miner_key, plan.control_port, job.env.now()},
                std::exchange(nvml.api, {}),
                *device,
                {},
                0};
    auto ended = offset_sweep(run);
    // The outcome is already held in ended, so neither the close nor the last self-check call,
    // whose result is dropped, can change it.
    close_nvml(run.api);
    (void)start_self_check(job.env, plan.control_port, *token, plan.miner_key, 0);
    return ended;
}

// Puts back the cap and offset named in the plan, then writes the final status. NVML is loaded
// again because the sweeps have closed their own table by now. If the load, the device lookup or
// the setting fails, restored stays false and the warning is added to the message, but state and
// exit code still follow the sweep alone.
int finish(TuneJob& job, const std::expected<void, TuneStop>& ended) {
    bool restored = false;
    if (auto loaded = job.env.load_nvml()) {
        NvmlSession nvml{std::move(*loaded)};
        if (auto device = find_device(nvml.api, job.plan.uuid))
            restored = set_core_offset(nvml.api, *device, job.plan.restore_cap_mhz,
                                       job.plan.restore_offset_mhz)
                           .has_value();
    }
    TuneStatus& s = job.status;
    s.phase.clear();
    s.testing_mhz.reset();
    s.testing_offset_mhz.reset();
    s.restored = restored;
    if (ended) {
        s.state = "done";
        s.message = "Finished.";
    } else if (ended.error().cancelled) {
        s.state = "cancelled";
        s.message = "Stopped before the end.";
    } else {
        s.state = "failed";
        s.message = ended.error().text;
    }
    if (!restored) s.message += RESTORE_WARNING;
    job.write();
    job.env.remove_marker(job.marker);
    return s.state == "failed" ? 1 : 0;
}

TuneEnv default_env(std::shared_ptr<const elevation::ResultFolder> folder) {
    TuneEnv env;
    env.now = [] { return Clock::now(); };
    env.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    // Just the file name is used, looked up in the folder already opened. That works because the
    // cancel marker is the status path with a suffix, so it lies in the same folder.
    env.marker_present = [folder](const std::filesystem::path& p) {
        return folder->has(p.filename().string());
    };
    env.remove_marker = [folder](const std::filesystem::path& p) {
        (void)folder->remove(p.filename().string());
    };
    env.load_nvml = [] { return gpu_power::load_nvml(); };
    env.transport = tcp_transport;
    env.control_token = helper_control_token;
    env.write_status = [folder](const std::filesystem::path& p, const TuneStatus& s) {
        write_tune_status(*folder, p, s);
    };
    return env;
}

}  // namespace

// Picks the lowest offset within 2% of the best kept efficiency and holds it, up to three times.
// Holds append their own results, so n keeps them out of the sweep. A failed hold shortens the
// kept part: with 9.0, 9.5, 9.6, 10.0 the +300 step is held first, then +100 from the two left,
// then nothing is kept and the end is "problem".
std::expected<std::optional<std::size_t>, TuneStop> choose_offset(TuneRun& run, std::size_t n) {
    TuneStatus& s = run.job.status;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const std::size_t m = kept_sweep_length(s.results, n);
        double best = 0;
        for (std::size_t i = 0; i < m; ++i) best = std::max(best, s.results[i].efficiency);
        if (m == 0 || best <= 0) {
            s.ended = "problem";
            return std::nullopt;
        }
        // The loop needs no bound: best is above 0 and belongs to a kept step, which itself
        // reaches 0.98 of best. For 9.0, 9.8, 10.0 the bar is 9.8 and j stops at 1.
        std::size_t j = 0;
        while (!(s.results[j].efficiency >= 0.98 * best)) ++j;
        if (s.results[j].offset_mhz == 0) {
            s.ended = "no_gain";
            return std::nullopt;
        }
        auto held = confirm_step(run, j);
        if (!held) return std::unexpected(held.error());
        if (*held) {
            s.ended = "confirmed";
            return j;
        }
    }
    s.ended = "problem";
    return std::nullopt;
}

std::expected<std::string, std::string> helper_control_token() {
    auto env = platform::env::snapshot();
    const std::uint32_t uid = elevation::invoking_uid();
    if (env.contains("PKEXEC_UID")) {
        auto home = elevation::home_of(uid);
        if (!home) return std::unexpected(fmt::format("no home folder for user {}", uid));
        env["HOME"] = home->string();
    }
    auto dir = core::control::resolve_state_dir(env);
    if (!dir) return std::unexpected(dir.error().message());
    const std::filesystem::path path = core::control::control_token_path(*dir);
    // Running as root, a token file planted by someone else would steer our requests.
    if (auto owner = elevation::owner_of(path); owner && *owner != uid)
        return std::unexpected(std::string("control-token belongs to another user"));
    auto token = core::control::read_control_token(path);
    if (!token) return std::unexpected(token.error().message());
    return *token;
}

int run_tuner(std::string_view plan_hex, const std::filesystem::path& status_path,
              const TuneEnv& env) {
    auto bytes = decode_hex_arg(plan_hex);
    auto plan = bytes ? read_plan(std::string_view(reinterpret_cast<const char*>(bytes->data()),
                                                   bytes->size()))
                      : std::nullopt;
    // No settings have been touched and there is no plan to restore from, so this ending bypasses
    // finish.
    if (!plan) {
        TuneStatus s;
        s.state = "failed";
        s.message = "malformed tuning request";
        env.write_status(status_path, s);
        return 1;
    }
    // Read before the plan is moved into the job; after the move only job.plan may be used.
    const bool offset_mode = !plan->offsets_mhz.empty();
    TuneJob job{env, std::move(*plan), {}, status_path, cancel_marker_path(status_path)};
    job.status.mode = offset_mode ? "offset" : "cap";
    job.status.steps = offset_mode ? job.plan.offsets_mhz.size() : job.plan.caps_mhz.size();
    // Added in 64 bits and then capped, since two large 32-bit values would wrap to a small step
    // time.
    const std::uint64_t step_s = std::uint64_t{job.plan.settle_s} + job.plan.sample_s;
    job.status.step_seconds = static_cast<std::uint32_t>(std::min<std::uint64_t>(step_s, UINT32_MAX));
    job.write();
    return finish(job, offset_mode ? run_offset(job) : run_cap(job));
}

std::optional<int> run_tuner_helper(std::span<const std::string> args) {
    auto it = std::find(args.begin(), args.end(), TUNE_GPU_SWITCH);
    if (it == args.end()) return std::nullopt;
    // The switch must be followed by the hex plan and the status path; later arguments are
    // ignored.
    if (args.end() - it < 3) return 2;
    const std::filesystem::path path(*(it + 2));
    if (!valid_status_path(path)) return 2;
    // Run as root, the helper writes only into a private folder of the user it works for.
    auto folder = elevation::ResultFolder::open(path.parent_path(), elevation::invoking_uid());
    if (!folder) return 2;
    // The callbacks in the environment each hold a share, so the folder lives as long as they do.
    auto shared = std::make_shared<const elevation::ResultFolder>(std::move(*folder));
    return run_tuner(*(it + 1), path, default_env(shared));
}

}  // namespace zlv::gpu_power::tune
