/*
 * Exercises the coroutine runtime: blocking on a coroutine, time limits, join handles, aborts, the
 * blocking pool, the single-threaded lane and shutdown. Small coroutines with a known outcome (a
 * value, an exception or a very long sleep) are started in different ways, and the test thread
 * collects the outcome through block_on(). Long sleeps paired with much shorter elapsed-time
 * bounds show that cancellation really interrupts the work. Where a task and the test thread run
 * side by side, flags, latches or short sleeps bring them to the intended point first.
 */
#include <atomic>
#include <chrono>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/runtime.hpp"
#include "support/sync.hpp"
#include "support/thread.hpp"
#include "harness/stderr_capture.hpp"
#include "harness/test_runtime.hpp"

namespace kiv::rt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using test::make_runtime;

asio::awaitable<int> answer() {
    co_await sleep(1ms);
    co_return 42;
}

asio::awaitable<int> boom() {
    co_await sleep(1ms);
    throw std::runtime_error("boom");
}

asio::awaitable<std::string> worker_name() {
    co_await sleep(1ms);
    co_return current_thread_name();
}

// The coroutine runs on a worker even when a plain thread waits for it, as the thread name shows.
// An exception from it is rethrown to the waiting caller.
TEST(AsyncRuntime, BlockOnGivesValueOrRethrows) {
    auto rt = make_runtime();
    EXPECT_EQ(current(), rt.get());
    EXPECT_EQ(rt->block_on(answer()), 42);
    EXPECT_THROW(rt->block_on(boom()), std::runtime_error);
    EXPECT_EQ(rt->block_on(worker_name()), "kiv-rt-worker");
    auto dflt = Runtime::build();
    ASSERT_TRUE(dflt.has_value());
    EXPECT_GE((*dflt)->worker_count(), 2u);
    dflt->reset();
    // The first runtime is still alive here, yet current() is null: the second build took over
    // that role, and its end does not give it back.
    EXPECT_EQ(current(), nullptr);
}

asio::awaitable<std::optional<int>> answer_within(Duration d) { co_return co_await with_timeout(d, answer()); }

asio::awaitable<int> sleep_then(Duration d, int v) {
    co_await sleep(d);
    co_return v;
}

// The 60 s sleep is far beyond the limit passed in, so a result can only come from the time-out.
asio::awaitable<std::optional<int>> slow_within(Duration d) { co_return co_await with_timeout(d, sleep_then(60s, 1)); }

asio::awaitable<std::optional<int>> boom_within(Duration d) { co_return co_await with_timeout(d, boom()); }

TEST(AsyncRuntime, WithTimeout) {
    auto rt = make_runtime();
    {
        SCOPED_TRACE("completes in time");
        EXPECT_EQ(rt->block_on(answer_within(5s)), 42);
    }
    {
        SCOPED_TRACE("times out; the inner operation is cancelled at once");
        auto t0 = Clock::now();
        EXPECT_EQ(rt->block_on(slow_within(20ms)), std::nullopt);
        // The bound is loose enough for a slow machine but far below the 60 s sleep. It would fail
        // if with_timeout() waited for the inner operation to run out.
        EXPECT_LT(Clock::now() - t0, 5s);
    }
    {
        SCOPED_TRACE("an exception ends it first");
        auto t0 = Clock::now();
        // The exception passes through instead of turning into an empty optional, and the
        // remaining part of the 30 s limit is not waited for.
        EXPECT_THROW(rt->block_on(boom_within(30s)), std::runtime_error);
        EXPECT_LT(Clock::now() - t0, 5s);
    }
    {
        SCOPED_TRACE("void operation");
        // With no value to carry, the result is a plain bool: true for completed, false for timed
        // out.
        EXPECT_TRUE(rt->block_on(with_timeout(5s, sleep(1ms))));
        EXPECT_FALSE(rt->block_on(with_timeout(10ms, sleep(60s))));
    }
}

asio::awaitable<void> long_sleep(std::shared_ptr<std::atomic<bool>> started) {
    started->store(true);
    co_await sleep(60s);
}

