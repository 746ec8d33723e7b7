// The developer-fee windows: while the developer's 1 % of the accounted work falls behind, the
// mining thread's one pool session is switched to the built-in fee wallet until the ledger shows
// the fee paid or the window's deadline passes, then switched back. The fee, the window rules and
// the fee wallet are constants of the build; nothing at run time changes them. The only waiver is
// a user wallet byte-equal to the fee wallet.
//
// Everything here runs on the mining thread and blocks it while it waits for the pool. The pool
// connection belongs to the runtime; the controller reaches it through FeeSessionPort.
//
// What the mining loop calls, with a FeeSessionPort over its slot and queue:
// - when built: make_fee_controller with the user's wallet and worker, DEV_FEE_WALLET,
//   fee_worker_name(install id), the ledger path and its wall clock; the loop's own switch is
//   fee_windows_enabled(user wallet, DEV_FEE_WALLET);
// - every turn: check_fee_window (a loop that does not call fee_loop_started at its start has
//   its first turn's check count as the start);
// - in its loss handling, while the ledger's role is Dev: fee_pool_lost, before the session is
//   dropped;
// - in its wind-down, after the answer wait (itself kept within RUNTIME_END_BUDGET):
//   fee_runtime_end with what is left of the budget; when it returns true, the queued events go
//   through one more runtime step (answers settle under their pending entries' roles, so dev
//   shares answered now still count as dev work); then the session is closed and the last ledger
//   written (it is already marked clean);
// - for the status: the controller's switches and aborted (apply_window_figures).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "fee/ledger.hpp"
#include "pool/message.hpp"

namespace zlv::fee {

enum class FeeWindowState : std::uint8_t {
    UserMining = 0,        // mining for the user; a window may start
    Starting = 1,          // a window is due; waiting for submissions in flight
    DevConnecting = 2,     // connecting the fee session
    DevWindow = 3,         // mining for the fee wallet until paid or the deadline
    Ending = 4,            // leaving a window; waiting for submissions in flight
    UserReconnecting = 5,  // reconnecting the user's session
    Aborted = 6,           // no further window in this run
};

enum class FeeAbortReason : std::uint8_t {
    DevSessionNotOpened,
    NoDevWork,
    RuntimeStopped,
    UserSessionNotBack
};

// The window rules, in seconds where they are times. The built-in values are the only ones the
// program uses; tests shorten them through the test construction (fee/testing.hpp). The fee
// itself (FEE_TARGET_BPS) is not among them.
struct FeeParameters {
    u128 min_total_work = 1;       // least total work before any window
    std::uint64_t warmup = 300;    // no window before started_at + warmup + extra_delay
    std::uint64_t cooldown = 900;  // no window before last_fee_end + cooldown; the pause after one
    std::uint64_t extra_delay = 0;
    std::uint64_t inflight_wait = 30;  // for submissions in flight before a switch
    std::uint64_t work_wait = 30;      // for the first job after a switch
    std::uint64_t max_window = 1800;   // cut to 1..1800
    std::uint32_t attempts = 3;        // fee-session connects per window; 0 counts as 1
    u128 min_deficit = 1;              // least deficit that starts a window
};
inline constexpr FeeParameters BUILT_IN_FEE_PARAMETERS{};
inline constexpr std::uint64_t MAX_FEE_WINDOW = 1800;

// The whole wind-down of a mining run (the answer wait, then the fee window's in-flight wait)
// keeps within this, so that a stop inside a window ends well before the service's 15 s stop
// deadline and the final, clean ledger write is made.
inline constexpr pool::Duration RUNTIME_END_BUDGET = std::chrono::seconds(10);

// The worker name of the fee session: "fee-" and the installation id.
std::string fee_worker_name(std::string_view install_id);

// Fee windows run unless the user's wallet text is byte-equal to the fee wallet's.
bool fee_windows_enabled(std::string_view user_wallet, std::string_view dev_wallet) noexcept;

// floor(total × bps / 10000), exactly, for any 128-bit total.
u128 fee_owed(u128 total, std::uint32_t bps) noexcept;

// Whether a window should start now: role User, total at least min_total_work, warm-up and
// cool-down over, and the developer behind by at least max(min_deficit, total / 2000). Pure.
bool fee_window_due(const FeeParameters& p, std::uint32_t fee_bps, const Ledger& ledger,
                    std::uint64_t now);

// A window's length in seconds: five quarters of the time the user's average rate since
// started_at needs for the deficit, at least 1 and at most max_window (itself cut to 1..1800).
std::uint64_t fee_window_length(const FeeParameters& p, std::uint32_t fee_bps, const Ledger& ledger,
                                std::uint64_t now);
// now + fee_window_length, saturating.
std::uint64_t fee_window_deadline(const FeeParameters& p, std::uint32_t fee_bps,
                                  const Ledger& ledger, std::uint64_t now);

// The runtime's pool connection as the fee windows use it. The mining thread's runtime implements
// it over its connection slot and event queue; every call runs on the mining thread and blocks it.
class FeeSessionPort {
public:
    virtual ~FeeSessionPort() = default;

    // Polls the session in the slot (1 ms each, the slot's lock held for each poll, the queue's
    // taken inside it) while it has submissions pending, queuing every event under the session's
    // serial for the runtime's next step; returns when `limit` passes, the slot is empty, nothing
    // is pending any more, or a poll fails (TimedOut included). Handles no event itself.
    virtual void wait_runtime_deadline(pool::Duration limit) = 0;

    // Polls the same way until a poll brings a new job (JobReady, JobRefreshed or JobChanged):
    // true. False when `limit` passes, the slot is empty, or a poll fails (TimedOut counts as a
    // poll without events). Every event is queued, the job events too; none is handled here.
    virtual bool wait_for_work(pool::Duration limit) = 0;

