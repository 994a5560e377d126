// The hotkey, silent-mode, recording and observer routes through the real start-up and HTTP server, on
// the simulated keyboard.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "foreground_app/macos.hpp"
#include "harness/app_fixture.hpp"
#include "harness/http_client.hpp"
#include "hotkey/silent_mode.hpp"
#include "platform/keyboard.hpp"
#include "platform/sim/world.hpp"

namespace kiv::hotkey {
namespace {

using namespace std::chrono_literals;
namespace kb = platform::keyboard;
using platform::sim::world;
using nlohmann::json;

// Each test gets a freshly started runtime on a blank simulated world, plus a client bound to the
// port that the runtime reports. The simulated world and the silent-mode state belong to the
// process rather than to the fixture, so they are reset on both sides of every test.
class HotkeyRoutesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Both resets come before the app is built, so that start-up sees a blank world and
        // disabled silent mode whatever an earlier test left behind.
        world().reset();
        silent_mode::set_state(false, {});
        app_ = std::make_unique<test::AppFixture>();
        client_ = std::make_unique<test::HttpClient>(app_->port());
    }
    void TearDown() override {
        // Tear-down runs in reverse: the client goes before the server it talks to, and the shared
        // state is reset only once the app can no longer use it.
        client_.reset();
        app_.reset();
        silent_mode::set_state(false, {});
        world().reset();
    }

    // Sends the bearer token with every request and the JSON content type only when there is a
    // body. Routes that take no input, such as /hotkeys/clear, are therefore called with neither.
    test::HttpResponse post(const std::string& path, const std::string& body = "") {
        test::Headers h{{"Authorization", std::string("Bearer ") + test::kTestToken}};
        if (!body.empty()) h.emplace_back("Content-Type", "application/json");
        return client_->request("POST", path, h, body);
    }

    std::unique_ptr<test::AppFixture> app_;
    std::unique_ptr<test::HttpClient> client_;
};

TEST_F(HotkeyRoutesTest, RegistrationAnswers) {
    struct Case {
        json body;
        int status;
        std::string reply;
    };
    // The rows show that allowReserved depends on both the id and the key: it admits Fn+Up for
    // "action-up", but not for "dictate", and it does not admit Fn+F1 for "action-x". A null
    // swallow is accepted like a missing one. On success the reply carries the trimmed
    // accelerator, so "  Alt+Space\t" comes back as "Alt+Space".
    const Case cases[] = {
        {{{"id", ""}, {"accelerator", "Alt+Space"}}, 400,
         R"({"error":"parse_error","message":"id must not be empty","ok":false})"},
        {{{"id", "x"}, {"accelerator", "alt+A"}}, 400,
         R"({"error":"parse_error","message":"unknown or non-canonical modifier \"alt\"","ok":false})"},
        {{{"id", "dictate"}, {"accelerator", "Fn+Up"}, {"allowReserved", true}}, 400,
         R"({"error":"blacklisted","message":"快捷键 Fn+Up 被系统保留：macOS 系统功能：Page Up","ok":false})"},
        {{{"id", "action-up"}, {"accelerator", "Fn+Up"}}, 400,
         R"({"error":"blacklisted","message":"快捷键 Fn+Up 被系统保留：macOS 系统功能：Page Up","ok":false})"},
        {{{"id", "action-x"}, {"accelerator", "Fn+F1"}, {"allowReserved", true}}, 400,
         R"({"error":"blacklisted","message":"快捷键 Fn+F1 被系统保留：macOS 系统媒体/亮度/音量控制","ok":false})"},
        {{{"id", "action-up"}, {"accelerator", "Fn+Up"}, {"allowReserved", true}}, 200,
         R"({"accelerator":"Fn+Up","id":"action-up","ok":true})"},
        {{{"id", "copy"}, {"accelerator", "CommandOrControl+C"}, {"swallow", nullptr}}, 200,
         R"({"accelerator":"CommandOrControl+C","id":"copy","ok":true})"},
        {{{"id", "dictate"}, {"accelerator", "  Alt+Space\t"}, {"swallow", true}}, 200,
         R"({"accelerator":"Alt+Space","id":"dictate","ok":true})"},
    };
    // All rows run against one app, so the accepted registrations add up; the unregister checks
    // after the loop rely on that.
    for (const auto& c : cases) {
        auto r = post("/hotkeys/register", c.body.dump());
        EXPECT_EQ(r.status, c.status) << c.body.dump();
        EXPECT_EQ(r.body, c.reply) << c.body.dump();
    }
    // Removing an unknown id is not an error; only the removed flag tells the two outcomes apart.
    // "copy" is found because the table registered it.
    EXPECT_EQ(post("/hotkeys/unregister", R"({"id":"nope"})").body, R"({"ok":true,"removed":false})");
    EXPECT_EQ(post("/hotkeys/unregister", R"({"id":"copy"})").body, R"({"ok":true,"removed":true})");
    EXPECT_EQ(post("/hotkeys/clear").body, R"({"ok":true})");
    // A body without a required field answers 422, while a complete body whose values are refused
    // answers 400, as in the table.
    EXPECT_EQ(post("/hotkeys/register", R"({"id":"x"})").status, 422);
}

