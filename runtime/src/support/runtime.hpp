// The multi-threaded async runtime: an io_context run by named worker threads, an elastic pool for
// blocking jobs, spawned tasks with join handles, sleeps and time-outs.
//
// Every spawned task runs on its own strand, so a task's coroutine never runs on two threads at once and
// its cancellation is delivered on the same strand.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "support/async_waiter.hpp"
#include "support/error.hpp"

namespace kiv::rt {

namespace asio = boost::asio;
using Duration = std::chrono::steady_clock::duration;

class BlockingPool;

namespace detail {
// An io_context whose services can be shut down (every pending handler destroyed) before it goes.
struct IoContext final : asio::io_context {
    using asio::io_context::io_context;
    using asio::io_context::shutdown;
};
}  // namespace detail

// A job for the blocking pool. Move-only: a job may own what it works on (a lease, a stream) and hand
// back a result that cannot be copied.
using BlockingJob = std::move_only_function<void()>;

class Runtime {
public:
    // When the worker threads start: all at once, or none until `start_workers` (a start-up that runs
    // on the thread that builds the runtime).
    enum class WorkerStart { All, None };

    // Runs `workers` worker threads named "kiv-rt-worker" (0: one per hardware thread, at least 2).
    // Blocking-pool threads retire after `blocking_keep_alive` without work.
    static Result<std::unique_ptr<Runtime>> build(std::size_t workers = 0,
                                                  Duration blocking_keep_alive = std::chrono::seconds(10),
                                                  WorkerStart start = WorkerStart::All);

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Drops the runtime: stops the workers, destroys every task that has not finished (releasing what
    // its frame holds), joins the workers, then waits for running blocking jobs and joins their threads.
    ~Runtime();

    asio::io_context::executor_type executor() { return io_->get_executor(); }
    // The executor of the lane: an io_context of its own, run by one thread ("kiv-rt-lane") started on
    // the first call. It suits connections that spend their life idle, such as a paired phone's: an
    // event there wakes that one thread, where the workers hand each event on to another worker to keep
    // one of them polling. Work on it must not block; its thread counts as a worker (see block_on).
    asio::io_context::executor_type lane_executor();
    // The number of worker threads it runs once all are started.
    std::size_t worker_count() const { return worker_target_; }

    // Starts the worker threads not started yet (WorkerStart::None). Any thread; idempotent. A thread
    // that cannot be started is logged; the others still run.
    void start_all_workers();
    // Starts worker threads until `count` of them run (at most worker_count()); any thread. Fails when
    // a thread cannot be started.
    Status start_workers(std::size_t count);

    // Runs `task` on the runtime and blocks the calling thread until it completes; its exception is
    // rethrown here. Must not be called from a worker thread of this runtime (throws std::logic_error).
    template <typename T>
    T block_on(asio::awaitable<T> task);

    // block_on in two steps: `task` starts running now, and the returned handle's `wait()` blocks a
    // thread that is not a worker until it completes (its value, or its exception rethrown). The
    // thread that waits need not be the one that started it, nor exist yet when it starts.
    template <typename T>
    class Started;
    template <typename T>
    Started<T> start(asio::awaitable<T> task);

    // Runs `job` on the blocking pool. An exception escaping it is logged as a panic and ends that job.
    void spawn_blocking_detached(BlockingJob job);

    // Number of live blocking-pool threads.
    std::size_t blocking_threads() const;

    // True on a worker thread of this runtime.
    bool on_worker_thread() const;

private:
    Runtime() = default;
    void check_not_worker() const;

    Status start_worker();

    std::unique_ptr<detail::IoContext> io_;
    std::unique_ptr<detail::IoContext> lane_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> lane_work_;
    std::thread lane_thread_;  // started by lane_executor() (under workers_mu_)
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::size_t worker_target_ = 0;
    std::mutex workers_mu_;  // guards workers_ and stopping_
    std::vector<std::thread> workers_;
    bool stopping_ = false;
    std::unique_ptr<BlockingPool> pool_;
};

// The most recently built runtime until it is dropped, or nullptr.
Runtime* current();

// Runs `job` on the current runtime's blocking pool (std::logic_error without a runtime).
void spawn_blocking_detached(BlockingJob job);

// Starts the current runtime's remaining worker threads (Runtime::start_all_workers); nothing without
// a runtime.
void start_all_workers();

// ---------------------------------------------------------------------------------------------------
// Join handles

struct JoinError {
    enum class Kind { Aborted, Panicked };
    Kind kind = Kind::Panicked;
    std::string message;  // the exception's text for a panic

