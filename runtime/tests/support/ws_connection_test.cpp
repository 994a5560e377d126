// The WebSocket connection of the toolbox against the fake recognition service: how the read side reports
// the ways a connection ends (plain and TLS), control frames, and writes the layer refuses.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "fakes/fake_asr_server.hpp"
#include "harness/front_hooks.hpp"
#include "harness/test_runtime.hpp"
#include "support/runtime.hpp"
#include "support/tls_front.hpp"
#include "support/ws_connection.hpp"

namespace kiv::ws {
namespace {

using namespace std::chrono_literals;
using kiv::test::Action;
using kiv::test::FakeAsrServer;
using kiv::test::FakeConnection;
using kiv::test::FakeFrame;
using kiv::test::Script;

using test::make_runtime;

std::shared_ptr<WsConnection> connect(rt::Runtime& rt, const FakeAsrServer& server) {
    auto req = build_client_request(server.url(), {});
    if (!req) throw std::runtime_error("request");
    auto conn = rt.block_on(WsConnection::connect(*req, 5s));
    if (!conn) throw std::runtime_error("connect: " + conn.error().message);
    return *conn;
}

// Every item of the read side up to its end.
std::vector<Message> read_all(rt::Runtime& rt, Incoming incoming) {
    return rt.block_on([](Incoming in) -> boost::asio::awaitable<std::vector<Message>> {
        std::vector<Message> out;
        for (;;) {
            auto next = rt::with_timeout(5s, in.recv());
            auto m = co_await std::move(next);
            if (!m || !*m) break;
            out.push_back(std::move(**m));
        }
        co_return out;
    }(std::move(incoming)));
}

TEST(WsConnection, EndOfTheConnectionAsTheReadSideReportsIt) {
    struct Case {
        const char* name;
        bool tls;
        Action action;
        Message::Kind kind;
        std::optional<std::uint16_t> code;  // Close: the frame's code
        std::uint16_t close_code;           // Close: what it stands for
        std::string data;                   // Close: the reason
        std::string error_code;             // Error: the mapping
    };
    const std::vector<Case> cases = {
        {"close with code", false, Action::close(4001, "bye"), Message::Kind::Close, 4001, 4001, "bye", ""},
        {"close without payload", false, Action::close_empty(), Message::Kind::Close, std::nullopt, 1000, "", ""},
        {"TLS close", true, Action::close(1011, "x"), Message::Kind::Close, 1011, 1011, "x", ""},
        {"end of stream", false, Action::fin(), Message::Kind::Error, std::nullopt, 0, "", "connection_lost"},
        {"TLS truncation", true, Action::fin(), Message::Kind::Error, std::nullopt, 0, "", "connection_lost"},
        {"reset", false, Action::reset(), Message::Kind::Error, std::nullopt, 0, "", "connection_error"},
        {"TLS reset", true, Action::reset(), Message::Kind::Error, std::nullopt, 0, "", "connection_error"},
    };
    auto rt = make_runtime();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAsrServer server(c.tls);
        Script sc;
        sc.actions = {Action::send("first"), Action::sleep(50), c.action};
        server.set_script(sc);
        auto conn = connect(*rt, server);
        auto items = read_all(*rt, conn->take_incoming());
        ASSERT_EQ(items.size(), 2u);
        EXPECT_EQ(items[0].kind, Message::Kind::Text);
        EXPECT_EQ(items[0].data, "first");
        const Message& end = items[1];
        EXPECT_EQ(end.kind, c.kind);
        if (c.kind == Message::Kind::Close) {
            EXPECT_EQ(end.code, c.code);
            EXPECT_EQ(end.close_code(), c.close_code);
            EXPECT_EQ(end.data, c.data);
        } else {
            EXPECT_EQ(end.error_code, c.error_code);
            EXPECT_FALSE(end.data.empty());  // the layer's error text
        }
    }
}

TEST(WsConnection, PingsAreAnsweredAndReportedAndRefusedWritesLeaveTheConnectionUsable) {
    auto rt = make_runtime();
    FakeAsrServer server;
    Script sc;
    sc.actions = {Action::ping("are you there"), Action::wait_text("after"), Action::close(1000, "")};
    server.set_script(sc);
    auto conn = connect(*rt, server);
    auto incoming = conn->take_incoming();
    // The server's ping comes first; by the time it is reported its answer is on its way, ahead of
    // anything sent below.
    auto ping = rt->block_on(incoming.recv());
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->kind, Message::Kind::Ping);
    EXPECT_EQ(ping->data, "are you there");

