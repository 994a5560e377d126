/*
 * Translates HTTP requests into session calls and their results into JSON replies. A handler
 * parses the path id or body first, and a parse failure is returned as the ready-made response it
 * carries. Session errors become plain text with a status chosen by their kind. Successful start
 * and attach replies also carry a callback that cancels the session if the client does not receive
 * them.
 */
#include "sessions/routes.hpp"

#include "support/http_json.hpp"
#include "support/json_out.hpp"

namespace kiv::sessions::routes {

namespace asio = boost::asio;
using http::Response;

namespace {

// A missing id becomes an empty string and goes through the ordinary lookup.
std::string path_id(const http::Request& req) { return std::string(req.param("id").value_or("")); }

unsigned status_of(SessionError::Kind kind) {
    using enum SessionError::Kind;
    // There is no default case, so compilers that check enum switches can point out a new kind
    // without a status. The 500 after the switch covers values outside the enum.
    switch (kind) {
        case UnknownSession: return 404;
        case DeviceRefused: return 400;
        case PhoneUnavailable:
        case Cancelled:
        case AlreadyAttached: return 409;
        case MicrophoneSilent: return 503;
        case RecognitionFailed: return 502;
        case RecognitionTimeout: return 504;
        case Internal: return 500;
    }
    return 500;
}

Response error_response(const SessionError& e) {
    ErrorReply reply = error_reply(e);
    return Response::text(reply.status, std::move(reply.body));
}

}  // namespace

ErrorReply error_reply(const SessionError& error) { return ErrorReply{status_of(error.kind), error.text}; }

asio::awaitable<Response> start_session(State state, http::Request req) {
    auto input = http::json_body<StartSessionInput>(req);
    if (!input) co_return std::move(input.error());
    if (input->online_asr) {
        // A recognition frame that holds no whole sample cannot be run; refuse it before anything starts.
        if (auto ok = online_asr::validate_start_input(*input->online_asr); !ok)
            co_return Response::text(422, ok.error().message());
    }
    // State is passed as a copy because the undelivered callback below still needs it.
    auto r = co_await sessions::start_session(state, std::move(*input));
    if (!r) co_return error_response(r.error());
    Response res = Response::json(200, reply_text(r->to_json()));
    // Set only on success, when there is a session to cancel. Without it, a session whose start
    // reply was lost would stay live with a client that got no answer. The callback owns its state
    // and id, as it may run after this coroutine has ended.
    res.on_undelivered = [state = std::move(state), id = r->session_id] {
        sessions::cancel_unanswered(state, id, UnansweredRequest::Start);
    };
    co_return res;
}

asio::awaitable<Response> attach_online_asr(State state, http::Request req) {
    std::string id = path_id(req);
    auto input = http::json_body<online_asr::OnlineAsrStartInput>(req);
    if (!input) co_return std::move(input.error());
    // As at session start: a frame that holds no whole sample cannot be run.
    if (auto ok = online_asr::validate_start_input(*input); !ok) co_return Response::text(422, ok.error().message());
    // The id is copied here and moved into the callback later.
    auto r = co_await sessions::attach_online_asr(state, id, std::move(*input));
    if (!r) co_return error_response(r.error());
    Response res = Response::json(200, reply_text(r->to_json()));
    // A lost attach reply cancels the whole session, not just the recognition.
    res.on_undelivered = [state = std::move(state), id = std::move(id)] {
        sessions::cancel_unanswered(state, id, UnansweredRequest::Attach);
    };
    co_return res;
}

asio::awaitable<Response> stop_session(State state, http::Request req) {
    std::optional<StopSessionInput> input;
    // The body is read only when a content type was sent. Without one the stop runs with no input,
    // and malformed JSON is refused before the session is touched.
    if (req.has_content_type) {
        auto parsed = http::json_body<StopSessionInput>(req);
        if (!parsed) co_return std::move(parsed.error());
        input = std::move(*parsed);
    }
    auto r = co_await sessions::stop_session(std::move(state), path_id(req), std::move(input));
    if (!r) co_return error_response(r.error());
    co_return Response::json(200, reply_text(r->to_json()));
}

// There is no error path: an unknown session also gets 200, with the default reply.
asio::awaitable<Response> release_capture(State state, http::Request req) {
    auto r = co_await sessions::release_capture(std::move(state), path_id(req));
    co_return Response::json(200, reply_text(r.to_json()));
}

// Replies once the capture is released, while recognition and archive clean-up may still be
// running. An unknown id also gets `ok`, so repeating a cancel is harmless.
asio::awaitable<Response> cancel_session(State state, http::Request req) {
    co_await sessions::cancel_session(std::move(state), path_id(req));
    co_return Response::json(200, reply_text(nlohmann::ordered_json{{"ok", true}}));
}

// Answers from the current buffer without waiting; an unknown id gets 200 with default levels.
asio::awaitable<Response> session_levels(State state, http::Request req) {
    auto levels = sessions::session_levels(state, path_id(req));
    co_return Response::json(200, reply_text(levels.to_json()));
}

}  // namespace kiv::sessions::routes
