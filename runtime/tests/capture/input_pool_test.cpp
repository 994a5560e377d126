// The prepared input pool over a scriptable input type: preparation on its own thread, leases, key
// changes, invalidation, failures and their retry.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "capture/capture_fixture.hpp"
#include "input_pool_impl.hpp"
#include "harness/stderr_capture.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using capture_test::eventually;

// Runs the input pool over a fake input whose delays, failures and validity are set through one
// process-wide group of atomics. A test sets the knobs and calls refill or acquire; preparation
// and destruction then happen on other threads, and the counters show what took place. Results
// that land on those threads are polled with eventually, while direct reads mark what must already
// hold when a call returns. Each test starts from reset knobs and ends once its inputs are gone,
// so a late destructor cannot disturb the next test's counts.
struct FakeHardware {
    std::atomic<int> prepares{0};
    std::atomic<int> failures_left{0};  // negative: fail forever
    std::atomic<bool> valid{true};
    std::atomic<int> delay_ms{0};
    std::atomic<int> stops{0};
    std::atomic<int> destroyed{0};
    std::atomic<int> serial{0};
    std::atomic<int> stale_serial{0};
    std::atomic<int> alive{0};
};

// The function-local static is built once, even if two threads get here first together, and every
// reference leads to the same counters.
FakeHardware& hw() {
    static FakeHardware h;
    return h;
}

struct FakeInput {
    std::string key;
    int serial = 0;

    // The attempt is counted before the delay and the failure check, so prepares includes failed
    // attempts.
    static Result<std::unique_ptr<FakeInput>> prepare(const std::string& key) {
        ++hw().prepares;
        std::this_thread::sleep_for(std::chrono::milliseconds(hw().delay_ms.load()));
        if (hw().failures_left.load() != 0) {
            // A positive count is used up, a negative one is left as it is: 1 fails once and then
            // reads 0, while -1 fails until a test writes another value.
            if (hw().failures_left.load() > 0) --hw().failures_left;
            return fail("no such microphone");
        }
        auto in = std::make_unique<FakeInput>();
        in->key = key;
        // Serials start at 1 after SetUp, so a stale_serial of 0 condemns no input.
        in->serial = ++hw().serial;
        ++hw().alive;
        return in;
    }
    // valid condemns all inputs at once, stale_serial a single one. With stale_serial at 1, input
    // 1 stops matching but its replacement, number 2, matches under the same key.
    bool matches(const std::string& k) const { return k == key && hw().valid.load() && serial != hw().stale_serial.load(); }
    void stop() { ++hw().stops; }
    ~FakeInput() {
        // destroyed goes up before alive goes down. Once TearDown sees alive at 0, the last
        // destroyed increment has happened too and cannot leak into the next test.
        ++hw().destroyed;
        --hw().alive;
    }
};

using Pool = BasicInputPool<FakeInput>;

class InputPoolTest : public ::testing::Test {
protected:
    // alive is left out on purpose: it balances constructions against destructions, and zeroing it
    // while an input still lives would drive it negative.
    void SetUp() override {
        hw().prepares = 0;
        hw().failures_left = 0;
        hw().valid = true;
        hw().delay_ms = 0;
        hw().stops = 0;
        hw().destroyed = 0;
        hw().stale_serial = 0;
        hw().serial = 0;
    }
    // Inputs of the test's pools are destroyed on threads of their own: wait for them to be gone.
    void TearDown() override { EXPECT_TRUE(eventually([] { return hw().alive.load() == 0; })); }
};

TEST_F(InputPoolTest, AcquireWaitsForTheFirstPreparation) {
    hw().delay_ms = 100;
    auto pool = Pool::make_default();
    pool.refill();
    const auto t0 = std::chrono::steady_clock::now();
    // The acquire joins the preparation that refill began instead of starting a second one, which
    // is why prepares is still 1 below.
    auto lease = pool.acquire("default", 2s);
    ASSERT_TRUE(lease) << lease.error().full();
    // The bound is half the 100 ms delay because part of that delay may have run before t0 was
    // read.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);
    EXPECT_EQ(lease->input().key, "default");
    EXPECT_EQ(hw().prepares.load(), 1);
    std::move(*lease).release();
}

