// Work that must not be lost when the one waiting for it goes away (a request whose client left): the
// work runs as a task of its own and the caller waits for it. Cancelling the caller abandons only the
// wait; the task runs to its end and its value is discarded.
#pragma once

#include <stdexcept>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "support/runtime.hpp"

namespace kiv::rt {

// Runs `task` on a new strand of `ex` and waits for its value. Cancelling the caller ends the wait with
// operation_aborted and leaves the task running; a panic of the task reaches the caller as
// std::runtime_error (and is logged by the task's end either way).
template <typename T, typename Executor>
asio::awaitable<T> run_to_completion(Executor ex, asio::awaitable<T> task) {
    JoinHandle<T> handle = spawn(ex, std::move(task));
    auto joining = handle.join();
    JoinResult<T> r = co_await std::move(joining);
    if (!r) {
        if (r.error().is_aborted()) throw boost::system::system_error(asio::error::operation_aborted);
        throw std::runtime_error(r.error().message);
    }
    if constexpr (!std::is_void_v<T>) co_return std::move(*r);
}

// The same on the current runtime (std::logic_error without one).
template <typename T>
asio::awaitable<T> run_to_completion(asio::awaitable<T> task) {
    Runtime* runtime = current();
    if (!runtime) throw std::logic_error("kiv::rt::run_to_completion: no runtime");
    return run_to_completion(runtime->executor(), std::move(task));
}

}  // namespace kiv::rt