TEST(AsyncRuntime, JoinHandleResults) {
    auto rt = make_runtime();
    {
        SCOPED_TRACE("value");
        auto h = spawn(rt->executor(), answer());
        auto r = rt->block_on(h.join());
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, 42);
        EXPECT_TRUE(h.is_finished());
    }
    {
        SCOPED_TRACE("panic");
        // Capturing starts before the spawn so that the panic line cannot slip past. The text is
        // taken right after the join, which means the line must be written before the join reports
        // its result.
        testing::internal::CaptureStderr();
        auto h = spawn(answer());  // on the current runtime
        auto p = spawn(boom());
        auto r = rt->block_on(p.join());
        std::string err = kiv::test::captured_stderr();
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().is_panic());
        EXPECT_EQ(r.error().message, "boom");
        EXPECT_THAT(err, testing::HasSubstr("task panicked: boom"));
        // The other task is unaffected by its neighbour's panic and still yields its value.
        EXPECT_EQ(*rt->block_on(h.join()), 42);
    }
    {
        SCOPED_TRACE("abort from another thread cancels a sleeping task");
        auto started = std::make_shared<std::atomic<bool>>(false);
        auto h = spawn(rt->executor(), long_sleep(started));
        while (!started->load()) std::this_thread::yield();
        // The flag is set just before the sleep begins. The short pause makes it likely that the
        // task is really suspended when the abort arrives.
        std::this_thread::sleep_for(5ms);
        EXPECT_FALSE(h.is_finished());
        auto t0 = Clock::now();
        std::thread([&] { h.abort(); }).join();
        auto r = rt->block_on(h.join());
        EXPECT_LT(Clock::now() - t0, 5s);
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().is_aborted());
        EXPECT_TRUE(h.is_finished());
        h.abort();  // no effect once finished
    }
    {
        SCOPED_TRACE("abort after completion keeps the value");
        // Waits until the task is known to be finished, so the abort below comes too late and must
        // not replace the stored 42 with an error.
        auto h = spawn(rt->executor(), answer());
        while (!h.is_finished()) std::this_thread::sleep_for(1ms);
        h.abort();
        EXPECT_EQ(*rt->block_on(h.join()), 42);
    }
}

asio::awaitable<void> reply_later(oneshot::Sender<int> tx) {
    co_await sleep(10ms);
    tx.send(7);
}

TEST(AsyncRuntime, DroppedHandleDetachesAndDetachedPanicIsLogged) {
    auto rt = make_runtime();
    // The handle dies at the end of the next scope while the task still sleeps for 10 ms.
    // Receiving 7 shows that dropping a handle lets the task go on rather than aborting it.
    auto [tx, rx] = oneshot::channel<int>();
    { auto dropped = spawn(rt->executor(), reply_later(std::move(tx))); }
    EXPECT_EQ(rx.blocking_recv(), 7);

    kiv::test::StderrCapture err;
    auto [tx2, rx2] = oneshot::channel<int>();
    // The sender is passed as a parameter, not captured. Parameters are stored in the coroutine
    // frame, whereas captures live in the lambda object, which is destroyed at the end of this
    // statement while the task is still running.
    spawn_detached(
        [](oneshot::Sender<int> t) -> asio::awaitable<void> {
            co_await sleep(1ms);
            t.send(1);
            throw std::runtime_error("detached boom");
        }(std::move(tx2)),
        "worker-x");
    EXPECT_EQ(rx2.blocking_recv(), 1);
    // The task goes on after the value was sent: its panic is logged a moment later.
    EXPECT_TRUE(err.wait_for("task 'worker-x' panicked: detached boom")) << err.text();
}

asio::awaitable<std::pair<int, bool>> blocking_answer() {
    auto ex = co_await asio::this_coro::executor;
    // The job reports -1 if it runs on a thread that does not belong to the blocking pool, so the
    // expected 42 checks the place as well as the value.
    int v = co_await spawn_blocking([] {
        std::this_thread::sleep_for(2ms);
        return current_thread_name() == "kiv-rt-blocking" ? 42 : -1;
    });
    // Resumed on the task's own strand.
    using Strand = asio::strand<asio::io_context::executor_type>;
    // target() gives null when the executor is of another type, so that is tested before asking
    // the strand whether this thread is running in it.
    bool on_strand = ex.target<Strand>() && ex.target<Strand>()->running_in_this_thread();
    co_return std::make_pair(v, on_strand);
}

asio::awaitable<int> blocking_throws() {
    co_return co_await spawn_blocking([]() -> int { throw std::runtime_error("pool boom"); });
}

