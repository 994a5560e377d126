// Inserting and submitting text, and the selection and text-context reads, of the built kiv-runtime on
// the simulated desktop: an editor that types, pastes and copies as a real one does, a password field,
// a web page, a clipboard-history tool beside them, and the script runner that brings applications back.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "harness/eventually.hpp"
#include "harness/http_client.hpp"
#include "harness/runtime_process.hpp"
#include "harness/sim_socket.hpp"
#include "support/text.hpp"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kToken = "e2e-insert";
constexpr const char* kEditor = "com.apple.TextEdit";
constexpr const char* kShell = "app.kiven.desktop";

class InsertRuntime {
public:
    InsertRuntime() : process_(options()) {
        auto port = process_.wait_ready();
        if (!port) throw std::runtime_error("no ready line: " + process_.stderr_text());
        http_ = std::make_unique<HttpClient>(*port, "127.0.0.1", 15s);
        sim_ = std::make_unique<SimSocket>(home_.path() + "/sim.sock");
    }

    json post(const std::string& path, const json& body, int expect_status = 200) {
        auto r = http_->request("POST", path,
                                {{"Authorization", std::string("Bearer ") + kToken}, {"Content-Type", "application/json"}},
                                body.dump());
        EXPECT_EQ(r.status, expect_status) << path << " " << r.body;
        return json::parse(r.body);
    }
    HttpResponse post_raw(const std::string& path, const std::string& body, bool json_type = false) {
        Headers h{{"Authorization", std::string("Bearer ") + kToken}};
        if (json_type) h.emplace_back("Content-Type", "application/json");
        return http_->request("POST", path, h, body);
    }
    json sim(const json& req) { return sim_->call(req); }

    // The stand-in for the script runner, first on the runtime's PATH.
    void install_script_runner(const std::string& outcome) {
        sim({{"op", "install_script_runner"}, {"dir", bin_.path()}, {"outcome", outcome}});
    }
    json editor() { return sim({{"op", "app_text"}, {"bundleId", kEditor}}); }
    // Every item of the pasteboard with its bytes, as the user's clipboard is compared.
    json clipboard() { return sim({{"op", "get_pasteboard_items"}})["items"]; }
    bool wait_stderr(const std::string& needle) { return process_.wait_stderr(needle, 3s); }
    const std::string& stderr_text() { return process_.stderr_text(); }

private:
    ProcessOptions options() const {
        ProcessOptions o = runtime_options(home_, kToken);
        const char* path = std::getenv("PATH");
        o.env["PATH"] = bin_.path() + ":" + (path ? path : "/usr/bin:/bin");
        return o;
    }
    TempDir home_;
    TempDir bin_;
    RuntimeProcess process_;
    std::unique_ptr<HttpClient> http_;
    std::unique_ptr<SimSocket> sim_;
};

json insert_body(const std::string& text, const std::string& snapshot, json extra = json::object()) {
    json body = {{"text", text}, {"focusSnapshot", snapshot}, {"sessionId", "s-1"}};
    body.update(extra);
    return body;
}

// A clipboard the user copied elsewhere: rich text with every byte value beside its plain text.
void user_copies_rich_text(InsertRuntime& rt) {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
    rt.sim({{"op", "set_pasteboard_items"},
            {"items", json::array({{{"entries", json::array({{{"type", "public.utf8-plain-text"}, {"text", "user clip"}},
                                                            {{"type", "public.rtf"}, {"base64", base64_encode(bytes)}}})}}})}});
}

TEST(InsertBinary, ShortLineIsTypedIntoTheFocusedEditor) {
    InsertRuntime rt;
    rt.sim({{"op", "set_pasteboard_text"}, {"text", "user clip"}});
    const auto before = rt.clipboard();
    auto r = rt.post("/insert", insert_body("hello world", std::string(kEditor) + ":1700000000000"));
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["textInputFocused"], true);
    EXPECT_FALSE(r.contains("reason")) << r;
    EXPECT_EQ(r["target"]["bundleId"], kEditor);
    EXPECT_TRUE(eventually(1s, [&] { return rt.editor()["text"] == "hello world"; })) << rt.editor();
    EXPECT_EQ(rt.editor()["pasteRequests"], 0);  // typed, not pasted
    EXPECT_EQ(rt.clipboard(), before);
    EXPECT_TRUE(rt.wait_stderr("[kiv-runtime][insert] s-1 decision=Paste { focus: InPlace, method: Type }"));
    EXPECT_TRUE(rt.wait_stderr("outcome=Pasted(SentUnobservable) text_input_focused=Some(true) reason=None"));
}

