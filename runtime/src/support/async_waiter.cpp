#include "support/async_waiter.hpp"

#include <vector>

#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

namespace kiv::rt {
namespace detail {

namespace {

// The registry of one execution context, knowing that context (every registry is one of these). The
// toolbox runs its tasks on io_contexts (never on a thread_pool, which shares their scheduler); a context
// without that scheduler keeps `io` null.
struct ContextRegistry final : WaiterRegistry {
    explicit ContextRegistry(asio::execution_context& c)
        : io(asio::has_service<asio::detail::scheduler>(c) ? static_cast<asio::io_context*>(&c) : nullptr) {}
    asio::io_context* io;
};

// Owns the registry of one execution context and empties it when the context shuts down.
class RegistryService : public asio::execution_context::service {
public:
    using key_type = RegistryService;
    static asio::execution_context::id id;

    explicit RegistryService(asio::execution_context& ctx)
        : asio::execution_context::service(ctx), registry(std::make_shared<ContextRegistry>(ctx)) {}

    void shutdown() override { registry->shutdown(); }

    std::shared_ptr<WaiterRegistry> registry;
};

asio::execution_context::id RegistryService::id;

}  // namespace

std::shared_ptr<WaiterRegistry> registry_of(asio::execution_context& ctx) {
    return asio::use_service<RegistryService>(ctx).registry;
}

void WaiterRegistry::complete(Waiter* w, std::unique_ptr<ParkedHandler> h, boost::system::error_code ec) {
    std::shared_ptr<Waiter> keep;
    {
        std::lock_guard lk(mu_);
        if (auto it = parked_.find(w); it != parked_.end()) {
            keep = std::move(it->second);
            parked_.erase(it);
        }
        if (!shut_down_) {
            // The waiter's executor is reached through a handler of the context's own: deferred from a
            // worker, that handler runs on the same thread once the current one returns, and the
            // waiter's strand is then entered there (a wake deferred straight into the strand the waker
            // is running would make the strand hand itself to another, idle worker). From any other
            // thread it is posted, waking one worker.
            if (asio::io_context* io = static_cast<ContextRegistry*>(this)->io) {
                asio::defer(io->get_executor(), [parked = std::shared_ptr<ParkedHandler>(std::move(h)), ec] {
                    parked->post(ec);
                });
            } else {
                h->post(ec);
                h.reset();
            }
        }
    }
    // A handler of a shut-down context is destroyed here, outside the lock: destroying the coroutine
    // frame may wake other waiters.
    h.reset();
}

bool WaiterRegistry::post_guarded(const std::function<void()>& fn) {
    std::lock_guard lk(mu_);
    if (shut_down_) return false;
    fn();
    return true;
}

bool WaiterRegistry::add(const std::shared_ptr<Waiter>& w) {
    std::lock_guard lk(mu_);
    if (shut_down_) return false;
    parked_.emplace(w.get(), w);
    return true;
}

void WaiterRegistry::shutdown() {
    std::unordered_map<Waiter*, std::shared_ptr<Waiter>> parked;
    {
        std::lock_guard lk(mu_);
        shut_down_ = true;
        parked.swap(parked_);
    }
    std::vector<std::unique_ptr<ParkedHandler>> handlers;
    for (auto& [_, w] : parked) {
        std::lock_guard lk(w->mu_);
        if (w->handler_) handlers.push_back(std::move(w->handler_));
        w->state_ = Waiter::State::Done;
        w->reg_.reset();
    }
    // Destroying a frame can release senders and wake further waiters; those wakes find the registry
    // shut down and destroy their handlers in turn.
    handlers.clear();
    parked.clear();
}

bool Waiter::wake() {
    std::unique_ptr<ParkedHandler> h;
    std::shared_ptr<WaiterRegistry> reg;
    {
        std::lock_guard lk(mu_);
        switch (state_) {
        case State::Fresh:
            state_ = State::WokenEarly;
            return true;
        case State::Parked:
            state_ = State::Done;
            h = std::move(handler_);
            reg = std::move(reg_);
            break;
        default:
            return false;
        }
    }
    auto self = shared_from_this();
    if (reg) reg->complete(this, std::move(h), {});
    return true;
}

bool Waiter::pending() {
    std::lock_guard lk(mu_);
    return state_ == State::Fresh || state_ == State::Parked;
}

void Waiter::cancel() {
    std::unique_ptr<ParkedHandler> h;
    std::shared_ptr<WaiterRegistry> reg;
    {
        std::lock_guard lk(mu_);
        if (state_ != State::Parked) return;
        state_ = State::Done;
        h = std::move(handler_);
        reg = std::move(reg_);
    }
    auto self = shared_from_this();
    if (reg) reg->complete(this, std::move(h), asio::error::operation_aborted);
}

void Waiter::start(std::unique_ptr<ParkedHandler> h, std::shared_ptr<WaiterRegistry> reg) {
    auto self = shared_from_this();
    if (!reg->add(self)) {
        // The context is shutting down: the coroutine is never resumed.
        std::lock_guard lk(mu_);
        state_ = State::Done;
        return;  // `h` is destroyed on return
    }
    bool now = false;
    {
        std::lock_guard lk(mu_);
        if (state_ == State::WokenEarly) {
            state_ = State::Done;
            now = true;
        } else {
            state_ = State::Parked;
            handler_ = std::move(h);
            reg_ = reg;
        }
    }
    if (now) reg->complete(this, std::move(h), {});
}

asio::awaitable<void> park(WaiterPtr w, std::shared_ptr<WakeForwarder> forwarder) {
    // The initiation holds a plain pointer (`w` keeps the waiter alive): g++ 12 may destroy temporaries
    // of a co_await expression twice, which must not touch a reference count.
    Waiter* raw = w.get();
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
        [raw](auto handler) { start_park(raw->shared_from_this(), std::move(handler)); }, asio::use_awaitable);
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
        if (forwarder) forwarder->forward_wake();
        throw boost::system::system_error(asio::error::operation_aborted);
    }
}

}  // namespace detail

void shutdown_waiters(asio::execution_context& ctx) { detail::registry_of(ctx)->shutdown(); }

}  // namespace kiv::rt
