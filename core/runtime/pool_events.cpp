// The pool's side of a turn: its events (logins, jobs, answers, time-outs, losses) and the
// reconnect back-off.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "consensus/header.hpp"
#include "consensus/pattern.hpp"
#include "core/runtime/runtime.hpp"

namespace zlv::core::runtime {

namespace {

using K = pool::PoolEvent::Kind;

json::Value optional_index(const std::optional<std::size_t>& i) {
    return i ? json::Value(*i) : json::Value();
}

std::uint64_t whole_ms(Duration d) {
    return d <= Duration::zero()
               ? 0
               : static_cast<std::uint64_t>(
                     std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The members of "result" and "late_answer": the origin's fields are null without one.
json::Object share_result_payload(std::uint64_t request_id, std::string_view outcome,
                                  const std::optional<Origin>& origin, Instant now) {
    json::Object payload{{"id", request_id}, {"outcome", std::string(outcome)}};
    payload.set("device", origin ? optional_index(origin->device) : json::Value());
    payload.set("row", origin ? json::Value(origin->tile_row) : json::Value());
    payload.set("col", origin ? json::Value(origin->tile_col) : json::Value());
    payload.set("latency_ms",
                origin ? json::Value(whole_ms(now - origin->sent_at)) : json::Value());
    return payload;
}

// The extent of a pattern: the offset of its last row plus one, in 32-bit arithmetic.
std::uint32_t pattern_extent32(const consensus::PeriodicPattern& p) {
    std::uint32_t span = 0;
    for (const auto& d : p.shape) span += (d.factor - 1) * d.stride;
    return span + 1;
}

// Events that belong to the session in the slot: older sessions' logins, jobs and losses are
// history once another session took the slot. Their answers and expiries still count.
bool serial_bound(K kind) {
    switch (kind) {
        case K::ShareAnswer:
        case K::RequestExpired:
        case K::LateAnswer: return false;
        default: return true;
    }
}

std::uint64_t slot_serial(PoolConnectionSlot& slot) {
    std::lock_guard lk(slot.mutex);
    return slot.connection.serial;
}

void job_step(MinerRuntime& rt) {
    std::optional<pool::PoolJob> job;
    {
        std::lock_guard lk(rt.slot->mutex);
        if (rt.slot->connection.session && rt.slot->connection.session->current_job) {
            job = *rt.slot->connection.session->current_job;
        }
    }
    if (!job) return;
    const std::uint64_t epoch = work::take_next_epoch(rt.board);

    work::BoardEntry entry;
    entry.job_id = job->job_id;
    entry.received_at = job->received_at;
    entry.header = consensus::header_from_pool_bytes(job->header);
    entry.cert_version = job->cert_version;
    entry.pool_target = job->target;
    entry.epoch = epoch;
    entry.mining_config = rt.mining_config;
    entry.wallet_epoch = rt.board.wallet_epoch;
    entry.scaled = rt.scaled;
    if (consensus::u256_is_zero(entry.pool_target)) return;
    const auto& c = rt.mining_config;
    auto share_target = consensus::scale_target(
        entry.pool_target, rt.scaled, false, consensus::pattern_size(c.rows_pattern),
        consensus::pattern_size(c.cols_pattern), c.k, c.noise_rank);
    if (!share_target || consensus::u256_is_zero(*share_target)) return;
    entry.share_target = *share_target;
    // The device and the guards hold hashes to what the verifier library will accept; a target it
    // cannot express would make every hit a refusal, so such a job is not mined.
    auto difficulty = consensus::share_difficulty(entry.share_target, c, c.k, c.noise_rank);
    if (!difficulty) return;
    entry.effective_target = difficulty->effective_target;
    entry.job_key = consensus::job_key(entry.header, c);

    const work::InstallResult installed = work::install(rt.board, entry, rt.clocks.now());
    if (installed != work::InstallResult::New && installed != work::InstallResult::Updated) return;
    rt.current_height = job->height;
    auto it =
        std::find_if(rt.board.entries.begin(), rt.board.entries.end(),
                     [&](const work::BoardEntry& e) { return e.epoch == rt.board.current_epoch; });
    if (it == rt.board.entries.end()) return;
    // An update keeps the entry with its id history; its new target is the one computed above.
    it->effective_target = entry.effective_target;
    const work::BoardEntry* current = &*it;

    BackendJob dj;
    dj.target = *current->effective_target;
    dj.job_key = current->job_key;
    dj.epoch = current->epoch;
    dj.config = current->mining_config;
    dj.header = current->header;
    dj.cert_version = current->cert_version;
    dj.m = rt.matrix_rows.value_or(pattern_extent32(c.rows_pattern));
    dj.n = rt.matrix_cols.value_or(pattern_extent32(c.cols_pattern));
    rt.devices.device_job = dj;
    rt.devices.running_epoch.reset();

    std::size_t ok = 0, failed = 0;
    std::optional<std::string> first_failure;
    for (DeviceSlot& slot : rt.devices.devices) {
        if (slot.paused) {
            slot.job_pending = true;
            continue;
        }
        if (auto r = slot.backend->install_job(dj); r) {
            slot.job_pending = false;
            ++ok;
        } else {
            slot.job_pending = true;
            ++failed;
            if (!first_failure) first_failure = std::move(r.error());
        }
    }
    if (failed > 0 && ok == 0) {
        runtime_log(rt, fmt::format("backend install error: {}", *first_failure));
        return;
    }
    if (auto r = start_device_passes(rt.devices, dj.epoch); !r) {
        runtime_log(rt, fmt::format("backend enqueue error: {}", r.error()));
        return;
    }
    const std::string height = rt.current_height ? std::to_string(*rt.current_height) : "?";
    runtime_log(rt, fmt::format("new job {} (height {}, target {})", current->job_id, height,
                                consensus::to_string(current->pool_target)));

    json::Value block_bits;
    if (auto block = consensus::u256_from_compact(current->header.bits)) {
        auto scaled =
            consensus::scale_target(*block, true, false, consensus::pattern_size(c.rows_pattern),
                                    consensus::pattern_size(c.cols_pattern), c.k, c.noise_rank);
        if (scaled && !consensus::u256_is_zero(*scaled)) block_bits = leading_zero_bits(*scaled);
    }
    push_event(*rt.control, "job",
               json::Object{
                   {"job_id", current->job_id},
                   {"height", rt.current_height ? json::Value(*rt.current_height) : json::Value()},
                   {"target_bits", leading_zero_bits(current->share_target)},
                   {"block_bits", std::move(block_bits)}});
}

std::string_view outcome_text(const pool::ShareOutcome& o) {
    switch (o.kind) {
        case pool::ShareOutcome::Kind::Accepted: return "accepted";
        case pool::ShareOutcome::Kind::Rejected: return "rejected";
        case pool::ShareOutcome::Kind::Stale: return "late";
        case pool::ShareOutcome::Kind::Duplicate: return "duplicate";
        case pool::ShareOutcome::Kind::Unknown: return "unknown";
    }
    return "unknown";
}

std::optional<Origin> take_origin(std::map<fee::RequestKey, Origin>& map, fee::RequestKey key) {
    auto node = map.extract(key);
    if (node.empty()) return std::nullopt;
    return node.mapped();
}

void answer_step(MinerRuntime& rt, fee::RequestKey key, const pool::ShareOutcome& outcome,
                 Instant now) {
    const std::optional<Origin> origin = take_origin(rt.in_flight_origins, key);
    publish_share_result(*rt.control, key.request_id, outcome_text(outcome), origin, now);
    if (origin && origin->device) {
        const std::size_t d = *origin->device;
        if (rt.answers_per_device.size() <= d) rt.answers_per_device.resize(d + 1);
        if (outcome.kind == pool::ShareOutcome::Kind::Accepted) ++rt.answers_per_device[d].accepted;
        if (outcome.kind == pool::ShareOutcome::Kind::Rejected) ++rt.answers_per_device[d].rejected;
    }
    runtime_log(rt, fmt::format("share {}: {}", key.request_id, outcome.debug()));
    record_share_answer(rt.tracker, key, outcome, now);
    fee::settle_fee_share(rt.ledger, key, outcome, unix_seconds(rt));
}

void expiry_step(MinerRuntime& rt, fee::RequestKey key, Instant now) {
    const std::optional<Origin> origin = take_origin(rt.in_flight_origins, key);
    publish_share_result(*rt.control, key.request_id, "no answer", origin, now);
    ++rt.unanswered;
    if (origin) {
        if (rt.late_origins.size() > LATE_ORIGIN_LIMIT) rt.late_origins.clear();
        rt.late_origins.insert_or_assign(key, *origin);
    }
    record_share_answer(rt.tracker, key, pool::ShareOutcome::unknown(), now);
    fee::forget_pending_share(rt.ledger, key);
}

void late_answer_step(MinerRuntime& rt, fee::RequestKey key, const pool::ShareOutcome& outcome,
                      Instant now) {
    const std::optional<Origin> origin = take_origin(rt.late_origins, key);
    // Only a request that expired waiting counts: a repeated login answer or an id this runtime
    // never sent is logged and published, but changes no figure.
    if (origin) {
        const std::uint64_t before = rt.unanswered;
        if (rt.unanswered > 0) --rt.unanswered;
        switch (outcome.kind) {
            case pool::ShareOutcome::Kind::Accepted: ++rt.late.accepted; break;
            case pool::ShareOutcome::Kind::Rejected: ++rt.late.rejected; break;
            case pool::ShareOutcome::Kind::Stale: ++rt.late.stale; break;
            case pool::ShareOutcome::Kind::Duplicate: ++rt.late.duplicate; break;
            case pool::ShareOutcome::Kind::Unknown: rt.unanswered = before == 0 ? 1 : before; break;
        }
    }
    std::string after;
    if (origin) {
        const Duration since = elapsed(origin->sent_at, now);
        after = fmt::format(" after {:.1f} s", std::chrono::duration<double>(since).count());
    }
    runtime_log(rt, fmt::format("share {}: pool answered{}, past the wait: {}", key.request_id,
                                after, outcome.debug()));
    push_event(*rt.control, "late_answer",
               share_result_payload(key.request_id, outcome_text(outcome), origin, now));
}

void handle_event(MinerRuntime& rt, const QueuedPoolEvent& q) {
    const Instant now = rt.clocks.now();
    const pool::PoolEvent& e = q.event;
    const fee::RequestKey key{q.serial, e.request_id};
    switch (e.kind) {
        case K::Authorized:
            rt.board.authorized = true;
            rt.reconnect_attempts = 0;
            break;
        case K::AuthorizationRejected:
            rt.pending_error = RuntimeError::fatal(
                e.code ? fmt::format("authorization rejected ({}): {}", *e.code, e.text)
                       : fmt::format("authorization rejected: {}", e.text));
            break;
        case K::AuthorizeTimeout:
            handle_pool_lost(rt, "the pool did not answer the login", now);
            break;
        case K::FirstNotifyTimeout:
            handle_pool_lost(rt, "the pool sent no work after login", now);
            break;
        case K::JobReady:
        case K::JobRefreshed:
        case K::JobChanged: job_step(rt); break;
        case K::ShareAnswer: answer_step(rt, key, e.outcome, now); break;
        case K::RequestExpired: expiry_step(rt, key, now); break;
        case K::LateAnswer: late_answer_step(rt, key, e.outcome, now); break;
        case K::ConnectionLost: handle_pool_lost(rt, e.text, now); break;
        case K::SessionClosed: rt.pending_error = RuntimeError::fatal(e.text); break;
        default: break;
    }
}

}  // namespace

std::uint64_t unix_seconds(std::int64_t unix_ns) {
    return unix_ns <= 0 ? 0 : static_cast<std::uint64_t>(unix_ns / 1'000'000'000);
}

std::uint64_t unix_seconds(const MinerRuntime& rt) { return unix_seconds(rt.clocks.unix_ns()); }

void runtime_log(control::Guarded<control::ControlState>& control, std::string text,
                 std::int64_t unix_ns) {
    std::string line = fmt::format("[{}] {}", unix_seconds(unix_ns), text);
    control::push_log(control.lock(), std::move(line));
}

void runtime_log(MinerRuntime& rt, std::string text) {
    runtime_log(*rt.control, std::move(text), rt.clocks.unix_ns());
}

void publish_share_result(control::Guarded<control::ControlState>& control,
                          std::uint64_t request_id, std::string_view outcome,
                          const std::optional<Origin>& origin, Instant now) {
    push_event(control, "result", share_result_payload(request_id, outcome, origin, now));
}

void runtime_step(MinerRuntime& rt) {
    std::vector<QueuedPoolEvent> events = take_pool_events(*rt.queue);
    std::optional<std::string> loss;
    std::uint64_t serial = 0;
    {
        std::unique_lock lk(rt.slot->mutex);
        serial = rt.slot->connection.serial;
        if (rt.slot->connection.session) {
            auto polled = rt.poll(*rt.slot->connection.session, Duration::zero());
            if (polled) {
                for (pool::PoolEvent& e : *polled)
                    events.push_back(QueuedPoolEvent{serial, std::move(e)});
            } else if (polled.error().kind != pool::PoolError::Kind::TimedOut) {
                loss = polled.error().display();
            }
        } else if (!rt.reconnect_due) {
            loss = "no pool connection";
        } else {
            lk.unlock();
            rt.clocks.yield();
        }
    }
    for (const QueuedPoolEvent& q : events) {
        // An event can put another session into the slot (a fee window's loss reconnects the
        // user's session): the serial is read again for each event.
        if (serial_bound(q.event.kind) && q.serial != slot_serial(*rt.slot)) continue;
        handle_event(rt, q);
    }
    // The loss was the polled session's (or the empty slot's): a session an event put in since
    // is not lost.
    if (loss && slot_serial(*rt.slot) == serial) handle_pool_lost(rt, *loss, rt.clocks.now());
}

Duration reconnect_delay(std::uint32_t attempts, std::uint32_t failures, double jitter) {
    if (failures != 0 && failures % 10 == 0) return 300s;
    const double a = std::min<std::uint32_t>(attempts, 16);
    double seconds = (std::min(jitter, 1.0) + 0.5) * std::exp2(a);
    seconds = std::clamp(seconds, 1.0, 30.0);
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
}

void handle_pool_lost(MinerRuntime& rt, std::string_view reason, Instant now) {
    if (rt.reconnect_due) return;
    work::mark_lost(rt.board, now);
    if (rt.ledger.active_epoch.role == fee::FeeRole::Dev) {
        rt.fee->pool_lost(rt, reason, unix_seconds(rt));
        std::lock_guard lk(rt.slot->mutex);
        if (rt.ledger.active_epoch.role != fee::FeeRole::Dev && rt.slot->connection.session) return;
    }
    // Released outside the slot's lock: the release joins the reader thread.
    std::optional<SerialSession> dropped = take_pool_session(*rt.slot);
    dropped.reset();

    double jitter = 0;
    if (rt.clocks.jitter) {
        jitter = rt.clocks.jitter();
    } else if (const std::int64_t ns = rt.clocks.unix_ns(); ns > 0) {
        const std::uint64_t ticks =
            static_cast<std::uint64_t>(ns) / 100;  // 100-ns ticks since 1970
        jitter = static_cast<double>(ticks % 10'000'000 * 100 % 1'000'000) / 1'000'000.0;
    }
    const Duration delay = reconnect_delay(rt.reconnect_attempts, rt.connect_failures, jitter);
    rt.reconnect_due = now + delay;
    const std::uint64_t whole =
        std::max<std::uint64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(delay).count());
    runtime_log(rt, fmt::format("pool connection lost ({}); reconnecting in {}s", reason, whole));
    push_event(
        *rt.control, "connection",
        json::Object{{"state", "lost"}, {"reason", std::string(reason)}, {"retry_s", whole}});
}

}  // namespace zlv::core::runtime
