// The fee windows as the mining loop calls them: once per turn, when the pool connection is lost
// during a window, and at the end of the runtime. The loop owns one controller; the disabled one
// does nothing, so without fee windows the loop runs as if the user's wallet were the fee wallet.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "work/board.hpp"

namespace zlv::core::runtime {

struct MinerRuntime;

class FeeController {
public:
    virtual ~FeeController() = default;
    // Every turn, with the run's stop flag (it must outlive the runtime's turns); a controller
    // decides itself whether a window starts, ends or is aborted, and how often it looks (it
    // writes "fee-ledger.json" after each look). A stop request it sees while it blocks the loop
    // sets the flag, as the loop's next turn would have.
    virtual void check_fee_window(MinerRuntime& runtime, work::Instant now,
                                  std::atomic<bool>& stop) = 0;
    // The pool connection was lost while the ledger's active role is Dev.
    virtual void pool_lost(MinerRuntime& runtime, std::string_view reason,
                           std::uint64_t now_unix_s) = 0;
    // The runtime winds down (since `wind_down_started`): an open window ends within what is left
    // of the wind-down's budget, and the answers that arrive meanwhile are handled.
    virtual void runtime_end(MinerRuntime& runtime, work::Instant wind_down_started) = 0;
    // The window's counters for the status.
    virtual std::uint64_t switches() const = 0;
    virtual std::uint64_t aborted() const = 0;
};

// No fee windows: every hook does nothing.
class DisabledFeeController final : public FeeController {
public:
    void check_fee_window(MinerRuntime&, work::Instant, std::atomic<bool>&) override {}
    void pool_lost(MinerRuntime&, std::string_view, std::uint64_t) override {}
    void runtime_end(MinerRuntime&, work::Instant) override {}
    std::uint64_t switches() const override { return 0; }
    std::uint64_t aborted() const override { return 0; }
};

}  // namespace zlv::core::runtime
