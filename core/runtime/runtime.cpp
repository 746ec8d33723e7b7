/*
 * Drives one mining run: miner_runtime_run publishes the starting figures, alternates runtime_turn
 * and runtime_wait until a turn reports a stop or an error, and then winds down in both cases.
 * Within a turn, control changes and a due reconnect come first, then pool events, then at most
 * one device hit, which is handled before the queued shares are sent. The tracker's queued and
 * in-flight shares also choose the kind of wait: while there are some, the wait polls the session
 * and passes its events on through the event queue; otherwise it pauses by the backends'
 * deadlines.
 */
#include "core/runtime/runtime.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "core/runtime/candidates.hpp"
#include "core/runtime/fee_windows.hpp"
#include "work/mining_config.hpp"

namespace zlv::core::runtime {

namespace {

constexpr Duration CONTROL_SYNC_EVERY = 100ms;
// Upper limit of one idle pause, and the pace of the wind-down's loop, so either notices a change
// within about 5 ms.
constexpr Duration MAX_SLEEP = 5ms;
constexpr Duration BUSY_POLL = 1ms;

// The tracker and the ledger both know a share by its request key, so a record the tracker gives
// up must be forgotten in the ledger too, or it would stay pending there.
void expire_shares(MinerRuntime& rt) {
    for (const fee::RequestKey& request : expire_share_records(rt.tracker, rt.clocks.now())) {
        fee::forget_pending_share(rt.ledger, request);
    }
}

// The statistics come from the given snapshot, the ledger straight from the runtime. The ledger's
// result is dropped, so a failed write does not end the run, and the next stats interval writes
// again.
void write_files(MinerRuntime& rt, const StatsSnapshot& snapshot) {
    write_stats_file(rt.stats, snapshot);
    (void)fee::write_fee_ledger(rt.ledger_path, rt.ledger);
}

// Carries the pause set and the self-check windows from the control state to the devices. Both are
// compared with the last applied copy, so devices are touched only when a set has changed. Turns
// 40 or 99 ms after the last sync return at once; one at 100 ms goes through.
void control_sync(MinerRuntime& rt) {
    const Instant now = rt.clocks.now();
    if (elapsed(rt.last_control_sync, now) < CONTROL_SYNC_EVERY) return;
    rt.last_control_sync = now;
    std::set<std::string> paused = control::paused_devices_snapshot(*rt.control);
    if (paused != rt.paused_snapshot) {
        set_device_flags(rt.devices, paused);
        rt.paused_snapshot = std::move(paused);
    }
    std::set<std::string> windows;
    {
        auto state = rt.control->lock();
        // A window whose deadline equals the present is already over. Erasing it here makes the
        // set differ from the last snapshot, which is how its end reaches the backend.
        std::erase_if(state->self_checks, [&](const auto& w) { return w.second <= now; });
        for (const auto& [id, deadline] : state->self_checks) windows.insert(id);
    }
    if (windows == rt.self_check_snapshot) return;
    for (DeviceSlot& slot : rt.devices.devices) {
        if (!slot_is_active(slot)) continue;
        // Each backend is told only about its own device: a set with its id, or an empty one when
        // it has no open window. The control state is unlocked by now, so these calls do not hold
        // up its other users.
        std::set<std::string> mine;
        if (windows.contains(slot.device_id)) mine.insert(slot.device_id);
        slot.backend->set_self_check(mine);
    }
    rt.self_check_snapshot = std::move(windows);
}

void reconnect(MinerRuntime& rt) {
    if (!rt.reconnect_due || rt.clocks.now() < *rt.reconnect_due) return;
    // Cleared before the attempt, because handle_pool_lost schedules a new reconnect only while
    // none is due; a failed attempt could not be followed by another otherwise.
    rt.reconnect_due.reset();
    // Stops at the maximum instead of wrapping to 0, which would make a long outage look like a
    // first attempt. The failure count below is kept the same way, but a success sets it back to
    // 0.
    if (rt.reconnect_attempts != UINT32_MAX) ++rt.reconnect_attempts;
    auto session = connect_runtime_pool(rt, rt.login.wallet, rt.login.worker);
    if (session) {
        rt.connect_failures = 0;
        put_pool_session(*rt.slot, std::move(*session));
        runtime_log(rt, "reconnected to the pool; waiting for work");
        push_event(*rt.control, "connection", json::Object{{"state", "reconnected"}});
        return;
    }
    if (rt.connect_failures != UINT32_MAX) ++rt.connect_failures;
    // The clock is read again since connecting may have taken seconds, and the next delay should
    // start from the end of the attempt.
    handle_pool_lost(rt, fmt::format("connect failed: {}", session.error()), rt.clocks.now());
}

// One round over the active slots from the cursor; the first hit ends it.
std::optional<std::pair<std::size_t, BackendCandidate>> poll_devices(MinerRuntime& rt) {
    auto& slots = rt.devices.devices;
    std::size_t& cursor = rt.devices.poll_position;
    if (slots.empty()) {
        cursor = 0;
        rt.last_poll_error.reset();
        return std::nullopt;
    }
    if (cursor >= slots.size()) cursor = 0;
    std::optional<std::string> failure;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        // With three slots and the cursor at 2 the order is 2, 0, 1. A hit in slot 0 moves the
        // cursor to 1, so a device with many hits cannot keep the others from being asked.
        const std::size_t index = (cursor + i) % slots.size();
        DeviceSlot& slot = slots[index];
        if (!slot_is_active(slot)) continue;
        auto polled = slot.backend->poll_backend(std::chrono::nanoseconds::zero());
        if (!polled) {
            // Only the round's first failure is kept, and the remaining slots are still asked; a
            // hit from one of them ends the round without logging it.
            if (!failure) failure = std::move(polled.error());
            continue;
        }
        if (polled->has_value()) {
            cursor = (index + 1) % slots.size();
            rt.last_poll_error.reset();
            return std::pair{index, std::move(**polled)};
        }
    }
    cursor = (cursor + 1) % slots.size();
    // A backend failing on every turn would flood the log, so a text equal to the last one logged
    // is left out. A hit or an empty device list clears that memory.
    if (failure && failure != rt.last_poll_error) {
        runtime_log(rt, fmt::format("backend poll error: {}", *failure));
        rt.last_poll_error = std::move(failure);
    }
    return std::nullopt;
}

std::optional<double> slot_temperature(MinerRuntime& rt, std::size_t index) {
    if (index >= rt.nvml_indices.size() || !rt.nvml_indices[index]) return std::nullopt;
    if (!rt.telemetry && !rt.telemetry_tried) {
        // Set before the open, so a machine where NVML cannot be opened is tried once per run and
        // not at every snapshot.
        rt.telemetry_tried = true;
        if (auto t = platform::nvml::Telemetry::open()) rt.telemetry.emplace(std::move(*t));
    }
    if (!rt.telemetry) return std::nullopt;
    auto celsius = rt.telemetry->gpu_temperature(*rt.nvml_indices[index]);
    return celsius ? std::optional<double>(*celsius) : std::nullopt;
}

}  // namespace

