#include "fakes/watch_client.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "fakes/test_audio.hpp"
#include "fakes/tls_pin.hpp"
#include "phone_mic/protocol.hpp"

namespace kiv::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
namespace proto = kiv::phone_mic::protocol;

namespace {

using Clock = std::chrono::steady_clock;
using TlsSocket = ssl::stream<tcp::socket>;

// The server closes a keep-alive connection after a few seconds without a request; reopen before that.
constexpr auto kReuseWindow = std::chrono::seconds(3);

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void set_socket_timeout(tcp::socket& s, std::chrono::seconds t) {
    timeval tv{static_cast<time_t>(t.count()), 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// One TLS connection from the source address to the listener.
struct Connection {
    Connection(asio::io_context& ioc, ssl::context& ctx) : tls(ioc, ctx) {}
    TlsSocket tls;
    beast::flat_buffer buffer;
    Clock::time_point last_used = Clock::now();
};

std::unique_ptr<Connection> open_connection(asio::io_context& ioc, ssl::context& ctx, const std::string& source,
                                            std::uint16_t port, std::optional<std::chrono::seconds> timeout) {
    auto c = std::make_unique<Connection>(ioc, ctx);
    boost::system::error_code ec;
    auto& sock = c->tls.next_layer();
    sock.open(tcp::v4(), ec);
    if (!ec) sock.bind(tcp::endpoint(asio::ip::make_address(source), 0), ec);
    if (!ec) sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) throw std::runtime_error("watch client: connect from " + source + ": " + ec.message());
    if (timeout) set_socket_timeout(sock, *timeout);
    c->tls.handshake(ssl::stream_base::client, ec);
    if (ec) throw std::runtime_error("watch client: tls: " + ec.message());
    return c;
}

bhttp::request<bhttp::string_body> make_request(const std::string& method, const std::string& target,
                                                const Headers& headers, const std::string& body) {
    bhttp::request<bhttp::string_body> req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    req.set(bhttp::field::host, "kiv-phone-mic");
    for (const auto& [k, v] : headers) req.insert(k, v);
    req.body() = body;
    if (!body.empty() || method == "POST") req.prepare_payload();
    return req;
}

WatchClient::Reply to_reply(bhttp::response<bhttp::string_body>& res) {
    WatchClient::Reply r;
    r.status = static_cast<int>(res.result_int());
    for (const auto& f : res) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    r.body = std::move(res.body());
    r.json = json::parse(r.body, nullptr, false);
    if (r.json.is_discarded()) r.json = nullptr;
    return r;
}

bool iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

}  // namespace

struct WatchClient::Impl {
    std::uint16_t port;
    std::string source;
    asio::io_context ioc;
    ssl::context ctx{ssl::context::tls_client};
    std::unique_ptr<Connection> conn;  // the request connection, test thread only
    ToneOpusEncoder tone;

    // Event stream, read by `stream_thread`.
    std::mutex mu;
    std::condition_variable cv;
    std::deque<StreamItem> items;
    bool auto_ack = false;
    int stream_fd = -1;
    std::thread stream_thread;

    // A request on a connection of its own (the stream reader's acks).
    Reply one_off(const std::string& method, const std::string& target, const Headers& headers) {
        asio::io_context own;
        auto c = open_connection(own, ctx, source, port, std::chrono::seconds(30));
        auto req = make_request(method, target, headers, {});
        bhttp::write(c->tls, req);
        bhttp::response<bhttp::string_body> res;
        bhttp::read(c->tls, c->buffer, res);
        return to_reply(res);
    }

    void push(StreamItem item) {
        {
            std::lock_guard lk(mu);
            items.push_back(std::move(item));
        }
        cv.notify_all();
    }

    // Parses one server-sent event block (without its blank line).
    void on_block(const std::string& block, const std::string& token) {
        StreamItem item;
        bool is_event = false;
        std::string data;
        std::size_t pos = 0;
        while (pos <= block.size()) {
            auto nl = block.find('\n', pos);
            std::string line = block.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
            pos = nl == std::string::npos ? block.size() + 1 : nl + 1;
            if (line.starts_with(":")) {
                if (!is_event) item.kind = StreamItem::Kind::Ping;
            } else if (line.starts_with("id: ")) {
                item.id = line.substr(4);
                is_event = true;
            } else if (line.starts_with("data: ")) {
                data += line.substr(6);
                is_event = true;
            }
        }
        if (is_event) {
            item.kind = StreamItem::Kind::Event;
            item.data = json::parse(data, nullptr, false);
        } else if (item.kind != StreamItem::Kind::Ping) {
            return;
        }
        bool ack = false;
        {
            std::lock_guard lk(mu);
            ack = auto_ack;
        }
        if (ack && item.kind == StreamItem::Kind::Event && item.data.is_object() &&
            item.data.value("type", "") == "capture_request") {
            one_off("POST", "/v1/watch/captures/" + item.data.value("captureId", "") + "/ack",
                    {{"Authorization", "Bearer " + token}});
        }
        push(std::move(item));
    }

