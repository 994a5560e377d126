// Blocking work whose failure is an answer: `run_blocking` runs a job on the blocking-task pool and
// turns what the job throws into an error value, so a route can answer it instead of failing.
#pragma once

#include <exception>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "support/runtime.hpp"

namespace kiv::rt {

// The text of what a job threw: "<panic>: <what>" for a standard exception, else `panic`.
std::string panic_text(const std::exception_ptr& e, std::string_view panic);

// Runs `f` on the current runtime's blocking pool (`f` and its result may be move-only): its result, or
// `panic_text` of what it threw. The caller resumes on its own executor. Cancelling the caller ends the
// wait with operation_aborted (an exception, as for any other wait); `f` still runs to its end and its
// result is dropped.
template <class F>
asio::awaitable<std::expected<std::invoke_result_t<F&>, std::string>> run_blocking(F f, std::string panic) {
    using R = std::invoke_result_t<F&>;
    using Out = std::expected<R, std::string>;
    // Named before the co_await: g++ 12 destroys the captures of a lambda temporary in one twice.
    auto job = [f = std::move(f), panic = std::move(panic)]() mutable -> Out {
        try {
            if constexpr (std::is_void_v<R>) {
                f();
                return Out();
            } else {
                return Out(std::in_place, f());
            }
        } catch (...) {
            return std::unexpected(panic_text(std::current_exception(), panic));
        }
    };
    auto op = spawn_blocking(std::move(job));
    co_return co_await std::move(op);
}

}  // namespace kiv::rt
