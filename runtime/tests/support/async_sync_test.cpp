/*
 * Exercises the async primitives oneshot, watch, Notify and Semaphore with real threads and a
 * multi-worker runtime. The tests build a runtime, spawn small coroutines on its executor, act on
 * the primitive from the test thread or a helper thread, and collect results with block_on. Short
 * sleeps before an action give a spawned coroutine time to reach its wait, so they choose which
 * interleaving is tested. Coroutines get shared_ptr or value parameters, so what they use lives in
 * their own frames.
 */
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/runtime.hpp"
#include "support/sync.hpp"

namespace kiv::rt {
namespace {

using namespace std::chrono_literals;

// Gives the test its own runtime with four workers unless told otherwise, so spawned coroutines
// can run in parallel with each other and with the test thread.
std::unique_ptr<Runtime> make_sync_runtime(std::size_t workers = 4) {
    auto rt = Runtime::build(workers);
    EXPECT_TRUE(rt.has_value());
    return std::move(*rt);
}

// ---------------------------------------------------------------------------------------------------
// oneshot

asio::awaitable<std::optional<std::string>> await_reply(std::shared_ptr<oneshot::Receiver<std::string>> rx) {
    co_return co_await rx->recv();
}

// Keeps two kinds of absence apart: an empty outer optional means the time ran out, an empty inner
// one means the sender went away without a reply.
asio::awaitable<std::optional<std::optional<std::string>>> await_reply_for(
    std::shared_ptr<oneshot::Receiver<std::string>> rx, Duration d) {
    co_return co_await with_timeout(d, rx->recv());
}

// Crosses reply or no reply with before or during the wait, since a receiver that finds the
// outcome ready takes another path than one that has to be woken.
TEST(AsyncOneshot, ReplyOrDroppedSender) {
    enum class Act { SendBefore, SendWhileWaiting, DropBefore, DropWhileWaiting };
    const struct {
        const char* name;
        Act act;
        std::optional<std::string> expected;
    } cases[] = {
        {"sent before recv", Act::SendBefore, "reply"},
        {"sent while waiting", Act::SendWhileWaiting, "reply"},
        {"dropped before recv", Act::DropBefore, std::nullopt},
        {"dropped while waiting", Act::DropWhileWaiting, std::nullopt},
    };
    auto rt = make_sync_runtime();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [tx0, rx0] = oneshot::channel<std::string>();
        // The sender sits behind a unique_ptr so that reset() can destroy it at the exact moment
        // the case calls for.
        auto tx = std::make_unique<oneshot::Sender<std::string>>(std::move(tx0));
        auto rx = std::make_shared<oneshot::Receiver<std::string>>(std::move(rx0));
        if (c.act == Act::SendBefore) {
            EXPECT_TRUE(tx->send("reply"));
        }
        if (c.act == Act::DropBefore) tx.reset();
        auto h = spawn(rt->executor(), await_reply(rx));
        if (c.act == Act::SendWhileWaiting || c.act == Act::DropWhileWaiting) {
            // Gives the coroutine time to park in recv(). The is_finished() check then shows that
            // it is waiting before the sender acts.
            std::this_thread::sleep_for(10ms);
            EXPECT_FALSE(h.is_finished());
            if (c.act == Act::SendWhileWaiting) {
                EXPECT_TRUE(tx->send("reply"));
            }
            // In the SendWhileWaiting case the sender dies right after sending, and the reply must
            // still arrive rather than turn into nullopt.
            tx.reset();
        }
        auto r = rt->block_on(h.join());
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, c.expected);
    }
}

TEST(AsyncOneshot, SendToGoneReceiverFails) {
    auto [tx, rx] = oneshot::channel<int>();
    EXPECT_FALSE(tx.is_closed());
    { auto gone = std::move(rx); }
    // The receiver was moved into the inner block and destroyed at its end, so the sender must see
    // the channel closed and a send must report failure.
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
}

