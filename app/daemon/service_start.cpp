#include "app/daemon/service_start.hpp"

#include <fmt/format.h>

#include "app/daemon/runtime_build.hpp"
#include "app/daemon/verifier.hpp"
#include "common/quote.hpp"
#include "common/version.hpp"
#include "core/control/state_dir.hpp"
#include "core/gpu/gpu_backend.hpp"
#include "gpu/catalog.hpp"
#include "gpu/pack_load.hpp"
#include "platform/env/env.hpp"
#include "work/mining_config.hpp"

namespace zlv::app::daemon {
namespace {

namespace control = core::control;
namespace runtime = core::runtime;

// Proof-matrices threads per GPU: each holds about 256 MiB at 65536 x 2048.
constexpr std::size_t MAX_PROOF_TASKS = 2;
constexpr std::size_t MAX_WAITING_PROOF_TASKS = 8;

json::Value running_reply() { return json::Object{{"running", true}}; }

std::expected<runtime::TargetMode, std::string> target_mode_of(
    std::optional<std::string_view> mode) {
    if (!mode || mode->empty() || *mode == "scaled") return runtime::TargetMode::Scaled;
    if (*mode == "direct") return runtime::TargetMode::Direct;
    return std::unexpected(
        fmt::format("configuration: unknown target mode {}", debug_quote(*mode)));
}

std::string no_runtime_files() { return "this build carries no GPU pack; it cannot mine"; }

// Steps 4 to 17 of the start: everything built in this process. Failures come back as texts
// for the caller to publish.
std::expected<json::Value, std::string> start_here(DaemonState& state, std::string_view wallet,
                                                   std::string_view worker, std::string_view pool,
                                                   std::optional<std::string_view> target_mode) {
    auto mode = target_mode_of(target_mode);
    if (!mode) return std::unexpected(std::move(mode.error()));
    runtime::MinerConfig config;
    config.schema_version = 1;
    config.pool_url = pool;
    config.wallet = wallet;
    config.worker = worker;
    config.password.clear();
    config.target_mode = *mode;
    config.fee_percent = 1.0;
    config.stats_interval_s = 5;
    config.log_level = "info";
    if (auto checked = runtime::validate_miner_config(config); !checked)
        return std::unexpected("configuration: " + checked.error().message());

    const ServiceSettings& settings = state.settings;
    if (!settings.runtime_files) return std::unexpected(no_runtime_files());
    const platform::env::Snapshot env = platform::env::snapshot();
    auto files = write_runtime_files(*state.control, *settings.runtime_files, env);
    if (!files) return std::unexpected(std::move(files.error()));
    const std::filesystem::path verifier_path = files->folder / std::string(VERIFIER_FILE_NAME);

    auto state_dir = control::resolve_state_dir(env);
    if (!state_dir) return std::unexpected(state_dir.error().message());
    if (auto made = control::ensure_state_dir(*state_dir); !made)
        return std::unexpected(made.error().message());

    // CUDA_DEVICE_ORDER was pinned by the program's entry, before any thread existed.
    control::SharedControlState shared = state.control;
    auto opened = gpu::open_gpu_backends(
        files->folder, files->catalog,
        [shared](const std::string& line) { control::push_log(shared->lock(), line); },
        gpu::OpenOptions{settings.runtime_files->pack_digest});
    if (!opened) return std::unexpected(std::move(opened.error()));
    std::vector<std::optional<unsigned>> nvml_indices;
    for (const gpu::OpenedDevice& d : *opened) {
        std::optional<unsigned> index;
        for (const gpu::CatalogDevice& c : files->catalog.devices)
            if (c.stable_id == d.stable_id) index = c.index;
        nvml_indices.push_back(index);
    }
    core::GpuBackendOptions backend_options;
    backend_options.log =
        runtime::backend_log_sink(state.control, runtime::system_clocks().unix_ns);
    backend_options.max_proof_tasks = MAX_PROOF_TASKS;
    backend_options.max_waiting_proof_tasks = MAX_WAITING_PROOF_TASKS;
    if (settings.batch_tiles) backend_options.initial_batch_tiles = *settings.batch_tiles;
    runtime::DeviceSet devices =
        set_device_entries(core::make_gpu_backends(std::move(*opened), backend_options));

    auto verifier = load_official_verifier(verifier_path, settings.runtime_files->verifier_digest);
    if (!verifier) return std::unexpected(std::move(verifier.error()));  // the GPUs go with it

    RuntimeOptions options;
    options.ledger_path = control::fee_ledger_path(*state_dir);
    options.stats_path = control::stats_file_path(*state_dir);
    options.dev_wallet = settings.dev_wallet;
    options.agent = fmt::format("zlvminer/{}", common::VERSION);
    options.matrix_rows = settings.matrix_rows;
    options.matrix_cols = settings.matrix_cols;
    options.status = state.status;
    options.control = state.control;
    options.mining_config = work::canonical_mining_config();
    options.nvml_indices = std::move(nvml_indices);
    options.connect = settings.connect;
    auto built =
        build_miner_runtime(std::move(config), std::move(devices), *verifier, std::move(options));
    if (!built) return std::unexpected("runtime: " + built.error().message());

    auto owned = std::make_shared<runtime::MinerRuntime>(std::move(*built));
    auto session = spawn_mining_thread(
        [owned, status = state.status, control = state.control](auto stop) mutable {
            mining_thread_main(std::move(*owned), std::move(status), std::move(control),
                               std::move(stop));
            owned.reset();
        });
    if (!session) return std::unexpected(std::move(session.error()));
    *state.session.lock() = std::move(*session);  // the slot was empty: this start checked it
    return running_reply();
}

}  // namespace

std::expected<RuntimeFiles, std::string> write_runtime_files(DaemonState& state) {
    if (!state.settings.runtime_files) return std::unexpected(no_runtime_files());
    return write_runtime_files(*state.control, *state.settings.runtime_files);
}

std::expected<json::Value, std::string> start_mining_service(
    DaemonState& state, std::string_view wallet, std::string_view worker, std::string_view pool,
    std::optional<std::string_view> target_mode) {
    std::lock_guard service(state.service_lock);
    service_is_running(state);
    auto existing = existing_session(state);
    if (!existing) return std::unexpected(std::move(existing.error()));
    if (*existing) return running_reply();

    auto attached = attach_control(state);
    if (!attached) return std::unexpected(std::move(attached.error()));
    if (*attached) {
        auto other = start_in_other_copy(state);
        if (!other) return std::unexpected(std::move(other.error()));
        return json::Object{{"external", true}, {"running", true}, {"state", std::move(*other)}};
    }

    auto started = start_here(state, wallet, worker, pool, target_mode);
    if (!started)
        control::set_warnings(*state.control,
                              {fmt::format(fmt::runtime(NOT_STARTED_WARNING), started.error())});
    return started;
}

void mining_thread_main(runtime::MinerRuntime rt, control::SharedRuntimeStatus /*status*/,
                        control::SharedControlState control,
                        std::shared_ptr<std::atomic<bool>> stop) {
    auto result = runtime::miner_runtime_run(rt, std::move(stop));
    if (!result) {
        control::set_warnings(*control, {fmt::format(fmt::runtime(MINING_STOPPED_WARNING),
                                                     result.error().message())});
        control::set_phase(control->lock(), control::MiningPhase::Idle);
    }
    // The runtime (GPU sessions, pool session) is released with this call, on the thread that
    // drove it.
}

}  // namespace zlv::app::daemon