    // A close reason longer than a control frame can carry, and a ping payload over 125 bytes, are refused
    // without reaching the server.
    auto long_close = rt->block_on(conn->send(Message::close(1000, std::string(124, 'r'))));
    EXPECT_FALSE(long_close);
    auto long_ping = rt->block_on(conn->send(Message::ping(std::string(126, 'p'))));
    EXPECT_FALSE(long_ping);
    ASSERT_TRUE(rt->block_on(conn->send(Message::text(R"({"type":"after"})"))));

    auto items = read_all(*rt, std::move(incoming));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].kind, Message::Kind::Close);

    auto c = server.wait_for(0, [](const FakeConnection& c) { return !c.ended.empty(); });
    ASSERT_TRUE(c);
    ASSERT_GE(c->frames.size(), 2u);
    EXPECT_EQ(c->frames[0].kind, FakeFrame::Kind::Pong);
    EXPECT_EQ(c->frames[0].data, "are you there");
    EXPECT_EQ(c->frames[1].kind, FakeFrame::Kind::Text);
    for (const auto& f : c->frames) EXPECT_NE(f.kind, FakeFrame::Kind::Ping);

    // Once the closing handshake is over, writes fail.
    EXPECT_FALSE(rt->block_on(conn->send(Message::text("late"))));
}

// Our own close ends the read side with the peer's answer to it, not with an error: the read that was
// pending while the closing handshake ran is the normal end of the connection.
TEST(WsConnection, OwnCloseEndsTheReadSideWithThePeersClose) {
    struct Case {
        const char* name;
        bool tls;
        std::uint16_t code;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"plain, client_cancel", false, 1000, "client_cancel"},
        {"TLS, client_cancel", true, 1000, "client_cancel"},
        {"plain, other code", false, 4000, "going"},
    };
    auto rt = make_runtime();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAsrServer server(c.tls);
        Script sc;
        sc.actions = {Action::send("first"), Action::wait_end()};
        server.set_script(sc);
        auto conn = connect(*rt, server);
        auto incoming = conn->take_incoming();
        // The read is pending (the first message already arrived) when the close goes out.
        auto first = rt->block_on(incoming.recv());
        ASSERT_TRUE(first && first->kind == Message::Kind::Text);
        ASSERT_TRUE(rt->block_on(conn->send(Message::close(c.code, c.reason))));

        auto items = read_all(*rt, std::move(incoming));
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].kind, Message::Kind::Close) << items[0].data;
        // The peer's answer echoes our code (the server side of the layer answers with the code alone).
        EXPECT_EQ(items[0].code, std::optional<std::uint16_t>(c.code));
        EXPECT_EQ(items[0].data, "");

        auto rec = server.wait_for(0, [](const FakeConnection& r) { return !r.ended.empty(); });
        ASSERT_TRUE(rec);
        EXPECT_EQ(rec->ended, "client_close");
        ASSERT_FALSE(rec->frames.empty());
        EXPECT_EQ(rec->frames.back().kind, FakeFrame::Kind::Close);
        EXPECT_EQ(rec->frames.back().data, c.reason);
    }
}

// Dropping the connection sends nothing more: the peer sees the stream end without a close frame, and
// our read side ends with an error.
TEST(WsConnection, AbortDropsTheConnectionWithoutACloseFrame) {
    auto rt = make_runtime();
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        FakeAsrServer server(tls);
        Script sc;
        sc.actions = {Action::send("first"), Action::wait_end()};
        server.set_script(sc);
        auto conn = connect(*rt, server);
        auto incoming = conn->take_incoming();
        auto first = rt->block_on(incoming.recv());
        ASSERT_TRUE(first && first->kind == Message::Kind::Text);

        conn->abort();

        auto items = read_all(*rt, std::move(incoming));
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].kind, Message::Kind::Error);
        auto rec = server.wait_for(0, [](const FakeConnection& r) { return !r.ended.empty(); });
        ASSERT_TRUE(rec);
        EXPECT_EQ(rec->ended, "eof");
        for (const auto& f : rec->frames) EXPECT_NE(f.kind, FakeFrame::Kind::Close);
    }
}

