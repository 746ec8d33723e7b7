/*
 * Hands one pool session between threads through a locked slot and collects what it says while a
 * caller waits. Both waits run the same round: ask whether to give up, lock the slot, poll
 * briefly, queue the events under the serial read in that same hold, unlock, then pace. They
 * differ in what ends them: new work in one, no pending submissions in the other.
 */
#include "core/runtime/pool_link.hpp"

#include <algorithm>
#include <thread>
#include <utility>

namespace zlv::core::runtime {

namespace {

using namespace std::chrono_literals;
using pool::Clock;
using pool::Instant;

constexpr pool::Duration POLL_WAIT = 1ms;

// Zero or negative gives the present, so the waits' loops end without a poll. The limit is tested
// by subtraction because now + d could overflow; a longer d is cut to Instant::max().
Instant deadline_after(pool::Duration d) {
    const Instant now = Clock::now();
    if (d <= pool::Duration::zero()) return now;
    return now <= Instant::max() - d ? now + d : Instant::max();
}

bool is_new_job(const pool::PoolEvent& e) {
    using K = pool::PoolEvent::Kind;
    return e.kind == K::JobReady || e.kind == K::JobRefreshed || e.kind == K::JobChanged;
}

// A session that is no longer live answers a poll at once without waiting; the waits keep to one
// poll a millisecond for it instead of spinning until their deadline.
void pace_after(Instant polled_at, bool live, Instant deadline) {
    if (!live) std::this_thread::sleep_until(std::min(polled_at + POLL_WAIT, deadline));
}

}  // namespace

std::uint64_t put_pool_session(PoolConnectionSlot& slot, pool::PoolSession session) {
    std::lock_guard lk(slot.mutex);
    // Destroyed under the mutex, so no wait can be inside a poll of the old session.
    slot.connection.session.reset();
    slot.connection.session.emplace(std::move(session));
    return ++slot.connection.serial;
}

std::optional<SerialSession> take_pool_session(PoolConnectionSlot& slot) {
    std::lock_guard lk(slot.mutex);
    if (!slot.connection.session) return std::nullopt;
    SerialSession out{slot.connection.serial, std::move(*slot.connection.session)};
    // A moved-from optional still counts as filled; without the reset the waits would poll an
    // emptied session.
    slot.connection.session.reset();
    return out;
}

void queue_pool_events(PoolEventQueue& queue, std::uint64_t serial,
                       std::vector<pool::PoolEvent> events) {
    std::lock_guard lk(queue.mutex);
    for (pool::PoolEvent& e : events) queue.events.push_back(QueuedPoolEvent{serial, std::move(e)});
}

std::vector<QueuedPoolEvent> take_pool_events(PoolEventQueue& queue) {
    std::lock_guard lk(queue.mutex);
    return std::exchange(queue.events, {});
}

bool wait_for_work(PoolConnectionSlot& slot, PoolEventQueue& queue, pool::Duration duration,
                   PollSessionFn poll, const GiveUpFn& give_up) {
    const Instant deadline = deadline_after(duration);
    while (Clock::now() < deadline) {
        if (give_up && give_up()) return false;
        const Instant polled_at = Clock::now();
        bool live = true;
        {
            // Held through the poll, so the session cannot be swapped before its events are queued
            // under its serial.
            std::lock_guard lk(slot.mutex);
            if (!slot.connection.session) return false;
            pool::PoolSession& s = *slot.connection.session;
            auto events = poll(s, POLL_WAIT);
            live = pool::session_state_is_live(s.state);
            if (!events) {
                if (events.error().kind != pool::PoolError::Kind::TimedOut) return false;
            } else {
                // Looked up before the move below hands the events away.
                const bool work = std::any_of(events->begin(), events->end(), is_new_job);
                queue_pool_events(queue, slot.connection.serial, std::move(*events));
                if (work) return true;
            }
        }
        pace_after(polled_at, live, deadline);
    }
    return false;
}

void wait_runtime_deadline(PoolConnectionSlot& slot, PoolEventQueue& queue, pool::Duration duration,
                           PollSessionFn poll, const GiveUpFn& give_up) {
    const Instant deadline = deadline_after(duration);
    while (Clock::now() < deadline) {
        if (give_up && give_up()) return;
        const Instant polled_at = Clock::now();
        bool live = true;
        {
            std::lock_guard lk(slot.mutex);
            // Tested before each poll, so the answer that empties `pending` is queued first and
            // the next round returns.
            if (!slot.connection.session || slot.connection.session->pending.empty()) return;
            pool::PoolSession& s = *slot.connection.session;
            auto events = poll(s, POLL_WAIT);
            if (!events) return;
            live = pool::session_state_is_live(s.state);
            queue_pool_events(queue, slot.connection.serial, std::move(*events));
        }
        pace_after(polled_at, live, deadline);
    }
}

}  // namespace zlv::core::runtime
