// The simulated desktop's control socket: a Unix stream socket (mode 0600) at the path named by
// KIV_SIM_CONTROL, served on its own thread "kiv-sim-control". Only peers running as this process's
// user are served; one JSON request per line, one JSON reply per line (see control.hpp).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <sys/types.h>

#include "support/error.hpp"

namespace kiv::platform::sim {

// Longest request line accepted; a longer one gets an error reply and its connection is closed.
inline constexpr std::size_t kMaxControlLine = 1024 * 1024;

// Starts serving at `path`. A stale socket file there is replaced; any other file there is an error.
Status start_control_socket(const std::string& path);

// Serves at the path named by KIV_SIM_CONTROL; nothing when the variable is unset or empty.
Status start_control_socket_from_env();

// Stops serving: closes the listener and every connection, joins the thread and removes the socket file.
// Nothing when no socket is being served.
void stop_control_socket();

// Peer credentials of a connected Unix socket (SO_PEERCRED); nothing when they cannot be read.
std::optional<uid_t> socket_peer_uid(int fd);

// Whether a peer running as `peer` may use the control socket of a process running as `own`.
bool peer_uid_allowed(std::optional<uid_t> peer, uid_t own);

}  // namespace kiv::platform::sim
