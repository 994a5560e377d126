#include "routes.hpp"

#include <nlohmann/json.hpp>

#include "auth.hpp"
#include "diagnostics_routes.hpp"
#include "hotkey/routes.hpp"
#include "insertion_routes.hpp"
#include "online_asr/routes.hpp"
#include "phone_mic/routes.hpp"
#include "session_routes.hpp"
#include "support/json_out.hpp"
#include "targeting/routes.hpp"

namespace kiv::routes {

namespace asio = boost::asio;
using http::BodyKind;
using http::Method;
using http::Request;
using http::Response;

namespace {

asio::awaitable<Response> health(Request) {
    co_return Response::json(200, reply_text(nlohmann::ordered_json{{"ok", true}, {"version", "1.0.0"}}));
}

asio::awaitable<Response> permissions(AppState, Request) {
    co_return Response::json(200, reply_text(nlohmann::ordered_json{
                                      {"microphone", "unknown"},
                                      {"accessibility", "granted"},
                                      {"notes", nlohmann::ordered_json::array()}}));
}

using StateHandler = asio::awaitable<Response> (*)(AppState, Request);

struct RouteSpec {
    Method method;
    const char* path;
    BodyKind body;
    StateHandler handler;
};

}  // namespace

std::shared_ptr<const http::Router> build_router(const AppState& state, const std::optional<std::string>& token) {
    using enum BodyKind;
    namespace s = session_routes;
    namespace d = diagnostics_routes;
    namespace a = online_asr::routes;
    namespace h = hotkey::routes;
    namespace t = targeting::routes;
    namespace i = insertion_routes;
    namespace p = phone_mic::routes;
    static const RouteSpec table[] = {
        {Method::Get, "/permissions", None, permissions},
        {Method::Get, "/devices", None, s::devices},
        {Method::Get, "/targets/active", None, t::active_target},
        {Method::Post, "/targets/point", Json, t::target_at_point},
        {Method::Post, "/sessions/start", Json, s::start_session},
        {Method::Post, "/sessions/{id}/online-asr/start", Json, d::attach_online_asr},
        {Method::Post, "/sessions/{id}/stop", OptionalJson, s::stop_session},
        {Method::Post, "/sessions/{id}/release-capture", None, s::release_capture},
        {Method::Post, "/sessions/{id}/cancel", None, s::cancel_session},
        {Method::Get, "/sessions/{id}/levels", None, s::session_levels},
        {Method::Post, "/insert", Json, i::insert_text},
        {Method::Post, "/submit", Json, i::submit},
        {Method::Post, "/selection/read", None, i::read_selection},
        {Method::Post, "/text-context/read", None, i::read_text_context},
        {Method::Post, "/hotkeys/register", Json, h::register_hotkey},
        {Method::Post, "/hotkeys/unregister", Json, h::unregister_hotkey},
        {Method::Post, "/hotkeys/clear", None, h::clear_hotkeys},
        {Method::Post, "/silent-mode/set", Json, h::set_silent_mode},
        {Method::Post, "/system-audio/mute", None, s::mute_system_audio},
        {Method::Post, "/system-audio/restore", Json, s::restore_system_audio},
        {Method::Post, "/debug/replay-probe", Json, d::debug_replay_probe},
        {Method::Post, "/debug/replay-asr", Json, d::debug_replay_asr},
        {Method::Post, "/debug/probe-ws-connect", Json, d::debug_probe_ws_connect},
        {Method::Post, "/channel/open", Json, a::channel_open_handler},
        {Method::Post, "/channel/token", Json, a::channel_token_handler},
        {Method::Post, "/channel/close", None, a::channel_close_handler},
        {Method::Post, "/channel/reconnect", None, a::channel_reconnect_handler},
        {Method::Get, "/channel/status", None, a::channel_status_handler},
        {Method::Post, "/warm/up", Json, a::warm_up_handler},
        {Method::Post, "/warm/drop", Json, a::warm_drop_handler},
        {Method::Post, "/phone-mic/config", Json, p::config},
        {Method::Get, "/phone-mic/status", None, p::status},
        {Method::Post, "/phone-mic/pairing", OptionalJson, p::pairing},
        {Method::Post, "/phone-mic/pairing/cancel", None, p::pairing_cancel},
        {Method::Post, "/phone-mic/session-state", Json, p::session_state},
        {Method::Post, "/hotkeys/recording/start", None, h::start_hotkey_recording},
        {Method::Post, "/hotkeys/recording/stop", None, h::stop_hotkey_recording},
        {Method::Post, "/keyboard-observer/start", None, h::start_keyboard_observer},
        {Method::Post, "/keyboard-observer/stop", None, h::stop_keyboard_observer},
    };

    auto router = std::make_shared<http::Router>();
    http::Guard bearer = [token](const Request& req) -> std::optional<Response> {
        if (auth::bearer_matches(token, req.header("authorization"))) return std::nullopt;
        return Response::empty(401);
    };
    for (const auto& r : table) {
        StateHandler handler = r.handler;
        router->add(
            r.method, r.path, r.body, [state, handler](Request req) { return handler(state, std::move(req)); },
            bearer);
    }
    router->add(Method::Get, "/health", None, health);
    return router;
}

}  // namespace kiv::routes