TEST(InsertBinary, TwoLinesArePastedAndTheUsersClipboardComesBackUntouched) {
    InsertRuntime rt;
    rt.sim({{"op", "set_clipboard_history"}, {"mode", "markers"}});
    user_copies_rich_text(rt);
    ASSERT_TRUE(eventually(1s, [&] { return rt.sim({{"op", "clipboard_history"}})["entries"].size() == 1; }));
    const auto before = rt.clipboard();

    const std::string text = "first line\nsecond line";
    auto r = rt.post("/insert", insert_body(text, std::string(kEditor) + ":1"));
    const auto replied = Clock::now();
    EXPECT_EQ(r["ok"], true);
    EXPECT_FALSE(r.contains("textInputFocused")) << r;  // a confirmed read needs no probe
    EXPECT_FALSE(r.contains("reason")) << r;
    EXPECT_TRUE(eventually(1s, [&] { return rt.editor()["text"] == text; })) << rt.editor();

    // Byte-identical within about half a second of the reply.
    EXPECT_TRUE(eventually(600ms, [&] { return rt.clipboard() == before; })) << rt.clipboard();
    EXPECT_LT(Clock::now() - replied, 700ms);
    // The history tool saw the user's clipboard only, never the dictated text.
    EXPECT_EQ(rt.sim({{"op", "clipboard_history"}})["entries"], json::array({"user clip"}));
    EXPECT_TRUE(rt.wait_stderr("verdict=ConfirmedRead result=ConfirmedRead")) << rt.stderr_text();
    EXPECT_TRUE(rt.wait_stderr("decision=Paste { focus: InPlace, method: Clipboard }"));
}

TEST(InsertBinary, CarriageReturnTextIsPastedSoItCannotSubmitEarly) {
    InsertRuntime rt;
    auto r = rt.post("/insert", insert_body("send\rthis", std::string(kEditor) + ":1"));
    EXPECT_EQ(r["ok"], true);
    EXPECT_TRUE(eventually(1s, [&] { return rt.editor()["text"] == "send\rthis"; })) << rt.editor();
    EXPECT_EQ(rt.editor()["returns"], 0);
    EXPECT_TRUE(rt.wait_stderr("method: Clipboard"));
}

TEST(InsertBinary, TargetThatNeverReadsGivesNotReadAndTheClipboardBack) {
    InsertRuntime rt;
    rt.sim({{"op", "set_app_behaviour"}, {"bundleId", kEditor}, {"paste", "never"}});
    user_copies_rich_text(rt);
    const auto before = rt.clipboard();
    auto r = rt.post("/insert", insert_body("one\ntwo", std::string(kEditor) + ":1"));
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["reason"], "not-read");
    EXPECT_EQ(rt.clipboard(), before);  // already back when the reply comes
    EXPECT_EQ(rt.editor()["text"], "");
    EXPECT_EQ(rt.editor()["pasteRequests"], 1);
    EXPECT_TRUE(rt.wait_stderr("verdict=NotRead result=NotRead"));
}

TEST(InsertBinary, PasswordFieldGetsNothing) {
    InsertRuntime rt;
    auto pid = rt.sim({{"op", "add_app"}, {"bundleId", "com.example.Login"}, {"kind", "password"}, {"activate", true}})["pid"];
    auto r = rt.post("/insert", insert_body("hunter2", "com.example.Login:1"));
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["reason"], "secure-field");
    EXPECT_EQ(r["target"]["isSecureField"], true);
    EXPECT_EQ(rt.sim({{"op", "app_text"}, {"pid", pid}})["text"], "");
    EXPECT_TRUE(rt.wait_stderr("[kiv-runtime][insert] s-1 not pasting: secure password field focused"));
}

