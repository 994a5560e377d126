/*
 * Plays a watch against the listener over HTTPS, signing its own grants and proving its key
 * against a nonce. Ordinary calls share one reused connection and must come from one thread;
 * connect stores the session token that later calls send. The event stream has a second connection
 * and a reader thread, which turns server-sent blocks into queued items that the test takes out
 * under a mutex. Closing the stream interrupts that connection and joins the thread, which must
 * happen before the shared state goes away.
 */
#include "fakes/watch_client.hpp"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "fakes/test_audio.hpp"
#include "harness/tls_client.hpp"
#include "phone_mic/protocol.hpp"

namespace kiv::test {

using json = nlohmann::json;
namespace proto = kiv::phone_mic::protocol;

namespace {

using Clock = std::chrono::steady_clock;

// The server closes a keep-alive connection after a few seconds without a request; reopen before that.
constexpr auto kReuseWindow = std::chrono::seconds(3);

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One TLS connection from the source address to the listener. A zero `timeout` lets reads wait without
// limit.
struct Connection {
    Connection(std::unique_ptr<TlsClient> tls, std::chrono::milliseconds timeout)
        : http(std::move(tls), "kiv-phone-mic", timeout) {}
    HttpClient http;
    // Renewed after each completed request; request compares it with the reuse window.
    Clock::time_point last_used = Clock::now();
};

// Both connect and handshake failures surface as std::runtime_error with the same prefix. The
// timeout applies to later HTTP reads, while the handshake has its own 30 s limit.
std::unique_ptr<Connection> open_connection(const std::string& fingerprint, const std::string& source,
                                            std::uint16_t port, std::chrono::milliseconds timeout) {
    std::unique_ptr<TlsClient> tls;
    try {
        tls = std::make_unique<TlsClient>(port, fingerprint, source);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(std::string("watch client: ") + e.what());
    }
    std::string err = tls->handshake(std::chrono::seconds(30));
    if (!err.empty()) throw std::runtime_error("watch client: tls: " + err);
    return std::make_unique<Connection>(std::move(tls), timeout);
}

// The request as the watch app writes it: Host first, then the headers given.
Headers with_host(const Headers& headers) {
    Headers all{{"Host", "kiv-phone-mic"}};
    all.insert(all.end(), headers.begin(), headers.end());
    return all;
}

WatchClient::Reply to_reply(HttpResponse res) {
    WatchClient::Reply r;
    r.status = res.status;
    r.headers = std::move(res.headers);
    r.body = std::move(res.body);
    // Parsing without exceptions yields a discarded value for a body that is not JSON; it becomes
    // null, so error answers with plain or empty bodies can still be returned.
    r.json = json::parse(r.body, nullptr, false);
    if (r.json.is_discarded()) r.json = nullptr;
    return r;
}

bool watch_header_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // The casts matter because std::tolower is undefined for negative char values.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

}  // namespace

struct WatchClient::Impl {
    std::uint16_t port;
    std::string source;
    std::string fingerprint;
    std::unique_ptr<Connection> conn;  // the request connection, test thread only
    // One encoder for all opus_body calls, so its state carries over from one chunk to the next.
    ToneOpusEncoder tone;

    // Event stream, read by `stream_thread`.
    std::mutex mu;
    std::condition_variable cv;
    std::deque<StreamItem> items;
    bool auto_ack = false;
    // Points into the Connection that the reader thread owns. It is guarded by mu and cleared
    // before that connection is destroyed, so interrupt never meets a dangling pointer.
    HttpClient* stream = nullptr;  // while `stream_thread` reads it
    std::thread stream_thread;

    // A request on a connection of its own (the stream reader's acks).
    Reply one_off(const std::string& method, const std::string& target, const Headers& headers) {
        auto c = open_connection(fingerprint, source, port, std::chrono::seconds(30));
        return to_reply(c->http.request(method, target, with_host(headers)));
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
            // Moving past the end stops the loop after a last line without a line break.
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
        // The flag is copied so that the lock is not held during the network request below.
        bool ack = false;
        {
            std::lock_guard lk(mu);
            ack = auto_ack;
        }
        if (ack && item.kind == StreamItem::Kind::Event && item.data.is_object() &&
            item.data.value("type", "") == "capture_request") {
            // Sent before the item is queued, so a test that sees the capture request knows the
            // ack was already answered. If the request throws, read_stream catches it and the
            // stream ends.
            one_off("POST", "/v1/watch/captures/" + item.data.value("captureId", "") + "/ack",
                    {{"Authorization", "Bearer " + token}});
        }
        push(std::move(item));
    }

