/*
 * Gives each session id two one-way signals. The registry's map holds the cancel writer and the
 * clean-up reader, and the tracked handle holds the opposite ends. A cancel reaches the handle
 * through the first signal and leaves a clean-up reader in the pending list; when the handle
 * finishes, the second signal releases whoever waits on that list. Where both locks are held, the
 * map's is taken before the list's, an order new code must keep to avoid a deadlock.
 */
#include "session_cancel.hpp"

#include <algorithm>

namespace kiv {

namespace asio = boost::asio;

asio::awaitable<void> wait_true_or_closed(WatchedBoolRx rx) {
    co_await rx.wait_for([](bool v) { return v; });
}

SessionCancellations::SessionCancellations()
    : signals_(std::make_shared<Signals>()), pending_(std::make_shared<Pending>()) {}

SessionCancellations::SessionCancellations(std::shared_ptr<Signals> signals, std::shared_ptr<Pending> pending)
    : signals_(std::move(signals)), pending_(std::move(pending)) {}

TrackedSession SessionCancellations::track(const std::string& session_id) const {
    auto [cancel_tx, cancel_rx] = watched_bool();
    auto [cleanup_tx, cleanup_rx] = watched_bool();
    SessionSignals replaced;
    {
        // A poisoned lock is used anyway: the map holds no half-made state.
        auto map = signals_->map.lock();
        auto& slot = (*map)[session_id];
        // For a repeated id, the earlier signals move into `replaced` and are destroyed after the
        // lock is released. Losing that cancel writer ends a wait in the earlier handle's
        // `cancelled()`.
        replaced = std::exchange(slot, SessionSignals{std::move(cancel_tx), std::move(cleanup_rx)});
    }
    return TrackedSession(*this, session_id, std::move(cancel_rx), std::move(cleanup_tx));
}

void SessionCancellations::cancel(const std::string& session_id) const {
    auto map = signals_->map.lock();
    auto it = map->find(session_id);
    if (it == map->end()) return;
    // The entry stays in the map until its handle finishes, so a second cancel queues a second
    // reader of the same signal, and one send completes both.
    it->second.cancel_tx.send(true);
    auto list = pending_->list.lock();
    std::erase_if(*list, [](const PendingCleanup& p) { return p.done.borrow(); });
    list->push_back(PendingCleanup{session_id, it->second.cleanup_rx});
}

bool SessionCancellations::has_active_session() const {
    auto map = signals_->map.lock();
    return std::any_of(map->begin(), map->end(), [](const auto& entry) { return !entry.second.cancel_tx.borrow(); });
}

asio::awaitable<void> SessionCancellations::wait_for_cleanup(std::string own_session) const {
    // The readers are copied out so that no lock is held across a `co_await`. Sessions cancelled
    // after this copy are not waited for.
    std::vector<WatchedBoolRx> waits;
    {
        auto list = pending_->list.lock();
        std::erase_if(*list, [](const PendingCleanup& p) { return p.done.borrow(); });
        for (const auto& p : *list)
            if (own_session.empty() || p.session_id != own_session) waits.push_back(p.done);
    }
    // Waiting in turn costs no more than the slowest clean-up: if two end after 2 and 5 seconds,
    // the loop ends after about 5, in either order.
    for (auto& rx : waits) co_await wait_true_or_closed(std::move(rx));
}

TrackedSession::TrackedSession(SessionCancellations registry, std::string id, WatchedBoolRx cancel_rx,
                               WatchedBoolTx cleanup_tx)
    : registry_(std::move(registry)),
      id_(std::move(id)),
      cancel_rx_(std::move(cancel_rx)),
      cleanup_tx_(std::move(cleanup_tx)),
      live_(true) {}

TrackedSession::TrackedSession(TrackedSession&& o) noexcept
    : registry_(o.registry_),
      id_(std::move(o.id_)),
      cancel_rx_(std::move(o.cancel_rx_)),
      cleanup_tx_(std::move(o.cleanup_tx_)),
      live_(std::exchange(o.live_, false)) {}

TrackedSession& TrackedSession::operator=(TrackedSession&& o) noexcept {
    if (this != &o) {
        // Ends the session held so far; otherwise its map entry would stay behind with no handle
        // left to erase it.
        finish();
        registry_ = std::move(o.registry_);
        id_ = std::move(o.id_);
        cancel_rx_ = std::move(o.cancel_rx_);
        cleanup_tx_ = std::move(o.cleanup_tx_);
        live_ = std::exchange(o.live_, false);
    }
    return *this;
}

TrackedSession::~TrackedSession() { finish(); }

void TrackedSession::finish() {
    // Clearing the flag first makes a repeated call, or one on a moved-from handle, do nothing.
    if (!std::exchange(live_, false)) return;
    // Done first, then unregistered: a waiter never sees the entry gone while its clean-up is pending.
    cleanup_tx_.send(true);
    SessionCancellations::SessionSignals removed;
    {
        auto map = registry_.signals()->map.lock();
        auto it = map->find(id_);
        if (it != map->end()) {
            removed = std::move(it->second);
            map->erase(it);
        }
    }
    // `removed` goes here, outside the lock: its cancel writer end closes, waking pending `cancelled()`.
}

asio::awaitable<void> TrackedSession::cancelled() const {
    WatchedBoolRx rx = cancel_rx_;
    co_await wait_true_or_closed(std::move(rx));
}

bool TrackedSession::is_cancelled() const { return cancel_rx_.borrow(); }

}  // namespace kiv
