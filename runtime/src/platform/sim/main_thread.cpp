#include "platform/sim/main_thread.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "platform/run_loop.hpp"
#include "support/mutex.hpp"
#include "support/thread.hpp"

namespace kiv::platform::sim {

namespace {

struct MainHop {
    Mutex<std::deque<std::function<void()>>> jobs;
    RunLoop::Source* source = nullptr;
};

MainHop& main_hop() {
    static MainHop* hop = [] {
        auto* h = new MainHop();  // lives for the whole process, like the main run loop
        h->source = RunLoop::main().add_source([h] {
            for (;;) {
                std::function<void()> job;
                {
                    auto jobs = h->jobs.lock();
                    if (jobs->empty()) return;
                    job = std::move(jobs->front());
                    jobs->pop_front();
                }
                job();
            }
        });
        return h;
    }();
    return *hop;
}

// How often a waiter looks whether the main run loop still runs while its job waits for its turn.
constexpr auto kLoopCheckInterval = std::chrono::milliseconds(10);

}  // namespace

bool run_on_main(std::function<void()> job) {
    if (is_main_thread()) {
        job();
        return true;
    }
    if (!RunLoop::main().is_running()) return false;
    auto& hop = main_hop();
    hop.jobs.lock()->push_back(std::move(job));
    hop.source->signal();
    RunLoop::main().wake_up();
    return true;
}

bool run_on_main_and_wait(std::function<void()> job) {
    if (is_main_thread()) {
        job();
        return true;
    }
    // Whoever moves the call out of Queued first decides: the main thread runs it, or a waiter whose
    // loop has stopped drops it.
    enum class Stage { Queued, Running, Done, Dropped };
    struct Call {
        std::mutex mu;
        std::condition_variable cv;
        Stage stage = Stage::Queued;
        std::function<void()> job;
    };
    auto call = std::make_shared<Call>();
    call->job = std::move(job);
    const bool queued = run_on_main([call] {
        {
            std::lock_guard lk(call->mu);
            if (call->stage != Stage::Queued) return;
            call->stage = Stage::Running;
        }
        call->job();
        std::lock_guard lk(call->mu);
        call->stage = Stage::Done;
        call->cv.notify_all();
    });
    if (!queued) return false;
    std::unique_lock lk(call->mu);
    while (call->stage != Stage::Done) {
        if (call->stage == Stage::Queued && !RunLoop::main().is_running()) {
            call->stage = Stage::Dropped;
            break;
        }
        call->cv.wait_for(lk, kLoopCheckInterval);
    }
    return true;
}

}  // namespace kiv::platform::sim
