/*
 * Tests the HTTP server end to end over real loopback sockets, plus its router, rejection texts
 * and bind errors on their own. The fixture runs an io_context on three threads, binds a server to
 * a free port and serves a router whose handlers echo, block, stream or record how they ended. A
 * test calls start() once, talks to the port through HttpClient and watches the handlers through
 * atomics and promises in the fixture. TearDown opens the gate, asks for shutdown and waits for
 * serve() to finish before it stops the threads.
 */
#include "support/http_server.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "harness/http_client.hpp"

namespace kiv::http {
namespace {

using namespace std::chrono_literals;
using kiv::test::Headers;
using kiv::test::HttpClient;
using kiv::test::HttpResponse;
using Clock = std::chrono::steady_clock;

const std::string kTextPlain = "text/plain; charset=utf-8";

// Suspends the coroutine on a timer of its own executor, so the thread stays free for other work,
// unlike std::this_thread::sleep_for in the /block handler.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(d);
    co_await t.async_wait(asio::use_awaitable);
}

// A streamed body of `count` pieces "p0", "p1", ...; with no count, one piece and then nothing more until
// the client goes away, which it records.
class PiecesStream final : public BodyStream {
public:
    PiecesStream(std::optional<int> count, std::atomic<bool>& saw_gone) : count_(count), saw_gone_(saw_gone) {}
    asio::awaitable<std::optional<std::string>> next(const std::atomic<bool>& client_gone) override {
        // With a count of 3, next_ runs through 0, 1, 2 and yields "p0" to "p2"; the fourth call
        // falls through to the end. Without a count just "p0" comes out here.
        if (count_ ? next_ < *count_ : next_ < 1) co_return "p" + std::to_string(next_++);
        if (count_) co_return std::nullopt;
        while (!client_gone.load()) co_await sleep_for(5ms);
        // Reached after the polling loop has seen client_gone, so the flag proves that the server
        // told a waiting stream about its client.
        saw_gone_ = true;
        co_return std::nullopt;
    }

private:
    std::optional<int> count_;
    // Refers to the fixture's flag, since the stream itself is owned by the response and is out of
    // the test's reach.
    std::atomic<bool>& saw_gone_;
    int next_ = 0;
};

// A server on 127.0.0.1:0 served by a small thread pool, with routes that exercise the framework.
class HttpServerTest : public ::testing::Test {
protected:
    // `executor` is the one handed to bind (the io context's when not given).
    void start(ServerOptions options = {}, std::optional<asio::any_io_executor> executor = std::nullopt) {
        // The threads start before there is anything to serve; the work guard keeps run() from
        // returning in the meantime.
        for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
        auto server = Server::bind(executor.value_or(io_.get_executor()), "127.0.0.1", 0, options);
        // A failure leaves start() here with server_ still null, which TearDown checks before it
        // waits for the server.
        ASSERT_TRUE(server) << server.error().full();
        port_ = server->port();
        server_ = std::make_unique<Server>(std::move(*server));
        // The timer is a shutdown signal: its expiry lies at the end of time, so cancelling it is
        // what completes the wait. The strand serialises the wait and the cancel, which come from
        // different threads.
        stop_timer_ = std::make_shared<asio::steady_timer>(asio::make_strand(io_), Clock::time_point::max());
        // The timer is a parameter rather than a capture, because parameters are copied into the
        // coroutine frame while captures live in the lambda object, which is gone when start()
        // returns.
        auto signal = [](std::shared_ptr<asio::steady_timer> t) -> asio::awaitable<void> {
            // as_tuple delivers the cancellation as an error code, so the signal coroutine ends
            // normally instead of throwing.
            co_await t->async_wait(asio::as_tuple(asio::use_awaitable));
        };
        asio::co_spawn(io_, server_->serve(make_router(), signal(stop_timer_)),
                       [this](std::exception_ptr e, Status s) {
                           // Hands the outcome of serve() to the test thread. An exception becomes
                           // a failed Status, so the future becomes ready either way.
                           served_.set_value(e ? Status(fail("exception")) : s);
                       });
        served_future_ = served_.get_future();
    }

    void trigger_shutdown() {
        auto t = stop_timer_;
        // The cancel runs on the timer's strand, not on the calling test thread, and the captured
        // pointer keeps the timer alive until then.
        asio::post(t->get_executor(), [t] { t->cancel(); });
    }

    // The order matters: a handler still held at the gate would keep serve() running, and serve()
    // can only finish while the threads are running.
    void TearDown() override {
        release_gate_ = true;
        if (server_) {
            trigger_shutdown();
            EXPECT_EQ(served_future_.wait_for(10s), std::future_status::ready);
        }
        // Makes run() return even though the work guard still exists, so the joins below can
        // finish.
        io_.stop();
        for (auto& t : threads_) t.join();
    }

