// The phone protocol on one upgraded WebSocket connection of the listener.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "support/sync.hpp"

namespace kiv::ws {
class WsConnection;
}

namespace kiv::phone_mic {
struct Shared;
}

namespace kiv::phone_mic::server {

// Runs the phone protocol on `conn` (just upgraded, from address `peer`) until the connection ends, the
// device is kicked or the stop signal fires; then closes the connection. `on_ready`, when set, is called
// once the phone has paired or authenticated and its connection is registered.
boost::asio::awaitable<void> run_phone(std::shared_ptr<ws::WsConnection> conn, std::shared_ptr<Shared> shared,
                                       rt::watch::Receiver<bool> stop, std::string peer,
                                       std::function<void()> on_ready = {});

}  // namespace kiv::phone_mic::server