// The secure-field probe's short time-out must not let a slow password field take the text.
TEST(InsertBinary, PasswordFieldInASlowApplicationIsRefusedAndASlowPlainFieldIsFilled) {
    for (int latency_ms : {200, 600}) {
        SCOPED_TRACE(latency_ms);
        InsertRuntime rt;
        auto pid = rt.sim({{"op", "add_app"}, {"bundleId", "com.example.Login"}, {"kind", "password"}, {"activate", true}})["pid"];
        rt.sim({{"op", "ax_configure_app"}, {"pid", pid}, {"latencyMs", latency_ms}});
        auto r = rt.post("/insert", insert_body("hunter2", "com.example.Login:1"));
        EXPECT_EQ(r["ok"], false) << r;
        EXPECT_EQ(r["reason"], "secure-field") << r;
        EXPECT_EQ(rt.sim({{"op", "app_text"}, {"pid", pid}})["text"], "");
        EXPECT_EQ(rt.sim({{"op", "received_keys"}, {"pid", pid}})["keys"], json::array());
        EXPECT_TRUE(rt.wait_stderr("[kiv-runtime][insert] s-1 not pasting: secure password field focused"));
    }
    InsertRuntime rt;
    rt.sim({{"op", "ax_configure_app"}, {"pid", 4242}, {"latencyMs", 200}});
    auto r = rt.post("/insert", insert_body("slow but plain", std::string(kEditor) + ":1"));
    EXPECT_EQ(r["ok"], true) << r;
    EXPECT_FALSE(r.contains("reason")) << r;
    EXPECT_EQ(r["target"]["isSecureField"], false);
    EXPECT_TRUE(eventually(1s, [&] { return rt.editor()["text"] == "slow but plain"; })) << rt.editor();
}

// An application that answers Accessibility later than every try of the secure-field probe, or never,
// may have a password field in focus: the text is refused as for a password field it could see. A hung
// application would take the keys queued for it when it recovers.
TEST(InsertBinary, FieldOfAnApplicationThatAnswersTooLateOrNeverIsRefused) {
    struct Case {
        const char* kind;
        int latency_ms;  // 0: hung
    };
    for (const Case& c : {Case{"password", 1100}, Case{"password", 1500}, Case{"password", 3000},
                          Case{"password", 0}, Case{"editor", 0}}) {
        SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.latency_ms));
        InsertRuntime rt;
        auto pid = rt.sim({{"op", "add_app"}, {"bundleId", "com.example.Login"}, {"kind", c.kind}, {"activate", true}})["pid"];
        json config = {{"op", "ax_configure_app"}, {"pid", pid}};
        if (c.latency_ms > 0)
            config["latencyMs"] = c.latency_ms;
        else
            config["hang"] = true;
        rt.sim(config);
        const auto start = Clock::now();
        auto r = rt.post("/insert", insert_body("hunter2", "com.example.Login:1"));
        EXPECT_LT(Clock::now() - start, 6s);
        EXPECT_EQ(r["ok"], false) << r;
        EXPECT_EQ(r["reason"], "secure-field") << r;
        EXPECT_EQ(rt.sim({{"op", "app_text"}, {"pid", pid}})["text"], "");
        EXPECT_EQ(rt.sim({{"op", "received_keys"}, {"pid", pid}})["keys"], json::array());
        EXPECT_EQ(rt.sim({{"op", "app_text"}, {"pid", pid}})["pasteRequests"], 0);
        EXPECT_TRUE(rt.wait_stderr("[kiv-runtime][focus-probe] secure-field probe got no answer")) << rt.stderr_text();
    }
}

