#include "routes.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "auth.hpp"
#include "capture_routes.hpp"
#include "diagnostics/routes.hpp"
#include "hotkey/routes.hpp"
#include "insertion_routes.hpp"
#include "online_asr/routes.hpp"
#include "phone_mic/routes.hpp"
#include "sessions/routes.hpp"
#include "support/json_out.hpp"
#include "support/run_to_completion.hpp"
#include "system_audio_routes.hpp"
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

asio::awaitable<Response> permissions(Request) {
    co_return Response::json(200, reply_text(nlohmann::ordered_json{
                                      {"microphone", "unknown"},
                                      {"accessibility", "granted"},
                                      {"notes", nlohmann::ordered_json::array()}}));
}

// A handler with its state slice bound: each request hands the handler's coroutine a copy of the slice
// (shared handles), so the coroutine owns everything it uses from the call on.
template <class Slice>
http::Handler with(Slice slice, asio::awaitable<Response> (*handler)(Slice, Request)) {
    return [slice = std::move(slice), handler](Request req) { return handler(slice, std::move(req)); };
}

// Whether a route's handler commits effects (a session, the clipboard, a registration, a socket...).
// Such a handler runs as a task of its own that the request waits for: a client that leaves costs its
// answer, never the effect. The others (reads, probes, long polls) are cancelled with the request,
// except those that answer from memory at once: they have nothing to cancel, and their requests are
// spared the socket watch that notices a departing client.
enum class Effects { Instant, Read, Commit };

struct RouteSpec {
    Method method;
    const char* path;
    BodyKind body;
    http::Handler handler;
    Effects effects;
};

// Who runs the undo of a committing request's answer (`Response::on_undelivered`): the request, which
// hands it to the server with the answer, or, once the request was cancelled because its client left,
// the task itself when it ends. Decided once, under the lock.
struct CommitUndo {
    std::mutex lock;
    bool abandoned = false;            // the request was cancelled before the answer came
    std::function<void()> undo;        // the finished task's undo, until the request takes it
};

asio::awaitable<Response> commit_task(asio::awaitable<Response> task, std::shared_ptr<CommitUndo> slot) {
    Response res = co_await std::move(task);
    std::function<void()> undo = std::exchange(res.on_undelivered, nullptr);
    if (undo) {
        std::unique_lock held(slot->lock);
        if (!slot->abandoned) {
            slot->undo = std::move(undo);
        } else {
            held.unlock();
            undo();
        }
    }
    co_return res;
}

// A committing request: its task runs to completion whatever the client does; when the client left before
// the answer, the answer's undo runs.
asio::awaitable<Response> run_commit(asio::awaitable<Response> task) {
    auto slot = std::make_shared<CommitUndo>();
    auto running = rt::run_to_completion(commit_task(std::move(task), slot));
    std::optional<Response> res;
    try {
        res.emplace(co_await std::move(running));
    } catch (...) {
        std::function<void()> undo;
        {
            std::lock_guard held(slot->lock);
            slot->abandoned = true;
            undo = std::exchange(slot->undo, nullptr);
        }
        if (undo) undo();
        throw;
    }
    {
        std::lock_guard held(slot->lock);
        res->on_undelivered = std::exchange(slot->undo, nullptr);
    }
    co_return std::move(*res);
}

// The request's handler; for a committing route, run to completion whatever the client does.
http::Handler route_handler(http::Handler handler, Effects effects) {
    if (effects != Effects::Commit) return handler;
    // The handler's coroutine owns its copies of the state and the request from the call on.
    return [handler = std::move(handler)](Request req) { return run_commit(handler(std::move(req))); };
}

}  // namespace