    // Replaces the session in the slot by one logged in with `wallet` and `worker` and the user's
    // password, agent, pool endpoint and session settings, all under the slot's lock:
    //  1. a session in the slot is taken out and closed (reader's stop flag raised, connection
    //     shut down, reader joined); events it queued keep its serial;
    //  2. the login is built with build_pool_login; refused: the slot stays empty;
    //  3. connect_pool; a failure is dropped and the slot stays empty;
    //  4. the new session goes into the slot under the slot's next serial, which is returned.
    // After steps 2 or 3 the slot's serial still moves past the closed session's, so that the
    // runtime's next step treats that session's logins, jobs and losses as history (its share
    // answers still count); the empty slot is then a lost connection for the runtime's next
    // step, which reconnects the user's session with back-off. Nothing is logged, no event sent.
    // None: no session was opened.
    virtual std::optional<std::uint64_t> reconnect_pool(std::string_view wallet,
                                                        std::string_view worker) = 0;

    // One line of the service log (the runtime prefixes its time).
    virtual void log(std::string text) = 0;

    // True once a stop of the run was requested, until its wind-down begins. While it holds, both
    // waits end early, no window starts, and a switch under way stops where it is (an open window
    // or epoch is then closed by fee_runtime_end), so a stop never waits for a whole switch. In the
    // wind-down it is false again: the last in-flight wait runs to its limit.
    virtual bool stopping() const = 0;
};

// Whole Unix seconds, 0 before 1970.
using WallClock = std::function<std::uint64_t()>;
std::uint64_t system_unix_seconds();

using LedgerWriter = std::function<std::expected<void, LedgerWriteError>(const Ledger&)>;

// What the runtime builder hands over.
struct FeeControllerSetup {
    std::string user_wallet;
    std::string user_worker;
    std::string dev_wallet;  // the built-in fee wallet (DEV_FEE_WALLET)
    std::string dev_worker;  // fee_worker_name(install id)
    std::filesystem::path ledger_path;
    WallClock wall_clock = &system_unix_seconds;
};

// The fee-window part of a mining run. Made in UserMining with no reason, all times and both
// counters 0; Starting, DevConnecting, Ending and UserReconnecting exist only inside one call,
// or after a switch that a stop cut short, until fee_runtime_end.
struct FeeController {
    std::string user_wallet;
    std::string user_worker;
    std::string dev_wallet;
    std::string dev_worker;
    FeeParameters params;
    // True while the session in the slot is logged in with a wallet other than the user's; set
    // by each reconnect. Only the mining thread reads or writes it.
    bool dev_session = false;

    std::uint64_t switches = 0;  // both directions, saturating
    std::uint64_t aborted = 0;   // saturating
    FeeWindowState state = FeeWindowState::UserMining;
    std::optional<FeeAbortReason> reason;
    std::uint64_t window_start = 0;  // Unix s
    std::uint64_t deadline = 0;      // Unix s
    std::uint64_t next_start = 0;    // Unix s

    WallClock wall_clock;
    LedgerWriter write_ledger;
    // Monotonic time of the last check; none until the loop starts.
    std::optional<pool::Instant> last_check;
    // The ledger's change counter at the check's last successful write.
    std::optional<std::uint64_t> written_changes;
};

// The controller with the built-in parameters, writing to setup.ledger_path.
FeeController make_fee_controller(FeeControllerSetup setup);

// The loop started: its start counts as the first check, so the next one runs a second later.
void fee_loop_started(FeeController& c, pool::Instant now);

// Once per turn of the loop. At most once a whole second of `now` (monotonic) and only when fee
// windows are enabled: starts, ends or aborts a window as due, then writes the ledger if it
// changed since the check's last successful write; a failed write is dropped and retried by the
// next check.
void check_fee_window(FeeController& c, Ledger& ledger, FeeSessionPort& port, pool::Instant now);

// Leaves the window and reconnects the user's session: true when it is back with work; false
// when the state became Aborted (UserSessionNotBack), or when a stop cut it short after the
// epoch was closed (UserReconnecting, no session reconnected or none awaited).
bool end_fee_window(FeeController& c, Ledger& ledger, FeeSessionPort& port, std::uint64_t now);

// Counts the abort, leaves the window like end_fee_window and, when that succeeded, enters
// Aborted with `reason`.
void abort_fee_window(FeeController& c, Ledger& ledger, FeeSessionPort& port, std::uint64_t now,
                      FeeAbortReason reason);

// The pool connection was lost while the ledger's active role is Dev (the runtime's loss
// handling calls it before it drops the session): logs the loss and, unless Aborted, counts an
// abort and ends the window; after a window ended the next one waits a cool-down. Afterwards a
// role User with a session in the slot means the user's session is back: no back-off.
void fee_pool_lost(FeeController& c, Ledger& ledger, FeeSessionPort& port, std::string_view reason,
                   std::uint64_t now);

// The end of the mining run, before its last ledger write. An open window or developer epoch is
// counted as an abort and closed after an in-flight wait of at most `wait_limit` (the loop gives
// what is left of RUNTIME_END_BUDGET); no session is reconnected. In every case the ledger is
// marked cleanly shut down (role User) and the state is Aborted. True when the in-flight wait
// ran: the events it queued must go through one more runtime step before the final write, so
// the answers among them are credited.
bool fee_runtime_end(FeeController& c, Ledger& ledger, FeeSessionPort& port,
                     pool::Duration wait_limit);

// The window's counters into the status.
void apply_window_figures(FeeSummary& summary, const FeeController& c);

}  // namespace zlv::fee