TEST_F(HotkeyRoutesTest, PressAndReleaseBecomeEventLines) {
    ASSERT_EQ(post("/hotkeys/register", R"({"id":"dictate","accelerator":"Alt+Space","swallow":true})").status, 200);
    auto& k = world().keyboard();
    // Option goes down first and stays down, so that the Space press arrives with the Alt modifier
    // and matches Alt+Space.
    k.hardware_key(kb::kVkOption, true);
    EXPECT_TRUE(k.hardware_key(kb::kVkSpace, true).at(0).swallowed);
    // The pause gives the hotkey a measurable hold time. The check below asks for 25 ms rather
    // than 30 to leave room for timer rounding.
    std::this_thread::sleep_for(30ms);
    // The release is swallowed as well, so the application in front sees neither half of the
    // keystroke.
    EXPECT_TRUE(k.hardware_key(kb::kVkSpace, false).at(0).swallowed);
    k.hardware_key(kb::kVkOption, false);
    auto pressed = app_->wait_event("hotkey-pressed");
    ASSERT_TRUE(pressed);
    EXPECT_EQ(*pressed, json({{"event", "hotkey-pressed"}, {"id", "dictate"}}));
    auto released = app_->wait_event("hotkey-released");
    ASSERT_TRUE(released);
    EXPECT_EQ((*released)["id"], "dictate");
    EXPECT_GE((*released)["duration_ms"].get<std::uint64_t>(), 25u);
    // The bound tells units apart: a present-day time in milliseconds since the Unix epoch exceeds
    // it, while one in seconds is about a thousand times smaller.
    EXPECT_GT((*released)["released_at"].get<std::int64_t>(), 1'600'000'000'000);
}

TEST_F(HotkeyRoutesTest, WithoutTrustTheTapDoesNotStartAndTheNextCallTriesAgain) {
    // Trust is taken away after the app has started, so the refusals below come from the route
    // calls and not from start-up.
    world().accessibility().set_trusted(false);
    const std::string denied = "无法创建 CGEventTap。请在「系统设置 → 隐私与安全性 → 辅助功能」中授予 Kiven 访问权限。";
    auto r = post("/hotkeys/register", R"({"id":"dictate","accelerator":"Alt+Space"})");
    EXPECT_EQ(r.status, 500);
    // Registration wraps the failure in a JSON object with an error code, while the recording
    // route below returns the bare message as its body.
    EXPECT_EQ(json::parse(r.body), json({{"error", "accessibility_denied"}, {"message", denied}, {"ok", false}}));
    r = post("/hotkeys/recording/start");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, denied);
    EXPECT_EQ(post("/keyboard-observer/start").status, 500);
    // Stops never start the tap.
    EXPECT_EQ(post("/hotkeys/recording/stop").body, R"({"ok":true})");
    EXPECT_EQ(post("/keyboard-observer/stop").body, R"({"ok":true})");
    // Neither the refused starts nor the stops left a tap behind.
    EXPECT_EQ(world().keyboard().tap_count(), 0u);

    // Trust comes back without restarting the app. The earlier failure must not be remembered, or
    // registration would keep failing until the next launch.
    world().accessibility().set_trusted(true);
    EXPECT_EQ(post("/hotkeys/register", R"({"id":"dictate","accelerator":"Alt+Space"})").status, 200);
    EXPECT_EQ(post("/hotkeys/recording/start").status, 200);
    EXPECT_EQ(world().keyboard().tap_count(), 1u);  // one tap for everything
}

