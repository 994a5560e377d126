// Async synchronisation primitives: multi-producer queues, one-shot replies, a watched value, a
// notification with a generation counter, a semaphore, and a deadline that a queue's receiver waits for
// together with the queue.
//
// Everything here may be used from any thread. A waiting coroutine is resumed through `defer` to its own
// executor and honours cancellation (its wait then ends with operation_aborted). The blocking forms
// (`blocking_recv`, `blocking_send`) are for plain threads and blocking-pool jobs, never for coroutines.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "support/async_waiter.hpp"

namespace kiv::rt {

// ---------------------------------------------------------------------------------------------------
// A deadline for a loop that waits on a queue (`mpsc::Receiver::recv_until`): a read time-out started
// afresh for every item, or the next tick of an interval. Moving it later costs nothing: its one timer
// wakes at the instant it was armed for, finds the deadline moved and sleeps again without resuming the
// waiting task; only moving it earlier re-arms the timer. No timer is created or cancelled per wait.
//
// Used from the owning task's executor only (the timer runs its completions there).
class Deadline {
public:
    using Clock = std::chrono::steady_clock;

    // Not set: a wait on it never times out.
    explicit Deadline(const asio::any_io_executor& ex);
    ~Deadline();
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    void expires_at(Clock::time_point t);
    void expires_after(Clock::duration d) { expires_at(Clock::now() + d); }
    Clock::time_point expiry() const;
    // True once the deadline has passed.
    bool passed() const;

    // Internal (recv_until): files `w` to be woken when the deadline passes; false, without filing it,
    // when it has passed already.
    bool watch(const detail::WaiterPtr& w);
    // Internal: forgets `w` if it is still filed.
    void unwatch(const detail::WaiterPtr& w);

    struct State;

private:
    std::shared_ptr<State> st_;
};

// ---------------------------------------------------------------------------------------------------
// Multi-producer, single-consumer queues with sender counting. When the last Sender is gone the
// receiver still gets every buffered item, then "closed" (nullopt).

namespace mpsc {

enum class TrySend { Ok, Full, Closed };

namespace detail {

using rt::detail::WaiterPtr;

template <typename T>
struct Chan final : rt::detail::WakeForwarder {
    explicit Chan(std::size_t cap) : capacity(cap) {}
    void forward_wake() override { wake_one_sender(); }

    std::mutex mu;
    std::deque<T> buf;
    const std::size_t capacity;
    std::size_t senders = 1;
    bool rx_alive = true;
    bool rx_closed = false;  // receiver gone or closed: no more sends
    WaiterPtr rx_waiter;
    std::deque<WaiterPtr> tx_waiters;
    std::condition_variable items_cv;
    std::condition_variable space_cv;

    // Takes the receiver's waiter after an item was pushed or the last sender left (lock held).
    WaiterPtr take_rx_locked() { return std::exchange(rx_waiter, nullptr); }

    // Wakes the first waiting sender that can still be woken.
    void wake_one_sender() {
        for (;;) {
            WaiterPtr w;
            {
                std::lock_guard lk(mu);
                if (tx_waiters.empty()) return;
                w = std::move(tx_waiters.front());
                tx_waiters.pop_front();
            }
            if (w->wake()) return;
        }
    }
};

}  // namespace detail

template <typename T>
class Receiver;

template <typename T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::Chan<T>> ch) : ch_(std::move(ch)) {}
    Sender(const Sender& o) : ch_(o.ch_) {
        if (ch_) {
            std::lock_guard lk(ch_->mu);
            ++ch_->senders;
        }
    }
    Sender(Sender&& o) noexcept : ch_(std::move(o.ch_)) {}
    Sender& operator=(const Sender& o) {
        if (this != &o) {
            Sender tmp(o);
            *this = std::move(tmp);
        }
        return *this;
    }
    Sender& operator=(Sender&& o) noexcept {
        if (this != &o) {
            release();
            ch_ = std::move(o.ch_);
        }
        return *this;
    }
    ~Sender() { release(); }

    // Never waits: Full when a bounded queue has no room, Closed when the receiver is gone or closed.
    // The value is dropped unless Ok.
    TrySend try_send(T value) {
        if (!ch_) return TrySend::Closed;
        WaiterPtr w;
        {
            std::lock_guard lk(ch_->mu);
            if (ch_->rx_closed) return TrySend::Closed;
            if (ch_->buf.size() >= ch_->capacity) return TrySend::Full;
            ch_->buf.push_back(std::move(value));
            w = ch_->take_rx_locked();
        }
        ch_->items_cv.notify_one();
        if (w) w->wake();
        return TrySend::Ok;
    }

