// Session cancellation registry: one cancel signal and one cleanup-done signal per live dictation
// session, shared by the session routes, the recognition client and the watch upload.
//
// A session is tracked from its start until its `TrackedSession` is dropped. Cancelling sets its cancel
// signal (which a running stop watches) and queues a reader of its cleanup-done signal, so that
// `wait_for_cleanup` can hold a new recognition run back until every cancelled session has been wound
// down. Dropping the `TrackedSession` marks the clean-up done and unregisters the session.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "support/mutex.hpp"
#include "support/sync.hpp"

namespace kiv {

// A shared bool with one writer end and any number of reader ends, both created with the value false.
// Readers wait for a predicate on the value, or for the writer end to be gone.
using WatchedBoolTx = rt::watch::Sender<bool>;
using WatchedBoolRx = rt::watch::Receiver<bool>;

inline std::pair<WatchedBoolTx, WatchedBoolRx> watched_bool() { return rt::watch::channel<bool>(false); }

// Waits until the value is true or the writer end is gone.
boost::asio::awaitable<void> wait_true_or_closed(WatchedBoolRx rx);

class TrackedSession;

class SessionCancellations {
public:
    // The signals of one tracked session, as the registry keeps them.
    struct SessionSignals {
        WatchedBoolTx cancel_tx;
        WatchedBoolRx cleanup_rx;
    };
    struct Signals {
        Mutex<std::unordered_map<std::string, SessionSignals>> map;
    };
    // Cleanup-done readers of cancelled sessions, in the order they were cancelled.
    struct PendingCleanup {
        std::string session_id;
        WatchedBoolRx done;
    };
    struct Pending {
        Mutex<std::vector<PendingCleanup>> list;
    };

    // An empty registry.
    SessionCancellations();
    // A registry over existing handles; every copy sees the same sessions.
    SessionCancellations(std::shared_ptr<Signals> signals, std::shared_ptr<Pending> pending);

    // Registers the session (replacing an entry of the same id) and gives its tracked handle.
    TrackedSession track(const std::string& session_id) const;

    // Sets the session's cancel signal and queues its clean-up for `wait_for_cleanup`. An id that is not
    // tracked is ignored.
    void cancel(const std::string& session_id) const;

    // True when at least one tracked session has not been cancelled.
    bool has_active_session() const;

    // Completes once the clean-up of every session cancelled so far has finished, except that of
    // `own_session`: a start cancelled before it got here must not wait for its own wind-down. No time-out.
    boost::asio::awaitable<void> wait_for_cleanup(std::string own_session = {}) const;

    const std::shared_ptr<Signals>& signals() const { return signals_; }
    const std::shared_ptr<Pending>& pending() const { return pending_; }

private:
    std::shared_ptr<Signals> signals_;
    std::shared_ptr<Pending> pending_;
};

// The registration of one session, owned by its record (or by the clean-up of a cancelled session).
// Movable, not copyable. Dropping it marks the clean-up as done and unregisters the session.
class TrackedSession {
public:
    TrackedSession(SessionCancellations registry, std::string id, WatchedBoolRx cancel_rx, WatchedBoolTx cleanup_tx);
    TrackedSession(TrackedSession&& o) noexcept;
    TrackedSession& operator=(TrackedSession&& o) noexcept;
    TrackedSession(const TrackedSession&) = delete;
    TrackedSession& operator=(const TrackedSession&) = delete;
    ~TrackedSession();

    const std::string& id() const { return id_; }

    // Completes when the session's cancel signal reads true (at once when it already does), or when the
    // signal's writer end is gone. The tracked session must outlive the wait.
    boost::asio::awaitable<void> cancelled() const;

    // The cancel signal's current value.
    bool is_cancelled() const;

private:
    void finish();

    SessionCancellations registry_;
    std::string id_;
    WatchedBoolRx cancel_rx_;
    WatchedBoolTx cleanup_tx_;
    bool live_ = false;
};

}  // namespace kiv
