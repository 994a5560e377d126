/*
 * Implements the shared state behind a movable deadline, a generation-counted notification and a
 * counting semaphore. Each public object holds its state through a shared_ptr, and the coroutines
 * and timer handlers take their own reference, so a pending wait can outlast the object that
 * started it. A wait files a waiter under the state's mutex, then parks with the mutex released.
 * Wakers take waiters out under the lock and wake them after letting it go. The deadline keeps at
 * most one current timer wait and decides when it fires whether the time has really come.
 */
#include "support/sync.hpp"

#include <boost/asio/steady_timer.hpp>

namespace kiv::rt {

using detail::WaiterPtr;

// ---------------------------------------------------------------------------------------------------
// Deadline

struct Deadline::State : std::enable_shared_from_this<Deadline::State> {
    explicit State(const asio::any_io_executor& ex) : timer(ex) {}

    mutable std::mutex mu;
    Clock::time_point deadline = Clock::time_point::max();
    bool armed = false;                   // a wait on `timer` is pending
    Clock::time_point armed_for{};        // the instant it waits for
    std::uint64_t generation = 0;         // of the pending wait: a superseded one ends without effect
    bool closed = false;                  // the owner is gone
    WaiterPtr waiter;
    asio::steady_timer timer;  // touched on the owner's executor only

    // Lock held. Starts a wait for `deadline` on the timer.
    void arm_locked() {
        armed = true;
        armed_for = deadline;
        // Changing the expiry cancels the previous wait, but its handler still runs. The new
        // number makes that handler return in on_timer: moving a deadline from 10 s to 5 s leaves
        // wait 1 stale and wait 2 current.
        const std::uint64_t gen = ++generation;
        timer.expires_at(deadline);
        timer.async_wait([self = shared_from_this(), gen](const boost::system::error_code&) { self->on_timer(gen); });
    }

    void on_timer(std::uint64_t gen) {
        WaiterPtr w;
        {
            std::lock_guard lk(mu);
            if (closed || gen != generation) return;
            armed = false;
            // `armed` is already false here, so a later watch() can start a fresh wait once a real
            // deadline is set.
            if (deadline == Clock::time_point::max()) return;
            if (Clock::now() < deadline) {
                arm_locked();  // moved later meanwhile: sleep again
                return;
            }
            w = std::move(waiter);
        }
        if (w) w->wake();
    }
};

Deadline::Deadline(const asio::any_io_executor& ex) : st_(std::make_shared<State>(ex)) {}

Deadline::~Deadline() {
    std::lock_guard lk(st_->mu);
    // A handler still to run owns a reference to the state; this flag makes it return without
    // waking or re-arming.
    st_->closed = true;
    st_->waiter.reset();
    if (st_->armed) st_->timer.cancel();
}

void Deadline::expires_at(Clock::time_point t) {
    std::lock_guard lk(st_->mu);
    st_->deadline = t;
    // Later than the pending wait: that wait re-arms when it ends. Earlier: wait for the new instant.
    if (st_->armed && t < st_->armed_for) st_->arm_locked();
}

Deadline::Clock::time_point Deadline::expiry() const {
    std::lock_guard lk(st_->mu);
    return st_->deadline;
}

bool Deadline::passed() const {
    std::lock_guard lk(st_->mu);
    return st_->deadline != Clock::time_point::max() && Clock::now() >= st_->deadline;
}

bool Deadline::watch(const WaiterPtr& w) {
    std::lock_guard lk(st_->mu);
    if (st_->deadline == Clock::time_point::max()) {
        st_->waiter = w;
        return true;
    }
    if (Clock::now() >= st_->deadline) return false;
    st_->waiter = w;
    if (!st_->armed) st_->arm_locked();
    return true;
}

void Deadline::unwatch(const WaiterPtr& w) {
    std::lock_guard lk(st_->mu);
    // Compared by identity, so a late unwatch() cannot remove a waiter filed by a newer wait.
    if (st_->waiter == w) st_->waiter.reset();
}

// ---------------------------------------------------------------------------------------------------
// Notify

struct Notify::State {
    std::mutex mu;
    std::uint64_t generation = 0;
    std::deque<WaiterPtr> waiters;
};

namespace {

asio::awaitable<void> notify_wait(std::shared_ptr<Notify::State> st, Notify::Ticket ticket) {
    WaiterPtr w;
    {
        std::lock_guard lk(st->mu);
        // A ticket taken at generation 4 returns at once if the counter is now 5. Checking and
        // queueing under one lock leaves no gap for a notification to slip through.
        if (st->generation != ticket.generation) co_return;
        detail::prune(st->waiters);
        w = detail::make_waiter();
        st->waiters.push_back(w);
    }
    co_await detail::park(w);
}

}  // namespace

Notify::Notify() : st_(std::make_shared<State>()) {}

Notify::Ticket Notify::prepare() const {
    std::lock_guard lk(st_->mu);
    return Ticket{st_->generation};
}

asio::awaitable<void> Notify::wait(Ticket ticket) { return notify_wait(st_, ticket); }

// The ticket is taken when notified() is called, not when its result is awaited, so a notification
// in between still counts.
asio::awaitable<void> Notify::notified() { return notify_wait(st_, prepare()); }

void Notify::notify_waiters() {
    std::deque<WaiterPtr> ws;
    {
        std::lock_guard lk(st_->mu);
        ++st_->generation;
        ws.swap(st_->waiters);
    }
    for (auto& w : ws) w->wake();
}

// ---------------------------------------------------------------------------------------------------
// Semaphore

struct Semaphore::State final : detail::WakeForwarder {
    void forward_wake() override { wake_next(); }