TEST(AsyncRuntime, SpawnBlockingResultAndException) {
    auto rt = make_runtime();
    auto h = spawn(rt->executor(), blocking_answer());
    auto r = rt->block_on(h.join());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->first, 42);
    EXPECT_TRUE(r->second);
    EXPECT_THROW(
        {
            try {
                // The message is checked in an inner handler, which then rethrows so that
                // EXPECT_THROW still sees the exception.
                rt->block_on(blocking_throws());
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "pool boom");
                throw;
            }
        },
        std::runtime_error);

    // The failing job is logged and the pool goes on serving.
    kiv::test::StderrCapture err;
    std::latch ran(1);
    rt->spawn_blocking_detached([] { throw std::runtime_error("detached job"); });
    rt->spawn_blocking_detached([&] { ran.count_down(); });
    // The latch only tells that the second job ran. The log line of the first may come later and
    // is waited for separately.
    ran.wait();
    EXPECT_TRUE(err.wait_for("blocking task panicked: detached job")) << err.text();
}

asio::awaitable<int> small_blocking_job() {
    co_return co_await spawn_blocking([] { return 7; });
}

// Twenty jobs block on the latch, so the small job can only run if the pool adds a thread for it:
// 20 + 1 gives the expected minimum of 21. A pool of fixed size below that would run into the 10 s
// limit.
TEST(AsyncRuntime, ElasticPoolDoesNotStarveBehindLongJobs) {
    auto rt = make_runtime(2, 50ms);
    std::latch release(1);
    std::atomic<int> finished{0};
    for (int i = 0; i < 20; ++i)
        rt->spawn_blocking_detached([&] {
            release.wait();
            finished.fetch_add(1);
        });
    // The checks before the release do not return on failure. Leaving the test early would keep
    // the twenty jobs waiting on a latch that is never counted down.
    auto r = rt->block_on(with_timeout(10s, small_blocking_job()));
    EXPECT_EQ(r, 7);
    EXPECT_GE(rt->blocking_threads(), 21u);
    release.count_down();
    // Idle threads retire after the keep-alive.
    auto deadline = Clock::now() + 10s;
    while (rt->blocking_threads() > 0 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    // The jobs use the latch and the counter by reference, so they must all have finished before
    // these locals go away.
    EXPECT_EQ(finished.load(), 20);
    EXPECT_EQ(rt->blocking_threads(), 0u);
    // And it grows again afterwards.
    EXPECT_EQ(rt->block_on(small_blocking_job()), 7);
}

// Tasks that never finish, each holding a Sender of a queue read by a plain thread.
asio::awaitable<void> hold_sender_on_notify(mpsc::Sender<int> tx, std::shared_ptr<Notify> never) {
    // Sending before parking gives the reader one item, which later proves that the task had
    // really started and was not merely discarded unstarted.
    tx.try_send(1);
    co_await never->notified();
}

asio::awaitable<void> hold_sender_on_sleep(mpsc::Sender<int> tx) {
    tx.try_send(1);
    co_await sleep(3600s);
}

asio::awaitable<void> hold_sender_on_own_recv(mpsc::Sender<int> tx, mpsc::Receiver<int> own) {
    tx.try_send(1);
    co_await own.recv();
}

// Owns the handle of another parked task, so the two form a chain that must be released as a
// whole.
asio::awaitable<void> hold_sender_on_join(mpsc::Sender<int> tx, JoinHandle<void> other) {
    tx.try_send(1);
    co_await other.join();
}

// Destroying the runtime must also destroy the frames of suspended tasks, because their senders
// keep the outside reader blocked. Four ways of being parked are tried on both the workers and the
// lane, eight runs in all.
TEST(AsyncRuntime, DroppingTheRuntimeReleasesPendingTasks) {
    enum class Park { Notify, Sleep, OwnQueue, Join };
    const struct {
        const char* name;
        Park park;
    } cases[] = {
        {"parked on a notification", Park::Notify},
        {"parked on a timer", Park::Sleep},
        {"parked on its own queue", Park::OwnQueue},
        {"parked on a join of a parked task", Park::Join},
    };
    for (const bool lane : {false, true})
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (lane ? ", on the lane" : ", on the workers"));
        auto rt = make_runtime();
        const auto ex = lane ? rt->lane_executor() : rt->executor();
        auto [tx, rx] = mpsc::unbounded_channel<int>();
        // The test holds its own reference too, so the notification object outlives the task and
        // its destruction cannot be what wakes it.
        auto never = std::make_shared<Notify>();
        auto [own_tx, own_rx] = mpsc::channel<int>(1);
        switch (c.park) {
        case Park::Notify:
            spawn_detached(ex, hold_sender_on_notify(std::move(tx), never), "holder");
            break;
        case Park::Sleep:
            spawn_detached(ex, hold_sender_on_sleep(std::move(tx)), "holder");
            break;
        case Park::OwnQueue:
            // The task holds its queue's only sender and receiver: nothing but the drop can end it.
            spawn_detached(ex,
                           [](mpsc::Sender<int> t, [[maybe_unused]] mpsc::Sender<int> keep, mpsc::Receiver<int> own) -> asio::awaitable<void> {
                               co_await hold_sender_on_own_recv(std::move(t), std::move(own));
                           }(std::move(tx), std::move(own_tx), std::move(own_rx)),
                           "holder");
            break;
        case Park::Join: {
            // The inner task gets a copy of the sender and the outer one the original. The reader
            // therefore ends only if both frames are destroyed.
            auto inner = spawn(ex, hold_sender_on_notify(tx, never));
            spawn_detached(ex, hold_sender_on_join(std::move(tx), std::move(inner)), "holder");
            break;
        }
        }
        // The reader writes last without synchronisation, so it may be read only after the join.
        // The closed flag is checked while the thread is running and has to be atomic.
        std::optional<int> last;
        std::atomic<bool> closed{false};
        std::thread reader([&, rx = std::move(rx)]() mutable {
            while (auto v = rx.blocking_recv()) last = v;
            closed.store(true);
        });
        std::this_thread::sleep_for(20ms);
        // The queue must still be open here; otherwise the holder ended by itself and the reset
        // below would prove nothing.
        EXPECT_FALSE(closed.load());
        // If any sender survived this, the join on the next line would never return.
        rt.reset();
        reader.join();
        EXPECT_TRUE(closed.load());
        EXPECT_EQ(last, 1);
    }
}