TEST_F(HotkeyRoutesTest, SilentModeLogsAndMutesTheFrontmostApplication) {
    ASSERT_EQ(post("/hotkeys/register", R"({"id":"dictate","accelerator":"Alt+Space","swallow":true})").status, 200);
    // Of the three identifiers the empty one is dropped. The other two name the same application
    // but still count separately, hence identifiers=2 in the log line.
    EXPECT_EQ(post("/silent-mode/set", R"({"enabled":true,"identifiers":["com.apple.TextEdit"," com.apple.TextEdit ",""]})")
                  .body,
              R"({"ok":true})");
    auto log = app_->wait_event("runtime-log");
    ASSERT_TRUE(log);
    EXPECT_EQ(*log, json({{"event", "runtime-log"},
                          {"level", "info"},
                          {"message", "silent mode updated: enabled=true identifiers=2"}}));
    // With the listed application in front, Space must reach it although the hotkey was registered
    // with swallow: both press and release pass through.
    foreground_app::macos::set_frontmost_identifier("com.apple.TextEdit");
    auto& k = world().keyboard();
    k.hardware_key(kb::kVkOption, true);
    EXPECT_FALSE(k.hardware_key(kb::kVkSpace, true).at(0).swallowed);
    EXPECT_FALSE(k.hardware_key(kb::kVkSpace, false).at(0).swallowed);
    // Option is still held, so after the switch Space alone completes the hotkey again, and this
    // time both halves are swallowed.
    foreground_app::macos::set_frontmost_identifier("com.apple.finder");
    EXPECT_TRUE(k.hardware_key(kb::kVkSpace, true).at(0).swallowed);
    EXPECT_TRUE(k.hardware_key(kb::kVkSpace, false).at(0).swallowed);
    k.hardware_key(kb::kVkOption, false);
    // Event lines arrive asynchronously. Waiting for the release of the reported press ensures
    // that its pressed line is already there to be counted.
    ASSERT_TRUE(app_->wait_event("hotkey-released"));
    // Only the unsilenced press was reported.
    int pressed = 0;
    for (const auto& line : app_->event_lines())
        if (json::parse(line)["event"] == "hotkey-pressed") ++pressed;
    EXPECT_EQ(pressed, 1);
}

TEST_F(HotkeyRoutesTest, RecordingAndObserverLines) {
    ASSERT_EQ(post("/hotkeys/recording/start").status, 200);
    auto& k = world().keyboard();
    // A modifier is recorded under its own side, RightOption, but inside a combination it becomes
    // the side-neutral Alt. Key code 0x00 is A, so the accelerator reads "Alt+A".
    k.hardware_key(kb::kVkRightOption, true);
    k.hardware_key(0x00, true);
    k.hardware_key(0x00, false);
    k.hardware_key(kb::kVkRightOption, false);
    // Successive waits for the same event name return successive lines, so these three checks also
    // fix the order: modifier down, combination, modifier up.
    EXPECT_EQ(app_->wait_event("hotkey-recorded"),
              json({{"event", "hotkey-recorded"}, {"key", "RightOption"}, {"phase", "pressed"}}));
    EXPECT_EQ(app_->wait_event("hotkey-recorded"), json({{"accelerator", "Alt+A"}, {"event", "hotkey-recorded"}}));
    EXPECT_EQ(app_->wait_event("hotkey-recorded"),
              json({{"event", "hotkey-recorded"}, {"key", "RightOption"}, {"phase", "released"}}));
    ASSERT_EQ(post("/hotkeys/recording/stop").body, R"({"ok":true})");

    ASSERT_EQ(post("/keyboard-observer/start").status, 200);
    // The typed text is reported one character at a time. The quotation mark checks that it
    // survives JSON escaping in the event line.
    k.hardware_type("\"x");
    // Forward delete produces no text, so it is reported with its own kind and without a text
    // field.
    k.hardware_key(kb::kVkForwardDelete, true);
    k.hardware_key(kb::kVkForwardDelete, false);
    EXPECT_EQ(app_->wait_event("keyboard-observed"), json({{"event", "keyboard-observed"}, {"kind", "text"}, {"text", "\""}}));
    EXPECT_EQ(app_->wait_event("keyboard-observed"), json({{"event", "keyboard-observed"}, {"kind", "text"}, {"text", "x"}}));
    EXPECT_EQ(app_->wait_event("keyboard-observed"), json({{"event", "keyboard-observed"}, {"kind", "delete"}}));
}

}  // namespace
}  // namespace kiv::hotkey