    // Waits for room; false when the receiver is gone or closed (the value is dropped).
    asio::awaitable<bool> send(T value) { return send_impl(ch_, std::move(value)); }

    // Blocks the calling thread until there is room; false when the receiver is gone or closed.
    bool blocking_send(T value) {
        if (!ch_) return false;
        WaiterPtr w;
        {
            std::unique_lock lk(ch_->mu);
            ch_->space_cv.wait(lk, [&] { return ch_->rx_closed || ch_->buf.size() < ch_->capacity; });
            if (ch_->rx_closed) return false;
            ch_->buf.push_back(std::move(value));
            w = ch_->take_rx_locked();
        }
        ch_->items_cv.notify_one();
        if (w) w->wake();
        return true;
    }

    // True when the receiver is gone or closed.
    bool is_closed() const {
        if (!ch_) return true;
        std::lock_guard lk(ch_->mu);
        return ch_->rx_closed;
    }

    explicit operator bool() const { return ch_ != nullptr; }

private:
    using WaiterPtr = detail::WaiterPtr;

    static asio::awaitable<bool> send_impl(std::shared_ptr<detail::Chan<T>> ch, T value) {
        if (!ch) co_return false;
        for (;;) {
            WaiterPtr w;
            {
                std::unique_lock lk(ch->mu);
                if (ch->rx_closed) co_return false;
                if (ch->buf.size() < ch->capacity) {
                    ch->buf.push_back(std::move(value));
                    WaiterPtr rx = ch->take_rx_locked();
                    lk.unlock();
                    ch->items_cv.notify_one();
                    if (rx) rx->wake();
                    co_return true;
                }
                rt::detail::prune(ch->tx_waiters);
                w = rt::detail::make_waiter();
                ch->tx_waiters.push_back(w);
            }
            co_await rt::detail::park(w, ch);
        }
    }

    void release() {
        if (!ch_) return;
        WaiterPtr w;
        bool last = false;
        {
            std::lock_guard lk(ch_->mu);
            last = --ch_->senders == 0;
            if (last) w = ch_->take_rx_locked();
        }
        if (last) ch_->items_cv.notify_all();
        if (w) w->wake();
        ch_.reset();
    }

    std::shared_ptr<detail::Chan<T>> ch_;
};