// Typing that stops part-way leaves what went out in place and pastes only the rest: a 100-character
// text goes out in five pieces, and whichever keyboard event cannot be made, the editor ends up with the
// text exactly once.
TEST(InsertBinary, TypingThatStopsPartWayPastesOnlyTheRest) {
    std::string text;
    for (int i = 0; i < 100; ++i) text.push_back(static_cast<char>('a' + i % 26));
    struct Case {
        int nth;             // the keyboard event that cannot be made (two per piece: down, up)
        int paste_requests;  // the rest went through the clipboard
    };
    for (const Case& c : {Case{1, 1}, Case{2, 1}, Case{5, 1}, Case{9, 1}, Case{10, 0}}) {
        SCOPED_TRACE(c.nth);
        InsertRuntime rt;
        user_copies_rich_text(rt);
        const auto before = rt.clipboard();
        rt.sim({{"op", "set_keyboard_failure"}, {"step", "createEvent"}, {"nth", c.nth}});
        auto r = rt.post("/insert", insert_body(text, std::string(kEditor) + ":1"));
        EXPECT_EQ(r["ok"], true) << r;
        EXPECT_FALSE(r.contains("reason")) << r;
        EXPECT_TRUE(eventually(1s, [&] { return rt.editor()["text"] == text; })) << rt.editor();
        std::this_thread::sleep_for(100ms);  // nothing more arrives later
        EXPECT_EQ(rt.editor()["text"], text);
        EXPECT_EQ(rt.editor()["pasteRequests"], c.paste_requests);
        EXPECT_TRUE(eventually(1s, [&] { return rt.clipboard() == before; })) << rt.clipboard();
        if (c.nth > 1) {
            EXPECT_TRUE(rt.wait_stderr("[kiv-runtime][insert] s-1 typing stopped after ")) << rt.stderr_text();
        }
    }
}

// Keys posted without the Accessibility grant never arrive, so typing cannot claim the text landed: the
// clipboard paste takes over and refuses as well.
TEST(InsertBinary, TypedTextWithoutTrustIsRefusedAndNothingLands) {
    InsertRuntime rt;
    user_copies_rich_text(rt);
    const auto before = rt.clipboard();
    rt.sim({{"op", "set_trust"}, {"trusted", false}});
    auto r = rt.post("/insert", insert_body("hello", std::string(kEditor) + ":1"));
    EXPECT_EQ(r["ok"], false) << r;
    EXPECT_EQ(r["reason"], "paste-failed") << r;
    EXPECT_EQ(rt.editor()["text"], "");
    EXPECT_EQ(rt.sim({{"op", "received_keys"}, {"bundleId", kEditor}})["keys"], json::array());
    EXPECT_EQ(rt.clipboard(), before);
    EXPECT_TRUE(rt.wait_stderr("[kiv-runtime][paste] accessibility permission missing; cannot send Cmd shortcut"));
    EXPECT_TRUE(rt.wait_stderr("decision=Paste { focus: InPlace, method: Type }"));
}

TEST(InsertBinary, PasteAndSelectionReadWorkUnderARussianLayout) {
    InsertRuntime rt;
    rt.sim({{"op", "set_layout"}, {"id", "com.apple.keylayout.Russian"}});
    auto r = rt.post("/insert", insert_body("first\nsecond", std::string(kEditor) + ":1"));
    EXPECT_EQ(r["ok"], true) << r;
    EXPECT_FALSE(r.contains("reason")) << r;
    EXPECT_TRUE(eventually(1s, [&] { return rt.editor()["text"] == "first\nsecond"; })) << rt.editor();

    rt.sim({{"op", "ax_set_text"}, {"pid", 4242}, {"text", "привет мир"}, {"selection", {7, 3}}});
    auto sel = rt.post("/selection/read", json::object());
    EXPECT_EQ(sel["text"], "мир") << sel;
    EXPECT_EQ(sel["isEmpty"], false);
    EXPECT_EQ(rt.editor()["copies"], 1);
}

