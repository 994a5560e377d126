#include "hotkey/routes.hpp"

namespace kiv::hotkey::routes {

// Not built yet: answered 501 until this module lands.
boost::asio::awaitable<http::Response> register_hotkey(AppState, http::Request) { co_return http::Response::text(501, "not implemented"); }
boost::asio::awaitable<http::Response> unregister_hotkey(AppState, http::Request) { co_return http::Response::text(501, "not implemented"); }
boost::asio::awaitable<http::Response> clear_hotkeys(AppState, http::Request) { co_return http::Response::text(501, "not implemented"); }
boost::asio::awaitable<http::Response> set_silent_mode(AppState, http::Request) { co_return http::Response::text(501, "not implemented"); }
boost::asio::awaitable<http::Response> start_hotkey_recording(AppState, http::Request) { co_return http::Response::text(501, "not implemented"); }
boost::asio::awaitable<http::Response> stop_hotkey_recording(AppState, http::Request) { co_return http::Response::text(501, "not implemented"); }
boost::asio::awaitable<http::Response> start_keyboard_observer(AppState, http::Request) { co_return http::Response::text(501, "not implemented"); }
boost::asio::awaitable<http::Response> stop_keyboard_observer(AppState, http::Request) { co_return http::Response::text(501, "not implemented"); }

}  // namespace kiv::hotkey::routes
