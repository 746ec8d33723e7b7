#include "core/runtime/share_tracker.hpp"

#include <algorithm>
#include <limits>

namespace zlv::core::runtime {

namespace {

void bump(std::uint64_t& n) {
    if (n != std::numeric_limits<std::uint64_t>::max()) ++n;
}

TrailRecord state_trail(TrailRecord::Kind kind, fee::RequestKey request, ShareState state) {
    TrailRecord r;
    r.kind = kind;
    r.request = request;
    r.state = state;
    return r;
}

ShareState state_of(const pool::ShareOutcome& o) {
    using K = pool::ShareOutcome::Kind;
    switch (o.kind) {
        case K::Accepted: return ShareState::Accepted;
        case K::Rejected: return ShareState::Rejected;
        case K::Stale: return ShareState::Stale;
        case K::Duplicate: return ShareState::Duplicate;
        case K::Unknown: return ShareState::Unanswered;
    }
    return ShareState::Unanswered;
}

void forget_key(ShareTracker& t, const work::DedupKey& key) {
    t.seen.erase(key);
    if (auto it = std::find(t.seen_order.begin(), t.seen_order.end(), key);
        it != t.seen_order.end()) {
        t.seen_order.erase(it);
    }
}

}  // namespace

std::string_view share_state_name(ShareState s) {
    switch (s) {
        case ShareState::Queued: return "queued";
        case ShareState::Sent: return "sent";
        case ShareState::Accepted: return "accepted";
        case ShareState::Rejected: return "rejected";
        case ShareState::Stale: return "stale";
        case ShareState::Duplicate: return "duplicate";
        case ShareState::Unanswered: return "unanswered";
    }
    return "unanswered";
}

void push_trail(ShareTracker& t, TrailRecord record) {
    t.failure_ring.push_back(std::move(record));
    while (t.failure_ring.size() > t.failure_ring_limit) t.failure_ring.pop_front();
}

const consensus::U256& guard_target(const work::BoardEntry& entry) {
    return entry.effective_target ? *entry.effective_target : entry.share_target;
}

std::expected<void, consensus::TargetError> share_meets_target(
    ShareTracker& t, const work::BoardEntry& entry, const consensus::U256& claimed_hash) {
    const consensus::U256& target = guard_target(entry);
    TrailRecord miss;
    miss.kind = TrailRecord::Kind::TargetMiss;
    miss.epoch = entry.epoch;
    if (consensus::u256_is_zero(target)) {
        miss.zero_target = true;
        push_trail(t, miss);
        return std::unexpected(
            consensus::TargetError{consensus::TargetError::Kind::ZeroTarget, {}, {}});
    }
    if (consensus::u256_cmp(claimed_hash, target) > 0) {
        miss.hash = claimed_hash;
        miss.target = target;
        push_trail(t, miss);
        return std::unexpected(consensus::TargetError{consensus::TargetError::Kind::TargetNotMet,
                                                      claimed_hash, target});
    }
    return {};
}

ShareRecord make_share_record(const work::BoardEntry& entry, work::DedupKey key,
                              std::vector<std::uint8_t> proof, Instant now) {
    ShareRecord r;
    r.job_id = entry.job_id;
    r.key = std::move(key);
    r.proof = std::move(proof);
    r.created_at = now;
    r.epoch = entry.epoch;
    r.wallet_epoch = entry.wallet_epoch;
    r.share_target = entry.share_target;
    return r;
}

Admission check_duplicate_share(ShareTracker& t, ShareRecord record, const work::WorkBoard& board,
                                Instant now) {
    if (t.seen.contains(record.key)) return {Admission::Kind::Duplicate, {}, {}};
    if (auto ok =
            work::guard_board_share(board, record.epoch, record.wallet_epoch, record.job_id, now);
        !ok) {
        return {Admission::Kind::Refused, {}, std::move(ok.error())};
    }
    t.seen.insert_or_assign(record.key, ShareState::Queued);
    t.seen_order.push_back(record.key);
    while (t.seen_order.size() > t.seen_limit) {
        t.seen.erase(t.seen_order.front());
        t.seen_order.pop_front();
    }
    Admission result;
    while (!t.queue.empty() && t.queue.size() >= t.queue_limit) {
        work::DedupKey dropped = std::move(t.queue.front().key);
        t.queue.pop_front();
        // Forgotten, so the same share found again is admitted again.
        forget_key(t, dropped);
        result.dropped = std::move(dropped);
    }
    t.queue.push_back(std::move(record));
    return result;
}

void set_share_state(std::map<work::DedupKey, ShareState>& seen, const work::DedupKey& key,
                     ShareState state) {
    if (auto it = seen.find(key); it != seen.end()) it->second = state;
}

void push_share_history(ShareTracker& t, ShareRecord record) {
    t.history.push_back(std::move(record));
    while (t.history.size() > t.history_limit) t.history.pop_front();
}

void mark_share_sent(ShareTracker& t, ShareRecord record, fee::RequestKey request, Instant now) {
    if (t.in_flight.contains(request)) return;
    record.request = request;
    record.state = ShareState::Sent;
    record.sent_at = now;
    if (record.send_count != std::numeric_limits<std::uint8_t>::max()) ++record.send_count;
    set_share_state(t.seen, record.key, ShareState::Sent);
    t.in_flight.emplace(request, std::move(record));
    push_trail(t, state_trail(TrailRecord::Kind::Sent, request, ShareState::Sent));
}

AnswerResult record_share_answer(ShareTracker& t, fee::RequestKey request,
                                 const pool::ShareOutcome& outcome, Instant now) {
    auto node = t.in_flight.extract(request);
    if (node.empty()) {
        for (auto it = t.history.rbegin(); it != t.history.rend(); ++it) {
            if (it->request == request) {
                push_trail(t, state_trail(TrailRecord::Kind::Late, request, it->state));
                return AnswerResult::AlreadySettled;
            }
        }
        push_trail(t, state_trail(TrailRecord::Kind::Unknown, request, ShareState::Unanswered));
        return AnswerResult::UnknownRequest;
    }
    ShareRecord record = std::move(node.mapped());
    const ShareState state = state_of(outcome);
    set_share_state(t.seen, record.key, state);
    switch (state) {
        case ShareState::Accepted: bump(t.counts.accepted); break;
        case ShareState::Rejected: bump(t.counts.rejected); break;
        case ShareState::Stale: bump(t.counts.stale); break;
        case ShareState::Duplicate: bump(t.counts.duplicate); break;
        default: break;
    }
    record.state = state;
    push_share_history(t, std::move(record));
    push_trail(t, state_trail(TrailRecord::Kind::State, request, state));
    return AnswerResult::Settled;
}

std::vector<fee::RequestKey> expire_share_records(ShareTracker& t, Instant now) {
    std::vector<fee::RequestKey> expired;
    for (const auto& [request, record] : t.in_flight) {
        if (!record.sent_at) continue;
        if (elapsed(*record.sent_at, now) >= t.answer_timeout) expired.push_back(request);
    }
    for (const fee::RequestKey& request : expired) {
        auto node = t.in_flight.extract(request);
        ShareRecord record = std::move(node.mapped());
        set_share_state(t.seen, record.key, ShareState::Unanswered);
        record.state = ShareState::Unanswered;
        push_share_history(t, std::move(record));
    }
    for (const fee::RequestKey& request : expired) {
        push_trail(t, state_trail(TrailRecord::Kind::State, request, ShareState::Unanswered));
    }
    return expired;
}

std::uint32_t leading_zero_bits(const consensus::U256& x) {
    return 256 - consensus::u256_bit_len(x);
}

}  // namespace zlv::core::runtime
