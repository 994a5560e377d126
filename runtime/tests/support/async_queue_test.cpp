/*
 * Checks the bounded and unbounded multi-producer queues from coroutines and from plain threads.
 * The tests share one pattern: a runtime is built, the receiving or sending end is moved into a
 * task or thread, and the other end is driven until the queue closes. Closing follows from
 * ownership, since a receive loop ends once the last sender is destroyed or the receiver is
 * closed, and buffered items must come out first. For that reason the tests control exactly where
 * each end is moved and destroyed.
 */
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/runtime.hpp"
#include "support/sync.hpp"

namespace kiv::rt {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<Runtime> make_queue_runtime(std::size_t workers = 4) {
    auto rt = Runtime::build(workers);
    EXPECT_TRUE(rt.has_value());
    return std::move(*rt);
}

// Borrows the receiver, so the caller must keep it alive until the coroutine has finished. The
// loop ends only on an empty optional, so a queue that never closes would hang here.
asio::awaitable<std::vector<int>> drain(mpsc::Receiver<int>& rx) {
    std::vector<int> got;
    for (;;) {
        std::optional<int> v = co_await rx.recv();
        if (!v) break;
        got.push_back(*v);
    }
    co_return got;
}

enum class CloseBy { DropSenders, ReceiverClose };

struct BufferedCase {
    const char* name;
    bool bounded;
    CloseBy close_by;
    bool receiver_waiting_first;
};

// Takes the receiver by value so that the coroutine frame owns it. A spawned task needs this,
// because it runs independently of the scope that started it.
asio::awaitable<std::vector<int>> drain_owned(mpsc::Receiver<int> rx) { co_return co_await drain(rx); }

TEST(AsyncQueue, EveryBufferedItemIsDeliveredBeforeClosed) {
    const BufferedCase cases[] = {
        {"bounded, senders dropped", true, CloseBy::DropSenders, false},
        {"unbounded, senders dropped", false, CloseBy::DropSenders, false},
        {"bounded, receiver closed", true, CloseBy::ReceiverClose, false},
        {"unbounded, receiver closed", false, CloseBy::ReceiverClose, false},
        {"bounded, receiver already waiting", true, CloseBy::DropSenders, true},
        {"unbounded, receiver already waiting", false, CloseBy::DropSenders, true},
    };
    auto rt = make_queue_runtime();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both factories return the same pair type, which lets one conditional choose between them
        // and the rest of the loop treat both kinds alike.
        auto [tx, rx] = c.bounded ? mpsc::channel<int>(16) : mpsc::unbounded_channel<int>();
        auto tx2 = tx;  // two senders: closing needs both gone
        if (c.receiver_waiting_first) {
            auto handle = spawn(rt->executor(), drain_owned(std::move(rx)));
            std::this_thread::sleep_for(20ms);  // let it park on the empty queue
            // Odd numbers go through tx and even ones through tx2. The expected 0 to 9 sequence
            // therefore also shows that sends made in turn through different senders keep their
            // overall order.
            for (int i = 0; i < 10; ++i) ASSERT_EQ((i % 2 ? tx : tx2).try_send(i), mpsc::TrySend::Ok);
            { auto gone = std::move(tx); }
            { auto gone = std::move(tx2); }
            auto got = rt->block_on(handle.join());
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
            continue;
        }
        // Ten items fit into the capacity of 16, so the bounded queue cannot report Full although
        // nobody is reading yet.
        for (int i = 0; i < 10; ++i) ASSERT_EQ((i % 2 ? tx : tx2).try_send(i), mpsc::TrySend::Ok);
        // Moving a sender into a scoped local destroys it at the closing brace. Both must go,
        // since one surviving sender would keep the queue open and leave drain() waiting.
        if (c.close_by == CloseBy::DropSenders) {
            { auto gone = std::move(tx); }
            { auto gone = std::move(tx2); }
        } else {
            // Closing from the receiving side refuses new items at once but keeps those already
            // buffered. The value 99 must be rejected, and the drain below must still return all
            // ten earlier items, even though both senders are alive.
            rx.close();
            EXPECT_EQ(tx.try_send(99), mpsc::TrySend::Closed);
        }
        auto got = rt->block_on(drain(rx));
        EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    }
}

