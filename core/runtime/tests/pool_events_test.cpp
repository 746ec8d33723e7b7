// The pool's side of the loop: losses and their back-off, logins that fail, answers, late answers
// and reconnects, and the events of a session that no longer holds the slot.
#include "rig.hpp"

namespace zlv::core::runtime::test {
namespace {

using K = pool::PoolEvent::Kind;

pool::PoolEvent event_of(K kind, std::string text = {}) {
    pool::PoolEvent e;
    e.kind = kind;
    e.text = std::move(text);
    return e;
}

pool::PoolEvent answer(K kind, std::uint64_t id, pool::ShareOutcome o) {
    pool::PoolEvent e;
    e.kind = kind;
    e.request_id = id;
    e.outcome = std::move(o);
    return e;
}

std::expected<std::vector<pool::PoolEvent>, pool::PoolError> failing_poll(pool::PoolSession&,
                                                                          pool::Duration) {
    return std::unexpected(pool::PoolError::io("reset by peer"));
}

TEST(PoolEvents, TwoLossesInOneTurnScheduleOneReconnect) {
    Rig rig;
    rig.login_and_job();
    queue_pool_events(*rig.rt->queue, rig.rt->slot->connection.serial,
                      {event_of(K::ConnectionLost, "peer closed the connection")});
    rig.rt->poll = failing_poll;
    const Instant before = pool::Clock::now();
    runtime_step(*rig.rt);
    EXPECT_EQ(rig.count_logs("pool connection lost"), 1u);
    EXPECT_EQ(rig.logs().back(),
              "pool connection lost (peer closed the connection); reconnecting in 1s");
    ASSERT_EQ(rig.events("connection").size(), 1u);
    EXPECT_EQ(member(rig.events("connection")[0], "retry_s"), "1");
    ASSERT_TRUE(rig.rt->reconnect_due.has_value());
    EXPECT_GE(*rig.rt->reconnect_due, before + 1s);
    EXPECT_FALSE(rig.rt->board.authorized);
    EXPECT_EQ(work::current_entry(rig.rt->board), nullptr);
    EXPECT_EQ(rig.live_session(), nullptr);
    // Without a session and with a reconnect due, a step is no loss either.
    runtime_step(*rig.rt);
    EXPECT_EQ(rig.count_logs("pool connection lost"), 1u);
}

// The back-off over the whole jitter range: 1 to 1.5 s after the first loss, doubling with each
// attempt since the last accepted login, 30 s from six attempts on, 300 s at every tenth failure.
TEST(PoolEvents, BackoffBounds) {
    for (double u : {0.0, 0.1, 0.5, 0.75, 0.999999}) {
        for (std::uint32_t attempts = 0; attempts <= 40; ++attempts) {
            for (std::uint32_t failures = 0; failures <= 31; ++failures) {
                SCOPED_TRACE(fmt::format("u {} attempts {} failures {}", u, attempts, failures));
                const double d =
                    std::chrono::duration<double>(reconnect_delay(attempts, failures, u)).count();
                if (failures != 0 && failures % 10 == 0) {
                    EXPECT_EQ(d, 300.0);
                    continue;
                }
                const double base = std::exp2(std::min<std::uint32_t>(attempts, 16));
                EXPECT_GE(d, std::max(1.0, std::min(30.0, 0.5 * base)) - 1e-9);
                EXPECT_LE(d, std::min(30.0, std::max(1.0, 1.5 * base)) + 1e-9);
                if (attempts == 0) {
                    EXPECT_LE(d, 1.5);
                }
                if (attempts >= 6) {
                    EXPECT_EQ(d, 30.0);
                }
            }
        }
    }
    // Through the loss handling with the seam's jitter.
    Rig rig;
    rig.rt->clocks.jitter = [] { return 0.999; };
    rig.rt->reconnect_attempts = 2;
    const Instant now = pool::Clock::now();
    handle_pool_lost(*rig.rt, "x", now);
    EXPECT_NEAR(std::chrono::duration<double>(*rig.rt->reconnect_due - now).count(), 1.499 * 4,
                1e-6);
    EXPECT_EQ(rig.logs().back(), "pool connection lost (x); reconnecting in 5s");
}

// A login without answer, and one without work: the session reports its time-out, then closes;
// the runtime logs the loss with its reconnect delay and ends with the session's reason.
TEST(PoolEvents, AnUnansweredLoginEndsTheRun) {
    struct Case {
        const char* name;
        bool answer_login;
        const char* loss;
        const char* fatal;
    };
    const Case cases[] = {
        {"no login answer", false, "the pool did not answer the login",
         "fatal: authorize ack timeout"},
        {"no work after login", true, "the pool sent no work after login",
         "fatal: first mining.notify timeout"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pool::PoolSessionConfig config = runtime_session_config(30s);
        config.authorize_ack_timeout = 50ms;
        config.first_notify_timeout = 50ms;
        Rig rig(1, config);
        if (c.answer_login) rig.feed(LOGIN_OK);
        auto stop = control::new_stop_flag();
        auto r = miner_runtime_run(*rig.rt, stop);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), c.fatal);
        const auto logs = rig.logs();
        ASSERT_GE(logs.size(), 2u);
        EXPECT_EQ(logs[0], "mining on stratum+tcp://127.0.0.1:3333 (target mode scaled)");
        EXPECT_EQ(
            rig.count_logs(fmt::format("pool connection lost ({}); reconnecting in 1s", c.loss)),
            1u);
        EXPECT_EQ(rig.records.control->lock()->phase, control::MiningPhase::Idle);
        EXPECT_TRUE(fs::exists(rig.dir / "stats.json"));
        EXPECT_TRUE(fs::exists(rig.dir / "fee-ledger.json"));
    }
}

TEST(PoolEvents, ARefusedLoginEndsTheRun) {
    Rig rig;
    rig.feed(R"({"id":1,"result":null,"error":{"code":24,"message":"unknown wallet"}})");
    auto stop = control::new_stop_flag();
    auto r = miner_runtime_run(*rig.rt, stop);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "fatal: authorization rejected (24): unknown wallet");
}

