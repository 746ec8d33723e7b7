#include "fee/windows.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

namespace zlv::fee {

namespace {

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
    return a > U64_MAX - b ? U64_MAX : a + b;
}
std::uint64_t inc_sat(std::uint64_t a) { return add_sat(a, 1); }
u128 add_work_sat(u128 a, u128 b) { return a > WORK_MAX - b ? WORK_MAX : a + b; }

// Parameter seconds as a wait; far beyond any real wait, so the nanosecond count cannot overflow.
pool::Duration wait_of(std::uint64_t seconds) {
    constexpr std::uint64_t LIMIT = 1'000'000'000;
    return std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, LIMIT)));
}

u128 total_work(const Ledger& l) { return add_work_sat(l.user_work, l.dev_work); }

bool fee_paid(const Ledger& l) {
    return l.active_epoch.role == FeeRole::Dev &&
           l.dev_work >= fee_owed(total_work(l), FEE_TARGET_BPS);
}

// The caller learns the outcome from dev_session, as from the slot.
bool reconnect(FeeController& c, FeeSessionPort& port, std::string_view wallet,
               std::string_view worker) {
    const bool opened = port.reconnect_pool(wallet, worker).has_value();
    c.dev_session = opened && wallet != c.user_wallet;
    return opened;
}

void start_window(FeeController& c, Ledger& l, FeeSessionPort& port, std::uint64_t now) {
    c.state = FeeWindowState::Starting;
    port.wait_runtime_deadline(wait_of(c.params.inflight_wait));
    if (port.stopping()) return;
    begin_dev_epoch(l);
    c.switches = inc_sat(c.switches);  // once per window, however many connects follow
    c.state = FeeWindowState::DevConnecting;
    const std::uint32_t attempts = std::max<std::uint32_t>(c.params.attempts, 1);
    for (std::uint32_t i = 0; i < attempts; ++i) {
        if (port.stopping()) return;
        reconnect(c, port, c.dev_wallet, c.dev_worker);
        if (!c.dev_session) {
            abort_fee_window(c, l, port, now, FeeAbortReason::DevSessionNotOpened);
            return;
        }
        if (port.wait_for_work(wait_of(c.params.work_wait))) {
            c.window_start = now;
            c.deadline = fee_window_deadline(c.params, FEE_TARGET_BPS, l, now);
            c.state = FeeWindowState::DevWindow;
            return;
        }
    }
    abort_fee_window(c, l, port, now, FeeAbortReason::NoDevWork);
}

void cool_down_after_window(FeeController& c, std::uint64_t now) {
    c.next_start = add_sat(now, std::max<std::uint64_t>(c.params.cooldown, 1));
}

}  // namespace

std::string fee_worker_name(std::string_view install_id) {
    return fmt::format("fee-{}", install_id);
}

bool fee_windows_enabled(std::string_view user_wallet, std::string_view dev_wallet) noexcept {
    return user_wallet != dev_wallet;
}

u128 fee_owed(u128 total, std::uint32_t bps) noexcept {
    // Split so that neither product can overflow: total / 10000 × bps stays below total when
    // bps ≤ 10000, and the remainder's product below 10000 × 2^32.
    return total / 10000 * bps + total % 10000 * bps / 10000;
}

bool fee_window_due(const FeeParameters& p, std::uint32_t fee_bps, const Ledger& l,
                    std::uint64_t now) {
    if (l.active_epoch.role != FeeRole::User) return false;
    const u128 total = total_work(l);
    if (total < p.min_total_work) return false;
    if (now < add_sat(add_sat(l.started_at, p.warmup), p.extra_delay)) return false;
    if (now < add_sat(l.last_fee_end, p.cooldown)) return false;
    const u128 owed = fee_owed(total, fee_bps);
    if (l.dev_work >= owed) return false;
    return owed - l.dev_work >= std::max(p.min_deficit, total / 2000);
}

std::uint64_t fee_window_length(const FeeParameters& p, std::uint32_t fee_bps, const Ledger& l,
                                std::uint64_t now) {
    const std::uint64_t cap =
        std::min<std::uint64_t>(std::max<std::uint64_t>(p.max_window, 1), MAX_FEE_WINDOW);
    const std::uint64_t elapsed =
        std::max<std::uint64_t>(now > l.started_at ? now - l.started_at : 0, 1);
    std::uint64_t estimate = cap;
    if (l.user_work >= elapsed) {
        const u128 rate = l.user_work / elapsed;
        const u128 owed = fee_owed(total_work(l), fee_bps);
        const u128 deficit = owed > l.dev_work ? owed - l.dev_work : 0;
        const u128 e = deficit / rate;
        estimate = e > U64_MAX ? U64_MAX : static_cast<std::uint64_t>(e);
    }
    const u128 five = static_cast<u128>(estimate) * 5;
    const std::uint64_t length = static_cast<std::uint64_t>(std::min<u128>(five, U64_MAX) / 4);
    return length == 0 ? 1 : std::min(length, cap);
}

std::uint64_t fee_window_deadline(const FeeParameters& p, std::uint32_t fee_bps, const Ledger& l,
                                  std::uint64_t now) {
    return add_sat(now, fee_window_length(p, fee_bps, l, now));
}