// Each case makes a number of sends and checks only the result of the last one. With capacity 3
// and four sends, values 0 to 2 fill the queue and the fourth send returns Full.
TEST(AsyncQueue, TrySendReportsFullAndClosed) {
    struct Case {
        const char* name;
        std::size_t capacity;  // 0: unbounded
        int sends;
        mpsc::TrySend last;
        bool drop_receiver;
        bool close_receiver;
    };
    const Case cases[] = {
        {"room left", 3, 3, mpsc::TrySend::Ok, false, false},
        {"bounded full", 3, 4, mpsc::TrySend::Full, false, false},
        {"unbounded never full", 0, 1000, mpsc::TrySend::Ok, false, false},
        {"receiver dropped", 3, 1, mpsc::TrySend::Closed, true, false},
        {"receiver closed", 3, 1, mpsc::TrySend::Closed, false, true},
        {"full queue, receiver dropped", 1, 2, mpsc::TrySend::Closed, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [tx, rx] = c.capacity ? mpsc::channel<int>(c.capacity) : mpsc::unbounded_channel<int>();
        // Fills the queue before the receiver goes, for the case that needs it. With capacity 1
        // and two sends, value 0 is stored here and value 1 is sent after the drop, which must
        // give Closed although the queue was full.
        if (c.drop_receiver && c.sends > 1) {
            for (int i = 0; i < c.sends - 1; ++i) ASSERT_EQ(tx.try_send(i), mpsc::TrySend::Ok);
        }
        if (c.drop_receiver) {
            auto gone = std::move(rx);
        }
        if (c.close_receiver) rx.close();
        mpsc::TrySend last = mpsc::TrySend::Ok;
        // When the receiver is dropped, only the final send is left to make here, since the
        // earlier ones were done above. For a single send this starts at 0 and the block above was
        // skipped.
        int start = c.drop_receiver ? c.sends - 1 : 0;
        for (int i = start; i < c.sends; ++i) last = tx.try_send(i);
        EXPECT_EQ(last, c.last);
        // A full queue is not a closed one: is_closed() must stay false in the Full case.
        EXPECT_EQ(tx.is_closed(), c.drop_receiver || c.close_receiver);
    }
}

// Producers on plain threads and in tasks; the consumer checks that each producer's items arrive in order
// and that "closed" comes only after every item.
enum class Producer { ThreadBlockingSend, ThreadTrySendUnbounded, TaskAsyncSend };

// A refused send becomes an exception, so it shows up as a failed join in the test instead of
// passing unnoticed.
asio::awaitable<void> produce_async(mpsc::Sender<std::pair<int, int>> tx, int id, int n) {
    for (int i = 0; i < n; ++i) {
        bool ok = co_await tx.send({id, i});
        if (!ok) throw std::runtime_error("send failed");
    }
}

// Groups the items by producer id. Items of different producers may interleave in any way, so only
// the order within one group is meaningful.
asio::awaitable<std::map<int, std::vector<int>>> consume(mpsc::Receiver<std::pair<int, int>> rx) {
    std::map<int, std::vector<int>> got;
    for (;;) {
        auto v = co_await rx.recv();
        if (!v) break;
        got[v->first].push_back(v->second);
    }
    co_return got;
}

TEST(AsyncQueue, ManyProducersKeepPerProducerOrder) {
    const struct {
        const char* name;
        Producer producer;
    } cases[] = {
        {"threads, bounded blocking_send", Producer::ThreadBlockingSend},
        {"threads, unbounded try_send", Producer::ThreadTrySendUnbounded},
        {"tasks, bounded async send", Producer::TaskAsyncSend},
    };
    constexpr int kProducers = 8;
    constexpr int kItems = 2000;
    auto rt = make_queue_runtime();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A capacity of 4 against 16000 items makes the bounded producers wait for room again and
        // again. The unbounded queue is used for try_send because a bounded one could answer Full.
        auto [tx, rx] = c.producer == Producer::ThreadTrySendUnbounded ? mpsc::unbounded_channel<std::pair<int, int>>()
                                                                       : mpsc::channel<std::pair<int, int>>(4);
        auto consumer = spawn(rt->executor(), consume(std::move(rx)));
        std::vector<std::thread> threads;
        std::vector<JoinHandle<void>> tasks;
        for (int p = 0; p < kProducers; ++p) {
            // Each producer owns its own copy of the sender and destroys it when it ends. The
            // original is dropped after the loop; otherwise the consumer would never see the queue
            // close.
            auto my_tx = tx;
            switch (c.producer) {
            case Producer::ThreadBlockingSend:
                threads.emplace_back([my_tx = std::move(my_tx), p]() mutable {
                    for (int i = 0; i < kItems; ++i) ASSERT_TRUE(my_tx.blocking_send({p, i}));
                });
                break;
            case Producer::ThreadTrySendUnbounded:
                threads.emplace_back([my_tx = std::move(my_tx), p]() mutable {
                    for (int i = 0; i < kItems; ++i) ASSERT_EQ(my_tx.try_send({p, i}), mpsc::TrySend::Ok);
                });
                break;
            case Producer::TaskAsyncSend:
                tasks.push_back(spawn(rt->executor(), produce_async(std::move(my_tx), p, kItems)));
                break;
            }
        }
        { auto gone = std::move(tx); }
        // Joining before the consumer is awaited cannot deadlock, since the consumer is already
        // running on the runtime and keeps making room.
        for (auto& t : threads) t.join();
        auto got = rt->block_on(consumer.join());
        ASSERT_TRUE(got.has_value());
        ASSERT_EQ(got->size(), static_cast<std::size_t>(kProducers));
        std::vector<int> expected(kItems);
        for (int i = 0; i < kItems; ++i) expected[i] = i;
        for (const auto& [p, items] : *got) EXPECT_EQ(items, expected) << "producer " << p;
        // The result is checked only now because the consumer's end already means that the tasks
        // have given up their senders. A failed send would appear here as a missing value.
        for (auto& t : tasks) EXPECT_TRUE(rt->block_on(t.join()).has_value());
    }
}

