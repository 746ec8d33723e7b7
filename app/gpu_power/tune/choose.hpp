// The rules an offset run decides by: when the offset sweep has seen enough, which caps the
// speed stage tries and when it stops, and which of its steps are worth holding. All work on the
// status's results by index; a step with a problem does not count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "app/gpu_power/tune/status.hpp"

namespace zlv::gpu_power::tune {

// Asked after every offset step without a problem: done when each of the last three is below
// 1.02 times the best efficiency before them (never with fewer than four results).
bool offset_sweep_done(std::span<const TuneResult> results);
// The kept steps of the sweep's first n results: those before the first problem, without the
// step right before it.
std::size_t kept_sweep_length(std::span<const TuneResult> results, std::size_t n);

// base + 105 and base + 210, each when at most max.
std::vector<std::uint32_t> cap_retry_steps(std::uint32_t base, std::uint32_t max);
// A problem, or a measured clock more than 30 MHz under the cap.
bool speed_retry_done(const TuneResult& result, std::uint32_t cap);
// base - 105 k for k = 1..8 while at least min (raised to 1).
std::vector<std::uint32_t> cap_steps_below(std::uint32_t base, std::uint32_t min);
// Asked after every lower step: a problem, or the last two lower steps both below 0.98 times the
// best efficiency of all candidates.
bool speed_below_done(std::span<const TuneResult> results, std::span<const std::size_t> candidates,
                      std::span<const std::size_t> lower);
// The indices without a problem whose neighbours in `sorted` have none either, in that order.
std::vector<std::size_t> kept_step_filter(std::span<const TuneResult> results,
                                          std::span<const std::size_t> sorted);
// The efficiency candidate (from the highest cap down), then the speed candidate (from the
// lowest cap up) when it differs.
std::vector<std::size_t> choose_candidates(std::span<const TuneResult> results,
                                           std::span<const std::size_t> candidates);

}  // namespace zlv::gpu_power::tune
