// The shares after their candidate checks, from admission to the pool's answer: duplicate
// refusal, the short submission queue, the sent shares by request, the bounded history of
// settled shares, the answer counts, and the ring of trail records that says what went wrong.
// Also the target guard every candidate passes first and the leading-zero measure of targets.
//
// A plain record of the mining thread; no lock. Times are monotonic and passed in.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "consensus/share_verifier.hpp"
#include "consensus/target.hpp"
#include "fee/request_key.hpp"
#include "pool/message.hpp"
#include "work/board.hpp"

namespace zlv::core::runtime {

using namespace std::chrono_literals;
using Instant = work::Instant;
using Duration = work::Duration;

// From `from` to `to`; zero when `to` is not later.
inline Duration elapsed(Instant from, Instant to) {
    return to > from ? Duration(to - from) : Duration::zero();
}

enum class ShareState : std::uint8_t {
    Queued = 0,
    Sent = 1,
    Accepted = 2,
    Rejected = 3,  // also a share the board refused just before sending
    Stale = 4,     // likewise
    Duplicate = 5,
    Unanswered = 6,  // no answer in time, an Unknown answer, or a failed send
};

std::string_view share_state_name(ShareState s);

struct ShareRecord {
    std::optional<fee::RequestKey> request;  // once sent
    std::string job_id;                      // the board entry's id when the record was made
    work::DedupKey key;
    std::vector<std::uint8_t> proof;  // the encoded plain proof
    Instant created_at{};
    std::optional<Instant> sent_at;  // the last send
    std::uint64_t epoch = 0;
    std::uint64_t wallet_epoch = 0;
    consensus::U256 share_target;
    ShareState state = ShareState::Queued;
    std::uint8_t send_count = 0;  // saturating
};

// One record of the failure ring.
struct TrailRecord {
    enum class Kind : std::uint8_t {
        TargetMiss,  // epoch, zero_target or hash with target
        State,       // request, state reached
        Late,        // request, the state its share already had
        Unknown,     // request the tracker never saw
        Check,       // epoch, the candidate's failed check
        Sent,        // request
        Lost,        // a share that could not be sent: epoch and its key
    };
    Kind kind = Kind::State;
    std::uint64_t epoch = 0;
    bool zero_target = false;
    consensus::U256 hash;
    consensus::U256 target;
    fee::RequestKey request{};
    ShareState state = ShareState::Queued;
    std::optional<consensus::ShareCheckError> check;
    std::optional<work::DedupKey> key;
};

// The pool's answers; duplicate also counts the shares refused as duplicates at admission.
struct AnswerCounts {
    std::uint64_t accepted = 0;
    std::uint64_t rejected = 0;
    std::uint64_t stale = 0;
    std::uint64_t duplicate = 0;
};

struct ShareTracker {
    std::deque<ShareRecord> queue;    // waiting to be sent, oldest first
    std::deque<ShareRecord> history;  // settled, oldest first
    std::deque<work::DedupKey> seen_order;
    std::map<work::DedupKey, ShareState> seen;
    std::size_t seen_limit = 96;
    std::size_t queue_limit = 12;
    std::size_t history_limit = 64;
    Duration answer_timeout = 30s;
    std::map<fee::RequestKey, ShareRecord> in_flight;
    std::deque<TrailRecord> failure_ring;
    std::size_t failure_ring_limit = 256;
    AnswerCounts counts;
};

// Appends to the failure ring, dropping the oldest beyond its limit.
void push_trail(ShareTracker& t, TrailRecord record);

// The target a tile's hash is held to: the entry's effective target, else its share target.
const consensus::U256& guard_target(const work::BoardEntry& entry);

// The target guard: the claimed hash (little-endian) must not exceed the entry's guard target.
// A miss is recorded in the failure ring.
std::expected<void, consensus::TargetError> share_meets_target(ShareTracker& t,
                                                               const work::BoardEntry& entry,
                                                               const consensus::U256& claimed_hash);

// A queued record of the entry's job, never sent.
ShareRecord make_share_record(const work::BoardEntry& entry, work::DedupKey key,
                              std::vector<std::uint8_t> proof, Instant now);

struct Admission {
    enum class Kind : std::uint8_t { Queued, Duplicate, Refused };
    Kind kind = Kind::Queued;
    std::optional<work::DedupKey> dropped;    // Queued: the oldest queued share that made room
    std::optional<work::BoardError> refusal;  // Refused: the board's verdict
};

// Admits a checked share into the queue unless it is a duplicate or its job no longer stands.
Admission check_duplicate_share(ShareTracker& t, ShareRecord record, const work::WorkBoard& board,
                                Instant now);

// Sets the key's state when the key is remembered.
void set_share_state(std::map<work::DedupKey, ShareState>& seen, const work::DedupKey& key,
                     ShareState state);

// Appends a settled record, dropping the oldest beyond the history limit.
void push_share_history(ShareTracker& t, ShareRecord record);

// A send that went out under `request`: the record becomes Sent (send time, count + 1) and waits
// in flight; nothing changes when that request is already in flight.
void mark_share_sent(ShareTracker& t, ShareRecord record, fee::RequestKey request, Instant now);

enum class AnswerResult : std::uint8_t {
    Settled = 0,
    AlreadySettled = 1,  // the share is in the history: a late answer
    UnknownRequest = 2,
};

// Settles the pool's answer for a request.
AnswerResult record_share_answer(ShareTracker& t, fee::RequestKey request,
                                 const pool::ShareOutcome& outcome, Instant now);

// Moves every share sent at least the answer timeout before `now` to the history as
// Unanswered; returns their requests.
std::vector<fee::RequestKey> expire_share_records(ShareTracker& t, Instant now);

// Leading zero bits of a target or hash, 0 to 256.
std::uint32_t leading_zero_bits(const consensus::U256& x);

}  // namespace zlv::core::runtime