    std::shared_ptr<const Router> make_router() {
        auto r = std::make_shared<Router>();
        // A guard returns nullopt to let the request through and a response to refuse it. The
        // comparison is exact, so "bearer t" gets a 401.
        auto bearer = [](const Request& req) -> std::optional<Response> {
            if (req.header("authorization") == std::optional<std::string_view>("Bearer t")) return std::nullopt;
            return Response::empty(401);
        };
        r->add(Method::Get, "/health", BodyKind::None,
               [](Request) -> asio::awaitable<Response> { co_return Response::json(200, R"({"ok":true})"); });
        r->add(Method::Get, "/secure", BodyKind::None,
               [](Request) -> asio::awaitable<Response> { co_return Response::text(200, "secret"); }, bearer);
        r->add(Method::Get, "/items/{id}", BodyKind::None, [](Request req) -> asio::awaitable<Response> {
            // Shows parameter and query side by side: /items/abc?q=1 answers "abc|q=1", and
            // without a query the bar comes last.
            co_return Response::text(200, fmt::format("{}|{}", *req.param("id"), req.query));
        });
        r->add(Method::Get, "/a/{x}", BodyKind::None, [](Request req) -> asio::awaitable<Response> {
            co_return Response::text(200, "param:" + std::string(*req.param("x")));
        });
        // Registered after /a/{x}, so that a literal winning over a parameter cannot be owed to
        // registration order.
        r->add(Method::Get, "/a/literal", BodyKind::None,
               [](Request) -> asio::awaitable<Response> { co_return Response::text(200, "literal"); });
        // Echoes the body without parsing it, which is why an empty or blank body with a JSON type
        // still gets 200.
        r->add(Method::Post, "/json", BodyKind::Json,
               [](Request req) -> asio::awaitable<Response> { co_return Response::json(200, req.body); });
        r->add(Method::Post, "/opt", BodyKind::OptionalJson, [](Request req) -> asio::awaitable<Response> {
            // The prefix tells which branch the request took, and the body behind it shows whether
            // anything was passed on.
            co_return Response::text(200, req.has_content_type ? "json:" + req.body : "none:" + req.body);
        });
        r->add(Method::Post, "/nobody", BodyKind::None, [](Request req) -> asio::awaitable<Response> {
            co_return Response::text(200, "ignored:" + req.body);
        });
        // Routes with their own body limit (8 bytes), and a GET that does not answer HEAD.
        auto echo = [](Request req) -> asio::awaitable<Response> { co_return Response::text(200, "body:" + req.body); };
        r->add(Method::Post, "/raw", BodyKind::Raw, echo, RouteOptions{{}, OnDisconnect::Cancel, 8});
        r->add(Method::Post, "/raw-or-empty", BodyKind::RawOrEmpty, echo, RouteOptions{{}, OnDisconnect::Cancel, 8});
        r->add(Method::Post, "/small-none", BodyKind::None, echo, RouteOptions{{}, OnDisconnect::Cancel, 8});
        r->add(Method::Get, "/get-only", BodyKind::None, echo, RouteOptions{{}, OnDisconnect::Cancel, kBodyLimit, false});
        // Without a co_return this lambda is an ordinary function, so it throws while being
        // called, before there is an awaitable to wait on.
        r->add(Method::Post, "/throw", BodyKind::None,
               [](Request) -> asio::awaitable<Response> { throw std::runtime_error("boom"); });
        r->add(Method::Get, "/sleep", BodyKind::None, [](Request req) -> asio::awaitable<Response> {
            // The query is the delay in milliseconds, as in /sleep?100.
            co_await sleep_for(std::chrono::milliseconds(std::stoi(req.query)));
            co_return Response::text(200, "slept");
        });
        // A plain lambda that passes the fixture on to a static coroutine, so the pointer sits in
        // the coroutine's frame and does not depend on the closure.
        r->add(Method::Get, "/slow", BodyKind::None, [this](Request) { return slow(this); });
        r->add(Method::Get, "/block", BodyKind::None, [](Request) -> asio::awaitable<Response> {
            std::this_thread::sleep_for(400ms);  // a handler that holds its thread
            co_return Response::text(200, "blocked");
        });
        r->add(Method::Get, "/gate", BodyKind::None, [this](Request) { return gate(this); });
        r->add(Method::Get, "/gate/secure", BodyKind::None, [this](Request) { return gate(this); }, bearer);
        r->add(
            Method::Get, "/late", BodyKind::None,
            [this](Request req) -> asio::awaitable<Response> {
                co_await sleep_for(std::chrono::milliseconds(std::stoi(req.query)));
                Response res = Response::text(200, "late");
                // Counts answers that could not be handed to the client. The route ignores
                // disconnects, so the handler gets as far as producing one even when the client
                // has left.
                res.on_undelivered = [this] { ++undelivered_; };
                co_return res;
            },
            {}, OnDisconnect::Ignore);
        r->add(Method::Get, "/stream", BodyKind::None, [this](Request req) -> asio::awaitable<Response> {
            Response res = Response::text(200, "");
            std::optional<int> count;
            // A number asks for that many pieces, /stream?3 for three; "open" leaves count empty
            // and makes the stream wait for the client to go.
            if (req.query != "open") count = std::stoi(req.query);
            res.stream = std::make_shared<PiecesStream>(count, stream_saw_gone_);
            co_return res;
        });
        r->add(Method::Get, "/kept", BodyKind::None, [this](Request req) { return kept(this, std::move(req)); }, {},
               OnDisconnect::Ignore);
        return r;
    }

    // Waits 10 s unless cancelled; records how the wait ended.
    static asio::awaitable<Response> slow(HttpServerTest* self) {
        asio::steady_timer t(co_await asio::this_coro::executor);
        t.expires_after(10s);
        // Set once the timer is armed, so a test can wait for the handler to be running before it
        // closes the connection.
        self->slow_entered_ = true;
        auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        // The time is taken here, in the handler, so a test can measure the cancellation without
        // its own wake-up delay. A promise takes one value, so a test can run this route to its
        // end just once.
        self->slow_result_.set_value({ec, Clock::now()});
        co_return Response::text(200, "slow done");
    }

