// Global hotkeys, silent mode, recording and the keyboard observer of the built kiv-runtime, driven
// through its HTTP API and the simulated desktop's control socket.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness/http_client.hpp"
#include "harness/runtime_process.hpp"
#include "harness/sim_socket.hpp"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Each test starts its own runtime, sets it up over HTTP, then plays the user's keys through the
// simulator socket. Results come back on three ways: the simulator's reply tells whether a key was
// swallowed, the simulated application tells what text reached it, and the runtime's standard
// output carries the event lines. Those lines form one stream that is consumed as it is read, so
// the order of the next_event calls is part of what a test checks.
constexpr const char* kToken = "e2e-hotkeys";

// Owns one runtime process with its temporary home, an HTTP client and the simulator connection. A
// failed start throws from the constructor, so a test body runs only with all of them in place.
class Runtime {
public:
    Runtime() : process_(options()) {
        auto port = process_.wait_ready();
        if (!port) throw std::runtime_error("no ready line: " + process_.stderr_text());
        http_ = std::make_unique<HttpClient>(*port);
        sim_ = std::make_unique<SimSocket>(socket_path());
    }

    // The content type is sent only with a body; routes such as /hotkeys/recording/start are
    // posted without either.
    HttpResponse post(const std::string& path, const std::string& body = "") {
        Headers h{{"Authorization", std::string("Bearer ") + kToken}};
        if (!body.empty()) h.emplace_back("Content-Type", "application/json");
        return http_->request("POST", path, h, body);
    }
    json sim(const json& req) { return sim_->call(req); }

    // The next event line named `name`; the lines skipped on the way are kept in `skipped`.
    std::optional<json> next_event(const std::string& name, std::vector<json>* skipped = nullptr) {
        // The 5 s limit starts again with each line, so unrelated lines extend the total wait.
        // Lines that do not match are gone afterwards unless the caller passes `skipped`.
        while (auto line = process_.next_stdout_line(5s)) {
            auto j = json::parse(*line);
            if (j["event"] == name) return j;
            if (skipped) skipped->push_back(j);
        }
        return std::nullopt;
    }
    // Every event line that arrives within `within`.
    std::vector<json> lines_for(std::chrono::milliseconds within) {
        // The limit applies to each read, so collecting ends at the first gap of that length and
        // can last longer than `within` in total.
        std::vector<json> out;
        while (auto line = process_.next_stdout_line(within)) out.push_back(json::parse(*line));
        return out;
    }
    RuntimeProcess& process() { return process_; }

private:
    std::string socket_path() const { return home_.path() + "/sim.sock"; }
    ProcessOptions options() const {
        ProcessOptions o = runtime_options(home_, kToken);
        o.env["KIV_HOTKEY_DEBUG"] = std::nullopt;
        return o;
    }

    // Declared before process_ because options() and socket_path() read it while process_ is being
    // built. Destruction runs in reverse, so the directory outlives the process and both clients.
    TempDir home_;
    RuntimeProcess process_;
    std::unique_ptr<HttpClient> http_;
    std::unique_ptr<SimSocket> sim_;
};

// The 30 ms hold is what the duration check in the first test relies on.
json press_alt_space(Runtime& rt) {
    return rt.sim({{"op", "press"}, {"key", "Space"}, {"modifiers", {"Alt"}}, {"holdMs", 30}});
}

// The Space key events of a press reply.
std::vector<json> space_events(const json& reply) {
    // A press reply also holds the events of the modifier keys, which a hotkey on Space need not
    // swallow; key code 49 picks out the Space events.
    std::vector<json> out;
    for (const auto& e : reply["events"])
        if (e["keyCode"] == 49) out.push_back(e);
    return out;
}

std::string received_text(Runtime& rt) {
    return rt.sim({{"op", "received_keys"}, {"bundleId", "com.apple.TextEdit"}})["text"].get<std::string>();
}

