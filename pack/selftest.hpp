// The pack's self-test against its embedded goldens corpus.
#pragma once

#include <cstdint>

#include "pack/goldens.hpp"
#include "pack/zlv_pack_abi.h"

namespace zlv::pack {

// Checks the caller's corpus and the device, then runs every embedded record; the outcome is
// in the report (cleared and filled here).
void run_mining_goldens(std::int32_t device, const std::uint8_t* goldens, std::uint64_t len,
                        zlv_selftest_report& report);

// Runs one record through the fused tile path on the device (default stream, blocking copies)
// and compares every output with the record's expected bytes; false on any mismatch or failure.
bool run_golden_record(std::int32_t device, const GoldenRecord& record);

}  // namespace zlv::pack