// Owns the sender, so the queue closes when this coroutine ends, and that ends the reader's loop.
asio::awaitable<void> produce_slowly(mpsc::Sender<int> tx, int n) {
    for (int i = 0; i < n; ++i) {
        co_await sleep(1ms);
        co_await tx.send(i);
    }
}

TEST(AsyncQueue, BlockingRecvFromPlainThread) {
    auto rt = make_queue_runtime();
    auto [tx, rx] = mpsc::channel<int>(2);
    std::vector<int> got;
    std::thread consumer([&, rx = std::move(rx)]() mutable {
        while (auto v = rx.blocking_recv()) got.push_back(*v);
    });
    spawn_detached(rt->executor(), produce_slowly(std::move(tx), 20), "producer");
    // The thread writes to got without a lock. Joining first is what makes reading it below free
    // of a data race.
    consumer.join();
    ASSERT_EQ(got.size(), 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(got[i], i);
}

// Counts finished sends, whether accepted or refused, so the test can see from outside how far the
// coroutine has got. The sender dies with the frame.
asio::awaitable<std::vector<std::string>> send_three(mpsc::Sender<int> tx, std::shared_ptr<std::atomic<int>> sent) {
    std::vector<std::string> log;
    for (int i = 0; i < 3; ++i) {
        bool ok = co_await tx.send(i);
        log.push_back(ok ? "ok" : "closed");
        sent->fetch_add(1);
    }
    co_return log;
}

TEST(AsyncQueue, SendWaitsForRoomAndFailsWhenReceiverGoes) {
    auto rt = make_queue_runtime();
    {
        SCOPED_TRACE("room made by the receiver");
        auto [tx, rx] = mpsc::channel<int>(1);
        auto sent = std::make_shared<std::atomic<int>>(0);
        auto h = spawn(rt->executor(), send_three(std::move(tx), sent));
        std::this_thread::sleep_for(30ms);
        EXPECT_EQ(sent->load(), 1);  // the second send waits for room
        // Taking 0 makes room for the waiting send of 1, and taking 1 does the same for 2. The
        // blocking calls need no further sleeps.
        EXPECT_EQ(rx.blocking_recv(), 0);
        EXPECT_EQ(rx.blocking_recv(), 1);
        EXPECT_EQ(rx.blocking_recv(), 2);
        auto log = rt->block_on(h.join());
        ASSERT_TRUE(log.has_value());
        EXPECT_EQ(*log, (std::vector<std::string>{"ok", "ok", "ok"}));
        // The finished task took the only sender with it, so the emptied queue now reports closed.
        EXPECT_EQ(rx.blocking_recv(), std::nullopt);
    }
    {
        SCOPED_TRACE("receiver dropped while a send waits");
        auto [tx, rx] = mpsc::channel<int>(1);
        auto sent = std::make_shared<std::atomic<int>>(0);
        auto h = spawn(rt->executor(), send_three(std::move(tx), sent));
        std::this_thread::sleep_for(30ms);
        { auto gone = std::move(rx); }
        auto log = rt->block_on(h.join());
        ASSERT_TRUE(log.has_value());
        // The first send was buffered before the drop and counts as accepted, although nobody read
        // it. The second was waiting and is woken with a failure, and the third fails because the
        // receiver is already gone.
        EXPECT_EQ(*log, (std::vector<std::string>{"ok", "closed", "closed"}));
    }
}

// Shares the receiver with the test, which has to go on using it after this task has been aborted.
asio::awaitable<std::optional<int>> recv_one(std::shared_ptr<mpsc::Receiver<int>> rx) { co_return co_await rx->recv(); }

asio::awaitable<std::vector<std::optional<int>>> recv_with_timeouts(std::shared_ptr<mpsc::Receiver<int>> rx) {
    std::vector<std::optional<int>> out;
    for (int i = 0; i < 3; ++i) {
        auto r = co_await with_timeout(10ms, rx->recv());
        // The result has two layers: the outer optional is empty on a time-out, the inner one when
        // the queue is closed. Both are flattened to empty, as the caller only collects items.
        out.push_back(r ? *r : std::optional<int>());
    }
    co_return out;
}

TEST(AsyncQueue, CancelledRecvLosesNothing) {
    auto rt = make_queue_runtime();
    {
        SCOPED_TRACE("aborted task");
        auto [tx, rx0] = mpsc::channel<int>(4);
        auto rx = std::make_shared<mpsc::Receiver<int>>(std::move(rx0));
        auto h = spawn(rt->executor(), recv_one(rx));
        std::this_thread::sleep_for(20ms);
        h.abort();
        auto r = rt->block_on(h.join());
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().is_aborted());
        ASSERT_EQ(tx.try_send(7), mpsc::TrySend::Ok);
        // The aborted receive must not leave a waiter behind that swallows the next item, so 7 has
        // to be still in the queue.
        EXPECT_EQ(rx->try_recv(), 7);
    }
    {
        SCOPED_TRACE("time-outs between items");
        auto [tx, rx0] = mpsc::unbounded_channel<int>();
        auto rx = std::make_shared<mpsc::Receiver<int>>(std::move(rx0));
        // Items are sent while recv() calls keep timing out; each must come out exactly once.
        std::thread feeder([&, tx = std::move(tx)]() mutable {
            for (int i = 0; i < 200; ++i) {
                tx.try_send(i);
                // Pauses run through 300, 1800, 3300, 4800 and 6300 microseconds, so items arrive
                // at shifting moments relative to the 10 ms limit. All 200 take at least 660 ms.
                std::this_thread::sleep_for(std::chrono::microseconds(300 + (i % 5) * 1500));
            }
        });
        std::vector<int> got;
        // A lost item would keep the count below 200 forever. The deadline turns that into a
        // failed size check.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (got.size() < 200 && std::chrono::steady_clock::now() < deadline) {
            auto batch = rt->block_on(recv_with_timeouts(rx));
            for (auto& v : batch)
                if (v) got.push_back(*v);
        }
        // Joins before the assertions, because a failing ASSERT returns from the test and
        // destroying a joinable thread ends the process.
        feeder.join();
        ASSERT_EQ(got.size(), 200u);
        for (int i = 0; i < 200; ++i) ASSERT_EQ(got[i], i);
        EXPECT_EQ(rx->try_recv(), std::nullopt);
    }
}

}  // namespace
}  // namespace kiv::rt
