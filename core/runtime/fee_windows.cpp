#include "core/runtime/fee_windows.hpp"

#include <utility>

#include "fee/dev_wallet.hpp"

namespace zlv::core::runtime {

namespace {

Duration budget_left(Instant started, Instant now) {
    const Duration spent = elapsed(started, now);
    return spent < fee::RUNTIME_END_BUDGET ? fee::RUNTIME_END_BUDGET - spent : Duration::zero();
}

}  // namespace

void RuntimeFeePort::wait_runtime_deadline(pool::Duration limit) {
    runtime::wait_runtime_deadline(*rt_.slot, *rt_.queue, limit, rt_.poll,
                                   [this] { return stopping(); });
}

bool RuntimeFeePort::wait_for_work(pool::Duration limit) {
    return runtime::wait_for_work(*rt_.slot, *rt_.queue, limit, rt_.poll,
                                  [this] { return stopping(); });
}

std::optional<std::uint64_t> RuntimeFeePort::reconnect_pool(std::string_view wallet,
                                                            std::string_view worker) {
    // Held throughout: nothing polls or submits between the close and the new login.
    std::lock_guard lk(rt_.slot->mutex);
    PoolConnection& c = rt_.slot->connection;
    c.session.reset();  // stop flag, shutdown, reader joined
    // Moved on even when nothing opens, so that the closed session's queued logins, jobs and
    // losses are history for the runtime's next step.
    const std::uint64_t serial = ++c.serial;
    auto session = connect_runtime_pool(rt_, wallet, worker);
    if (!session) return std::nullopt;
    c.session.emplace(std::move(*session));
    rt_.reconnect_due.reset();
    return serial;
}

void RuntimeFeePort::log(std::string text) { runtime_log(rt_, std::move(text)); }

bool RuntimeFeePort::stopping() const {
    if (winding_down_) return false;
    if (stop_ != nullptr && stop_->load()) return true;
    // A stop request reaches the stop flag only in the loop's next turn, which a switch holds up.
    if (rt_.control->lock()->phase != control::MiningPhase::Stopped) return false;
    if (stop_ != nullptr) stop_->store(true);
    return true;
}

void FeeWindowController::check_fee_window(MinerRuntime& rt, work::Instant now,
                                           std::atomic<bool>& stop) {
    stop_ = &stop;
    RuntimeFeePort port(rt, stop_, false);
    fee::check_fee_window(windows_, rt.ledger, port, now);
}

void FeeWindowController::pool_lost(MinerRuntime& rt, std::string_view reason,
                                    std::uint64_t now_unix_s) {
    RuntimeFeePort port(rt, stop_, false);
    fee::fee_pool_lost(windows_, rt.ledger, port, reason, now_unix_s);
}

void FeeWindowController::runtime_end(MinerRuntime& rt, work::Instant wind_down_started) {
    RuntimeFeePort port(rt, nullptr, true);
    if (fee::fee_runtime_end(windows_, rt.ledger, port,
                             budget_left(wind_down_started, rt.clocks.now()))) {
        runtime_step(rt);
    }
}

fee::FeeControllerSetup runtime_fee_setup(const MinerRuntime& rt, std::string_view install_id) {
    fee::FeeControllerSetup s;
    s.user_wallet = rt.login.wallet;
    s.user_worker = rt.login.worker;
    s.dev_wallet = rt.dev_wallet.empty() ? std::string(fee::DEV_FEE_WALLET) : rt.dev_wallet;
    s.dev_worker = fee::fee_worker_name(install_id);
    s.ledger_path = rt.ledger_path;
    s.wall_clock = [unix_ns = rt.clocks.unix_ns] { return unix_seconds(unix_ns()); };
    return s;
}

std::unique_ptr<FeeController> make_fee_window_controller(const MinerRuntime& rt,
                                                          std::string_view install_id) {
    return std::make_unique<FeeWindowController>(
        fee::make_fee_controller(runtime_fee_setup(rt, install_id)));
}

}  // namespace zlv::core::runtime