TEST(HotkeysBinary, RegisteredHotkeyIsSwallowedAndReportedPressedThenReleased) {
    Runtime rt;
    // The accelerator is sent with a blank at each end and must come back as "Alt+Space", without
    // them.
    auto r = rt.post("/hotkeys/register", R"({"id":"dictate","accelerator":" Alt+Space ","swallow":true})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"accelerator":"Alt+Space","id":"dictate","ok":true})");

    auto reply = press_alt_space(rt);
    for (const auto& e : space_events(reply)) EXPECT_EQ(e["swallowed"], true) << e.dump();
    EXPECT_EQ(received_text(rt), "");  // the focused application never saw the space

    auto pressed = rt.next_event("hotkey-pressed");
    ASSERT_TRUE(pressed);
    EXPECT_EQ(*pressed, json({{"event", "hotkey-pressed"}, {"id", "dictate"}}));
    auto released = rt.next_event("hotkey-released");
    ASSERT_TRUE(released);
    EXPECT_EQ((*released)["id"], "dictate");
    // The key is held for 30 ms; a floor of 25 leaves 5 ms for timing differences between
    // simulator and runtime.
    EXPECT_GE((*released)["duration_ms"].get<std::uint64_t>(), 25u);
    EXPECT_TRUE((*released)["released_at"].is_number_integer());
    // The line may have been captured already, so the collected text is searched first and the
    // wait runs only if that finds nothing.
    EXPECT_TRUE(rt.process().stderr_text().find("[kiv-runtime][hotkey] pressed dictate") != std::string::npos ||
                rt.process().wait_stderr("[kiv-runtime][hotkey] pressed dictate", 2s));

    // The runtime's own Command-V passes a swallowing Command-V hotkey; the user's is swallowed.
    ASSERT_EQ(rt.post("/hotkeys/register", R"({"id":"paste","accelerator":"CommandOrControl+V","swallow":true})").status,
              200);
    for (const char* type : {"keyDown", "keyUp"}) {
        auto own = rt.sim({{"op", "post_event"}, {"type", type}, {"keyCode", 9}, {"flags", 0x100008},
                           {"userData", 0x6B697631}, {"text", "v"}});
        EXPECT_EQ(own["events"][0]["swallowed"], false) << type;
    }
    auto user = rt.sim({{"op", "press"}, {"key", "V"}, {"modifiers", {"Command"}}});
    EXPECT_EQ(space_events(user).size(), 0u);
    // Index 0 is Command going down, index 1 is V going down.
    EXPECT_EQ(user["events"][1]["swallowed"], true);
    auto next = rt.next_event("hotkey-pressed");
    ASSERT_TRUE(next);
    EXPECT_EQ((*next)["id"], "paste");
}

TEST(HotkeysBinary, SilentModeForTheFrontmostApplicationLetsTheKeyPass) {
    Runtime rt;
    ASSERT_EQ(rt.post("/hotkeys/register", R"({"id":"dictate","accelerator":"Alt+Space","swallow":true})").status, 200);
    ASSERT_EQ(rt.post("/silent-mode/set", R"({"enabled":true,"identifiers":["com.apple.TextEdit"]})").status, 200);
    // Reading this line first confirms that the runtime has taken the list with its one identifier
    // before the key is pressed.
    auto log = rt.next_event("runtime-log");
    ASSERT_TRUE(log);
    EXPECT_EQ((*log)["message"], "silent mode updated: enabled=true identifiers=1");

    auto reply = press_alt_space(rt);
    for (const auto& e : space_events(reply)) EXPECT_EQ(e["swallowed"], false) << e.dump();
    EXPECT_EQ(received_text(rt), " ");

    // Another application in front: the hotkey is back.
    rt.sim({{"op", "activate_app"}, {"bundleId", "com.apple.finder"}});
    reply = press_alt_space(rt);
    for (const auto& e : space_events(reply)) EXPECT_EQ(e["swallowed"], true) << e.dump();
    // A release line left by the press made in silent mode would come before this press and land
    // in `before`.
    std::vector<json> before;
    auto pressed = rt.next_event("hotkey-pressed", &before);
    ASSERT_TRUE(pressed);
    for (const auto& j : before) EXPECT_NE(j["event"], "hotkey-released") << j.dump();
    ASSERT_TRUE(rt.next_event("hotkey-released"));
}