    void read_stream(std::unique_ptr<Connection> c, std::string target, std::string token, std::promise<int> head) {
        StreamItem end;
        bool head_sent = false;
        try {
            auto req = make_request("GET", target, {{"Authorization", "Bearer " + token}}, {});
            bhttp::write(c->tls, req);
            bhttp::response_parser<bhttp::buffer_body> parser;
            parser.body_limit(boost::none);
            bhttp::read_header(c->tls, c->buffer, parser);
            end.status = static_cast<int>(parser.get().result_int());
            head.set_value(end.status);
            head_sent = true;
            std::string pending;
            while (!parser.is_done()) {
                char piece[4096];
                parser.get().body().data = piece;
                parser.get().body().size = sizeof piece;
                boost::system::error_code ec;
                bhttp::read_some(c->tls, c->buffer, parser, ec);
                if (ec == bhttp::error::need_buffer) ec = {};
                if (ec) break;
                pending.append(piece, sizeof piece - parser.get().body().size);
                for (auto blank = pending.find("\n\n"); blank != std::string::npos; blank = pending.find("\n\n")) {
                    on_block(pending.substr(0, blank), token);
                    pending.erase(0, blank + 2);
                }
            }
        } catch (const std::exception&) {
        }
        if (!head_sent) head.set_value(0);
        {
            // Closed only once `stop_stream` can no longer shut the descriptor down.
            std::lock_guard lk(mu);
            stream_fd = -1;
        }
        c.reset();
        end.kind = StreamItem::Kind::End;
        push(std::move(end));
    }

    void stop_stream() {
        {
            std::lock_guard lk(mu);
            if (stream_fd >= 0) ::shutdown(stream_fd, SHUT_RDWR);
            stream_fd = -1;
        }
        if (stream_thread.joinable()) stream_thread.join();
    }
};

std::optional<std::string> WatchClient::Reply::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequal(k, name)) return v;
    return std::nullopt;
}

WatchClient::WatchClient(std::uint16_t port, std::string fingerprint, Identity identity, std::string source)
    : impl_(std::make_unique<Impl>()), identity_(std::move(identity)) {
    impl_->port = port;
    impl_->source = std::move(source);
    pin_fingerprint(impl_->ctx, std::move(fingerprint));
}

WatchClient::~WatchClient() { go_idle(); }

std::vector<std::uint8_t> WatchClient::key() const {
    return proto::derive_watch_key(identity_.parent_key, identity_.watch_id);
}

json WatchClient::grant(std::int64_t issued_at, std::int64_t expires_at) const {
    proto::WatchGrant g{identity_.parent_id, identity_.watch_id, issued_at, expires_at, ""};
    std::string sig = proto::b64_encode(proto::hmac_sha256(identity_.parent_key, proto::grant_message(g)));
    return json{{"parentDeviceId", g.parentDeviceId},
                {"watchDeviceId", g.watchDeviceId},
                {"issuedAt", issued_at},
                {"expiresAt", expires_at},
                {"sig", sig}};
}

json WatchClient::fresh_grant() const { return grant(unix_now() - 60, unix_now() + 3600); }

json WatchClient::connect_body(const std::string& nonce, const json& grant) const {
    json body{{"v", 1},
              {"deviceId", identity_.watch_id},
              {"deviceKind", "watch"},
              {"deviceName", identity_.name},
              {"mac", proto::device_mac(key(), nonce, identity_.watch_id)},
              {"grant", grant}};
    if (identity_.model) body["deviceModel"] = *identity_.model;
    return body;
}

WatchClient::Reply WatchClient::request(const std::string& method, const std::string& target, const Headers& headers,
                                        const std::string& body) {
    Impl& im = *impl_;
    if (im.conn && Clock::now() - im.conn->last_used > kReuseWindow) im.conn.reset();
    if (!im.conn) im.conn = open_connection(im.ioc, im.ctx, im.source, im.port, std::chrono::seconds(40));
    auto req = make_request(method, target, headers, body);
    boost::system::error_code ec;
    bhttp::write(im.conn->tls, req, ec);
    bhttp::response<bhttp::string_body> res;
    if (!ec) bhttp::read(im.conn->tls, im.conn->buffer, res, ec);
    if (ec) {
        im.conn.reset();
        throw std::runtime_error("watch client: " + method + " " + target + ": " + ec.message());
    }
    im.conn->last_used = Clock::now();
    if (!res.keep_alive()) im.conn.reset();
    return to_reply(res);
}

WatchClient::Reply WatchClient::authed(const std::string& method, const std::string& target, Headers headers,
                                       const std::string& body) {
    headers.emplace_back("Authorization", "Bearer " + token_);
    return request(method, target, headers, body);
}

WatchClient::Reply WatchClient::challenge() { return request("POST", "/v1/watch/challenge"); }

