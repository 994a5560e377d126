// The insertion and submission workers on the simulated desktop: outcomes and reasons that the binary
// tests do not reach, the deadline, typing failures, and the shutdown tail giving back a clipboard still
// owed by an insertion.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "harness/app_fixture.hpp"
#include "harness/http_client.hpp"
#include "harness/main_loop.hpp"
#include "harness/stderr_capture.hpp"
#include "insertion.hpp"
#include "paste/macos.hpp"
#include "platform/keyboard.hpp"
#include "platform/pasteboard.hpp"
#include "platform/sim/world.hpp"
#include "support/text.hpp"

namespace kiv::insertion {
namespace {

using namespace std::chrono_literals;
using platform::sim::world;
namespace pb = platform::pasteboard;

// The editor that the insertions below are aimed at. Its bundle id com.apple.TextEdit is the one
// in the default focus snapshot, so after a reset the receiver is already in front.
constexpr platform::apps::Pid kEditor = 4242;

// Starts a test with the editor in front and "user clip" on the pasteboard, so that a worker can
// be judged by three things: its answer, the text in the editor, and whether the clipboard came
// back.
class InsertionTest : public ::testing::Test {
protected:
    void SetUp() override {
        world().reset();
        // Any restore left over is carried out before the user's text is set; in the other order
        // it could overwrite "user clip".
        paste::macos::settle_pending_restore();
        world().pasteboard().set_text("user clip");
    }
    void TearDown() override {
        paste::macos::settle_pending_restore();
        world().reset();
    }
    // An editor without a focused text and one with an empty text both read as "", so a comparison
    // with "" shows that nothing arrived, not that a field was focused.
    static std::string editor_text() { return utf16_to_utf8(world().accessibility().focused_text(kEditor).value_or(u"")); }
    // The snapshot has the form bundle id, colon, token. The session id matters in the part-way
    // typing test, where the log line is looked up by it.
    static InsertInput input(std::string text, std::string snapshot = "com.apple.TextEdit:1") {
        InsertInput in;
        in.text = std::move(text);
        in.focus_snapshot = std::move(snapshot);
        in.session_id = "s-9";
        return in;
    }
    // Deadlines are points in time, not durations, so this is called afresh for each insertion;
    // one value shared by a whole table would run down from row to row.
    static Clock::time_point in_8s() { return Clock::now() + 8s; }
    // Brings the parent process of the test to the front in place of the editor, so that a worker
    // has to bring its receiver back first.
    static void shell_in_front() { ASSERT_TRUE(world().apps().activate(static_cast<platform::apps::Pid>(::getppid()))); }
};

// Text of nothing but blanks counts as success without a reason. The key list is checked because
// an editor that looks unchanged would not prove that no key was sent.
TEST_F(InsertionTest, BlankTextIsSkippedAndNothingIsTyped) {
    const auto r = insert_blocking(input(" \t "), in_8s());
    EXPECT_TRUE(r.ok);
    EXPECT_FALSE(r.reason);
    EXPECT_FALSE(r.text_input_focused);
    EXPECT_EQ(r.target.bundle_id, "com.apple.TextEdit");
    EXPECT_TRUE(world().apps().find(kEditor, std::nullopt)->received_keys.empty());
}

TEST_F(InsertionTest, RefusalsAnswerTheirReasonCodes) {
    struct Case {
        const char* what;
        void (*setup)();
        const char* snapshot;
        bool replace_selection;
        const char* reason;
    };
    // In the second row the editor is in front while the snapshot names another application, so
    // replacing a selection would hit the wrong text. In the third, "focus-1234" has no bundle id
    // before a colon, so there is no application to hold the selection against.
    const Case cases[] = {
        {"nothing in front", [] { world().apps().clear_frontmost(); }, "com.apple.TextEdit:1", false, "focus-unknown"},
        {"selection elsewhere", [] {}, "com.apple.finder:1", true, "selection-elsewhere"},
        {"selection without an app", [] {}, "focus-1234", true, "selection-target-unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        c.setup();
        auto in = input("replacement");
        in.focus_snapshot = c.snapshot;
        in.replace_selection = c.replace_selection;
        const auto r = insert_blocking(in, in_8s());
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.reason, c.reason);
        EXPECT_EQ(editor_text(), "");
        TearDown();
    }
}

// The editor is not in front, so its focus would have to be restored before typing. The deadline
// is already 1 ms old, and the worker gives up with an unknown target.
TEST_F(InsertionTest, DeadlineThatPassesBeforeTheRestoreAnswersDeadlinePassed) {
    shell_in_front();
    const auto r = insert_blocking(input("late"), Clock::now() - 1ms);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.reason, "deadline-passed");
    EXPECT_EQ(r.target, targeting::TargetInfo::unknown());
}

TEST_F(InsertionTest, TextOutsideATextInputIsReportedAndAnOwedClipboardComesBack) {
    // An earlier paste whose restore is still due (a history tool read its promise first).
    world().pasteboard().set_history({platform::sim::ClipboardHistoryConfig::Mode::Inside});
    // The window has a text area, but the focus is on the button, so keys would go to something
    // that takes no text.
    ASSERT_TRUE(world().accessibility().set_tree(
        kEditor, nlohmann::json::parse(R"([{"role":"AXWindow","children":[
            {"role":"AXTextArea","identifier":"text","text":"","editable":true},
            {"role":"AXButton","identifier":"send","focused":true}]}])")));
    // The earlier paste is a promise, which is answered from the main run loop, so the whole
    // scenario has to run with that loop turning.
    test::with_main_loop([&] {
        ASSERT_EQ(paste::macos::clipboard_paste("earlier\n", in_8s()), paste::PasteResult::SentUnobservable);
        ASSERT_NE(pb::string_for_type(), "user clip");
        const auto r = insert_blocking(input("typed"), in_8s());
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.text_input_focused, false);
        // A reason can come with ok set: the text was sent, and the code tells the caller that it
        // probably did not land in a text field.
        EXPECT_EQ(r.reason, "outside-text-input");
        EXPECT_EQ(pb::string_for_type(), "user clip");  // settled at once, not a second later
    });
}

