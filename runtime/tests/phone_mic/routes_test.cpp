// The phone-microphone control routes in the running app.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "harness/app_fixture.hpp"
#include "harness/http_client.hpp"

namespace kiv::test {
namespace {

using json = nlohmann::json;

// Every test builds its own app and its own temporary directory, so a listener started by one test
// is not there for the next.
class PhoneRoutes : public ::testing::Test {
protected:
    // A null `body` means a request without body or Content-Type, so a JSON null cannot be sent
    // through this helper. A new client is made for each call, so no call depends on the
    // connection of an earlier one.
    HttpResponse call(const std::string& method, const std::string& path, const json& body = nullptr) {
        HttpClient http(app.port());
        Headers h{{"Authorization", std::string("Bearer ") + kTestToken}};
        if (body.is_null()) return http.request(method, path, h);
        h.emplace_back("Content-Type", "application/json");
        return http.request(method, path, h, body.dump());
    }
    AppFixture app;
    TempDir state;
};

TEST_F(PhoneRoutes, RoutesAnswerTheirErrors) {
    // This has to come before any accepted config: a pairing code is only given out while the
    // listener runs.
    EXPECT_EQ(call("POST", "/phone-mic/pairing").body, R"({"error":"not_listening"})");
    auto r = call("POST", "/phone-mic/session-state", json{{"captureId", "x"}, {"phase", "Done"}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"error":"unknown_phase"})");
    // The phase name is case-sensitive: "Done" above is unknown, "done" is valid. No capture "x"
    // exists, so the valid call still answers ok, with delivered false.
    r = call("POST", "/phone-mic/session-state", json{{"captureId", "x"}, {"phase", "done"}});
    EXPECT_EQ(r.body, R"({"delivered":false,"ok":true})");
    r = call("POST", "/phone-mic/config", json{{"enabled", true}});
    EXPECT_EQ(json::parse(r.body)["error"], "stateDir is required");
    r = call("POST", "/phone-mic/config", json{{"enabled", true}, {"devices", {{{"deviceId", "a"}, {"kind", "tablet"}, {"key", "AA=="}}}}});
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(call("POST", "/phone-mic/pairing/cancel").body, R"({"ok":true})");
    auto status = call("GET", "/phone-mic/status");
    // The text is compared whole, which also pins the member order and the nulls. It shows that
    // the two refused configs left the listener off.
    EXPECT_EQ(status.body, R"({"listening":false,"port":null,"fingerprint":null,"addresses":[],"devices":[]})");
}

TEST_F(PhoneRoutes, ConfigStartsAndStopsTheListener) {
    auto r = call("POST", "/phone-mic/config", json{{"enabled", true}, {"stateDir", state.path()}});
    ASSERT_EQ(r.status, 200);
    auto report = json::parse(r.body);
    EXPECT_EQ(report["listening"], true);
    EXPECT_EQ(report["fingerprint"].get<std::string>().size(), 64u);
    // A null ttlSeconds is accepted as a pairing request, whereas the negative one below is
    // refused with 422.
    auto pairing = call("POST", "/phone-mic/pairing", json{{"ttlSeconds", nullptr}});
    EXPECT_EQ(pairing.status, 200);
    EXPECT_EQ(json::parse(pairing.body)["code"].get<std::string>().size(), 8u);
    EXPECT_EQ(call("POST", "/phone-mic/pairing", json{{"ttlSeconds", -5}}).status, 422);
    r = call("POST", "/phone-mic/config", json{{"enabled", false}});
    EXPECT_EQ(json::parse(r.body)["listening"], false);
    auto stopped = app.wait_event("phone-mic-listener");
    ASSERT_TRUE(stopped);
}

}  // namespace
}  // namespace kiv::test
