// Member definitions of the input pool (see input_pool.hpp). Included by input_pool.cpp for the
// program's pool, and by whoever instantiates the pool over another input type.
#pragma once

#include <exception>
#include <thread>
#include <utility>

#include "input_pool.hpp"
#include "support/log.hpp"
#include "support/thread.hpp"

namespace kiv {

// State shared by the pool, its preparation threads and the lease. At most one of preparing,
// prepared and leased holds at a time: acquire() turns prepared into leased under one lock, and
// release() may turn it back. A thread or lease that remembers an older generation has an input
// that is no longer wanted.
template <class Input>
struct BasicInputPool<Input>::Shared {
    std::shared_ptr<input_pool::WatchSignal> signal = std::make_shared<input_pool::WatchSignal>();
    input_pool::DeviceChangeNotifier notifier{signal};
    mutable std::mutex mu;
    std::condition_variable ready;
    // State, under `mu`.
    std::unique_ptr<Input> prepared;
    std::string desired_key = "default";
    std::optional<std::string> error;
    std::optional<std::chrono::steady_clock::time_point> retry_at;
    std::uint64_t generation = 0;
    bool preparing = false;
    bool leased = false;

    // The watcher holds the signal itself but this state only weakly, so it can still be waiting
    // now. Setting stop under the signal's mutex keeps it from missing the wake-up between its
    // test and its sleep.
    ~Shared() {
        {
            std::lock_guard lk(signal->mu);
            signal->stop = true;
        }
        signal->cv.notify_one();
        input_pool::retire(std::move(prepared));
    }
};

namespace input_pool {

// The flag changes under the mutex the watcher waits with, so the wake-up cannot be lost. Several
// calls before it wakes merge into one change.
inline void DeviceChangeNotifier::notify() const {
    fired_->store(true);
    {
        std::lock_guard lk(signal_->mu);
        signal_->changed = true;
    }
    signal_->cv.notify_one();
}

// Destroys the input on a detached thread, so that callers need not wait for its destructor. Null
// is accepted, so they can pass on whatever they moved out.
template <class Input>
void retire(std::unique_ptr<Input> input) {
    if (!input) return;
    // The thread owns the input from here on; a shared slot lets the fallback below get it back when
    // the thread cannot be started.
    auto slot = std::make_shared<std::unique_ptr<Input>>(std::move(input));
    try {
        std::thread([slot] { slot->reset(); }).detach();
    } catch (const std::exception& e) {
        log_area("prepared-input", "cannot start a disposal thread ({}); disposing inline", e.what());
        slot->reset();
    }
}

}  // namespace input_pool

// ---------------------------------------------------------------------------------------------------
// Lease

template <class Input>
BasicInputLease<Input>::BasicInputLease(std::unique_ptr<Input> input, BasicInputPool<Input> pool,
                                        std::uint64_t generation)
    : input_(std::move(input)), keep_(pool.shared()), generation_(generation) {}

// Releases on a detached thread, so that leaving a scope does not wait for the input to stop.
// release() empties input_, so the destructor of the heap copy ends at the null test instead of
// starting another thread.
template <class Input>
BasicInputLease<Input>::~BasicInputLease() {
    if (!input_) return;
    auto lease = std::make_shared<BasicInputLease>(std::move(*this));
    try {
        std::thread([lease]() mutable { std::move(*lease).release(); }).detach();
    } catch (const std::exception& e) {
        log_area("prepared-input", "cannot start a lease release thread ({}); releasing inline", e.what());
        std::move(*lease).release();
    }
}

// Puts the input back as prepared, or retires it and starts a replacement. An input leased at
// generation 3 can return while the pool is still at 3; if invalidate() has made it 4, the input
// is retired. A second call finds input_ null and does nothing.
template <class Input>
void BasicInputLease<Input>::release() && {
    if (!input_) return;
    auto s = std::static_pointer_cast<typename BasicInputPool<Input>::Shared>(std::move(keep_));
    BasicInputPool<Input> pool(s);
    std::unique_ptr<Input> input = std::move(input_);
    // Stopped before leased is cleared, so that no new lease begins while this input still
    // captures.
    input->stop();
    std::string key;
    {
        std::lock_guard lk(s->mu);
        key = s->desired_key;
    }
    const bool still_matches = input->matches(key);
    {
        std::unique_lock lk(s->mu);
        s->leased = false;
        if (still_matches && s->generation == generation_ && !s->prepared) {
            s->prepared = std::move(input);
            lk.unlock();
            s->ready.notify_all();
            return;
        }
    }
    input_pool::retire(std::move(input));
    s->ready.notify_all();
    pool.refill();
}

// ---------------------------------------------------------------------------------------------------
// Pool

template <class Input>
BasicInputPool<Input> BasicInputPool<Input>::make_default() {
    return BasicInputPool(std::make_shared<Shared>());
}

template <class Input>
std::string BasicInputPool<Input>::desired_key() const {
    std::lock_guard lk(s_->mu);
    return s_->desired_key;
}

template <class Input>
input_pool::DeviceChangeNotifier BasicInputPool<Input>::notifier() const {
    return s_->notifier;
}

template <class Input>
typename BasicInputPool<Input>::PoolStatus BasicInputPool<Input>::status() const {
    std::lock_guard lk(s_->mu);
    return PoolStatus{s_->prepared != nullptr, s_->preparing, s_->leased, s_->error, s_->generation, s_->desired_key};
}

// Waits for an input prepared for the key, and fails at once while a lease is out. Prepared is
// tested before the clock, so a zero timeout can still succeed.
template <class Input>
Result<BasicInputLease<Input>> BasicInputPool<Input>::acquire(const std::string& key,
                                                              std::chrono::steady_clock::duration timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_ptr<Input> unwanted;
    {
        std::lock_guard lk(s_->mu);
        if (s_->leased) return fail("microphone capture is already active");
        // refill() returns early while an error is stored, so an old failure must be cleared
        // first.
        s_->error.reset();
        if (s_->desired_key != key) {
            s_->desired_key = key;
            ++s_->generation;
            unwanted = std::move(s_->prepared);
        }
    }
    input_pool::retire(std::move(unwanted));
    refill();
    for (;;) {
        std::unique_lock lk(s_->mu);
        if (s_->leased) return fail("microphone capture is already active");
        if (s_->desired_key != key) return fail("microphone selection changed during startup");
        if (s_->error) {
            std::string text = std::move(*s_->error);
            s_->error.reset();
            return fail(std::move(text));
        }
        if (s_->prepared) {
            // Set before unlocking, so that a concurrent acquire() fails and refill() stays idle
            // while matches() runs without the lock.
            s_->leased = true;
            const std::uint64_t generation = s_->generation;
            std::unique_ptr<Input> input = std::move(s_->prepared);
            lk.unlock();
            Lease lease(std::move(input), *this, generation);
            if (lease.input().matches(key)) return lease;
            std::move(lease).release();
            refill();
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return fail("microphone preparation timed out");
        // Waits only for the time left: with a 3 s timeout and a wake-up after 1 s, at most 2 s
        // more. A spurious wake-up only costs another pass.
        s_->ready.wait_for(lk, deadline - now);
        lk.unlock();
        refill();
    }
}

// Starts a preparation unless an input is ready, being prepared or leased, or an error is stored.
// Test and set share one lock, so two callers cannot both start a thread.
template <class Input>
void BasicInputPool<Input>::refill() const {
    std::string key;
    std::uint64_t generation;
    {
        std::lock_guard lk(s_->mu);
        if (s_->prepared || s_->preparing || s_->leased || s_->error) return;
        s_->preparing = true;
        key = s_->desired_key;
        generation = s_->generation;
    }
    auto started = spawn_named_thread("kiv-prepare-input", [pool = *this, key, generation] {
        auto& s = *pool.s_;
        const auto began = std::chrono::steady_clock::now();
        Result<std::unique_ptr<Input>> made = Input::prepare(key);
        const bool matching = made && (*made)->matches(key);
        std::unique_ptr<Input> discard;
        bool wanted;
        bool retry = false;
        {
            std::lock_guard lk(s.mu);
            s.preparing = false;
            // If this thread began at generation 0 and acquire() then chose another key, the pool
            // is at 1: the result is discarded, and a failure is not stored, as it would block the
            // next refill().
            wanted = s.generation == generation && s.desired_key == key;
            if (!made) {
                if (wanted) {
                    const std::string text = made.error().full();
                    log_area("prepared-input", "prepare {}: {}", key, text);
                    s.error = fmt::format("prepare {}: {}", key, text);
                    s.retry_at = std::chrono::steady_clock::now() + std::chrono::seconds(1);
                    retry = true;
                }
            } else if (matching && wanted && !s.leased) {
                s.prepared = std::move(*made);
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - began)
                                    .count();
                log_area("prepared-input", "{} ready in {}ms", key, ms);
            } else {
                discard = std::move(*made);
                if (wanted && !matching) {
                    s.error = "microphone changed during preparation; try again";
                    s.retry_at = std::chrono::steady_clock::now() + std::chrono::seconds(1);
                    retry = true;
                }
            }
            s.ready.notify_all();
        }
        // A watcher sleeping without a time limit must wake to take the new retry_at into account.
        // `mu` is already released here.
        if (retry) pool.wake_watcher_for_retry();
        input_pool::retire(std::move(discard));
        // Calls to refill() during this preparation returned early because preparing was set, so
        // the one for the current key starts here.
        if (!wanted) pool.refill();
    });
    if (started) started->detach();
    // No thread exists to clear preparing, and refill() would return early for as long as it
    // stayed set.
    if (!started) {
        {
            std::lock_guard lk(s_->mu);
            s_->preparing = false;
            s_->error = started.error().full();
        }
        s_->ready.notify_all();
    }
}

// Keeps the key but makes the running preparation and the current lease stale through the
// generation, so neither can put its input back as prepared.
template <class Input>
void BasicInputPool<Input>::invalidate() const {
    std::unique_ptr<Input> old;
    {
        std::lock_guard lk(s_->mu);
        ++s_->generation;
        s_->error.reset();
        old = std::move(s_->prepared);
    }
    input_pool::retire(std::move(old));
    refill();
    s_->ready.notify_all();
}

template <class Input>
void BasicInputPool<Input>::wake_watcher_for_retry() const {
    {
        std::lock_guard lk(s_->signal->mu);
        s_->signal->retry = true;
    }
    s_->signal->cv.notify_one();
}

// Does nothing before retry_at. The error goes first, because refill() would return early on it.
template <class Input>
void BasicInputPool<Input>::retry_failed() const {
    {
        std::lock_guard lk(s_->mu);
        if (!s_->error || !s_->retry_at || std::chrono::steady_clock::now() < *s_->retry_at) return;
        s_->error.reset();
        s_->retry_at.reset();
    }
    refill();
}

template <class Input>
input_pool::PendingWatcher BasicInputPool<Input>::watch_changes() const {
    return Input::watch_device_changes(*this);
}

// Calls setup() right here, before the watcher runs, so that changes are judged against a snapshot
// taken now. The watcher locks its weak pointer only for short steps and so does not keep the pool
// alive between them; it ends when the pool is gone or stop is set.
template <class Input>
template <class Setup, class Check>
input_pool::PendingWatcher BasicInputPool<Input>::watch_changes_with_setup(Setup setup, Check check) const {
    std::weak_ptr<Shared> weak = s_;
    std::shared_ptr<input_pool::WatchSignal> signal = s_->signal;
    return input_pool::PendingWatcher([weak, signal, start = setup(), check = std::move(check)]() mutable {
        for (;;) {
            std::optional<std::chrono::steady_clock::duration> pending_retry;
            {
                auto s = weak.lock();
                if (!s) return;
                std::lock_guard lk(s->mu);
                if (s->error && s->retry_at) {
                    const auto now = std::chrono::steady_clock::now();
                    pending_retry = *s->retry_at > now ? *s->retry_at - now : std::chrono::steady_clock::duration::zero();
                }
            }
            std::optional<std::chrono::steady_clock::duration> wait;
            // With reliable notifications the wait is bounded only by a pending retry. Otherwise
            // it polls: a retry due in 1 s gives 1 s, none gives 5 s.
            if (start.reliable) {
                wait = pending_retry;
            } else {
                const auto cap = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(5));
                wait = pending_retry ? std::min(*pending_retry, cap) : cap;
            }
            bool changed = false;
            bool timed_out = false;
            {
                std::unique_lock lk(signal->mu);
                auto woken = [&] { return signal->changed || signal->retry || signal->stop; };
                if (wait) {
                    timed_out = !signal->cv.wait_for(lk, *wait, woken);
                } else {
                    signal->cv.wait(lk, woken);
                }
                if (signal->stop) return;
                changed = signal->changed;
                signal->changed = false;
                signal->retry = false;
                if (changed) {
                    // One hardware change often arrives as several notifications (the device list, then
                    // the default input): let the burst settle so that it is checked, and reported, once.
                    if (signal->cv.wait_for(lk, input_pool::kChangeSettle, [&] { return signal->stop; })) return;
                    signal->changed = false;
                }
            }
            auto s = weak.lock();
            if (!s) return;
            BasicInputPool pool(s);
            if (changed || (timed_out && !start.reliable)) check(pool, start.snapshot);
            // Called on each wake-up, as it tests the time itself. After a failure the first
            // wake-up comes too early; the next pass waits out the rest of the second, and then
            // this call starts the new attempt.
            pool.retry_failed();
        }
    });
}

}  // namespace kiv
