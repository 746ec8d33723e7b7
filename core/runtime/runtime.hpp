// The mining thread: one mining run's state (MinerRuntime) and the loop that drives it. Every
// turn it serves the pool session (events, reconnects), polls the GPUs round robin, turns at most
// one hit into a checked, proven, verified and queued share, sends queued shares, publishes its
// figures, runs the fee check and writes "stats.json" and "fee-ledger.json" each stats interval.
//
// The runtime is owned by the mining thread alone. It meets other threads only through the pool
// connection slot and event queue (shared with the fee windows), ControlState and RuntimeStatus.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "consensus/header.hpp"
#include "consensus/share_verifier.hpp"
#include "core/control/control_state.hpp"
#include "core/error/runtime_error.hpp"
#include "core/runtime/devices.hpp"
#include "core/runtime/fee_hooks.hpp"
#include "core/runtime/ledger_link.hpp"
#include "core/runtime/pool_link.hpp"
#include "core/runtime/share_tracker.hpp"
#include "core/runtime/stats.hpp"
#include "platform/nvml/nvml.hpp"
#include "pool/endpoint.hpp"
#include "pool/session.hpp"
#include "work/board.hpp"

namespace zlv::core::runtime {

// The clocks and pauses of the loop; tests put their own in.
struct RuntimeClocks {
    std::function<Instant()> now;           // monotonic
    std::function<std::int64_t()> unix_ns;  // wall clock, nanoseconds since 1970 (negative before)
    std::function<void(Duration)> sleep;
    std::function<void()> yield;
    // The back-off's jitter in [0, 1); none: derived from the wall clock.
    std::function<double()> jitter;
};
RuntimeClocks system_clocks();

// Opens a pool session (the reconnect); tests connect to their own pools or fail on purpose.
using ConnectFn = std::function<std::expected<pool::PoolSession, pool::PoolError>(
    pool::PoolEndpoint, pool::PoolLogin, const pool::PoolSessionConfig&)>;

// Who found a share and when it went out.
struct Origin {
    std::optional<std::size_t> device;  // the slot index
    Instant sent_at{};
    std::uint32_t tile_row = 0;
    std::uint32_t tile_col = 0;
};

struct CandidateKey {
    std::uint64_t epoch = 0;
    std::uint32_t tile_row = 0;
    std::uint32_t tile_col = 0;
    consensus::Bytes32 hash{};
    friend auto operator<=>(const CandidateKey&, const CandidateKey&) = default;
};

inline constexpr std::size_t ORIGIN_MAP_LIMIT = 4096;
inline constexpr std::size_t LATE_ORIGIN_LIMIT = 256;

struct LoginValues {
    std::string wallet;
    std::string worker;
    std::string password;
    std::string agent;
};

struct AnswerPair {
    std::uint64_t accepted = 0;
    std::uint64_t rejected = 0;
};

struct LateCounts {
    std::uint64_t accepted = 0;
    std::uint64_t rejected = 0;
    std::uint64_t stale = 0;
    std::uint64_t duplicate = 0;
};

struct MinerRuntime {
    work::WorkBoard board;
    ShareTracker tracker;
    DeviceSet devices;
    // NVML index per slot, for the temperature of its row; none: no reading.
    std::vector<std::optional<unsigned>> nvml_indices;
    std::optional<platform::nvml::Telemetry> telemetry;  // opened on the first reading
    bool telemetry_tried = false;

    std::string endpoint;  // as configured, for the log and the status
    pool::PoolEndpoint address;
    LoginValues login;
    pool::PoolSessionConfig session_config;
    std::shared_ptr<PoolConnectionSlot> slot = std::make_shared<PoolConnectionSlot>();
    std::shared_ptr<PoolEventQueue> queue = std::make_shared<PoolEventQueue>();
    ConnectFn connect;
    PollSessionFn poll = &pool::poll_session;

    std::optional<Instant> reconnect_due;
    std::uint32_t reconnect_attempts = 0;
    std::uint32_t connect_failures = 0;
    std::optional<RuntimeError> pending_error;
    std::optional<std::string> last_poll_error;

    Duration stats_interval = 5s;
    Duration answer_wait = 5s;
    bool scaled = true;
    bool fee_windows_enabled = false;
    std::string dev_wallet;       // the fee session's wallet, the built-in fee wallet
    std::string installation_id;  // names the fee session's worker, "fee-{id}"
    consensus::MiningConfig mining_config;
    std::optional<std::uint32_t> matrix_rows;
    std::optional<std::uint32_t> matrix_cols;
    std::optional<std::uint32_t> current_height;

    Instant last_control_sync{};
    Instant last_stats_write{};
    std::set<std::string> paused_snapshot;
    std::set<std::string> self_check_snapshot;

    std::map<CandidateKey, std::size_t> candidate_origins;
    std::map<fee::RequestKey, Origin> in_flight_origins;
    std::map<fee::RequestKey, Origin> late_origins;
    std::vector<std::uint64_t> bad_results;  // per slot: proofs that failed verification
    std::vector<AnswerPair> answers_per_device;
    LateCounts late;
    std::uint64_t unanswered = 0;
    std::uint64_t not_sent = 0;

    RuntimeLedger ledger;
    std::filesystem::path ledger_path;
    StatsFile stats;
    std::unique_ptr<FeeController> fee = std::make_unique<DisabledFeeController>();
    consensus::ShareVerifier verifier;
    std::vector<std::string> warnings;

