// Hotkey, silent-mode, recording and keyboard-observer routes of the control API.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app_state.hpp"
#include "support/http_types.hpp"

namespace kiv::hotkey::routes {

// Starts the event tap when it is not running yet (holding the tap slot while it starts); the error
// text when it cannot be started.
std::optional<std::string> ensure_unified_tap(const AppState& state);

// {"error":code,"message":message,"ok":false}: 400 for "parse_error" and "blacklisted", else 500.
http::Response hotkey_error_response(std::string_view code, std::string_view message);

boost::asio::awaitable<http::Response> register_hotkey(AppState state, http::Request req);
boost::asio::awaitable<http::Response> unregister_hotkey(AppState state, http::Request req);
boost::asio::awaitable<http::Response> clear_hotkeys(AppState state, http::Request req);
boost::asio::awaitable<http::Response> set_silent_mode(AppState state, http::Request req);
boost::asio::awaitable<http::Response> start_hotkey_recording(AppState state, http::Request req);
boost::asio::awaitable<http::Response> stop_hotkey_recording(AppState state, http::Request req);
boost::asio::awaitable<http::Response> start_keyboard_observer(AppState state, http::Request req);
boost::asio::awaitable<http::Response> stop_keyboard_observer(AppState state, http::Request req);

}  // namespace kiv::hotkey::routes
