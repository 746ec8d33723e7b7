#include "app/gpu_power/tune/commands.hpp"

#include <fmt/format.h>

#include <exception>
#include <memory>
#include <mutex>
#include <system_error>

#include "app/gpu_power/helper_args.hpp"
#include "app/gpu_power/tune/status.hpp"
#include "platform/elevation/elevation.hpp"
#include "platform/fs/whole_file.hpp"

namespace zlv::gpu_power::tune {

namespace {

namespace process = platform::process;
namespace elevation = platform::elevation;
using namespace std::chrono_literals;

// The test started last from this process. `starting` holds from a start's check to its store,
// so two overlapping starts cannot both pass.
struct ActiveTune {
    std::mutex mutex;
    std::optional<std::filesystem::path> path;
    std::shared_ptr<process::Handle> helper;
    bool starting = false;
};

ActiveTune ACTIVE_TUNE_STATUS;

bool helper_ended(const std::shared_ptr<process::Handle>& helper) {
    return helper && helper->valid() &&
           process::wait_for_exit(*helper, 0ms) == process::WaitResult::exited;
}

bool helper_runs(const std::shared_ptr<process::Handle>& helper) {
    return helper && helper->valid() &&
           process::wait_for_exit(*helper, 0ms) == process::WaitResult::timed_out;
}

}  // namespace

TunePlan build_plan(const TuneStartArgs& a, const GpuPowerState& gpu) {
    TunePlan p;
    p.uuid = a.uuid;
    p.miner_key = a.miner_key;
    p.restore_cap_mhz = a.restore_cap_mhz;
    // An offset without its cap would overclock: it is dropped, not put back.
    p.restore_offset_mhz = a.restore_cap_mhz ? a.restore_offset_mhz : std::nullopt;
    p.control_port = TUNE_CONTROL_PORT;
    if (a.offset_cap_mhz) {
        p.offsets_mhz = offset_steps(gpu.core_offset_max_mhz.value_or(0));
        p.offset_cap_mhz = a.offset_cap_mhz;
        p.settle_s = 10;
        p.sample_s = 20;
        p.confirm_s = 300;
        p.speed_max_mhz = gpu.core_max_clock_mhz.value_or(0);
        p.speed_min_mhz = gpu.core_min_clock_mhz.value_or(0);
    } else {
        p.caps_mhz = cap_steps(gpu.core_clock_mhz.value_or(0), gpu.core_min_clock_mhz.value_or(0));
        p.settle_s = 30;
        p.sample_s = 40;
    }
    return p;
}

std::expected<Launched, std::string> launch_tuner(const TunePlan& plan,
                                                  const LaunchOptions& options) {
    const std::string hex = encode_hex_arg(write_plan(plan));
    auto path = helper_temp_path(TUNE_FILE_PREFIX);
    if (!path) return std::unexpected(path.error().text);
    const bool elevated = options.elevated ? options.elevated() : elevation::is_elevated();
    std::filesystem::path program = options.program;
    if (program.empty()) {
        auto self = process::current_executable();
        // Through the prompt this is the elevated start's own failure, which names what it lacks.
        if (!self)
            return std::unexpected(elevated ? self.error().text
                                            : fmt::format("could not locate the app: {}",
                                                          self.error().text));
        program = *self;
    }
    const std::vector<std::string> args{TUNE_GPU_SWITCH, hex, path->string()};
    if (elevated) {
        auto pid = process::spawn(program, args);
        if (!pid)
            return std::unexpected(fmt::format("could not start the tuner: {}", pid.error().text));
        auto handle = process::open(*pid);
        if (!handle)
            return std::unexpected(
                fmt::format("could not start the tuner: {}", handle.error().text));
        return Launched{*path, std::move(*handle)};
    }

    auto started = elevation::run_elevated(
        program, args, options.elevator.empty() ? elevation::PKEXEC : options.elevator);
    if (!started)
        return std::unexpected(
            fmt::format("could not start the elevated helper (error {})", started.error().code));
    std::error_code ec;
    for (;;) {
        if (std::filesystem::exists(*path, ec)) break;
        if (process::wait_for_exit(started->handle, 50ms) != process::WaitResult::exited) continue;
        if (std::filesystem::exists(*path, ec)) break;
        // Ended before the helper wrote anything: the prompt was declined or the start failed.
        auto status = process::wait_child(started->handle);
        const int code = status && !status->signalled ? status->code : -1;
        if (code == elevation::PKEXEC_DECLINED) return std::unexpected(std::string(DECLINED));
        return std::unexpected(fmt::format("could not start the elevated helper (error {})",
                                           status && !status->signalled
                                               ? std::to_string(code)
                                               : fmt::format("signal {}", status ? status->code : 0)));
    }
    return Launched{*path, std::move(started->handle)};
}

std::expected<json::Value, std::string> gpu_tune_start(const TuneStartArgs& args,
                                                       const TuneCommandOptions& options) {
    ActiveTune& a = ACTIVE_TUNE_STATUS;
    {
        std::lock_guard lock(a.mutex);
        if (a.starting) return std::unexpected(std::string(ALREADY_RUNNING));
        if (a.path) {
            auto status = read_tune_status(*a.path);
            // A helper started without the prompt has not always written its first status yet.
            const bool busy = status ? status->state == "running" && !helper_ended(a.helper)
                                     : helper_runs(a.helper);
            if (busy) return std::unexpected(std::string(ALREADY_RUNNING));
        }
        a.starting = true;
    }
    struct EndStart {
        ActiveTune& a;
        ~EndStart() {
            std::lock_guard lock(a.mutex);
            a.starting = false;
        }
    } end_start{a};

    auto states = options.read_states ? options.read_states() : read_power_states();
    if (!states) return std::unexpected(states.error().text);
    const GpuPowerState* gpu = nullptr;
    for (const GpuPowerState& s : *states) {
        if (s.uuid == args.uuid) {
            gpu = &s;
            break;
        }
    }
    if (gpu == nullptr) return std::unexpected(std::string("GPU not found"));
    if (!gpu->can_cap_core)
        return std::unexpected(std::string("This GPU doesn't allow limiting its core speed."));
    if (args.offset_cap_mhz && !gpu->can_offset_core)
        return std::unexpected(std::string("This GPU doesn't allow changing its core offset."));
    if (!args.offset_cap_mhz && !gpu->core_clock_mhz)
        return std::unexpected(std::string("Couldn't read the GPU's core speed."));

    std::expected<Launched, std::string> launched;
    try {
        launched = launch_tuner(build_plan(args, *gpu), options.launch);
    } catch (const std::exception& e) {
        // The start's own task broke down, not the helper's start.
        return std::unexpected(fmt::format("could not start the efficiency test: {}", e.what()));
    }
    if (!launched) return std::unexpected(std::move(launched.error()));
    auto helper = std::make_shared<process::Handle>(std::move(launched->handle));
    reap_when_done(helper, "zlv-tune-reap");
    std::lock_guard lock(a.mutex);
    a.path = launched->status_path;
    a.helper = std::move(helper);
    return json::Value();
}

json::Value gpu_tune_status() {
    ActiveTune& a = ACTIVE_TUNE_STATUS;
    std::lock_guard lock(a.mutex);
    if (!a.path) return json::Value();
    auto status = read_tune_status(*a.path);
    if (!status) return json::Value();
    if (status->state == "running" && helper_ended(a.helper)) {
        // Its last write may have landed just before it ended.
        status = read_tune_status(*a.path);
        if (!status) return json::Value();
        if (status->state == "running") {
            status->state = "failed";
            status->phase.clear();
            status->testing_mhz.reset();
            status->testing_offset_mhz.reset();
            status->message = ENDED_EARLY;
        }
    }
    return page_form(*status);
}

std::expected<json::Value, std::string> gpu_tune_cancel() {
    ActiveTune& a = ACTIVE_TUNE_STATUS;
    std::lock_guard lock(a.mutex);
    if (!a.path || !valid_status_path(*a.path))
        return std::unexpected(std::string("no efficiency test is running"));
    if (auto w = platform::fs::write_file_atomic(cancel_marker_path(*a.path), "cancel"); !w)
        return std::unexpected(w.error().message());
    return json::Value();
}

void forget_active_tune_for_tests() {
    ActiveTune& a = ACTIVE_TUNE_STATUS;
    std::lock_guard lock(a.mutex);
    a.path.reset();
    a.helper.reset();
    a.starting = false;
}

}  // namespace zlv::gpu_power::tune
