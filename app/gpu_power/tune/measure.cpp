/*
 * Runs one step of the test from setting to verdict. measure_step and confirm_step apply a cap and
 * offset through apply_and_settle, then sample_window polls the GPU and the miner's local control
 * API until its limits are met, and record_step judges the means and appends a result. The steps
 * share TuneRun: its baseline holds the counters at the end of the last recorded window and
 * best_per_mhz the best clean hash rate per MHz, so windows must be recorded in the order they
 * ran. A cancel or a failed setting travels up as TuneStop, while a bad step is an ordinary result
 * with a problem text.
 */
#include "app/gpu_power/tune/measure.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <numeric>
#include <vector>

#include "app/gpu_power/tune/json_fields.hpp"
#include "common/json.hpp"
#include "common/text/utf8.hpp"
#include "platform/tcp/tcp.hpp"

namespace zlv::gpu_power::tune {

namespace {

using namespace std::chrono_literals;

// A missing or malformed counter reads as 0, which grown then takes as no progress, so the sample
// itself is still usable.
std::uint64_t counter(const json::Value& entry, std::string_view key) {
    const json::Value* v = entry.find(key);
    return v ? fields::integer<std::uint64_t>(*v).value_or(0) : 0;
}

double mean(const std::vector<double>& v) {
    // Without this an empty list would give 0/0, a NaN; the callers take a clock or power of 0 as
    // no reading.
    if (v.empty()) return 0;
    return std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
}

// Counters can fall, for instance if the miner restarts: 5 after 9 gives 0 here, where plain
// unsigned subtraction would give a huge number.
std::uint64_t grown(std::uint64_t now, std::uint64_t before) { return now > before ? now - before : 0; }

}  // namespace

std::expected<std::string, std::string> tcp_transport(std::uint16_t port, std::string_view request) {
    namespace tcp = platform::tcp;
    auto address = tcp::parse_ip_literal("127.0.0.1", port);
    if (!address) return std::unexpected(std::string("bad address"));
    auto socket = tcp::connect(*address, 2s);
    if (!socket) return std::unexpected(socket.error().text);
    if (auto t = tcp::set_receive_timeout(*socket, 3000); !t) return std::unexpected(t.error().text);
    if (auto w = tcp::send_all(*socket, request); !w) return std::unexpected(w.error().text);
    std::string reply;
    std::array<std::uint8_t, 4096> buf{};
    for (;;) {
        auto n = tcp::receive(*socket, buf);
        if (!n) return std::unexpected(n.error().text);
        // Zero bytes means the server has closed, the only successful end of this loop. That is
        // why loopback_request sends "Connection: close"; on a connection kept open the read would
        // end in the time-out error.
        if (*n == 0) break;
        reply.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    // Checked on the whole reply, since a multi-byte character may be split between two reads.
    if (!is_valid_utf8(reply)) return std::unexpected(std::string("the reply is not UTF-8"));
    return reply;
}

std::expected<std::string, std::string> loopback_request(const TuneEnv& env, std::uint16_t port,
                                                         std::string_view token,
                                                         std::string_view method,
                                                         std::string_view path) {
    return env.transport(
        port, fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n"
                          "Connection: close\r\n\r\n",
                          method, path, token));
}

std::optional<MinerSample> miner_sample_from_reply(std::string_view reply,
                                                   std::string_view miner_key) {
    const std::size_t head_end = reply.find("\r\n\r\n");
    if (head_end == std::string_view::npos) return std::nullopt;
    auto body = json::parse(reply.substr(head_end + 4));
    if (!body || !body->is_object()) return std::nullopt;
    const json::Value* miners = body->find("miners");
    if (miners == nullptr || !miners->is_array()) return std::nullopt;
    for (const json::Value& entry : *miners->as_array()) {
        const json::Value* key = entry.is_object() ? entry.find("key") : nullptr;
        if (key == nullptr || !key->is_string() || *key->as_string() != miner_key) continue;
        const json::Value* mining = entry.find("mining");
        // The first entry with this key decides. An idle miner gives no sample, not a rate of 0,
        // so it counts as a failed read in sample_window and does not pull the mean down.
        if (mining == nullptr || !mining->is_bool() || !*mining->as_bool()) return std::nullopt;
        const json::Value* rate = entry.find("hashrate");
        if (rate == nullptr || !rate->is_number()) return std::nullopt;
        return MinerSample{rate->as_number()->as_double(),
                           Counters{counter(entry, "accepted"), counter(entry, "rejected"),
                                    counter(entry, "checked_results"),
                                    counter(entry, "bad_results")}};
    }
    return std::nullopt;
}

std::optional<MinerSample> read_miner_sample(const TuneEnv& env, std::uint16_t port,
                                             std::string_view miner_key) {
    auto token = env.control_token();
    if (!token) return std::nullopt;
    auto reply = loopback_request(env, port, *token, "GET", "/api/v1/state");
    if (!reply) return std::nullopt;
    return miner_sample_from_reply(*reply, miner_key);
}

bool start_self_check(const TuneEnv& env, std::uint16_t port, std::string_view token,
                      std::string_view miner_key, std::uint64_t seconds) {
    auto reply =
        loopback_request(env, port, token, "POST",
                         fmt::format("/api/v1/devices/self-check?id={}&seconds={}", miner_key,
                                     seconds));
    return reply && reply->starts_with("HTTP/1.1 200");
}

bool sleep_or_cancel(const TuneEnv& env, std::uint32_t seconds,
                     const std::filesystem::path& marker) {
    // Sleeping in half-second slices lets a cancel be noticed without waiting out the whole settle
    // time.
    const auto deadline = env.now() + std::chrono::seconds(seconds);
    while (env.now() < deadline) {
        if (env.marker_present(marker)) return false;
        env.sleep(500ms);
    }
    // Looks once more, for a marker that appeared during the last slice or when seconds is 0.
    return !env.marker_present(marker);
}

std::optional<WindowMeasure> sample_window(const TuneEnv& env, nvml::DeviceGetMilliwattsFn power,
                                           nvml::DeviceGetClockFn clock, nvml::Device device,
                                           const TunePlan& plan,
                                           const std::filesystem::path& marker,
                                           const WindowLimits& limits, const Counters& baseline,
                                           SelfCheckUpkeep* upkeep) {
    const auto start = env.now();
    Counters latest = baseline;
    unsigned failures = 0;
    bool failed_out = false;
    std::vector<double> clocks, watts, rates;
    // The first pass samples at once and later ones wait 2 s, so even a window with zero limits
    // takes one reading.
    for (bool first = true;; first = false) {
        if (!first) env.sleep(2s);
        if (env.marker_present(marker)) return std::nullopt;
        // Each request asks for 60 s and is renewed after 20 s, so one lost request is covered by
        // the one before. last_request moves on even when the request fails, which spaces out the
        // retries.
        if (upkeep != nullptr && env.now() - upkeep->last_request >= 20s) {
            (void)start_self_check(env, upkeep->port, upkeep->token, upkeep->miner_key, 60);
            upkeep->last_request = env.now();
        }
        if (clock != nullptr) {
            unsigned mhz = 0;
            // A reading of 0 MHz is dropped, as it would drag the mean down.
            if (clock(device, nvml::CLOCK_GRAPHICS, &mhz) == nvml::SUCCESS && mhz != 0)
                clocks.push_back(mhz);
        }
        if (power != nullptr) {
            unsigned mw = 0;
            if (power(device, &mw) == nvml::SUCCESS) watts.push_back(mw / 1000.0);
        }
        if (auto s = read_miner_sample(env, plan.control_port, plan.miner_key)) {
            rates.push_back(s->hashrate);
            latest = s->counters;
            failures = 0;
        } else if (++failures >= 5) {
            failed_out = true;
            break;
        }
        // Compared with the baseline, so a reject that an earlier window already recorded does not
        // end this one.
        if (limits.end_on_problem &&
            (latest.rejected > baseline.rejected || latest.bad_results > baseline.bad_results))
            break;
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(env.now() - start);
        // Tested before the minimums, so the window ends even if min_checked is never reached.
        // With limits of 100 checks, 30 s and 60 s, a window with 40 checks at 30 s goes on until
        // it has 100 or 60 s have passed.
        if (elapsed.count() >= limits.max_seconds) break;
        if (grown(latest.checked, baseline.checked) < limits.min_checked ||
            elapsed.count() < limits.min_seconds)
            continue;
        break;
    }
    return WindowMeasure{mean(clocks), mean(watts), mean(rates), latest,
                         failed_out || rates.empty()};
}

std::expected<void, TuneStop> apply_and_settle(TuneRun& run, std::uint32_t cap_mhz,
                                               std::int32_t offset_mhz) {
    TuneJob& job = run.job;
    job.status.testing_mhz = cap_mhz;
    job.status.testing_offset_mhz = offset_mhz;
    job.status.phase = "settling";
    // Written before the setting is applied, so the status already names the values being tried if
    // the call fails. Neither a failure nor a cancel undoes the setting here.
    job.write();
    auto set = set_core_offset(run.api, run.device, cap_mhz, offset_mhz);
    if (!set) return std::unexpected(TuneStop::failed(set.error().message()));
    if (!sleep_or_cancel(job.env, job.plan.settle_s, job.marker))
        return std::unexpected(TuneStop::cancel());
    return {};
}

TuneResult measured_result(std::uint32_t cap_mhz, std::int32_t offset_mhz, const WindowMeasure& m) {
    TuneResult r;
    r.cap_mhz = cap_mhz;
    r.offset_mhz = offset_mhz;
    r.clock_mhz = m.clock_mhz;
    r.power_w = m.power_w;
    r.hashrate = m.hashrate;
    // Without a power reading the efficiency is 0, which avoids a division by zero.
    r.efficiency = m.power_w > 0 ? m.hashrate / m.power_w : 0;
    return r;
}

std::size_t record_step(TuneRun& run, std::uint32_t cap_mhz, std::int32_t offset_mhz,
                        const WindowMeasure& m, bool hold) {
    const Counters b = run.baseline;
    // The next window starts from these counters, so a problem is charged to one step only. What
    // the miner counts while the next step settles falls to that next step.
    run.baseline = m.counters;
    std::optional<std::string> problem;
    // The first match wins, so a step with both bad results and rejects is reported as
    // "bad_results". The limit of 100 checks applies to holds as well, although their window sets
    // no minimum.
    if (m.stopped) problem = "stopped";
    else if (m.counters.bad_results > b.bad_results) problem = "bad_results";
    else if (m.counters.rejected > b.rejected) problem = "rejected";
    else if (grown(m.counters.checked, b.checked) < 100) problem = "unchecked";
    else if (run.best_per_mhz > 0 && run.best_per_mhz * m.clock_mhz * 0.92 > m.hashrate)
        problem = "slow";
    else if (m.clock_mhz > 0) {
        const double ratio = m.hashrate / m.clock_mhz;
        // Reached only by a step without a problem, so a faulty one cannot raise the bar. NaN is
        // unequal to itself and fails this test, which keeps best_per_mhz a number.
        if (ratio == ratio) run.best_per_mhz = std::max(run.best_per_mhz, ratio);
    }
    TuneResult r = measured_result(cap_mhz, offset_mhz, m);
    r.accepted = grown(m.counters.accepted, b.accepted);
    r.rejected = grown(m.counters.rejected, b.rejected);
    r.checked = grown(m.counters.checked, b.checked);
    r.bad_results = grown(m.counters.bad_results, b.bad_results);
    r.hold = hold;
    r.confirmed = hold && !problem;
    r.problem = std::move(problem);
    run.job.status.results.push_back(std::move(r));
    run.job.write();
    // An index stays valid when later steps make the vector grow; a reference might not.
    return run.job.status.results.size() - 1;
}

namespace {

std::expected<std::size_t, TuneStop> sample_and_record(TuneRun& run, std::uint32_t cap_mhz,
                                                       std::int32_t offset_mhz,
                                                       const WindowLimits& limits, bool hold) {
    auto m = sample_window(run.job.env, run.api.get_power_draw, run.api.get_clock, run.device,
                           run.job.plan, run.job.marker, limits, run.baseline, &run.upkeep);
    // A cancelled window records nothing and leaves the baseline as it was.
    if (!m) return std::unexpected(TuneStop::cancel());
    return record_step(run, cap_mhz, offset_mhz, *m, hold);
}

}  // namespace

std::expected<std::size_t, TuneStop> measure_step(TuneRun& run, std::string_view stage,
                                                  std::uint32_t cap_mhz, std::int32_t offset_mhz) {
    run.job.status.stage = std::string(stage);
    if (auto settled = apply_and_settle(run, cap_mhz, offset_mhz); !settled)
        return std::unexpected(settled.error());
    run.job.status.phase = "measuring";
    run.job.write();
    const std::uint32_t sample_s = run.job.plan.sample_s;
    // Aims for 100 checked results, but for no longer than 60 s or sample_s, whichever is greater.
    // With a sample_s of 90 both time limits are 90, so the window ends there whatever the count.
    return sample_and_record(run, cap_mhz, offset_mhz,
                             WindowLimits{100, sample_s, std::max(sample_s, 60u), true},
                             false);
}

std::expected<bool, TuneStop> confirm_step(TuneRun& run, std::size_t index) {
    // Copied out because recording the hold appends to results, which may move its elements.
    const std::uint32_t cap = run.job.status.results[index].cap_mhz;
    const std::int32_t offset = run.job.status.results[index].offset_mhz;
    if (auto settled = apply_and_settle(run, cap, offset); !settled)
        return std::unexpected(settled.error());
    run.job.status.phase = "confirming";
    run.job.write();
    const std::uint32_t confirm_s = run.job.plan.confirm_s;
    // Equal time limits make the hold last confirm_s unless a reject, a bad result or repeated
    // failed reads end it sooner.
    auto h = sample_and_record(run, cap, offset, WindowLimits{0, confirm_s, confirm_s, true}, true);
    if (!h) return std::unexpected(h.error());
    auto& results = run.job.status.results;
    // The hold remains as a result of its own. Its failure is a plain false, so the caller can go
    // on with another step; the error path is kept for a cancel or a setting that could not be
    // applied.
    if (results[*h].problem) {
        results[index].problem = results[*h].problem;
        run.job.write();
        return false;
    }
    return true;
}

}  // namespace zlv::gpu_power::tune