RuntimeClocks system_clocks() {
    RuntimeClocks c;
    c.now = [] { return work::Clock::now(); };
    c.unix_ns = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    c.sleep = [](Duration d) { std::this_thread::sleep_for(d); };
    c.yield = [] { std::this_thread::yield(); };
    return c;
}

pool::PoolSessionConfig runtime_session_config(Duration share_response_timeout) {
    pool::PoolSessionConfig c;
    c.authorize_ack_timeout = 30s;
    c.first_notify_timeout = 60s;
    c.share_response_timeout = share_response_timeout;
    c.superseded_grace = 30s;
    c.job_max_age = 60s;
    // 16u << 20 is 16 * 1048576 = 16777216, for each direction.
    c.inbound_line_cap = 16u << 20;
    c.outbound_frame_cap = 16u << 20;
    c.connect_timeout = 10s;
    c.read_timeout = 1s;
    c.write_timeout = 10s;
    c.job_ring_capacity = 16;
    return c;
}

// The endpoint is parsed before anything is moved out of the setup. Later steps use what earlier
// ones stored: the clocks and the control state must be in place before the first sync time and
// the paused set are read, and the devices before flags are applied to them.
std::expected<MinerRuntime, RuntimeError> new_miner_runtime(RuntimeSetup setup) {
    auto address = pool::parse_pool_url(setup.endpoint);
    if (!address)
        return std::unexpected(
            RuntimeError::pool(pool::PoolError::invalid_endpoint(address.error()).display()));
    MinerRuntime rt;
    rt.board.wallet_epoch = setup.wallet_epoch;
    rt.tracker.answer_timeout = setup.share_response_timeout;
    for (OpenedBackend& b : setup.backends) {
        rt.devices.devices.push_back(
            DeviceSlot{std::move(b.stable_id), std::move(b.backend), false, false});
    }
    rt.nvml_indices = std::move(setup.nvml_indices);
    // Brings the list to one entry per slot: with three devices and one index given, the last two
    // get none and so show no temperature.
    rt.nvml_indices.resize(rt.devices.devices.size());
    rt.endpoint = std::move(setup.endpoint);
    rt.address = std::move(*address);
    rt.login = std::move(setup.login);
    rt.session_config = runtime_session_config(setup.share_response_timeout);
    if (setup.session) put_pool_session(*rt.slot, std::move(*setup.session));
    rt.connect = std::move(setup.connect);
    rt.stats_interval = setup.stats_interval;
    rt.answer_wait = setup.answer_wait;
    rt.scaled = setup.scaled;
    rt.fee_windows_enabled = setup.fee_windows_enabled;
    rt.dev_wallet = std::move(setup.dev_wallet);
    rt.installation_id = std::move(setup.installation_id);
    // k == 0 marks a configuration that was not given.
    rt.mining_config =
        setup.mining_config.k == 0 ? work::canonical_mining_config() : setup.mining_config;
    rt.matrix_rows = setup.matrix_rows;
    rt.matrix_cols = setup.matrix_cols;
    rt.ledger = std::move(setup.ledger);
    rt.ledger_path = std::move(setup.ledger_path);
    rt.stats.path = std::move(setup.stats_path);
    rt.verifier = setup.verifier;
    rt.control = std::move(setup.control);
    rt.status = std::move(setup.status);
    rt.clocks = std::move(setup.clocks);
    rt.last_control_sync = rt.clocks.now();
    rt.paused_snapshot = control::paused_devices_snapshot(*rt.control);
    // Applied together with storing the snapshot, since control_sync later acts only on a
    // difference from it.
    set_device_flags(rt.devices, rt.paused_snapshot);
    if (rt.fee_windows_enabled) rt.fee = make_fee_window_controller(rt, rt.installation_id);
    return rt;
}

