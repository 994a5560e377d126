// Waits for the first of two operations; a value that the other one produced meanwhile is kept.
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace kiv::online_asr::detail {

// Whichever operation ends first, by value or by exception, causes the other to be cancelled.
// Neither A nor B can be void, since the results are held in optionals.
template <class A, class B>
boost::asio::awaitable<std::pair<std::optional<A>, std::optional<B>>> race(boost::asio::awaitable<A> a,
                                                                           boost::asio::awaitable<B> b) {
    namespace asio = boost::asio;
    auto ex = co_await asio::this_coro::executor;
    // With `deferred` neither coroutine runs yet; both are launched by the group's wait below.
    auto sa = asio::co_spawn(ex, std::move(a), asio::deferred);
    auto sb = asio::co_spawn(ex, std::move(b), asio::deferred);
    auto group = asio::experimental::make_parallel_group(std::move(sa), std::move(sb));
    // The wait resumes only after both operations have ended, the cancelled one included, so
    // nothing they refer to is still in use once `race` returns. An operation that is slow to
    // react to cancellation delays the return.
    auto [order, ea, ra, eb, rb] = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    std::pair<std::optional<A>, std::optional<B>> out;
    // Both sides are checked, because the loser may have finished with a value before the
    // cancellation reached it; then both optionals are set.
    if (!ea) out.first.emplace(std::move(ra));
    if (!eb) out.second.emplace(std::move(rb));
    // One value is enough for success, and the other side's exception is dropped. If both failed,
    // the exception of `a` is the one thrown.
    if (!out.first && !out.second) std::rethrow_exception(ea ? ea : eb);
    co_return out;
}

}  // namespace kiv::online_asr::detail
