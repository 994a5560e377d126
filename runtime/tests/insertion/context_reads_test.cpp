// The text-context read (deep search, context id, reasons) and the selection probe (marker, copy rules,
// restore, failures) on the simulated desktop, and the reading rules of the application-context record.
#include <string>

#include <gtest/gtest.h>

#include "harness/main_loop.hpp"
#include "online_asr/app_context.hpp"
#include "paste/macos.hpp"
#include "platform/pasteboard.hpp"
#include "platform/keyboard.hpp"
#include "platform/sim/world.hpp"
#include "selection.hpp"
#include "support/json_in.hpp"
#include "support/text.hpp"
#include "text_context.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::sim::world;
namespace pb = platform::pasteboard;

// The trees, texts and behaviours below are attached to this process id. No test here brings it to
// the front itself, yet the reads answer with com.apple.TextEdit, so a freshly reset world must
// already have that application in front under this id.
constexpr platform::apps::Pid kReadsEditor = 4242;

// Gives a test a freshly reset desktop and clears up after it. The simulated world is reached
// through one global accessor, so whatever a test leaves in it would be seen by the next.
class ContextReadTest : public ::testing::Test {
protected:
    void SetUp() override { world().reset(); }
    void TearDown() override {
        // Settling comes before the reset: a restore that is still due belongs to this test's
        // clipboard, and if it ran after the reset it could write into the next test's desktop.
        paste::macos::settle_pending_restore();
        world().reset();
    }
    // Replaces the windows of the editor from JSON. The ASSERT returns from this helper alone, so
    // after a refused tree the calling test goes on and its own checks fail too.
    static void tree(const char* windows) { ASSERT_TRUE(world().accessibility().set_tree(kReadsEditor, json::parse(windows))); }
};

TEST_F(ContextReadTest, TextContextCases) {
    struct Case {
        const char* what;
        const char* windows;
        bool ok;
        const char* text;
        std::optional<std::string> reason;
        std::optional<std::string> context_id;
    };
    // The depth limit is counted from the focused element. AXWebArea, AXGroup, AXGroup,
    // AXStaticText puts the text at level 3, where it is found; one more AXGroup puts it at level
    // 4, and the read is "unavailable". The id does not depend on finding a text: that failed read
    // still answers with the page's identifier. It is built as bundle id, attribute name and
    // value, and a blank identifier gives way to the DOM one, whose blanks are kept. A password
    // field gives no id even though it has an identifier.
    const Case cases[] = {
        {"value of a text area", R"([{"role":"AXWindow","children":[
            {"role":"AXTextArea","identifier":"body","text":"hello","focused":true}]}])",
         true, "hello", std::nullopt, "com.apple.TextEdit:AXIdentifier:body"},
        {"blank identifier: the DOM identifier", R"([{"role":"AXWindow","children":[
            {"role":"AXTextArea","identifier":"  ","text":"x","focused":true,"attributes":{"AXDOMIdentifier":" d "}}]}])",
         true, "x", std::nullopt, "com.apple.TextEdit:AXDOMIdentifier: d "},
        {"an empty text is a text", R"([{"role":"AXWindow","children":[
            {"role":"AXTextArea","text":"","focused":true}]}])",
         true, "", std::nullopt, std::nullopt},
        {"range read when the value is hidden", R"([{"role":"AXWindow","children":[
            {"role":"AXTextArea","text":"by range","focused":true,"errors":{"AXValue":-25212}}]}])",
         true, "by range", std::nullopt, std::nullopt},
        {"attributed string when the plain one is missing", R"([{"role":"AXWindow","children":[
            {"role":"AXTextArea","text":"styled","focused":true,"errors":{"AXValue":-25212,"AXStringForRange":-25205}}]}])",
         true, "styled", std::nullopt, std::nullopt},
        {"descendant three levels down", R"([{"role":"AXWindow","children":[{"role":"AXWebArea","focused":true,
            "children":[{"role":"AXGroup","children":[{"role":"AXGroup","children":[
              {"role":"AXStaticText","text":"deep"}]}]}]}]}])",
         true, "deep", std::nullopt, std::nullopt},
        {"four levels down is too deep", R"([{"role":"AXWindow","children":[{"role":"AXWebArea","focused":true,
            "identifier":"page","children":[{"role":"AXGroup","children":[{"role":"AXGroup","children":[
              {"role":"AXGroup","children":[{"role":"AXStaticText","text":"too deep"}]}]}]}]}]}])",
         false, "", "unavailable", "com.apple.TextEdit:AXIdentifier:page"},
        {"first non-empty child wins, empty ones are passed", R"([{"role":"AXWindow","children":[
            {"role":"AXGroup","focused":true,"children":[{"role":"AXStaticText","text":""},
              {"role":"AXStaticText","text":"second"},{"role":"AXStaticText","text":"third"}]}]}])",
         true, "second", std::nullopt, std::nullopt},
        {"focused password field", R"([{"role":"AXWindow","children":[
            {"role":"AXSecureTextField","text":"pw","focused":true,"identifier":"pw"}]}])",
         false, "", "secure-field", std::nullopt},
        {"no focused element", R"([{"role":"AXWindow"}])", false, "", "unavailable", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // There is no reset between rows, so a row has to bring a complete tree that replaces the
        // one before.
        tree(c.windows);
        const auto info = text_context::read_current_text_context();
        EXPECT_EQ(info.ok, c.ok);
        EXPECT_EQ(info.text, c.text);
        EXPECT_EQ(info.reason, c.reason);
        EXPECT_EQ(info.context_id, c.context_id);
        // Checked for failed reads as well: as long as an application is in front, the target
        // names it whether or not a text was found.
        EXPECT_EQ(info.target.bundle_id, "com.apple.TextEdit");
    }
}

