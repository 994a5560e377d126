// The simulated applications that other processes would be: an editor that takes typed text, pastes on
// Command-V and copies on Command-C as a real one does, and a clipboard-history tool in its three ways.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/pasteboard.hpp"
#include "platform/sim/control.hpp"
#include "platform/sim/world.hpp"
#include "support/text.hpp"

namespace kiv::platform::sim {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace pb = platform::pasteboard;

constexpr apps::Pid kSimEditor = 4242;

class SimAppsTest : public ::testing::Test {
protected:
    void SetUp() override { world().reset(); }
    void TearDown() override { world().reset(); }
    static json op(const json& req) { return json::parse(handle_request_line(req.dump())); }
    static json editor() { return op({{"op", "app_text"}, {"pid", kSimEditor}}); }
    static void command(char key) { op({{"op", "press"}, {"key", std::string(1, key)}, {"modifiers", {"Command"}}}); }
    template <typename F>
    static bool eventually(F check) {
        for (int i = 0; i < 200; ++i) {
            if (check()) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
};

TEST_F(SimAppsTest, EditorTakesTypedTextAndRecordsReturn) {
    op({{"op", "type"}, {"text", "Hi there"}});
    op({{"op", "press"}, {"key", "Return"}});
    const auto e = editor();
    EXPECT_EQ(e["text"], "Hi there");
    EXPECT_EQ(e["returns"], 1);
    EXPECT_EQ(op({{"op", "received_keys"}, {"pid", kSimEditor}})["text"], "Hi there\n");  // the keys themselves
}

TEST_F(SimAppsTest, EditorPastesAtOnceLateOrNever) {
    struct Case {
        const char* mode;
        int delay_ms;
        bool pasted;
    };
    for (const Case c : {Case{"now", 0, true}, Case{"late", 150, true}, Case{"never", 0, false}}) {
        SCOPED_TRACE(c.mode);
        SetUp();
        world().pasteboard().set_text("clip");
        op({{"op", "set_app_behaviour"}, {"pid", kSimEditor}, {"paste", c.mode}, {"pasteDelayMs", c.delay_ms}});
        const auto start = std::chrono::steady_clock::now();
        command('v');
        if (c.pasted) {
            ASSERT_TRUE(eventually([] { return editor()["text"] == "clip"; }));
            EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(c.delay_ms));
            EXPECT_EQ(editor()["pasted"], json::array({"clip"}));
        } else {
            std::this_thread::sleep_for(100ms);
            EXPECT_EQ(editor()["text"], "");
        }
        EXPECT_EQ(editor()["pasteRequests"], 1);
        TearDown();
    }
}

TEST_F(SimAppsTest, CommandVFollowsTheLayoutsCommandLayer) {
    world().pasteboard().set_text("clip");
    // Dvorak with QWERTY shortcuts: the QWERTY V position pastes, the Dvorak V position does not.
    ASSERT_TRUE(world().keyboard().set_layout(std::string(kDvorakQwertyCommandLayoutId)));
    op({{"op", "press"}, {"keyCode", 0x2F}, {"modifiers", {"Command"}}});  // Dvorak's V
    op({{"op", "press"}, {"keyCode", 0x09}, {"modifiers", {"Command"}}});  // QWERTY's V
    ASSERT_TRUE(eventually([] { return editor()["text"] == "clip"; }));
    EXPECT_EQ(editor()["pasteRequests"], 1);
}

TEST_F(SimAppsTest, CommandShortcutsWorkUnderALayoutWithoutLatinLetters) {
    // Russian: key 9 types a Cyrillic letter; with Command it is still V, as the ASCII-capable layout
    // has it. Without Command the letter is typed.
    world().pasteboard().set_text("clip");
    ASSERT_TRUE(world().keyboard().set_layout(std::string(kRussianLayoutId)));
    command('v');
    ASSERT_TRUE(eventually([] { return editor()["text"] == "clip"; }));
    EXPECT_EQ(editor()["pasteRequests"], 1);

    ASSERT_TRUE(world().accessibility().set_text(kSimEditor, std::nullopt, u"clip", accessibility::AxRange{0, 4}));
    world().pasteboard().set_text("before");
    command('c');
    EXPECT_TRUE(eventually([] { return pb::string_for_type() == "clip"; }));
    EXPECT_EQ(editor()["copies"], 1);

    op({{"op", "press"}, {"keyCode", 0x09}});
    EXPECT_EQ(editor()["text"], "\u043C");
    EXPECT_EQ(editor()["pasteRequests"], 1);
}

TEST_F(SimAppsTest, EditorCopiesItsSelectionOrItsLine) {
    ASSERT_TRUE(world().accessibility().set_text(kSimEditor, std::nullopt, u"one\ntwo three", accessibility::AxRange{4, 3}));
    command('c');
    ASSERT_TRUE(eventually([] { return pb::string_for_type() == "two"; }));
    EXPECT_EQ(editor()["copies"], 1);

    // Nothing selected: nothing copied, or the caret's line with its line feed.
    world().pasteboard().set_text("before");
    ASSERT_TRUE(world().accessibility().set_text(kSimEditor, std::nullopt, std::nullopt, accessibility::AxRange{6, 0}));
    command('c');
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(pb::string_for_type(), "before");
    op({{"op", "set_app_behaviour"}, {"pid", kSimEditor}, {"copyLineWhenEmpty", true}});
    command('c');
    EXPECT_TRUE(eventually([] { return pb::string_for_type() == "two three\n"; }));
}

TEST_F(SimAppsTest, HistoryToolInItsThreeWays) {
    auto transient = [] {
        pb::PasteboardItem item{{{std::string(pb::kTypeString), "secret", nullptr},
                                 {std::string(pb::kTransientType), "", nullptr}}};
        world().pasteboard().set_items({item});
    };
    auto entries = [] { return world().pasteboard().history_json()["entries"]; };

    // Markers honoured: the plain copy is recorded, the transient one is not; a repeat moves to the front.
    // It reads what the pasteboard holds when it gets to it, so each write waits for its read.
    world().pasteboard().set_history({ClipboardHistoryConfig::Mode::Markers});
    world().pasteboard().set_text("a");
    ASSERT_TRUE(eventually([&] { return entries() == json::array({"a"}); })) << entries();
    world().pasteboard().set_text("b");
    ASSERT_TRUE(eventually([&] { return entries() == json::array({"b", "a"}); })) << entries();
    transient();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(world().pasteboard().history_json()["reads"], 2);  // skipped without a read
    world().pasteboard().set_text("a");
    ASSERT_TRUE(eventually([&] { return entries() == json::array({"a", "b"}); })) << entries();

    // Inside the write: a promised item is asked for its data before the write returns.
    world().pasteboard().set_history({ClipboardHistoryConfig::Mode::Inside});
    struct Provider : pb::DataProvider {
        std::optional<std::string> provide(std::string_view) override { return "lazy"; }
    };
    pb::PasteboardItem promised;
    ASSERT_TRUE(pb::set_data_provider(promised, std::make_shared<Provider>(), {std::string(pb::kTypeString)}));
    const int before = world().pasteboard().provider_requests();
    world().pasteboard().set_items({promised});  // the test thread is the main thread: provided inline
    EXPECT_EQ(world().pasteboard().provider_requests(), before + 1);
    EXPECT_EQ(entries(), json::array({"lazy"}));
    transient();
    EXPECT_EQ(entries(), json::array({"secret", "lazy"}));

    // Polling, markers honoured only when asked to.
    for (bool honours : {false, true}) {
        SCOPED_TRACE(honours);
        world().pasteboard().set_history({ClipboardHistoryConfig::Mode::Poll, 20ms, honours});
        transient();
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(entries(), honours ? json::array() : json::array({"secret"}));
    }
}

TEST_F(SimAppsTest, OperationsCheckTheirArguments) {
    EXPECT_EQ(op({{"op", "add_app"}, {"kind", "spreadsheet"}})["error"],
              "unknown application kind \"spreadsheet\" (editor, password, web)");
    EXPECT_EQ(op({{"op", "set_app_behaviour"}, {"pid", kSimEditor}, {"paste", "soon"}})["error"],
              "set_app_behaviour: member \"paste\" must be \"now\", \"late\" or \"never\"");
    EXPECT_EQ(op({{"op", "set_clipboard_history"}, {"mode", "poll"}, {"intervalMs", 0}})["error"],
              "set_clipboard_history: member \"intervalMs\" must be a whole number from 1 to 60000");
    EXPECT_EQ(op({{"op", "app_text"}, {"bundleId", "com.example.None"}})["error"], "app_text: no such running application");
    auto web = op({{"op", "add_app"}, {"bundleId", "org.example.Web"}, {"kind", "web"}, {"text", "para"}});
    EXPECT_EQ(web["ok"], true);
    EXPECT_EQ(op({{"op", "app_text"}, {"bundleId", "org.example.Web"}})["text"], nullptr);  // a page, not a text
}

}  // namespace
}  // namespace kiv::platform::sim
