// Work run to completion: a waiter that is cancelled abandons only its wait.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "support/run_to_completion.hpp"
#include "support/runtime.hpp"

namespace kiv::rt {
namespace {

using namespace std::chrono_literals;

// The store comes after the sleep, so a cancellation that lands during the sleep unwinds the
// coroutine with effect still 0.
asio::awaitable<int> slow_effect(std::shared_ptr<std::atomic<int>> effect, Duration d) {
    co_await sleep(d);
    effect->store(1);
    co_return 42;
}

asio::awaitable<int> wait_for(std::shared_ptr<std::atomic<int>> effect, Duration d, bool own_task) {
    auto work = slow_effect(std::move(effect), d);
    // Through run_to_completion the work is separate from this coroutine, and an abort ends just
    // the wait. Awaited directly, the work is part of this coroutine and is cancelled with it.
    if (own_task) {
        auto waiting = run_to_completion(std::move(work));
        co_return co_await std::move(waiting);
    }
    co_return co_await std::move(work);
}

TEST(RunToCompletion, ACancelledWaiterLeavesTheWorkRunningToItsEnd) {
    // The contrast case (own_task false) shows what the helper prevents: the effect dies with the waiter.
    struct Case {
        bool own_task;
        int effect_after;
    };
    for (const Case c : {Case{true, 1}, Case{false, 0}}) {
        SCOPED_TRACE(c.own_task);
        auto runtime = Runtime::build(2);
        ASSERT_TRUE(runtime);
        auto effect = std::make_shared<std::atomic<int>>(0);
        auto waiter = spawn((*runtime)->executor(), wait_for(effect, 150ms, c.own_task));
        // The abort at about 30 ms falls inside the 150 ms sleep, when the work has started but
        // has had no effect yet.
        std::this_thread::sleep_for(30ms);
        waiter.abort();
        auto joined = (*runtime)->block_on(waiter.join());
        ASSERT_FALSE(joined);
        EXPECT_TRUE(joined.error().is_aborted());
        // Waits well past the 150 ms mark, so a 0 now means the work was cancelled, not that it is
        // late.
        std::this_thread::sleep_for(400ms);
        EXPECT_EQ(effect->load(), c.effect_after);
    }
}

TEST(RunToCompletion, AWaiterThatStaysGetsTheValue) {
    auto runtime = Runtime::build(2);
    ASSERT_TRUE(runtime);
    auto effect = std::make_shared<std::atomic<int>>(0);
    EXPECT_EQ((*runtime)->block_on(wait_for(effect, 10ms, true)), 42);
    EXPECT_EQ(effect->load(), 1);
}

asio::awaitable<int> panics() {
    co_await sleep(1ms);
    throw std::logic_error("impossible state");
}

TEST(RunToCompletion, APanicOfTheWorkReachesTheWaiter) {
    auto runtime = Runtime::build(2);
    ASSERT_TRUE(runtime);
    // The work throws a logic_error, yet the waiter catches a runtime_error, which is no base of
    // it: the failure arrives as another type that carries the original text.
    try {
        (*runtime)->block_on(run_to_completion(panics()));
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("impossible state"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace kiv::rt
