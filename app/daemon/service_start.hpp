// Starting mining: in this process (configuration, runtime files, state directory, GPUs, the
// official verifier, the runtime with its logged-in pool session, then the thread "zlv-runtime"),
// or, when another copy of the program owns the control port, by asking that copy to mine.
//
// The whole start runs under the service lock, which a stop takes too: a stop that arrives
// during the pool connect waits for the start and then stops the thread it started, and two
// starts at once make one thread.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/daemon/daemon_state.hpp"
#include "common/json.hpp"
#include "core/runtime/runtime.hpp"

namespace zlv::app::daemon {

inline constexpr std::string_view NOT_STARTED_WARNING = "Miner not started: {}";
inline constexpr std::string_view MINING_STOPPED_WARNING =
    "Mining stopped ({}). Press Start mining to try again; the Logs tab has details.";

// {"running": true}, or with the start handed over {"running": true, "external": true, "state":
// the other copy's answer}; else the failure's text. A failure from the configuration on is also
// published as the single warning "Miner not started: {}". A target mode that is none or empty
// selects scaled; else it must be exactly "scaled" or "direct".
std::expected<json::Value, std::string> start_mining_service(
    DaemonState& state, std::string_view wallet, std::string_view worker, std::string_view pool,
    std::optional<std::string_view> target_mode);

// The body of "zlv-runtime": runs the runtime until it stops; a runtime error leaves the single
// warning "Mining stopped ({}). ..." and the phase idle. The runtime is released on this thread.
void mining_thread_main(core::runtime::MinerRuntime runtime,
                        core::control::SharedRuntimeStatus status,
                        core::control::SharedControlState control,
                        std::shared_ptr<std::atomic<bool>> stop);

// The runtime files of the state's settings written, and the device catalog published.
std::expected<RuntimeFiles, std::string> write_runtime_files(DaemonState& state);

}  // namespace zlv::app::daemon