    bool is_aborted() const { return kind == Kind::Aborted; }
    bool is_panic() const { return kind == Kind::Panicked; }
};

template <typename T>
using JoinResult = std::expected<T, JoinError>;

namespace detail {

struct TaskCore : std::enable_shared_from_this<TaskCore> {
    std::mutex mu;
    bool finished = false;
    bool abort_requested = false;
    std::atomic<bool> finished_flag{false};
    std::optional<JoinError> error;
    std::exception_ptr exception;  // set by run_task, taken by the completion
    WaiterPtr joiner;
    asio::cancellation_signal signal;  // used on the task's strand only
    asio::any_io_executor strand;
    std::shared_ptr<WaiterRegistry> reg;

    void abort();
    // Completion of the task; runs on its strand.
    void finish(std::exception_ptr e);
};

template <typename T>
struct TaskState : TaskCore {
    std::optional<T> value;
};

template <>
struct TaskState<void> : TaskCore {};

// Runs the task and keeps its outcome in `st`. The exception is caught here rather than left to co_spawn,
// so that handing it to another thread (block_on) goes through one owner and one lock.
template <typename T>
asio::awaitable<void> run_task(std::shared_ptr<TaskState<T>> st, asio::awaitable<T> task) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
        } else {
            T v = co_await std::move(task);
            std::lock_guard lk(st->mu);
            st->value.emplace(std::move(v));
        }
    } catch (...) {
        std::lock_guard lk(st->mu);
        st->exception = std::current_exception();
    }
}

struct TaskCompletion {
    std::shared_ptr<TaskCore> st;
    void operator()(std::exception_ptr e) {
        if (!e) {
            std::lock_guard lk(st->mu);
            e = std::exchange(st->exception, nullptr);
        }
        st->finish(std::move(e));
    }
};

// Where block_on's caller picks up the outcome.
template <typename T>
struct BlockOnSlot {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr exception;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
};

// Logs "task '<what>' panicked: <message>" for a detached task.
void log_task_panic(const std::string& what, std::exception_ptr e);

}  // namespace detail

template <typename T>
class JoinHandle {
public:
    JoinHandle() = default;
    explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}
    JoinHandle(JoinHandle&&) noexcept = default;
    JoinHandle& operator=(JoinHandle&&) noexcept = default;
    JoinHandle(const JoinHandle&) = delete;
    JoinHandle& operator=(const JoinHandle&) = delete;
    // Dropping the handle detaches the task; it keeps running.
    ~JoinHandle() = default;

    // Waits for the task: its value, or why it has none (aborted, or panicked with the exception text).
    // Call once. Cancelling the joining coroutine does not abort the task.
    asio::awaitable<JoinResult<T>> join() { return join_impl(st_); }

    // Requests cancellation of the task from any thread: its pending operation completes with
    // operation_aborted (and so do later ones). No effect once it has finished.
    void abort() {
        if (st_) st_->abort();
    }

    bool is_finished() const { return st_ && st_->finished_flag.load(std::memory_order_acquire); }
    bool valid() const { return st_ != nullptr; }

private:
    static asio::awaitable<JoinResult<T>> join_impl(std::shared_ptr<detail::TaskState<T>> st) {
        for (;;) {
            detail::WaiterPtr w;
            {
                std::lock_guard lk(st->mu);
                if (st->finished) {
                    if (st->error) co_return std::unexpected(*st->error);
                    if constexpr (std::is_void_v<T>) {
                        co_return JoinResult<T>{};
                    } else {
                        co_return JoinResult<T>(std::move(*st->value));
                    }
                }
                w = detail::make_waiter();
                st->joiner = w;
            }
            co_await detail::park(w);
        }
    }

    std::shared_ptr<detail::TaskState<T>> st_;
};