    // Waits `query` ms, cancellable; records how the wait ended.
    static asio::awaitable<Response> kept(HttpServerTest* self, Request req) {
        asio::steady_timer t(co_await asio::this_coro::executor);
        t.expires_after(std::chrono::milliseconds(std::stoi(req.query)));
        self->kept_entered_ = true;
        auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        // An empty error code means that the timer ran its full time; operation_aborted would mean
        // that the handler was cancelled.
        self->kept_result_.set_value(ec);
        co_return Response::text(200, "kept");
    }

    // Holds the request until the test releases it.
    static asio::awaitable<Response> gate(HttpServerTest* self) {
        // Tells the test that the handler is inside. The wait polls release_gate_ every 5 ms, so
        // one store lets go of all held requests.
        self->gate_entered_ = true;
        while (!self->release_gate_) co_await sleep_for(5ms);
        co_return Response::text(200, "released");
    }

    // Polls every 2 ms up to the deadline, then checks once more so that a condition met during
    // the last sleep still counts.
    template <typename Pred>
    static bool eventually(Pred p, std::chrono::milliseconds within = 5s) {
        auto end = Clock::now() + within;
        while (Clock::now() < end) {
            if (p()) return true;
            std::this_thread::sleep_for(2ms);
        }
        return p();
    }