TEST(HotkeysBinary, RecordingReportsModifiersAndTheAccelerator) {
    Runtime rt;
    ASSERT_EQ(rt.post("/hotkeys/recording/start").body, R"({"ok":true})");
    auto reply = rt.sim({{"op", "press"}, {"key", "A"}, {"modifiers", {"Command", "Shift"}}});
    // The reply follows the order of the keys: Command down, Shift down, A down, then the
    // releases. Recording swallows the A but lets the modifiers through.
    EXPECT_EQ(reply["events"][2]["swallowed"], true);   // A down
    EXPECT_EQ(reply["events"][0]["swallowed"], false);  // Command down
    const std::vector<json> want = {
        {{"event", "hotkey-recorded"}, {"key", "LeftCommand"}, {"phase", "pressed"}},
        {{"event", "hotkey-recorded"}, {"key", "LeftShift"}, {"phase", "pressed"}},
        {{"accelerator", "CommandOrControl+Shift+A"}, {"event", "hotkey-recorded"}},
        {{"event", "hotkey-recorded"}, {"key", "LeftShift"}, {"phase", "released"}},
        {{"event", "hotkey-recorded"}, {"key", "LeftCommand"}, {"phase", "released"}},
    };
    // Each call takes the next recorded line, so the loop checks the order as well as the content.
    // The modifiers are released in reverse.
    for (const auto& w : want) EXPECT_EQ(rt.next_event("hotkey-recorded"), w);
    ASSERT_EQ(rt.post("/hotkeys/recording/stop").body, R"({"ok":true})");
    rt.sim({{"op", "press"}, {"key", "B"}});
    // The text holds only "b": the A of the recording never arrived, and after the stop keys pass
    // again.
    EXPECT_EQ(received_text(rt), "b");
}

TEST(HotkeysBinary, ObserverReportsTypedTextAndNamedKeys) {
    Runtime rt;
    ASSERT_EQ(rt.post("/keyboard-observer/start").body, R"({"ok":true})");
    rt.sim({{"op", "type"}, {"text", "Hi"}});
    for (const char* key : {"Backspace", "Left", "Right", "Home", "End", "Delete"}) rt.sim({{"op", "press"}, {"key", key}});
    // Typed text is reported one character per line, so "Hi" gives two; named keys carry a kind
    // and no text.
    const std::vector<json> want = {
        {{"event", "keyboard-observed"}, {"kind", "text"}, {"text", "H"}},
        {{"event", "keyboard-observed"}, {"kind", "text"}, {"text", "i"}},
        {{"event", "keyboard-observed"}, {"kind", "backspace"}},
        {{"event", "keyboard-observed"}, {"kind", "left"}},
        {{"event", "keyboard-observed"}, {"kind", "right"}},
        {{"event", "keyboard-observed"}, {"kind", "home"}},
        {{"event", "keyboard-observed"}, {"kind", "end"}},
        {{"event", "keyboard-observed"}, {"kind", "delete"}},
    };
    for (const auto& w : want) EXPECT_EQ(rt.next_event("keyboard-observed"), w);
    ASSERT_EQ(rt.post("/keyboard-observer/stop").body, R"({"ok":true})");
}