    // Body of the reader thread. It fulfils head exactly once, with the HTTP status or with 0 when
    // no head arrived, because open_stream blocks on it. Whatever ends the stream, the last item
    // queued is an End carrying that status.
    void read_stream(std::unique_ptr<Connection> c, std::string target, std::string token, std::promise<int> head) {
        StreamItem end;
        bool head_sent = false;
        try {
            c->http.send("GET", target, with_host({{"Authorization", "Bearer " + token}}));
            HttpResponse res = c->http.read_head();
            end.status = res.status;
            head.set_value(end.status);
            head_sent = true;
            auto te = res.header("Transfer-Encoding");
            std::string pending;
            // An answer that is not chunked, such as a plain error response, has no events to read
            // and goes straight to End.
            while (te && *te == "chunked") {
                auto piece = c->http.read_chunk();
                if (!piece) break;
                // Chunk borders need not match event borders: one chunk may hold several blocks or
                // part of one, so the rest waits in pending for the next chunk.
                pending += *piece;
                for (auto blank = pending.find("\n\n"); blank != std::string::npos; blank = pending.find("\n\n")) {
                    on_block(pending.substr(0, blank), token);
                    pending.erase(0, blank + 2);
                }
            }
        } catch (const std::exception&) {
        }
        if (!head_sent) head.set_value(0);
        {
            // Closed only once `stop_stream` can no longer shut it down.
            std::lock_guard lk(mu);
            stream = nullptr;
        }
        c.reset();
        end.kind = StreamItem::Kind::End;
        push(std::move(end));
    }

    // The interrupt wakes a read that could otherwise wait without limit, and the join then
    // returns. An ack in progress uses another connection and is waited for. Calling it again, or
    // with no stream open, does nothing.
    void stop_stream() {
        {
            std::lock_guard lk(mu);
            if (stream) stream->interrupt();
            stream = nullptr;
        }
        if (stream_thread.joinable()) stream_thread.join();
    }
};

std::optional<std::string> WatchClient::Reply::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (watch_header_iequal(k, name)) return v;
    return std::nullopt;
}

WatchClient::WatchClient(std::uint16_t port, std::string fingerprint, Identity identity, std::string source)
    : impl_(std::make_unique<Impl>()), identity_(std::move(identity)) {
    impl_->port = port;
    impl_->source = std::move(source);
    impl_->fingerprint = std::move(fingerprint);
}

// Joins the reader before impl_ is destroyed; destroying a joinable std::thread would terminate
// the program.
WatchClient::~WatchClient() { go_idle(); }

// Derived from the parent's key and the watch id on each call, so the watch holds no separate
// secret.
std::vector<std::uint8_t> WatchClient::key() const {
    return proto::derive_watch_key(identity_.parent_key, identity_.watch_id);
}

// Signs with the parent's key whatever times it is given, so a test can also make expired or
// future grants.
json WatchClient::grant(std::int64_t issued_at, std::int64_t expires_at) const {
    proto::WatchGrant g{identity_.parent_id, identity_.watch_id, issued_at, expires_at, ""};
    std::string sig = proto::b64_encode(proto::hmac_sha256(identity_.parent_key, proto::grant_message(g)));
    return json{{"parentDeviceId", g.parentDeviceId},
                {"watchDeviceId", g.watchDeviceId},
                {"issuedAt", issued_at},
                {"expiresAt", expires_at},
                {"sig", sig}};
}

// Valid from a minute ago to an hour ahead, so the present lies well inside the window.
json WatchClient::fresh_grant() const { return grant(unix_now() - 60, unix_now() + 3600); }

// The MAC covers this nonce and the watch id, which ties the body to one challenge. The grant goes
// in as given, even if it is altered or belongs to another watch.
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
    // An idle connection may be closed by the server just as the next request goes out; after more
    // than 3 s a new one is opened instead.
    if (im.conn && Clock::now() - im.conn->last_used > kReuseWindow) im.conn.reset();
    if (!im.conn) im.conn = open_connection(im.fingerprint, im.source, im.port, std::chrono::seconds(40));
    HttpResponse res;
    try {
        res = im.conn->http.request(method, target, with_host(headers), body);
    } catch (const std::runtime_error& e) {
        // After a failure the connection may hold half an answer, so it is dropped and the next
        // request starts on a new one. The failed request is not repeated.
        im.conn.reset();
        throw std::runtime_error("watch client: " + method + " " + target + ": " + e.what());
    }
    im.conn->last_used = Clock::now();
    if (res.connection_close()) im.conn.reset();
    return to_reply(std::move(res));
}

