/*
 * A single detached worker sleeps on a condition variable until the earliest entry of an ordered
 * map is due, then runs it with the mutex released. Scheduling, the end of a job and the wait in
 * reset share that mutex and condition variable, so whoever wakes rechecks its own condition. The
 * first call that schedules something starts the worker, which then serves until the process ends.
 */
#include "platform/sim/background.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/sim/callbacks.hpp"
#include "support/thread.hpp"

namespace kiv::platform::sim {

namespace {

struct State {
    std::mutex mu;
    std::condition_variable changed;
    // (due, order of scheduling) -> job
    std::map<std::pair<Background::Clock::time_point, std::uint64_t>, std::function<void()>> jobs;
    // Breaks ties: two jobs due at the same instant keep distinct map keys and run in the order
    // they were scheduled.
    std::uint64_t next_seq = 0;
    bool running = false;
    bool started = false;
    std::thread::id worker;
};

State& state() {
    static State* s = new State();  // the thread may outlive main
    return *s;
}

void serve() {
    auto& s = state();
    std::unique_lock lock(s.mu);
    s.worker = std::this_thread::get_id();
    for (;;) {
        if (s.jobs.empty()) {
            s.changed.wait(lock);
            continue;
        }
        auto first = s.jobs.begin();
        // A copy: reset() may free the entry while this waits.
        const auto due = first->first.first;
        if (due > Background::Clock::now()) {
            // A newly scheduled job also ends this wait, and the loop then looks up the first
            // entry afresh.
            s.changed.wait_until(lock, due);
            continue;
        }
        auto job = std::move(first->second);
        s.jobs.erase(first);
        s.running = true;
        lock.unlock();
        try {
            job();
        } catch (const std::exception& e) {
            internal::log_callback_panic(e.what());
        } catch (...) {
            internal::log_callback_panic("unknown exception");
        }
        // Destroys the job's captures while the lock is free and `running` is still true, so a
        // destructor may call after(), and reset() on another thread returns only once the
        // captures are gone.
        job = nullptr;
        lock.lock();
        s.running = false;
        s.changed.notify_all();
    }
}

}  // namespace

void Background::after(std::chrono::milliseconds delay, std::function<void()> job) {
    auto& s = state();
    std::lock_guard lock(s.mu);
    if (!s.started) {
        auto t = spawn_named_thread("kiv-sim-apps", serve);
        if (!t) return;  // no thread, no other processes
        t->detach();
        s.started = true;
    }
    s.jobs.emplace(std::pair{Clock::now() + delay, s.next_seq++}, std::move(job));
    s.changed.notify_all();
}

void Background::reset() {
    auto& s = state();
    std::unique_lock lock(s.mu);
    s.jobs.clear();
    // Waiting here would never end, since `running` stays true until this very job returns.
    if (std::this_thread::get_id() == s.worker) return;  // a job resetting the world
    s.changed.wait(lock, [&] { return !s.running; });
}

Background& background() {
    static Background b;
    return b;
}

}  // namespace kiv::platform::sim