// The runtime's own posted keys (the Command of a paste, the key-code-0 events of typed text) never press
// or release the user's keys: a hotkey held across an insertion is pressed once and released once.
TEST(HotkeysBinary, HotkeyHeldAcrossAnInsertionIsPressedOnceAndReleasedOnce) {
    struct Case {
        const char* accelerator;
        std::vector<const char*> keys;  // pressed in order, released in reverse
        std::vector<int> codes;         // the key codes held, ascending
        const char* text;               // two lines are pasted, one line is typed
    };
    // Each hotkey shares a key with the insertion made while it is held: LeftCommand with the
    // Command of a paste, and A, whose key code is 0, with the events of typed text. The newline
    // in the first text selects the paste.
    const Case cases[] = {
        {"LeftCommand", {"LeftCommand"}, {55}, "pasted\nlines"},
        {"Alt+A", {"Alt", "A"}, {0, 58}, "typed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.accelerator);
        // A new runtime for each case, so no hotkey, held key or inserted text carries over.
        Runtime rt;
        auto reg = rt.post("/hotkeys/register",
                           json({{"id", "dictate"}, {"accelerator", c.accelerator}, {"swallow", true}}).dump());
        ASSERT_EQ(reg.status, 200) << reg.body;
        // Taken before the first key goes down, and held_ms after the last one comes up, so the
        // span encloses the hold that the runtime measures.
        const auto held = std::chrono::steady_clock::now();
        for (const char* k : c.keys) rt.sim({{"op", "key_down"}, {"key", k}});
        // The insertion must begin while the hotkey counts as pressed, so the event is awaited
        // first.
        ASSERT_TRUE(rt.next_event("hotkey-pressed"));

        auto r = rt.post("/insert", json({{"text", c.text}, {"focusSnapshot", "com.apple.TextEdit:1"}, {"sessionId", "h"}}).dump());
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(json::parse(r.body)["ok"], true) << r.body;
        // The text can reach the application after the answer to /insert, so it is polled up to
        // 100 times with 10 ms between tries, about 1 s.
        for (int i = 0; i < 100 && rt.sim({{"op", "app_text"}, {"bundleId", "com.apple.TextEdit"}})["text"] != c.text; ++i)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(rt.sim({{"op", "app_text"}, {"bundleId", "com.apple.TextEdit"}})["text"], c.text);
        // The user's keys must still be down after the insertion. The list is ascending: Alt then
        // A are pressed as 58 and 0 but expected as 0, 58.
        EXPECT_EQ(rt.sim({{"op", "state"}})["state"]["keyboard"]["keysDown"], json(c.codes));

        for (auto it = c.keys.rbegin(); it != c.keys.rend(); ++it)
            EXPECT_EQ(rt.sim({{"op", "key_up"}, {"key", *it}})["events"].size(), 1u) << *it;
        const auto held_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - held);
        std::vector<json> between;
        auto released = rt.next_event("hotkey-released", &between);
        ASSERT_TRUE(released);
        for (const auto& j : between) EXPECT_NE(j["event"], "hotkey-pressed") << j.dump();
        // The 2 ms allow for rounding, as both durations are whole milliseconds.
        EXPECT_LE((*released)["duration_ms"].get<std::int64_t>(), held_ms.count() + 2);  // this hold, not a later one
        // Stays on the stream until 300 ms pass without a line, to catch a late second press or
        // release.
        for (const auto& j : rt.lines_for(300ms)) EXPECT_TRUE(j["event"] != "hotkey-pressed" && j["event"] != "hotkey-released") << j.dump();
        EXPECT_EQ(rt.sim({{"op", "state"}})["state"]["keyboard"]["keysDown"], json::array());

        // The next press is a whole one again.
        for (const char* k : c.keys) rt.sim({{"op", "key_down"}, {"key", k}});
        for (auto it = c.keys.rbegin(); it != c.keys.rend(); ++it) rt.sim({{"op", "key_up"}, {"key", *it}});
        std::vector<json> skipped;
        // Press and release must pair up again; a stray release ahead of this press would show in
        // `skipped`.
        ASSERT_TRUE(rt.next_event("hotkey-pressed", &skipped));
        for (const auto& j : skipped) EXPECT_NE(j["event"], "hotkey-released") << j.dump();
        ASSERT_TRUE(rt.next_event("hotkey-released"));
    }
}

TEST(HotkeysBinary, RefusalsWithoutTrustAndForReservedCombinations) {
    Runtime rt;
    // A reserved combination is the caller's mistake and gives 400, while the missing permission
    // below gives 500 for an accelerator that is otherwise accepted.
    auto r = rt.post("/hotkeys/register", R"({"id":"mute","accelerator":"Fn+F5"})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"error":"blacklisted","message":"快捷键 Fn+F5 被系统保留：macOS 系统媒体/亮度/音量控制","ok":false})");

    rt.sim({{"op", "set_trust"}, {"trusted", false}});
    r = rt.post("/hotkeys/register", R"({"id":"dictate","accelerator":"Alt+Space"})");
    EXPECT_EQ(r.status, 500);
    auto body = json::parse(r.body);
    EXPECT_EQ(body["error"], "accessibility_denied");
    EXPECT_EQ(body["ok"], false);
    EXPECT_EQ(body["message"], "无法创建 CGEventTap。请在「系统设置 → 隐私与安全性 → 辅助功能」中授予 Kiven 访问权限。");
    rt.sim({{"op", "set_trust"}, {"trusted", true}});
    // The same request now succeeds in the same process, so the earlier refusal left nothing
    // behind that blocks the id or the accelerator, and no restart is needed.
    EXPECT_EQ(rt.post("/hotkeys/register", R"({"id":"dictate","accelerator":"Alt+Space"})").status, 200);
}

}  // namespace
}  // namespace kiv::test