// A connection that keeps itself alive pings at its interval, the first ping at once, with an empty
// payload; the peer's pings are still answered, but pings and pongs are no longer queued on the read side.
TEST(WsConnection, AConnectionThatKeepsItselfAlivePingsAndKeepsControlFramesToItself) {
    auto rt = make_runtime();
    FakeAsrServer server(true);
    Script sc;
    sc.actions = {Action::sleep(150), Action::ping("are you there"), Action::sleep(1000), Action::close(1000, "")};
    server.set_script(sc);
    auto conn = connect(*rt, server);
    const auto started = std::chrono::steady_clock::now();
    conn->start_pings(300ms);

    auto items = read_all(*rt, conn->take_incoming());
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].kind, Message::Kind::Close);

    auto rec = server.wait_for(0, [](const FakeConnection& r) { return !r.ended.empty(); });
    ASSERT_TRUE(rec);
    std::vector<std::chrono::steady_clock::time_point> pings;
    bool answered = false;
    for (const auto& f : rec->frames) {
        if (f.kind == FakeFrame::Kind::Ping) {
            EXPECT_EQ(f.data, "");
            pings.push_back(f.at);
        }
        if (f.kind == FakeFrame::Kind::Pong && f.data == "are you there") answered = true;
    }
    EXPECT_TRUE(answered);
    // About 1.15 s of connection at 300 ms: the first ping at once, then one a period.
    ASSERT_GE(pings.size(), 3u);
    EXPECT_LE(pings.size(), 6u);
    EXPECT_LT(pings[0] - started, 150ms);
    for (std::size_t i = 1; i < pings.size(); ++i) EXPECT_GE(pings[i] - pings[i - 1], 200ms);
}

// Watching for silence: nothing read for the limit ends the read side with a "timeout" error, while the
// connection can still close properly; any frame read, the pongs to our own pings included, starts the
// time afresh.
TEST(WsConnection, SilenceEndsTheReadSideWithATimeoutUnlessFramesKeepComing) {
    struct Case {
        const char* name;
        std::chrono::milliseconds ping_every;  // zero: no pings of ours
        std::vector<Action> script;
        Message::Kind end;
    };
    const std::vector<Case> cases = {
        {"silent peer", 0ms, {Action::sleep(3000), Action::close(1000, "")}, Message::Kind::Error},
        {"peer answering our pings", 100ms, {Action::sleep(1000), Action::close(1000, "")}, Message::Kind::Close},
        {"peer sending messages",
         0ms,
         {Action::send("a"), Action::sleep(150), Action::send("b"), Action::sleep(150), Action::send("c"),
          Action::sleep(150), Action::send("d"), Action::sleep(150), Action::close(1000, "")},
         Message::Kind::Close},
    };
    auto rt = make_runtime();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAsrServer server;
        Script sc;
        sc.actions = c.script;
        server.set_script(sc);
        auto conn = connect(*rt, server);
        if (c.ping_every.count() > 0) conn->start_pings(c.ping_every);
        const auto watched = std::chrono::steady_clock::now();
        conn->watch_silence(400ms);

        auto items = read_all(*rt, conn->take_incoming());
        const auto ended = std::chrono::steady_clock::now() - watched;
        ASSERT_FALSE(items.empty());
        EXPECT_EQ(items.back().kind, c.end) << items.back().data;
        for (std::size_t i = 0; i + 1 < items.size(); ++i) EXPECT_EQ(items[i].kind, Message::Kind::Text);
        if (c.end == Message::Kind::Error) {
            EXPECT_EQ(items.back().error_code, "timeout");
            EXPECT_GE(ended, 400ms);
            EXPECT_LT(ended, 2000ms);
            // The socket is still there for the closing handshake.
            EXPECT_TRUE(rt->block_on(conn->send(Message::close(1000, {}))));
            auto rec = server.wait_for(0, [](const FakeConnection& r) { return !r.ended.empty(); });
            ASSERT_TRUE(rec);
            EXPECT_EQ(rec->ended, "client_close");
        }
    }
}

