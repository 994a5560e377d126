/*
 * Sends HTTP requests to an application started by AppFixture, a new one for each test, and
 * compares status, headers and body. A table covers answers given for the path, token, method,
 * size or content type; the other tests cover JSON errors, routes called with another method, a
 * runtime without a token, the start-up line and shutdown. Where a request is wrong in two ways,
 * the expected status fixes which check comes first.
 */
#include <gtest/gtest.h>

#include <string>

#include "harness/app_fixture.hpp"
#include "harness/http_client.hpp"

namespace kiv::test {
namespace {

const Headers kAuth = {{"Authorization", std::string("Bearer ") + kTestToken}};

// Takes its first argument by value, so the shared kAuth stays as it is. Headers are appended, not
// replaced: a name present in both would be sent twice.
Headers with(Headers h, const Headers& more) {
    h.insert(h.end(), more.begin(), more.end());
    return h;
}

struct Exchange {
    const char* name;
    const char* method;
    const char* target;
    Headers headers;
    std::string body;
    int status;
    // Not given means not compared, while an empty string demands an empty body.
    std::optional<std::string> response_body;  // exact, when given
    std::optional<std::string> allow;
};

// The rows fix the order of the checks. Without a token, /nope gives 404 but GET /insert gives
// 401; with the token the latter becomes 405. So the path is looked up first, then the token is
// checked, then the method. /health needs no token, so a POST there gets 405 straight away.
TEST(ControlApi, FrameworkAnswers) {
    AppFixture app;
    const Headers json = {{"Content-Type", "application/json"}};
    // 3,145,728 bytes against a limit of 2,097,152. The row sends a valid token and content type,
    // so only the size can cause the 413.
    const std::string big(3 * 1024 * 1024, 'x');
    const Exchange cases[] = {
        {"health without token", "GET", "/health", {}, "", 200, R"({"ok":true,"version":"1.0.0"})", {}},
        {"health HEAD", "HEAD", "/health", {}, "", 200, "", {}},
        {"health wrong method", "POST", "/health", {}, "", 405, "", "GET,HEAD"},
        {"permissions without token", "GET", "/permissions", {}, "", 401, "", {}},
        {"permissions", "GET", "/permissions", kAuth, "", 200,
         R"({"microphone":"unknown","accessibility":"granted","notes":[]})", {}},
        {"lower-case scheme", "GET", "/permissions", {{"Authorization", "bearer test-token"}}, "", 401, "", {}},
        {"two spaces", "GET", "/permissions", {{"Authorization", "Bearer  test-token"}}, "", 401, "", {}},
        {"unknown path without token", "GET", "/nope", {}, "", 404, "", {}},
        {"root path", "GET", "/", {}, "", 404, "", {}},
        {"trailing slash is another path", "GET", "/health/", {}, "", 404, "", {}},
        {"wrong method without token", "GET", "/insert", {}, "", 401, "", {}},
        {"wrong method with token", "GET", "/insert", kAuth, "", 405, "", "POST"},
        {"body over 2 MiB", "POST", "/insert", with(kAuth, json), big, 413,
         "Failed to buffer the request body: length limit exceeded", {}},
        {"no content type", "POST", "/insert", kAuth, "{}", 415, "Expected request with `Content-Type: application/json`", {}},
        {"not json content type", "POST", "/insert", with(kAuth, {{"Content-Type", "text/plain"}}), "{}", 415,
         "Expected request with `Content-Type: application/json`", {}},
        {"undecodable id", "POST", "/sessions/%FF/cancel", kAuth, "", 400, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        // A new connection for each row, so an answer that ends the connection, as one to an
        // oversized body may, cannot disturb the next row.
        HttpClient client(app.port());
        auto r = client.request(c.method, c.target, c.headers, c.body);
        EXPECT_EQ(r.status, c.status) << c.name;
        if (c.response_body) {
            EXPECT_EQ(r.body, *c.response_body) << c.name;
        }
        if (c.allow) {
            EXPECT_EQ(r.header("allow"), c.allow) << c.name;
        }
        if (c.status == 401) {
            EXPECT_EQ(r.header("content-type"), std::nullopt) << c.name;
        }
    }
}

TEST(ControlApi, MalformedAndMisshapenJsonBodies) {
    AppFixture app;
    HttpClient client(app.port());
    // The charset parameter must not spoil the match on the media type; otherwise the requests
    // below would get 415.
    Headers h = with(kAuth, {{"Content-Type", "application/json; charset=utf-8"}});

    auto syntax = client.request("POST", "/targets/point", h, "{");
    EXPECT_EQ(syntax.status, 400);
    EXPECT_TRUE(syntax.body.starts_with("Failed to parse the request body as JSON: ")) << syntax.body;
    EXPECT_EQ(syntax.header("content-type"), "text/plain; charset=utf-8");

    // Valid JSON of the wrong shape gives 422, while text that does not parse gives 400.
    auto shape = client.request("POST", "/targets/point", h, "{}");
    EXPECT_EQ(shape.status, 422);
    EXPECT_TRUE(shape.body.starts_with("Failed to deserialize the JSON body into the target type: ")) << shape.body;
    EXPECT_NE(shape.body.find("missing field `x`"), std::string::npos) << shape.body;

    // A repeated key is an error; neither the first nor the last x wins.
    auto twice = client.request("POST", "/targets/point", h, R"({"x":1,"y":2,"x":3})");
    EXPECT_EQ(twice.status, 422) << twice.body;

    // A type ending in +json counts as JSON, and an array fills the fields in order, here x = 1
    // and y = 2. Only the two refusals are ruled out; the final status is left open.
    auto plus_json = client.request("POST", "/targets/point", with(kAuth, {{"Content-Type", "application/vnd.kiv+json"}}),
                                    "[1, 2]");
    EXPECT_NE(plus_json.status, 415);
    EXPECT_NE(plus_json.status, 422);
}

// A path of the table answers another method with 405 naming the methods it has, whatever its shape (a
// segment taken as `{id}`, a path that is a prefix of another). That every documented route is in the
// table with its method is checked against docs/control-api.md by the test docs.examples.
TEST(ControlApi, OtherMethodOnARouteAnswers405WithItsMethods) {
    AppFixture app;
    HttpClient client(app.port());
    const struct {
        const char* method;
        const char* path;
        const char* allow;
    } cases[] = {
        {"DELETE", "/sessions/abc/levels", "GET,HEAD"},
        {"GET", "/sessions/abc/online-asr/start", "POST"},
        {"GET", "/phone-mic/pairing", "POST"},
        {"GET", "/phone-mic/pairing/cancel", "POST"},
        {"POST", "/channel/status", "GET,HEAD"},
    };
    for (const auto& c : cases) {
        auto r = client.request(c.method, c.path, kAuth);
        EXPECT_EQ(r.status, 405) << c.method << " " << c.path;
        EXPECT_EQ(r.header("allow"), std::string(c.allow)) << c.method << " " << c.path;
    }
    // One segment more than a known route is an unknown path, so it gives 404 and not 405, even
    // with a valid token.
    EXPECT_EQ(client.request("GET", "/sessions/abc/levels/extra", kAuth).status, 404);
}

TEST(ControlApi, WithoutATokenOnlyHealthAnswers) {
    AppFixture app(std::nullopt);
    HttpClient client(app.port());
    EXPECT_EQ(client.request("GET", "/health").status, 200);
    EXPECT_EQ(client.request("GET", "/permissions", kAuth).status, 401);
    // A missing token must not act like an empty one, which this header would match.
    EXPECT_EQ(client.request("GET", "/permissions", {{"Authorization", "Bearer "}}).status, 401);
}

TEST(ControlApi, ReadyLineComesFirstAndNamesTheServingPort) {
    AppFixture app;
    auto lines = app.event_lines();
    ASSERT_FALSE(lines.empty());
    // Comparing the first line proves that nothing was printed before it; the request below proves
    // that the named port already answers.
    EXPECT_EQ(lines.front(), R"({"event":"runtime-ready","port":)" + std::to_string(app.port()) + R"(,"version":"1.0.0"})");
    HttpClient client(app.port());
    EXPECT_EQ(client.request("GET", "/health").status, 200);
}

TEST(ControlApi, GracefulShutdownEndsTheStartUpFunctionWithSuccess) {
    AppFixture app;
    HttpClient idle(app.port());
    EXPECT_EQ(idle.request("GET", "/health").status, 200);  // a kept-alive idle connection
    // The idle client still holds its connection open here, so stop must end it itself and not
    // wait for the client to leave.
    auto result = app.stop();
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().full());
    EXPECT_TRUE(idle.wait_closed(std::chrono::seconds(2)));
}

}  // namespace
}  // namespace kiv::test
