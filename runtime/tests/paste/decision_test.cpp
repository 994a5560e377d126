// The decision layer before an insertion or a submission, row by row: which captured texts name an
// application, the focus plan against the frontmost and host applications, the paste decision and the
// submit decision. The live plan is checked against the simulated desktop once; the decisions take the
// plan as a given so that every row is one line.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "foreground_app/focus_plan.hpp"
#include "paste_decision.hpp"
#include "platform/sim/world.hpp"

namespace kiv::paste_decision {
namespace {

using foreground_app::FocusPlan;
using foreground_app::focus_plan;
using foreground_app::names_an_app;
using platform::sim::world;

TEST(NamesAnApp, EachRule) {
    struct Row {
        const char* text;
        bool names;
    };
    const Row rows[] = {
        {"", false},                           // empty
        {"unknown", false},                    // the unknown target
        {"no-foreground", false},              // nothing was in front
        {"focus-3f2a", false},                 // a session's focus snapshot
        {"focus-", false},                     // six bytes, still a snapshot
        {"focus.app", true},                   // a dot: a bundle identifier
        {"com.apple.TextEdit", true},          // a bundle identifier
        {"pid-4242", true},                    // an application without a bundle identifier
        {"hwnd-77", true},                     // a window handle
        {"TextEdit", false},                   // a bare name names nothing a restore could target
        {"focu", false},
    };
    for (const auto& r : rows) EXPECT_EQ(names_an_app(r.text), r.names) << r.text;
}

TEST(FocusPlan, EachRule) {
    using O = std::optional<std::string>;
    struct Row {
        const char* captured;
        O frontmost;
        O host;
        FocusPlan plan;
    };
    const Row rows[] = {
        {"com.apple.TextEdit", std::nullopt, O("app.kiven.desktop"), FocusPlan::Unknown},        // nothing in front
        {"focus-abc", std::nullopt, std::nullopt, FocusPlan::Unknown},                          // before the name check
        {"focus-abc", O("com.apple.finder"), O("app.kiven.desktop"), FocusPlan::InPlace},        // not an app
        {"com.apple.TextEdit", O("com.apple.TextEdit"), O("app.kiven.desktop"), FocusPlan::InPlace},
        {"com.apple.TextEdit", O("app.kiven.desktop"), O("app.kiven.desktop"), FocusPlan::RestoreCaptured},
        {"com.apple.TextEdit", O("app.kiven.desktop"), std::nullopt, FocusPlan::MovedAway},      // host unknown
        {"com.apple.TextEdit", O("com.apple.finder"), O("app.kiven.desktop"), FocusPlan::MovedAway},
        {"com.apple.textedit", O("com.apple.TextEdit"), O("app.kiven.desktop"), FocusPlan::MovedAway},  // exact
    };
    for (const auto& r : rows)
        EXPECT_EQ(focus_plan(r.captured, r.frontmost, r.host), r.plan)
            << r.captured << " front=" << r.frontmost.value_or("?");
}

TEST(FocusPlan, NowReadsTheLiveFrontmostAndTheShell) {
    world().reset();
    EXPECT_EQ(foreground_app::focus_plan_now("com.apple.TextEdit"), FocusPlan::InPlace);
    EXPECT_EQ(foreground_app::focus_plan_now("com.apple.finder"), FocusPlan::MovedAway);
    ASSERT_TRUE(world().apps().activate(static_cast<platform::apps::Pid>(::getppid())));  // the shell
    EXPECT_EQ(foreground_app::focus_plan_now("com.apple.finder"), FocusPlan::RestoreCaptured);
    world().apps().clear_frontmost();
    EXPECT_EQ(foreground_app::focus_plan_now("com.apple.finder"), FocusPlan::Unknown);
    world().reset();
}

// A plan that must not be asked (skipRestore, blank text, a selection target that names no app).
FocusPlan never_asked(std::string_view) {
    ADD_FAILURE() << "the focus plan was computed";
    return FocusPlan::Unknown;
}

TEST(PasteDecisionTable, EachRow) {
    struct Row {
        const char* text;
        const char* captured;
        bool prefer_paste, skip_restore, replace_selection;
        std::optional<FocusPlan> plan;  // nothing: the plan must not be computed
        const char* decision;
    };
    using P = FocusPlan;
    const char* app = "com.apple.TextEdit";
    const Row rows[] = {
        // Method: typed unless pasting is asked for or the text has more than one line.
        {"hello", app, false, false, false, P::InPlace, "Paste { focus: InPlace, method: Type }"},
        {"two\nlines", app, false, false, false, P::InPlace, "Paste { focus: InPlace, method: Clipboard }"},
        {"carriage\rreturn", app, false, false, false, P::InPlace, "Paste { focus: InPlace, method: Clipboard }"},
        {"hello", app, true, false, false, P::InPlace, "Paste { focus: InPlace, method: Clipboard }"},
        // Blank text is skipped, unless it replaces a selection.
        {"   ", app, false, false, false, std::nullopt, "Skip(BlankText)"},
        {"\t\u3000\n", app, true, true, false, std::nullopt, "Skip(BlankText)"},
        {"", app, false, false, false, std::nullopt, "Skip(BlankText)"},
        {"   ", app, false, false, true, P::InPlace, "Paste { focus: InPlace, method: Clipboard }"},
        // Selection replacement: always the clipboard, and only where the selection was.
        {"x", "focus-1234", false, false, true, std::nullopt, "Refuse(SelectionTargetUnknown)"},
        {"x", "unknown", false, false, true, std::nullopt, "Refuse(SelectionTargetUnknown)"},
        {"x", app, false, false, true, P::InPlace, "Paste { focus: InPlace, method: Clipboard }"},
        {"x", app, false, false, true, P::RestoreCaptured, "Paste { focus: RestoreCaptured, method: Clipboard }"},
        {"x", app, false, false, true, P::MovedAway, "Refuse(SelectionElsewhere)"},
        {"x", app, false, false, true, P::Unknown, "Refuse(FrontmostUnknown)"},
        {"x", app, false, true, true, P::InPlace, "Paste { focus: InPlace, method: Clipboard }"},  // before skipRestore
        // skipRestore: where the focus is, no plan.
        {"hello", app, false, true, false, std::nullopt, "Paste { focus: AsPlaced, method: Type }"},
        {"a\nb", "unknown", false, true, false, std::nullopt, "Paste { focus: AsPlaced, method: Clipboard }"},
        // The plan of an ordinary insertion.
        {"hello", app, false, false, false, P::MovedAway, "Paste { focus: MovedAway, method: Type }"},
        {"hello", app, false, false, false, P::RestoreCaptured, "Paste { focus: RestoreCaptured, method: Type }"},
        {"hello", app, false, false, false, P::Unknown, "Refuse(FrontmostUnknown)"},
        {"hello", "focus-1234", false, false, false, P::InPlace, "Paste { focus: InPlace, method: Type }"},
    };
    for (const auto& r : rows) {
        PlanFn plan = never_asked;
        std::string asked;
        if (r.plan) plan = [&](std::string_view captured) {
            asked = captured;
            return *r.plan;
        };
        const auto d = paste_decision(r.text, r.captured, r.prefer_paste, r.skip_restore, r.replace_selection, plan);
        EXPECT_EQ(d.debug(), r.decision) << "text=" << r.text << " captured=" << r.captured;
        if (r.plan) { EXPECT_EQ(asked, r.captured); }
    }
}

TEST(PasteDecisionTable, RefusalsCarryTheReasonCodes) {
    EXPECT_EQ(reason_code(RefuseReason::FrontmostUnknown), "focus-unknown");
    EXPECT_EQ(reason_code(RefuseReason::SelectionElsewhere), "selection-elsewhere");
    EXPECT_EQ(reason_code(RefuseReason::SelectionTargetUnknown), "selection-target-unknown");
}

TEST(SubmitDecisionTable, EachRow) {
    using P = FocusPlan;
    using R = std::optional<SubmitReceiver>;
    struct Row {
        R receiver;
        std::vector<std::string> allowed;
        std::optional<FocusPlan> plan;
        const char* decision;
    };
    const std::vector<std::string> editor{"com.apple.TextEdit"};
    const Row rows[] = {
        {std::nullopt, editor, std::nullopt, "Refuse(ReceiverUnknown)"},
        {SubmitReceiver{"focus-1", "com.apple.TextEdit"}, editor, std::nullopt, "Refuse(ReceiverUnknown)"},
        {SubmitReceiver{"com.apple.TextEdit", ""}, editor, std::nullopt, "Refuse(ReceiverUnknown)"},
        {SubmitReceiver{"com.apple.TextEdit", "  "}, editor, std::nullopt, "Refuse(ReceiverUnknown)"},
        {SubmitReceiver{"com.apple.TextEdit", "unknown"}, editor, std::nullopt, "Refuse(ReceiverUnknown)"},
        {SubmitReceiver{"com.apple.TextEdit", "no-foreground"}, editor, std::nullopt, "Refuse(ReceiverUnknown)"},
        {SubmitReceiver{"com.apple.TextEdit", "focus-abc"}, editor, std::nullopt, "Refuse(ReceiverUnknown)"},
        {SubmitReceiver{"com.apple.TextEdit", "com.apple.TextEdit"}, {}, std::nullopt, "Refuse(NotAllowed)"},
        {SubmitReceiver{"com.apple.TextEdit", "com.apple.TextEdit"}, {"com.apple.textedit"}, std::nullopt,
         "Refuse(NotAllowed)"},  // letter case counts
        {SubmitReceiver{"com.apple.TextEdit", "com.apple.TextEdit"}, {" com.apple.TextEdit"}, std::nullopt,
         "Refuse(NotAllowed)"},  // entries are not trimmed
        {SubmitReceiver{" com.apple.TextEdit ", " com.apple.TextEdit\t"}, editor, P::InPlace, "Press"},  // trimmed
        {SubmitReceiver{"com.apple.TextEdit", "com.apple.TextEdit"}, {"a.b", "com.apple.TextEdit"}, P::RestoreCaptured,
         "RestoreThenPress"},
        {SubmitReceiver{"com.apple.TextEdit", "com.apple.TextEdit"}, editor, P::MovedAway, "Refuse(UserMovedOn)"},
        {SubmitReceiver{"com.apple.TextEdit", "com.apple.TextEdit"}, editor, P::Unknown, "Refuse(FrontmostUnknown)"},
    };
    for (const auto& r : rows) {
        PlanFn plan = never_asked;
        std::string asked;
        if (r.plan) plan = [&](std::string_view captured) {
            asked = captured;
            return *r.plan;
        };
        const auto d = submit_decision_for_receiver(r.receiver, r.allowed, plan);
        EXPECT_EQ(d.debug(), r.decision) << (r.receiver ? r.receiver->bundle_id : "(none)");
        if (r.plan) { EXPECT_EQ(asked, "com.apple.TextEdit"); }  // the trimmed captured text
    }
}

}  // namespace
}  // namespace kiv::paste_decision