// Spawns `task` on a new strand of `ex`.
template <typename T, typename Executor>
JoinHandle<T> spawn(const Executor& ex, asio::awaitable<T> task) {
    auto st = std::make_shared<detail::TaskState<T>>();
    auto strand = asio::make_strand(ex);
    st->strand = strand;
    st->reg = detail::registry_of_executor(strand);
    asio::co_spawn(strand, detail::run_task<T>(st, std::move(task)),
                   asio::bind_cancellation_slot(st->signal.slot(),
                                                asio::bind_executor(strand, detail::TaskCompletion{st})));
    return JoinHandle<T>(std::move(st));
}

// Spawns `task` on the current runtime (std::logic_error without a runtime).
template <typename T>
JoinHandle<T> spawn(asio::awaitable<T> task) {
    Runtime* rt = current();
    if (!rt) throw std::logic_error("kiv::rt::spawn: no runtime");
    return spawn(rt->executor(), std::move(task));
}

// Runs `task` on a strand of `ex` and waits for its value; cancelling the waiting coroutine aborts the
// task. Use it instead of co_awaiting co_spawn onto another executor, which forwards a cancellation
// through a signal that is freed when the waiter resumes: a cancellation racing the task's end would
// touch freed memory. An exception escaping the task reaches the waiter as std::runtime_error.
template <typename T, typename Executor>
asio::awaitable<T> run_on(Executor ex, asio::awaitable<T> task) {
    struct AbortUnlessJoined {
        JoinHandle<T>& handle;
        bool joined = false;
        ~AbortUnlessJoined() {
            if (!joined) handle.abort();
        }
    };
    JoinHandle<T> handle = spawn(ex, std::move(task));
    AbortUnlessJoined guard{handle};
    auto joining = handle.join();
    JoinResult<T> r = co_await std::move(joining);
    guard.joined = true;
    if (!r) {
        if (r.error().is_aborted()) throw boost::system::system_error(asio::error::operation_aborted);
        throw std::runtime_error(r.error().message);
    }
    if constexpr (!std::is_void_v<T>) co_return std::move(*r);
}

// Spawns `task` without a handle; an exception escaping it is logged as a panic of `what`.
template <typename Executor>
void spawn_detached(const Executor& ex, asio::awaitable<void> task, std::string what) {
    asio::co_spawn(asio::make_strand(ex), std::move(task), [what = std::move(what)](std::exception_ptr e) {
        if (e) detail::log_task_panic(what, e);
    });
}

void spawn_detached(asio::awaitable<void> task, std::string what);

// ---------------------------------------------------------------------------------------------------
// Blocking jobs

namespace detail {

template <typename R>
struct BlockingSlot {
    std::mutex mu;
    std::optional<R> value;
    std::exception_ptr error;
};
template <>
struct BlockingSlot<void> {
    std::mutex mu;
    std::exception_ptr error;
};

template <typename F, typename R>
asio::awaitable<R> spawn_blocking_impl(F f) {
    auto slot = std::make_shared<BlockingSlot<R>>();
    auto w = make_waiter();
    spawn_blocking_detached([slot, w, f = std::move(f)]() mutable {
        auto my_slot = std::move(slot);
        auto my_w = std::move(w);
        try {
            if constexpr (std::is_void_v<R>) {
                f();
            } else {
                R r = f();
                std::lock_guard lk(my_slot->mu);
                my_slot->value.emplace(std::move(r));
            }
        } catch (...) {
            std::lock_guard lk(my_slot->mu);
            my_slot->error = std::current_exception();
        }
        // Let go of the outcome before waking the awaiter: from then on it is the awaiter's alone.
        my_slot.reset();
        my_w->wake();
    });
    co_await park(w);
    std::exception_ptr e;
    {
        std::lock_guard lk(slot->mu);
        e = std::exchange(slot->error, nullptr);
    }
    if (e) std::rethrow_exception(std::move(e));
    if constexpr (!std::is_void_v<R>) co_return std::move(*slot->value);
}

}  // namespace detail

