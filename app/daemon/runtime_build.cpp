#include "app/daemon/runtime_build.hpp"

#include <chrono>

#include "app/daemon/install_id.hpp"
#include "fee/ledger.hpp"
#include "fee/windows.hpp"
#include "pool/endpoint.hpp"
#include "pool/session.hpp"
#include "pool/transport.hpp"

namespace zlv::app::daemon {
namespace {

namespace runtime = core::runtime;
using core::RuntimeError;

unsigned __int128 unix_ns_now() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ns > 0 ? static_cast<unsigned __int128>(ns) : 0;
}

}  // namespace

runtime::DeviceSet set_device_entries(std::vector<core::OpenedBackend> entries) {
    runtime::DeviceSet set;
    for (core::OpenedBackend& e : entries)
        set.devices.push_back(
            runtime::DeviceSlot{std::move(e.stable_id), std::move(e.backend), false, false});
    return set;
}

std::expected<runtime::MinerRuntime, RuntimeError> build_miner_runtime(
    runtime::MinerConfig config, runtime::DeviceSet devices, consensus::ShareVerifier verifier,
    RuntimeOptions options) {
    if (auto checked = runtime::validate_miner_config(config); !checked)
        return std::unexpected(RuntimeError::configuration(checked.error().message()));
    auto address = pool::parse_pool_url(config.pool_url);
    if (!address)
        return std::unexpected(
            RuntimeError::pool(pool::PoolError::invalid_endpoint(address.error()).display()));
    auto login =
        pool::build_pool_login(config.wallet, config.worker, config.password, options.agent);
    if (!login)
        return std::unexpected(
            RuntimeError::pool(pool::PoolError::invalid_wallet(login.error()).display()));
    const pool::PoolSessionConfig session_config =
        runtime::runtime_session_config(options.share_response_timeout);
    auto session = options.connect ? options.connect(*address, std::move(*login), session_config)
                                   : pool::connect_pool(*address, std::move(*login), session_config);
    if (!session) return std::unexpected(RuntimeError::pool(session.error().display()));

    // From here on nothing fails: a bad ledger gives a fresh one and warnings, a bad id a new one.
    const unsigned __int128 now_ns = unix_ns_now();
    const auto now_s = static_cast<std::uint64_t>(now_ns / 1'000'000'000);
    fee::LoadedLedger loaded = fee::load_fee_ledger(options.ledger_path, now_s);
    std::vector<std::string> warnings;
    fee::fee_ledger_load_warnings(loaded.warnings, warnings);
    std::string install_id =
        fix_installation_id(options.ledger_path.parent_path() / INSTALL_ID_FILE_NAME, now_ns);

    runtime::RuntimeSetup setup;
    setup.endpoint = config.pool_url;
    setup.login = runtime::LoginValues{config.wallet, config.worker, config.password,
                                       options.agent};
    setup.session = std::move(*session);
    for (runtime::DeviceSlot& slot : devices.devices)
        setup.backends.push_back(core::OpenedBackend{std::move(slot.device_id),
                                                     std::move(slot.backend)});
    setup.nvml_indices = std::move(options.nvml_indices);
    setup.verifier = verifier;
    setup.control = options.control;
    setup.status = options.status;
    setup.stats_path = std::move(options.stats_path);
    setup.ledger_path = std::move(options.ledger_path);
    setup.wallet_epoch = loaded.ledger.active_epoch.generation;
    setup.ledger = std::move(loaded.ledger);
    setup.scaled = config.target_mode == runtime::TargetMode::Scaled;
    setup.fee_windows_enabled = fee::fee_windows_enabled(config.wallet, options.dev_wallet);
    setup.dev_wallet = std::move(options.dev_wallet);
    setup.installation_id = std::move(install_id);
    setup.mining_config = options.mining_config;
    setup.matrix_rows = options.matrix_rows;
    setup.matrix_cols = options.matrix_cols;
    setup.stats_interval = options.stats_interval;
    setup.answer_wait = options.answer_wait;
    setup.share_response_timeout = options.share_response_timeout;
    setup.connect = std::move(options.connect);
    // The endpoint parsed above, so this cannot fail; new_miner_runtime applies the paused set.
    auto built = runtime::new_miner_runtime(std::move(setup));
    if (!built) return built;
    for (const std::string& w : warnings) runtime::runtime_log(*built, w);
    built->warnings = std::move(warnings);
    return built;
}

}  // namespace zlv::app::daemon
