#include <gtest/gtest.h>

#include <string>

#include "harness/app_fixture.hpp"
#include "harness/http_client.hpp"

namespace kiv::test {
namespace {

const Headers kAuth = {{"Authorization", std::string("Bearer ") + kTestToken}};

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
    std::optional<std::string> response_body;  // exact, when given
    std::optional<std::string> allow;
};

TEST(ControlApi, FrameworkAnswers) {
    AppFixture app;
    const Headers json = {{"Content-Type", "application/json"}};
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
    Headers h = with(kAuth, {{"Content-Type", "application/json; charset=utf-8"}});

    auto syntax = client.request("POST", "/targets/point", h, "{");
    EXPECT_EQ(syntax.status, 400);
    EXPECT_TRUE(syntax.body.starts_with("Failed to parse the request body as JSON: ")) << syntax.body;
    EXPECT_EQ(syntax.header("content-type"), "text/plain; charset=utf-8");

    auto shape = client.request("POST", "/targets/point", h, "{}");
    EXPECT_EQ(shape.status, 422);
    EXPECT_TRUE(shape.body.starts_with("Failed to deserialize the JSON body into the target type: ")) << shape.body;
    EXPECT_NE(shape.body.find("missing field `x`"), std::string::npos) << shape.body;

    auto twice = client.request("POST", "/targets/point", h, R"({"x":1,"y":2,"x":3})");
    EXPECT_EQ(twice.status, 422) << twice.body;

    auto plus_json = client.request("POST", "/targets/point", with(kAuth, {{"Content-Type", "application/vnd.kiv+json"}}),
                                    "[1, 2]");
    EXPECT_NE(plus_json.status, 415);
    EXPECT_NE(plus_json.status, 422);
}

// Every route of the table exists with its method: the wrong method answers 405 naming it.
TEST(ControlApi, RouteTableHasEveryRouteWithItsMethod) {
    AppFixture app;
    HttpClient client(app.port());
    const std::pair<const char*, const char*> routes[] = {
        {"GET", "/permissions"},
        {"GET", "/devices"},
        {"GET", "/targets/active"},
        {"POST", "/targets/point"},
        {"POST", "/sessions/start"},
        {"POST", "/sessions/abc/online-asr/start"},
        {"POST", "/sessions/abc/stop"},
        {"POST", "/sessions/abc/release-capture"},
        {"POST", "/sessions/abc/cancel"},
        {"GET", "/sessions/abc/levels"},
        {"POST", "/insert"},
        {"POST", "/submit"},
        {"POST", "/selection/read"},
        {"POST", "/text-context/read"},
        {"POST", "/hotkeys/register"},
        {"POST", "/hotkeys/unregister"},
        {"POST", "/hotkeys/clear"},
        {"POST", "/silent-mode/set"},
        {"POST", "/system-audio/mute"},
        {"POST", "/system-audio/restore"},
        {"POST", "/debug/replay-probe"},
        {"POST", "/debug/replay-asr"},
        {"POST", "/debug/probe-ws-connect"},
        {"POST", "/channel/open"},
        {"POST", "/channel/token"},
        {"POST", "/channel/close"},
        {"POST", "/channel/reconnect"},
        {"GET", "/channel/status"},
        {"POST", "/warm/up"},
        {"POST", "/warm/drop"},
        {"POST", "/phone-mic/config"},
        {"GET", "/phone-mic/status"},
        {"POST", "/phone-mic/pairing"},
        {"POST", "/phone-mic/pairing/cancel"},
        {"POST", "/phone-mic/session-state"},
        {"POST", "/hotkeys/recording/start"},
        {"POST", "/hotkeys/recording/stop"},
        {"POST", "/keyboard-observer/start"},
        {"POST", "/keyboard-observer/stop"},
        {"GET", "/health"},
    };
    EXPECT_EQ(std::size(routes), 40u);
    for (auto [method, path] : routes) {
        bool get = std::string(method) == "GET";
        auto r = client.request(get ? "DELETE" : "GET", path, kAuth);
        EXPECT_EQ(r.status, 405) << method << " " << path;
        EXPECT_EQ(r.header("allow"), std::string(get ? "GET,HEAD" : "POST")) << path;
    }
}

TEST(ControlApi, WithoutATokenOnlyHealthAnswers) {
    AppFixture app(std::nullopt);
    HttpClient client(app.port());
    EXPECT_EQ(client.request("GET", "/health").status, 200);
    EXPECT_EQ(client.request("GET", "/permissions", kAuth).status, 401);
    EXPECT_EQ(client.request("GET", "/permissions", {{"Authorization", "Bearer "}}).status, 401);
}

TEST(ControlApi, ReadyLineComesFirstAndNamesTheServingPort) {
    AppFixture app;
    auto lines = app.event_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), R"({"event":"runtime-ready","port":)" + std::to_string(app.port()) + R"(,"version":"1.0.0"})");
    HttpClient client(app.port());
    EXPECT_EQ(client.request("GET", "/health").status, 200);
}

TEST(ControlApi, GracefulShutdownEndsTheStartUpFunctionWithSuccess) {
    AppFixture app;
    HttpClient idle(app.port());
    EXPECT_EQ(idle.request("GET", "/health").status, 200);  // a kept-alive idle connection
    auto result = app.stop();
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().full());
    EXPECT_TRUE(idle.wait_closed(std::chrono::seconds(2)));
}

}  // namespace
}  // namespace kiv::test
