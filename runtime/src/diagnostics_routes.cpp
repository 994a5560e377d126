#include "diagnostics_routes.hpp"

#include "diagnostics/debug_probe.hpp"
#include "diagnostics/replay_asr.hpp"
#include "diagnostics/replay_probe.hpp"

namespace kiv::diagnostics_routes {

// Not built yet: answered 501 until the session module lands.
boost::asio::awaitable<http::Response> attach_online_asr(AppState, http::Request) { co_return http::Response::text(501, "not implemented"); }

boost::asio::awaitable<http::Response> debug_replay_probe(AppState, http::Request req) {
    return diagnostics::debug_replay_probe(std::move(req));
}

boost::asio::awaitable<http::Response> debug_replay_asr(AppState, http::Request req) {
    return diagnostics::debug_replay_asr(std::move(req));
}

boost::asio::awaitable<http::Response> debug_probe_ws_connect(AppState, http::Request req) {
    return diagnostics::probe_ws_connect(std::move(req));
}

}  // namespace kiv::diagnostics_routes
