// The mining thread's hold on the pool: the connection slot with the open session, the queue of
// pool events that waits collect for the next runtime step, and the two bounded waits that poll
// the session while the runtime blocks (the fee windows use them).
//
// Every session put into the slot takes the next serial, and every queued event carries the
// serial of the session that produced it, so records keyed by request id never mix the answers
// of two sessions. Lock order: the slot's mutex first, then the queue's while the slot's is held.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "pool/session.hpp"

namespace zlv::core::runtime {

struct PoolConnection {
    std::uint64_t serial = 0;  // the serial of the session held (or last held); 0 before the first
    std::optional<pool::PoolSession> session;
};

struct PoolConnectionSlot {
    std::mutex mutex;
    PoolConnection connection;  // guarded by mutex
};

struct QueuedPoolEvent {
    std::uint64_t serial = 0;  // of the session that produced the event
    pool::PoolEvent event;
};

struct PoolEventQueue {
    std::mutex mutex;
    std::vector<QueuedPoolEvent> events;  // guarded by mutex; in arrival order
};

// Puts a session in under the next serial (from 1) and returns that serial. A session still in
// the slot is released first (its connection closed, its reader joined).
std::uint64_t put_pool_session(PoolConnectionSlot& slot, pool::PoolSession session);

struct SerialSession {
    std::uint64_t serial = 0;
    pool::PoolSession session;
};
// Takes the session out; the slot is empty afterwards and keeps counting serials.
std::optional<SerialSession> take_pool_session(PoolConnectionSlot& slot);

// Appends events of one session, in order.
void queue_pool_events(PoolEventQueue& queue, std::uint64_t serial,
                       std::vector<pool::PoolEvent> events);
// Everything queued, in order; the queue is empty afterwards.
std::vector<QueuedPoolEvent> take_pool_events(PoolEventQueue& queue);

// The poll the waits use; tests put a counting one in.
using PollSessionFn = std::expected<std::vector<pool::PoolEvent>, pool::PoolError> (*)(
    pool::PoolSession&, pool::Duration);

// Asked before every poll of a wait; true ends the wait at once (a stop of the run).
using GiveUpFn = std::function<bool()>;

// Polls (1 ms each) until a poll brings a new job (JobReady, JobRefreshed or JobChanged): true.
// False when the duration passes, the slot holds no session, a poll fails (TimedOut only counts
// as a poll without events) or `give_up` holds. Every polled event is queued, the job events too.
bool wait_for_work(PoolConnectionSlot& slot, PoolEventQueue& queue, pool::Duration duration,
                   PollSessionFn poll = &pool::poll_session, const GiveUpFn& give_up = {});

// Polls (1 ms each) while submissions are pending, queuing every event; returns when the duration
// passes, the slot holds no session, nothing is pending any more, a poll fails or `give_up` holds.
void wait_runtime_deadline(PoolConnectionSlot& slot, PoolEventQueue& queue, pool::Duration duration,
                           PollSessionFn poll = &pool::poll_session, const GiveUpFn& give_up = {});

}  // namespace zlv::core::runtime