// A TLS WebSocket server on 127.0.0.1 built on the toolbox's server side: each connection gets one text
// message back, the address it came from.
class EchoPeerServer {
public:
    EchoPeerServer(rt::Runtime& rt, std::shared_ptr<TlsServerConfig> tls)
        : strand_(boost::asio::make_strand(rt.executor())), acceptor_(strand_) {
        using tcp = boost::asio::ip::tcp;
        tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), 0);
        acceptor_.open(ep.protocol());
        acceptor_.bind(ep);
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        boost::asio::co_spawn(strand_, serve(std::move(tls)), boost::asio::detached);
    }
    ~EchoPeerServer() {
        std::promise<void> closed;
        boost::asio::post(strand_, [&] {
            boost::system::error_code ec;
            acceptor_.close(ec);
            closed.set_value();
        });
        closed.get_future().wait();
    }
    std::uint16_t port() const { return port_; }

private:
    boost::asio::awaitable<void> serve(std::shared_ptr<TlsServerConfig> tls) {
        using tcp = boost::asio::ip::tcp;
        for (;;) {
            tcp::socket sock(strand_);
            auto [ec] = co_await acceptor_.async_accept(sock, boost::asio::as_tuple(boost::asio::use_awaitable));
            if (ec) co_return;
            boost::system::error_code ig;
            const std::string peer = sock.remote_endpoint(ig).address().to_string();
            boost::asio::co_spawn(strand_, answer(std::move(sock), tls, peer), boost::asio::detached);
        }
    }
    static boost::asio::awaitable<void> answer(boost::asio::ip::tcp::socket sock, std::shared_ptr<TlsServerConfig> tls,
                                               std::string peer) {
        front::TlsFront front(std::move(sock), std::move(tls));
        auto shaking = front.handshake(std::chrono::seconds(5));
        if (!co_await std::move(shaking)) co_return;
        test::FrontTestHooks hooks(/*upgrade_all=*/true);
        http::Router router;
        auto serving = front.serve(router, front::HttpOptions{}, hooks);
        auto head = co_await std::move(serving);
        if (!head || !head->header("Sec-WebSocket-Key")) co_return;
        std::string key(*head->header("Sec-WebSocket-Key"));
        auto accepting = WsConnection::accept_upgrade(std::move(front), head->target, std::move(key), {});
        auto conn = co_await std::move(accepting);
        if (!conn) co_return;
        auto in = (*conn)->take_incoming();
        co_await (*conn)->send(Message::text(peer));
        while (auto m = co_await in.recv()) {
        }
    }

    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
};

// A client trusts exactly what the trust store holds (SSL_CERT_FILE here): the server side's test
// certificate is refused until its CA is in the store, and accepted for its IP address then.
TEST(WsConnection, TheTrustStoreDecidesWhichServerIsTrusted) {
    auto rt = make_runtime();
    const auto pki = kiv::test::make_test_pki();
    auto tls = make_tls_server_config(pki.cert_pem, pki.key_pem);
    ASSERT_TRUE(tls);
    EchoPeerServer server(*rt, *tls);
    const char* before = std::getenv("SSL_CERT_FILE");
    const std::string kept = before ? before : "";
    const std::string no_ca = (pki.dir / "none.pem").string();  // a store with nothing in it
    struct Case {
        const char* name;
        std::string trust_file;
        bool connects;
    };
    const std::vector<Case> cases = {
        {"the CA is not in the store", no_ca, false},
        {"the CA is in the store", pki.ca_file.string(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::setenv("SSL_CERT_FILE", c.trust_file.c_str(), 1);
        auto req = build_client_request(fmt::format("wss://127.0.0.1:{}/peer", server.port()), {});
        ASSERT_TRUE(req);
        auto conn = rt->block_on(WsConnection::connect(*req, 5s));
        ASSERT_EQ(conn.has_value(), c.connects) << (conn ? "" : conn.error().message);
        if (!conn) {
            EXPECT_EQ(conn.error().kind, ConnectError::Kind::Failed);
            continue;
        }
        auto items = rt->block_on((*conn)->take_incoming().recv());
        ASSERT_TRUE(items);
        EXPECT_EQ(items->kind, Message::Kind::Text);
        EXPECT_EQ(items->data, "127.0.0.1");
    }
    if (before) {
        ::setenv("SSL_CERT_FILE", kept.c_str(), 1);
    } else {
        ::unsetenv("SSL_CERT_FILE");
    }
    std::error_code ec;
    std::filesystem::remove_all(pki.dir, ec);
}

}  // namespace
}  // namespace kiv::ws