// The shortcut makes all four events before it posts the first: whichever one cannot be made, nothing
// is posted and Command is never left down.
TEST(InsertBinary, AFailedEventCreationPostsNothing) {
    InsertRuntime rt;
    user_copies_rich_text(rt);
    const auto before = rt.clipboard();
    rt.sim({{"op", "set_keyboard_failure"}, {"step", "createEvent"}, {"nth", 3}});
    auto r = rt.post("/insert", insert_body("one\ntwo", std::string(kEditor) + ":1"));
    EXPECT_EQ(r["ok"], false) << r;
    EXPECT_EQ(r["reason"], "paste-failed") << r;
    EXPECT_EQ(rt.sim({{"op", "received_keys"}, {"bundleId", kEditor}})["keys"], json::array());
    EXPECT_EQ(rt.editor()["pasteRequests"], 0);
    EXPECT_EQ(rt.clipboard(), before);
    // The switch fired once: the next paste goes through.
    r = rt.post("/insert", insert_body("one\ntwo", std::string(kEditor) + ":1"));
    EXPECT_EQ(r["ok"], true) << r;
    EXPECT_EQ(rt.sim({{"op", "received_keys"}, {"bundleId", kEditor}})["keys"].size(), 4u);
}

TEST(InsertBinary, CapturedApplicationThatCannotBeBroughtBackGivesRestoreFailed) {
    // The shell's own window is in front, so the captured application has to come back first.
    struct Case {
        const char* runner;  // nullptr: no script runner at all
        const char* error;
    };
    for (const Case& c : {Case{nullptr, "platform-error"}, Case{"not-found", "target-lost"}, Case{"fail", "platform-error"}}) {
        SCOPED_TRACE(c.runner ? c.runner : "no runner");
        InsertRuntime rt;
        if (c.runner) rt.install_script_runner(c.runner);
        rt.sim({{"op", "focus_app"}, {"bundleId", kShell}});
        auto r = rt.post("/insert", insert_body("hello", "com.apple.finder:1700000000000"));
        EXPECT_EQ(r["ok"], false);
        EXPECT_EQ(r["reason"], "restore-failed");
        EXPECT_EQ(r["target"]["bundleId"], kShell);
        EXPECT_TRUE(rt.wait_stderr(std::string("not pasting: captured app not frontmost (") + c.error + ")"))
            << rt.stderr_text();
        EXPECT_TRUE(rt.wait_stderr("[kiv-runtime][focus] plan=RestoreCaptured captured=com.apple.finder"));
    }
}

TEST(InsertBinary, ShellInFrontBringsTheEditorBackThenTheShellAgain) {
    InsertRuntime rt;
    rt.install_script_runner("ok");
    rt.sim({{"op", "focus_app"}, {"bundleId", kShell}});
    auto r = rt.post("/insert",
                     insert_body("back again", std::string(kEditor) + ":1", {{"restoreForegroundAfterInsert", true}}));
    EXPECT_EQ(r["ok"], true) << r;
    EXPECT_TRUE(eventually(1s, [&] { return rt.editor()["text"] == "back again"; })) << rt.editor();
    EXPECT_TRUE(eventually(2s, [&] { return rt.sim({{"op", "state"}})["state"]["frontmost"]["bundleId"] == kShell; }));
}

TEST(InsertBinary, SubmitWithTheShellInFrontPressesReturnInTheEditor) {
    InsertRuntime rt;
    rt.install_script_runner("ok");
    rt.sim({{"op", "focus_app"}, {"bundleId", kShell}});
    auto r = rt.post("/submit", {{"allowedBundleIds", {kEditor}}, {"focusSnapshot", std::string(kEditor) + ":1"}});
    EXPECT_EQ(r, json({{"ok", true}, {"submitted", true}}));
    EXPECT_EQ(rt.editor()["returns"], 1);
    EXPECT_TRUE(rt.wait_stderr("[kiv-runtime][submit] decision=RestoreThenPress"));
    EXPECT_TRUE(rt.wait_stderr("[kiv-runtime][submit] outcome=Pressed"));

    // Not allowed: refused without a key.
    r = rt.post("/submit", {{"allowedBundleIds", {"com.apple.textedit"}}, {"focusSnapshot", std::string(kEditor) + ":1"}});
    EXPECT_EQ(r, json({{"ok", true}, {"submitted", false}}));
    // No snapshot at all.
    EXPECT_EQ(rt.post("/submit", json::object()), json({{"ok", true}, {"submitted", false}}));
    EXPECT_EQ(rt.editor()["returns"], 1);
}