TEST_F(InsertionTest, TypingThatCannotBeSimulatedFallsBackToTheClipboard) {
    // Without an event source neither typing nor the paste shortcut can be posted.
    world().keyboard().set_failure(platform::sim::KeyboardFailure::EventSource, true);
    test::with_main_loop([&] {
        const auto r = insert_blocking(input("hello"), in_8s());
        EXPECT_FALSE(r.ok);
        // The answer comes from the last way tried. Typing failed first, but the reason names the
        // paste that was to replace it.
        EXPECT_EQ(r.reason, "paste-failed");
        // Read without settling first: when the paste shortcut cannot be sent, the clipboard must
        // already be back by the time the worker answers.
        EXPECT_EQ(pb::string_for_type(), "user clip");
    });
}

TEST_F(InsertionTest, LongTextIsTypedInPiecesWithoutSplittingACharacter) {
    std::string text;
    // The text has 45 UTF-16 units, and a piece takes at most 20, so it goes out as 20, 20 and 5.
    // Both cuts fall right after a whole emoji.
    for (int i = 0; i < 9; ++i) text += "abc\xF0\x9F\x98\x80";  // 9 × 5 UTF-16 units
    const auto r = insert_blocking(input(text), in_8s());
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(editor_text(), text);
    const auto keys = world().apps().find(kEditor, std::nullopt)->received_keys;
    ASSERT_EQ(keys.size(), 6u);  // three pieces, down and up
    for (const auto& k : keys) EXPECT_EQ(k.source_user_data, 0x6B697631);
}