// A timed-out recv() must leave the channel usable, so the same receiver waits twice: first 10 ms
// with no sender activity, then until the reply comes.
TEST(AsyncOneshot, TimeoutKeepsTheReplyAndBlockingRecvWorks) {
    auto rt = make_sync_runtime();
    auto [tx, rx0] = oneshot::channel<std::string>();
    auto rx = std::make_shared<oneshot::Receiver<std::string>>(std::move(rx0));
    auto first = rt->block_on(await_reply_for(rx, 10ms));
    EXPECT_FALSE(first.has_value());  // timed out
    std::thread sender([tx = std::move(tx)]() mutable {
        std::this_thread::sleep_for(10ms);
        tx.send("late");
    });
    // The reply is due after about 10 ms; the 5 s are just an upper bound that turns a lost
    // wake-up into a failure.
    auto second = rt->block_on(await_reply_for(rx, 5s));
    sender.join();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, "late");

    auto [tx2, rx2] = oneshot::channel<int>();
    std::thread t([tx2 = std::move(tx2)]() mutable {
        std::this_thread::sleep_for(5ms);
        tx2.send(5);
    });
    EXPECT_EQ(rx2.blocking_recv(), 5);
    t.join();
    auto [tx3, rx3] = oneshot::channel<int>();
    // The closure owns tx3 and sends nothing. When the thread ends after 5 ms the sender is
    // destroyed with it, which must release the blocked receiver with nullopt.
    std::thread t3([tx3 = std::move(tx3)]() mutable { std::this_thread::sleep_for(5ms); });
    EXPECT_EQ(rx3.blocking_recv(), std::nullopt);
    t3.join();
}

// ---------------------------------------------------------------------------------------------------
// watch

asio::awaitable<std::optional<int>> wait_at_least(watch::Receiver<int> rx, int n) {
    co_return co_await rx.wait_for([n](const int& v) { return v >= n; });
}

// Records true for each change it observes and a final false once the writer is gone, so the
// vector's last element is false.
asio::awaitable<std::vector<bool>> count_changes(watch::Receiver<int> rx) {
    std::vector<bool> out;
    for (;;) {
        bool changed = co_await rx.changed();
        out.push_back(changed);
        if (!changed) break;
    }
    co_return out;
}

// The waiter wants a value of at least 3. Sends of 1, 2, 3 end with 3, while 1, 2 and a dropped
// writer end with nullopt; a 9 sent just before the drop must still count.
TEST(AsyncWatch, WaitForAndWriterGone) {
    const struct {
        const char* name;
        int initial;
        std::vector<int> sends;
        bool drop_writer;
        std::optional<int> expected;
    } cases[] = {
        {"already true", 5, {}, false, 5},
        {"true after sends", 0, {1, 2, 3}, false, 3},
        {"writer gone, never true", 0, {1, 2}, true, std::nullopt},
        {"writer gone after a true value", 0, {9}, true, 9},
    };
    auto rt = make_sync_runtime();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [tx0, rx] = watch::channel<int>(c.initial);
        auto tx = std::make_unique<watch::Sender<int>>(std::move(tx0));
        auto h = spawn(rt->executor(), wait_at_least(rx, 3));
        std::this_thread::sleep_for(5ms);
        for (int v : c.sends) {
            tx->send(v);
            // The pause lets the waiter look at a value before the next one replaces it.
            std::this_thread::sleep_for(1ms);
        }
        if (c.drop_writer) tx.reset();
        // When the writer is kept, it is still alive here, so the wait can have ended through the
        // value alone.
        auto r = rt->block_on(h.join());
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, c.expected);
        EXPECT_EQ(rx.has_writer(), !c.drop_writer);
    }
}

