#include "session_cancel.hpp"

#include <vector>

namespace kiv {

struct SessionCancellations::Signals {
    Mutex<std::unordered_map<std::string, bool>> cancelled_by_session;
};
struct SessionCancellations::Pending {
    Mutex<std::vector<std::string>> sessions;
};

SessionCancellations::SessionCancellations()
    : signals_(std::make_shared<Signals>()), pending_(std::make_shared<Pending>()) {}

SessionCancellations::SessionCancellations(std::shared_ptr<Signals> signals, std::shared_ptr<Pending> pending)
    : signals_(std::move(signals)), pending_(std::move(pending)) {}

bool SessionCancellations::has_active_session() const {
    auto map = signals_->cancelled_by_session.lock();
    for (const auto& [id, cancelled] : *map)
        if (!cancelled) return true;
    return false;
}

}  // namespace kiv