WatchClient::Reply WatchClient::connect(std::optional<json> grant) {
    Reply ch = challenge();
    if (ch.status != 200) return ch;
    json body = connect_body(ch.json.at("nonce").get<std::string>(), grant ? *grant : fresh_grant());
    Reply r = request("POST", "/v1/watch/connect", {{"Content-Type", "application/json"}}, body.dump());
    if (r.status == 200) token_ = r.json.at("sessionToken").get<std::string>();
    return r;
}

WatchClient::Reply WatchClient::availability(bool available, std::optional<std::string> reason) {
    json body{{"available", available}};
    if (reason) body["reason"] = *reason;
    return authed("POST", "/v1/watch/availability", {{"Content-Type", "application/json"}}, body.dump());
}

WatchClient::Reply WatchClient::poll(std::int64_t after, std::optional<std::uint64_t> wait) {
    std::string target = "/v1/watch/events?after=" + std::to_string(after);
    if (wait) target += "&wait=" + std::to_string(*wait);
    return authed("GET", target);
}

WatchClient::Reply WatchClient::disconnect() { return authed("POST", "/v1/watch/disconnect"); }

WatchClient::Reply WatchClient::ack(const std::string& capture_id) {
    return authed("POST", "/v1/watch/captures/" + capture_id + "/ack");
}

WatchClient::Reply WatchClient::cancel(const std::string& capture_id, const std::string& body) {
    return authed("POST", "/v1/watch/captures/" + capture_id + "/cancel", {}, body);
}

WatchClient::Reply WatchClient::chunk(const std::string& capture_id, const std::string& seq, const std::string& final,
                                      const std::string& codec, const std::string& origin, const std::string& body) {
    Headers h{{"x-seq", seq}, {"x-final", final}, {"x-codec", codec}, {"x-origin", origin},
              {"Content-Type", "application/octet-stream"}};
    return authed("POST", "/v1/watch/captures/" + capture_id + "/chunk", h, body);
}

std::string WatchClient::pcm_body(std::uint32_t first, std::uint32_t frames) {
    std::string out;
    for (std::uint32_t i = 0; i < frames; ++i) {
        auto f = pcm_test_frame(first + i);
        out.push_back(static_cast<char>(f.size() >> 8));
        out.push_back(static_cast<char>(f.size() & 0xff));
        out.append(f.begin(), f.end());
    }
    return out;
}

std::string WatchClient::opus_body(std::uint32_t index) {
    auto f = impl_->tone.frame(index);
    std::string out;
    out.push_back(static_cast<char>(f.size() >> 8));
    out.push_back(static_cast<char>(f.size() & 0xff));
    out.append(f.begin(), f.end());
    return out;
}

int WatchClient::open_stream(std::int64_t after) {
    Impl& im = *impl_;
    im.stop_stream();
    {
        std::lock_guard lk(im.mu);
        im.items.clear();
    }
    auto c = open_connection(im.ioc, im.ctx, im.source, im.port, std::nullopt);
    {
        std::lock_guard lk(im.mu);
        im.stream_fd = c->tls.next_layer().native_handle();
    }
    std::string target = "/v1/watch/events/stream?after=" + std::to_string(after);
    std::promise<int> head;
    auto status = head.get_future();
    im.stream_thread = std::thread([&im, c = std::move(c), target, token = token_, head = std::move(head)]() mutable {
        im.read_stream(std::move(c), target, token, std::move(head));
    });
    return status.get();
}

std::optional<WatchClient::StreamItem> WatchClient::next_stream_item(std::chrono::milliseconds timeout) {
    Impl& im = *impl_;
    std::unique_lock lk(im.mu);
    if (!im.cv.wait_for(lk, timeout, [&] { return !im.items.empty(); })) return std::nullopt;
    StreamItem item = std::move(im.items.front());
    im.items.pop_front();
    return item;
}

json WatchClient::expect_event(const std::string& type, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) throw std::runtime_error("watch client: no \"" + type + "\" event in time");
        auto item = next_stream_item(left);
        if (!item) continue;
        if (item->kind == StreamItem::Kind::End) throw std::runtime_error("watch client: stream ended before \"" + type + "\"");
        if (item->kind == StreamItem::Kind::Event && item->data.is_object() && item->data.value("type", "") == type)
            return item->data;
    }
}

std::chrono::milliseconds WatchClient::wait_ping(std::chrono::milliseconds timeout) {
    auto t0 = Clock::now();
    auto item = next_stream_item(timeout);
    if (!item || item->kind != StreamItem::Kind::Ping) throw std::runtime_error("watch client: no keep-alive ping");
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
}

void WatchClient::close_stream() { impl_->stop_stream(); }

void WatchClient::auto_ack(bool on) {
    std::lock_guard lk(impl_->mu);
    impl_->auto_ack = on;
}

void WatchClient::go_idle() {
    impl_->stop_stream();
    impl_->conn.reset();
}

}  // namespace kiv::test
