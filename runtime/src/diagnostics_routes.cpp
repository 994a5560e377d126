#include "diagnostics_routes.hpp"

namespace kiv::diagnostics_routes {

// Not built yet: answered 501 until this module lands.
boost::asio::awaitable<http::Response> attach_online_asr(AppState, http::Request) { co_return http::Response::text(501, "not implemented"); }
boost::asio::awaitable<http::Response> debug_replay_probe(AppState, http::Request) { co_return http::Response::text(501, "not implemented"); }
boost::asio::awaitable<http::Response> debug_replay_asr(AppState, http::Request) { co_return http::Response::text(501, "not implemented"); }
boost::asio::awaitable<http::Response> debug_probe_ws_connect(AppState, http::Request) { co_return http::Response::text(501, "not implemented"); }

}  // namespace kiv::diagnostics_routes
