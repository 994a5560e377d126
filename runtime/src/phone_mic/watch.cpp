// The watch API's routes, the token check, challenge and connect with their checks, availability, disconnect
// and the connection watchdog.
#include "phone_mic/watch.hpp"

#include <algorithm>
#include <array>
#include <map>

#include "phone_mic/protocol.hpp"
#include "phone_mic/watch_internal.hpp"
#include "phone_mic/watch_wire.hpp"
#include "support/json_out.hpp"
#include "support/text.hpp"

namespace kiv::phone_mic::watch {

using json = nlohmann::json;

namespace {

constexpr std::size_t kBodyLimit = 16384;
constexpr std::size_t kChunkBodyLimit = 3 * (2 + 65535);
constexpr auto kChallengeLife = std::chrono::seconds(60);
constexpr std::size_t kChallengeLimit = 256;
// Pending challenges one address may hold: its next challenge replaces its own oldest one, so that a
// peer asking in a loop cannot push out the challenge another watch is about to answer.
constexpr std::size_t kChallengesPerAddress = 16;

enum class RouteId { Challenge, Connect, Events, EventsStream, Chunk, Ack, Cancel, Availability, Disconnect };

// How each route reads its body:
//  None        the handler does not look at it: read and dropped up to the limit, else the connection closes.
//  RawOrEmpty  a JSON route: handed over up to the limit; a longer body is handed over empty (the handler
//              refuses it like any unreadable one).
//  Raw         handed over up to the limit; a longer one is answered 413 before the handler runs.
struct RouteEntry {
    std::string_view pattern;
    http::Method method;
    RouteId id;
    http::BodyKind body;
    std::size_t limit;
};

// In the order of registration.
constexpr std::array<RouteEntry, 9> kRoutes{{
    {"/v1/watch/challenge", http::Method::Post, RouteId::Challenge, http::BodyKind::None, kBodyLimit},
    {"/v1/watch/connect", http::Method::Post, RouteId::Connect, http::BodyKind::RawOrEmpty, kBodyLimit},
    {"/v1/watch/events", http::Method::Get, RouteId::Events, http::BodyKind::None, kBodyLimit},
    {"/v1/watch/events/stream", http::Method::Get, RouteId::EventsStream, http::BodyKind::None, kBodyLimit},
    {"/v1/watch/captures/{id}/chunk", http::Method::Post, RouteId::Chunk, http::BodyKind::Raw, kChunkBodyLimit},
    {"/v1/watch/captures/{id}/ack", http::Method::Post, RouteId::Ack, http::BodyKind::None, kBodyLimit},
    {"/v1/watch/captures/{id}/cancel", http::Method::Post, RouteId::Cancel, http::BodyKind::Raw, kBodyLimit},
    {"/v1/watch/availability", http::Method::Post, RouteId::Availability, http::BodyKind::RawOrEmpty, kBodyLimit},
    {"/v1/watch/disconnect", http::Method::Post, RouteId::Disconnect, http::BodyKind::None, kBodyLimit},
}};

std::string new_secret() { return protocol::b64_encode(protocol::random_bytes(32)); }

bool json_content_type(const http::Request& request) {
    auto type = request.header("content-type");
    return type && http::is_json_content_type(*type);
}

// Drops one pending challenge when `peer` holds its share (its own oldest), or when the table is full:
// the oldest of those held by the addresses that hold the most, so a challenge just asked for is not
// the one that gives way whatever its address.
void make_room_for_challenge(Inner& in, const std::string& peer) {
    std::map<std::string_view, std::size_t> held;
    for (const auto& [nonce, c] : in.challenges) ++held[c.peer];
    const bool own = held[peer] >= kChallengesPerAddress;
    if (!own && in.challenges.size() < kChallengeLimit) return;
    std::size_t most = 0;
    for (const auto& [addr, n] : held) most = std::max(most, n);
    auto gives_way = [&](const WatchChallenge& c) { return own ? c.peer == peer : held[c.peer] == most; };
    auto oldest = in.challenges.end();
    for (auto it = in.challenges.begin(); it != in.challenges.end(); ++it)
        if (gives_way(it->second) && (oldest == in.challenges.end() || it->second.issued < oldest->second.issued))
            oldest = it;
    if (oldest != in.challenges.end()) in.challenges.erase(oldest);
}

// Rate check of challenge and connect: a blocked address gets 429; a block that has run out is cleared.
std::optional<ApiError> check_rate(Shared& shared, Inner& in, const std::string& peer) {
    if (shared.rate_limited_locked(in, peer)) return ApiError::make(429, "rate_limited");
    return std::nullopt;
}

void purge_challenges(Inner& in, Clock::time_point now) {
    std::erase_if(in.challenges, [&](const auto& c) { return now - c.second.issued >= kChallengeLife; });
}

// The checks of a connect that concern the grant, the parent phone and the MAC: the derived watch key, or
// the 401 reply. A matching challenge is used up.
std::expected<protocol::Bytes, ApiError> verify_connect(Inner& in, const std::string& peer, const ConnectRequest& req,
                                                        std::int64_t now, Clock::time_point mono_now) {
    auto fail = [&](const char* code) { return std::unexpected(ApiError::auth_at(code, now)); };
    if (!req.grant || req.grant->watchDeviceId != req.deviceId) return fail("auth_failed");
    const protocol::WatchGrant& grant = *req.grant;
    auto parent = in.devices.find(grant.parentDeviceId);
    if (parent == in.devices.end() || parent->second.kind != DeviceKind::Phone) return fail("auth_failed");
    if (auto known = in.devices.find(req.deviceId); known != in.devices.end()) {
        if (known->second.kind != DeviceKind::Watch || known->second.parent_device_id != grant.parentDeviceId)
            return fail("auth_failed");
    }
    if (auto refused = protocol::verify_watch_grant(grant, parent->second.key, now)) {
        switch (*refused) {
            case protocol::GrantError::Invalid: return fail("auth_failed");
            case protocol::GrantError::Expired: return fail("grant_expired");
            case protocol::GrantError::NotYetValid: return fail("clock_skew");
        }
    }
    protocol::Bytes key = protocol::derive_watch_key(parent->second.key, req.deviceId);
    purge_challenges(in, mono_now);
    for (auto it = in.challenges.begin(); it != in.challenges.end(); ++it) {
        if (it->second.peer != peer || !protocol::verify_mac(key, it->first, req.deviceId, req.mac)) continue;
        in.challenges.erase(it);
        return key;
    }
    return fail("auth_failed");
}

// The token check and a copy of what it found, with the lock released again.
std::expected<std::pair<std::string, std::uint64_t>, ApiError> authenticate(Shared& shared, const http::Request& request) {
    auto in = shared.lock();
    auto who = authorize(shared, *in, request);
    if (!who) return std::unexpected(std::move(who.error()));
    return std::make_pair(who->device_id, who->conn_id);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Replies

http::Response json_reply(unsigned status, const json& body) { return http::Response::json(status, event_line_text(body)); }

http::Response ok() { return json_reply(200, json{{"ok", true}}); }

http::Response ApiError::response() const {
    json body{{"error", code}};
    if (server_time) body["serverTime"] = *server_time;
    return json_reply(status, body);
}

// ---------------------------------------------------------------------------------------------------
// Routes

namespace {

boost::asio::awaitable<Reply> answer_watch_route(std::shared_ptr<Shared> shared, RouteId route, http::Request request) {
    Shared& s = *shared;
    const std::string& peer = request.peer;
    std::string id(request.param("id").value_or(std::string_view{}));
    // A capture id is never empty: such a path names no route.
    if (id.empty() && (route == RouteId::Chunk || route == RouteId::Ack || route == RouteId::Cancel))
        co_return Reply{http::Response::empty(404), nullptr};
    switch (route) {
        case RouteId::Challenge: co_return challenge(s, peer);
        case RouteId::Connect: co_return connect(s, peer, request);
        case RouteId::Events: {
            auto polled = events(shared, std::move(request));
            co_return co_await std::move(polled);
        }
        case RouteId::EventsStream: co_return events_stream(shared, request);
        case RouteId::Chunk: co_return upload_chunk(s, std::move(request), id);
        case RouteId::Ack: co_return ack(s, request, id);
        case RouteId::Cancel: co_return cancel(s, request, id);
        case RouteId::Availability: co_return availability(s, request);
        case RouteId::Disconnect: co_return disconnect(s, request);
    }
    co_return Reply{http::Response::empty(404), nullptr};
}

}  // namespace

void add_routes(http::Router& router, std::shared_ptr<Shared> shared) {
    for (const auto& r : kRoutes) {
        http::Handler handler = [shared, id = r.id](http::Request request) -> boost::asio::awaitable<http::Response> {
            Reply reply = co_await answer_watch_route(shared, id, std::move(request));
            reply.response.stream = std::move(reply.stream);
            co_return std::move(reply.response);
        };
        router.add(r.method, r.pattern, r.body, std::move(handler),
                   http::RouteOptions{{}, http::OnDisconnect::Ignore, r.limit, false});
    }
}

bool holds_session(Shared& shared, std::string_view authorization) {
    auto bearer = bearer_token(authorization);
    if (!bearer) return false;
    auto in = shared.lock();
    bool live = false;
    for (auto& [device_id, conn] : in->conns)
        if (const WatchConnState* w = conn.watch()) live |= constant_time_equals(w->token, *bearer);
    return live;
}

// ---------------------------------------------------------------------------------------------------
// Token check

std::expected<Authorized, ApiError> authorize(Shared& shared, Inner& in, const http::Request& request) {
    auto unauthorized = [&](const char* code) { return std::unexpected(ApiError::auth_at(code, shared.now())); };
    auto bearer = bearer_token(request.header("authorization"));
    if (!bearer) return unauthorized("unauthorized");
    std::string_view token = *bearer;
    // Tokens are secrets: every comparison takes the same time whatever the bytes.
    bool revoked = false;
    for (const auto& t : in.revoked_tokens) revoked |= constant_time_equals(t, token);
    if (revoked) return unauthorized("device_revoked");
    for (auto& [device_id, conn] : in.conns) {
        WatchConnState* w = conn.watch();
        if (!w || !constant_time_equals(w->token, token)) continue;
        w->last_seen = Clock::now();
        return Authorized{device_id, conn.id, &conn, w};
    }
    return unauthorized("unauthorized");
}

// ---------------------------------------------------------------------------------------------------
// Challenge, connect, availability, disconnect

Reply challenge(Shared& shared, const std::string& peer) {
    auto in = shared.lock();
    if (auto limited = check_rate(shared, *in, peer)) return Reply{limited->response(), nullptr};
    auto now = shared.mono_now();
    purge_challenges(*in, now);
    make_room_for_challenge(*in, peer);
    std::string nonce = new_secret();
    in->challenges[nonce] = WatchChallenge{peer, now};
    json body{{"desktopId", in->desktop_id},
              {"desktopName", in->desktop_name},
              {"nonce", nonce},
              {"serverTime", shared.now()},
              {"v", 1}};
    return Reply{json_reply(200, body), nullptr};
}

Reply connect(Shared& shared, const std::string& peer, const http::Request& request) {
    auto refuse = [](const ApiError& e) { return Reply{e.response(), nullptr}; };
    auto req = read_connect(request.body, json_content_type(request));
    if (!req) return refuse(ApiError::make(400, "bad_message"));
    if (req->v != 1) return refuse(ApiError::make(400, "unsupported_version"));
    if (req->deviceKind != "watch" || !valid_watch_device_id(req->deviceId))
        return refuse(ApiError::make(400, "bad_message"));

    auto in = shared.lock();
    if (auto limited = check_rate(shared, *in, peer)) return refuse(*limited);
    if (in->revoked.contains(req->deviceId) || in->revoked_watch_ids.contains(req->deviceId))
        return refuse(ApiError::make(403, "device_revoked"));
    auto key = verify_connect(*in, peer, *req, shared.now(), shared.mono_now());
    if (!key) {
        if (key.error().code == "auth_failed") shared.record_failure(*in, peer);
        return refuse(key.error());
    }
    const protocol::WatchGrant& grant = *req->grant;
    if (auto known = in->devices.find(req->deviceId); known != in->devices.end()) {
        known->second.name = req->deviceName;
        known->second.key = *key;
    } else {
        shared.emit(json{{"event", "phone-mic-paired"},
                         {"kind", "watch"},
                         {"parentDeviceId", grant.parentDeviceId},
                         {"deviceId", req->deviceId},
                         {"name", req->deviceName},
                         {"model", req->deviceModel.value_or("")},
                         {"key", protocol::b64_encode(*key)}});
        in->devices[req->deviceId] = Device{DeviceKind::Watch, grant.parentDeviceId, req->deviceName, *key};
        in->recently_paired[req->deviceId] = Clock::now();
    }
    std::string token = new_secret();
    auto state = std::make_unique<WatchConnState>(token, grant.expiresAt);
    std::uint64_t conn_id = shared.install_conn(*in, req->deviceId, WatchTransport{std::move(state)}, {});
    json body{{"desktopName", in->desktop_name}, {"nextEventSeq", 0}, {"sessionToken", token}};
    in.unlock();
    rt::spawn_detached(watchdog(shared.shared_from_this(), req->deviceId, conn_id), "phone-mic watch watchdog");
    return Reply{json_reply(200, body), nullptr};
}

Reply availability(Shared& shared, const http::Request& request) {
    auto who = authenticate(shared, request);
    if (!who) return Reply{who.error().response(), nullptr};
    auto report = read_availability(request.body, json_content_type(request));
    if (!report) return Reply{ApiError::make(400, "bad_message").response(), nullptr};
    shared.on_availability(who->first, who->second, report->available, std::move(report->reason));
    return Reply{ok(), nullptr};
}

Reply disconnect(Shared& shared, const http::Request& request) {
    auto who = authenticate(shared, request);
    if (!who) return Reply{who.error().response(), nullptr};
    shared.connection_closed(who->first, who->second, "disconnected");
    return Reply{ok(), nullptr};
}

// ---------------------------------------------------------------------------------------------------
// Watchdog

boost::asio::awaitable<void> watchdog(std::shared_ptr<Shared> shared, std::string device_id, std::uint64_t conn_id) {
    const Duration idle = shared->options.watch_idle_timeout;
    const Duration tick = std::clamp<Duration>(idle, std::chrono::milliseconds(1), std::chrono::seconds(1));
    for (;;) {
        co_await rt::sleep(tick);
        auto in = shared->lock();
        Conn* c = conn_with_id(*in, device_id, conn_id);
        WatchConnState* w = c ? c->watch() : nullptr;
        if (!w) co_return;
        if (w->active_polls == 0 && Clock::now() - w->last_seen >= idle) {
            shared->connection_closed_locked(*in, device_id, conn_id, "timeout");
            co_return;
        }
        // A watch that holds a capture is not told of its grant's end.
        bool holds_capture = std::any_of(in->captures.begin(), in->captures.end(),
                                         [&](const auto& entry) { return entry.second == device_id; });
        if (holds_capture || !w->notify_expiry(shared->now())) continue;
        if (auto d = in->devices.find(device_id); d != in->devices.end()) shared->emit_device(device_id, d->second, c);
    }
}

}  // namespace kiv::phone_mic::watch