    // Declared first and therefore destroyed last, after the work guard, the server and the timer
    // that use it.
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    std::vector<std::thread> threads_;
    std::unique_ptr<Server> server_;
    std::uint16_t port_ = 0;
    std::shared_ptr<asio::steady_timer> stop_timer_;
    std::promise<Status> served_;
    std::future<Status> served_future_;
    std::atomic<bool> slow_entered_{false};
    std::atomic<int> undelivered_{0};
    std::atomic<bool> kept_entered_{false};
    // Replaced by a fresh promise when a test runs the handler more than once.
    std::promise<boost::system::error_code> kept_result_;
    std::promise<std::pair<boost::system::error_code, Clock::time_point>> slow_result_;
    std::atomic<bool> gate_entered_{false};
    std::atomic<bool> release_gate_{false};
    std::atomic<bool> stream_saw_gone_{false};
};

// One request and the complete answer expected for it. For both content_type and allow, nullopt
// demands that the header is absent, not that it goes unchecked.
struct AnswerCase {
    const char* name;
    const char* method;
    const char* target;
    Headers headers;
    std::string body;
    int status;
    std::string response_body;
    std::optional<std::string> content_type;  // expected Content-Type; nullopt: none
    std::optional<std::string> allow;
};

const std::string kJsonType = "application/json";
// The one header value that the guard in make_router() accepts.
const Headers kBearer{{"Authorization", "Bearer t"}};
const Headers kJson{{"Content-Type", "application/json"}};

// Pins down which check wins when several apply: the guard answers before the wrong-method 405,
// and the media type is checked before the handler sees a body.
TEST_F(HttpServerTest, FrameworkAnswersInFrontOfHandlers) {
    start();
    // The path cases show that decoding comes after splitting: a%20b%2Fc is one segment and
    // arrives as "a b/c". An invalid escape such as %zz stays as written, while %FF and the
    // overlong %C0%AF decode to bytes that are not UTF-8 and get a 400.
    const std::vector<AnswerCase> cases = {
        {"unknown path, no guard", "GET", "/nope", {}, "", 404, "", std::nullopt, std::nullopt},
        {"root path", "GET", "/", {}, "", 404, "", std::nullopt, std::nullopt},
        {"trailing slash is another path", "GET", "/health/", {}, "", 404, "", std::nullopt, std::nullopt},
        {"open route", "GET", "/health", {}, "", 200, R"({"ok":true})", kJsonType, std::nullopt},
        {"open route, wrong method", "POST", "/health", {}, "", 405, "", std::nullopt, "GET,HEAD"},
        {"guard before 405", "POST", "/secure", {}, "", 401, "", std::nullopt, std::nullopt},
        {"guard before 405, with body", "POST", "/secure", {}, "{}", 401, "", std::nullopt, std::nullopt},
        {"405 after guard passes", "POST", "/secure", kBearer, "", 405, "", std::nullopt, "GET,HEAD"},
        {"guarded route passes", "GET", "/secure", kBearer, "", 200, "secret", kTextPlain, std::nullopt},
        {"guarded route refuses", "GET", "/secure", {{"Authorization", "bearer t"}}, "", 401, "", std::nullopt,
         std::nullopt},
        {"json body", "POST", "/json", kJson, R"({"a":1})", 200, R"({"a":1})", kJsonType, std::nullopt},
        {"json suffix type with parameters", "POST", "/json",
         {{"Content-Type", "Application/Vnd.Api+JSON; charset=utf-8"}}, "[1]", 200, "[1]", kJsonType, std::nullopt},
        {"json route without content type", "POST", "/json", {}, "{}", 415,
         "Expected request with `Content-Type: application/json`", kTextPlain, std::nullopt},
        {"json route with text type", "POST", "/json", {{"Content-Type", "text/plain"}}, "{}", 415,
         "Expected request with `Content-Type: application/json`", kTextPlain, std::nullopt},
        {"json route with look-alike type", "POST", "/json", {{"Content-Type", "application/jsonx"}}, "{}", 415,
         "Expected request with `Content-Type: application/json`", kTextPlain, std::nullopt},
        {"json route, empty body reaches handler", "POST", "/json", kJson, "", 200, "", kJsonType, std::nullopt},
        {"optional body without content type", "POST", "/opt", {}, "junk", 200, "none:", kTextPlain, std::nullopt},
        {"optional body with json", "POST", "/opt", kJson, "{}", 200, "json:{}", kTextPlain, std::nullopt},
        {"optional body with other type", "POST", "/opt", {{"Content-Type", "text/plain"}}, "{}", 415,
         "Expected request with `Content-Type: application/json`", kTextPlain, std::nullopt},
        {"route without body ignores it", "POST", "/nobody", {{"Content-Type", "text/plain"}}, "xyz", 200,
         "ignored:", kTextPlain, std::nullopt},
        {"path param", "GET", "/items/abc?q=1", {}, "", 200, "abc|q=1", kTextPlain, std::nullopt},
        {"path param percent-decoded", "GET", "/items/a%20b%2Fc", {}, "", 200, "a b/c|", kTextPlain, std::nullopt},
        {"path param multibyte", "GET", "/items/%E2%9C%93", {}, "", 200, "\xE2\x9C\x93|", kTextPlain, std::nullopt},
        {"path param bad escape kept", "GET", "/items/%zz", {}, "", 200, "%zz|", kTextPlain, std::nullopt},
        {"path param not UTF-8", "GET", "/items/%FF", {}, "", 400, "Invalid URL: path segment is not valid UTF-8",
         kTextPlain, std::nullopt},
        {"path param overlong UTF-8", "GET", "/items/%C0%AF", {}, "", 400,
         "Invalid URL: path segment is not valid UTF-8", kTextPlain, std::nullopt},
        {"literal beats param", "GET", "/a/literal", {}, "", 200, "literal", kTextPlain, std::nullopt},
        {"param beside literal", "GET", "/a/other", {}, "", 200, "param:other", kTextPlain, std::nullopt},
        {"handler fault", "POST", "/throw", {}, "", 500, "", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new connection for each case, so an answer that closes its connection cannot disturb
        // the next case.
        HttpClient client(port_);
        auto r = client.request(c.method, c.target, c.headers, c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.response_body);
        EXPECT_EQ(r.header("Content-Type"), c.content_type);
        EXPECT_EQ(r.header("Allow"), c.allow);
    }
}

TEST_F(HttpServerTest, BodyOverLimitAnswers413AndCloses) {
    start();
    // 3 MiB, which is above the default limit of the routes used here.
    const std::string big(3 * 1024 * 1024, 'x');
    {
        HttpClient client(port_);
        auto r = client.request("POST", "/json", kJson, big);
        EXPECT_EQ(r.status, 413);
        EXPECT_EQ(r.body, "Failed to buffer the request body: length limit exceeded");
        EXPECT_EQ(r.header("Content-Type"), kTextPlain);
        EXPECT_TRUE(r.connection_close());
        EXPECT_TRUE(client.wait_closed(3s));
    }
    {  // Exactly at the limit is accepted.
        HttpClient client(port_);
        // Blanks are no JSON document, but the handler only echoes, so the case tests the length
        // and nothing else.
        std::string at_limit(kBodyLimit, ' ');
        auto r = client.request("POST", "/json", kJson, at_limit);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body.size(), kBodyLimit);
    }
    {  // A chunked body is cut off when it passes the limit.
        HttpClient client(port_);
        // Chunked transfer announces no total, so the server can notice the excess only by
        // counting while it reads.
        client.send_head("POST", "/json", {{"Content-Type", "application/json"}, {"Transfer-Encoding", "chunked"}});
        std::string chunks;
        for (int i = 0; i < 3; ++i) chunks += fmt::format("{:x}\r\n{}\r\n", big.size() / 3, big.substr(0, big.size() / 3));
        chunks += "0\r\n\r\n";
        client.send_raw(chunks);
        auto r = client.read_response();
        EXPECT_EQ(r.status, 413);
        EXPECT_TRUE(r.connection_close());
    }
    {  // The media type is checked before the length, from the head alone.
        HttpClient client(port_);
        auto r = client.request("POST", "/json", {}, big);
        EXPECT_EQ(r.status, 415);
    }
    {  // A route without a body still answers; the connection closes instead of draining 3 MiB.
        HttpClient client(port_);
        auto r = client.request("POST", "/nobody", {}, big);
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(r.connection_close());
    }
}

// A route's own body limit and body kind, for a body sent with its length and chunked: what the handler
// gets, the answer, and whether the connection stays open.
TEST_F(HttpServerTest, RoutesWithTheirOwnBodyLimit) {
    start();
    struct Case {
        const char* name;
        const char* target;
        Headers headers;
        std::string body;
        unsigned status;
        std::string answer;
        // Whether the answer must announce the end of the connection; in this table that goes with
        // a body of 9 bytes against a limit of 8.
        bool closes;
    };
    const Headers text{{"Content-Type", "text/plain"}};
    const std::vector<Case> cases = {
        {"raw within the limit, any type", "/raw", text, "12345678", 200, "body:12345678", false},
        {"raw over the limit", "/raw", text, "123456789", 413, "Failed to buffer the request body: length limit exceeded", true},
        {"raw-or-empty within the limit", "/raw-or-empty", {}, "1234", 200, "body:1234", false},
        {"raw-or-empty over the limit reaches the handler empty", "/raw-or-empty", kJson, "123456789", 200, "body:", true},
        {"ignored body within the limit", "/small-none", text, "12345678", 200, "body:", false},
        {"ignored body over the limit", "/small-none", text, "123456789", 200, "body:", true},
    };
    for (const auto& c : cases) {
        // Both framings must give the same result, although the excess is known from the head in
        // one and found while reading in the other.
        for (bool chunked : {false, true}) {
            SCOPED_TRACE(fmt::format("{}{}", c.name, chunked ? ", chunked" : ""));
            HttpClient client(port_);
            HttpResponse r;
            if (chunked) {
                Headers h = c.headers;
                h.emplace_back("Transfer-Encoding", "chunked");
                client.send_head("POST", c.target, h);
                client.send_raw(fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", c.body.size(), c.body));
                r = client.read_response();
            } else {
                r = client.request("POST", c.target, c.headers, c.body);
            }
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.body, c.answer);
            EXPECT_EQ(r.connection_close(), c.closes);
        }
    }
    HttpClient client(port_);
    EXPECT_EQ(client.request("GET", "/get-only").status, 200);
    auto head = client.request("HEAD", "/get-only");
    // The route opted out of HEAD, so HEAD is a wrong method here and Allow lists GET alone, not
    // the "GET,HEAD" of other GET routes.
    EXPECT_EQ(head.status, 405);
    EXPECT_EQ(head.header("Allow"), "GET");
}

TEST_F(HttpServerTest, ExpectContinue) {
    start();
    {  // Accepted: 100 Continue, then the body, then the answer.
        HttpClient client(port_);
        client.send_head("POST", "/json",
                         {{"Content-Type", "application/json"}, {"Content-Length", "7"}, {"Expect", "100-continue"}});
        // The body is held back until the interim answer has arrived, as a client that sends
        // Expect would do.
        auto cont = client.read_response(true);
        EXPECT_EQ(cont.status, 100);
        client.send_raw(R"({"a":1})");
        auto r = client.read_response();
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, R"({"a":1})");
    }
    {  // Refused by length: the final answer comes without 100, and the body is never needed.
        HttpClient client(port_);
        client.send_head("POST", "/json",
                         {{"Content-Type", "application/json"}, {"Content-Length", "3145728"}, {"Expect", "100-continue"}});
        // Reads with the same flag that returned the 100 above, so an interim answer sent by
        // mistake would show up here as the wrong status.
        auto r = client.read_response(true);
        EXPECT_EQ(r.status, 413);
        EXPECT_TRUE(r.connection_close());
    }
}

