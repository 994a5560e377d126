// The decision layer before text is inserted or Return is pressed: whether to skip, paste (where, and by
// typing or through the clipboard) or refuse an insertion, and whether to press Return at once, after
// bringing the receiver back, or not at all. Pure apart from the focus plan, which reads the live
// frontmost application (and may be replaced, for instance in tests). Used by insertion and submission.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foreground_app/focus_plan.hpp"

namespace kiv::paste_decision {

enum class PasteFocus { AsPlaced, InPlace, MovedAway, RestoreCaptured };
enum class PasteMethod { Type, Clipboard };
enum class SkipReason { BlankText };
enum class RefuseReason { FrontmostUnknown, SelectionElsewhere, SelectionTargetUnknown };

// "focus-unknown", "selection-elsewhere", "selection-target-unknown".
std::string_view reason_code(RefuseReason reason);

struct PasteDecision {
    enum class Kind { Skip, Paste, Refuse };
    Kind kind = Kind::Skip;
    SkipReason skip = SkipReason::BlankText;               // Skip
    PasteFocus focus = PasteFocus::InPlace;                // Paste
    PasteMethod method = PasteMethod::Type;                // Paste
    RefuseReason refuse = RefuseReason::FrontmostUnknown;  // Refuse

    static PasteDecision skipped(SkipReason r) { return {Kind::Skip, r, {}, {}, {}}; }
    static PasteDecision paste(PasteFocus f, PasteMethod m) { return {Kind::Paste, {}, f, m, {}}; }
    static PasteDecision refused(RefuseReason r) { return {Kind::Refuse, {}, {}, {}, r}; }

    // "Skip(BlankText)", "Paste { focus: InPlace, method: Type }", "Refuse(FrontmostUnknown)".
    std::string debug() const;
    friend bool operator==(const PasteDecision& a, const PasteDecision& b) { return a.debug() == b.debug(); }
};

enum class SubmitRefusal { ReceiverUnknown, NotAllowed, UserMovedOn, FrontmostUnknown };

struct SubmitDecision {
    enum class Kind { Refuse, Press, RestoreThenPress };
    Kind kind = Kind::Refuse;
    SubmitRefusal refusal = SubmitRefusal::ReceiverUnknown;  // Refuse

    static SubmitDecision refused(SubmitRefusal r) { return {Kind::Refuse, r}; }
    static SubmitDecision press() { return {Kind::Press, {}}; }
    static SubmitDecision restore_then_press() { return {Kind::RestoreThenPress, {}}; }

    // "Refuse(NotAllowed)", "Press", "RestoreThenPress".
    std::string debug() const;
    friend bool operator==(const SubmitDecision& a, const SubmitDecision& b) { return a.debug() == b.debug(); }
};

std::string_view refusal_name(SubmitRefusal refusal);

// The application that should receive Return: the captured application text and the receiver's bundle
// identifier.
struct SubmitReceiver {
    std::string captured;
    std::string bundle_id;
};

using PlanFn = std::function<foreground_app::FocusPlan(std::string_view captured)>;

// Text with a line feed or a carriage return is pasted, never typed: a typed carriage return would press
// Return in the target.
bool is_multi_line(std::string_view text);

PasteDecision paste_decision(std::string_view text, std::string_view captured, bool prefer_paste, bool skip_restore,
                             bool replace_selection, const PlanFn& plan = foreground_app::focus_plan_now);

SubmitDecision submit_decision_for_receiver(const std::optional<SubmitReceiver>& receiver,
                                            const std::vector<std::string>& allowed,
                                            const PlanFn& plan = foreground_app::focus_plan_now);

}  // namespace kiv::paste_decision