// Leaves the slot alone: the caller owns the session and decides where it goes. The wallet and
// worker are parameters so that a login other than the runtime's own can use the same endpoint and
// settings.
std::expected<pool::PoolSession, std::string> connect_runtime_pool(const MinerRuntime& rt,
                                                                   std::string_view wallet,
                                                                   std::string_view worker) {
    auto login = pool::build_pool_login(wallet, worker, rt.login.password, rt.login.agent);
    if (!login) return std::unexpected(login.error().display());
    auto session = rt.connect
                       ? rt.connect(rt.address, std::move(*login), rt.session_config)
                       : pool::connect_pool(rt.address, std::move(*login), rt.session_config);
    if (!session) return std::unexpected(session.error().display());
    return std::move(*session);
}

std::function<void(const std::string&)> backend_log_sink(
    control::SharedControlState control, std::function<std::int64_t()> unix_ns) {
    // The sink owns its control handle and clock, so it can be given to backends before a runtime
    // exists.
    return [control = std::move(control), unix_ns = std::move(unix_ns)](const std::string& line) {
        runtime_log(*control, line, unix_ns());
    };
}

// Collects the figures without publishing them. The runtime is not const here because the first
// temperature reading may open the telemetry.
StatsSnapshot runtime_status_snapshot(MinerRuntime& rt) {
    StatsSnapshot s;
    s.endpoint = rt.endpoint;
    s.connected = rt.board.authorized;
    if (const work::BoardEntry* job = work::current_entry(rt.board)) {
        s.job_id = job->job_id;
        if (rt.current_height) s.job_height = *rt.current_height;
        s.job_target = consensus::to_string(job->pool_target);
        s.job_epoch = job->epoch;
        s.job_cert_version = job->cert_version;
    }
    const AnswerCounts& c = rt.tracker.counts;
    // Late answers are counted apart from the tracker's, so the totals add both: 10 accepted in
    // time and 2 late show as 12.
    s.shares.accepted = c.accepted + rt.late.accepted;
    s.shares.rejected = c.rejected + rt.late.rejected;
    s.shares.stale = c.stale + rt.late.stale;
    s.shares.duplicate = c.duplicate + rt.late.duplicate;
    s.shares.pending = rt.tracker.queue.size() + rt.tracker.in_flight.size();
    s.shares.not_sent = rt.not_sent;
    s.shares.unanswered = rt.unanswered;

    const auto& slots = rt.devices.devices;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        const DeviceSlot& slot = slots[i];
        const DeviceStatus d = slot.backend->device_status();
        control::MinerStatus m;
        m.id = static_cast<std::uint32_t>(i);
        m.name = d.name;
        m.key = slot.device_id;
        const bool active = slot_is_active(slot);
        // An inactive slot shows no hashrate, whatever its backend still reports.
        m.hashrate = active ? d.hashrate : 0.0;
        m.mining = active && d.mining;
        // A single device takes the tracker's counts directly. With several, the row needs the
        // per-device counts, whose vector may be shorter than the slot list, hence the index
        // check.
        if (slots.size() == 1) {
            m.accepted = c.accepted;
            m.rejected = c.rejected;
        } else if (i < rt.answers_per_device.size()) {
            m.accepted = rt.answers_per_device[i].accepted;
            m.rejected = rt.answers_per_device[i].rejected;
        }
        // Adds the backend's two counts to the proofs that failed verification here: 2 bad, 1
        // mismatch and 3 failed proofs show as 6.
        m.bad_results = d.bad_results + d.commitment_mismatches +
                        (i < rt.bad_results.size() ? rt.bad_results[i] : 0);
        m.checked_results = d.checked_results;
        m.temperature_c = slot_temperature(rt, i);
        m.pass_done = d.pass_done;
        m.pass_tiles = d.pass_tiles;
        m.rotations = d.rotations;
        m.grid_m = d.grid_m;
        m.grid_n = d.grid_n;
        m.last_error = d.last_error;
        s.miners.push_back(std::move(m));
    }
    s.fee = ledger_fee_summary(rt.ledger);
    s.fee.switches = rt.fee->switches();
    s.fee.aborted = rt.fee->aborted();
    return s;
}