TEST_F(HttpServerTest, HeadAnswersLikeGetWithoutBody) {
    start();
    HttpClient client(port_);
    auto get = client.request("GET", "/health");
    auto head = client.request("HEAD", "/health");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    // The length is that of the body GET would send, 11 bytes for {"ok":true}, although none of
    // them follow.
    EXPECT_EQ(head.header("Content-Length"), std::to_string(get.body.size()));
    EXPECT_EQ(head.header("Content-Type"), kJsonType);
    // No body bytes were sent after the HEAD answer: the next response parses cleanly.
    auto again = client.request("GET", "/items/x");
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, "x|");
    // Missing routes and guards treat HEAD as they treat GET.
    EXPECT_EQ(client.request("HEAD", "/nope").status, 404);
    EXPECT_EQ(client.request("HEAD", "/secure").status, 401);
}

TEST_F(HttpServerTest, KeepAliveAndPipelining) {
    start();
    HttpClient client(port_);
    // All five requests use one socket, so a leftover byte from one answer would spoil the parsing
    // of the next.
    for (int i = 0; i < 5; ++i) {
        auto r = client.request("GET", fmt::format("/items/{}", i));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, fmt::format("{}|", i));
        EXPECT_FALSE(r.connection_close());
    }
    // Early answers with a small body drain it and keep the connection, a chunked one too.
    EXPECT_EQ(client.request("POST", "/nope", {}, "some body").status, 404);
    client.send_head("POST", "/nope", {{"Transfer-Encoding", "chunked"}});
    // Two chunks of 4 and 5 bytes. The server has to read through the terminator, or the next
    // request would start in the middle of this body.
    client.send_raw("4\r\nsome\r\n5\r\n body\r\n0\r\n\r\n", "POST");
    auto chunked = client.read_response();
    EXPECT_EQ(chunked.status, 404);
    EXPECT_FALSE(chunked.connection_close());
    // A guard's answer without a body keeps the connection too.
    EXPECT_EQ(client.request("GET", "/secure").status, 401);
    // A request sent behind a running handler is not lost to the disconnect watch.
    client.send("GET", "/sleep?100");
    client.send("GET", "/items/next");
    // Answers come in request order: the second handler has nothing to wait for, yet its answer
    // must follow the one that sleeps for 100 ms.
    auto first = client.read_response();
    auto second = client.read_response();
    EXPECT_EQ(first.body, "slept");
    EXPECT_EQ(second.body, "next|");
    EXPECT_EQ(client.request("GET", "/health").status, 200);
}

