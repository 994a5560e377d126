/*
 * Runs sources on one thread while other threads signal them. Everything shared sits in Impl under
 * one mutex: signal marks a source pending, wake_up sets the flag that ends the wait, and run
 * collects the pending sources and performs them with the mutex released. Signal alone does not
 * end a wait, so a caller signals first and then calls wake_up.
 */
#include "platform/run_loop.hpp"

#include <condition_variable>
#include <list>
#include <mutex>
#include <vector>

namespace kiv::platform {

struct RunLoop::Impl {
    mutable std::mutex mu;
    std::condition_variable cv;
    // A list keeps its elements in place as it grows, so the pointers add_source hands out stay
    // valid.
    std::list<Source> sources;
    bool stop_requested = false;
    bool woken = false;
    bool running = false;
};

RunLoop::RunLoop() : impl_(std::make_unique<Impl>()) {}
RunLoop::~RunLoop() = default;

RunLoop& RunLoop::main() {
    static RunLoop* loop = new RunLoop();  // lives for the whole process
    return *loop;
}

RunLoop::Source* RunLoop::add_source(std::function<void()> perform) {
    std::lock_guard lock(impl_->mu);
    return &impl_->sources.emplace_back(Source(impl_.get(), std::move(perform)));
}

void RunLoop::Source::signal() {
    std::lock_guard lock(loop_->mu);
    pending_ = true;
}

void RunLoop::run() {
    std::unique_lock lock(impl_->mu);
    impl_->running = true;
    for (;;) {
        if (impl_->stop_requested) break;
        std::vector<Source*> ready;
        for (auto& s : impl_->sources) {
            if (s.pending_) {
                // Cleared before perform_ runs, so a signal sent during the callback gives another
                // pass.
                s.pending_ = false;
                ready.push_back(&s);
            }
        }
        if (!ready.empty()) {
            lock.unlock();
            for (Source* s : ready) s->perform_();
            lock.lock();
            continue;
        }
        impl_->cv.wait(lock, [&] { return impl_->woken || impl_->stop_requested; });
        impl_->woken = false;
    }
    impl_->stop_requested = false;
    impl_->running = false;
}

void RunLoop::stop() {
    std::lock_guard lock(impl_->mu);
    impl_->stop_requested = true;
    impl_->cv.notify_all();
}

void RunLoop::wake_up() {
    std::lock_guard lock(impl_->mu);
    impl_->woken = true;
    impl_->cv.notify_all();
}

bool RunLoop::is_running() const {
    std::lock_guard lock(impl_->mu);
    return impl_->running;
}

}  // namespace kiv::platform
