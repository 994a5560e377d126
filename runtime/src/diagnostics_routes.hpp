// Recognition diagnostics and the late attachment of recognition to a session.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "app_state.hpp"
#include "support/http_types.hpp"

namespace kiv::diagnostics_routes {

boost::asio::awaitable<http::Response> attach_online_asr(AppState state, http::Request req);
boost::asio::awaitable<http::Response> debug_replay_probe(AppState state, http::Request req);
boost::asio::awaitable<http::Response> debug_replay_asr(AppState state, http::Request req);
boost::asio::awaitable<http::Response> debug_probe_ws_connect(AppState state, http::Request req);

}  // namespace kiv::diagnostics_routes
