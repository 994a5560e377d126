// The blocking pool with move-only jobs, and run_blocking: a job's result or the text of what it threw,
// while the caller's cancellation stays a cancellation.
#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/run_blocking.hpp"
#include "support/runtime.hpp"
#include "harness/test_runtime.hpp"

namespace kiv::rt::run_blocking_test {
namespace {

using namespace std::chrono_literals;
using test::make_runtime;

// Owns a value that cannot be copied, as a lease or a capture stream does.
struct Owned {
    std::unique_ptr<int> value;
    std::shared_ptr<std::atomic<int>> dropped;
    Owned(int v, std::shared_ptr<std::atomic<int>> d) : value(std::make_unique<int>(v)), dropped(std::move(d)) {}
    Owned(Owned&&) = default;
    Owned& operator=(Owned&&) = default;
    ~Owned() {
        if (value && dropped) dropped->fetch_add(1);
    }
};

TEST(BlockingPool, TakesMoveOnlyJobsAndHandsBackMoveOnlyResults) {
    auto runtime = make_runtime(2);
    std::latch ran(1);
    std::atomic<int> seen{0};
    runtime->spawn_blocking_detached([owned = std::make_unique<int>(5), &seen, &ran] {
        seen = *owned;
        ran.count_down();
    });
    ran.wait();
    EXPECT_EQ(seen.load(), 5);

    auto dropped = std::make_shared<std::atomic<int>>(0);
    auto job = [owned = Owned(7, dropped)]() mutable { return std::move(owned); };
    Owned back = runtime->block_on(spawn_blocking(std::move(job)));
    ASSERT_TRUE(back.value);
    EXPECT_EQ(*back.value, 7);
    EXPECT_EQ(dropped->load(), 0);  // moved through, never copied nor dropped on the way
}

asio::awaitable<std::expected<std::string, std::string>> run_text_job(int kind) {
    auto job = [kind]() -> std::string {
        if (kind == 1) throw std::runtime_error("disk gone");
        if (kind == 2) throw 42;
        return "fine";
    };
    auto running = run_blocking(std::move(job), "blocking task panicked");
    co_return co_await std::move(running);
}

TEST(RunBlocking, GivesTheResultOrTheTextOfWhatTheJobThrew) {
    auto runtime = make_runtime(2);
    struct Case {
        int kind;
        std::expected<std::string, std::string> want;
    };
    const Case cases[] = {
        {0, "fine"},
        {1, std::unexpected("blocking task panicked: disk gone")},
        {2, std::unexpected("blocking task panicked")},  // not a standard exception: the panic text alone
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        EXPECT_EQ(runtime->block_on(run_text_job(c.kind)), c.want);
    }
}

asio::awaitable<std::expected<Owned, std::string>> run_owned_job(Owned owned) {
    // The job owns its input and hands it back: neither needs to be copyable.
    auto job = [owned = std::move(owned)]() mutable {
        *owned.value += 1;
        return std::move(owned);
    };
    auto running = run_blocking(std::move(job), "task panicked");
    co_return co_await std::move(running);
}

asio::awaitable<std::expected<void, std::string>> run_void_job(bool fail) {
    auto running = run_blocking(
        [fail] {
            if (fail) throw std::runtime_error("no");
        },
        "task panicked");
    co_return co_await std::move(running);
}

TEST(RunBlocking, MoveOnlyJobsAndJobsWithoutAResult) {
    auto runtime = make_runtime(2);
    auto dropped = std::make_shared<std::atomic<int>>(0);
    auto r = runtime->block_on(run_owned_job(Owned(1, dropped)));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r->value, 2);
    EXPECT_EQ(dropped->load(), 0);

    EXPECT_TRUE(runtime->block_on(run_void_job(false)));
    auto failed = runtime->block_on(run_void_job(true));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "task panicked: no");
}

asio::awaitable<std::optional<std::expected<Owned, std::string>>> run_slow_job_within(
    Duration limit, std::shared_ptr<std::latch> release, std::shared_ptr<std::atomic<int>> dropped) {
    auto job = [release, owned = Owned(3, dropped)]() mutable {
        release->wait();
        return std::move(owned);
    };
    auto running = run_blocking(std::move(job), "task panicked");
    auto bounded = with_timeout(limit, std::move(running));
    co_return co_await std::move(bounded);
}

// A caller that gives up (here: a time-out) gets no made-up failure: its wait ends as cancelled, so the
// time-out is what it sees. The job runs to its end and its result is dropped.
TEST(RunBlocking, CancellingTheCallerEndsTheWaitNotTheJob) {
    auto runtime = make_runtime(2);
    auto release = std::make_shared<std::latch>(1);
    auto dropped = std::make_shared<std::atomic<int>>(0);
    auto r = runtime->block_on(run_slow_job_within(50ms, release, dropped));
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ(dropped->load(), 0);  // still running
    release->count_down();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (dropped->load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(dropped->load(), 1);  // finished, and its result was let go
}

}  // namespace
}  // namespace kiv::rt::run_blocking_test
