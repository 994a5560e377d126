// Hotkey, silent-mode, recording and keyboard-observer routes of the control API.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "app_state.hpp"
#include "support/http_types.hpp"

namespace kiv::hotkey::routes {

boost::asio::awaitable<http::Response> register_hotkey(AppState state, http::Request req);
boost::asio::awaitable<http::Response> unregister_hotkey(AppState state, http::Request req);
boost::asio::awaitable<http::Response> clear_hotkeys(AppState state, http::Request req);
boost::asio::awaitable<http::Response> set_silent_mode(AppState state, http::Request req);
boost::asio::awaitable<http::Response> start_hotkey_recording(AppState state, http::Request req);
boost::asio::awaitable<http::Response> stop_hotkey_recording(AppState state, http::Request req);
boost::asio::awaitable<http::Response> start_keyboard_observer(AppState state, http::Request req);
boost::asio::awaitable<http::Response> stop_keyboard_observer(AppState state, http::Request req);

}  // namespace kiv::hotkey::routes