template <typename T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::Chan<T>> ch) : ch_(std::move(ch)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            release();
            ch_ = std::move(o.ch_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    // The next item; nullopt once the queue is empty and every sender is gone (or after close()).
    asio::awaitable<std::optional<T>> recv() { return recv_impl(ch_); }

    // As recv(), also ending when `deadline` passes first: nullopt for the deadline, else what recv()
    // gives. The queue and the deadline have no priority between them; an item that arrives with the
    // deadline may be received by the next call. `deadline` must outlive the wait.
    asio::awaitable<std::optional<std::optional<T>>> recv_until(Deadline& deadline) {
        return recv_until_impl(ch_, deadline);
    }

    // As recv(), blocking the calling thread.
    std::optional<T> blocking_recv() {
        if (!ch_) return std::nullopt;
        std::optional<T> v;
        {
            std::unique_lock lk(ch_->mu);
            ch_->items_cv.wait(lk, [&] { return !ch_->buf.empty() || ch_->senders == 0 || ch_->rx_closed; });
            if (ch_->buf.empty()) return std::nullopt;
            v.emplace(std::move(ch_->buf.front()));
            ch_->buf.pop_front();
        }
        made_room();
        return v;
    }

    // An item if one is buffered now.
    std::optional<T> try_recv() {
        if (!ch_) return std::nullopt;
        std::optional<T> v;
        {
            std::lock_guard lk(ch_->mu);
            if (ch_->buf.empty()) return std::nullopt;
            v.emplace(std::move(ch_->buf.front()));
            ch_->buf.pop_front();
        }
        made_room();
        return v;
    }

    // Refuses further sends; items already buffered are still received.
    void close() {
        if (!ch_) return;
        std::deque<WaiterPtr> ws;
        {
            std::lock_guard lk(ch_->mu);
            ch_->rx_closed = true;
            ws.swap(ch_->tx_waiters);
        }
        ch_->space_cv.notify_all();
        ch_->items_cv.notify_all();
        for (auto& w : ws) w->wake();
    }

    std::size_t len() const {
        if (!ch_) return 0;
        std::lock_guard lk(ch_->mu);
        return ch_->buf.size();
    }

    explicit operator bool() const { return ch_ != nullptr; }

private:
    using WaiterPtr = detail::WaiterPtr;

    void made_room() {
        if (ch_->capacity == std::numeric_limits<std::size_t>::max()) return;
        ch_->space_cv.notify_one();
        ch_->wake_one_sender();
    }

    // Takes the first buffered item and releases `lk`; a bounded queue then has room for a sender.
    static std::optional<T> pop_locked(detail::Chan<T>& ch, std::unique_lock<std::mutex>& lk) {
        std::optional<T> v(std::move(ch.buf.front()));
        ch.buf.pop_front();
        const bool bounded = ch.capacity != std::numeric_limits<std::size_t>::max();
        lk.unlock();
        if (bounded) {
            ch.space_cv.notify_one();
            ch.wake_one_sender();
        }
        return v;
    }

    static asio::awaitable<std::optional<T>> recv_impl(std::shared_ptr<detail::Chan<T>> ch) {
        if (!ch) co_return std::nullopt;
        for (;;) {
            WaiterPtr w;
            {
                std::unique_lock lk(ch->mu);
                if (!ch->buf.empty()) co_return pop_locked(*ch, lk);
                if (ch->senders == 0 || ch->rx_closed) co_return std::nullopt;
                w = rt::detail::make_waiter();
                ch->rx_waiter = w;
            }
            co_await rt::detail::park(w);
        }
    }

    static asio::awaitable<std::optional<std::optional<T>>> recv_until_impl(std::shared_ptr<detail::Chan<T>> ch,
                                                                            Deadline& deadline) {
        if (!ch) co_return std::optional<T>();
        for (;;) {
            WaiterPtr w = rt::detail::make_waiter();
            {
                std::unique_lock lk(ch->mu);
                if (!ch->buf.empty()) co_return std::optional<std::optional<T>>(pop_locked(*ch, lk));
                if (ch->senders == 0 || ch->rx_closed) co_return std::optional<T>();
                ch->rx_waiter = w;
            }
            // Whichever of the queue and the deadline wakes `w` first; the other finds it spent.
            struct Unfile {
                detail::Chan<T>& ch;
                Deadline& deadline;
                const WaiterPtr& w;
                ~Unfile() {
                    deadline.unwatch(w);
                    std::lock_guard lk(ch.mu);
                    if (ch.rx_waiter == w) ch.rx_waiter = nullptr;
                }
            } unfile{*ch, deadline, w};
            if (!deadline.watch(w)) co_return std::nullopt;
            co_await rt::detail::park(w);
            {
                std::lock_guard lk(ch->mu);
                if (!ch->buf.empty() || ch->senders == 0 || ch->rx_closed) continue;
            }
            if (deadline.passed()) co_return std::nullopt;
        }
    }

    void release() {
        if (!ch_) return;
        std::deque<T> dropped;
        std::deque<WaiterPtr> ws;
        {
            std::lock_guard lk(ch_->mu);
            ch_->rx_alive = false;
            ch_->rx_closed = true;
            dropped.swap(ch_->buf);
            ws.swap(ch_->tx_waiters);
        }
        ch_->space_cv.notify_all();
        for (auto& w : ws) w->wake();
        ch_.reset();
    }

    std::shared_ptr<detail::Chan<T>> ch_;
};

// A queue holding at most `capacity` items (at least 1).
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    auto ch = std::make_shared<detail::Chan<T>>(capacity == 0 ? 1 : capacity);
    return {Sender<T>(ch), Receiver<T>(ch)};
}

// A queue without a bound: try_send is never Full and send never waits.
template <typename T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
    auto ch = std::make_shared<detail::Chan<T>>(std::numeric_limits<std::size_t>::max());
    return {Sender<T>(ch), Receiver<T>(ch)};
}

}  // namespace mpsc

// ---------------------------------------------------------------------------------------------------
// One-shot reply.

namespace oneshot {

namespace detail {
template <typename T>
struct State {
    std::mutex mu;
    std::optional<T> value;
    bool tx_alive = true;
    bool rx_alive = true;
    rt::detail::WaiterPtr waiter;
    std::condition_variable cv;
};
}  // namespace detail

template <typename T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::State<T>> st) : st_(std::move(st)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& o) noexcept {
        if (this != &o) {
            finish(std::nullopt);
            st_ = std::move(o.st_);
        }
        return *this;
    }
    // Dropping an unsent sender closes the reply: the receiver gets nullopt.
    ~Sender() { finish(std::nullopt); }

    // Delivers the reply; false when the receiver is gone (or it was already sent).
    bool send(T value) { return finish(std::optional<T>(std::move(value))); }

    // True when the receiver is gone.
    bool is_closed() const {
        if (!st_) return true;
        std::lock_guard lk(st_->mu);
        return !st_->rx_alive;
    }

