// The insertion-target routes of the built kiv-runtime, with the simulated desktop driven through its
// control socket.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <string>

#include "harness/http_client.hpp"
#include "harness/runtime_process.hpp"
#include "harness/sim_socket.hpp"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The same token goes to the process through runtime_options and into the Bearer header of each
// request, so both sides have to use this constant.
constexpr const char* kToken = "e2e-targets";

// Owns one running process with its home directory and both clients. Declaration order matters:
// process_ is initialised from options(), which reads home_, so home_ must come first. Destruction
// runs the other way, so the directory outlives the process that uses it.
class TargetsRuntime {
public:
    // The clients are pointers because they can be built only once wait_ready has given the port.
    // Without a port the constructor throws with the process's stderr text, so the test fails with
    // the cause.
    TargetsRuntime() : process_(options()) {
        auto port = process_.wait_ready();
        if (!port) throw std::runtime_error("no ready line: " + process_.stderr_text());
        http_ = std::make_unique<HttpClient>(*port);
        sim_ = std::make_unique<SimSocket>(home_.path() + "/sim.sock");
    }
    HttpResponse get(const std::string& path) {
        return http_->request("GET", path, {{"Authorization", std::string("Bearer ") + kToken}});
    }
    // The body is sent exactly as given, which lets a test post malformed JSON or duplicate
    // members.
    HttpResponse post(const std::string& path, const std::string& body) {
        return http_->request("POST", path,
                              {{"Authorization", std::string("Bearer ") + kToken}, {"Content-Type", "application/json"}},
                              body);
    }
    json sim(const json& req) { return sim_->call(req); }

private:
    ProcessOptions options() const { return runtime_options(home_, kToken); }
    TempDir home_;
    RuntimeProcess process_;
    std::unique_ptr<HttpClient> http_;
    std::unique_ptr<SimSocket> sim_;
};

// The first answer is compared as text because parsing into a json object would lose the member
// order. The prefix stops after the token's colon, since the rest differs between requests.
TEST(TargetsBinary, ActiveTargetIsTheFrontmostEditor) {
    TargetsRuntime rt;
    auto r = rt.get("/targets/active");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/json");
    // Members in their declared order.
    EXPECT_TRUE(r.body.starts_with(
        R"({"bundleId":"com.apple.TextEdit","processName":"TextEdit","isEditable":true,"isSecureField":false,"selectionSupported":true,"focusToken":"com.apple.TextEdit:)"))
        << r.body;
    // Two requests a few milliseconds apart must yield different focus tokens although the target
    // is the same.
    std::this_thread::sleep_for(3ms);
    EXPECT_NE(json::parse(rt.get("/targets/active").body)["focusToken"], json::parse(r.body)["focusToken"]);
}

TEST(TargetsBinary, PasswordFieldIsSecureAndNotEditable) {
    TargetsRuntime rt;
    // Replaces the accessibility tree of pid 4242 with a window whose focused child is a secure
    // field; the application stays the active one.
    rt.sim({{"op", "ax_set_tree"},
            {"pid", 4242},
            {"windows", json::parse(R"([{"role":"AXWindow","children":[
                {"role":"AXTextField","subrole":"AXSecureTextField","identifier":"pw","text":"hunter2","focused":true}]}])")}});
    auto t = json::parse(rt.get("/targets/active").body);
    EXPECT_EQ(t["bundleId"], "com.apple.TextEdit");
    EXPECT_EQ(t["isSecureField"], true);
    EXPECT_EQ(t["isEditable"], false);
    EXPECT_EQ(t["selectionSupported"], false);
}

TEST(TargetsBinary, PointOverAnotherApplicationsWindowNamesThatOne) {
    TargetsRuntime rt;
    auto active = json::parse(rt.get("/targets/active").body);
    auto r = rt.post("/targets/point", R"({"x":1000,"y":200})");
    ASSERT_EQ(r.status, 200) << r.body;
    auto t = json::parse(r.body);
    EXPECT_EQ(t["bundleId"], "com.apple.finder");
    EXPECT_EQ(t["processName"], "Finder");
    EXPECT_EQ(t["isEditable"], false);
    EXPECT_EQ(t["selectionSupported"], false);
    EXPECT_TRUE(t["focusToken"].get<std::string>().starts_with("com.apple.finder:"));

    // A window of an application the workspace does not know: named by its pid and owner.
    rt.sim({{"op", "set_windows"},
            {"windows", json::parse(R"([{"pid":31337,"owner":"Helper","bounds":[0,0,400,300]}])")}});
    // The point lies inside the helper window that starts at the origin, and the fractional
    // coordinate is accepted.
    auto helper = json::parse(rt.post("/targets/point", "[10.5, 20]").body);  // the array form
    EXPECT_EQ(helper["bundleId"], "pid-31337");
    EXPECT_EQ(helper["processName"], "Helper");

    // Over no window: the active target.
    auto nothing = json::parse(rt.post("/targets/point", R"({"x":-50,"y":-50,"extra":true})").body);
    // The negative point misses the single window, and the unknown member "extra" does not cause a
    // 422.
    EXPECT_EQ(nothing["bundleId"], "com.apple.TextEdit");
    EXPECT_EQ(nothing["isEditable"], true);
    (void)active;
}

// Text that parses but has the wrong shape, such as a missing y or a repeated x, gives 422; text
// that is not JSON gives 400, and the wrong method 405.
TEST(TargetsBinary, PointBodyIsCheckedBeforeTheHandler) {
    TargetsRuntime rt;
    EXPECT_EQ(rt.post("/targets/point", R"({"x":1})").status, 422);
    EXPECT_EQ(rt.post("/targets/point", R"({"x":1,"x":2,"y":3})").status, 422);
    EXPECT_EQ(rt.post("/targets/point", "{not json").status, 400);
    EXPECT_EQ(rt.get("/targets/point").status, 405);
}

}  // namespace
}  // namespace kiv::test