TEST(AsyncRuntime, BlockOnFromWorkerIsRefused) {
    auto rt = make_runtime();
    auto r = rt->block_on(spawn_blocking([] { return 0; }));
    EXPECT_EQ(r, 0);
    // Blocking a worker until another task finishes could stall the very threads that task needs,
    // so block_on() throws a logic_error there. The task turns that into true, and a call that
    // went through would give false.
    auto h = spawn(rt->executor(), [](Runtime* self) -> asio::awaitable<bool> {
        try {
            self->block_on(answer());
        } catch (const std::logic_error&) {
            co_return true;
        }
        co_return false;
    }(rt.get()));
    auto refused = rt->block_on(h.join());
    ASSERT_TRUE(refused.has_value());
    EXPECT_TRUE(*refused);
}

// The lane's tasks run on its one thread, talk to the workers' tasks through the toolbox's queues in
// both directions, and may not block on the runtime either.
TEST(AsyncRuntime, TheLaneRunsItsTasksOnItsOwnThread) {
    auto rt = make_runtime();
    // With one slot in each direction the two tasks hand over strictly in turn: the talker waits
    // for each answer before it sends the next number.
    auto [to_lane, lane_rx] = mpsc::channel<int>(1);
    auto [to_worker, worker_rx] = mpsc::channel<std::string>(1);
    auto echo = spawn(rt->lane_executor(), [](mpsc::Receiver<int> rx, mpsc::Sender<std::string> tx,
                                              Runtime* self) -> asio::awaitable<std::string> {
        std::string seen;
        // The loop ends when the talker finishes and its sender is destroyed. Only then is the
        // refused block_on() tried, which is why "refused" comes last in the text.
        while (auto v = co_await rx.recv()) {
            seen += std::to_string(*v) + "@" + current_thread_name() + ";";
            // For an input of 2 the lane records "2@kiv-rt-lane;" and sends back "4", which the
            // talker records with its own thread name.
            co_await tx.send(std::to_string(*v * 2));
        }
        try {
            self->block_on(answer());
        } catch (const std::logic_error&) {
            seen += "refused";
        }
        co_return seen;
    }(std::move(lane_rx), std::move(to_worker), rt.get()));
    auto talk = spawn(rt->executor(), [](mpsc::Sender<int> tx, mpsc::Receiver<std::string> rx) -> asio::awaitable<std::string> {
        std::string answers;
        for (int i = 1; i <= 3; ++i) {
            co_await tx.send(i);
            auto a = co_await rx.recv();
            // A closed answer queue would show up as "-" in the text instead of throwing.
            answers += a.value_or("-") + "@" + current_thread_name() + ";";
        }
        co_return answers;
    }(std::move(to_lane), std::move(worker_rx)));
    auto answers = rt->block_on(talk.join());
    ASSERT_TRUE(answers.has_value());
    EXPECT_EQ(*answers, "2@kiv-rt-worker;4@kiv-rt-worker;6@kiv-rt-worker;");
    auto seen = rt->block_on(echo.join());
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(*seen, "1@kiv-rt-lane;2@kiv-rt-lane;3@kiv-rt-lane;refused");
}

