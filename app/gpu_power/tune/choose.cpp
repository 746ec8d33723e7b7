#include "app/gpu_power/tune/choose.hpp"

#include <algorithm>

namespace zlv::gpu_power::tune {

bool offset_sweep_done(std::span<const TuneResult> results) {
    const std::size_t n = results.size();
    if (n < 4) return false;
    double best = 0;
    for (std::size_t i = 0; i < n - 3; ++i) best = std::max(best, results[i].efficiency);
    for (std::size_t i = n - 3; i < n; ++i)
        if (!(results[i].efficiency < 1.02 * best)) return false;
    return true;
}

std::size_t kept_sweep_length(std::span<const TuneResult> results, std::size_t n) {
    n = std::min(n, results.size());
    for (std::size_t k = 0; k < n; ++k)
        if (results[k].problem) return k >= 1 ? k - 1 : 0;
    return n;
}

std::vector<std::uint32_t> cap_retry_steps(std::uint32_t base, std::uint32_t max) {
    std::vector<std::uint32_t> out;
    for (std::uint64_t add : {105u, 210u})
        if (base + add <= max) out.push_back(static_cast<std::uint32_t>(base + add));
    return out;
}

bool speed_retry_done(const TuneResult& result, std::uint32_t cap) {
    return result.problem.has_value() || result.clock_mhz < static_cast<double>(cap) - 30.0;
}

std::vector<std::uint32_t> cap_steps_below(std::uint32_t base, std::uint32_t min) {
    min = std::max<std::uint32_t>(min, 1);
    std::vector<std::uint32_t> out;
    for (std::uint32_t k = 1; k <= 8; ++k) {
        const std::uint32_t down = 105 * k;
        if (down <= base && base - down >= min) out.push_back(base - down);
    }
    return out;
}

bool speed_below_done(std::span<const TuneResult> results, std::span<const std::size_t> candidates,
                      std::span<const std::size_t> lower) {
    if (lower.empty()) return false;
    if (results[lower.back()].problem) return true;
    if (lower.size() < 2) return false;
    double best = 0;
    for (std::size_t i : candidates) best = std::max(best, results[i].efficiency);
    const double bar = 0.98 * best;
    return results[lower[lower.size() - 1]].efficiency < bar &&
           results[lower[lower.size() - 2]].efficiency < bar;
}

std::vector<std::size_t> kept_step_filter(std::span<const TuneResult> results,
                                          std::span<const std::size_t> sorted) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        const bool clean = !results[sorted[i]].problem;
        const bool before = i == 0 || !results[sorted[i - 1]].problem;
        const bool after = i + 1 == sorted.size() || !results[sorted[i + 1]].problem;
        if (clean && before && after) out.push_back(sorted[i]);
    }
    return out;
}

std::vector<std::size_t> choose_candidates(std::span<const TuneResult> results,
                                           std::span<const std::size_t> candidates) {
    std::vector<std::size_t> by_cap(candidates.begin(), candidates.end());
    std::stable_sort(by_cap.begin(), by_cap.end(), [&](std::size_t a, std::size_t b) {
        return results[a].cap_mhz > results[b].cap_mhz;
    });
    const std::vector<std::size_t> kept = kept_step_filter(results, by_cap);
    if (kept.empty()) return {};
    double e = 0;
    double h = 0;
    for (std::size_t i : kept) {
        e = std::max(e, results[i].efficiency);
        h = std::max(h, results[i].hashrate);
    }
    std::vector<std::size_t> out;
    auto efficient = std::find_if(kept.begin(), kept.end(),
                                  [&](std::size_t i) { return results[i].efficiency >= 0.98 * e; });
    if (efficient != kept.end()) out.push_back(*efficient);
    auto fast = std::find_if(kept.rbegin(), kept.rend(),
                             [&](std::size_t i) { return results[i].hashrate >= 0.99 * h; });
    if (fast != kept.rend() && (out.empty() || out.front() != *fast)) out.push_back(*fast);
    return out;
}

}  // namespace zlv::gpu_power::tune