TEST_F(InputPoolTest, SecondAcquireWhileLeasedFailsAtOnce) {
    auto pool = Pool::make_default();
    auto lease = pool.acquire("default", 2s);
    ASSERT_TRUE(lease);
    const auto t0 = std::chrono::steady_clock::now();
    // The 2 s timeout covers waiting for a preparation, not for another holder: a pool that is
    // leased refuses at once.
    auto second = pool.acquire("default", 2s);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "microphone capture is already active");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
    EXPECT_TRUE(pool.status().leased);
    std::move(*lease).release();
}

TEST_F(InputPoolTest, ReleasedInputServesTheNextSessionAtOnce) {
    auto pool = Pool::make_default();
    auto first = pool.acquire("default", 2s);
    ASSERT_TRUE(first);
    const int serial = first->input().serial;
    std::move(*first).release();
    // Read without polling: an explicit release has stopped the input by the time it returns.
    EXPECT_EQ(hw().stops.load(), 1);
    // 10 ms is enough because nothing has to be prepared; the equal serial shows that it is the
    // very same object.
    auto second = pool.acquire("default", 10ms);
    ASSERT_TRUE(second) << second.error().full();
    EXPECT_EQ(second->input().serial, serial);
    EXPECT_EQ(hw().prepares.load(), 1);
    std::move(*second).release();
}

TEST_F(InputPoolTest, NewKeyDiscardsThePreparedInput) {
    auto pool = Pool::make_default();
    pool.refill();
    // Waits until a "default" input exists, so that the key change has something to discard.
    ASSERT_TRUE(eventually([&] { return pool.status().prepared; }));
    auto lease = pool.acquire("uid:USB-1", 2s);
    ASSERT_TRUE(lease) << lease.error().full();
    EXPECT_EQ(lease->input().key, "uid:USB-1");
    // The key given to acquire stays behind as the pool's desired key.
    EXPECT_EQ(pool.desired_key(), "uid:USB-1");
    EXPECT_TRUE(eventually([] { return hw().destroyed.load() == 1; }));  // the "default" input, on its own thread
    std::move(*lease).release();
}

TEST_F(InputPoolTest, FailedPreparationReachesTheWaitingAcquirer) {
    // Only the first preparation fails, so the second acquire below can succeed with the same key.
    hw().failures_left = 1;
    auto pool = Pool::make_default();
    testing::internal::CaptureStderr();
    auto lease = pool.acquire("default", 2s);
    const std::string err = kiv::test::captured_stderr();
    ASSERT_FALSE(lease);
    EXPECT_EQ(lease.error().message(), "prepare default: no such microphone");
    EXPECT_NE(err.find("[kiv-runtime][prepared-input] prepare default: no such microphone"), std::string::npos);
    EXPECT_FALSE(pool.status().error);  // taken by the acquirer
    // The next acquire prepares afresh.
    auto again = pool.acquire("default", 2s);
    ASSERT_TRUE(again) << again.error().full();
    std::move(*again).release();
}

TEST_F(InputPoolTest, WithoutAnyDeviceEachAcquireFailsQuickly) {
    hw().failures_left = -1;
    auto pool = Pool::make_default();
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        auto lease = pool.acquire("default", 2s);
        ASSERT_FALSE(lease);
        EXPECT_TRUE(lease.error().message().starts_with("prepare default: ")) << lease.error().full();
        // Far below the 2 s timeout: each round must receive the error of its own attempt rather
        // than wait for the time to run out.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
    }
    (void)kiv::test::captured_stderr();
}

TEST_F(InputPoolTest, StaleInputIsRebuiltWithinTheSameAcquire) {
    auto pool = Pool::make_default();
    pool.refill();
    ASSERT_TRUE(eventually([&] { return pool.status().prepared; }));
    hw().stale_serial = 1;  // the prepared input's device went away meanwhile
    // Input 1 no longer matches its key, so this one call discards it and waits for input 2.
    auto lease = pool.acquire("default", 3s);
    ASSERT_TRUE(lease) << lease.error().full();
    EXPECT_EQ(lease->input().serial, 2);
    EXPECT_TRUE(eventually([] { return hw().destroyed.load() == 1; }));
    std::move(*lease).release();
}