private:
    bool finish(std::optional<T> value) {
        if (!st_) return false;
        rt::detail::WaiterPtr w;
        bool delivered = false;
        {
            std::lock_guard lk(st_->mu);
            st_->tx_alive = false;
            if (value && st_->rx_alive) {
                st_->value = std::move(value);
                delivered = true;
            }
            w = std::exchange(st_->waiter, nullptr);
        }
        st_->cv.notify_all();
        if (w) w->wake();
        st_.reset();
        return delivered;
    }

    std::shared_ptr<detail::State<T>> st_;
};

template <typename T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::State<T>> st) : st_(std::move(st)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            release();
            st_ = std::move(o.st_);
        }
        return *this;
    }
    ~Receiver() { release(); }

    // The reply, or nullopt when the sender was dropped without sending. May be awaited again after a
    // time-out: nothing is lost.
    asio::awaitable<std::optional<T>> recv() { return recv_impl(st_); }

    std::optional<T> blocking_recv() {
        if (!st_) return std::nullopt;
        std::unique_lock lk(st_->mu);
        st_->cv.wait(lk, [&] { return st_->value.has_value() || !st_->tx_alive; });
        return std::exchange(st_->value, std::nullopt);
    }

    std::optional<T> try_recv() {
        if (!st_) return std::nullopt;
        std::lock_guard lk(st_->mu);
        return std::exchange(st_->value, std::nullopt);
    }

