// The TLS HTTP front against a byte-level client: requests served with their bodies under limits and
// time-outs, answers, and the hand-over of an upgrade to the WebSocket connection (over TLS and plain TCP).
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <set>
#include <filesystem>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "fakes/fake_asr_server.hpp"
#include "harness/front_hooks.hpp"
#include "harness/test_runtime.hpp"
#include "fakes/raw_tls_client.hpp"
#include "phone_mic/cert.hpp"
#include "support/runtime.hpp"
#include "support/tls_front.hpp"
#include "support/ws_connection.hpp"

namespace kiv::front {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kiv::test::RawTlsClient;
using kiv::test::WsFrame;

using test::make_runtime;

// A server identity made as the phone listener makes its own, in a directory of its own.
phone_mic::cert::Identity make_identity() {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/kiv-tls-front-XXXXXX";
    if (!::mkdtemp(dir)) throw std::runtime_error("mkdtemp");
    auto id = phone_mic::cert::load_or_create(dir);
    std::error_code ec;
    // Removal comes before id is checked, so the directory goes on both paths, and the error_code
    // overload keeps a failed removal from throwing. From here on the identity is used from
    // memory.
    std::filesystem::remove_all(dir, ec);
    if (!id) throw std::runtime_error("identity: " + id.error().message());
    return std::move(*id);
}

// Accepts one connection on 127.0.0.1 and runs `serve` on its front (TLS, or plain when `tls` is false),
// on the front's strand.
class OneFrontServer {
public:
    using Serve = std::function<asio::awaitable<void>(TlsFront&)>;

    OneFrontServer(rt::Runtime& rt, Serve serve, bool tls = true)
        : strand_(asio::make_strand(rt.executor())), acceptor_(strand_) {
        auto id = make_identity();
        fingerprint_ = id.fingerprint;
        // Port 0 lets the system pick a free port, which is read back after the bind. Since listen
        // has run before the constructor returns, a client may connect before accept_one gets its
        // turn.
        asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
        acceptor_.open(ep.protocol());
        acceptor_.bind(ep);
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        // A null configuration makes the front plain TCP; the identity is made in both cases, so
        // fingerprint() has a value either way.
        asio::co_spawn(strand_, accept_one(tls ? id.tls : nullptr, std::move(serve), std::move(done_tx_)),
                       asio::detached);
    }
    // The acceptor belongs to the strand, so it is closed there, and the wait keeps the members
    // and the captured locals alive until that has happened. The runtime must still be running,
    // and this must not run on the strand itself, where it would wait for its own turn.
    ~OneFrontServer() {
        std::promise<void> closed;
        asio::post(strand_, [&] {
            boost::system::error_code ec;
            acceptor_.close(ec);
            closed.set_value();
        });
        closed.get_future().wait();
    }