// A streamed answer: its head (chunked), one chunk per piece, the last chunk, and the connection closes
// after it. A client that sends anything while the stream waits ends it.
TEST_F(HttpServerTest, StreamedAnswersGoOutInChunksAndEndWithTheClient) {
    start();
    {
        HttpClient client(port_);
        client.send("GET", "/stream?3");
        auto head = client.read_head();
        EXPECT_EQ(head.status, 200);
        EXPECT_EQ(head.header("Transfer-Encoding"), std::optional<std::string>("chunked"));
        EXPECT_EQ(head.header("Content-Type"), kTextPlain);
        EXPECT_TRUE(head.connection_close());
        // read_chunk() gives no value at the terminating chunk, which ends the loop.
        std::vector<std::string> pieces;
        while (auto piece = client.read_chunk()) pieces.push_back(*piece);
        EXPECT_EQ(pieces, (std::vector<std::string>{"p0", "p1", "p2"}));
        EXPECT_TRUE(client.wait_closed(3s));
    }
    HttpClient client(port_);
    client.send("GET", "/stream?open");
    EXPECT_EQ(client.read_head().status, 200);
    EXPECT_EQ(client.read_chunk(), std::optional<std::string>("p0"));
    // The client is connected and silent, so the stream must still be waiting. This rules out a
    // flag raised before the byte below is sent.
    EXPECT_FALSE(stream_saw_gone_);
    client.send_raw("x");
    EXPECT_TRUE(eventually([&] { return stream_saw_gone_.load(); }, 3s));
    EXPECT_TRUE(client.wait_closed(3s));
}

TEST_F(HttpServerTest, AGuardsAnswerComesBeforeTheBodyAndClosesTheConnection) {
    start();
    HttpClient client(port_);
    // The head promises a body that never comes: the answer must not wait for it.
    client.send_head("POST", "/secure", {{"Content-Type", "application/json"}, {"Content-Length", "60000"}});
    client.send_raw("{}");
    // Bounds the read, so a server that waits for the remaining 59998 bytes fails the test instead
    // of stalling it.
    client.set_timeout(2s);
    auto r = client.read_response();
    EXPECT_EQ(r.status, 401);
    EXPECT_TRUE(r.connection_close());
    EXPECT_TRUE(client.wait_closed(3s));
}

TEST_F(HttpServerTest, AnAnswerTheClientDidNotWaitForIsReportedUndeliveredOnce) {
    start();
    {
        HttpClient gone(port_);
        gone.send("GET", "/late?200");
        // The client leaves long before the 200 ms are over, so the handler finishes with nobody
        // to answer.
        gone.close();
    }
    ASSERT_TRUE(eventually([&] { return undelivered_.load() == 1; }));
    HttpClient stays(port_);
    EXPECT_EQ(stays.request("GET", "/late?0").body, "late");
    // Leaves time for a wrong report to appear: a second one for the first client, or one for the
    // answer that was delivered.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(undelivered_.load(), 1);
}

TEST_F(HttpServerTest, HandlerIsCancelledWhenClientCloses) {
    start();
    HttpClient client(port_);
    client.send("GET", "/slow");
    // Closing earlier could end the request before the handler runs, and its result would then
    // never be set.
    ASSERT_TRUE(eventually([&] { return slow_entered_.load(); }));
    auto closed_at = Clock::now();
    client.close();
    auto fut = slow_result_.get_future();
    ASSERT_EQ(fut.wait_for(2s), std::future_status::ready);
    auto [ec, at] = fut.get();
    // The code tells a cancelled wait from one that ran for its full 10 s.
    EXPECT_EQ(ec, asio::error::operation_aborted);
    // Runs from just before the client's close to the handler's wake-up, so it covers the whole
    // way through disconnect detection and cancellation.
    auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(at - closed_at);
    EXPECT_LT(delay, 100ms) << delay.count() << " ms";
    // The server keeps serving.
    HttpClient other(port_);
    EXPECT_EQ(other.request("GET", "/health").status, 200);
}

TEST_F(HttpServerTest, HandlerThatIgnoresDisconnectsRunsOnWhenClientCloses) {
    start();
    // Written out as raw bytes so that two requests can be sent back to back in one call.
    const std::string kept = "GET /kept?400 HTTP/1.1\r\nHost: t\r\n\r\n";
    // Alone, and pipelined behind a request whose handler armed the disconnect watch, which is then
    // still pending while the second handler runs.
    for (const std::string& bytes : {kept, "GET /sleep?1 HTTP/1.1\r\nHost: t\r\n\r\n" + kept}) {
        kept_entered_ = false;
        // A promise gives out one future and takes one value, so the second round needs a new one,
        // and the entered flag must be cleared with it.
        kept_result_ = {};
        HttpClient client(port_);
        client.send_raw(bytes, "GET");
        ASSERT_TRUE(eventually([&] { return kept_entered_.load(); }));
        client.close();
        auto fut = kept_result_.get_future();
        ASSERT_EQ(fut.wait_for(3s), std::future_status::ready);
        // The default error code shows that the 400 ms timer ran out on its own after the client
        // had closed.
        EXPECT_EQ(fut.get(), boost::system::error_code()) << bytes;
    }
}

