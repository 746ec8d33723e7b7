#include "core/runtime/candidates.hpp"

#include <fmt/format.h>

#include "consensus/assemble.hpp"
#include "consensus/proof.hpp"

namespace zlv::core::runtime {

namespace {

std::string_view kind_name(SubmitError::Kind k) {
    switch (k) {
        case SubmitError::Kind::Guard: return "Guard";
        case SubmitError::Kind::Assemble: return "Assemble";
        case SubmitError::Kind::Verify: return "Verify";
        case SubmitError::Kind::Encode: return "Encode";
        case SubmitError::Kind::Payload: return "Payload";
        case SubmitError::Kind::Queue: return "Queue";
        case SubmitError::Kind::Duplicate: return "Duplicate";
    }
    return "Guard";
}

struct DetailDebug {
    std::string operator()(const consensus::TargetError& e) const {
        return consensus::target_error_debug(e);
    }
    std::string operator()(const consensus::ShareCheckError& e) const {
        return consensus::share_check_error_debug(e);
    }
    std::string operator()(const consensus::VerifierError& e) const {
        return consensus::verifier_error_debug(e);
    }
    std::string operator()(const consensus::ConsensusError& e) const {
        return consensus::consensus_error_debug(e);
    }
    std::string operator()(const pool::MessageError& e) const { return e.debug(); }
    std::string operator()(const work::BoardError& e) const { return e.debug(); }
    std::string operator()(const work::DedupKey& e) const { return e.debug(); }
};

template <class T>
std::unexpected<SubmitError> fail(SubmitError::Kind kind, T detail) {
    return std::unexpected(SubmitError{kind, std::move(detail)});
}

consensus::U256 u256_of(const consensus::Bytes32& bytes) {
    consensus::U256 x;
    x.bytes = bytes;
    return x;
}

template <class K, class V>
void insert_bounded(std::map<K, V>& map, K key, V value) {
    if (map.size() > ORIGIN_MAP_LIMIT) map.clear();
    map.insert_or_assign(std::move(key), std::move(value));
}

// Records a check or assembly failure in the tracker's failure ring.
void trail_check(ShareTracker& t, std::uint64_t epoch, const consensus::ShareCheckError& e) {
    TrailRecord r;
    r.kind = TrailRecord::Kind::Check;
    r.epoch = epoch;
    r.check = e;
    push_trail(t, std::move(r));
}

std::expected<void, SubmitError> run_pipeline(MinerRuntime& rt, std::size_t device,
                                              const work::BoardEntry& entry,
                                              const BackendCandidate& hit,
                                              const consensus::U256& claimed) {
    if (auto g = share_meets_target(rt.tracker, entry, claimed); !g)
        return fail(SubmitError::Kind::Guard, g.error());

    auto check_failed = [&](consensus::ShareCheckError e) {
        trail_check(rt.tracker, entry.epoch, e);
        return fail(SubmitError::Kind::Assemble, std::move(e));
    };
    if (hit.epoch != entry.epoch) {
        consensus::ShareCheckError e;
        e.kind = consensus::ShareCheckError::Kind::EpochMismatch;
        e.candidate = hit.epoch;
        e.epoch = entry.epoch;
        return check_failed(e);
    }
    // A missing matrix is one without bytes: the configuration is checked before the matrices.
    auto entries = [](const std::shared_ptr<const consensus::ExpandedMatrix>& m) {
        return m ? consensus::matrix_entries(*m) : std::span<const std::uint8_t>();
    };
    const consensus::CandidateTile tile{entries(hit.a), entries(hit.bt), hit.tile_row,
                                        hit.tile_col};
    auto proof = consensus::assemble_plain_proof(entry.mining_config, entry.job_key, tile);
    if (!proof) return check_failed(std::move(proof.error()));

    const consensus::ShareProofContext context{entry.header, entry.mining_config,
                                               entry.share_target, entry.cert_version};
    auto verified = consensus::verify_share_proof(rt.verifier, context, *proof);
    if (!verified) {
        const auto k = verified.error().kind;
        if (k == consensus::VerifierError::Kind::Consensus ||
            k == consensus::VerifierError::Kind::NativeVerifier) {
            if (rt.bad_results.size() <= device) rt.bad_results.resize(device + 1, 0);
            ++rt.bad_results[device];
        }
        return fail(SubmitError::Kind::Verify, std::move(verified.error()));
    }
    if (auto g = share_meets_target(rt.tracker, entry, u256_of(verified->jackpot_hash)); !g) {
        return fail(SubmitError::Kind::Guard, g.error());
    }
    auto encoded = consensus::encode_plain_proof(*proof);
    if (!encoded) return fail(SubmitError::Kind::Encode, std::move(encoded.error()));
    auto payload = pool::check_proof_payload(std::move(*encoded));
    if (!payload) return fail(SubmitError::Kind::Payload, std::move(payload.error()));

    work::DedupKey key{entry.job_id, hit.tile_row, hit.tile_col, hit.jackpot_hash};
    ShareRecord record = make_share_record(entry, key, std::move(*payload), rt.clocks.now());
    const Admission admitted =
        check_duplicate_share(rt.tracker, std::move(record), rt.board, rt.clocks.now());
    switch (admitted.kind) {
        case Admission::Kind::Queued: return {};
        case Admission::Kind::Duplicate:
            ++rt.tracker.counts.duplicate;
            return fail(SubmitError::Kind::Duplicate, std::move(key));
        case Admission::Kind::Refused: return fail(SubmitError::Kind::Queue, *admitted.refusal);
    }
    return {};
}

json::Value optional_index(const std::optional<std::size_t>& i) {
    return i ? json::Value(*i) : json::Value();
}

}  // namespace

std::string SubmitError::debug() const {
    return fmt::format("{}({})", kind_name(kind), std::visit(DetailDebug{}, detail));
}

std::optional<std::expected<void, SubmitError>> handle_candidate(MinerRuntime& rt,
                                                                 std::size_t device,
                                                                 const BackendCandidate& hit) {
    const work::BoardEntry* found = work::find_entry(rt.board, hit.epoch);
    if (found == nullptr) return std::nullopt;
    const work::BoardEntry entry = *found;  // the admission below may change the board's deque
    const consensus::U256 claimed = u256_of(hit.jackpot_hash);
    insert_bounded(rt.candidate_origins,
                   CandidateKey{hit.epoch, hit.tile_row, hit.tile_col, hit.jackpot_hash}, device);

    auto result = run_pipeline(rt, device, entry, hit, claimed);
    push_event(
        *rt.control, "candidate",
        json::Object{{"device", device},
                     {"row", hit.tile_row},
                     {"col", hit.tile_col},
                     {"hash_bits", leading_zero_bits(claimed)},
                     {"target_bits", leading_zero_bits(entry.share_target)},
                     {"ok", result.has_value()},
                     {"reason", result ? json::Value() : json::Value(result.error().debug())}});
    return result;
}

void send_queued_shares(MinerRuntime& rt) {
    while (!rt.tracker.queue.empty() && rt.board.authorized) {
        ShareRecord share = std::move(rt.tracker.queue.front());
        rt.tracker.queue.pop_front();
        const Instant now = rt.clocks.now();
        if (auto g = work::guard_board_share(rt.board, share.epoch, share.wallet_epoch,
                                             share.job_id, now);
            !g) {
            using K = work::BoardError::Kind;
            if (g.error().kind == K::NotAuthorized) {
                rt.tracker.queue.push_front(std::move(share));
                return;
            }
            const bool rejected =
                g.error().kind == K::WalletEpochMismatch || g.error().kind == K::UnknownEpoch;
            share.state = rejected ? ShareState::Rejected : ShareState::Stale;
            set_share_state(rt.tracker.seen, share.key, share.state);
            push_share_history(rt.tracker, std::move(share));
            continue;
        }
        share.state = ShareState::Sent;
        set_share_state(rt.tracker.seen, share.key, ShareState::Sent);

        std::expected<pool::SubmitTicket, pool::PoolError> sent =
            std::unexpected(pool::PoolError::of(pool::PoolError::Kind::NotAuthorized));
        std::uint64_t serial = 0;
        {
            std::lock_guard lk(rt.slot->mutex);
            serial = rt.slot->connection.serial;
            if (rt.slot->connection.session)
                sent = pool::submit_share(*rt.slot->connection.session, share.job_id, share.proof);
        }
        const CandidateKey ck{share.epoch, share.key.tile_row, share.key.tile_col,
                              share.key.claimed_hash};
        std::optional<std::size_t> device;
        if (auto it = rt.candidate_origins.find(ck); it != rt.candidate_origins.end()) {
            device = it->second;
            rt.candidate_origins.erase(it);
        }
        if (!sent) {
            push_event(*rt.control, "result",
                       json::Object{{"outcome", "not sent"},
                                    {"reason", sent.error().display()},
                                    {"device", optional_index(device)},
                                    {"row", share.key.tile_row},
                                    {"col", share.key.tile_col}});
            ++rt.not_sent;
            TrailRecord lost;
            lost.kind = TrailRecord::Kind::Lost;
            lost.epoch = share.epoch;
            lost.key = share.key;
            push_trail(rt.tracker, std::move(lost));
            share.state = ShareState::Unanswered;
            set_share_state(rt.tracker.seen, share.key, ShareState::Unanswered);
            push_share_history(rt.tracker, std::move(share));
            continue;
        }
        const fee::RequestKey request{serial, sent->request_id};
        insert_bounded(rt.in_flight_origins, request,
                       Origin{device, now, share.key.tile_row, share.key.tile_col});
        push_event(*rt.control, "submitted",
                   json::Object{{"id", sent->request_id},
                                {"device", optional_index(device)},
                                {"row", share.key.tile_row},
                                {"col", share.key.tile_col}});
        const u128 work = share_work(share.share_target);
        mark_share_sent(rt.tracker, std::move(share), request, now);
        if (!has_pending_share(rt.ledger, request)) {
            fee::record_pending_share(rt.ledger, request, work, rt.ledger.active_epoch.role,
                                      rt.ledger.active_epoch.generation, unix_seconds(rt));
        }
    }
}

}  // namespace zlv::core::runtime