    std::uint16_t port() const { return port_; }
    const std::string& fingerprint() const { return fingerprint_; }
    // True once `serve` returned within `within`.
    bool wait_done(std::chrono::milliseconds within = 5s) { return done_rx_.wait_for(within) == std::future_status::ready; }

private:
    asio::awaitable<void> accept_one(std::shared_ptr<ws::TlsServerConfig> tls, Serve serve, std::promise<void> done) {
        asio::ip::tcp::socket sock(strand_);
        auto [ec] = co_await acceptor_.async_accept(sock, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        TlsFront front(std::move(sock), std::move(tls));
        // Taken in a statement of its own, since the next one moves front away and the order in
        // which arguments are evaluated is not fixed.
        auto ex = front.executor();
        asio::co_spawn(ex, run(std::move(front), std::move(serve), std::move(done)), asio::detached);
    }
    // Static and with its arguments by value, so the coroutine frame owns the front and the serve
    // callable. That matters for serve: a lambda coroutine refers to its captures through the
    // lambda object, which must live until the coroutine ends.
    static asio::awaitable<void> run(TlsFront front, Serve serve, std::promise<void> done) {
        co_await serve(front);
        done.set_value();
    }

    // Declared before acceptor_, which is constructed from it.
    asio::strand<asio::io_context::executor_type> strand_;
    asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::string fingerprint_;
    std::promise<void> done_tx_;
    // Default initialisers run before the constructor body, so the future is taken here before
    // done_tx_ is moved into the coroutine.
    std::future<void> done_rx_ = done_tx_.get_future();
};

// A router with one route, POST /x, that keeps the request it is given and answers "ok"; its body is read
// as sent, up to `body_limit` bytes.
std::shared_ptr<http::Router> keeping_router(std::vector<http::Request>& kept, std::size_t body_limit) {
    auto router = std::make_shared<http::Router>();
    router->add(http::Method::Post, "/x", http::BodyKind::Raw,
                [&kept](http::Request req) -> asio::awaitable<http::Response> {
                    // A copy is kept because the body is still needed for the answer. The push
                    // comes before the response, so a test that has read the response may look at
                    // kept, which must outlive the router.
                    kept.push_back(req);
                    co_return http::Response::text(200, "ok:" + req.body).with_header("X-Answer", "b");
                },
                http::RouteOptions{{}, http::OnDisconnect::Ignore, body_limit, false});
    return router;
}

TEST(TlsFront, ServesARequestWithItsBodyAndAnswers) {
    auto rt = make_runtime();
    std::vector<http::Request> kept;
    auto router = keeping_router(kept, 100);
    OneFrontServer server(*rt, [&](TlsFront& f) -> asio::awaitable<void> {
        if (!co_await f.handshake(2s)) co_return;
        test::FrontTestHooks hooks;
        co_await f.serve(*router, HttpOptions{2s}, hooks);
    });
    RawTlsClient client(server.port(), server.fingerprint());
    ASSERT_EQ(client.handshake(), "");
    // The route is registered as /x, so the query must not take part in matching; the handler
    // still sees it in target and, without the question mark, in query.
    client.write("POST /x?y=1 HTTP/1.1\r\nHost: a\r\nX-Test: v\r\nContent-Length: 5\r\n\r\nhello");
    auto res = client.read_response();
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "ok:hello");
    // Looked up in lower case although the handler set X-Answer: header names match whatever their
    // case.
    EXPECT_EQ(res.header("x-answer"), std::optional<std::string>("b"));
    EXPECT_FALSE(res.header("Server"));
    EXPECT_FALSE(res.connection_close());
    // Kept alive: the next request on the same connection.
    client.write("POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nhi");
    EXPECT_EQ(client.read_response().body, "ok:hi");

    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].method_text, "POST");
    EXPECT_EQ(kept[0].target, "/x?y=1");
    EXPECT_EQ(kept[0].query, "y=1");
    EXPECT_EQ(kept[0].header("x-test"), std::optional<std::string_view>("v"));
    EXPECT_EQ(kept[0].header("content-length"), std::optional<std::string_view>("5"));
    EXPECT_EQ(kept[0].peer, "127.0.0.1");
    EXPECT_EQ(kept[0].body, "hello");
    EXPECT_EQ(kept[1].body, "hi");
}

// The limit holds for a declared length (refused before any byte of the body is read: the client sends
// none) and for chunks as they come.
TEST(TlsFront, BodyLimit) {
    struct Case {
        const char* name;
        std::string rest;  // headers after Host, the blank line, and what follows
        int status;
        std::string body;
    };
    // The limit is 10 bytes and inclusive: a length of 10 passes and 11 is refused. The chunked
    // row has no declared length and goes over with its second chunk, 6 + 5 = 11. A request with
    // neither header has an empty body.
    const std::vector<Case> cases = {
        {"within the limit", "Content-Length: 10\r\n\r\n0123456789", 200, "ok:0123456789"},
        {"declared length over it", "Content-Length: 11\r\n\r\n", 413,
         "Failed to buffer the request body: length limit exceeded"},
        {"chunks over it", "Transfer-Encoding: chunked\r\n\r\n6\r\nhello \r\n5\r\nworld\r\n0\r\n\r\n", 413,
         "Failed to buffer the request body: length limit exceeded"},
        {"no body", "\r\n", 200, "ok:"},
    };
    auto rt = make_runtime();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<http::Request> kept;
        auto router = keeping_router(kept, 10);
        OneFrontServer server(*rt, [&](TlsFront& f) -> asio::awaitable<void> {
            if (!co_await f.handshake(2s)) co_return;
            test::FrontTestHooks hooks;
            co_await f.serve(*router, HttpOptions{2s}, hooks);
        });
        RawTlsClient client(server.port(), server.fingerprint());
        ASSERT_EQ(client.handshake(), "");
        client.write("POST /x HTTP/1.1\r\nHost: a\r\n" + c.rest);
        // Shorter than the 2 s in HttpOptions, so a server that sat waiting for the undeclared or
        // unsent body would miss this deadline instead of passing late.
        auto res = client.read_response(1500ms);
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.body, c.body);
        // A refused request must not reach the handler at all.
        EXPECT_EQ(kept.size(), c.status == 200 ? 1u : 0u);
    }
}

