#include "macos_main.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>

#include "platform/run_loop.hpp"
#include "support/line_writer.hpp"
#include "support/mutex.hpp"

namespace kiv::macos_main {

std::atomic<bool> RUNNING{false};

namespace {

struct Dispatcher {
    Mutex<std::deque<Job>> jobs;
    platform::RunLoop& main_loop = platform::RunLoop::main();
    platform::RunLoop::Source* source = nullptr;
};

std::atomic<Dispatcher*> DISPATCHER{nullptr};

[[noreturn]] void fatal(const char* message) {
    std::fprintf(stderr, "%s\n", message);
    std::abort();
}

}  // namespace

void init() {
    if (!is_main_thread()) fatal("macos_main::init must be called on the OS main thread");
    if (DISPATCHER.load(std::memory_order_acquire)) return;
    auto* d = new Dispatcher();  // lives for the whole process
    d->source = d->main_loop.add_source([] { perform_jobs(); });
    DISPATCHER.store(d, std::memory_order_release);
}

void perform_jobs() {
    Dispatcher* d = DISPATCHER.load(std::memory_order_acquire);
    if (!d) return;
    for (;;) {
        Job job;
        {
            auto jobs = d->jobs.lock();  // a poisoned queue is used as it is
            if (jobs->empty()) return;
            job = std::move(jobs->front());
            jobs->pop_front();
        }
        job();
    }
}

void run_loop() {
    if (!is_main_thread()) fatal("macos_main::run_loop must be called on the OS main thread");
    init();
    RUNNING.store(true, std::memory_order_seq_cst);
    perform_jobs();
    Dispatcher* d = DISPATCHER.load(std::memory_order_acquire);
    d->main_loop.run();
    RUNNING.store(false, std::memory_order_seq_cst);
    // Jobs still queued are dropped unrun: their run_sync callers get nothing instead of waiting.
    std::deque<Job> left;
    {
        auto jobs = d->jobs.lock();
        left.swap(*jobs);
    }
}

void stop_main_loop() {
    // The process leaves through _exit soon after the loop stops: lines still queued go out first.
    flush_output_lines(std::chrono::seconds(1));
    RUNNING.store(false, std::memory_order_release);
    if (Dispatcher* d = DISPATCHER.load(std::memory_order_acquire)) {
        d->main_loop.stop();
        d->main_loop.wake_up();
    }
}

namespace detail {

bool dispatcher_exists() { return DISPATCHER.load(std::memory_order_acquire) != nullptr; }

bool enqueue(Job job) {
    Dispatcher* d = DISPATCHER.load(std::memory_order_acquire);
    if (!d) return false;
    {
        auto jobs = d->jobs.lock();
        // Checked under the queue lock: once the loop has ended and drained the queue, nothing new
        // is queued that no one would ever run.
        if (!RUNNING.load(std::memory_order_acquire)) return false;
        jobs->push_back(std::move(job));
    }
    d->source->signal();
    d->main_loop.wake_up();
    return true;
}

}  // namespace detail

}  // namespace kiv::macos_main