std::shared_ptr<const http::Router> build_router(const AppState& state, const std::optional<std::string>& token) {
    using enum BodyKind;
    using enum Effects;
    namespace s = sessions::routes;
    namespace d = diagnostics;
    namespace a = online_asr::routes;
    namespace h = hotkey::routes;
    namespace t = targeting::routes;
    namespace i = insertion_routes;
    namespace p = phone_mic::routes;
    const sessions::State& session_state = state.sessions;
    const hotkey::routes::State& hotkey_state = state.hotkeys;
    const RouteSpec table[] = {
        {Method::Get, "/permissions", None, permissions, Instant},
        {Method::Get, "/devices", None, capture_routes::devices, Read},
        {Method::Get, "/targets/active", None, t::active_target, Read},
        {Method::Post, "/targets/point", Json, t::target_at_point, Read},
        {Method::Post, "/sessions/start", Json, with(session_state, s::start_session), Commit},
        {Method::Post, "/sessions/{id}/online-asr/start", Json, with(session_state, s::attach_online_asr), Commit},
        {Method::Post, "/sessions/{id}/stop", OptionalJson, with(session_state, s::stop_session), Commit},
        {Method::Post, "/sessions/{id}/release-capture", None, with(session_state, s::release_capture), Commit},
        {Method::Post, "/sessions/{id}/cancel", None, with(session_state, s::cancel_session), Commit},
        {Method::Get, "/sessions/{id}/levels", None, with(session_state, s::session_levels), Instant},
        {Method::Post, "/insert", Json, i::insert_text, Commit},
        {Method::Post, "/submit", Json, i::submit, Commit},
        {Method::Post, "/selection/read", None, i::read_selection, Commit},
        {Method::Post, "/text-context/read", None, i::read_text_context, Read},
        {Method::Post, "/hotkeys/register", Json, with(hotkey_state, h::register_hotkey), Commit},
        {Method::Post, "/hotkeys/unregister", Json, with(hotkey_state, h::unregister_hotkey), Commit},
        {Method::Post, "/hotkeys/clear", None, with(hotkey_state, h::clear_hotkeys), Commit},
        {Method::Post, "/silent-mode/set", Json, h::set_silent_mode, Commit},
        {Method::Post, "/system-audio/mute", None, system_audio_routes::mute, Commit},
        {Method::Post, "/system-audio/restore", Json, system_audio_routes::restore, Commit},
        {Method::Post, "/debug/replay-probe", Json, d::debug_replay_probe, Read},
        {Method::Post, "/debug/replay-asr", Json, d::debug_replay_asr, Commit},
        {Method::Post, "/debug/probe-ws-connect", Json, [](Request req) { return d::probe_ws_connect(std::move(req)); },
         Read},
        {Method::Post, "/channel/open", Json, a::channel_open_handler, Commit},
        {Method::Post, "/channel/token", Json, a::channel_token_handler, Commit},
        {Method::Post, "/channel/close", None, a::channel_close_handler, Commit},
        {Method::Post, "/channel/reconnect", None, a::channel_reconnect_handler, Commit},
        {Method::Get, "/channel/status", None, a::channel_status_handler, Instant},
        {Method::Post, "/warm/up", Json, with(session_state.cancellations, a::warm_up_handler), Commit},
        {Method::Post, "/warm/drop", Json, a::warm_drop_handler, Commit},
        {Method::Post, "/phone-mic/config", Json, with(session_state.phone_mic, p::config), Commit},
        {Method::Get, "/phone-mic/status", None, with(session_state.phone_mic, p::status), Instant},
        {Method::Post, "/phone-mic/pairing", OptionalJson, with(session_state.phone_mic, p::pairing), Commit},
        {Method::Post, "/phone-mic/pairing/cancel", None, with(session_state.phone_mic, p::pairing_cancel), Commit},
        {Method::Post, "/phone-mic/session-state", Json, with(session_state.phone_mic, p::session_state), Commit},
        {Method::Post, "/hotkeys/recording/start", None, with(hotkey_state, h::start_hotkey_recording), Commit},
        {Method::Post, "/hotkeys/recording/stop", None, with(hotkey_state, h::stop_hotkey_recording), Commit},
        {Method::Post, "/keyboard-observer/start", None, with(hotkey_state, h::start_keyboard_observer), Commit},
        {Method::Post, "/keyboard-observer/stop", None, with(hotkey_state, h::stop_keyboard_observer), Commit},
    };

    auto router = std::make_shared<http::Router>();
    http::Guard bearer = [token](const Request& req) -> std::optional<Response> {
        if (auth::bearer_matches(token, req.header("authorization"))) return std::nullopt;
        return Response::empty(401);
    };
    for (const auto& r : table)
        router->add(r.method, r.path, r.body, route_handler(r.handler, r.effects), bearer,
                    r.effects == Instant ? http::OnDisconnect::Ignore : http::OnDisconnect::Cancel);
    router->add(Method::Get, "/health", None, health, {}, http::OnDisconnect::Ignore);
    return router;
}

}  // namespace kiv::routes