namespace {

void publish_snapshot(MinerRuntime& rt, const StatsSnapshot& s) {
    {
        auto status = rt.status->lock();
        // Assigns only the StatsSnapshot part, so the status fields outside it keep their values.
        static_cast<StatsSnapshot&>(*status) = s;
    }
    // Summed up with the status unlocked, so readers wait only for the assignment.
    const fee::LedgerSummary ledger = fee::summarize_ledger(rt.ledger);
    rt.status->lock()->ledger = ledger;
}

}  // namespace

void publish_status(MinerRuntime& rt) { publish_snapshot(rt, runtime_status_snapshot(rt)); }

void runtime_start(MinerRuntime& rt) {
    control::set_phase(rt.control->lock(), control::MiningPhase::Mining);
    runtime_log(rt, fmt::format("mining on {} (target mode {})", rt.endpoint,
                                rt.scaled ? "scaled" : "direct"));
    const StatsSnapshot s = runtime_status_snapshot(rt);
    publish_snapshot(rt, s);
    write_stats_file(rt.stats, s);
    // The start has just written the statistics, so the first periodic write is due one full
    // interval from here.
    rt.last_stats_write = rt.clocks.now();
}

TurnResult runtime_turn(MinerRuntime& rt, std::atomic<bool>& stop) {
    if (stop.load()) return TurnResult::Stop;
    // Only sets the flag: this turn still does its work, and the next one returns Stop. Since the
    // flag is tested before the pending error, a stop wins when both are present.
    if (rt.control->lock()->phase == control::MiningPhase::Stopped) stop.store(true);
    if (rt.pending_error) return TurnResult::Fatal;

    control_sync(rt);
    reconnect(rt);
    runtime_step(rt);
    if (auto hit = poll_devices(rt)) (void)handle_candidate(rt, hit->first, hit->second);
    send_queued_shares(rt);
    expire_shares(rt);
    publish_status(rt);
    if (rt.fee_windows_enabled) rt.fee->check_fee_window(rt, rt.clocks.now(), stop);
    // Read after the fee check, so time spent blocked there counts toward the stats interval.
    const Instant now = rt.clocks.now();
    if (elapsed(rt.last_stats_write, now) >= rt.stats_interval) {
        // Taken afresh: the fee check may have switched windows (and blocked) since the publish.
        write_files(rt, runtime_status_snapshot(rt));
        rt.last_stats_write = now;
    }
    return TurnResult::Continue;
}

