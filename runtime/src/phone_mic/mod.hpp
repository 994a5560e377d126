// The phone-microphone state shared by the control routes, the sessions and the listener.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "session_cancel.hpp"
#include "support/runtime.hpp"
#include "support/sync.hpp"

namespace kiv::phone_mic {

class PhoneMic {
public:
    struct Shared;

    // The state with default options, no listener and no devices, and the phone-lost queue.
    static PhoneMic with_session_registry(SessionCancellations cancellations);

    // Takes the receiving end of the phone-lost queue out of its slot; empty on a second take.
    std::optional<rt::mpsc::Receiver<std::string>> take_lost_rx() const;

    // Disconnects every phone and watch and stops the listener, when one runs.
    boost::asio::awaitable<void> shutdown() const;

    const std::shared_ptr<Shared>& shared() const { return shared_; }

private:
    explicit PhoneMic(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
    std::shared_ptr<Shared> shared_;
};

}  // namespace kiv::phone_mic
