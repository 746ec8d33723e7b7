// The fee windows' test construction inside the loop: the only way to shorter window rules and
// another ledger writer for a runtime. Test code only.
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "core/runtime/fee_windows.hpp"
#include "fee/testing.hpp"

namespace zlv::core::runtime {

// Turns the runtime's fee windows on with these rules (and, when given, this ledger writer).
inline FeeWindowController& use_test_fee_windows(MinerRuntime& rt, std::string_view install_id,
                                                 const fee::FeeParameters& params,
                                                 fee::LedgerWriter writer = {}) {
    auto c = std::make_unique<FeeWindowController>(fee::make_test_fee_controller(
        runtime_fee_setup(rt, install_id), params, std::move(writer)));
    FeeWindowController& ref = *c;
    rt.fee_windows_enabled = true;
    rt.fee = std::move(c);
    return ref;
}

}  // namespace zlv::core::runtime
