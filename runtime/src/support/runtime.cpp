/*
 * Runs coroutines on worker threads, with a separate single-thread context (the lane) and a pool
 * for blocking jobs. Runtime::build makes the contexts and publishes the runtime in g_current,
 * where the free functions find it; workers may start then or later, the lane's thread on first
 * use. The destructor goes the other way: unpublish, stop, join the threads, destroy the tasks
 * left over, and drain the pool last. The task functions near the end settle how a task ended and
 * wake the one waiting for it.
 */
#include "support/runtime.hpp"

#include <algorithm>
#include <deque>
#include <list>
#include <stdexcept>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "support/log.hpp"
#include "support/thread.hpp"

namespace kiv::rt {

namespace {

std::atomic<Runtime*> g_current{nullptr};
thread_local const Runtime* t_worker_of = nullptr;

std::string exception_text(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Blocking pool: a thread per job when no thread is idle; idle threads retire after the keep-alive.

class BlockingPool {
public:
    explicit BlockingPool(Duration keep_alive) : keep_alive_(keep_alive) {}

    ~BlockingPool() {
        std::list<std::thread> threads;
        {
            std::unique_lock lk(mu_);
            stopping_ = true;
            cv_.notify_all();
            // Running jobs finish first; each thread leaves once the queue is empty.
            done_cv_.wait(lk, [&] { return live_ == 0; });
            threads.swap(threads_);
            threads.splice(threads.end(), retired_);
        }
        for (auto& t : threads)
            if (t.joinable()) t.join();
    }

    void submit(BlockingJob job) {
        std::list<std::thread> finished;
        {
            std::lock_guard lk(mu_);
            jobs_.push_back(std::move(job));
            finished.splice(finished.end(), retired_);
            // idle_ still counts a thread that was notified but has not woken, and wakeups_ counts
            // those promises. With one idle thread, the first of two quick submits sees 1 > 0 and
            // wakes it; the second sees 1 > 1, false, and starts a new thread.
            if (idle_ > wakeups_) {
                ++wakeups_;
                cv_.notify_one();
            } else {
                start_thread_locked();
            }
        }
        for (auto& t : finished)
            if (t.joinable()) t.join();
    }

    std::size_t live() const {
        std::lock_guard lk(mu_);
        return live_;
    }

private:
    void start_thread_locked() {
        // The entry exists before the thread, because the worker needs its own position to retire
        // later. The caller holds mu_, so the new thread cannot pass its first lock until the
        // handle is stored.
        threads_.emplace_back();
        auto it = std::prev(threads_.end());
        ++live_;
        auto t = spawn_named_thread("kiv-rt-blocking", [this, it] { worker(it); });
        if (!t) {
            threads_.erase(it);
            // Taken back, or the destructor would wait forever for a thread that never ran.
            --live_;
            log_raw(fmt::format("failed to spawn blocking thread: {}", t.error()));
            return;
        }
        *it = std::move(*t);
    }

    void worker(std::list<std::thread>::iterator self) {
        std::unique_lock lk(mu_);
        for (;;) {
            if (!jobs_.empty()) {
                auto job = std::move(jobs_.front());
                jobs_.pop_front();
                lk.unlock();
                run(job);
                // Destroys what the job captured while the lock is free: a destructor that submits
                // another job would otherwise deadlock on mu_.
                job = nullptr;
                lk.lock();
                continue;
            }
            // Reached only when the queue is empty, so jobs queued before shutdown still run.
            if (stopping_) break;
            ++idle_;
            bool woken = cv_.wait_for(lk, keep_alive_, [&] { return wakeups_ > 0 || stopping_; });
            --idle_;
            // A woken thread may find the queue empty, because a busy one took the job first; it
            // then goes round and waits for another full keep-alive.
            if (wakeups_ > 0) --wakeups_;
            // After a quiet keep-alive the thread leaves, unless a job is queued that got no
            // thread because starting one failed.
            if (!woken && jobs_.empty()) break;
        }
        --live_;
        if (!stopping_) {
            // Joined by the next submit (or the destructor).
            retired_.splice(retired_.end(), threads_, self);
        }
        done_cv_.notify_all();
    }

    static void run(BlockingJob& job) {
        try {
            job();
        } catch (const std::exception& e) {
            log_raw(fmt::format("blocking task panicked: {}", e.what()));
        } catch (...) {
            log_raw("blocking task panicked");
        }
    }

    const Duration keep_alive_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::condition_variable done_cv_;
    std::deque<BlockingJob> jobs_;
    std::list<std::thread> threads_;
    std::list<std::thread> retired_;
    std::size_t live_ = 0;
    std::size_t idle_ = 0;
    std::size_t wakeups_ = 0;
    bool stopping_ = false;
};

// ---------------------------------------------------------------------------------------------------
// Runtime

Result<std::unique_ptr<Runtime>> Runtime::build(std::size_t workers, Duration blocking_keep_alive, WorkerStart start) {
    // hardware_concurrency may return 0, and one core still gets two workers: 0 or 1 gives 2, 8
    // gives 8.
    if (workers == 0) workers = std::max<std::size_t>(2, std::thread::hardware_concurrency());
    std::unique_ptr<Runtime> rt(new Runtime());
    rt->io_ = std::make_unique<detail::IoContext>(static_cast<int>(workers));
    // Make the strand service exist before the waiter registry, so the registry shuts down first and
    // its clean-up can still post to strands.
    rt->lane_ = std::make_unique<detail::IoContext>(1);
    for (asio::io_context* io : {rt->io_.get(), rt->lane_.get()}) {
        (void)asio::make_strand(io->get_executor());
        (void)detail::registry_of(*io);
    }
    rt->work_.emplace(rt->io_->get_executor());
    rt->pool_ = std::make_unique<BlockingPool>(blocking_keep_alive);
    rt->worker_target_ = workers;
    const std::size_t now = start == WorkerStart::All ? workers : 0;
    for (std::size_t i = 0; i < now; ++i) {
        auto started = rt->start_worker();
        if (!started) return fail(std::move(started.error()).context("failed to start the async runtime"));
    }
    // Published last, so a failed build leaves the current runtime as it was.
    g_current.store(rt.get(), std::memory_order_release);
    return rt;
}

namespace {

// The body of a thread that runs `io` for `rt` until it is stopped; a handler's exception is logged
// and the thread goes on.
Result<std::thread> spawn_io_thread(const char* name, asio::io_context* io, const Runtime* rt) {
    return spawn_named_thread(name, [name, io, rt] {
        t_worker_of = rt;
        for (;;) {
            try {
                // Returns normally once the context is stopped; after an exception it may be
                // called again without restart().
                io->run();
                return;
            } catch (const std::exception& e) {
                log_raw(fmt::format("thread '{}' panicked: {}", name, e.what()));
            } catch (...) {
                log_raw(fmt::format("thread '{}' panicked", name));
            }
        }
    });
}

}  // namespace

Status Runtime::start_worker() {
    auto t = spawn_io_thread("kiv-rt-worker", io_.get(), this);
    if (!t) return fail(std::move(t.error()));
    workers_.push_back(std::move(*t));
    return {};
}

// Starts the lane's thread on first use; the lock keeps two first callers from starting two. After
// a failed start the thread is still not joinable, so the next call tries again.
asio::io_context::executor_type Runtime::lane_executor() {
    std::lock_guard lk(workers_mu_);
    if (!lane_thread_.joinable() && !stopping_) {
        // Kept running while it has nothing to do; stopped with the runtime.
        lane_work_.emplace(lane_->get_executor());
        if (auto t = spawn_io_thread("kiv-rt-lane", lane_.get(), this)) {
            lane_thread_ = std::move(*t);
        } else {
            // Without its thread the lane cannot run: its users get the workers instead.
            lane_work_.reset();
            log_raw(fmt::format("failed to start the lane of the async runtime: {}", t.error()));
            return io_->get_executor();
        }
    }
    return lane_->get_executor();
}

void Runtime::start_all_workers() {
    if (auto started = start_workers(worker_target_); !started)
        log_raw(fmt::format("failed to start a worker of the async runtime: {}", started.error()));
}

// count is a total, not an addition, and is capped at the target: with 2 running and a target of
// 8, a count of 4 starts 2 more and a count of 20 starts 6.
Status Runtime::start_workers(std::size_t count) {
    std::lock_guard lk(workers_mu_);
    while (!stopping_ && workers_.size() < std::min(count, worker_target_)) KIV_TRY_VOID(start_worker());
    return {};
}

Runtime::~Runtime() {
    Runtime* self = this;
    // Clears the pointer only if it still names this runtime, not one built since.
    g_current.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
    if (io_) {
        work_.reset();
        lane_work_.reset();
        io_->stop();
        lane_->stop();
        std::vector<std::thread> workers;
        {
            std::lock_guard lk(workers_mu_);
            // Set together with the swap, so no thread is added after the handles are taken. The
            // joins come after the lock is released, since a handler still running may call
            // lane_executor() or start_workers() and need it.
            stopping_ = true;
            workers.swap(workers_);
            if (lane_thread_.joinable()) workers.push_back(std::move(lane_thread_));
        }
        for (auto& t : workers)
            if (t.joinable()) t.join();
        // Tasks parked on toolbox primitives first, then everything queued or waiting on timers and
        // sockets: their frames are destroyed without running. What a frame of one context posts to the
        // other while it goes is queued there and destroyed with it: both stay alive until both are shut
        // down.
        shutdown_waiters(*lane_);
        shutdown_waiters(*io_);
        lane_->shutdown();
        io_->shutdown();
        lane_.reset();
        io_.reset();
    }
    // Returns only when queued and running jobs are done, so a long job holds up the destructor.
    pool_.reset();
}

void Runtime::spawn_blocking_detached(BlockingJob job) { pool_->submit(std::move(job)); }

std::size_t Runtime::blocking_threads() const { return pool_->live(); }

bool Runtime::on_worker_thread() const { return t_worker_of == this; }

void Runtime::check_not_worker() const {
    if (on_worker_thread()) throw std::logic_error("Runtime::block_on called from a worker thread");
}

Runtime* current() { return g_current.load(std::memory_order_acquire); }

void spawn_blocking_detached(BlockingJob job) {
    Runtime* rt = current();
    if (!rt) throw std::logic_error("kiv::rt::spawn_blocking_detached: no runtime");
    rt->spawn_blocking_detached(std::move(job));
}

void start_all_workers() {
    if (Runtime* rt = current()) rt->start_all_workers();
}

void spawn_detached(asio::awaitable<void> task, std::string what) {
    Runtime* rt = current();
    if (!rt) throw std::logic_error("kiv::rt::spawn_detached: no runtime");
    spawn_detached(rt->executor(), std::move(task), std::move(what));
}

// ---------------------------------------------------------------------------------------------------
// Tasks

namespace detail {

void log_task_panic(const std::string& what, std::exception_ptr e) {
    log_raw(fmt::format("task '{}' panicked: {}", what, exception_text(e)));
}

// Asks the task to end and returns without waiting. The signal is emitted on the strand, because a
// cancellation signal must not be used from two threads at once. The handler holds self so the
// core lives until then, and tests finished again as the task may end in between.
void TaskCore::abort() {
    {
        std::lock_guard lk(mu);
        if (finished) return;
        abort_requested = true;
    }
    auto self = shared_from_this();
    reg->post_guarded([&] {
        asio::post(strand, [self] {
            {
                std::lock_guard lk(self->mu);
                if (self->finished) return;
            }
            self->signal.emit(asio::cancellation_type::terminal);
        });
    });
}

void TaskCore::finish(std::exception_ptr e) {
    WaiterPtr w;
    bool panicked = false;
    {
        std::lock_guard lk(mu);
        finished = true;
        if (e) {
            // Any exception after an abort request counts as the abort, even an unrelated one, and
            // is not logged as a panic. A task that still ends normally leaves error unset.
            if (abort_requested) {
                error = JoinError{JoinError::Kind::Aborted, "task was aborted"};
            } else {
                error = JoinError{JoinError::Kind::Panicked, exception_text(e)};
                panicked = true;
            }
        }
        w = std::move(joiner);
        finished_flag.store(true, std::memory_order_release);
    }
    if (panicked) log_raw(fmt::format("task panicked: {}", error->message));
    if (w) w->wake();
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------------
// Time

asio::awaitable<void> sleep(Duration d) {
    auto ex = co_await asio::this_coro::executor;
    // A zero or negative d has already expired, yet the wait still completes through the executor,
    // so the coroutine yields. Cancelling the wait throws operation_aborted.
    asio::steady_timer timer(ex, d);
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<bool> with_timeout(Duration d, asio::awaitable<void> op) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, d);
    // Both operations start when the group is awaited. The first to finish cancels the other, and
    // the group then waits for both, so op has ended before this returns; an op slow to react to
    // cancellation delays the answer beyond d.
    auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                         timer.async_wait(asio::deferred));
    auto [order, e0, ec1] = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // order[0] is the index of the first to finish. With d at 100 ms, an op done at 40 ms gives 0
    // and true; one still running at 100 ms gives 1 and false, and the exception its cancellation
    // raised is dropped.
    if (order[0] == 0 && e0) std::rethrow_exception(e0);
    co_return !e0 && order[0] == 0;
}

}  // namespace kiv::rt