TEST(AsyncWatch, ChangedSeesLatestAndEndsWithWriter) {
    auto rt = make_sync_runtime();
    auto [tx, rx] = watch::channel<int>(0);
    auto reader2 = rx;  // copies read independently
    auto h = spawn(rt->executor(), count_changes(rx));
    std::this_thread::sleep_for(5ms);
    tx.send_modify([](int& v) { v += 10; });
    // borrow() reads the new value, 0 + 10, without marking it seen, so has_changed() stays true
    // until borrow_and_update().
    EXPECT_EQ(reader2.borrow(), 10);
    EXPECT_TRUE(reader2.has_changed());
    EXPECT_EQ(reader2.borrow_and_update(), 10);
    EXPECT_FALSE(reader2.has_changed());
    // Lets the spawned reader record the change before the writer goes away, so that the two
    // events show up as true and then false.
    std::this_thread::sleep_for(5ms);
    { auto gone = std::move(tx); }
    auto r = rt->block_on(h.join());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, (std::vector<bool>{true, false}));
    EXPECT_FALSE(reader2.has_writer());
}

// ---------------------------------------------------------------------------------------------------
// Notify

asio::awaitable<void> wait_notified(std::shared_ptr<Notify> n, std::shared_ptr<std::atomic<int>> woke) {
    co_await n->notified();
    woke->fetch_add(1);
}

asio::awaitable<bool> wait_notified_for(std::shared_ptr<Notify> n, Duration d) { co_return co_await with_timeout(d, n->notified()); }

TEST(AsyncNotify, WakesCurrentWaitersAndStoresNoPermit) {
    auto rt = make_sync_runtime();
    auto n = std::make_shared<Notify>();
    auto woke = std::make_shared<std::atomic<int>>(0);
    std::vector<JoinHandle<void>> hs;
    // All five must be parked before the notification, hence the 20 ms pause and the check that
    // none has woken yet.
    for (int i = 0; i < 5; ++i) hs.push_back(spawn(rt->executor(), wait_notified(n, woke)));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(woke->load(), 0);
    n->notify_waiters();
    for (auto& h : hs) EXPECT_TRUE(rt->block_on(h.join()).has_value());
    EXPECT_EQ(woke->load(), 5);
    // Nothing is stored for a later waiter.
    n->notify_waiters();
    // The result is false on timeout: the second notification found no waiter and must not satisfy
    // one that arrives later.
    EXPECT_FALSE(rt->block_on(wait_notified_for(n, 20ms)));
}

asio::awaitable<void> wait_ticket(std::shared_ptr<Notify> n, Notify::Ticket t) { co_await n->wait(t); }

// The "register, check the flag, wait" loop used for shutdown signals.
asio::awaitable<void> wait_for_flag(std::shared_ptr<Notify> n, std::shared_ptr<std::atomic<bool>> flag) {
    for (;;) {
        // The ticket has to be taken before the flag is read. A notification that falls between
        // the read and the wait then belongs to the ticket and ends the wait; with the order
        // reversed it could be missed.
        auto ticket = n->prepare();
        if (flag->load()) co_return;
        co_await n->wait(ticket);
    }
}

TEST(AsyncNotify, PrepareClosesTheRace) {
    auto rt = make_sync_runtime();
    {
        SCOPED_TRACE("notified between prepare and wait");
        auto n = std::make_shared<Notify>();
        auto ticket = n->prepare();
        n->notify_waiters();
        // The notification came after prepare() but before this wait, so the wait must end at once
        // instead of using up its second.
        auto r = rt->block_on(with_timeout(1s, wait_ticket(n, ticket)));
        EXPECT_TRUE(r);
    }
    {
        SCOPED_TRACE("flag set and notified from another thread, many rounds");
        for (int round = 0; round < 300; ++round) {
            auto n = std::make_shared<Notify>();
            auto flag = std::make_shared<std::atomic<bool>>(false);
            auto h = spawn(rt->executor(), wait_for_flag(n, flag));
            std::thread setter([&] {
                // Two rounds out of three yield first, which varies where the store lands relative
                // to the waiter's steps.
                if (round % 3) std::this_thread::yield();
                // The flag is stored before the notification. The other way round, a woken waiter
                // could read false and wait again with no further notification to come.
                flag->store(true);
                n->notify_waiters();
            });
            auto r = rt->block_on(with_timeout(5s, h.join()));
            // Joined before the assertion, because a failed ASSERT returns at once and the thread
            // still refers to this round's locals.
            setter.join();
            ASSERT_TRUE(r.has_value()) << "round " << round << " missed the notification";
        }
    }
}