// Typing that stops part-way: what went out stays, only the rest is pasted, and a rest that cannot be
// pasted is reported with nothing more inserted. A piece ends before a surrogate pair it would split,
// so the rest starts with a whole character.
TEST_F(InsertionTest, TypingThatStopsPartWayPastesOnlyTheRest) {
    std::string text;
    for (int i = 0; i < 12; ++i) text += "a\xF0\x9F\x98\x80";  // 12 × 3 UTF-16 units: pieces of 19 and 17
    // Counted in bytes here: "a" is one and the emoji four, so six pairs and an "a" make 31 bytes.
    // In UTF-16 that is 6 × 3 + 1 = 19 units; a twentieth would be the first half of the next
    // emoji, so the piece stops there and 17 units remain.
    const std::string first_piece = text.substr(0, 6 * 5 + 1);    // six "a😀" and an "a"
    struct Case {
        const char* what;
        std::uint64_t nth;  // the keyboard event that cannot be made: 1 and 2 are the first piece's
        bool paste_fails;
        bool ok;
        const char* reason;  // nullptr: none
        std::string editor;
        int paste_requests;
    };
    // A key-down delivers its piece, so a failing key-up does not take the text back. Event 2
    // failing leaves the second piece to be pasted, just as event 3 does. When event 4 fails the
    // whole text is already out and there is nothing to paste. Where the pasteboard takes no
    // write, no paste shortcut is sent, and the count stays 0.
    const Case cases[] = {
        {"first key-up", 2, false, true, nullptr, text, 1},
        {"second key-down", 3, false, true, nullptr, text, 1},
        {"last key-up", 4, false, true, nullptr, text, 0},
        {"second key-down, the rest cannot be pasted", 3, true, false, "partly-typed", first_piece, 0},
        {"nothing typed, nothing pasted", 1, true, false, "paste-failed", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        world().keyboard().fail_nth_creation(c.nth);
        if (c.paste_fails) world().pasteboard().set_failures({.set_data_fails = true, .write_fails = true, .set_string_fails = true});
        // A new capture for each row, so the single log line expected below cannot come from an
        // earlier one.
        test::StderrCapture log;
        test::with_main_loop([&] {
            const auto r = insert_blocking(input(text), in_8s());
            EXPECT_EQ(r.ok, c.ok);
            // The null pointer has to be turned into an empty optional first, since a std::string
            // cannot be built from it.
            EXPECT_EQ(r.reason, c.reason ? std::optional<std::string>(c.reason) : std::nullopt);
            EXPECT_EQ(editor_text(), c.editor);
            EXPECT_EQ(world().apps().find(kEditor, std::nullopt)->activity.paste_requests, c.paste_requests);
            // (A pasteboard that takes no write cannot get the user's clipboard back either.)
            if (!c.paste_fails) {
                // A paste that worked may give the clipboard back later, so the restore is brought
                // forward before the clipboard is compared.
                paste::macos::settle_pending_restore();
                EXPECT_EQ(pb::string_for_type(), "user clip");
            }
        });
        // When event 1 fails nothing has gone out, so the row is not asked for a line about typing
        // that stopped. The last key-up is included, although its insertion succeeds.
        if (c.nth > 1) {
            EXPECT_EQ(log.lines_with("[kiv-runtime][insert] s-9 typing stopped after ").size(), 1u) << log.text();
        }
        TearDown();
    }
}

TEST_F(InsertionTest, SubmissionOutcomes) {
    struct Case {
        const char* what;
        void (*setup)();
        const char* snapshot;
        std::vector<std::string> allowed;
        bool deadline_passed;
        const char* outcome;
        bool ok, submitted;
    };
    // Two flags are kept apart: ok is false where the key press failed or the deadline passed,
    // while a deliberate decision not to press is ok without being submitted. The application in
    // front also decides: from the test's parent process the worker tries to bring the receiver
    // back and ends in NotInFront, but from another application that is not allowed it takes the
    // user to have moved on. A receiver that does not answer is treated like a password field, so
    // no key is sent on a guess.
    const Case cases[] = {
        {"pressed", [] {}, "com.apple.TextEdit:1", {"com.apple.TextEdit"}, false, "Pressed", true, true},
        {"receiver cannot be brought back",
         [] { ASSERT_TRUE(world().apps().activate(static_cast<platform::apps::Pid>(::getppid()))); },
         "com.example.Gone:1", {"com.example.Gone"}, false, "NotInFront", true, false},
        {"key press fails",
         [] { world().keyboard().set_failure(platform::sim::KeyboardFailure::EventSource, true); },
         "com.apple.TextEdit:1", {"com.apple.TextEdit"}, false, "PressFailed", false, false},
        {"deadline passed", [] {}, "com.apple.TextEdit:1", {"com.apple.TextEdit"}, true, "DeadlinePassed", false,
         false},
        {"user moved on", [] { ASSERT_TRUE(world().apps().focus_app("com.apple.finder")); }, "com.apple.TextEdit:1",
         {"com.apple.TextEdit"}, false, "Refused(UserMovedOn)", true, false},
        {"snapshot unknown", [] {}, "focus-unknown", {"com.apple.TextEdit"}, false, "Refused(ReceiverUnknown)", true,
         false},
        {"password field focused",
         [] {
             ASSERT_TRUE(world().accessibility().set_tree(kEditor, nlohmann::json::parse(R"([{"role":"AXWindow","children":[
                 {"role":"AXTextField","subrole":"AXSecureTextField","identifier":"pw","focused":true}]}])")));
         },
         "com.apple.TextEdit:1", {"com.apple.TextEdit"}, false, "SecureField", true, false},
        {"receiver does not answer", [] { ASSERT_TRUE(world().accessibility().configure_app(kEditor, {{"hang", true}})); },
         "com.apple.TextEdit:1", {"com.apple.TextEdit"}, false, "SecureField", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        c.setup();
        SubmitInput in;
        in.focus_snapshot = c.snapshot;
        in.allowed_bundle_ids = c.allowed;
        // A deadline of now has been reached by the time the worker compares it with the clock.
        const auto o = submit_blocking(in, c.deadline_passed ? Clock::now() : in_8s());
        EXPECT_EQ(o.debug(), c.outcome);
        EXPECT_EQ(o.ok(), c.ok);
        EXPECT_EQ(o.submitted(), c.submitted);
        // Counts the Return keys that reached the editor, so an outcome that claims no submission
        // is checked against what really happened.
        EXPECT_EQ(world().apps().find(kEditor, std::nullopt)->activity.returns, c.submitted ? 1 : 0);
        TearDown();
    }
}

TEST_F(InsertionTest, SubmitReceiverResolution) {
    struct Case {
        std::optional<std::string> snapshot;
        std::optional<std::string> expected;
        std::optional<std::string> receiver;  // nothing: no receiver
        const char* token;
    };
    // Blanks around both values are dropped. The receiver is the part of the snapshot before the
    // colon, so "com.apple.TextEdit:17" gives com.apple.TextEdit, and "pid-77", without a colon,
    // stands for itself. A usable expected id takes the place of that receiver while the token
    // stays the snapshot's; an empty or "unknown" one is ignored. An expected id alone is not
    // enough: without a usable snapshot there is no receiver.
    const Case cases[] = {
        {std::nullopt, "com.a.b", std::nullopt, ""},
        {"  ", std::nullopt, std::nullopt, ""},
        {"unknown", std::nullopt, std::nullopt, ""},
        {" focus-unknown ", std::nullopt, std::nullopt, ""},
        {" com.apple.TextEdit:17 ", std::nullopt, "com.apple.TextEdit", "com.apple.TextEdit:17"},
        {"com.apple.TextEdit:17", " com.other.App ", "com.other.App", "com.apple.TextEdit:17"},
        {"com.apple.TextEdit:17", "unknown", "com.apple.TextEdit", "com.apple.TextEdit:17"},
        {"com.apple.TextEdit:17", "", "com.apple.TextEdit", "com.apple.TextEdit:17"},
        {"pid-77", std::nullopt, "pid-77", "pid-77"},
    };
    for (const auto& c : cases) {
        SubmitInput in;
        in.focus_snapshot = c.snapshot;
        in.expected_bundle_id = c.expected;
        const auto r = resolve_submit_target(in);
        ASSERT_EQ(r.has_value(), c.receiver.has_value()) << c.snapshot.value_or("(none)");
        if (!r) continue;
        EXPECT_EQ(r->receiver, *c.receiver);
        // Holds for the overriding row as well: captured is then com.other.App, not the
        // application named in the snapshot.
        EXPECT_EQ(r->captured, *c.receiver);
        EXPECT_EQ(r->target.bundle_id, *c.receiver);
        EXPECT_EQ(r->target.focus_token, c.token);
        // The target is put together from strings without asking the desktop, so these flags are
        // assumed values and not findings about the focused element.
        EXPECT_TRUE(r->target.is_editable && r->target.selection_supported && !r->target.is_secure_field);
    }
}

// The shutdown tail settles a pending restore: the promise paste's (main run loop running) and the
// eager paste's (no main run loop), each due only a second after the shortcut.
TEST_F(InsertionTest, ShutdownGivesBackAClipboardStillOwedByAnInsertion) {
    // Both ways of pasting have their own pending restore, and whether a main run loop is turning
    // decides which is used, so the same scenario runs once with it and once without.
    for (bool main_loop : {true, false}) {
        SCOPED_TRACE(main_loop ? "promise paste" : "eager paste");
        SetUp();
        world().pasteboard().set_history({platform::sim::ClipboardHistoryConfig::Mode::Inside});
        auto run = [&] {
            test::AppFixture app;
            test::HttpClient http(app.port());
            auto r = http.request("POST", "/insert",
                                  {{"Authorization", std::string("Bearer ") + test::kTestToken},
                                   {"Content-Type", "application/json"}},
                                  R"({"text":"two\nlines","focusSnapshot":"com.apple.TextEdit:1","sessionId":"q"})");
            EXPECT_EQ(r.status, 200);
            EXPECT_NE(pb::string_for_type(), "user clip");  // the restore is still owed
            const auto stop_start = Clock::now();
            EXPECT_TRUE(app.stop());
            // The restore is due a second after the shortcut, so a stop in under 800 ms that still
            // gives the clipboard back must have brought it forward, not waited for it.
            EXPECT_LT(Clock::now() - stop_start, 800ms);
            EXPECT_EQ(pb::string_for_type(), "user clip");
        };
        if (main_loop)
            test::with_main_loop(run);
        else
            run();
        TearDown();
    }
}

}  // namespace
}  // namespace kiv::insertion
