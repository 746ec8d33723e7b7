#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/thread/thread.hpp"

namespace zlv::platform::thread {
namespace {

using namespace std::chrono_literals;

// A gate the test opens to let its threads end.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    void wait() {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return open; });
    }
    bool wait_for(std::chrono::milliseconds bound) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, bound, [&] { return open; });
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        cv.notify_all();
    }
};

TEST(Thread, NameIsCutToWhatTheSystemKeeps) {
    struct Case {
        const char* name;
        const char* shown;
    } cases[] = {
        {"zlv-a-prefetch", "zlv-a-prefetch"},
        {"zlv-proof-matrices", "zlv-proof-matri"},  // 18 bytes, cut to 15
        {"", ""},
    };
    for (const Case& c : cases) {
        std::string seen = "unset";
        auto t = start(c.name, {}, [&] { seen = current_name(); });
        ASSERT_TRUE(t.has_value()) << t.error();
        t->join();
        EXPECT_EQ(seen, c.shown) << c.name;
    }
}

// A stack below the system's minimum is refused, so the size reaches the system.
TEST(Thread, ImpossibleStackIsTheSystemsError) {
    auto t = start("zlv-no-stack", {1, false}, [] {});
    ASSERT_FALSE(t.has_value());
    EXPECT_FALSE(t.error().empty());
    EXPECT_EQ(live_workers(), 0u);
}

TEST(Thread, SetCurrentNameNamesTheCaller) {
    std::string seen;
    auto t = start("zlv-first", {}, [&] {
        set_current_name("zlv-pool-reader-and-more");
        seen = current_name();
    });
    ASSERT_TRUE(t.has_value());
    t->join();
    EXPECT_EQ(seen, "zlv-pool-reader");
}

// The threads outlive their dropped handles, and the plain one may outlive the wait for the
// workers: what they touch is shared with them, never on the test's stack (a thread still
// waiting on a gate there after the test returned locked whatever the exit path put in its place).
TEST(Thread, LiveWorkersAreCountedUntilTheirBodyReturns) {
    struct Shared {
        Gate gate;
        Gate plain_ended;
        std::atomic<bool> done{false};
    };
    auto shared = std::make_shared<Shared>();
    {
        auto worker = start("zlv-worker", {0, true}, [shared] {
            shared->gate.wait();
            shared->done = true;
        });
        ASSERT_TRUE(worker.has_value());
        auto plain = start("zlv-plain", {0, false}, [shared] {
            shared->gate.wait();
            shared->plain_ended.release();
        });
        ASSERT_TRUE(plain.has_value());
        EXPECT_EQ(live_workers(), 1u);  // only the one started to be waited for
        EXPECT_FALSE(wait_for_workers(0ms));
        EXPECT_FALSE(wait_for_workers(20ms));
        // Dropped handles detach; the threads run on.
    }
    shared->gate.release();
    EXPECT_TRUE(wait_for_workers(60s));
    EXPECT_TRUE(shared->done.load());
    EXPECT_EQ(live_workers(), 0u);
    // Not counted, yet it ends too once the gate is open.
    EXPECT_TRUE(shared->plain_ended.wait_for(60s));
}

TEST(Thread, ExitWaitIsASetting) {
    EXPECT_EQ(exit_wait(), DEFAULT_EXIT_WAIT);
    set_exit_wait(5000ms);
    EXPECT_EQ(exit_wait(), 5000ms);
    set_exit_wait(-1ms);
    EXPECT_EQ(exit_wait(), 0ms);
    set_exit_wait(DEFAULT_EXIT_WAIT);
}

// A worker that never ends holds exit only for the bound the program chose: the process ends
// with its own status instead of hanging for the default 30 s (or for ever).
TEST(ThreadDeathTest, ExitWaitsOnlyForTheChosenBound) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            set_exit_wait(50ms);
            auto t = start("zlv-stuck", {0, true}, [] {
                for (;;) std::this_thread::sleep_for(1h);
            });
            if (!t) std::_Exit(3);
            std::exit(7);
        },
        ::testing::ExitedWithCode(7), "");
}

// A worker that ends in time lets exit go on at once, with what it did done.
TEST(ThreadDeathTest, ExitWaitsForAWorkerThatEnds) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            static std::atomic<bool> finished{false};
            std::atexit(
                [] { std::_Exit(finished ? 9 : 4); });  // runs after the wait (registered later)
            auto t = start("zlv-short", {0, true}, [] {
                std::this_thread::sleep_for(100ms);
                finished = true;
            });
            if (!t) std::_Exit(3);
            std::exit(0);
        },
        ::testing::ExitedWithCode(9), "");
}

}  // namespace
}  // namespace zlv::platform::thread
