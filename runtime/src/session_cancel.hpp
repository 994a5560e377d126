// Session cancellation registry: per-session cancel signals shared by the session routes, the
// recognition client and the watch upload.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "support/mutex.hpp"

namespace kiv {

class SessionCancellations {
public:
    struct Signals;  // per-session signals, keyed by session id
    struct Pending;  // clean-up receivers of cancelled sessions

    SessionCancellations();
    SessionCancellations(std::shared_ptr<Signals> signals, std::shared_ptr<Pending> pending);

    // True when at least one tracked session has not been cancelled.
    bool has_active_session() const;

    const std::shared_ptr<Signals>& signals() const { return signals_; }
    const std::shared_ptr<Pending>& pending() const { return pending_; }

private:
    std::shared_ptr<Signals> signals_;
    std::shared_ptr<Pending> pending_;
};

}  // namespace kiv