TEST_F(HttpServerTest, GracefulShutdownFinishesRequestsAndClosesIdleConnections) {
    start();
    HttpClient idle(port_);
    // Completing a request first makes this a kept-alive connection between requests, not merely a
    // new one.
    EXPECT_EQ(idle.request("GET", "/health").status, 200);
    HttpClient busy(port_);
    busy.send("GET", "/gate");
    // The request must be inside its handler before shutdown starts, otherwise the connection
    // might be closed as idle.
    ASSERT_TRUE(eventually([&] { return gate_entered_.load(); }));

    trigger_shutdown();
    EXPECT_TRUE(idle.wait_closed(2s));
    // The request in progress keeps serve() running, and no new connection is accepted.
    EXPECT_EQ(served_future_.wait_for(200ms), std::future_status::timeout);
    // Connecting happens in the constructor, so the refusal shows up as an exception from it.
    EXPECT_THROW(HttpClient late(port_), std::runtime_error);

    release_gate_ = true;
    auto r = busy.read_response();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "released");
    // The connection would normally be kept alive; during shutdown the answer has to announce its
    // end.
    EXPECT_TRUE(r.connection_close());
    ASSERT_EQ(served_future_.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(served_future_.get().has_value());
    EXPECT_TRUE(busy.wait_closed(1s));
    // get() has used up the future, so waiting on it again is not allowed. A null server_ makes
    // TearDown skip that wait.
    server_.reset();
}

TEST_F(HttpServerTest, IdleKeepAliveConnectionTimesOut) {
    start(ServerOptions{.idle_timeout = 150ms});
    HttpClient client(port_);
    EXPECT_EQ(client.request("GET", "/health").status, 200);
    auto t0 = Clock::now();
    EXPECT_TRUE(client.wait_closed(3s));
    // The bound lies below the 150 ms timeout because the server may start counting before the
    // client has read the answer and taken t0.
    EXPECT_GE(Clock::now() - t0, 100ms);
}

TEST_F(HttpServerTest, ConnectionsDoNotWaitForEachOtherWhenBoundThroughAStrand) {
    // The executor of a coroutine that binds the server is often a strand: serving must not run inside it.
    start({}, asio::make_strand(io_));
    std::thread blocker([&] {
        HttpClient c(port_);
        EXPECT_EQ(c.request("GET", "/block").body, "blocked");
    });
    // Lets the first request get into its handler, where it holds a thread for 400 ms.
    std::this_thread::sleep_for(50ms);
    auto t0 = Clock::now();
    HttpClient client(port_);
    EXPECT_EQ(client.request("GET", "/health").status, 200);
    // If the connections shared a strand, this request would have to wait for the remaining 350 ms
    // or so, well over the bound.
    EXPECT_LT(Clock::now() - t0, 200ms);
    blocker.join();
}

// Two evictions in a row show the order: fresh pushes out the idle oldest, then next pushes out
// partial, now the longest waiting. Having sent part of a head does not make a connection count as
// busy.
TEST_F(HttpServerTest, AtTheConnectionLimitTheLongestWaitingConnectionMakesRoom) {
    start(ServerOptions{.max_connections = 3});
    HttpClient oldest(port_);  // idle
    // The pauses give the connections clearly different waiting times, so the order of eviction is
    // fixed.
    std::this_thread::sleep_for(20ms);
    HttpClient partial(port_);  // a head begun, never finished
    partial.send_raw("GET /health HTTP/1.1\r\n");
    std::this_thread::sleep_for(20ms);
    HttpClient used(port_);
    // The finished request makes this connection the most recent of the three to start waiting.
    EXPECT_EQ(used.request("GET", "/health").status, 200);

    HttpClient fresh(port_);
    EXPECT_EQ(fresh.request("GET", "/health").status, 200);
    EXPECT_TRUE(oldest.wait_closed(2s));
    HttpClient next(port_);
    EXPECT_EQ(next.request("GET", "/health").status, 200);
    EXPECT_TRUE(partial.wait_closed(2s));
}

// Both places are held by requests that passed the guard and are still in their handlers, so there
// is nothing to evict and the newcomer is the one to go.
TEST_F(HttpServerTest, AtTheConnectionLimitWithEveryConnectionBusyWithTheTokenANewOneIsClosed) {
    start(ServerOptions{.max_connections = 2});
    HttpClient a(port_), b(port_);
    a.send("GET", "/gate/secure", {{"Authorization", "Bearer t"}});
    ASSERT_TRUE(eventually([&] { return gate_entered_.load(); }));
    // Cleared so that the next wait sees the second handler enter; the first has set the flag
    // already and will not set it again.
    gate_entered_ = false;
    b.send("GET", "/gate/secure", {{"Authorization", "Bearer t"}});
    ASSERT_TRUE(eventually([&] { return gate_entered_.load(); }));
    HttpClient refused(port_);
    EXPECT_TRUE(refused.wait_closed(2s));
    release_gate_ = true;
    // Both held requests still get their answers, which shows that the newcomer cost neither of
    // them its connection.
    EXPECT_EQ(a.read_response().body, "released");
    EXPECT_EQ(b.read_response().body, "released");
}

