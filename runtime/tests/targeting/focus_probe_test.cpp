// The text-input probe: its decision table on read signals, and the probe over simulated element trees.
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/sim/world.hpp"
#include "targeting/macos.hpp"
#include "harness/stderr_capture.hpp"

namespace kiv::targeting::macos {
namespace {

using platform::sim::world;
using E = std::expected<bool, ax::ErrorCode>;
using Editable = std::expected<std::optional<bool>, ax::ErrorCode>;

// Unsupported and no-value are benign answers in the table: the element simply lacks the
// attribute, so a refusal may still be concluded. Cannot-complete means the read itself failed,
// and it blocks a refusal.
constexpr ax::ErrorCode kUnsupported = -25205;
constexpr ax::ErrorCode kNoValue = -25212;
constexpr ax::ErrorCode kCannotComplete = -25204;

// In every row the second member of `want` is true exactly when the answer is false; a true or an
// undecided answer leaves it false.
struct Row {
    const char* name;
    MacFocusSignals signals;
    TextInputDecision want;
};

// The last three arguments share one type, so the compiler won't catch a swapped pair: value
// settable, selection settable, insert action present. `editable` has three outcomes: an error
// when the read failed, nullopt when the value read was not a boolean, otherwise the boolean.
// Passing `{}` for the subrole means there is none.
MacFocusSignals sig(std::optional<std::string> role, std::optional<std::string> subrole, Editable editable,
                    E value, E selected, E actions) {
    return MacFocusSignals{std::move(role), std::move(subrole), editable, value, selected, actions};
}

// Left as bare std::unexpected values so that one constant converts to both E and Editable.
const auto kUnsup = std::unexpected(kUnsupported);
const auto kNoVal = std::unexpected(kNoValue);
const auto kCannot = std::unexpected(kCannotComplete);

// Rows are best read in pairs that differ in one signal. A text area with editable false and
// nothing settable is refused, but with the value query failing by cannot-complete it stays a text
// input. The same failure on a non-editable web area gives no answer, because that role doesn't
// speak for text input by itself. A secure role or subrole is refused even with every other signal
// true.
TEST(FocusProbeDecision, Table) {
    const Row rows[] = {
        {"secure role", sig("AXSecureTextField", {}, Editable(true), E(true), E(true), E(true)), {false, true}},
        {"secure subrole", sig("AXTextField", "AXSecureTextField", Editable(true), E(true), E(true), E(true)),
         {false, true}},
        {"text field", sig("AXTextField", {}, kUnsup, E(false), E(false), E(false)), {true, false}},
        {"text area not editable, nothing settable",
         sig("AXTextArea", {}, Editable(false), E(false), E(false), E(false)), {false, true}},
        {"text area not editable but value query failed",
         sig("AXTextArea", {}, Editable(false), kCannot, E(false), E(false)), {true, false}},
        {"text area not editable but insert action",
         sig("AXTextArea", {}, Editable(false), E(false), E(false), E(true)), {true, false}},
        {"subrole text input", sig("AXGroup", "AXTextInput", kUnsup, kUnsup, kUnsup, E(false)), {true, false}},
        {"subrole search field", sig(std::nullopt, "AXSearchField", kUnsup, kUnsup, kUnsup, kCannot), {true, false}},
        {"group with editable true", sig("AXGroup", {}, Editable(true), kUnsup, kUnsup, E(false)), {true, false}},
        {"group with settable selection", sig("AXGroup", {}, kUnsup, kUnsup, E(true), E(false)), {true, false}},
        {"group with insert action", sig("AXGroup", {}, kUnsup, kUnsup, kUnsup, E(true)), {true, false}},
        {"group without anything", sig("AXGroup", {}, kUnsup, E(false), E(false), E(false)), {std::nullopt, false}},
        {"no role", sig(std::nullopt, {}, kUnsup, kUnsup, kUnsup, kCannot), {std::nullopt, false}},
        {"web area not editable, benign errors", sig("AXWebArea", {}, Editable(false), kNoVal, kUnsup, E(false)),
         {false, true}},
        {"web area not editable, other error", sig("AXWebArea", {}, Editable(false), kCannot, kUnsup, E(false)),
         {std::nullopt, false}},
        {"web area, editable unreadable", sig("AXWebArea", {}, kUnsup, E(false), E(false), E(false)),
         {std::nullopt, false}},
        {"button, benign", sig("AXButton", {}, kUnsup, kUnsup, E(false), E(false)), {false, true}},
        {"static text, editable read failed otherwise",
         sig("AXStaticText", {}, kCannot, E(false), E(false), E(false)), {std::nullopt, false}},
        {"static text, editable not boolean", sig("AXStaticText", {}, Editable(std::nullopt), E(false), E(false), E(false)),
         {false, true}},
        {"unknown role", sig("AXCell", {}, kUnsup, E(false), E(false), E(false)), {std::nullopt, false}},
        {"roles are case-sensitive", sig("axtextfield", {}, kUnsup, E(false), E(false), E(false)),
         {std::nullopt, false}},
    };
    // EXPECT rather than ASSERT, so one run reports every failing row by name.
    for (const auto& r : rows) EXPECT_EQ(decide_text_input(r.signals), r.want) << r.name;
}

// A failed read prints as None whatever its error code, just like an absent subrole: unsupported
// `editable` and cannot-complete `value` look the same here. The selection and action signals are
// not part of the text.
TEST(FocusProbeDecision, LogTextShowsReadsInDebugForm) {
    EXPECT_EQ(outside_text_input_text(sig("AXTextField", std::nullopt, Editable(false), E(false), E(false), E(false))),
              "outside-text-input role=Some(\"AXTextField\") subrole=None editable=Some(false) value_settable=Some(false)");
    EXPECT_EQ(outside_text_input_text(sig("AXButton", "AXCloseButton", kUnsup, kCannot, E(false), E(false))),
              "outside-text-input role=Some(\"AXButton\") subrole=Some(\"AXCloseButton\") editable=None "
              "value_settable=None");
}

// Trees live in the world shared through world(), so it is reset on both sides of a test;
// otherwise a focused node set here could reach the next one.
class FocusProbeOverTrees : public ::testing::Test {
protected:
    void SetUp() override { world().reset(); }
    void TearDown() override { world().reset(); }
    // Puts one focused element described by `node` into TextEdit's window.
    void focus_node(nlohmann::json node) {
        node["focused"] = true;
        node["identifier"] = "probe";
        ASSERT_TRUE(world().accessibility().set_tree(4242, nlohmann::json::array(
                                                               {{{"role", "AXWindow"}, {"children", {node}}}})));
    }
    // The capture has to start before the probe runs, and the answer is taken before the captured
    // text is read back.
    std::pair<std::optional<bool>, std::string> probe() {
        testing::internal::CaptureStderr();
        auto answer = focused_text_input();
        return {answer, kiv::test::captured_stderr()};
    }
};

// No tree is set, so this runs against what reset() leaves in focus.
TEST_F(FocusProbeOverTrees, DefaultEditorIsATextInput) {
    auto [answer, log] = probe();
    EXPECT_EQ(answer, true);
    EXPECT_EQ(log, "");
}

// A group is neither a known text role nor a known non-text one, so the lack of signals yields no
// answer instead of false, and nothing is logged.
TEST_F(FocusProbeOverTrees, GroupWithNothingSettableCannotTell) {
    focus_node({{"role", "AXGroup"}, {"settable", nlohmann::json::array()}});
    auto [answer, log] = probe();
    EXPECT_EQ(answer, std::nullopt);
    EXPECT_EQ(log, "");
}

TEST_F(FocusProbeOverTrees, ReadOnlyTextFieldIsNotATextInputAndIsLogged) {
    // The explicit `editable` false matters: in the table a text field whose editable read is
    // unsupported is still accepted with nothing settable.
    focus_node({{"role", "AXTextField"}, {"text", "label"}, {"editable", false}, {"settable", nlohmann::json::array()}});
    auto [answer, log] = probe();
    EXPECT_EQ(answer, false);
    EXPECT_EQ(log,
              "[kiv-runtime][focus-probe] outside-text-input role=Some(\"AXTextField\") subrole=None "
              "editable=Some(false) value_settable=Some(false)\n");
}

TEST_F(FocusProbeOverTrees, StaticTextWhoseEditableReadFailsCannotTell) {
    // The same code as kCannotComplete. With a benign error the static text could be refused; this
    // one leaves the question open.
    focus_node({{"role", "AXStaticText"}, {"text", "hello"}, {"errors", {{"AXEditable", -25204}}}});
    EXPECT_EQ(probe().first, std::nullopt);
}

TEST_F(FocusProbeOverTrees, ContentEditableGroupWithInsertActionIsATextInput) {
    focus_node({{"role", "AXGroup"}, {"actions", {"AXShowMenu", "AXInsertText"}}});
    EXPECT_EQ(probe().first, true);
}

// The bare string names the insert action, yet it must not count as having it: the same name
// inside an array makes the group a text input in the test above.
TEST_F(FocusProbeOverTrees, ActionNamesThatAreNotAnArrayCountAsAnError) {
    focus_node({{"role", "AXGroup"}, {"actionsValue", "AXInsertText"}});
    EXPECT_EQ(probe().first, std::nullopt);
}

TEST_F(FocusProbeOverTrees, NoFocusedElementOrNoFrontmostCannotTell) {
    // nullopt clears the focus; with no element to read, the probe gives no answer rather than
    // false.
    ASSERT_TRUE(world().accessibility().focus(4242, std::nullopt));
    EXPECT_EQ(probe().first, std::nullopt);
}

}  // namespace
}  // namespace kiv::targeting::macos
