#include "diagnostics_routes.hpp"

#include "diagnostics/attach.hpp"
#include "diagnostics/debug_probe.hpp"
#include "diagnostics/replay_asr.hpp"
#include "diagnostics/replay_probe.hpp"

namespace kiv::diagnostics_routes {

boost::asio::awaitable<http::Response> attach_online_asr(AppState state, http::Request req) {
    return diagnostics::attach_online_asr(std::move(state), std::move(req));
}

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
