// The phone-microphone connection server: the TCP listener on all IPv4 interfaces, the connection front
// (TLS, HTTP/1.1, the watch API and the phone's WebSocket upgrade on GET /v1/mic) and the listener
// lifecycle (start, refresh of the advertisement, stop).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "support/error.hpp"
#include "support/sync.hpp"

namespace kiv::ws {
struct TlsServerConfig;
}

namespace kiv::phone_mic {
struct Shared;
}

namespace kiv::phone_mic::server {

// A TCP listener bound to 0.0.0.0.
struct BoundListener;

// Binds 0.0.0.0:`port` (0: any free port); the operating system's error text on failure.
Result<std::shared_ptr<BoundListener>> bind(std::uint16_t port);
std::uint16_t local_port(const BoundListener& l);

// Starts the accept loop as a detached task; it ends when the stop signal fires (true, or its sender gone).
void spawn_accept_loop(std::shared_ptr<BoundListener> listener, std::shared_ptr<ws::TlsServerConfig> tls,
                       std::shared_ptr<Shared> shared, rt::watch::Receiver<bool> stop);

// Starts the listener: identity, bind, accept loop, first refresh, refresh loop. The caller made sure no
// listener runs.
boost::asio::awaitable<Status> start_listener(std::shared_ptr<Shared> shared, std::filesystem::path state_dir,
                                              std::uint16_t preferred_port);

}  // namespace kiv::phone_mic::server