std::uint64_t system_unix_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return s <= 0 ? 0 : static_cast<std::uint64_t>(s);
}

FeeController make_fee_controller(FeeControllerSetup setup) {
    FeeController c;
    c.user_wallet = std::move(setup.user_wallet);
    c.user_worker = std::move(setup.user_worker);
    c.dev_wallet = std::move(setup.dev_wallet);
    c.dev_worker = std::move(setup.dev_worker);
    c.params = BUILT_IN_FEE_PARAMETERS;
    c.wall_clock = setup.wall_clock ? std::move(setup.wall_clock) : WallClock(&system_unix_seconds);
    c.write_ledger = [path = std::move(setup.ledger_path)](const Ledger& l) {
        return write_fee_ledger(path, l);
    };
    return c;
}

void fee_loop_started(FeeController& c, pool::Instant now) { c.last_check = now; }

void check_fee_window(FeeController& c, Ledger& l, FeeSessionPort& port, pool::Instant mono_now) {
    if (!fee_windows_enabled(c.user_wallet, c.dev_wallet)) return;
    if (!c.last_check) {
        c.last_check = mono_now;
        return;
    }
    if (mono_now - *c.last_check < std::chrono::seconds(1)) return;
    c.last_check = mono_now;

    const std::uint64_t now = c.wall_clock();
    if (port.stopping()) {
        // The wind-down closes whatever is open.
    } else if (c.state == FeeWindowState::UserMining) {
        if (!c.reason && now >= c.next_start && fee_window_due(c.params, FEE_TARGET_BPS, l, now))
            start_window(c, l, port, now);
    } else if (c.state == FeeWindowState::DevWindow) {
        bool leave = false;
        if (fee_paid(l)) {
            leave = true;
        } else if (now >= c.deadline) {
            c.aborted = inc_sat(c.aborted);
            leave = true;
        }
        if (leave && end_fee_window(c, l, port, now)) cool_down_after_window(c, now);
    }

    // A second-by-second rewrite of an unchanged ledger would only rewrite the same bytes.
    if (!c.written_changes || *c.written_changes != l.changes) {
        if (c.write_ledger && c.write_ledger(l)) c.written_changes = l.changes;
    }
}

bool end_fee_window(FeeController& c, Ledger& l, FeeSessionPort& port, std::uint64_t now) {
    c.state = FeeWindowState::Ending;
    port.wait_runtime_deadline(wait_of(c.params.inflight_wait));
    end_dev_epoch(l, now);
    c.state = FeeWindowState::UserReconnecting;
    // Closed, the epoch needs nothing more of a run that stops; the wind-down closes the session.
    if (port.stopping()) return false;
    const bool opened = reconnect(c, port, c.user_wallet, c.user_worker);
    c.switches = inc_sat(c.switches);  // counted whether or not the reconnect succeeded
    // An empty slot has no work to wait for.
    if (opened && !c.dev_session && port.wait_for_work(wait_of(c.params.work_wait))) {
        c.state = FeeWindowState::UserMining;
        return true;
    }
    if (port.stopping()) return false;
    c.state = FeeWindowState::Aborted;
    c.reason = FeeAbortReason::UserSessionNotBack;
    return false;
}

void abort_fee_window(FeeController& c, Ledger& l, FeeSessionPort& port, std::uint64_t now,
                      FeeAbortReason reason) {
    c.aborted = inc_sat(c.aborted);
    if (!end_fee_window(c, l, port, now)) return;
    c.state = FeeWindowState::Aborted;
    c.reason = reason;
}

void fee_pool_lost(FeeController& c, Ledger& l, FeeSessionPort& port, std::string_view reason,
                   std::uint64_t now) {
    if (l.active_epoch.role != FeeRole::Dev) return;
    port.log(fmt::format("pool connection lost during a fee window ({})", reason));
    if (c.state == FeeWindowState::Aborted) return;
    c.aborted = inc_sat(c.aborted);
    if (end_fee_window(c, l, port, now)) cool_down_after_window(c, now);
}

bool fee_runtime_end(FeeController& c, Ledger& l, FeeSessionPort& port, pool::Duration wait_limit) {
    using S = FeeWindowState;
    const bool dev_epoch = l.active_epoch.role == FeeRole::Dev;
    const bool in_window =
        c.state == S::Starting || c.state == S::DevConnecting || c.state == S::DevWindow ||
        (dev_epoch &&
         (c.state == S::UserMining || c.state == S::Ending || c.state == S::UserReconnecting));
    bool waited = false;
    if (in_window) {
        c.aborted = inc_sat(c.aborted);
        c.state = S::Ending;
        const pool::Duration limit = std::min(wait_of(c.params.inflight_wait), wait_limit);
        if (limit > pool::Duration::zero()) {
            port.wait_runtime_deadline(limit);
            waited = true;
        }
    }
    // Closes an open developer epoch as end_dev_epoch does, then marks the shutdown clean.
    mark_clean_shutdown(l, c.wall_clock());
    if (c.state != S::Aborted) {
        c.state = S::Aborted;
        c.reason = FeeAbortReason::RuntimeStopped;
    }
    return waited;
}

void apply_window_figures(FeeSummary& s, const FeeController& c) {
    s.switches = c.switches;
    s.aborted = c.aborted;
}

}  // namespace zlv::fee
