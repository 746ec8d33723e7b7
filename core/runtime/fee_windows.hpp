// The developer-fee windows inside the mining loop: the session port over the runtime's pool
// connection slot and event queue, and the loop's fee controller around fee/'s windows.
//
// A fee switch blocks the mining thread; the loop's turns stop meanwhile and every event the
// waits poll is queued under the serial of the session that produced it, for the next runtime
// step. A stop of the run (the stop flag, or a stop request seen in the control state's phase)
// cuts a switch short; the wind-down then closes what is open within its budget.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime/runtime.hpp"
#include "fee/windows.hpp"

namespace zlv::core::runtime {

// fee::FeeSessionPort over one runtime. Made for one call of the windows; `stop` may be null.
class RuntimeFeePort final : public fee::FeeSessionPort {
public:
    RuntimeFeePort(MinerRuntime& runtime, std::atomic<bool>* stop, bool winding_down)
        : rt_(runtime), stop_(stop), winding_down_(winding_down) {}

    void wait_runtime_deadline(pool::Duration limit) override;
    bool wait_for_work(pool::Duration limit) override;
    // Under the slot's lock: the session in the slot closed, the serial moved on, then the new
    // login and connect (the runtime's connect seam, else connect_pool) to the user's endpoint with
    // the user's password, agent and session settings. A session that opened also stands for a
    // reconnect the loop had scheduled: that one is dropped, or it would replace this session.
    std::optional<std::uint64_t> reconnect_pool(std::string_view wallet,
                                                std::string_view worker) override;
    void log(std::string text) override;
    // A stop request seen here also sets the stop flag: the run ends at the loop's next turn even
    // when a start request puts the phase back first, so a switch the stop cut short is never
    // left half done (a fee session mining on, or an open developer epoch) while the loop runs.
    bool stopping() const override;

private:
    MinerRuntime& rt_;
    std::atomic<bool>* stop_;
    bool winding_down_;
};

// The loop's controller while fee windows are enabled.
class FeeWindowController final : public FeeController {
public:
    explicit FeeWindowController(fee::FeeController windows) : windows_(std::move(windows)) {}

    void check_fee_window(MinerRuntime& runtime, work::Instant now,
                          std::atomic<bool>& stop) override;
    void pool_lost(MinerRuntime& runtime, std::string_view reason,
                   std::uint64_t now_unix_s) override;
    // The in-flight wait gets what RUNTIME_END_BUDGET leaves after the answer wait; the events it
    // queued go through one more runtime step, so answers that came in it are credited.
    void runtime_end(MinerRuntime& runtime, work::Instant wind_down_started) override;
    std::uint64_t switches() const override { return windows_.switches; }
    std::uint64_t aborted() const override { return windows_.aborted; }

    const fee::FeeController& windows() const { return windows_; }
    fee::FeeController& windows() { return windows_; }

private:
    fee::FeeController windows_;
    std::atomic<bool>* stop_ = nullptr;  // the run's, from the first check on
};

// The fee windows' setup for a runtime: its login and ledger path, its fee wallet, the
// fee worker "fee-{install_id}" and the runtime's wall clock.
fee::FeeControllerSetup runtime_fee_setup(const MinerRuntime& runtime, std::string_view install_id);

// The controller with the built-in window rules.
std::unique_ptr<FeeController> make_fee_window_controller(const MinerRuntime& runtime,
                                                          std::string_view install_id);

}  // namespace zlv::core::runtime
