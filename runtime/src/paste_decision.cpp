/*
 * Turns the text, the captured application and the caller's flags into a decision value, and
 * leaves acting on it to the caller. Both decision functions first settle the cases that need no
 * focus information, so blank text in a plain insertion or a receiver that is not allowed is
 * answered without asking the plan. An Unknown plan is refused in both. The texts from focus_name,
 * refuse_name and refusal_name go into debug(), which is also what operator== compares.
 */
#include "paste_decision.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "support/text.hpp"

namespace kiv::paste_decision {

using foreground_app::FocusPlan;
using foreground_app::names_an_app;

namespace {

// Each focus needs a text of its own: two values sharing one would make different decisions
// compare equal.
std::string_view focus_name(PasteFocus f) {
    switch (f) {
        case PasteFocus::AsPlaced: return "AsPlaced";
        case PasteFocus::InPlace: return "InPlace";
        case PasteFocus::MovedAway: return "MovedAway";
        case PasteFocus::RestoreCaptured: return "RestoreCaptured";
    }
    return "InPlace";
}

std::string_view refuse_name(RefuseReason r) {
    switch (r) {
        case RefuseReason::FrontmostUnknown: return "FrontmostUnknown";
        case RefuseReason::SelectionElsewhere: return "SelectionElsewhere";
        case RefuseReason::SelectionTargetUnknown: return "SelectionTargetUnknown";
    }
    return "FrontmostUnknown";
}

}  // namespace

// Kept apart from refuse_name: SelectionElsewhere is "selection-elsewhere" here and
// "SelectionElsewhere" in debug(), so changing a code does not affect comparisons.
std::string_view reason_code(RefuseReason reason) {
    switch (reason) {
        case RefuseReason::FrontmostUnknown: return "focus-unknown";
        case RefuseReason::SelectionElsewhere: return "selection-elsewhere";
        case RefuseReason::SelectionTargetUnknown: return "selection-target-unknown";
    }
    return "focus-unknown";
}

std::string PasteDecision::debug() const {
    switch (kind) {
        // The text is fixed because BlankText is the sole skip reason; a second one would need its
        // own text to stay distinguishable.
        case Kind::Skip: return "Skip(BlankText)";
        case Kind::Paste:
            return fmt::format("Paste {{ focus: {}, method: {} }}", focus_name(focus),
                               method == PasteMethod::Type ? "Type" : "Clipboard");
        case Kind::Refuse: return fmt::format("Refuse({})", refuse_name(refuse));
    }
    return "";
}

std::string_view refusal_name(SubmitRefusal refusal) {
    switch (refusal) {
        case SubmitRefusal::ReceiverUnknown: return "ReceiverUnknown";
        case SubmitRefusal::NotAllowed: return "NotAllowed";
        case SubmitRefusal::UserMovedOn: return "UserMovedOn";
        case SubmitRefusal::FrontmostUnknown: return "FrontmostUnknown";
    }
    return "ReceiverUnknown";
}

std::string SubmitDecision::debug() const {
    switch (kind) {
        case Kind::Refuse: return fmt::format("Refuse({})", refusal_name(refusal));
        case Kind::Press: return "Press";
        case Kind::RestoreThenPress: return "RestoreThenPress";
    }
    return "";
}

// A single break anywhere is enough, even at the end: "ok\n" is multi-line, while an empty text is
// not.
bool is_multi_line(std::string_view text) { return text.find_first_of("\n\r") != std::string_view::npos; }

PasteDecision paste_decision(std::string_view text, std::string_view captured, bool prefer_paste, bool skip_restore,
                             bool replace_selection, const PlanFn& plan) {
    // Typing is left for single-line text with neither prefer_paste nor replace_selection set.
    const PasteMethod method =
        prefer_paste || replace_selection || is_multi_line(text) ? PasteMethod::Clipboard : PasteMethod::Type;
    // Blank text is skipped only in a plain insertion; with replace_selection even an empty text
    // goes on to the checks below.
    if (!replace_selection && trim_unicode_whitespace(text).empty()) return PasteDecision::skipped(SkipReason::BlankText);
    if (replace_selection) {
        // A replacement depends on knowing which application holds the selection, so this is
        // refused before the plan is asked. A plain insertion has no such check.
        if (!names_an_app(captured)) return PasteDecision::refused(RefuseReason::SelectionTargetUnknown);
        switch (plan(captured)) {
            case FocusPlan::InPlace: return PasteDecision::paste(PasteFocus::InPlace, PasteMethod::Clipboard);
            case FocusPlan::RestoreCaptured:
                return PasteDecision::paste(PasteFocus::RestoreCaptured, PasteMethod::Clipboard);
            // The selection stayed behind in the captured application, so this is refused, whereas
            // a plain insertion below goes ahead with MovedAway.
            case FocusPlan::MovedAway: return PasteDecision::refused(RefuseReason::SelectionElsewhere);
            case FocusPlan::Unknown: return PasteDecision::refused(RefuseReason::FrontmostUnknown);
        }
    }
    // The plan is not asked here, so an unknown frontmost application cannot cause a refusal.
    if (skip_restore) return PasteDecision::paste(PasteFocus::AsPlaced, method);
    switch (plan(captured)) {
        case FocusPlan::InPlace: return PasteDecision::paste(PasteFocus::InPlace, method);
        case FocusPlan::MovedAway: return PasteDecision::paste(PasteFocus::MovedAway, method);
        case FocusPlan::RestoreCaptured: return PasteDecision::paste(PasteFocus::RestoreCaptured, method);
        case FocusPlan::Unknown: return PasteDecision::refused(RefuseReason::FrontmostUnknown);
    }
    return PasteDecision::refused(RefuseReason::FrontmostUnknown);
}

// The checks run in order and the first that fails names the refusal. An empty allowed list
// refuses every identifiable receiver with NotAllowed.
SubmitDecision submit_decision_for_receiver(const std::optional<SubmitReceiver>& receiver,
                                            const std::vector<std::string>& allowed, const PlanFn& plan) {
    if (!receiver) return SubmitDecision::refused(SubmitRefusal::ReceiverUnknown);
    const auto captured = trim_unicode_whitespace(receiver->captured);
    // Only the receiver's side is trimmed: an identifier " Editor " matches the entry "Editor",
    // but an entry " Editor" can match nothing.
    const auto id = trim_unicode_whitespace(receiver->bundle_id);
    // Placeholder identifiers count as missing. " focus-unknown " is trimmed and refused here, so
    // even listing it in allowed would not let it through.
    if (!names_an_app(captured) || id.empty() || id == "unknown" || id == "no-foreground" || id.starts_with("focus-"))
        return SubmitDecision::refused(SubmitRefusal::ReceiverUnknown);
    // Entries are compared byte for byte, untrimmed: letter case counts.
    if (std::find(allowed.begin(), allowed.end(), id) == allowed.end())
        return SubmitDecision::refused(SubmitRefusal::NotAllowed);
    switch (plan(captured)) {
        case FocusPlan::InPlace: return SubmitDecision::press();
        case FocusPlan::RestoreCaptured: return SubmitDecision::restore_then_press();
        // Unlike a plain insertion, Return does not follow the user to another application.
        case FocusPlan::MovedAway: return SubmitDecision::refused(SubmitRefusal::UserMovedOn);
        case FocusPlan::Unknown: return SubmitDecision::refused(SubmitRefusal::FrontmostUnknown);
    }
    return SubmitDecision::refused(SubmitRefusal::FrontmostUnknown);
}

}  // namespace kiv::paste_decision