    std::mutex mu;
    std::size_t permits = 0;
    std::deque<WaiterPtr> waiters;

    // Hands a wake-up to the first waiter that can still take it.
    void wake_next() {
        for (;;) {
            WaiterPtr w;
            {
                std::lock_guard lk(mu);
                if (permits == 0 || waiters.empty()) return;
                w = std::move(waiters.front());
                waiters.pop_front();
            }
            // False means this waiter can no longer take the wake-up, so the next one is tried
            // rather than losing it.
            if (w->wake()) return;
        }
    }
};

namespace {

asio::awaitable<Semaphore::Permit> semaphore_acquire(std::shared_ptr<Semaphore::State> st) {
    for (;;) {
        WaiterPtr w;
        {
            std::lock_guard lk(st->mu);
            // Waiters queued before us go first (a woken waiter is no longer queued).
            detail::prune(st->waiters);
            if (st->permits > 0 && st->waiters.empty()) {
                --st->permits;
                co_return Semaphore::Permit(st);
            }
            w = detail::make_waiter();
            st->waiters.push_back(w);
        }
        // release() wakes the first queued waiter; a wake-up that meets a cancellation is passed on.
        co_await detail::park(w, st);
        {
            std::lock_guard lk(st->mu);
            // A wake-up reserves no permit. With one permit and an emptied queue, another caller
            // may take it first; the woken task then finds 0 and queues again at the back.
            if (st->permits > 0) {
                --st->permits;
                co_return Semaphore::Permit(st);
            }
        }
    }
}

}  // namespace

Semaphore::Semaphore(std::size_t permits) : st_(std::make_shared<State>()) { st_->permits = permits; }

asio::awaitable<Semaphore::Permit> Semaphore::acquire() { return semaphore_acquire(st_); }

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
    std::lock_guard lk(st_->mu);
    detail::prune(st_->waiters);
    if (st_->permits == 0 || !st_->waiters.empty()) return std::nullopt;
    --st_->permits;
    return Permit(st_);
}

std::size_t Semaphore::available_permits() const {
    std::lock_guard lk(st_->mu);
    return st_->permits;
}

void Semaphore::Permit::release() {
    if (!st_) return;
    // Emptying the member makes a second release() do nothing, while the local reference keeps the
    // state alive through wake_next().
    auto st = std::move(st_);
    {
        std::lock_guard lk(st->mu);
        ++st->permits;
    }
    // Must follow the unlock, as wake_next() locks the same mutex.
    st->wake_next();
}

}  // namespace kiv::rt