    control::SharedControlState control;
    control::SharedRuntimeStatus status;
    RuntimeClocks clocks;
};

// What a mining run is built from; the values not given are the service's starting values.
struct RuntimeSetup {
    std::string endpoint;  // the configured pool URL
    LoginValues login;
    std::optional<pool::PoolSession> session;  // the user's session, logged in by the builder
    std::vector<OpenedBackend> backends;
    std::vector<std::optional<unsigned>> nvml_indices;  // per backend; may be shorter
    consensus::ShareVerifier verifier;
    control::SharedControlState control;
    control::SharedRuntimeStatus status;
    std::filesystem::path stats_path;
    std::filesystem::path ledger_path;
    RuntimeLedger ledger;
    bool scaled = true;
    // fee::fee_windows_enabled(login wallet, dev wallet); set, the fee windows run with the
    // built-in rules on `dev_wallet` and the fee worker "fee-{installation_id}".
    bool fee_windows_enabled = false;
    // The fee windows' login: the built-in fee wallet (empty: fee::DEV_FEE_WALLET), and the
    // installation id that names the fee session's worker ("fee-{id}", 8 hexadecimal digits).
    std::string dev_wallet;
    std::string installation_id;
    consensus::MiningConfig mining_config;  // empty: the canonical configuration
    std::optional<std::uint32_t> matrix_rows = 65536;
    std::optional<std::uint32_t> matrix_cols = 65536;
    Duration stats_interval = 5s;
    Duration answer_wait = 5s;
    Duration share_response_timeout = 30s;
    std::uint64_t wallet_epoch = 1;  // the ledger's generation
    RuntimeClocks clocks = system_clocks();
    ConnectFn connect;  // none: connect_pool
};

// The pool session settings of the user's and the fee session.
pool::PoolSessionConfig runtime_session_config(Duration share_response_timeout);

// A runtime with the starting values: empty board (16 entries, 30 s grace, 60 s retirement, next
// epoch 1), empty tracker, the backends as unpaused slots (then the paused set of the control
// state applied), cursor 0, no reconnect due, the session in the slot under serial 1.
// Fails only on an endpoint that does not parse ("pool: {}").
std::expected<MinerRuntime, RuntimeError> new_miner_runtime(RuntimeSetup setup);

// A GPU backend's log routed into the service log, stamped by the runtime's wall clock (the
// setup's `clocks.unix_ns`; the backends are opened before the runtime is built).
std::function<void(const std::string&)> backend_log_sink(control::SharedControlState control,
                                                         std::function<std::int64_t()> unix_ns);

// The body of the mining thread: success after a stop, or the recorded fatal error.
std::expected<void, RuntimeError> miner_runtime_run(MinerRuntime& runtime,
                                                    std::shared_ptr<std::atomic<bool>> stop);

// One turn of the loop without its wait: Stop when the stop flag was set at its start, Fatal when
// an error is pending (both before any work). Tests drive the loop turn by turn.
enum class TurnResult : std::uint8_t { Continue, Stop, Fatal };
TurnResult runtime_turn(MinerRuntime& runtime, std::atomic<bool>& stop);
// The wait after a turn.
void runtime_wait(MinerRuntime& runtime);
// The loop's start (phase, first line, status, first stats write).
void runtime_start(MinerRuntime& runtime);

// The wind-down: phase idle, the answers of queued and sent shares awaited up to the answer wait,
// the fee window ended, the session closed, the last status and both files written; its waits
// together keep within fee::RUNTIME_END_BUDGET.
void runtime_finish(MinerRuntime& runtime);

// The runtime's part of the live status.
StatsSnapshot runtime_status_snapshot(MinerRuntime& runtime);
// Replaces the runtime's part of RuntimeStatus and its ledger summary.
void publish_status(MinerRuntime& runtime);

// The pool's side of one turn: queued and polled events handled in order, a loss handled once.
void runtime_step(MinerRuntime& runtime);
// Schedules the reconnect of a lost connection (once while one is due), with its back-off.
void handle_pool_lost(MinerRuntime& runtime, std::string_view reason, Instant now);
// The back-off before the next connect.
Duration reconnect_delay(std::uint32_t attempts, std::uint32_t failures, double jitter);
// "[{unix seconds}] {text}" into the log ring.
void runtime_log(control::Guarded<control::ControlState>& control, std::string text,
                 std::int64_t unix_ns);
void runtime_log(MinerRuntime& runtime, std::string text);
// One "result" event.
void publish_share_result(control::Guarded<control::ControlState>& control,
                          std::uint64_t request_id, std::string_view outcome,
                          const std::optional<Origin>& origin, Instant now);

// Whole Unix seconds of the runtime's wall clock (0 before 1970).
std::uint64_t unix_seconds(const MinerRuntime& runtime);
std::uint64_t unix_seconds(std::int64_t unix_ns);

// A new session on the runtime's endpoint for `wallet` and `worker`, with the runtime's password,
// agent and session settings, through its connect seam (none: connect_pool); fails with the
// reason's text.
std::expected<pool::PoolSession, std::string> connect_runtime_pool(const MinerRuntime& runtime,
                                                                   std::string_view wallet,
                                                                   std::string_view worker);

}  // namespace zlv::core::runtime