TEST(InsertBinary, SelectionReadReturnsTheSelectionAndLeavesTheClipboard) {
    InsertRuntime rt;
    user_copies_rich_text(rt);
    const auto before = rt.clipboard();
    rt.sim({{"op", "ax_set_text"}, {"pid", 4242}, {"text", "Hello  brave world"}, {"selection", {5, 7}}});
    auto raw = rt.post_raw("/selection/read", "");
    ASSERT_EQ(raw.status, 200) << raw.body;
    // Kept untrimmed; members in their declared order.
    EXPECT_TRUE(raw.body.starts_with(R"({"text":"  brave","focusSnapshot":"com.apple.TextEdit:)")) << raw.body;
    EXPECT_TRUE(raw.body.ends_with(R"(","sourceApp":"TextEdit","isEmpty":false})")) << raw.body;
    EXPECT_EQ(rt.clipboard(), before);
    auto r = json::parse(raw.body);

    // Nothing selected, an editor that copies nothing: the marker comes back, the selection is empty.
    rt.sim({{"op", "ax_set_text"}, {"pid", 4242}, {"selection", {3, 0}}});
    r = rt.post("/selection/read", json::object());
    EXPECT_EQ(r["text"], "");
    EXPECT_EQ(r["isEmpty"], true);
    EXPECT_EQ(rt.clipboard(), before);

    // The copy shortcut cannot be posted: 500 with the code, the clipboard restored first.
    rt.sim({{"op", "set_keyboard_failure"}, {"step", "eventSource"}, {"fail", true}});
    EXPECT_EQ(rt.post("/selection/read", json::object(), 500), json({{"error", "simulation-failed"}}));
    EXPECT_EQ(rt.clipboard(), before);
}

TEST(InsertBinary, TextContextReadsTheFocusedTextWithItsContextId) {
    InsertRuntime rt;
    rt.sim({{"op", "ax_set_text"}, {"pid", 4242}, {"text", "Dear team,\nthe draft"}});
    auto raw = rt.post_raw("/text-context/read", "");
    ASSERT_EQ(raw.status, 200) << raw.body;
    EXPECT_TRUE(raw.body.starts_with(
        R"({"ok":true,"text":"Dear team,\nthe draft","reason":null,"contextId":"com.apple.TextEdit:AXIdentifier:text","target":{"bundleId":"com.apple.TextEdit")"))
        << raw.body;

    // A web page: the paragraph two levels down, named by the DOM identifier.
    rt.sim({{"op", "add_app"}, {"bundleId", "org.example.Browser"}, {"kind", "web"}, {"text", "Paragraph text"},
            {"activate", true}});
    auto web = rt.post("/text-context/read", json::object());
    EXPECT_EQ(web["ok"], true);
    EXPECT_EQ(web["text"], "Paragraph text");
    EXPECT_EQ(web["contextId"], "org.example.Browser:AXDOMIdentifier:article");

    // A password field: nothing read, no context id.
    rt.sim({{"op", "add_app"}, {"bundleId", "com.example.Login"}, {"kind", "password"}, {"text", "hunter2"},
            {"activate", true}});
    auto pw = rt.post("/text-context/read", json::object());
    EXPECT_EQ(pw["ok"], false);
    EXPECT_EQ(pw["reason"], "secure-field");
    EXPECT_EQ(pw["text"], "");
    EXPECT_FALSE(pw.contains("contextId"));
}

TEST(InsertBinary, InsertBodyIsCheckedBeforeTheWorker) {
    InsertRuntime rt;
    EXPECT_EQ(rt.post_raw("/insert", "").status, 415);
    EXPECT_EQ(rt.post_raw("/insert", R"({"text":"x","focusSnapshot":"a"})", true).status, 422);  // no sessionId
    EXPECT_EQ(rt.post_raw("/insert", R"({"text":"x","text":"y","focusSnapshot":"a","sessionId":"s"})", true).status,
              422);
    EXPECT_EQ(rt.post_raw("/submit", R"({"allowedBundleIds":"com.apple.TextEdit"})", true).status, 422);
    EXPECT_EQ(rt.sim({{"op", "app_text"}, {"bundleId", kEditor}})["text"], "");
}

}  // namespace
}  // namespace kiv::test