private:
    static asio::awaitable<std::optional<T>> recv_impl(std::shared_ptr<detail::State<T>> st) {
        if (!st) co_return std::nullopt;
        for (;;) {
            rt::detail::WaiterPtr w;
            {
                std::lock_guard lk(st->mu);
                if (st->value) co_return std::exchange(st->value, std::nullopt);
                if (!st->tx_alive) co_return std::nullopt;
                w = rt::detail::make_waiter();
                st->waiter = w;
            }
            co_await rt::detail::park(w);
        }
    }

    void release() {
        if (!st_) return;
        std::optional<T> dropped;
        {
            std::lock_guard lk(st_->mu);
            st_->rx_alive = false;
            dropped.swap(st_->value);
        }
        st_.reset();
    }

    std::shared_ptr<detail::State<T>> st_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel() {
    auto st = std::make_shared<detail::State<T>>();
    return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace oneshot

// ---------------------------------------------------------------------------------------------------
// Watched value: one writer, many readers that see the latest value.

namespace watch {

namespace detail {
template <typename T>
struct State {
    explicit State(T v) : value(std::move(v)) {}
    std::mutex mu;
    T value;
    std::uint64_t version = 0;
    bool writer = true;
    std::vector<rt::detail::WaiterPtr> waiters;

    std::vector<rt::detail::WaiterPtr> take_waiters_locked() { return std::exchange(waiters, {}); }
};
}  // namespace detail

template <typename T>
class Receiver {
public:
    Receiver() = default;
    Receiver(std::shared_ptr<detail::State<T>> st, std::uint64_t seen) : st_(std::move(st)), seen_(seen) {}

    // A copy of the latest value (does not mark it seen).
    T borrow() const {
        std::lock_guard lk(st_->mu);
        return st_->value;
    }
    // A copy of the latest value, marked seen.
    T borrow_and_update() {
        std::lock_guard lk(st_->mu);
        seen_ = st_->version;
        return st_->value;
    }
    // True when a value newer than the last seen one is there.
    bool has_changed() const {
        std::lock_guard lk(st_->mu);
        return st_->version != seen_;
    }
    bool has_writer() const {
        std::lock_guard lk(st_->mu);
        return st_->writer;
    }

    // Waits for a value newer than the last seen one and marks it seen; false when the writer is gone
    // (and nothing newer is left). The receiver must outlive the wait.
    asio::awaitable<bool> changed() {
        for (;;) {
            rt::detail::WaiterPtr w;
            {
                std::lock_guard lk(st_->mu);
                if (st_->version != seen_) {
                    seen_ = st_->version;
                    co_return true;
                }
                if (!st_->writer) co_return false;
                w = register_locked();
            }
            co_await rt::detail::park(w);
        }
    }

    // Waits until `pred(value)` holds (checking the current value first) and returns that value, marked
    // seen; nullopt when the writer is gone and the last value does not satisfy it.
    template <typename Pred>
    asio::awaitable<std::optional<T>> wait_for(Pred pred) {
        for (;;) {
            rt::detail::WaiterPtr w;
            {
                std::lock_guard lk(st_->mu);
                if (pred(static_cast<const T&>(st_->value))) {
                    seen_ = st_->version;
                    co_return std::optional<T>(st_->value);
                }
                seen_ = st_->version;
                if (!st_->writer) co_return std::nullopt;
                w = register_locked();
            }
            co_await rt::detail::park(w);
        }
    }

private:
    rt::detail::WaiterPtr register_locked() {
        std::erase_if(st_->waiters, [](const rt::detail::WaiterPtr& x) { return !x->pending(); });
        auto w = rt::detail::make_waiter();
        st_->waiters.push_back(w);
        return w;
    }

    std::shared_ptr<detail::State<T>> st_;
    std::uint64_t seen_ = 0;
};

template <typename T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::State<T>> st) : st_(std::move(st)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& o) noexcept {
        if (this != &o) {
            release();
            st_ = std::move(o.st_);
        }
        return *this;
    }
    ~Sender() { release(); }

    // Stores a new value and wakes every waiting reader.
    void send(T value) {
        send_modify([&](T& v) { v = std::move(value); });
    }

    // Changes the value in place (under the lock; `f` must not block) and wakes every waiting reader.
    template <typename F>
    void send_modify(F&& f) {
        std::vector<rt::detail::WaiterPtr> ws;
        {
            std::lock_guard lk(st_->mu);
            f(st_->value);
            ++st_->version;
            ws = st_->take_waiters_locked();
        }
        for (auto& w : ws) w->wake();
    }

    T borrow() const {
        std::lock_guard lk(st_->mu);
        return st_->value;
    }

    // A new reader that has seen the current value.
    Receiver<T> subscribe() const {
        std::lock_guard lk(st_->mu);
        return Receiver<T>(st_, st_->version);
    }

private:
    void release() {
        if (!st_) return;
        std::vector<rt::detail::WaiterPtr> ws;
        {
            std::lock_guard lk(st_->mu);
            st_->writer = false;
            ws = st_->take_waiters_locked();
        }
        for (auto& w : ws) w->wake();
        st_.reset();
    }

    std::shared_ptr<detail::State<T>> st_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
    auto st = std::make_shared<detail::State<T>>(std::move(initial));
    return {Sender<T>(st), Receiver<T>(st, 0)};
}

}  // namespace watch

// ---------------------------------------------------------------------------------------------------
// Notification with a generation counter. `notify_waiters()` wakes the tasks waiting at that moment and
// stores no permit. To wait for a condition without missing a notification:
//     auto ticket = notify.prepare();   // register interest first
//     if (flag.load()) ...;             // then check
//     co_await notify.wait(ticket);     // returns at once if notified since prepare()

class Notify {
public:
    struct Ticket {
        std::uint64_t generation = 0;
    };

    Notify();
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;

    Ticket prepare() const;
    asio::awaitable<void> wait(Ticket ticket);
    // prepare() and wait() in one step.
    asio::awaitable<void> notified();
    void notify_waiters();

    struct State;

private:
    std::shared_ptr<State> st_;
};

// ---------------------------------------------------------------------------------------------------
// Counting semaphore; with one permit, an async lock that may be held across co_await.

class Semaphore {
public:
    struct State;

    class Permit {
    public:
        Permit() = default;
        explicit Permit(std::shared_ptr<State> st) : st_(std::move(st)) {}
        Permit(Permit&& o) noexcept : st_(std::move(o.st_)) {}
        Permit& operator=(Permit&& o) noexcept {
            if (this != &o) {
                release();
                st_ = std::move(o.st_);
            }
            return *this;
        }
        ~Permit() { release(); }
        // Gives the permit back now.
        void release();
        bool held() const { return st_ != nullptr; }

    private:
        std::shared_ptr<State> st_;
    };

    explicit Semaphore(std::size_t permits);
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    asio::awaitable<Permit> acquire();
    std::optional<Permit> try_acquire();
    std::size_t available_permits() const;

private:
    std::shared_ptr<State> st_;
};

}  // namespace kiv::rt
