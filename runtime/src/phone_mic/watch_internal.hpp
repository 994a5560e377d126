// Internal to the watch API: error replies, the token check and the handlers, shared by watch.cpp (router,
// connect, watchdog), watch_feed.cpp (event feed) and watch_upload.cpp (capture upload).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "phone_mic/state.hpp"
#include "phone_mic/watch.hpp"

namespace kiv::phone_mic::watch {

// An error reply: the status and {"error": code}, with "serverTime" (Unix seconds) on every 401.
struct ApiError {
    std::uint16_t status = 400;
    std::string code;
    std::optional<std::int64_t> server_time;

    static ApiError make(std::uint16_t status, std::string code) { return {status, std::move(code), std::nullopt}; }
    static ApiError auth_at(std::string code, std::int64_t server_time) { return {401, std::move(code), server_time}; }
    http::Response response() const;
};

// A compact JSON reply with sorted members.
http::Response json_reply(unsigned status, const nlohmann::json& body);
// {"ok":true}
http::Response ok();

struct Authorized {
    std::string device_id;
    std::uint64_t conn_id = 0;
    Conn* conn = nullptr;  // valid while the caller holds the registry lock
    WatchConnState* state = nullptr;
};

// The token check, with the registry lock held: the live watch connection whose session token the
// "Authorization: Bearer" header carries; its idle clock restarts.
std::expected<Authorized, ApiError> authorize(Shared& shared, Inner& in, const http::Request& request);

// Handlers. Each gets the shared state and the request; the ones that need the peer's address get it too.
Reply challenge(Shared& shared, const std::string& peer);
Reply connect(Shared& shared, const std::string& peer, const http::Request& request);
Reply availability(Shared& shared, const http::Request& request);
Reply disconnect(Shared& shared, const http::Request& request);
boost::asio::awaitable<Reply> events(std::shared_ptr<Shared> shared, http::Request request);
Reply events_stream(std::shared_ptr<Shared> shared, const http::Request& request);
Reply upload_chunk(Shared& shared, http::Request request, const std::string& capture_id);
Reply ack(Shared& shared, const http::Request& request, const std::string& capture_id);
Reply cancel(Shared& shared, const http::Request& request, const std::string& capture_id);

// The task the connect starts for each new connection: closes it after `watch_idle_timeout` without an
// authorized request or an open feed, and queues the grant-expiry notice. Ends with the connection.
boost::asio::awaitable<void> watchdog(std::shared_ptr<Shared> shared, std::string device_id, std::uint64_t conn_id);

}  // namespace kiv::phone_mic::watch