// With no application at all the reason is "not-editable", whereas an application without a
// focused element gives "unavailable" in the table above.
TEST_F(ContextReadTest, NothingInFrontIsNotEditable) {
    world().apps().clear_frontmost();
    const auto info = text_context::read_current_text_context();
    EXPECT_FALSE(info.ok);
    EXPECT_EQ(info.reason, "not-editable");
    EXPECT_EQ(info.target, targeting::TargetInfo::unknown());
    // The whole serialised string is compared, so the order and spelling of the keys count, and so
    // does the absence of a context id key when there is no id.
    const auto j = text_context::response_json(info);
    EXPECT_EQ(j.dump(), R"({"ok":false,"text":"","reason":"not-editable","target":{"bundleId":"unknown","processName":"Unknown App","isEditable":false,"isSecureField":false,"selectionSupported":false,"focusToken":"unknown"}})");
}

// Adds a known user clipboard to the desktop and remembers its items, so that a test can tell
// whether the probe, which borrows the clipboard to read a selection, gave it back.
class SelectionTest : public ContextReadTest {
protected:
    void SetUp() override {
        // The base reset must run first, or it would wipe the clipboard set on the next line.
        ContextReadTest::SetUp();
        world().pasteboard().set_text("user clip");
        users_ = *pb::items();
    }
    // Compares the complete items and not just their text. A read that fails holds no items, so it
    // counts as a clipboard that was not given back.
    bool clipboard_is_users() { return pb::items() == users_; }
    static void editor_text(const char* text, std::int64_t at, std::int64_t length) {
        ASSERT_TRUE(world().accessibility().set_text(kReadsEditor, std::nullopt, utf8_to_utf16(text),
                                                     platform::accessibility::AxRange{at, length}));
    }
    std::vector<pb::PasteboardItem> users_;
};

