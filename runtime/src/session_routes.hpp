// Session, device and system-audio routes of the control API.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "app_state.hpp"
#include "support/http_types.hpp"

namespace kiv::session_routes {

boost::asio::awaitable<http::Response> devices(AppState state, http::Request req);
boost::asio::awaitable<http::Response> start_session(AppState state, http::Request req);
boost::asio::awaitable<http::Response> stop_session(AppState state, http::Request req);
boost::asio::awaitable<http::Response> release_capture(AppState state, http::Request req);
boost::asio::awaitable<http::Response> cancel_session(AppState state, http::Request req);
boost::asio::awaitable<http::Response> session_levels(AppState state, http::Request req);
boost::asio::awaitable<http::Response> mute_system_audio(AppState state, http::Request req);
boost::asio::awaitable<http::Response> restore_system_audio(AppState state, http::Request req);

// Starts the task that cancels the sessions whose phone or watch was lost.
void spawn_phone_lost_canceller(const AppState& state);

}  // namespace kiv::session_routes
