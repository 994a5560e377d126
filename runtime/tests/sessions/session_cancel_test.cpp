// The session cancellation registry: tracking, cancel signals and the wait for pending clean-ups.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>

#include "session_cancel.hpp"
#include "support/runtime.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

class SessionCancelTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto r = rt::Runtime::build(2);
        ASSERT_TRUE(r);
        runtime_ = std::move(*r);
    }

    // True when `op` completes within `d`.
    bool completes_within(asio::awaitable<void> op, rt::Duration d) {
        return runtime_->block_on(rt::with_timeout(d, std::move(op)));
    }

    std::unique_ptr<rt::Runtime> runtime_;
    SessionCancellations registry_;
};

TEST_F(SessionCancelTest, ActiveSessionIsTrackedUntilCancelledOrDropped) {
    EXPECT_FALSE(registry_.has_active_session());
    {
        auto a = registry_.track("a");
        auto b = registry_.track("b");
        EXPECT_TRUE(registry_.has_active_session());
        registry_.cancel("a");
        EXPECT_TRUE(a.is_cancelled());
        EXPECT_FALSE(b.is_cancelled());
        EXPECT_TRUE(registry_.has_active_session());
        registry_.cancel("b");
        EXPECT_FALSE(registry_.has_active_session());
    }
    auto c = registry_.track("c");
    EXPECT_TRUE(registry_.has_active_session());
    { TrackedSession gone = std::move(c); }
    EXPECT_FALSE(registry_.has_active_session());
    // A copy rebuilt from the two handles sees the same sessions.
    SessionCancellations rebuilt(registry_.signals(), registry_.pending());
    auto d = registry_.track("d");
    EXPECT_TRUE(rebuilt.has_active_session());
}

TEST_F(SessionCancelTest, CancelOfAnUnknownOrFinishedIdChangesNothing) {
    registry_.cancel("never");
    { auto t = registry_.track("done"); }
    registry_.cancel("done");
    EXPECT_TRUE(registry_.pending()->list.lock()->empty());
    EXPECT_TRUE(completes_within(registry_.wait_for_cleanup(), 50ms));
}

TEST_F(SessionCancelTest, WaitForCleanupWaitsForTheCancelledSessionToBeDropped) {
    auto t = std::make_unique<TrackedSession>(registry_.track("s"));
    auto other = registry_.track("running");  // not cancelled: never waited for
    registry_.cancel("s");
    registry_.cancel("s");  // a second reader of the same signal
    EXPECT_EQ(registry_.pending()->list.lock()->size(), 2u);
    EXPECT_FALSE(completes_within(registry_.wait_for_cleanup(), 100ms));
    t.reset();
    EXPECT_TRUE(completes_within(registry_.wait_for_cleanup(), 1s));
    EXPECT_TRUE(completes_within(registry_.wait_for_cleanup(), 50ms));
    EXPECT_TRUE(registry_.pending()->list.lock()->empty());  // pruned by the wait
}

TEST_F(SessionCancelTest, AStartCancelledBeforeItsWaitDoesNotWaitForItsOwnCleanup) {
    // The start of "me" was cancelled before it reached its wait: its own clean-up only happens after that
    // wait, so waiting for it would never end. Earlier sessions are still waited for.
    auto old = std::make_unique<TrackedSession>(registry_.track("old"));
    auto me = registry_.track("me");
    registry_.cancel("old");
    registry_.cancel("me");
    EXPECT_FALSE(completes_within(registry_.wait_for_cleanup("me"), 100ms));
    old.reset();
    EXPECT_TRUE(completes_within(registry_.wait_for_cleanup("me"), 1s));
    EXPECT_FALSE(completes_within(registry_.wait_for_cleanup(), 100ms));  // others do wait for "me"
}

TEST_F(SessionCancelTest, WaitForCleanupWakesWhenTheDropHappensMeanwhile) {
    auto t = std::make_shared<std::optional<TrackedSession>>(registry_.track("s"));
    registry_.cancel("s");
    std::thread dropper([t] {
        std::this_thread::sleep_for(100ms);
        t->reset();
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(completes_within(registry_.wait_for_cleanup(), 2s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);
    dropper.join();
}

TEST_F(SessionCancelTest, CancelledCompletesOnCancelAtOnceWhenAlreadySetAndWhenUnregistered) {
    auto t = registry_.track("s");
    EXPECT_FALSE(completes_within(t.cancelled(), 50ms));
    std::thread canceller([this] {
        std::this_thread::sleep_for(50ms);
        registry_.cancel("s");
    });
    EXPECT_TRUE(completes_within(t.cancelled(), 2s));
    canceller.join();
    EXPECT_TRUE(completes_within(t.cancelled(), 10ms));

    // The writer end goes when the entry is removed (here by a new registration of the same id).
    auto first = registry_.track("dup");
    auto second = registry_.track("dup");
    EXPECT_TRUE(completes_within(first.cancelled(), 100ms));
    EXPECT_FALSE(first.is_cancelled());
}

TEST_F(SessionCancelTest, MovedFromTrackedSessionDoesNotUnregister) {
    std::optional<TrackedSession> t(registry_.track("s"));
    TrackedSession moved = std::move(*t);
    t.reset();  // the moved-from handle unregisters nothing
    EXPECT_TRUE(registry_.has_active_session());
    registry_.cancel("s");
    EXPECT_TRUE(moved.is_cancelled());
}

}  // namespace
}  // namespace kiv
