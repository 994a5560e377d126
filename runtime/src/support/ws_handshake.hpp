// Internal to the two units that connect as a WebSocket client (ws_client.cpp and ws_probe.cpp): the
// client side of the upgrade, shared so both split URLs alike and write the caller's headers in the
// caller's order, and the guard that bounds a connect by its deadline. It pulls in Beast; include it
// nowhere else.
#pragma once

#include <cctype>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include "support/error.hpp"
#include "support/http_types.hpp"
#include "support/text.hpp"
#include "support/ws_connection.hpp"

namespace kiv::ws::detail {

using kiv::ascii_lower;

// Runs `on_deadline` (which closes what the connect waits on) when `deadline` passes before the guard
// is dropped. Everything runs on the connection's strand, so the timer's handler and the connect's
// operations never overlap; a handler already queued when the guard goes away finds it inactive.
class DeadlineGuard {
public:
    DeadlineGuard(const boost::asio::strand<boost::asio::any_io_executor>& strand,
                  std::chrono::steady_clock::time_point deadline, std::function<void()> on_deadline)
        : timer_(strand, deadline), state_(std::make_shared<State>(State{std::move(on_deadline)})) {
        timer_.async_wait([state = state_](boost::system::error_code ec) {
            if (ec || !state->on_deadline) return;
            state->fired = true;
            auto fire = std::move(state->on_deadline);
            state->on_deadline = nullptr;
            fire();
        });
    }
    DeadlineGuard(const DeadlineGuard&) = delete;
    DeadlineGuard& operator=(const DeadlineGuard&) = delete;
    ~DeadlineGuard() {
        state_->on_deadline = nullptr;
        timer_.cancel();
    }
    bool fired() const { return state_->fired; }

private:
    struct State {
        std::function<void()> on_deadline;
        bool fired = false;
    };
    boost::asio::steady_timer timer_;
    std::shared_ptr<State> state_;
};

struct UrlParts {
    bool secure = false;
    std::string host;  // without brackets
    std::string port;
    std::string target;
};

inline Result<UrlParts> split_url(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return failf("URL error: {}", parsed.error().message());
    const auto& u = *parsed;
    UrlParts p;
    const std::string scheme = ascii_lower(u.scheme());
    if (scheme == "wss") {
        p.secure = true;
    } else if (scheme != "ws") {
        return failf("URL error: URL scheme not supported");
    }
    if (u.host_type() == boost::urls::host_type::ipv6) {
        p.host = u.host_ipv6_address().to_string();
    } else {
        p.host = u.host();
    }
    if (p.host.empty()) return fail("URL error: No host name in the URL");
    p.port = u.has_port() ? std::string(u.port()) : std::string(p.secure ? "443" : "80");
    p.target = std::string(u.encoded_path());
    if (p.target.empty()) p.target = "/";
    if (u.has_query()) p.target += "?" + std::string(u.encoded_query());
    return p;
}

// Rewrites the client request's headers in the caller's order, keeping Beast's fresh key.
inline void apply_headers(boost::beast::websocket::request_type& req,
                          const std::vector<std::pair<std::string, std::string>>& headers,
                          const std::string& default_host) {
    namespace bhttp = boost::beast::http;
    const std::string key(req[bhttp::field::sec_websocket_key]);
    req.clear();
    bool host = false, conn = false, upg = false, ver = false, k = false;
    for (const auto& [name, value] : headers) {
        if (http::iequals(name, "Sec-WebSocket-Key")) {
            req.insert(name, value.empty() ? key : value);
            k = true;
            continue;
        }
        host |= http::iequals(name, "Host");
        conn |= http::iequals(name, "Connection");
        upg |= http::iequals(name, "Upgrade");
        ver |= http::iequals(name, "Sec-WebSocket-Version");
        req.insert(name, value);
    }
    if (!host) req.insert(bhttp::field::host, default_host);
    if (!conn) req.insert(bhttp::field::connection, "Upgrade");
    if (!upg) req.insert(bhttp::field::upgrade, "websocket");
    if (!ver) req.insert(bhttp::field::sec_websocket_version, "13");
    if (!k) req.insert(bhttp::field::sec_websocket_key, key);
}

// The client handshake of `request` over an already connected stream. A declined upgrade names the
// server's HTTP status.
template <class Stream>
boost::asio::awaitable<std::expected<void, ConnectError>> handshake_ws(boost::beast::websocket::stream<Stream>& ws,
                                                                       const ClientRequest& request,
                                                                       const UrlParts& parts) {
    namespace websocket = boost::beast::websocket;
    namespace asio = boost::asio;
    std::string default_host = parts.host;
    if (parts.host.find(':') != std::string::npos) default_host = "[" + parts.host + "]";
    ws.set_option(websocket::stream_base::decorator(
        [headers = request.headers, default_host](websocket::request_type& req) { apply_headers(req, headers, default_host); }));
    ws.auto_fragment(false);
    websocket::response_type res;
    auto [ec] = co_await ws.async_handshake(res, default_host, parts.target, asio::as_tuple(asio::use_awaitable));
    if (ec) {
        ConnectError e;
        if (ec == websocket::error::upgrade_declined && res.result_int() != 0) {
            e.http_status = res.result_int();
            e.message = fmt::format("HTTP error: {} {}", res.result_int(), std::string(res.reason()));
        } else {
            e.message = ec.message();
        }
        co_return std::unexpected(std::move(e));
    }
    co_return std::expected<void, ConnectError>{};
}

}  // namespace kiv::ws::detail
