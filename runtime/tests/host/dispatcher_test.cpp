/*
 * Checks how work reaches the main thread, through macos_main and through platform::RunLoop
 * directly. The macos_main tests share one global loop: jobs from other threads are accepted only
 * while it runs, whereas calls on the main thread run inline. The test thread plays the main
 * thread, and results are read after the loop has ended.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "macos_main.hpp"
#include "platform/run_loop.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;

// Runs the real main loop on this (the main) thread while `body` runs on another thread; `body`
// stops the loop at its end, as the runtime thread does.
void with_main_loop(std::function<void()> body) {
    // The loop occupies this thread until it is stopped, so the body needs its own. That thread
    // waits for RUNNING first, as jobs sent earlier would be refused.
    macos_main::init();
    std::thread t([&] {
        while (!macos_main::RUNNING.load()) std::this_thread::sleep_for(1ms);
        body();
        macos_main::stop_main_loop();
    });
    macos_main::run_loop();
    t.join();
}

TEST(Dispatcher, RunSyncOnTheMainThreadRunsInlineBeforeTheLoop) {
    macos_main::init();
    ASSERT_FALSE(macos_main::RUNNING.load());
    auto v = macos_main::run_sync([] { return 42; });
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, 42);
    bool ran = false;
    // Nothing would drain a queue here, so ran can be true on the next line only if the job ran
    // inside the call.
    EXPECT_TRUE(macos_main::run_async([&] { ran = true; }));
    EXPECT_TRUE(ran);
}

TEST(Dispatcher, OtherThreadsGetNothingWhileTheLoopIsNotRunning) {
    macos_main::init();
    std::atomic<bool> ran{false};
    std::thread([&] {
        EXPECT_FALSE(macos_main::run_sync([&] { ran = true; return 1; }).has_value());
        EXPECT_FALSE(macos_main::run_async([&] { ran = true; }));
    }).join();
    // Checked after the join, so a job that was refused but still run would show up.
    EXPECT_FALSE(ran.load());
}

TEST(Dispatcher, RunSyncFromAnotherThreadRunsOnTheMainThread) {
    std::thread::id main_id = std::this_thread::get_id();
    std::optional<std::thread::id> seen;
    with_main_loop([&] {
        seen = *macos_main::run_sync([] { return std::this_thread::get_id(); });
    });
    ASSERT_TRUE(seen);
    EXPECT_EQ(*seen, main_id);
}

TEST(Dispatcher, JobsRunInQueueOrderAndNestedRunAsyncRunsInline) {
    std::vector<int> order;  // touched on the main thread only
    with_main_loop([&] {
        for (int i = 0; i < 50; ++i) macos_main::run_async([&order, i] { order.push_back(i); });
        // Queued behind the 50 jobs and waited for, so all of them have run before the loop stops:
        // 50 + 3 = 53 entries.
        macos_main::run_sync([&] {
            order.push_back(100);
            macos_main::run_async([&] { order.push_back(101); });  // inline on the main thread
            order.push_back(102);
        });
    });
    ASSERT_EQ(order.size(), 53u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
    EXPECT_EQ(order[50], 100);
    EXPECT_EQ(order[51], 101);
    EXPECT_EQ(order[52], 102);
}

TEST(Dispatcher, ManyThreadsEachKeepTheirOwnOrder) {
    // Needs no lock: the jobs all run on the main thread, which also reads the result.
    std::vector<std::pair<int, int>> seen;
    with_main_loop([&] {
        std::vector<std::thread> producers;
        for (int p = 0; p < 4; ++p)
            producers.emplace_back([&seen, p] {
                for (int i = 0; i < 100; ++i) macos_main::run_async([&seen, p, i] { seen.emplace_back(p, i); });
            });
        // The producers must finish first; only then does the empty job below stand behind all
        // 400.
        for (auto& t : producers) t.join();
        macos_main::run_sync([] {});  // everything queued before has run
    });
    ASSERT_EQ(seen.size(), 400u);
    int next[4] = {0, 0, 0, 0};
    // Threads may interleave, but each must count up: (0,0), (1,0), (0,1) passes, while (0,1)
    // before (0,0) fails.
    for (auto [p, i] : seen) EXPECT_EQ(i, next[p]++);
}

TEST(Dispatcher, NothingIsQueuedAfterTheLoopStopped) {
    with_main_loop([] {});
    std::atomic<bool> ran{false};
    std::thread([&] {
        EXPECT_FALSE(macos_main::run_sync([&] { ran = true; return 0; }).has_value());
        EXPECT_FALSE(macos_main::run_async([&] { ran = true; }));
    }).join();
    EXPECT_FALSE(ran.load());
}

TEST(RunLoop, AStopBeforeRunStillEndsTheNextRun) {
    platform::RunLoop loop;
    loop.stop();
    auto start = std::chrono::steady_clock::now();
    loop.run();  // returns at once instead of hanging
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_FALSE(loop.is_running());
}

TEST(RunLoop, ASourceSignalledBeforeRunIsPerformedWhenTheLoopStarts) {
    platform::RunLoop loop;
    int performed = 0;
    auto* source = loop.add_source([&] {
        ++performed;
        loop.stop();
    });
    // There is no wake_up and no second signal, so the run must pick up the earlier one or it
    // would never end.
    source->signal();
    loop.run();
    EXPECT_EQ(performed, 1);
}

TEST(RunLoop, SignalAndWakeFromAnotherThread) {
    platform::RunLoop loop;
    std::atomic<int> performed{0};
    auto* source = loop.add_source([&] {
        if (++performed == 3) loop.stop();
    });
    std::thread t([&] {
        // Each signal waits until the previous one was performed, so the count of 3 does not
        // depend on whether close signals are merged.
        for (int i = 0; i < 3; ++i) {
            while (performed.load() != i) std::this_thread::sleep_for(1ms);
            source->signal();
            loop.wake_up();
        }
    });
    loop.run();
    t.join();
    EXPECT_EQ(performed.load(), 3);
}

}  // namespace
}  // namespace kiv
