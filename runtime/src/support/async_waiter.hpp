// The parking spot every async primitive of the toolbox is built on.
//
// A coroutine that has to wait creates a `Waiter`, files it with the primitive while holding the
// primitive's lock, drops the lock and then `co_await park(w)`. Any thread may later call `wake()`;
// the suspended coroutine is then resumed through `defer` to its own executor, never inline on the
// waking thread: a wake from a thread that runs that executor's context queues the coroutine behind the
// handler that woke it, on the same thread (no other worker is woken for it, as a task that wakes
// another and then waits itself would otherwise cost a thread switch per hand-over); a wake from any
// other thread posts it. A wake that arrives before the coroutine has actually suspended is kept, so
// the "file, unlock, suspend" sequence cannot lose it.
//
// Parked handlers are also known to a per-execution-context registry. When the context shuts down
// (or `shutdown_waiters` is called) every parked handler is destroyed without being run, which
// destroys the suspended coroutine frames and releases whatever they hold (queue senders included);
// a later `wake()` then does nothing.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace kiv::rt {

namespace asio = boost::asio;

namespace detail {

class Waiter;

// Type-erased completion handler of a parked coroutine.
class ParkedHandler {
public:
    virtual ~ParkedHandler() = default;
    // Defers the handler to its executor with `ec`. Called at most once.
    virtual void post(boost::system::error_code ec) = 0;
};

template <typename Handler>
class ParkedHandlerImpl final : public ParkedHandler {
public:
    explicit ParkedHandlerImpl(Handler h)
        : work_(asio::make_work_guard(asio::get_associated_executor(h))), handler_(std::move(h)) {}

    void post(boost::system::error_code ec) override {
        auto ex = work_.get_executor();
        asio::defer(ex, [h = std::move(handler_), ec]() mutable { std::move(h)(ec); });
        work_.reset();
    }

private:
    asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
    Handler handler_;
};

// Registry of the waiters parked on one execution context.
class WaiterRegistry {
public:
    // Completes `w` with `h`: posts it unless the context has shut down, in which case `h` is destroyed.
    void complete(Waiter* w, std::unique_ptr<ParkedHandler> h, boost::system::error_code ec);
    // Runs `fn` (which posts to this context) unless the context has shut down. False when it did not.
    bool post_guarded(const std::function<void()>& fn);
    // Destroys every parked handler; later parks and wakes are dropped. Idempotent.
    void shutdown();

private:
    friend class Waiter;
    bool add(const std::shared_ptr<Waiter>& w);

    std::mutex mu_;
    bool shut_down_ = false;
    std::unordered_map<Waiter*, std::shared_ptr<Waiter>> parked_;
};

// The registry of the execution context the executor belongs to.
std::shared_ptr<WaiterRegistry> registry_of(asio::execution_context& ctx);

template <typename Executor>
std::shared_ptr<WaiterRegistry> registry_of_executor(const Executor& ex) {
    return registry_of(asio::query(ex, asio::execution::context));
}

class Waiter : public std::enable_shared_from_this<Waiter> {
public:
    // Wakes the waiter; true when this call woke it (false when it was already woken or cancelled).
    bool wake();
    // True while it can still be woken.
    bool pending();

    // Internal: called from the initiation of `park`, on the waiting coroutine's thread.
    void start(std::unique_ptr<ParkedHandler> h, std::shared_ptr<WaiterRegistry> reg);
    // Internal: cancellation of the parked coroutine.
    void cancel();

private:
    friend class WaiterRegistry;
    enum class State { Fresh, WokenEarly, Parked, Done };
    std::mutex mu_;
    State state_ = State::Fresh;
    std::unique_ptr<ParkedHandler> handler_;
    std::shared_ptr<WaiterRegistry> reg_;
};

using WaiterPtr = std::shared_ptr<Waiter>;

inline WaiterPtr make_waiter() { return std::make_shared<Waiter>(); }

struct WaiterCanceller {
    std::weak_ptr<Waiter> w;
    void operator()(asio::cancellation_type_t type) {
        if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                     asio::cancellation_type::total)) == asio::cancellation_type::none)
            return;
        if (auto s = w.lock()) s->cancel();
    }
};

template <typename Handler>
void start_park(const WaiterPtr& w, Handler&& handler) {
    using H = std::decay_t<Handler>;
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto reg = registry_of_executor(asio::get_associated_executor(handler));
    if (slot.is_connected()) slot.template emplace<WaiterCanceller>(WaiterCanceller{w});
    w->start(std::make_unique<ParkedHandlerImpl<H>>(std::forward<Handler>(handler)), std::move(reg));
}

// Implemented by primitives that hand a wake-up on when its waiter can no longer use it.
class WakeForwarder {
public:
    virtual ~WakeForwarder() = default;
    virtual void forward_wake() = 0;
};

// Suspends until `w` is woken. Throws boost::system::system_error(operation_aborted) when the waiting
// coroutine is cancelled. When a wake and a cancellation cross (the wake came first but the coroutine was
// cancelled before it resumed), `forwarder->forward_wake()` is called before throwing, so the primitive can
// hand the wake-up to someone else.
//
// Note for callers (g++ 12): a temporary bound to a reference inside a co_await expression (a lambda
// converted to std::function, an initiation object) is destroyed twice; pass only values here.
asio::awaitable<void> park(WaiterPtr w, std::shared_ptr<WakeForwarder> forwarder = nullptr);

// Drops waiters that can no longer be woken (cancelled ones) so long-lived lists stay small.
template <typename List>
void prune(List& list) {
    std::erase_if(list, [](const WaiterPtr& w) { return !w->pending(); });
}

}  // namespace detail

// Destroys every coroutine parked on a toolbox primitive on `ctx`, without resuming it.
void shutdown_waiters(asio::execution_context& ctx);

}  // namespace kiv::rt
