#include "phone_mic/mod.hpp"

#include "support/mutex.hpp"

namespace kiv::phone_mic {

struct PhoneMic::Shared {
    Shared(SessionCancellations c, rt::mpsc::Sender<std::string> tx)
        : cancellations(std::move(c)), lost_tx(std::move(tx)) {}
    SessionCancellations cancellations;
    rt::mpsc::Sender<std::string> lost_tx;
    Mutex<std::optional<rt::mpsc::Receiver<std::string>>> lost_rx;
    rt::Semaphore config_lock{1};  // serialises configuration and shutdown
};

PhoneMic PhoneMic::with_session_registry(SessionCancellations cancellations) {
    auto [tx, rx] = rt::mpsc::unbounded_channel<std::string>();
    auto shared = std::make_shared<Shared>(std::move(cancellations), std::move(tx));
    *shared->lost_rx.lock() = std::move(rx);
    return PhoneMic(std::move(shared));
}

std::optional<rt::mpsc::Receiver<std::string>> PhoneMic::take_lost_rx() const {
    auto slot = shared_->lost_rx.lock();
    std::optional<rt::mpsc::Receiver<std::string>> out = std::move(*slot);
    slot->reset();
    return out;
}

boost::asio::awaitable<void> PhoneMic::shutdown() const {
    // No listener can run yet: take and release the configuration lock so a shutdown still waits
    // for a configuration request in progress.
    auto permit = co_await shared_->config_lock.acquire();
}

}  // namespace kiv::phone_mic
