// The last step of a dictation: putting the final text into the application the user dictated for
// (typed when it is one line, else through the clipboard paste), and pressing Return there on request.
// Both workers block (focus restore, Accessibility probes, typing, the paste with its observation) and
// run on the blocking pool for POST /insert and POST /submit; every step that could outlive the
// request's deadline tests it first or passes it on.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "paste/mod.hpp"
#include "paste_decision.hpp"
#include "targeting/target.hpp"

namespace kiv::insertion {

using Clock = std::chrono::steady_clock;

// How long an insertion or a submission may take from its request.
inline constexpr std::chrono::seconds kDeadline{8};

struct InsertInput {
    std::string text;
    std::string focus_snapshot;  // focus token of the dictation's target; its part before ':' is the app
    std::string session_id;      // for log lines only
    bool skip_restore = false;
    bool prefer_paste = false;
    bool restore_foreground_after_insert = false;
    bool replace_selection = false;
};

struct InsertOutcome {
    // PartlyTyped: typing stopped part-way and the rest could not be pasted; only the typed part landed.
    enum class Kind { Skipped, Pasted, NotRead, SecureField, PasteFailed, NotPasted, DeadlinePassed, PartlyTyped };
    Kind kind = Kind::Skipped;
    paste::PasteResult paste = paste::PasteResult::SentUnobservable;  // Pasted
    std::string reason;                                              // NotPasted

    // "Skipped", "Pasted(ConfirmedRead)", "NotPasted(\"restore-failed\")", ...
    std::string debug() const;
};

struct InsertResponse {
    bool ok = false;
    targeting::TargetInfo target;
    std::optional<bool> text_input_focused;
    std::optional<std::string> reason;

    // {"ok","target", then "textInputFocused" and "reason" when present}.
    nlohmann::ordered_json to_json() const;
};

InsertResponse insert_blocking(const InsertInput& input, Clock::time_point deadline);
// The answer when the worker itself failed.
InsertResponse join_error_response();

struct SubmitInput {
    std::vector<std::string> allowed_bundle_ids;
    std::optional<std::string> focus_snapshot;
    std::optional<std::string> expected_bundle_id;
    bool restore_foreground_after_submit = false;
};

struct SubmitOutcome {
    // SecureField: the receiver's focused field is a password field, or it did not answer.
    enum class Kind { Refused, NotInFront, DeadlinePassed, Pressed, PressFailed, SecureField };
    Kind kind = Kind::Refused;
    paste_decision::SubmitRefusal refusal = paste_decision::SubmitRefusal::ReceiverUnknown;  // Refused

    // "Refused(NotAllowed)", "NotInFront", "Pressed", ...
    std::string debug() const;
    // "ok": neither the deadline passed nor the key press failed; "submitted": Return was pressed.
    bool ok() const { return kind != Kind::DeadlinePassed && kind != Kind::PressFailed; }
    bool submitted() const { return kind == Kind::Pressed; }
};

// The application that should receive Return, as the request names it.
struct ResolvedSubmitTarget {
    targeting::TargetInfo target;
    std::string captured;
    std::string receiver;
};

std::optional<ResolvedSubmitTarget> resolve_submit_target(const SubmitInput& input);
SubmitOutcome submit_blocking(const SubmitInput& input, Clock::time_point deadline);

}  // namespace kiv::insertion