TEST_F(SelectionTest, CopyRules) {
    struct Case {
        const char* what;
        const char* text;
        std::int64_t at, length;
        bool line_when_empty;
        const char* copy;  // "now", "late", "nothing"
        const char* selected;
        bool empty;
    };
    // Offsets count from zero: in "a  b  c", position 1 with length 4 covers two blanks, the b and
    // one blank, and the result keeps them untrimmed. A selection made of blanks alone is reported
    // as empty. With the caret at 8 in "first\nsecond" and nothing selected, an editor that copies
    // the whole line must not make that line look like a selection.
    const Case cases[] = {
        {"a selection", "one two three", 4, 3, false, "now", "two", false},
        {"blanks around it are kept", "a  b  c", 1, 4, false, "now", "  b ", false},
        {"only blanks", "a   b", 1, 3, false, "now", "", true},
        {"nothing selected, nothing copied: the marker comes back", "abc", 1, 0, false, "now", "", true},
        {"a whole line copied without a selection", "first\nsecond", 8, 0, true, "now", "", true},
        {"an application that copies nothing", "abc", 0, 3, false, "nothing", "", true},
        {"an application slower than the probe", "abc", 0, 3, false, "late", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // SetUp and TearDown are called by hand so that a row starts from a fresh desktop. The
        // framework calls them around the whole test as well, so both must stand being run twice
        // in a row.
        SetUp();
        editor_text(c.text, c.at, c.length);
        platform::sim::AppBehaviour b;
        b.copy_line_when_empty = c.line_when_empty;
        // The conversion to std::string matters: comparing two const char pointers would compare
        // addresses, not letters.
        b.copy = std::string(c.copy) == "now"    ? platform::sim::AppBehaviour::Copy::Now
                 : std::string(c.copy) == "late" ? platform::sim::AppBehaviour::Copy::Late
                                                 : platform::sim::AppBehaviour::Copy::Nothing;
        // Longer than the probe waits, which is why the "late" row ends as an empty selection
        // although three letters are selected.
        b.copy_delay = 300ms;
        ASSERT_TRUE(world().apps().set_behaviour(kReadsEditor, b));
        const auto r = selection::read_current_selection();
        // An empty selection is a successful read with is_empty set; the error side is kept for a
        // probe that could not be carried out.
        ASSERT_TRUE(r);
        EXPECT_EQ(r->text, c.selected);
        EXPECT_EQ(r->is_empty, c.empty);
        EXPECT_EQ(r->source_app, "TextEdit");
        EXPECT_TRUE(r->focus_snapshot.starts_with("com.apple.TextEdit:"));
        EXPECT_TRUE(clipboard_is_users());
        TearDown();
    }
}

TEST_F(SelectionTest, FailuresAndTheirCodes) {
    struct Case {
        const char* what;
        void (*setup)();
        selection::SelectionError error;
        bool restored;
    };
    // The first row replaces the clipboard that SetUp remembered, so there is nothing to compare
    // it with and restored is false. In the other two the probe fails after the user's clipboard
    // was in place, and that clipboard must be there again afterwards.
    const Case cases[] = {
        {"a clipboard type that cannot be read",
         [] {
             world().pasteboard().set_items(
                 {pb::PasteboardItem{{{"public.utf8-plain-text", "x", nullptr}, {"com.example.lazy", std::nullopt, nullptr}}}});
         },
         selection::SelectionError::ClipboardUnavailable, false},
        {"the marker cannot be written", [] { world().pasteboard().set_failures({.set_string_fails = true}); },
         selection::SelectionError::ClipboardUnavailable, true},
        {"the copy shortcut cannot be sent", [] { world().accessibility().set_trusted(false); },
         selection::SelectionError::SimulationFailed, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        c.setup();
        const auto r = selection::read_current_selection();
        // Has to be fatal, because asking for error() on a result that holds a value is not valid.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        if (c.restored) { EXPECT_TRUE(clipboard_is_users()); }
        TearDown();
    }
    EXPECT_EQ(selection::error_code(selection::SelectionError::ClipboardUnavailable), "clipboard-unavailable");
    EXPECT_EQ(selection::error_code(selection::SelectionError::SimulationFailed), "simulation-failed");
}

// Two users of the clipboard overlap here. If the probe did not settle the earlier paste first, it
// would save "pasted\n" as the user's clipboard and put that back at the end.
TEST_F(SelectionTest, AClipboardOwedByAPasteComesBackBeforeTheProbe) {
    editor_text("pick me", 0, 4);
    platform::sim::AppBehaviour b;
    b.paste = platform::sim::AppBehaviour::Paste::Never;
    ASSERT_TRUE(world().apps().set_behaviour(kReadsEditor, b));
    // A history tool read the promise first: that paste's restore is due only a second later.
    world().pasteboard().set_history({platform::sim::ClipboardHistoryConfig::Mode::Inside});
    test::with_main_loop([&] {
        ASSERT_EQ(paste::macos::clipboard_paste("pasted\n", paste::Clock::now() + 8s),
                  paste::PasteResult::SentUnobservable);
        // Confirms the starting point: the paste still holds the clipboard when the probe begins.
        // Without it the later checks could pass with nothing owed.
        ASSERT_FALSE(clipboard_is_users());
        const auto r = selection::read_current_selection();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->text, "pick");
        // The probe saved and restored the user's clipboard, not the pasted text.
        EXPECT_TRUE(clipboard_is_users());
        // Nothing is owed any more: a settle leaves the pasteboard alone.
        const auto count = pb::change_count();
        // The change count moves with a write even if the content is the same, so an unchanged
        // count shows that no second restore took place.
        paste::macos::settle_pending_restore();
        EXPECT_EQ(pb::change_count(), count);
    });
}

TEST_F(SelectionTest, TheMarkerIsZeroWidthSpacesAroundThirtyTwoPrintableCharacters) {
    editor_text("abc", 1, 0);
    platform::sim::AppBehaviour b;
    b.copy = platform::sim::AppBehaviour::Copy::Nothing;
    ASSERT_TRUE(world().apps().set_behaviour(kReadsEditor, b));
    // What the pasteboard holds when the copy shortcut goes by: the marker.
    namespace kb = platform::keyboard;
    std::optional<std::string> at_copy;
    // The tap sees the key-down before the editor acts on it, while the marker is still on the
    // pasteboard. It keeps the first command key-down it meets and lets the events pass, so the
    // probe runs as usual.
    const auto tap = kb::add_event_tap([&](const kb::KeyEvent& e) {
        if (e.type == kb::EventType::KeyDown && (e.flags & kb::kFlagMaskCommand) && !at_copy)
            at_copy = pb::string_for_type().value_or("(nothing)");
        return kb::TapAnswer::Pass;
    });
    ASSERT_TRUE(tap);
    const auto r = selection::read_current_selection();
    // Removed ahead of the assertions below: one that failed would return from the test and leave
    // a tap holding a reference to the dead at_copy.
    kb::remove_event_tap(*tap);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->is_empty);
    EXPECT_TRUE(clipboard_is_users());
    ASSERT_TRUE(at_copy);
    const std::string& m = *at_copy;
    // A zero width space takes three bytes in UTF-8, so the size is 3 + 32 + 3 = 38, and the
    // printable part starts at byte 3.
    ASSERT_EQ(m.size(), 38u) << m;
    EXPECT_TRUE(m.starts_with("\u200B"));
    EXPECT_TRUE(m.ends_with("\u200B"));
    for (char c : std::string_view(m).substr(3, 32)) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << c;
}