// Runs `f` on the current runtime's blocking pool and resumes the caller on its own executor with the
// result (`f` and its result may be move-only); an exception thrown by `f` is rethrown here. Cancelling
// the caller does not stop `f`. To answer a failed job rather than rethrow it: run_blocking.hpp.
template <typename F>
asio::awaitable<std::invoke_result_t<F&>> spawn_blocking(F f) {
    return detail::spawn_blocking_impl<F, std::invoke_result_t<F&>>(std::move(f));
}

// ---------------------------------------------------------------------------------------------------
// Time

asio::awaitable<void> sleep(Duration d);

namespace detail {
template <typename T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> a) {
    T v = co_await std::move(a);
    co_return std::optional<T>(std::move(v));
}
}  // namespace detail

// Runs `op` for at most `d`: its value, or nullopt when the time ran out (then `op` has been cancelled
// and has finished). An exception of `op` that ends it first is rethrown.
template <typename T>
asio::awaitable<std::optional<T>> with_timeout(Duration d, asio::awaitable<T> op) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, d);
    // Named pieces only: see the note on temporaries in co_await expressions (async_waiter.hpp).
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(ex, detail::as_optional<T>(std::move(op)), asio::deferred), timer.async_wait(asio::deferred));
    auto [order, e0, r0, ec1] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 0 && e0) std::rethrow_exception(e0);
    // A value the operation produced while the timer was winning is still delivered.
    if (!e0 && r0) co_return std::move(r0);
    co_return std::nullopt;
}

// As above for an operation without a value: true when it completed in time.
asio::awaitable<bool> with_timeout(Duration d, asio::awaitable<void> op);

// ---------------------------------------------------------------------------------------------------

template <typename T>
class Runtime::Started {
public:
    Started(Started&&) noexcept = default;
    Started& operator=(Started&&) noexcept = default;

    // Call once, from a thread that is not a worker of the runtime (throws std::logic_error).
    T wait() {
        rt_->check_not_worker();
        std::unique_lock lk(slot_->mu);
        slot_->cv.wait(lk, [&] { return slot_->done; });
        if (slot_->exception) {
            std::exception_ptr e = std::exchange(slot_->exception, nullptr);
            lk.unlock();
            std::rethrow_exception(std::move(e));
        }
        if constexpr (!std::is_void_v<T>) return std::move(*slot_->value);
    }

private:
    friend class Runtime;
    Started(const Runtime* rt, std::shared_ptr<detail::BlockOnSlot<T>> slot) : rt_(rt), slot_(std::move(slot)) {}
    const Runtime* rt_;
    std::shared_ptr<detail::BlockOnSlot<T>> slot_;
};

template <typename T>
T Runtime::block_on(asio::awaitable<T> task) {
    check_not_worker();
    return start(std::move(task)).wait();
}

template <typename T>
Runtime::Started<T> Runtime::start(asio::awaitable<T> task) {
    auto slot = std::make_shared<detail::BlockOnSlot<T>>();
    auto st = std::make_shared<detail::TaskState<T>>();
    asio::co_spawn(asio::make_strand(io_->get_executor()), detail::run_task<T>(st, std::move(task)),
                   [st, slot](std::exception_ptr e) mutable {
                       {
                           std::lock_guard lk(st->mu);
                           if (!e) e = std::exchange(st->exception, nullptr);
                       }
                       {
                           std::lock_guard lk(slot->mu);
                           slot->exception = std::move(e);
                           if (!slot->exception) {
                               if constexpr (std::is_void_v<T>) {
                                   slot->value.emplace(true);
                               } else {
                                   slot->value.emplace(std::move(*st->value));
                               }
                           }
                           slot->done = true;
                       }
                       slot->cv.notify_all();
                   });
    return Started<T>(this, std::move(slot));
}

}  // namespace kiv::rt