TEST(TlsFront, AHeadThatDoesNotCompleteInTimeFailsAndTheConnectionCloses) {
    auto rt = make_runtime();
    // Starts as true so that the false expected below can only come from serve returning without a
    // value.
    bool upgraded = true;
    std::chrono::steady_clock::duration took{};
    http::Router router;
    OneFrontServer server(*rt, [&](TlsFront& f) -> asio::awaitable<void> {
        if (!co_await f.handshake(2s)) co_return;
        const auto t0 = std::chrono::steady_clock::now();
        test::FrontTestHooks hooks(/*upgrade_all=*/true);
        auto h = co_await f.serve(router, HttpOptions{300ms}, hooks);
        took = std::chrono::steady_clock::now() - t0;
        upgraded = h.has_value();
    });
    RawTlsClient client(server.port(), server.fingerprint());
    ASSERT_EQ(client.handshake(), "");
    // The blank line that would end the head is never sent, so only the 300 ms limit can end the
    // wait.
    client.write("GET / HTTP/1.1\r\nHost: a\r\n");
    EXPECT_TRUE(client.wait_closed(3s));
    // upgraded and took are written by the server's coroutine on a runtime thread; waiting for it
    // to finish is what allows reading them here.
    ASSERT_TRUE(server.wait_done());
    EXPECT_FALSE(upgraded);
    // The lower bound leaves 50 ms of slack under the 300 ms limit and rules out an immediate
    // failure; the upper one allows for a slow machine.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 2s);
}

// The key is fixed, so the Sec-WebSocket-Accept value derived from it is a constant as well;
// changing the key means changing the value the upgrade test expects.
std::string upgrade_request(std::string_view target) {
    return kiv::test::raw_request("GET", target, {{"Connection", "Upgrade"},
                                                  {"Upgrade", "websocket"},
                                                  {"Sec-WebSocket-Version", "13"},
                                                  {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}});
}

TEST(TlsFront, UpgradeAnswersWithThreeHeadersAndHandsTheStreamOver) {
    auto rt = make_runtime();
    for (bool tls : {true, false}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        std::vector<ws::Message> got;
        OneFrontServer server(
            *rt,
            [&](TlsFront& f) -> asio::awaitable<void> {
                // Called for plain connections too, where it has to succeed although the client
                // sends no TLS bytes.
                if (!co_await f.handshake(2s)) co_return;
                test::FrontTestHooks hooks(/*upgrade_all=*/true);
                http::Router router;
                auto h = co_await f.serve(router, HttpOptions{2s}, hooks);
                if (!h) co_return;
                std::string key(h->header("Sec-WebSocket-Key").value_or(""));
                // The connection takes the front over, so f must not be used after this. The 16 is
                // the read limit in bytes that the frames below are measured against.
                auto conn = co_await ws::WsConnection::accept_upgrade(std::move(f), h->target, key, ws::ServerOptions{16});
                if (!conn) co_return;
                auto in = (*conn)->take_incoming();
                while (auto m = co_await in.recv()) got.push_back(std::move(*m));
            },
            tls);
        // Held in an optional so that the client can be destroyed before the wait for the server's
        // end.
        std::optional<RawTlsClient> client;
        client.emplace(server.port(), server.fingerprint());
        if (tls) {
            ASSERT_EQ(client->handshake(), "");
        }
        client->write(upgrade_request("/up"));
        auto res = client->read_response();
        EXPECT_EQ(res.status, 101);
        std::set<std::string> names;
        for (const auto& [name, value] : res.headers) {
            std::string lower = name;
            // The parameter is an unsigned char because tolower is undefined for negative values
            // other than EOF.
            std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
            names.insert(lower);
        }
        EXPECT_EQ(names, (std::set<std::string>{"upgrade", "connection", "sec-websocket-accept"}));
        // The set folds a repeated header into one name, so the count is checked separately.
        EXPECT_EQ(res.headers.size(), 3u);
        EXPECT_EQ(res.header("Sec-WebSocket-Accept"), std::optional<std::string>("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="));

        // Within the read limit the message arrives; over it the connection closes with 1009.
        client->write_frame(WsFrame::Text, "hi");
        // One byte over the limit of 16.
        client->write_frame(WsFrame::Binary, std::string(17, 'x'));
        WsFrame f = client->read_frame();
        EXPECT_EQ(f.opcode, WsFrame::Close);
        ASSERT_GE(f.payload.size(), 2u);
        // A close frame's payload starts with its code in two bytes, high byte first: 0x03 and
        // 0xF1 give 768 + 241 = 1009. Without the casts 0xF1 could be negative as a char and spoil
        // the sum.
        EXPECT_EQ((static_cast<unsigned char>(f.payload[0]) << 8) | static_cast<unsigned char>(f.payload[1]), 1009);
        // The server's TLS shutdown waits for the peer: the read side ends once the client goes.
        client.reset();
        // The receive loop appends to got on a runtime thread, so the vector is read only after
        // serve has returned.
        ASSERT_TRUE(server.wait_done());
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got[0].kind, ws::Message::Kind::Text);
        EXPECT_EQ(got[0].data, "hi");
        // The oversized frame must not be delivered, not even in part, before the close.
        for (const auto& m : got) EXPECT_NE(m.kind, ws::Message::Kind::Binary);
    }
}

}  // namespace
}  // namespace kiv::front