// Job notices: each new or changed job is logged and announced; a repeated notice is not; the
// same header under a new id keeps its epoch; a missing height shows as "?" and null.
TEST(PoolEvents, JobNoticesAreLoggedAndAnnounced) {
    Rig rig;
    cs::U256 target;  // 2^200
    target.bytes[25] = 1;
    // In scaled mode the share target is 2^200 times the canonical tile's 2^18 units of work:
    // 2^218, 37 leading zero bits. The header's bits 0x1d00ffff stand for 0xffff * 2^208, scaled
    // 0xffff * 2^226: 14 leading zero bits.
    const std::string hex = hex_be(target);
    struct Notice {
        const char* id;
        std::uint8_t header;
        const char* height;
        const char* line;  // null: no line and no event
        const char* height_member;
    };
    const Notice notices[] = {
        {"j1", 1, "812", "new job j1 (height 812, target {})", "812"},
        {"j1", 1, "812", nullptr, nullptr},  // the same notice again
        {"j1b", 1, "812", "new job j1b (height 812, target {})", "812"},
        {"j2", 2, "", "new job j2 (height ?, target {})", "null"},
    };
    rig.feed(LOGIN_OK);
    rig.step();
    std::vector<std::uint64_t> epochs;
    std::size_t announced = 0;
    for (const Notice& n : notices) {
        SCOPED_TRACE(n.id);
        rig.feed(notify_line(n.id, target, n.header, n.height));
        rig.step();
        if (n.line == nullptr) {
            EXPECT_EQ(rig.events("job").size(), announced);
            EXPECT_EQ(rig.count_logs("new job"), announced);
            continue;
        }
        ++announced;
        EXPECT_EQ(rig.logs().back(), fmt::format(fmt::runtime(n.line), hex));
        ASSERT_EQ(rig.events("job").size(), announced);
        const json::Object e = rig.events("job").back();
        EXPECT_EQ(member(e, "job_id"), fmt::format(R"("{}")", n.id));
        EXPECT_EQ(member(e, "height"), n.height_member);
        EXPECT_EQ(member(e, "target_bits"), "37");
        EXPECT_EQ(member(e, "block_bits"), "14");
        EXPECT_EQ(rig.gpus[0]->installed.size(), announced);
        EXPECT_EQ(rig.gpus[0]->installed.back().epoch, rig.job().epoch);
        epochs.push_back(rig.job().epoch);
    }
    ASSERT_EQ(epochs.size(), 3u);
    EXPECT_EQ(epochs[1], epochs[0]);  // same header, new id: the same job
    EXPECT_GT(epochs[2], epochs[1]);
}