WatchClient::Reply WatchClient::authed(const std::string& method, const std::string& target, Headers headers,
                                       const std::string& body) {
    headers.emplace_back("Authorization", "Bearer " + token_);
    return request(method, target, headers, body);
}

WatchClient::Reply WatchClient::challenge() { return request("POST", "/v1/watch/challenge"); }

// A failed challenge is returned as the reply, so the caller must look at the status to see which
// step failed. The token changes on a 200 alone; after a refusal an earlier token stays in use.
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

// seq and final are strings so that a test can send values that are not valid numbers or flags.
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
        // Each frame is preceded by its length as two big-endian bytes: 6400 is 0x1900, so 19 00.
        out.push_back(static_cast<char>(f.size() >> 8));
        out.push_back(static_cast<char>(f.size() & 0xff));
        out.append(f.begin(), f.end());
    }
    return out;
}

std::string WatchClient::opus_body(std::uint32_t index) {
    auto f = impl_->tone.frame(index);
    std::string out;
    // This outer length spans the whole 200 ms frame; the packets inside have their own 2-byte
    // lengths. Ten packets of at most 1502 bytes each stay well below 65535.
    out.push_back(static_cast<char>(f.size() >> 8));
    out.push_back(static_cast<char>(f.size() & 0xff));
    out.append(f.begin(), f.end());
    return out;
}

// Returns the HTTP status once the head has arrived, or 0 if the request failed before that; a
// failure to connect throws instead.
int WatchClient::open_stream(std::int64_t after) {
    Impl& im = *impl_;
    // The old reader must be joined before the queue is cleared, or its End item would show up in
    // the new stream.
    im.stop_stream();
    {
        std::lock_guard lk(im.mu);
        im.items.clear();
    }
    auto c = open_connection(im.fingerprint, im.source, im.port, std::chrono::milliseconds(0));
    {
        std::lock_guard lk(im.mu);
        // Set before the thread starts, since the reader clears it on exit and a later assignment
        // would leave it dangling.
        im.stream = &c->http;
    }
    std::string target = "/v1/watch/events/stream?after=" + std::to_string(after);
    std::promise<int> head;
    auto status = head.get_future();
    // The token is copied, so a later connect does not change the one this stream uses for its
    // acks.
    im.stream_thread = std::thread([&im, c = std::move(c), target, token = token_, head = std::move(head)]() mutable {
        im.read_stream(std::move(c), target, token, std::move(head));
    });
    return status.get();
}

// Items already queued are returned at once, oldest first. Nothing follows an End item, so further
// calls time out until a stream is opened again.
std::optional<WatchClient::StreamItem> WatchClient::next_stream_item(std::chrono::milliseconds timeout) {
    Impl& im = *impl_;
    std::unique_lock lk(im.mu);
    if (!im.cv.wait_for(lk, timeout, [&] { return !im.items.empty(); })) return std::nullopt;
    StreamItem item = std::move(im.items.front());
    im.items.pop_front();
    return item;
}

// Pings and other events taken on the way are lost, and the deadline covers them all together. A
// time-out inside the loop goes round once more and throws at the check above it.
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

// The very next item must be a ping, and one already queued gives a time near zero. To measure the
// interval, empty the queue first.
std::chrono::milliseconds WatchClient::wait_ping(std::chrono::milliseconds timeout) {
    auto t0 = Clock::now();
    auto item = next_stream_item(timeout);
    if (!item || item->kind != StreamItem::Kind::Ping) throw std::runtime_error("watch client: no keep-alive ping");
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
}

void WatchClient::close_stream() { impl_->stop_stream(); }

void WatchClient::auto_ack(bool on) {
    // The reader thread reads the flag under the same mutex; a change applies to blocks it has not
    // yet checked.
    std::lock_guard lk(impl_->mu);
    impl_->auto_ack = on;
}

// The session token is kept, so the next call opens a new connection and continues with the same
// session token.
void WatchClient::go_idle() {
    impl_->stop_stream();
    impl_->conn.reset();
}

}  // namespace kiv::test
