// The main-thread job runner: the main thread runs the main run loop and executes jobs that other
// threads hand to it with `run_sync` (wait for the result) or `run_async` (do not wait).
#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <type_traits>
#include <variant>
#include <utility>

#include "support/thread.hpp"

namespace kiv::macos_main {

using Job = std::move_only_function<void()>;

// True while the main run loop runs.
extern std::atomic<bool> RUNNING;

// Creates the dispatcher once; must run on the process's main thread.
void init();
// Runs the main run loop until it is stopped; must run on the process's main thread.
void run_loop();
// Runs every queued job, in order, on the main thread (the dispatcher source's perform callback).
void perform_jobs();
// Flushes the queued event and log lines (at most 1 s), clears RUNNING and stops the main run loop (the
// runtime thread's last step).
void stop_main_loop();

namespace detail {
bool dispatcher_exists();
// Queues a job and wakes the main loop. False, with the job dropped, when the loop is not running.
bool enqueue(Job job);
}  // namespace detail

// Runs `f` on the main thread and waits for its result. Nothing, without running `f`, when the main
// run loop is not running or the dispatcher does not exist, or when the queued job is dropped unrun.
template <typename F, typename R = std::invoke_result_t<F>>
std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>> run_sync(F f) {
    using Out = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    if (is_main_thread()) {
        if constexpr (std::is_void_v<R>) {
            f();
            return Out{};
        } else {
            return f();
        }
    }
    if (!RUNNING.load(std::memory_order_acquire) || !detail::dispatcher_exists()) return std::nullopt;
    std::promise<Out> reply;
    std::future<Out> result = reply.get_future();
    bool queued = detail::enqueue([f = std::move(f), reply = std::move(reply)]() mutable {
        if constexpr (std::is_void_v<R>) {
            f();
            reply.set_value(Out{});
        } else {
            reply.set_value(f());
        }
    });
    if (!queued) return std::nullopt;
    try {
        return result.get();
    } catch (const std::future_error&) {
        return std::nullopt;  // the job was dropped unrun
    }
}

// Runs `f` on the main thread without waiting: inline on the main thread, else queued.
// False, with `f` dropped unrun, when the main run loop is not running or the dispatcher does not exist.
template <typename F>
bool run_async(F f) {
    if (is_main_thread()) {
        f();
        return true;
    }
    if (!RUNNING.load(std::memory_order_acquire) || !detail::dispatcher_exists()) return false;
    return detail::enqueue(Job(std::move(f)));
}

}  // namespace kiv::macos_main