// ---------------------------------------------------------------------------------------------------
// Semaphore

struct Critical {
    // Tasks currently holding a permit; max_inside keeps the highest value seen and done counts
    // tasks that finished all their rounds.
    std::atomic<int> inside{0};
    std::atomic<int> max_inside{0};
    std::atomic<int> done{0};
};

asio::awaitable<void> locked_work(std::shared_ptr<Semaphore> sem, std::shared_ptr<Critical> c) {
    for (int i = 0; i < 5; ++i) {
        auto permit = co_await sem->acquire();
        int now = c->inside.fetch_add(1) + 1;
        int prev = c->max_inside.load();
        // Raises the maximum without a lock. A failed exchange reloads prev, so the loop ends once
        // the stored value is at least now: with now 2 and prev 1 it writes 2, but if another task
        // wrote 3 meanwhile it stops.
        while (now > prev && !c->max_inside.compare_exchange_weak(prev, now)) {
        }
        co_await sleep(200us);  // held across an await
        // Leaves the count before the permit is released at the end of the iteration. Otherwise
        // the next holder could enter first and push the maximum over the limit.
        c->inside.fetch_sub(1);
    }
    c->done.fetch_add(1);
}

TEST(AsyncSemaphore, LimitsHoldersAcrossAwaits) {
    const struct {
        std::size_t permits;
    } cases[] = {{1}, {3}};
    auto rt = make_sync_runtime();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.permits);
        auto sem = std::make_shared<Semaphore>(c.permits);
        auto crit = std::make_shared<Critical>();
        std::vector<JoinHandle<void>> hs;
        for (int i = 0; i < 10; ++i) hs.push_back(spawn(rt->executor(), locked_work(sem, crit)));
        for (auto& h : hs) EXPECT_TRUE(rt->block_on(h.join()).has_value());
        EXPECT_EQ(crit->done.load(), 10);
        // Equality checks both directions: more holders would break the limit, and fewer would
        // mean that ten competing tasks never used all the permits.
        EXPECT_EQ(crit->max_inside.load(), static_cast<int>(c.permits));
        EXPECT_EQ(sem->available_permits(), c.permits);
    }
}

asio::awaitable<int> take_permit(std::shared_ptr<Semaphore> sem, int id) {
    auto permit = co_await sem->acquire();
    co_return id;
}

// Two waiters queue behind a held permit and the first is aborted. The released permit must go to
// the second instead of being lost on the dead waiter.
TEST(AsyncSemaphore, TryAcquireAndCancelledWaiterLosesNoPermit) {
    auto rt = make_sync_runtime();
    auto sem = std::make_shared<Semaphore>(1);
    auto held = sem->try_acquire();
    ASSERT_TRUE(held.has_value());
    EXPECT_FALSE(sem->try_acquire().has_value());
    auto a = spawn(rt->executor(), take_permit(sem, 1));
    // The pauses let task 1 queue before task 2, so the aborted waiter is the one at the front.
    std::this_thread::sleep_for(5ms);
    auto b = spawn(rt->executor(), take_permit(sem, 2));
    std::this_thread::sleep_for(5ms);
    a.abort();
    auto ra = rt->block_on(a.join());
    ASSERT_FALSE(ra.has_value());
    EXPECT_TRUE(ra.error().is_aborted());
    held->release();
    auto rb = rt->block_on(b.join());
    ASSERT_TRUE(rb.has_value());
    EXPECT_EQ(*rb, 2);
    // The permit lived in the finished coroutine, so it must be back by now.
    EXPECT_EQ(sem->available_permits(), 1u);
    EXPECT_TRUE(sem->try_acquire().has_value());
}

}  // namespace
}  // namespace kiv::rt
