// The fee windows' session port over the runtime's connection slot and event queue: a reconnect
// under the next serial whatever its outcome, the login values it uses, the older session's
// events turned into history, and the stops that end its waits.
#include "core/runtime/fee_windows.hpp"

#include "fee/dev_wallet.hpp"
#include "rig.hpp"

namespace zlv::core::runtime::test {
namespace {

const std::string DEV(fee::DEV_FEE_WALLET);

TEST(FeePort, AReconnectPutsTheNewSessionUnderTheNextSerialEvenWhenNoneOpens) {
    struct Case {
        const char* name;
        std::string wallet;
        bool refuse_connect;
        bool opens;
    };
    const Case cases[] = {
        {"opens", DEV, false, true},
        {"login values refused", "zlv1notawallet", false, false},
        {"connect fails", DEV, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.login_and_job();
        std::vector<pool::PoolLogin> logins;
        rig.rt->connect = [&, base = rig.rt->connect](pool::PoolEndpoint ep, pool::PoolLogin login,
                                                      const pool::PoolSessionConfig& config) {
            logins.push_back(login);
            return base(std::move(ep), std::move(login), config);
        };
        rig.refuse_connect = c.refuse_connect;
        // The old session ends; the wait queues its loss under its serial.
        rig.channels.back()->send(pool::ReaderMessage::end_of_stream());
        RuntimeFeePort port(*rig.rt, nullptr, false);
        EXPECT_FALSE(port.wait_for_work(100ms));
        ASSERT_FALSE(rig.rt->queue->events.empty());
        for (const QueuedPoolEvent& q : rig.rt->queue->events) EXPECT_EQ(q.serial, 1u);
        EXPECT_EQ(rig.rt->queue->events.back().event.kind, pool::PoolEvent::Kind::ConnectionLost);
        // A reconnect the loop had scheduled meanwhile.
        rig.rt->reconnect_due = rig.rt->clocks.now() + 1h;

        const auto serial = port.reconnect_pool(c.wallet, "fee-0a1b2c3d");
        EXPECT_EQ(rig.rt->slot->connection.serial, 2u);
        EXPECT_EQ(serial, c.opens ? std::optional<std::uint64_t>(2) : std::nullopt);
        EXPECT_EQ(rig.live_session() != nullptr, c.opens);
        // An open session stands for the scheduled reconnect; an empty slot still waits for it.
        EXPECT_EQ(rig.rt->reconnect_due.has_value(), !c.opens);
        if (c.wallet == DEV) {
            EXPECT_EQ(logins,
                      (std::vector<pool::PoolLogin>{{DEV, "fee-0a1b2c3d", "x", "zlvminer/0.1.7"}}));
        } else {
            EXPECT_TRUE(logins.empty());
        }
        EXPECT_TRUE(rig.logs().back().starts_with("new job"));  // nothing logged
        const std::size_t events = rig.events().size();

        // The old session's loss is history for the next step: the new session stays.
        rig.step(1);
        EXPECT_EQ(rig.count_logs("pool connection lost"), 0u);
        EXPECT_EQ(rig.live_session() != nullptr, c.opens);
        EXPECT_EQ(rig.events().size(), events);
    }
}

TEST(FeePort, AStopEndsTheWaitsAtOnceExceptInTheWindDown) {
    struct Case {
        const char* name;
        bool flag;
        bool phase_stopped;
    };
    const Case cases[] = {{"the stop flag", true, false}, {"a stop request", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.feed(LOGIN_OK);
        std::atomic<bool> stop{false};
        RuntimeFeePort port(*rig.rt, &stop, false);
        EXPECT_FALSE(port.stopping());
        stop = c.flag;
        if (c.phase_stopped)
            control::set_phase(rig.records.control->lock(), control::MiningPhase::Stopped);
        EXPECT_TRUE(port.stopping());
        EXPECT_TRUE(stop.load());  // a stop request is the run's stop from here on
        const auto t0 = pool::Clock::now();
        EXPECT_FALSE(port.wait_for_work(30s));
        EXPECT_LT(pool::Clock::now() - t0, 5s);
        EXPECT_TRUE(rig.rt->queue->events.empty());  // it gave up before polling
        EXPECT_FALSE(RuntimeFeePort(*rig.rt, &stop, true).stopping());
    }
}

}  // namespace
}  // namespace zlv::core::runtime::test
