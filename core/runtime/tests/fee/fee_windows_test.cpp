// Fee windows in the mining loop against the test pool on 127.0.0.1: the loop driven turn by turn
// (and on its own thread for a stop), GPU hits computed by the consensus code, the real verifier
// library, short window rules and a fake wall clock. After every scenario the pool's own tally of
// accepted shares per wallet, summed by python3 as floor(2^256 / share target) per share, equals
// the ledger's work for the user and for the fee wallet, and every ledger written reads back with
// a valid journal.
#include <oneapi/tbb/global_control.h>

#include <functional>
#include <map>
#include <sstream>

#include "common/testing/python.hpp"
#include "core/runtime/fee_testing.hpp"
#include "fee/dev_wallet.hpp"
#include "platform/fs/whole_file.hpp"
#include "rig.hpp"

namespace zlv::core::runtime::test {
namespace {

using fake_pool::Step;
using fee::FeeAbortReason;
using fee::FeeRole;
using fee::FeeWindowState;
using fee::u128;

const std::string DEV(fee::DEV_FEE_WALLET);
constexpr std::string_view INSTALL_ID = "0a1b2c3d";
constexpr std::int64_t T0 = 1'700'000'000;
// The user's work before the run: 1 % of it, 3, is owed and a window is due at the first check.
constexpr u128 EARLIER_WORK = 300;

// Held to the calling thread for the whole process: oneTBB (not built with ThreadSanitizer) then
// starts no workers, not even when the limit would be lifted at the end.
oneapi::tbb::global_control* serial_tbb_limit = nullptr;  // never released
class SerialTbb : public testing::Environment {
public:
    void SetUp() override {
        if (serial_tbb_limit == nullptr)
            serial_tbb_limit = new oneapi::tbb::global_control(
                oneapi::tbb::global_control::max_allowed_parallelism, 1);
    }
};
[[maybe_unused]] testing::Environment* const serial_tbb =
    testing::AddGlobalTestEnvironment(new SerialTbb);

// The user's job: a share is worth 1 in scaled mode. The fee wallet's: worth 2.
fake_pool::Job user_job(std::string id = "u1") {
    return pool_job(std::move(id), easy_pool_target(), 1);
}
fake_pool::Job dev_job(std::string id = "d1") {
    return pool_job(std::move(id), cs::u256_shr(easy_pool_target(), 1), 2);
}

// Short rules: no warm-up, a 5 s cool-down, windows of at most 60 s.
fee::FeeParameters short_rules() {
    fee::FeeParameters p;
    p.warmup = 0;
    p.cooldown = 5;
    p.inflight_wait = 3;
    p.work_wait = 2;
    p.max_window = 60;
    return p;
}

// The test's clocks: a wall clock that moves only when told, and the monotonic clock moved ahead
// so that the once-a-second check runs when the test wants it.
struct Clocks {
    std::atomic<std::int64_t> wall{T0};
    std::atomic<std::int64_t> ahead_ns{0};
};

class FeeScenario : public testing::Test {
protected:
    void start(fake_pool::Options options, fee::FeeParameters rules = short_rules()) {
        options.check = *fake_pool::verifier_library_check(ZLV_PROOF_VERIFY_SO);
        options.max_run = 120s;
        auto started = fake_pool::FakePool::start(std::move(options));
        ASSERT_TRUE(started.has_value()) << started.error();
        pool = std::move(*started);
        rig = std::make_unique<Rig>(1, runtime_session_config(30s), std::vector<std::string>{},
                                    pool.get());
        MinerRuntime& rt = *rig->rt;
        rt.clocks.now = [c = clocks] {
            return work::Clock::now() + std::chrono::nanoseconds(c->ahead_ns.load());
        };
        rt.clocks.unix_ns = [c = clocks] { return c->wall.load() * 1'000'000'000; };
        rt.connect = [this](pool::PoolEndpoint endpoint, pool::PoolLogin login,
                            const pool::PoolSessionConfig& config)
            -> std::expected<pool::PoolSession, pool::PoolError> {
            connects.push_back(login.wallet);
            if (on_connect) on_connect(login.wallet);
            if (refused.contains(login.wallet))
                return std::unexpected(pool::PoolError::io("connection refused"));
            return pool::connect_pool(std::move(endpoint), std::move(login), config);
        };
        rt.ledger = fee::fresh_ledger(T0 - 10'000);
        fee::record_pending_share(rt.ledger, {0, 1}, EARLIER_WORK, FeeRole::User, 1, T0 - 5'000);
        fee::settle_fee_share(rt.ledger, {0, 1}, pool::ShareOutcome::accepted(), T0 - 5'000);
        const fs::path path = rt.ledger_path;
        fee = &use_test_fee_windows(rt, INSTALL_ID, rules, [this, path](const fee::Ledger& l) {
            auto written = fee::write_fee_ledger(path, l);
            if (written) {
                ++writes;
                expect_ledger_file_reads_back(path);
            }
            if (on_check_write) on_check_write();
            return written;
        });
        // The first check only notes the time; the loop serves the user's login and job.
        ASSERT_TRUE(turn_until([&] { return on_job("u1"); }));
    }

    fee::FeeController& windows() { return fee->windows(); }
    MinerRuntime& rt() { return *rig->rt; }

    TurnResult turn() { return runtime_turn(*rig->rt, rig->stop); }
    template <class P>
    bool turn_until(P pred, Duration limit = 20s) {
        const auto end = pool::Clock::now() + limit;
        while (!pred()) {
            if (pool::Clock::now() > end || turn() != TurnResult::Continue) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    // One turn whose fee check runs.
    void check() {
        clocks->ahead_ns += std::chrono::nanoseconds(1s).count();
        ASSERT_EQ(turn(), TurnResult::Continue);
    }
    void wall_ahead(std::int64_t seconds) { clocks->wall += seconds; }
    std::uint64_t wall() const { return static_cast<std::uint64_t>(clocks->wall.load()); }

    bool on_job(std::string_view id) {
        const work::BoardEntry* e = work::current_entry(rig->rt->board);
        return e != nullptr && e->job_id == id && rig->rt->devices.device_job &&
               rig->rt->devices.device_job->epoch == e->epoch;
    }

    // A hit of the device's current job that meets its target, found by trying A seeds.
    BackendCandidate hit() {
        const BackendJob& job = rig->job();
        for (;;) {
            BackendCandidate c = consensus_hit(job, 0, 0, next_seed_++);
            cs::U256 hash;
            hash.bytes = c.jackpot_hash;
            if (cs::u256_cmp(hash, job.target) <= 0) return c;
        }
    }
    // `n` hits handed to the GPU one by one; each is sent (the pool has it) before the next.
    void mine(int n) {
        for (int i = 0; i < n; ++i) {
            const std::size_t before = pool->submits().size();
            rig->gpus[0]->polls.push_back(std::optional<BackendCandidate>(hit()));
            ASSERT_TRUE(turn_until([&] { return pool->submits().size() > before; }));
        }
    }
    // Turns until every share sent has its answer.
    void settle() {
        ASSERT_TRUE(turn_until(
            [&] { return rt().tracker.in_flight.empty() && rt().tracker.queue.empty(); }));
    }

    std::vector<fake_pool::LoginRecord> logins() const { return pool->logins(); }
    std::vector<std::string> login_wallets() const {
        std::vector<std::string> out;
        for (const auto& l : pool->logins()) out.push_back(l.wallet);
        return out;
    }

    // The pool's tally per wallet, as python3 sums it: floor(2^256 / (job target × the tile's work))
    // per accepted share, leaving out the last `late[wallet]` shares of a wallet (the pool took
    // them, but their answers came after the run had ended).
    std::map<std::string, std::string> pool_work(
        const std::map<std::string, std::size_t>& late = {}) {
        const auto& c = rig->rt->mining_config;
        const std::uint64_t factor = std::uint64_t{cs::pattern_size(c.rows_pattern)} *
                                     cs::pattern_size(c.cols_pattern) * (c.k - c.k % c.noise_rank);
        const zlv::test::PythonRun run = zlv::test::run_python(
            R"(
import json, sys
data = json.load(open(sys.argv[1]))
for wallet, t in sorted(data["tally"].items()):
    counted = t["targets"][:len(t["targets"]) - data["late"].get(wallet, 0)]
    print(wallet, sum((1 << 256) // (int(x, 16) * data["factor"]) for x in counted),
          t["rejected"])
)",
            json::write_compact(json::Object{
                {"factor", factor}, {"late", late_json(late)}, {"tally", pool->tally_json()}}));
        EXPECT_TRUE(run.ok) << run.out;
        std::map<std::string, std::string> out;
        std::istringstream lines(run.out);
        std::string wallet, work, rejected;
        while (lines >> wallet >> work >> rejected) {
            out[wallet] = work;
            rejected_[wallet] = rejected;
        }
        return out;
    }
    static json::Object late_json(const std::map<std::string, std::size_t>& late) {
        json::Object o;
        for (const auto& [wallet, n] : late) o.set(wallet, n);
        return o;
    }
    // The oracle: the pool credited exactly what the ledger booked, per wallet.
    void expect_pool_agrees_with_ledger(const std::map<std::string, std::size_t>& late = {}) {
        auto credited = pool_work(late);
        auto of = [&](const std::string& wallet) {
            return credited.contains(wallet) ? credited[wallet] : std::string("0");
        };
        const fee::Ledger& l = rt().ledger;
        EXPECT_EQ(of(WALLET), fee::work_text(l.user_work - EARLIER_WORK));
        EXPECT_EQ(of(DEV), fee::work_text(l.dev_work));
    }
    std::string rejected(const std::string& wallet) {
        pool_work();
        return rejected_.contains(wallet) ? rejected_[wallet] : "0";
    }

    static void expect_ledger_file_reads_back(const fs::path& path) {
        const auto text = platform::fs::read_file(path);
        ASSERT_TRUE(text.has_value());
        const auto back = fee::parse_fee_ledger(*text);
        ASSERT_TRUE(back.has_value()) << back.error().message();
        EXPECT_TRUE(fee::check_fee_journal(*back).has_value());
        EXPECT_EQ(fee::serialize_fee_ledger(*back), *text);
    }

    // The journal's roles and generations, in order: "user@1", "dev@2", ...
    std::vector<std::string> journal() const {
        std::vector<std::string> out;
        for (const fee::JournalEntry& e : rig->rt->ledger.journal)
            out.push_back(fmt::format("{}@{}", fee::fee_role_text(e.role), e.epoch));
        return out;
    }

    // The end of the run; the last file holds the ledger as it ends.
    void finish() {
        runtime_finish(rt());
        expect_ledger_file_reads_back(rt().ledger_path);
        EXPECT_TRUE(rt().ledger.clean_shutdown);
        EXPECT_EQ(rt().ledger.active_epoch.role, FeeRole::User);
        EXPECT_GT(writes, 0);
    }

    std::shared_ptr<Clocks> clocks = std::make_shared<Clocks>();
    std::unique_ptr<fake_pool::FakePool> pool;
    std::unique_ptr<Rig> rig;
    FeeWindowController* fee = nullptr;
    std::set<std::string> refused;      // wallets whose connect fails before any byte
    std::vector<std::string> connects;  // the wallets of the loop's and the windows' connects
    // Called at each connect (before it is made) and at the end of each fee check that writes.
    std::function<void(const std::string& wallet)> on_connect;
    std::function<void()> on_check_write;
    int writes = 0;

private:
    std::uint8_t next_seed_ = 1;
    std::map<std::string, std::string> rejected_;
};

// The pool: the user's job on the user's connections, the fee wallet's on the fee wallet's.
fake_pool::Options pool_with(std::vector<fake_pool::Script> dev_scripts = {
                                 fake_pool::standard_script(dev_job())}) {
    fake_pool::Options o;
    o.scripts = {fake_pool::standard_script(user_job())};
    o.wallet_scripts[DEV] = std::move(dev_scripts);
    return o;
}

TEST_F(FeeScenario, APaidWindowMinesOnTheFeeWalletThenTheUsersAgain) {
    fake_pool::Options o = pool_with();
    // The user's shares are answered after 300 ms: the first one while the window starts.
    o.scripts[0].steps.push_back(Step::submit_mode(fake_pool::SubmitReply::Verify, 0, {}, 300ms));
    start(std::move(o));
    mine(1);
    check();
    EXPECT_EQ(windows().state, FeeWindowState::DevWindow);
    // Booked under the epoch open when it was sent.
    ASSERT_EQ(rt().ledger.pending.size(), 1u);
    EXPECT_EQ(rt().ledger.pending[0].role, FeeRole::User);
    EXPECT_EQ(rt().ledger.pending[0].epoch, 1u);
    EXPECT_TRUE(windows().dev_session);
    EXPECT_EQ(rt().ledger.active_epoch, (fee::ActiveEpoch{FeeRole::Dev, 2}));
    EXPECT_EQ(windows().window_start, wall());
    EXPECT_EQ(windows().deadline, wall() + 60);  // little work over a long time: the longest window
    // The fee session: the fee wallet and worker with the user's password and agent.
    ASSERT_EQ(logins().size(), 2u);
    EXPECT_EQ(logins()[1].wallet, DEV);
    EXPECT_EQ(logins()[1].worker, "fee-0a1b2c3d");
    EXPECT_EQ(logins()[1].password, "x");
    EXPECT_EQ(logins()[1].agent, "zlvminer/0.1.7");

    // The user's share answered while the fee session opened is the user's; the fee job's
    // shares are the fee wallet's, under the window's generation.
    ASSERT_TRUE(turn_until([&] { return on_job("d1"); }));
    wall_ahead(7);
    mine(2);
    settle();
    EXPECT_EQ(rt().ledger.dev_work, 4u);  // owed: floor(305 / 100) = 3
    EXPECT_EQ(journal(), (std::vector<std::string>{"user@1", "user@1", "dev@2", "dev@2"}));

    // Paid: the next check ends the window without an abort; the next one waits a cool-down.
    check();
    EXPECT_EQ(windows().state, FeeWindowState::UserMining);
    EXPECT_FALSE(windows().dev_session);
    EXPECT_EQ(windows().switches, 2u);
    EXPECT_EQ(windows().aborted, 0u);
    EXPECT_EQ(windows().next_start, wall() + 5);
    EXPECT_EQ(rt().ledger.active_epoch, (fee::ActiveEpoch{FeeRole::User, 3}));
    EXPECT_EQ(rt().ledger.last_fee_end, wall());
    EXPECT_EQ(login_wallets(), (std::vector<std::string>{WALLET, DEV, WALLET}));
    EXPECT_EQ(logins()[2].worker, "rig");

    ASSERT_TRUE(turn_until([&] { return on_job("u1"); }));
    mine(1);
    settle();
    EXPECT_EQ(journal().back(), "user@3");
    const StatsSnapshot status = runtime_status_snapshot(rt());
    EXPECT_EQ(status.fee.switches, 2u);
    EXPECT_EQ(status.fee.aborted, 0u);
    EXPECT_EQ(status.shares.accepted, 4u);
    expect_pool_agrees_with_ledger();
    EXPECT_EQ(rejected(WALLET), "0");
    EXPECT_EQ(rejected(DEV), "0");
    finish();
}

TEST_F(FeeScenario, APassedDeadlineCountsOneAbortAndWindowsGoOnAfterTheCoolDown) {
    start(pool_with());
    check();
    ASSERT_EQ(windows().state, FeeWindowState::DevWindow);
    ASSERT_TRUE(turn_until([&] { return on_job("d1"); }));
    mine(1);  // 2 of the 3 owed
    settle();
    wall_ahead(59);
    check();
    EXPECT_EQ(windows().state, FeeWindowState::DevWindow);
    wall_ahead(1);
    check();
    EXPECT_EQ(windows().state, FeeWindowState::UserMining);
    EXPECT_EQ(windows().aborted, 1u);
    EXPECT_EQ(windows().switches, 2u);
    EXPECT_EQ(windows().next_start, wall() + 5);
    ASSERT_TRUE(turn_until([&] { return on_job("u1"); }));
    mine(1);

    wall_ahead(4);
    check();
    EXPECT_EQ(windows().state, FeeWindowState::UserMining);
    wall_ahead(1);
    check();
    EXPECT_EQ(windows().state, FeeWindowState::DevWindow);
    EXPECT_EQ(rt().ledger.active_epoch, (fee::ActiveEpoch{FeeRole::Dev, 4}));
    ASSERT_TRUE(turn_until([&] { return on_job("d1"); }));
    mine(1);
    settle();
    check();
    EXPECT_EQ(windows().state, FeeWindowState::UserMining);
    EXPECT_EQ(windows().switches, 4u);
    EXPECT_EQ(windows().aborted, 1u);
    EXPECT_EQ(login_wallets(), (std::vector<std::string>{WALLET, DEV, WALLET, DEV, WALLET}));
    EXPECT_EQ(journal(), (std::vector<std::string>{"user@1", "dev@2", "user@3", "dev@4"}));
    expect_pool_agrees_with_ledger();
    finish();
}

TEST_F(FeeScenario, AFirstFeeConnectThatFailsEndsWindowsForTheRun) {
    refused.insert(DEV);
    start(pool_with());
    check();
    EXPECT_EQ(windows().state, FeeWindowState::Aborted);
    EXPECT_EQ(windows().reason, FeeAbortReason::DevSessionNotOpened);
    EXPECT_EQ(windows().switches, 2u);
    EXPECT_EQ(windows().aborted, 1u);
    EXPECT_EQ(connects, (std::vector<std::string>{DEV, WALLET}));  // no second attempt
    // The epoch opened and closed with no work in it.
    EXPECT_EQ(rt().ledger.active_epoch, (fee::ActiveEpoch{FeeRole::User, 3}));

    ASSERT_TRUE(turn_until([&] { return on_job("u1"); }));
    wall_ahead(10'000);
    for (int i = 0; i < 3; ++i) check();
    EXPECT_EQ(connects.size(), 2u);  // no more windows in this run
    mine(2);
    settle();
    EXPECT_EQ(login_wallets(), (std::vector<std::string>{WALLET, WALLET}));
    expect_pool_agrees_with_ledger();
    finish();
    EXPECT_EQ(windows().reason, FeeAbortReason::DevSessionNotOpened);  // kept to the end
}

TEST_F(FeeScenario, ThreeFeeSessionsWithoutAJobAbortWithNoDevWork) {
    fee::FeeParameters rules = short_rules();
    rules.work_wait = 1;
    start(pool_with({fake_pool::Script{{Step::await_login(), Step::answer_login()}}}), rules);
    const auto t0 = pool::Clock::now();
    check();
    EXPECT_GE(pool::Clock::now() - t0, 3s);  // each fee session waited its whole work wait
    EXPECT_EQ(windows().state, FeeWindowState::Aborted);
    EXPECT_EQ(windows().reason, FeeAbortReason::NoDevWork);
    EXPECT_EQ(windows().switches, 2u);
    EXPECT_EQ(windows().aborted, 1u);
    EXPECT_EQ(login_wallets(), (std::vector<std::string>{WALLET, DEV, DEV, DEV, WALLET}));
    ASSERT_TRUE(turn_until([&] { return on_job("u1"); }));
    mine(1);
    settle();
    expect_pool_agrees_with_ledger();
    finish();
}

TEST_F(FeeScenario, APoolLossInsideAWindowEndsItAndTheUsersSessionComesBackAtOnce) {
    start(pool_with(
        {fake_pool::Script{{Step::await_login(), Step::answer_login(), Step::notify(dev_job()),
                            Step::await_submits(1), Step::disconnect()}}}));
    check();
    ASSERT_TRUE(turn_until([&] { return on_job("d1"); }));
    mine(1);
    ASSERT_TRUE(turn_until([&] { return windows().state != FeeWindowState::DevWindow; }));
    EXPECT_EQ(windows().state, FeeWindowState::UserMining);
    EXPECT_EQ(windows().aborted, 1u);
    EXPECT_EQ(windows().switches, 2u);
    EXPECT_EQ(windows().next_start, wall() + 5);
    EXPECT_EQ(rig->count_logs("pool connection lost during a fee window ("), 1u);
    // No back-off: the user's session is already back.
    EXPECT_EQ(rig->count_logs("pool connection lost ("), 0u);
    EXPECT_FALSE(rt().reconnect_due.has_value());
    ASSERT_TRUE(turn_until([&] { return on_job("u1"); }));
    mine(1);
    settle();
    EXPECT_EQ(login_wallets(), (std::vector<std::string>{WALLET, DEV, WALLET}));
    // The fee share was answered before the pool closed: the fee wallet's.
    EXPECT_EQ(journal(), (std::vector<std::string>{"user@1", "dev@2", "user@3"}));
    expect_pool_agrees_with_ledger();
    finish();
}

// The pool refuses the fee wallet's logins: each refusal waits in the queue under its own
// session's serial, and none ends the user's run.
TEST_F(FeeScenario, RefusedFeeLoginsDoNotEndTheUsersRun) {
    fee::FeeParameters rules = short_rules();
    rules.work_wait = 1;
    start(pool_with({fake_pool::Script{
              {Step::await_login(),
               Step::answer_login(fake_pool::LoginReply::Error, 24, "unknown wallet")}}}),
          rules);
    check();
    EXPECT_EQ(windows().state, FeeWindowState::Aborted);
    EXPECT_EQ(windows().reason, FeeAbortReason::NoDevWork);
    EXPECT_EQ(login_wallets(), (std::vector<std::string>{WALLET, DEV, DEV, DEV, WALLET}));
    ASSERT_TRUE(turn_until([&] { return on_job("u1"); }));
    mine(1);
    settle();
    for (int i = 0; i < 3; ++i) check();
    EXPECT_FALSE(rt().pending_error.has_value());
    expect_pool_agrees_with_ledger();
    finish();
}

// The user's session drops while the window waits for its shares in flight: that loss, queued
// under the user session's serial, does not abort the window that opened after it.
TEST_F(FeeScenario, AUserLossQueuedWhileStartingDoesNotAbortTheNewWindow) {
    fake_pool::Options o = pool_with();
    o.scripts = {
        fake_pool::Script{{Step::await_login(), Step::answer_login(), Step::notify(user_job()),
                           Step::submit_mode(fake_pool::SubmitReply::Silent),
                           Step::await_submits(1), Step::delay(1s), Step::disconnect()}}};
    start(std::move(o));
    clocks->ahead_ns += std::chrono::nanoseconds(1s).count();
    // One turn: the share goes out, then the check starts the window and waits for its answer.
    rig->gpus[0]->polls.push_back(std::optional<BackendCandidate>(hit()));
    ASSERT_EQ(turn(), TurnResult::Continue);
    ASSERT_EQ(pool->submits().size(), 1u);
    EXPECT_EQ(windows().state, FeeWindowState::DevWindow);
    ASSERT_TRUE(turn_until([&] { return on_job("d1"); }));
    for (int i = 0; i < 3; ++i) ASSERT_EQ(turn(), TurnResult::Continue);
    EXPECT_EQ(windows().state, FeeWindowState::DevWindow);
    EXPECT_EQ(windows().aborted, 0u);
    EXPECT_EQ(rig->count_logs("pool connection lost"), 0u);
    EXPECT_TRUE(rt().ledger.pending.empty());  // the unanswered share was given up
    mine(2);
    settle();
    check();
    EXPECT_EQ(windows().state, FeeWindowState::UserMining);
    expect_pool_agrees_with_ledger();  // the silent pool tallied nothing for the lost share
    finish();
}

// The fee session drops while the switch back waits for its share in flight: that loss, queued
// under the fee session's serial, does not drop the user's session that replaced it.
TEST_F(FeeScenario, AFeeLossQueuedDuringTheSwitchBackDoesNotDropTheUsersSession) {
    start(pool_with(
        {fake_pool::Script{{Step::await_login(), Step::answer_login(), Step::notify(dev_job()),
                            Step::submit_mode(fake_pool::SubmitReply::Silent),
                            Step::await_submits(1), Step::delay(1s), Step::disconnect()}}}));
    check();
    ASSERT_TRUE(turn_until([&] { return on_job("d1"); }));
    mine(1);
    wall_ahead(60);
    check();
    EXPECT_EQ(windows().state, FeeWindowState::UserMining);
    EXPECT_EQ(windows().aborted, 1u);
    const std::uint64_t serial = rt().slot->connection.serial;
    ASSERT_TRUE(turn_until([&] { return on_job("u1"); }));
    for (int i = 0; i < 3; ++i) ASSERT_EQ(turn(), TurnResult::Continue);
    EXPECT_EQ(rig->count_logs("pool connection lost"), 0u);
    EXPECT_EQ(rt().slot->connection.serial, serial);
    EXPECT_NE(rig->live_session(), nullptr);
    mine(1);
    settle();
    EXPECT_EQ(login_wallets(), (std::vector<std::string>{WALLET, DEV, WALLET}));
    expect_pool_agrees_with_ledger();
    finish();
}

// A stop request while the fee session waits for its first job, and a start request before the
// loop's next turn: the run stops all the same, so the fee session the stop cut short does not
// go on mining with the developer epoch open and no check to end it.
TEST_F(FeeScenario, AStopRequestDuringASwitchEndsTheRunThoughAStartRequestFollows) {
    start(pool_with({fake_pool::Script{{Step::await_login(), Step::answer_login()}}}));
    auto phase = [&] { return rig->records.control->lock()->phase; };
    on_connect = [&](const std::string& wallet) {
        if (wallet == DEV)
            control::set_phase(rig->records.control->lock(), control::MiningPhase::Stopped);
    };
    on_check_write = [&] {
        if (phase() == control::MiningPhase::Stopped)
            control::set_phase(rig->records.control->lock(), control::MiningPhase::Mining);
    };
    const auto t0 = pool::Clock::now();
    check();
    EXPECT_LT(pool::Clock::now() - t0, 2s);  // the wait for the fee session's job gave up
    EXPECT_EQ(windows().state, FeeWindowState::DevConnecting);
    EXPECT_EQ(rt().ledger.active_epoch.role, FeeRole::Dev);
    EXPECT_EQ(phase(), control::MiningPhase::Mining);
    EXPECT_EQ(turn(), TurnResult::Stop);

    finish();
    EXPECT_EQ(windows().state, FeeWindowState::Aborted);
    EXPECT_EQ(windows().reason, FeeAbortReason::RuntimeStopped);
    EXPECT_EQ(windows().aborted, 1u);
    EXPECT_EQ(windows().switches, 1u);
    EXPECT_EQ(connects, (std::vector<std::string>{DEV}));
    expect_pool_agrees_with_ledger();
}

// A stop inside a window, with one fee share answered after 7 s and one after 20 s: the wind-down
// keeps to its 10 s budget (5 s answer wait, the rest for the window's in-flight wait, not 30 s),
// credits the answer that came in it and ends within the service's 15 s stop deadline with a
// clean ledger. The pool took the second share too, but its answer came after the run: the
// ledger leaves it out, and the oracle names it.
TEST_F(FeeScenario, AStopInsideAWindowEndsWithinTheStopDeadlineAndCreditsWhatWasAnswered) {
    start(pool_with({fake_pool::Script{
              {Step::await_login(), Step::answer_login(), Step::notify(dev_job()),
               Step::submit_mode(fake_pool::SubmitReply::Accept, 0, {}, 7s), Step::await_submits(1),
               Step::submit_mode(fake_pool::SubmitReply::Accept, 0, {}, 20s)}}}),
          fee::BUILT_IN_FEE_PARAMETERS);
    // The built-in rules with this ledger: due at the first check.
    check();
    ASSERT_EQ(windows().state, FeeWindowState::DevWindow);
    ASSERT_TRUE(turn_until([&] { return on_job("d1"); }));
    mine(2);

    auto stop = control::new_stop_flag();
    std::expected<void, RuntimeError> result;
    std::thread mining([&] { result = miner_runtime_run(rt(), stop); });
    std::this_thread::sleep_for(200ms);
    const auto t0 = pool::Clock::now();
    control::set_phase(rig->records.control->lock(), control::MiningPhase::Stopped);
    mining.join();
    const auto took = pool::Clock::now() - t0;
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_LT(took, 15s);
    EXPECT_GE(took, 9s);  // the window's in-flight wait ran to the end of the budget

    EXPECT_EQ(windows().state, FeeWindowState::Aborted);
    EXPECT_EQ(windows().reason, FeeAbortReason::RuntimeStopped);
    EXPECT_EQ(windows().aborted, 1u);
    EXPECT_EQ(windows().switches, 1u);
    EXPECT_EQ(rt().ledger.active_epoch, (fee::ActiveEpoch{FeeRole::User, 3}));
    EXPECT_EQ(rt().ledger.dev_work, 2u);
    EXPECT_EQ(journal(), (std::vector<std::string>{"user@1", "dev@2"}));
    expect_ledger_file_reads_back(rt().ledger_path);
    const auto file = fee::parse_fee_ledger(*platform::fs::read_file(rt().ledger_path));
    ASSERT_TRUE(file.has_value());
    EXPECT_TRUE(file->clean_shutdown);
    EXPECT_EQ(file->active_epoch, (fee::ActiveEpoch{FeeRole::User, 3}));
    EXPECT_EQ(file->dev_work, 2u);
    EXPECT_EQ(pool->submits().size(), 2u);
    expect_pool_agrees_with_ledger({{DEV, 1}});
    const control::RuntimeStatus status = control::snapshot_status(*rig->records.status);
    EXPECT_EQ(status.fee.aborted, 1u);
    EXPECT_EQ(status.fee.switches, 1u);
}

}  // namespace
}  // namespace zlv::core::runtime::test