// Names that are absent read as empty strings and unknown names are ignored, while a null, a
// number or a repeated name makes the whole record unreadable. An array is read by position, in
// the order identifier, name, platform.
TEST(AppContextPayloadReading, Rules) {
    struct Case {
        const char* body;
        std::optional<AppContextPayload> read;
    };
    const Case cases[] = {
        {"{}", AppContextPayload{"", "", ""}},
        {R"({"identifier":"com.a","name":"A","platform":"macos","extra":1})", AppContextPayload{"com.a", "A", "macos"}},
        {R"(["com.a","A","macos"])", AppContextPayload{"com.a", "A", "macos"}},
        {R"({"name":null})", std::nullopt},
        {R"({"name":3})", std::nullopt},
        {R"({"name":"a","name":"b"})", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = json_in::read<AppContextPayload>(c.body);
        // Fatal on a mismatch, so the comparison below never dereferences an expected value that
        // is not there.
        ASSERT_EQ(r.has_value(), c.read.has_value()) << c.body;
        if (r) { EXPECT_EQ(*r, *c.read) << c.body; }
    }
    EXPECT_EQ(AppContextPayload({"i", "n", "p"}).to_json().dump(), R"({"identifier":"i","name":"n","platform":"p"})");
}

}  // namespace
}  // namespace kiv
