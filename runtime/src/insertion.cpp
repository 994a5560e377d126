/*
 * Delivers text to the application it was dictated for, or presses Return there, and reports how
 * that went. Both workers take the same path: a decision from paste_decision, a focus restore if
 * that asks for one, a check for a password field, then the action. After acting they may bring
 * back the application that was in front before. The deadline is tested between steps or handed to
 * the calls that can wait, so a late request ends as DeadlinePassed rather than acting after its
 * time. Inside insert_blocking the result travels as an InsertOutcome, which becomes the
 * response's ok flag and reason at the end.
 */
#include "insertion.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "keyboard_input.hpp"
#include "paste/macos.hpp"
#include "platform/keyboard.hpp"
#include "support/display.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "targeting/macos.hpp"

namespace kiv::insertion {

using paste::PasteResult;
using paste_decision::PasteDecision;
using paste_decision::PasteFocus;
using paste_decision::PasteMethod;
using paste_decision::SubmitDecision;
using targeting::TargetInfo;
using Kind = InsertOutcome::Kind;

namespace {

bool passed(Clock::time_point deadline) { return Clock::now() >= deadline; }

// The paste result is only a filler here; it has meaning when the kind is Pasted.
InsertOutcome outcome_of(Kind kind) { return InsertOutcome{kind, PasteResult::SentUnobservable, {}}; }

InsertOutcome not_pasted(std::string reason) {
    return InsertOutcome{Kind::NotPasted, PasteResult::SentUnobservable, std::move(reason)};
}

// Both a confirmed read and an unobservable send count as Pasted, but r is kept, because reason_of
// and the focus probe treat the two differently.
InsertOutcome from_paste(PasteResult r) {
    switch (r) {
        case PasteResult::ConfirmedRead:
        case PasteResult::SentUnobservable: return InsertOutcome{Kind::Pasted, r, {}};
        case PasteResult::NotRead: return outcome_of(Kind::NotRead);
        case PasteResult::Failed: return outcome_of(Kind::PasteFailed);
        case PasteResult::TooLate: return outcome_of(Kind::DeadlinePassed);
    }
    return outcome_of(Kind::PasteFailed);
}

// The captured application's target as a focus restore wants it.
TargetInfo captured_target(std::string bundle_id, std::string focus_token) {
    return TargetInfo{std::move(bundle_id), "", std::move(focus_token), true, false, true};
}

std::string debug_opt_bool(const std::optional<bool>& v) {
    if (!v) return "None";
    return *v ? "Some(true)" : "Some(false)";
}

// Types single-line text; when the keyboard cannot be simulated the clipboard paste takes over. Typing
// that stops part-way leaves what went out in place and pastes only the rest; when the rest cannot be
// pasted, the insertion is reported as partly typed.
InsertOutcome type_text(const std::string& text, const std::string& session_id, Clock::time_point deadline) {
    if (passed(deadline)) return outcome_of(Kind::DeadlinePassed);
    auto simulator = keyboard_input::Simulator::create();
    if (!simulator) return from_paste(paste::macos::clipboard_paste(text, deadline));
    auto typed = simulator->text(text);
    // Typing gives no sign that the application took the text, so it counts as unobservable and
    // the caller probes the focus.
    if (typed) return InsertOutcome{Kind::Pasted, PasteResult::SentUnobservable, {}};
    const auto& stop = typed.error();
    // Nothing has gone out yet, so pasting the whole text cannot duplicate any of it.
    if (stop.typed_units == 0) return from_paste(paste::macos::clipboard_paste(text, deadline));
    log_area("insert", "{} typing stopped after {} of {} UTF-16 units ({}); pasting the rest", session_id,
             stop.typed_units, stop.total_units, stop.error.message());
    if (stop.rest.empty()) return InsertOutcome{Kind::Pasted, PasteResult::SentUnobservable, {}};
    const InsertOutcome rest = from_paste(paste::macos::clipboard_paste(stop.rest, deadline));
    // Any failure from here on becomes PartlyTyped, even a passed deadline, because part of the
    // text has already landed. If 12 of 40 units went out and the paste of the other 28 comes too
    // late, the caller must not take it for an insertion that left nothing behind.
    if (rest.kind == Kind::Pasted) return rest;
    log_area("insert", "{} the rest was not pasted ({})", session_id, rest.debug());
    return outcome_of(Kind::PartlyTyped);
}

// An empty text_input compares unequal to false, so a probe that was not made or gave no answer
// adds no reason. A confirmed read needs none either, wherever the focus is.
std::optional<std::string> reason_of(const InsertOutcome& o, const std::optional<bool>& text_input) {
    switch (o.kind) {
        case Kind::Skipped: return std::nullopt;
        case Kind::Pasted:
            if (text_input == false && o.paste != PasteResult::ConfirmedRead) return "outside-text-input";
            return std::nullopt;
        case Kind::NotRead: return "not-read";
        case Kind::SecureField: return "secure-field";
        case Kind::PasteFailed: return "paste-failed";
        case Kind::NotPasted: return o.reason;
        case Kind::DeadlinePassed: return "deadline-passed";
        case Kind::PartlyTyped: return "partly-typed";
    }
    return std::nullopt;
}

}  // namespace

std::string InsertOutcome::debug() const {
    switch (kind) {
        case Kind::Skipped: return "Skipped";
        case Kind::Pasted: return fmt::format("Pasted({})", paste::result_name(paste));
        case Kind::NotRead: return "NotRead";
        case Kind::SecureField: return "SecureField";
        case Kind::PasteFailed: return "PasteFailed";
        case Kind::NotPasted: return fmt::format("NotPasted({})", debug_str(reason));
        case Kind::DeadlinePassed: return "DeadlinePassed";
        case Kind::PartlyTyped: return "PartlyTyped";
    }
    return "";
}

nlohmann::ordered_json InsertResponse::to_json() const {
    nlohmann::ordered_json j;
    j["ok"] = ok;
    j["target"] = targeting::insert_target_state(target);
    if (text_input_focused) j["textInputFocused"] = *text_input_focused;
    if (reason) j["reason"] = *reason;
    return j;
}

InsertResponse join_error_response() { return InsertResponse{false, TargetInfo::unknown(), std::nullopt, "join-error"}; }

// Runs the decision, the focus restore, the password check and the delivery in that order; go
// turns false at the first step that rules out sending the text. The outcome starts as Skipped and
// stays so when the decision neither refuses nor pastes.
InsertResponse insert_blocking(const InsertInput& in, Clock::time_point deadline) {
    const auto start = Clock::now();
    const std::string_view snapshot = in.focus_snapshot;
    // The part before ':' names the application: "notes:7" gives "notes". Without a ':' find()
    // returns npos and the whole snapshot is taken.
    const std::string captured(snapshot.substr(0, snapshot.find(':')));

    const PasteDecision decision =
        paste_decision::paste_decision(in.text, captured, in.prefer_paste, in.skip_restore, in.replace_selection);
    log_area("insert", "{} decision={}", in.session_id, decision.debug());

    InsertOutcome outcome = outcome_of(Kind::Skipped);
    std::optional<TargetInfo> bring_back;
    if (decision.kind == PasteDecision::Kind::Refuse) {
        outcome = not_pasted(std::string(paste_decision::reason_code(decision.refuse)));
    } else if (decision.kind == PasteDecision::Kind::Paste) {
        bool go = true;
        if (decision.focus == PasteFocus::RestoreCaptured) {
            // Read before the restore, since afterwards the captured application would be the
            // active one.
            if (in.restore_foreground_after_insert) bring_back = targeting::macos::get_active_target();
            auto restored = targeting::macos::restore_target(captured_target(captured, in.focus_snapshot), deadline);
            if (!restored) {
                go = false;
                if (restored.error() == targeting::TargetError::TimedOut) {
                    outcome = outcome_of(Kind::DeadlinePassed);
                } else {
                    log_area("insert", "{} not pasting: captured app not frontmost ({})", in.session_id,
                             targeting::error_text(restored.error()));
                    outcome = not_pasted("restore-failed");
                }
            }
        }
        // Checked after the restore, so that it looks at the field about to receive the text.
        if (go && targeting::macos::is_secure_field_focused(deadline)) {
            go = false;
            log_area("insert", "{} not pasting: secure password field focused", in.session_id);
            outcome = outcome_of(Kind::SecureField);
        }
        if (go) {
            const auto dispatch = Clock::now();
            outcome = decision.method == PasteMethod::Clipboard
                          ? from_paste(paste::macos::clipboard_paste(in.text, deadline))
                          : type_text(in.text, in.session_id, deadline);
            log_area("insert", "{} text_dispatched focus={} paste={} outcome={}", in.session_id,
                     fmt_duration(dispatch - start), fmt_duration(Clock::now() - dispatch), outcome.debug());
        }
    }

    // Where the focus is now, and whether the text is owed a clipboard restore at once.
    const auto probe = Clock::now();
    // Taken before bring_back is restored, so the response describes where the text went and not
    // the application returned to.
    const TargetInfo target = passed(deadline) ? TargetInfo::unknown() : targeting::macos::get_active_target();
    std::optional<bool> text_input;
    if (outcome.kind == Kind::Pasted && outcome.paste == PasteResult::SentUnobservable && !passed(deadline))
        text_input = targeting::macos::focused_text_input();
    // Skipped and Pasted leave a pending clipboard restore alone, unless the probe said that the
    // focus is outside a text input; an empty answer does not count as that.
    if ((outcome.kind != Kind::Skipped && outcome.kind != Kind::Pasted) || text_input == false)
        paste::macos::settle_pending_restore();
    // Comes after the probes, which would otherwise look at the wrong application. Its result
    // cannot change the outcome.
    if (bring_back && !passed(deadline)) (void)targeting::macos::restore_target(*bring_back, deadline);

    const auto reason = reason_of(outcome, text_input);
    log_area("insert", "{} complete outcome={} text_input_focused={} reason={} secure_input={} post_probe={} total={}",
             in.session_id, outcome.debug(), debug_opt_bool(text_input), debug_opt(reason),
             platform::keyboard::is_secure_event_input_enabled(), fmt_duration(Clock::now() - probe),
             fmt_duration(Clock::now() - start));
    // ok can be true together with a reason: an unobservable paste outside a text input gives ok,
    // textInputFocused false and "outside-text-input".
    return InsertResponse{outcome.kind == Kind::Skipped || outcome.kind == Kind::Pasted, target, text_input, reason};
}

std::string SubmitOutcome::debug() const {
    switch (kind) {
        case Kind::Refused: return fmt::format("Refused({})", paste_decision::refusal_name(refusal));
        case Kind::NotInFront: return "NotInFront";
        case Kind::DeadlinePassed: return "DeadlinePassed";
        case Kind::Pressed: return "Pressed";
        case Kind::PressFailed: return "PressFailed";
        case Kind::SecureField: return "SecureField";
    }
    return "";
}

// Gives nothing when the snapshot is absent, blank or one of the two unknown markers. A usable
// expected id takes precedence over the snapshot's own prefix: for " notes:7 " with "unknown"
// expected, the receiver is "notes" and the focus token "notes:7".
std::optional<ResolvedSubmitTarget> resolve_submit_target(const SubmitInput& in) {
    if (!in.focus_snapshot) return std::nullopt;
    const std::string_view snapshot = trim_unicode_whitespace(*in.focus_snapshot);
    if (snapshot.empty() || snapshot == "unknown" || snapshot == "focus-unknown") return std::nullopt;
    std::string receiver;
    if (in.expected_bundle_id) {
        const auto expected = trim_unicode_whitespace(*in.expected_bundle_id);
        if (!expected.empty() && expected != "unknown") receiver = std::string(expected);
    }
    if (receiver.empty()) receiver = std::string(snapshot.substr(0, snapshot.find(':')));
    return ResolvedSubmitTarget{captured_target(receiver, std::string(snapshot)), receiver, receiver};
}

// Return goes out only if the receiver is in front and its focused field is not secure. Both are
// tested after the restore and just before the key press, because the focus may have moved since
// the request.
SubmitOutcome submit_blocking(const SubmitInput& in, Clock::time_point deadline) {
    using SKind = SubmitOutcome::Kind;
    const auto resolved = resolve_submit_target(in);
    std::optional<paste_decision::SubmitReceiver> receiver;
    if (resolved) receiver = paste_decision::SubmitReceiver{resolved->captured, resolved->receiver};
    // resolved is dereferenced further down, so an empty receiver has to come back from this call
    // as Refuse.
    const SubmitDecision decision = paste_decision::submit_decision_for_receiver(receiver, in.allowed_bundle_ids);
    log_area("submit", "decision={}", decision.debug());
    if (decision.kind == SubmitDecision::Kind::Refuse) return SubmitOutcome{SKind::Refused, decision.refusal};

    std::optional<TargetInfo> bring_back;
    if (in.restore_foreground_after_submit && decision.kind == SubmitDecision::Kind::RestoreThenPress)
        bring_back = targeting::macos::get_active_target();
    // The front check below decides whether the restore worked.
    if (decision.kind == SubmitDecision::Kind::RestoreThenPress)
        (void)targeting::macos::restore_target(resolved->target, deadline);

    // Stands as the result when either time test below fails, since neither has a branch that sets
    // another kind.
    SubmitOutcome outcome{SKind::DeadlinePassed, {}};
    if (!passed(deadline)) {
        if (targeting::macos::get_active_target().bundle_id != resolved->receiver) {
            outcome.kind = SKind::NotInFront;
        } else if (targeting::macos::is_secure_field_focused(deadline)) {
            // Return in a password field (or one that cannot be seen) would send what it holds.
            outcome.kind = SKind::SecureField;
        } else if (!passed(deadline)) {
            auto simulator = keyboard_input::Simulator::create();
            // A simulator that could not be created and a click that failed both end as
            // PressFailed.
            const bool pressed = simulator && simulator->key_click(platform::keyboard::kVkReturn);
            outcome.kind = pressed ? SKind::Pressed : SKind::PressFailed;
        }
    }
    log_area("submit", "outcome={}", outcome.debug());
    // Also runs when Return was not pressed, because the restore above may already have moved the
    // focus.
    if (bring_back && !passed(deadline)) (void)targeting::macos::restore_target(*bring_back, deadline);
    return outcome;
}

}  // namespace kiv::insertion
