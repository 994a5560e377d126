/*
 * Answers the control API's requests for warm sockets and the persistent channel. A handler that
 * needs input first parses the JSON body into a request struct and, if that fails, returns the
 * error response that the parser prepared, before touching any connection. It then calls into
 * `warm` or `channel`, which hold the connection state; the handlers keep none of their own. Warm
 * operations are awaited, whereas channel operations are plain calls, so a channel reply confirms
 * that the command was given, not that a connection has come up.
 */
#include "online_asr/routes.hpp"

#include <nlohmann/json.hpp>

#include "online_asr/channel.hpp"
#include "online_asr/warm.hpp"
#include "support/http_json.hpp"
#include "support/json_in.hpp"
#include "support/json_out.hpp"

namespace kiv::online_asr::routes {

namespace asio = boost::asio;
using http::Request;
using http::Response;

namespace {

// Settings for opening the channel. The ping interval is in seconds and the jitter in
// milliseconds; the interval is limited in the handler, not while parsing.
struct ChannelOpenRequest {
    std::string session_token;
    std::string ws_url;
    std::uint64_t ping_interval_sec = 0;
    std::uint64_t reconnect_jitter_ms = 0;
};

struct ChannelTokenRequest {
    std::string session_token;
};

// Shared by the channel commands, which have no result to report; the status route builds its own
// body.
Response ok() { return Response::json(200, reply_text(nlohmann::ordered_json{{"ok", true}})); }

}  // namespace

}  // namespace kiv::online_asr::routes

// The namespace is closed above and reopened below because a specialization of a `kiv::json_in`
// template cannot be declared inside `routes`. It must also stand before the first handler that
// parses this type.
template <>
struct kiv::json_in::Describe<kiv::online_asr::routes::ChannelOpenRequest> {
    using T = kiv::online_asr::routes::ChannelOpenRequest;
    static constexpr std::string_view name = "ChannelOpenHttpRequest";
    // The strings are the keys clients send, tied to the members by pointer. A member can be
    // renamed freely, but changing a string changes the API.
    static constexpr auto fields =
        std::make_tuple(field("sessionToken", &T::session_token), field("wsUrl", &T::ws_url),
                        field("pingIntervalSec", &T::ping_interval_sec), field("reconnectJitterMs", &T::reconnect_jitter_ms));
};

template <>
struct kiv::json_in::Describe<kiv::online_asr::routes::ChannelTokenRequest> {
    using T = kiv::online_asr::routes::ChannelTokenRequest;
    static constexpr std::string_view name = "ChannelTokenHttpRequest";
    static constexpr auto fields = std::make_tuple(field("sessionToken", &T::session_token));
};

namespace kiv::online_asr::routes {

// The body is parsed before the wait, so a malformed request is answered at once even while
// cancelled sessions are still being cleaned up. `cancellations` is taken by value, which keeps it
// alive in the coroutine across the suspensions.
asio::awaitable<Response> warm_up_handler(SessionCancellations cancellations, Request req) {
    auto body = http::json_body<warm::WarmUpRequest>(req);
    if (!body) co_return std::move(body.error());
    // A connection is opened only once every cancelled session has been wound down.
    co_await cancellations.wait_for_cleanup();
    auto warm_up = warm::warm_up(std::move(*body));
    auto reply = co_await std::move(warm_up);
    // A failed warm-up is reported as 502 with the error as plain text, so clients must check the
    // status before parsing the reply as JSON.
    if (!reply) co_return Response::text(502, std::move(reply.error()));
    co_return Response::json(200, reply_text(reply->to_json()));
}

// The reply is an empty 200 and does not say whether a socket with this id was found.
asio::awaitable<Response> warm_drop_handler(Request req) {
    auto body = http::json_body<warm::WarmDropRequest>(req);
    if (!body) co_return std::move(body.error());
    co_await warm::drop_warm(body->warm_handle_id);
    co_return Response::empty(200);
}

asio::awaitable<Response> channel_open_handler(Request req) {
    auto body = http::json_body<ChannelOpenRequest>(req);
    if (!body) co_return std::move(body.error());
    channel::Config cfg;
    cfg.session_token = std::move(body->session_token);
    cfg.ws_url = std::move(body->ws_url);
    // The limit is applied while the value is still unsigned. `std::chrono::seconds` counts in a
    // signed type, so a huge interval converted first could turn negative. Zero passes through
    // unchanged.
    cfg.ping_interval = std::chrono::seconds(std::min<std::uint64_t>(body->ping_interval_sec, channel::kMaxPingIntervalSec));
    cfg.reconnect_jitter_ms = body->reconnect_jitter_ms;
    channel::open(std::move(cfg));
    co_return ok();
}

// Hands a new token to the channel without its URL or timing settings, which only the open route
// supplies.
asio::awaitable<Response> channel_token_handler(Request req) {
    auto body = http::json_body<ChannelTokenRequest>(req);
    if (!body) co_return std::move(body.error());
    channel::update_token(std::move(body->session_token));
    co_return ok();
}

asio::awaitable<Response> channel_close_handler(Request) {
    channel::close();
    co_return ok();
}

asio::awaitable<Response> channel_reconnect_handler(Request) {
    channel::reconnect();
    co_return ok();
}

// The flag is that of `connecting_or_available`, so true is not proof that a connection is already
// up.
asio::awaitable<Response> channel_status_handler(Request) {
    co_return Response::json(200, reply_text(nlohmann::ordered_json{{"available", channel::connecting_or_available()}}));
}

}  // namespace kiv::online_asr::routes