// A job that no device takes, or whose passes no device starts, is logged and not announced; a
// job announced with every device paused waits on them.
TEST(PoolEvents, JobsTheDevicesCannotTake) {
    struct Case {
        const char* name;
        std::vector<std::string> paused;
        std::function<void(Rig&)> setup;
        const char* line;  // the job step's last line
        bool announced;
        std::vector<bool> pending;  // job_pending per slot
    };
    const std::vector<Case> cases = {
        {"no device takes the job",
         {},
         [](Rig& r) { r.gpus[0]->fail_install = r.gpus[1]->fail_install = true; },
         "backend install error: no memory",
         false,
         {true, true}},
        {"one of two takes it",
         {},
         [](Rig& r) { r.gpus[0]->fail_install = true; },
         "new job j1",
         true,
         {true, false}},
        {"no device starts its passes",
         {},
         [](Rig& r) { r.gpus[0]->fail_run = r.gpus[1]->fail_run = true; },
         "backend enqueue error: queue full",
         false,
         {false, false}},
        {"every device paused", {"gpu-0", "gpu-1"}, [](Rig&) {}, "new job j1", true, {true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(2, runtime_session_config(30s), c.paused);
        c.setup(rig);
        rig.login_and_job();
        EXPECT_TRUE(rig.logs().back().starts_with(c.line)) << rig.logs().back();
        EXPECT_EQ(rig.events("job").size(), c.announced ? 1u : 0u);
        for (std::size_t i = 0; i < 2; ++i)
            EXPECT_EQ(rig.rt->devices.devices[i].job_pending, c.pending[i]) << i;
    }
}

// Answers as the test pool gives them: accepted, stale (published as "late").
TEST(PoolEvents, AnswersArePublishedWithTheirOrigin) {
    fake_pool::Script script = fake_pool::standard_script(pool_job());
    script.steps.push_back(fake_pool::Step::await_submits(1));
    script.steps.push_back(fake_pool::Step::submit_mode(fake_pool::SubmitReply::Stale));
    auto peer = start_pool({script});
    Rig rig(1, runtime_session_config(30s), {}, peer.get());
    ASSERT_TRUE(rig.step_until([&] { return rig.rt->devices.device_job.has_value(); }));
    ASSERT_TRUE(handle_candidate(*rig.rt, 0, consensus_hit(rig.job(), 0, 0, 1))->has_value());
    send_queued_shares(*rig.rt);
    ASSERT_TRUE(rig.step_until([&] { return rig.events("result").size() == 1; }));
    ASSERT_TRUE(handle_candidate(*rig.rt, 0, consensus_hit(rig.job(), 0, 0, 2))->has_value());
    send_queued_shares(*rig.rt);
    ASSERT_TRUE(rig.step_until([&] { return rig.events("result").size() == 2; }));
    const auto results = rig.events("result");
    EXPECT_EQ(member(results[0], "outcome"), R"("accepted")");
    EXPECT_EQ(member(results[0], "id"), "10");
    EXPECT_EQ(member(results[0], "device"), "0");
    EXPECT_EQ(member(results[0], "row"), "0");
    EXPECT_NE(member(results[0], "latency_ms"), "null");
    EXPECT_EQ(member(results[1], "outcome"), R"("late")");
    const StatsSnapshot s = runtime_status_snapshot(*rig.rt);
    EXPECT_EQ(s.shares.accepted, 1u);
    EXPECT_EQ(s.shares.stale, 1u);
    EXPECT_EQ(s.miners[0].accepted, 1u);
    EXPECT_EQ(rig.rt->ledger.user_work,
              share_work(work::current_entry(rig.rt->board)->share_target));
    EXPECT_EQ(rig.count_logs("share 10: Accepted"), 1u);
}

// A reconnect: one "reconnected" event. The shares held while the session was down wait in the
// queue unsent; once the new session is logged in they are settled in queue order (their job was
// lost with the connection, so the board calls them stale): out of "pending", into the history
// as stale, never sent, so no answer count, no "result" event and nothing in the ledger. The new
// job's shares go out on the new connection.
TEST(PoolEvents, HeldSharesWaitForTheReconnect) {
    fake_pool::Script first{{fake_pool::Step::await_login(), fake_pool::Step::answer_login(),
                             fake_pool::Step::notify(pool_job()), fake_pool::Step::delay(300ms),
                             fake_pool::Step::disconnect()}};
    auto peer =
        start_pool({first, fake_pool::standard_script(pool_job("j2", easy_pool_target(), 2))});
    Rig rig(1, runtime_session_config(30s), {}, peer.get());
    ASSERT_TRUE(rig.step_until([&] { return rig.rt->devices.device_job.has_value(); }));
    const BackendJob job = rig.job();
    ASSERT_TRUE(handle_candidate(*rig.rt, 0, consensus_hit(job, 0, 0, 1))->has_value());
    ASSERT_TRUE(handle_candidate(*rig.rt, 0, consensus_hit(job, 0, 0, 2))->has_value());
    std::vector<work::DedupKey> held;
    for (const auto& r : rig.rt->tracker.queue) held.push_back(r.key);
    ASSERT_TRUE(rig.step_until([&] { return rig.rt->reconnect_due.has_value(); }));
    send_queued_shares(*rig.rt);
    EXPECT_TRUE(rig.events("submitted").empty());
    EXPECT_EQ(rig.rt->tracker.queue.size(), 2u);

    rig.rt->reconnect_due = rig.rt->clocks.now();
    std::atomic<bool> stop{false};
    const auto end = pool::Clock::now() + 5s;
    while ((rig.rt->devices.device_job->epoch == job.epoch || !rig.rt->tracker.queue.empty()) &&
           pool::Clock::now() < end) {
        ASSERT_EQ(runtime_turn(*rig.rt, stop), TurnResult::Continue);
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(rig.events("connection").size(), 2u);  // lost, reconnected
    EXPECT_EQ(member(rig.events("connection").back(), "state"), R"("reconnected")");
    EXPECT_EQ(rig.count_logs("reconnected to the pool; waiting for work"), 1u);
    EXPECT_EQ(rig.rt->connect_failures, 0u);
    EXPECT_EQ(rig.rt->reconnect_attempts, 0u);  // the new login was accepted
    ASSERT_EQ(rig.rt->tracker.history.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(rig.rt->tracker.history[i].key, held[i]);
        EXPECT_EQ(rig.rt->tracker.history[i].state, ShareState::Stale);
    }
    EXPECT_TRUE(rig.events("submitted").empty());
    EXPECT_TRUE(rig.events("result").empty());
    const StatsSnapshot settled = runtime_status_snapshot(*rig.rt);
    EXPECT_EQ(settled.shares.pending, 0u);
    EXPECT_EQ(settled.shares.stale, 0u);
    EXPECT_EQ(settled.shares.not_sent, 0u);
    EXPECT_TRUE(rig.rt->ledger.pending.empty());
    EXPECT_EQ(rig.rt->ledger.user_work, u128{0});

    ASSERT_TRUE(handle_candidate(*rig.rt, 0, consensus_hit(rig.job(), 0, 0, 3))->has_value());
    ASSERT_EQ(runtime_turn(*rig.rt, stop), TurnResult::Continue);
    ASSERT_TRUE(
        peer->wait_until([](const fake_pool::FakePool& p) { return p.submits().size() == 1; }, 5s));
    EXPECT_EQ(peer->submits()[0].connection, 1u);  // the second connection, counted from 0
    EXPECT_EQ(peer->submits()[0].job_id, "j2");
    EXPECT_EQ(member(rig.events("submitted").back(), "id"), "10");
}

// A reconnect that fails names its reason: the credential error's own text, or the pool's.
TEST(PoolEvents, AFailedReconnectNamesItsReason) {
    struct Case {
        const char* name;
        const char* wallet;
        bool refuse;
        std::string reason;
    };
    const Case cases[] = {
        {"a wallet the codec refuses", "zlv1", false, "wallet address checksum is invalid"},
        {"a pool that refuses", WALLET, true, pool::PoolError::io("connection refused").display()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.login_and_job();
        rig.rt->login.wallet = c.wallet;
        rig.refuse_connect = c.refuse;
        rig.rt->reconnect_due = rig.rt->clocks.now();
        std::atomic<bool> stop{false};
        ASSERT_EQ(runtime_turn(*rig.rt, stop), TurnResult::Continue);
        EXPECT_EQ(rig.connects, c.refuse ? 1 : 0);
        EXPECT_EQ(rig.rt->connect_failures, 1u);
        EXPECT_EQ(rig.rt->reconnect_attempts, 1u);
        const std::string reason = "connect failed: " + c.reason;
        EXPECT_EQ(rig.logs().back(),
                  fmt::format("pool connection lost ({}); reconnecting in 1s", reason));
        EXPECT_EQ(member(rig.events("connection").back(), "reason"),
                  json::write_compact(json::Value(reason)));
        EXPECT_TRUE(rig.rt->reconnect_due.has_value());
    }
}

// Request ids restart with every session: id 10 of the first session and ids 10 and 11 of the
// second, on jobs of different targets, each settle the ledger with their own share's work.
TEST(PoolEventMends, EachAnswerSettlesItsOwnSharesWork) {
    auto silent = [](fake_pool::Job job) {
        fake_pool::Script s = fake_pool::standard_script(std::move(job));
        s.steps.push_back(fake_pool::Step::submit_mode(fake_pool::SubmitReply::Silent));
        return s;
    };
    const cs::U256 harder = cs::u256_shr(easy_pool_target(), 1);
    auto peer = start_pool({silent(pool_job()), silent(pool_job("j2", harder, 2))});
    Rig rig(1, runtime_session_config(30s), {}, peer.get());
    // Queues and sends `count` shares of the current job; false when too few tiles met it.
    std::uint8_t seed = 1;
    auto send = [&](std::size_t count) {
        for (std::size_t queued = 0; queued < count && seed < 64; ++seed) {
            auto r = handle_candidate(*rig.rt, 0, consensus_hit(rig.job(), 0, 0, seed));
            if (r && r->has_value()) ++queued;
        }
        send_queued_shares(*rig.rt);
    };
    ASSERT_TRUE(rig.step_until([&] { return rig.rt->devices.device_job.has_value(); }));
    send(1);
    EXPECT_EQ(put_pool_session(*rig.rt->slot, rig.session(rig.rt->session_config)), 2u);
    ASSERT_TRUE(rig.step_until([&] { return rig.job().epoch != 1; }));
    send(2);
    ASSERT_EQ(rig.rt->ledger.pending.size(), 3u);
    std::map<fee::RequestKey, u128> work;
    for (const fee::PendingEntry& p : rig.rt->ledger.pending) work[p.key] = p.work;
    const fee::RequestKey first{1, 10}, second{2, 10}, third{2, 11};
    ASSERT_EQ(work.size(), 3u);
    ASSERT_TRUE(work.contains(first) && work.contains(second) && work.contains(third));
    EXPECT_NE(work[first], work[second]);
    EXPECT_EQ(work[second], work[third]);

    struct Answer {
        fee::RequestKey key;
        pool::ShareOutcome outcome;
        u128 user_work;  // afterwards
    };
    const Answer answers[] = {
        {third, pool::ShareOutcome::accepted(), work[third]},
        {first, pool::ShareOutcome::accepted(), work[third] + work[first]},
        {second, pool::ShareOutcome::rejected(23, "low"), work[third] + work[first]},
    };
    for (const Answer& a : answers) {
        queue_pool_events(*rig.rt->queue, a.key.serial,
                          {answer(K::ShareAnswer, a.key.request_id, a.outcome)});
        runtime_step(*rig.rt);
        EXPECT_EQ(rig.rt->ledger.user_work, a.user_work);
    }
    EXPECT_TRUE(rig.rt->ledger.pending.empty());
    const StatsSnapshot s = runtime_status_snapshot(*rig.rt);
    EXPECT_EQ(s.shares.accepted, 2u);
    EXPECT_EQ(s.shares.rejected, 1u);
    EXPECT_EQ(s.shares.pending, 0u);
}

// The events the waits queued for a session that no longer holds the slot: its login, job, loss
// and close events are history; its answers and expiries still settle its shares.
TEST(PoolEventMends, OlderSessionEventsAreDroppedButTheirAnswersSettle) {
    fake_pool::Script script = fake_pool::standard_script(pool_job());
    script.steps.push_back(fake_pool::Step::submit_mode(fake_pool::SubmitReply::Silent));
    auto peer = start_pool({script});
    Rig rig(1, runtime_session_config(30s), {}, peer.get());
    ASSERT_TRUE(rig.step_until([&] { return rig.rt->devices.device_job.has_value(); }));
    ASSERT_TRUE(handle_candidate(*rig.rt, 0, consensus_hit(rig.job(), 0, 0, 1))->has_value());
    send_queued_shares(*rig.rt);
    ASSERT_EQ(rig.rt->ledger.pending.size(), 1u);
    const u128 work_1 = rig.rt->ledger.pending[0].work;
    EXPECT_EQ(rig.rt->ledger.pending[0].key, (fee::RequestKey{1, 10}));

    // Another session takes the slot; it sends a share under the same request id.
    EXPECT_EQ(put_pool_session(*rig.rt->slot, rig.session(rig.rt->session_config)), 2u);
    ASSERT_TRUE(
        rig.step_until([&] { return rig.live_session()->state == pool::SessionState::Ready; }));
    ASSERT_TRUE(handle_candidate(*rig.rt, 0, consensus_hit(rig.job(), 0, 0, 2))->has_value());
    send_queued_shares(*rig.rt);
    ASSERT_EQ(rig.rt->ledger.pending.size(), 2u);
    EXPECT_EQ(rig.rt->ledger.pending[1].key, (fee::RequestKey{2, 10}));

    const std::size_t events_before = rig.events().size();
    queue_pool_events(*rig.rt->queue, 1,
                      {event_of(K::AuthorizationRejected, "refused"), event_of(K::AuthorizeTimeout),
                       event_of(K::ConnectionLost, "stale loss"), event_of(K::JobReady, "j1"),
                       event_of(K::SessionClosed, "closed"),
                       answer(K::ShareAnswer, 10, pool::ShareOutcome::accepted())});
    runtime_step(*rig.rt);
    EXPECT_FALSE(rig.rt->pending_error.has_value());
    EXPECT_FALSE(rig.rt->reconnect_due.has_value());
    EXPECT_TRUE(rig.rt->board.authorized);
    ASSERT_NE(rig.live_session(), nullptr);
    EXPECT_EQ(rig.events().size(), events_before + 1);  // the answer's "result" only
    EXPECT_EQ(rig.rt->ledger.user_work, work_1);
    ASSERT_EQ(rig.rt->ledger.pending.size(), 1u);
    EXPECT_EQ(rig.rt->ledger.pending[0].key, (fee::RequestKey{2, 10}));
    EXPECT_EQ(runtime_status_snapshot(*rig.rt).shares.accepted, 1u);

    // The second session's answer for the same id settles its own share.
    queue_pool_events(*rig.rt->queue, 2,
                      {answer(K::ShareAnswer, 10, pool::ShareOutcome::rejected(23, "low"))});
    runtime_step(*rig.rt);
    EXPECT_EQ(rig.rt->ledger.user_work, work_1);
    EXPECT_TRUE(rig.rt->ledger.pending.empty());
    EXPECT_EQ(runtime_status_snapshot(*rig.rt).shares.rejected, 1u);
}

// A fee window's loss rule that puts the user's session back into the slot.
struct Reconnecting final : FeeController {
    Rig* rig = nullptr;
    void check_fee_window(MinerRuntime&, work::Instant, std::atomic<bool>&) override {}
    void pool_lost(MinerRuntime& rt, std::string_view, std::uint64_t) override {
        rt.ledger.active_epoch.role = fee::FeeRole::User;
        put_pool_session(*rt.slot, rig->session(rt.session_config));
    }
    void runtime_end(MinerRuntime&, work::Instant) override {}
    std::uint64_t switches() const override { return 0; }
    std::uint64_t aborted() const override { return 0; }
};

// A rig inside a fee window whose loss rule reconnects the user's session.
void in_reconnecting_fee_window(Rig& rig) {
    auto fee = std::make_unique<Reconnecting>();
    fee->rig = &rig;
    rig.rt->fee = std::move(fee);
    rig.rt->ledger.active_epoch.role = fee::FeeRole::Dev;
}

// A loss during a fee window whose rule puts the user's session back into the slot: the lost
// session's later close belongs to history and does not end the run.
TEST(PoolEventMends, AnEventThatReplacesTheSessionRetiresTheOldOnesEvents) {
    Rig rig;
    rig.login_and_job();
    in_reconnecting_fee_window(rig);
    queue_pool_events(*rig.rt->queue, 1,
                      {event_of(K::ConnectionLost, "reset"), event_of(K::SessionClosed, "closed")});
    runtime_step(*rig.rt);
    EXPECT_EQ(rig.rt->slot->connection.serial, 2u);
    EXPECT_NE(rig.live_session(), nullptr);
    EXPECT_FALSE(rig.rt->pending_error.has_value());
    EXPECT_FALSE(rig.rt->reconnect_due.has_value());
}

// The same, when the step's own poll also failed or found the slot empty: that loss was the lost
// session's, so the user's session the rule put in stays.
TEST(PoolEventMends, AStepsOwnLossDoesNotDropTheSessionAnEventPutIn) {
    const bool empty_slot_cases[] = {false, true};
    for (const bool empty_slot : empty_slot_cases) {
        SCOPED_TRACE(empty_slot ? "no session in the slot" : "a failing poll");
        Rig rig;
        rig.login_and_job();
        in_reconnecting_fee_window(rig);
        if (empty_slot) {
            take_pool_session(*rig.rt->slot);
        } else {
            rig.rt->poll = failing_poll;
        }
        queue_pool_events(*rig.rt->queue, 1, {event_of(K::ConnectionLost, "reset")});
        runtime_step(*rig.rt);
        EXPECT_EQ(rig.rt->slot->connection.serial, 2u);
        EXPECT_NE(rig.live_session(), nullptr);
        EXPECT_FALSE(rig.rt->reconnect_due.has_value());
        EXPECT_EQ(rig.count_logs("pool connection lost"), 0u);
    }
}

// Late answers. Only a request that expired waiting counts; every late answer is logged and
// published ("late_answer", origin fields null without an origin). Unknown leaves unanswered as
// it was, at least 1.
TEST(PoolEventMends, LateAnswers) {
    using O = pool::ShareOutcome;
    struct Case {
        const char* name;
        O outcome;
        bool expired;                             // the id expired waiting, with its origin
        std::optional<std::uint64_t> unanswered;  // forced before the answer
        std::uint64_t accepted, stale, unanswered_after;
        const char* text;
        const char* log_end;
    };
    const Case cases[] = {
        {"accepted after expiry", O::accepted(), true, {}, 1, 0, 0, "accepted", "Accepted"},
        {"stale after expiry", O::stale(), true, {}, 0, 1, 0, "late", "Stale"},
        {"unknown after expiry", O::unknown(), true, {}, 0, 0, 1, "unknown", "Unknown"},
        {"unknown, none unanswered", O::unknown(), true, 0, 0, 0, 1, "unknown", "Unknown"},
        {"an id that never expired", O::accepted(), false, {}, 0, 0, 0, "accepted", "Accepted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.login_and_job();
        const std::uint64_t serial = rig.rt->slot->connection.serial;
        if (c.expired) {
            rig.rt->in_flight_origins[{serial, 12}] = Origin{0, rig.rt->clocks.now(), 2, 64};
            queue_pool_events(*rig.rt->queue, serial, {answer(K::RequestExpired, 12, {})});
            runtime_step(*rig.rt);
            EXPECT_EQ(runtime_status_snapshot(*rig.rt).shares.unanswered, 1u);
            EXPECT_EQ(member(rig.events("result").back(), "outcome"), R"("no answer")");
        }
        if (c.unanswered) rig.rt->unanswered = *c.unanswered;
        queue_pool_events(*rig.rt->queue, serial, {answer(K::LateAnswer, 12, c.outcome)});
        runtime_step(*rig.rt);
        const StatsSnapshot s = runtime_status_snapshot(*rig.rt);
        EXPECT_EQ(s.shares.accepted, c.accepted);
        EXPECT_EQ(s.shares.stale, c.stale);
        EXPECT_EQ(s.shares.unanswered, c.unanswered_after);
        EXPECT_EQ(s.miners[0].accepted, 0u);  // late answers are not the device's
        const std::string line = rig.logs().back();
        EXPECT_TRUE(line.ends_with(fmt::format(", past the wait: {}", c.log_end))) << line;
        ASSERT_EQ(rig.events("late_answer").size(), 1u);
        const json::Object e = rig.events("late_answer").back();
        EXPECT_EQ(member(e, "id"), "12");
        EXPECT_EQ(member(e, "outcome"), fmt::format(R"("{}")", c.text));
        if (c.expired) {
            EXPECT_TRUE(line.starts_with("share 12: pool answered after 0.")) << line;
            EXPECT_EQ(member(e, "device"), "0");
            EXPECT_EQ(member(e, "row"), "2");
            EXPECT_EQ(member(e, "col"), "64");
            EXPECT_NE(member(e, "latency_ms"), "null");
        } else {
            EXPECT_EQ(line, fmt::format("share 12: pool answered, past the wait: {}", c.log_end));
            for (const char* k : {"device", "row", "col", "latency_ms"})
                EXPECT_EQ(member(e, k), "null") << k;
        }
        // The same answer again finds no origin: published, not counted.
        queue_pool_events(*rig.rt->queue, serial, {answer(K::LateAnswer, 12, c.outcome)});
        runtime_step(*rig.rt);
        EXPECT_EQ(runtime_status_snapshot(*rig.rt).shares.accepted, c.accepted);
        EXPECT_EQ(runtime_status_snapshot(*rig.rt).shares.unanswered, c.unanswered_after);
        EXPECT_EQ(rig.events("late_answer").size(), 2u);
    }
    // A repeated login answer is a late answer of an id never sent: it counts nothing.
    Rig rig;
    rig.login_and_job();
    rig.feed(LOGIN_OK);
    rig.step();
    EXPECT_EQ(runtime_status_snapshot(*rig.rt).shares.accepted, 0u);
    EXPECT_EQ(runtime_status_snapshot(*rig.rt).shares.unanswered, 0u);
}

// More than 256 expired requests waiting for a late answer: the late origins are emptied before
// the next one goes in, so an answer for one of the first then finds no origin.
TEST(PoolEventMends, LateOriginsAreBoundedAt256) {
    Rig rig;
    rig.login_and_job();
    const std::uint64_t serial = rig.rt->slot->connection.serial;
    auto expire = [&](std::uint64_t id) {
        rig.rt->in_flight_origins[{serial, id}] = Origin{0, rig.rt->clocks.now(), 0, 0};
        queue_pool_events(*rig.rt->queue, serial, {answer(K::RequestExpired, id, {})});
        runtime_step(*rig.rt);
    };
    for (std::uint64_t id = 100; id < 100 + LATE_ORIGIN_LIMIT + 1; ++id) expire(id);
    EXPECT_EQ(rig.rt->late_origins.size(), 257u);
    expire(1000);
    EXPECT_EQ(rig.rt->late_origins.size(), 1u);
    EXPECT_EQ(runtime_status_snapshot(*rig.rt).shares.unanswered, 258u);
    queue_pool_events(*rig.rt->queue, serial,
                      {answer(K::LateAnswer, 100, pool::ShareOutcome::accepted()),
                       answer(K::LateAnswer, 1000, pool::ShareOutcome::accepted())});
    runtime_step(*rig.rt);
    const StatsSnapshot s = runtime_status_snapshot(*rig.rt);
    EXPECT_EQ(s.shares.accepted, 1u);  // 1000 only
    EXPECT_EQ(s.shares.unanswered, 257u);
}

// With a share awaiting its answer the loop waits on the session: a second of waiting is about a
// thousand turns, not the millions of a spinning loop.
TEST(PoolEventMends, WaitingForAnAnswerDoesNotSpin) {
    fake_pool::Script script = fake_pool::standard_script(pool_job());
    script.steps.push_back(fake_pool::Step::submit_mode(fake_pool::SubmitReply::Silent));
    auto peer = start_pool({script});
    Rig rig(1, runtime_session_config(30s), {}, peer.get());
    ASSERT_TRUE(rig.step_until([&] { return rig.rt->devices.device_job.has_value(); }));
    ASSERT_TRUE(handle_candidate(*rig.rt, 0, consensus_hit(rig.job()))->has_value());
    std::atomic<bool> stop{false};
    int turns = 0;
    const auto end = pool::Clock::now() + 1s;
    while (pool::Clock::now() < end) {
        ASSERT_EQ(runtime_turn(*rig.rt, stop), TurnResult::Continue);
        runtime_wait(*rig.rt);
        ++turns;
    }
    EXPECT_EQ(rig.rt->tracker.in_flight.size(), 1u);
    EXPECT_GT(turns, 50);
    EXPECT_LT(turns, 5000);

    // Without a session the wait is a millisecond too.
    take_pool_session(*rig.rt->slot);
    rig.rt->reconnect_due = rig.rt->clocks.now() + 1h;
    turns = 0;
    const auto end2 = pool::Clock::now() + 200ms;
    while (pool::Clock::now() < end2) {
        (void)runtime_turn(*rig.rt, stop);
        runtime_wait(*rig.rt);
        ++turns;
    }
    EXPECT_LT(turns, 1000);
}

}  // namespace
}  // namespace zlv::core::runtime::test