// Keeps the loop from spinning while staying quick to react. With shares outstanding it waits on
// the session for up to 1 ms, otherwise for the nearest backend deadline, but no longer than 5 ms.
void runtime_wait(MinerRuntime& rt) {
    if (!rt.tracker.queue.empty() || !rt.tracker.in_flight.empty()) {
        // Answers are awaited: wait on the session itself, so a line wakes the loop at once.
        bool waited = false;
        {
            std::lock_guard lk(rt.slot->mutex);
            if (rt.slot->connection.session) {
                pool::PoolSession& session = *rt.slot->connection.session;
                auto events = rt.poll(session, BUSY_POLL);
                if (events)
                    queue_pool_events(*rt.queue, rt.slot->connection.serial, std::move(*events));
                // A session that is no longer live answers at once without waiting.
                waited = pool::session_state_is_live(session.state) &&
                         (events || events.error().kind == pool::PoolError::Kind::TimedOut);
            }
        }
        // Reached without a wait when the slot is empty, the session is not live or the poll
        // failed other than by timing out. The pause comes after the slot's mutex is released.
        if (!waited) rt.clocks.sleep(BUSY_POLL);
        return;
    }
    std::optional<Duration> earliest;
    bool due_now = false;
    for (const DeviceSlot& slot : rt.devices.devices) {
        if (!slot_is_active(slot)) continue;
        const auto d = slot.backend->next_deadline();
        // A backend that names no deadline counts as due now, so the loop only yields and polls it
        // again.
        if (!d || *d <= Duration::zero()) {
            due_now = true;
            break;
        }
        // The search starts from 1 s: deadlines of 3 s and 4 ms give 4 ms, a lone 3 s gives 1 s.
        // The first is slept in full, the second is cut to 5 ms below.
        earliest = std::min(earliest.value_or(Duration(1s)), Duration(*d));
    }
    if (due_now) {
        rt.clocks.yield();
        return;
    }
    if (!earliest || *earliest >= 1s) {
        rt.clocks.sleep(MAX_SLEEP);
        return;
    }
    rt.clocks.sleep(std::min(*earliest, MAX_SLEEP));
}

void runtime_finish(MinerRuntime& rt) {
    control::set_phase(rt.control->lock(), control::MiningPhase::Idle);
    // Also handed to the fee controller's runtime_end, so the time spent on answers and the end of
    // the fee window are measured from one instant.
    const Instant started = rt.clocks.now();
    while ((!rt.tracker.queue.empty() || !rt.tracker.in_flight.empty()) &&
           elapsed(started, rt.clocks.now()) < std::min(rt.answer_wait, fee::RUNTIME_END_BUDGET)) {
        runtime_step(rt);
        expire_shares(rt);
        rt.clocks.sleep(MAX_SLEEP);
    }
    // Covers records that ran out during the last pause, and the case where the loop never ran.
    expire_shares(rt);
    rt.fee->runtime_end(rt, started);
    // Must come before write_files below, or the mark would not reach the ledger file.
    fee::mark_clean_shutdown(rt.ledger, unix_seconds(rt));
    // Taken out under the slot's mutex but destroyed after its release, so closing the connection
    // does not block others at the slot.
    std::optional<SerialSession> closed = take_pool_session(*rt.slot);
    closed.reset();
    const StatsSnapshot s = runtime_status_snapshot(rt);
    publish_snapshot(rt, s);
    write_files(rt, s);
}

std::expected<void, RuntimeError> miner_runtime_run(MinerRuntime& rt,
                                                    std::shared_ptr<std::atomic<bool>> stop) {
    runtime_start(rt);
    TurnResult end = TurnResult::Continue;
    while ((end = runtime_turn(rt, *stop)) == TurnResult::Continue) runtime_wait(rt);
    if (end == TurnResult::Fatal) {
        // Moved out first, so the wind-down runs with no error pending and the caller still gets
        // the cause.
        RuntimeError error = std::move(*rt.pending_error);
        rt.pending_error.reset();
        runtime_finish(rt);
        return std::unexpected(std::move(error));
    }
    runtime_finish(rt);
    return {};
}

}  // namespace zlv::core::runtime