TEST_F(InputPoolTest, InvalidateDiscardsAndPreparesAgain) {
    auto pool = Pool::make_default();
    pool.refill();
    ASSERT_TRUE(eventually([&] { return pool.status().prepared; }));
    const auto before = pool.status().generation;
    pool.invalidate();
    // The generation has moved on when invalidate returns; the discard and the new preparation
    // happen on other threads and are polled.
    EXPECT_GT(pool.status().generation, before);
    EXPECT_TRUE(eventually([] { return hw().prepares.load() == 2 && hw().destroyed.load() == 1; }));
    EXPECT_TRUE(eventually([&] { return pool.status().prepared; }));
}

TEST_F(InputPoolTest, LeaseOfAnOlderGenerationIsNotPutBack) {
    auto pool = Pool::make_default();
    auto lease = pool.acquire("default", 2s);
    ASSERT_TRUE(lease);
    // The leased input stays with its holder, but its generation is now out of date, so the
    // release below discards it and a new one is prepared.
    pool.invalidate();
    std::move(*lease).release();
    EXPECT_TRUE(eventually([] { return hw().destroyed.load() == 1; }));
    EXPECT_TRUE(eventually([&] { return pool.status().prepared; }));
    EXPECT_EQ(hw().prepares.load(), 2);
}

TEST_F(InputPoolTest, DroppedLeaseComesBackOnAnotherThread) {
    auto pool = Pool::make_default();
    {
        // The lease is left to its destructor at the end of the block, without a call to release.
        auto lease = pool.acquire("default", 2s);
        ASSERT_TRUE(lease);
    }
    EXPECT_TRUE(eventually([&] { return !pool.status().leased && pool.status().prepared; }));
    // Read after the input is back in the pool, so the stop that precedes its return has been
    // counted.
    EXPECT_EQ(hw().stops.load(), 1);
}

TEST_F(InputPoolTest, WatcherRetriesAFailedPreparationAboutOnceASecond) {
    hw().failures_left = -1;
    auto pool = Pool::make_default();
    std::atomic<int> checks{0};
    auto setup = [] { return WatchStart<int, int>{0, 0, true}; };
    auto check = [&checks](const Pool&, int&) { ++checks; };
    // The watcher object is a temporary here; its thread goes on working after the object is gone.
    ASSERT_TRUE(pool.watch_changes_with_setup(setup, check).start());
    testing::internal::CaptureStderr();
    pool.refill();
    // With attempts at roughly 0, 1 and 2 s, the third falls well inside the 4 s limit.
    ASSERT_TRUE(eventually([] { return hw().prepares.load() >= 3; }, 4000ms));
    // The next retry finds no failure left and fills the pool without a further refill or acquire.
    hw().failures_left = 0;
    EXPECT_TRUE(eventually([&] { return pool.status().prepared; }, 3000ms));
    (void)kiv::test::captured_stderr();
    EXPECT_EQ(checks.load(), 0);  // retries alone never run the device check
    pool.notifier().notify();
    EXPECT_TRUE(eventually([&] { return checks.load() == 1; }));
}

TEST_F(InputPoolTest, WatcherSetsUpInTheCallerAndChecksWhatCameBeforeItsThread) {
    auto pool = Pool::make_default();
    std::atomic<bool> set_up{false};
    std::atomic<int> checks{0};
    auto setup = [&set_up] {
        set_up = true;
        return WatchStart<int, int>{0, 0, true};
    };
    auto check = [&checks](const Pool&, int&) { ++checks; };
    auto watcher = pool.watch_changes_with_setup(setup, check);
    // Already true before start, so the setup ran on this thread.
    EXPECT_TRUE(set_up.load());
    pool.notifier().notify();  // before the thread exists
    // Time in which a thread started too early would have run the check.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(checks.load(), 0);
    ASSERT_TRUE(watcher.start());
    // The notification sent before start was kept and is answered once the thread runs.
    EXPECT_TRUE(eventually([&] { return checks.load() == 1; }));
    ASSERT_TRUE(watcher.start());  // a second start does nothing
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(checks.load(), 1);
}

}  // namespace
}  // namespace kiv