// One connection is busy behind the guard, the other is busy reading a body on an open route. When
// room is needed, the second has to give way and the first must finish undisturbed.
TEST_F(HttpServerTest, AtTheConnectionLimitABusyConnectionWithoutTheTokenGivesWay) {
    start(ServerOptions{.max_connections = 2});
    HttpClient trusted(port_), holder(port_);
    trusted.send("GET", "/gate/secure", {{"Authorization", "Bearer t"}});
    ASSERT_TRUE(eventually([&] { return gate_entered_.load(); }));
    // Inside a request without the token: a body promised and never sent.
    holder.send_head("POST", "/nobody", {{"Content-Length", "60000"}});
    holder.send_raw("ab");
    // Gives the server time to read the head and start on the body, so that holder counts as busy
    // and not as waiting for a request.
    std::this_thread::sleep_for(50ms);
    HttpClient fresh(port_);
    EXPECT_EQ(fresh.request("GET", "/health").status, 200);
    EXPECT_TRUE(holder.wait_closed(2s));
    release_gate_ = true;
    EXPECT_EQ(trusted.read_response().body, "released");
}

TEST_F(HttpServerTest, MalformedRequestsAnswer400AndClose) {
    // With 8192 bytes allowed, the 9000-byte header in the last case is too large and gets 431
    // instead of 400.
    start(ServerOptions{.header_limit = 8 * 1024});
    struct Case {
        const char* name;
        std::string bytes;
        int status;
    };
    // The control-bytes case gives its length explicitly, because a string built from the plain
    // literal would end at its first byte, a zero.
    const std::vector<Case> cases = {
        {"garbage request line", "GARBAGE\r\n\r\n", 400},
        {"header without colon", "GET /health HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n", 400},
        {"bad version", "GET /health HTTP/9.9\r\nHost: x\r\n\r\n", 400},
        {"bad content length", "POST /json HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", 400},
        {"two content lengths", "POST /json HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n{}", 400},
        {"control bytes", std::string("\x00\x01\x02 / HTTP/1.1\r\n\r\n", 19), 400},
        {"bad chunk size", "POST /nobody HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
        {"header too large", "GET /health HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n", 431},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The client reports connection trouble by throwing. Catching it here charges the failure
        // to the current case and lets the others run.
        try {
            HttpClient client(port_);
            client.send_raw(c.bytes, "GET");
            auto r = client.read_response();
            EXPECT_EQ(r.status, c.status);
            EXPECT_TRUE(r.connection_close());
            EXPECT_TRUE(client.wait_closed(3s));
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }
    // After all the broken input a normal request must still be served.
    HttpClient after(port_);
    EXPECT_EQ(after.request("GET", "/health").status, 200);
}

TEST(HttpRouter, RejectsMalformedPatterns) {
    auto h = [](Request) -> asio::awaitable<Response> { co_return Response::empty(200); };
    // Covers an empty pattern, a missing leading slash, unclosed and unnamed parameters, text
    // beside a parameter in the same segment, and nested braces.
    for (const char* p : {"", "health", "/a/{", "/a/{}", "/a/x{id}", "/a/{id}x", "/{a{b}}"}) {
        SCOPED_TRACE(p);
        Router r;
        EXPECT_THROW(r.add(Method::Get, p, BodyKind::None, h), std::invalid_argument);
    }
    Router r;
    r.add(Method::Get, "/x/{id}", BodyKind::None, h);
    // Parameter names do not tell routes apart: /x/{other} is the same path as /x/{id}, so a
    // second GET is a duplicate, while another method may use either name.
    EXPECT_THROW(r.add(Method::Get, "/x/{other}", BodyKind::None, h), std::invalid_argument);
    r.add(Method::Post, "/x/{other}", BodyKind::None, h);
    r.add(Method::Delete, "/x/{id}", BodyKind::None, h);
    ASSERT_NE(r.match("/x/1"), nullptr);
    // HEAD is listed without having been registered, because a GET route answers it by default.
    EXPECT_EQ(Router::allow_header(*r.match("/x/1")), "GET,HEAD,POST,DELETE");
}

TEST(HttpRejection, FrameworkTexts) {
    // The first argument separates text that is not JSON, answered with 400, from valid JSON of
    // the wrong shape, answered with 422.
    auto syntax = json_rejection(true, "EOF while parsing a value at line 1 column 1");
    EXPECT_EQ(syntax.status, 400u);
    EXPECT_EQ(syntax.body, "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 1");
    EXPECT_EQ(syntax.content_type, kTextPlain);
    auto shape = json_rejection(false, "text: missing field `text`");
    EXPECT_EQ(shape.status, 422u);
    EXPECT_EQ(shape.body, "Failed to deserialize the JSON body into the target type: text: missing field `text`");
}

// The io_context is never run here, so bind has to report its result directly to the caller.
TEST(HttpServerBind, ReportsBindFailures) {
    asio::io_context io;
    auto first = Server::bind(io.get_executor(), "127.0.0.1", 0);
    ASSERT_TRUE(first);
    // Port 0 let the system choose a free port; first still holds it, so binding that number again
    // must fail.
    auto second = Server::bind(io.get_executor(), "127.0.0.1", first->port());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "Address already in use");
    // A name with spaces cannot be resolved. Only the failure is checked, because the text depends
    // on the resolver.
    auto unresolvable = Server::bind(io.get_executor(), "no such host.invalid", 0);
    EXPECT_FALSE(unresolvable);
    // A name still goes through the resolver; a literal is bound as it is.
    auto named = Server::bind(io.get_executor(), "localhost", 0);
    ASSERT_TRUE(named) << named.error().message();
    EXPECT_NE(named->port(), 0);
}

}  // namespace
}  // namespace kiv::http