asio::awaitable<int> sleep_then_answer(std::chrono::microseconds d) {
    co_await sleep(d);
    co_return 1;
}

asio::awaitable<int> run_answer_elsewhere(Runtime* self, std::chrono::microseconds d) {
    auto inner = run_on(self->executor(), sleep_then_answer(d));
    co_return co_await std::move(inner);
}

TEST(AsyncRuntime, RunOnGivesValueRethrowsAndForwardsTheWaitersAbort) {
    auto rt = make_runtime();
    auto value = run_on(rt->executor(), answer());
    EXPECT_EQ(rt->block_on(std::move(value)), 42);
    auto failing = run_on(rt->executor(), boom());
    EXPECT_THROW(rt->block_on(std::move(failing)), std::runtime_error);

    // Aborting the waiter aborts the task it waits for.
    auto inner_aborted = std::make_shared<std::atomic<bool>>(false);
    // The coroutine notes that its sleep was cancelled, which arrives as a system_error, and
    // rethrows so that it still ends as a cancelled task.
    auto long_task = [](std::shared_ptr<std::atomic<bool>> flag) -> asio::awaitable<int> {
        try {
            co_await sleep(60s);
        } catch (const boost::system::system_error&) {
            flag->store(true);
            throw;
        }
        co_return 0;
    };
    auto waiter = [](Runtime* self, asio::awaitable<int> task) -> asio::awaitable<int> {
        auto inner = run_on(self->executor(), std::move(task));
        co_return co_await std::move(inner);
    };
    auto h = spawn(rt->executor(), waiter(rt.get(), long_task(inner_aborted)));
    std::this_thread::sleep_for(20ms);
    h.abort();
    auto joined = rt->block_on(h.join());
    ASSERT_FALSE(joined.has_value());
    EXPECT_TRUE(joined.error().is_aborted());
    // The waiter's join may return before the inner task has unwound on its own executor, so the
    // flag is polled for up to 5 s instead of being read once.
    auto until = Clock::now() + 5s;
    while (!inner_aborted->load() && Clock::now() < until) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(inner_aborted->load());
}

TEST(AsyncRuntime, RunOnSurvivesAbortsRacingTheTasksEnd) {
    // An abort landing while the task completes must neither crash nor lose the outcome's form.
    auto rt = make_runtime();
    for (int i = 0; i < 400; ++i) {
        // The task sleeps 0 to 180 microseconds and the abort comes after 0 to 160. As 7 and 5
        // share no factor, the 400 rounds go through all 35 combinations at least 11 times. For i
        // = 13 the task sleeps 180 and the abort is sent after 120.
        auto d = std::chrono::microseconds(i % 7 * 30);
        auto h = spawn(rt->executor(), run_answer_elsewhere(rt.get(), d));
        std::this_thread::sleep_for(std::chrono::microseconds(i % 5 * 40));
        h.abort();
        auto joined = rt->block_on(h.join());
        // Either side may win the race. What must hold is that the result is the full value or an
        // abort, never some other error.
        if (joined) {
            EXPECT_EQ(*joined, 1);
        } else {
            EXPECT_TRUE(joined.error().is_aborted()) << joined.error().message;
        }
    }
}

}  // namespace
}  // namespace kiv::rt
