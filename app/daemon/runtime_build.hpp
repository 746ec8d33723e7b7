// Building one mining run: the configuration checked again, the user's pool session opened and
// logged in (on the caller's thread, before anything is read or written), the fee ledger loaded,
// the installation id fixed, and the runtime filled for the mining thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "consensus/share_verifier.hpp"
#include "core/backend/backend.hpp"
#include "core/control/control_state.hpp"
#include "core/error/runtime_error.hpp"
#include "core/runtime/miner_config.hpp"
#include "core/runtime/runtime.hpp"

namespace zlv::app::daemon {

using namespace std::chrono_literals;

// What the service start hands to the builder; moved into the runtime.
struct RuntimeOptions {
    std::filesystem::path ledger_path;  // "fee-ledger.json"; "install-id" lies beside it
    std::filesystem::path stats_path;
    std::string dev_wallet;  // the built-in developer-fee wallet
    std::string agent;       // "zlvminer/{version}"
    // When present they replace the matrix extents the job's tile patterns give.
    std::optional<std::uint32_t> matrix_rows = 65536;
    std::optional<std::uint32_t> matrix_cols = 65536;
    core::runtime::Duration stats_interval = 5s;
    core::runtime::Duration answer_wait = 5s;
    core::runtime::Duration share_response_timeout = 30s;
    core::control::SharedRuntimeStatus status;
    core::control::SharedControlState control;
    consensus::MiningConfig mining_config;
    // The NVML index of each device, in device order, for the temperature of its row.
    std::vector<std::optional<unsigned>> nvml_indices;
    // Opens the user's session and every reconnect; none: connect_pool. Tests hold a start here.
    core::runtime::ConnectFn connect;
};

// One slot per opened GPU, in list order, neither paused nor waiting for a job; cursor 0.
core::runtime::DeviceSet set_device_entries(std::vector<core::OpenedBackend> entries);

// Checks, connects and logs in, then loads the ledger and fixes the installation id; the
// configured wallet decides whether fee windows run. Fails only before or at the pool connect:
// "configuration: {}" or "pool: {}", with everything handed in released and no file touched.
std::expected<core::runtime::MinerRuntime, core::RuntimeError> build_miner_runtime(
    core::runtime::MinerConfig config, core::runtime::DeviceSet devices,
    consensus::ShareVerifier verifier, RuntimeOptions options);

}  // namespace zlv::app::daemon
