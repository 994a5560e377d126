// Where keystrokes may land now, compared with the application the dictation was captured in: in
// place, in another application the user moved to, in the captured application once it is brought back
// from behind the shell's own window, or nowhere known. Used by the paste decision.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kiv::foreground_app {

enum class FocusPlan { InPlace, MovedAway, RestoreCaptured, Unknown };

std::string_view plan_name(FocusPlan plan);

// Whether a captured text names an application a focus restore could target: a bundle identifier
// (with a dot) or "pid-"/"hwnd-" and a number; not "", "unknown", "no-foreground" or a session's
// "focus-..." snapshot.
bool names_an_app(std::string_view text);

// The plan for `captured` given the frontmost application's identifier and the host's (the shell's).
FocusPlan focus_plan(std::string_view captured, const std::optional<std::string>& frontmost,
                     const std::optional<std::string>& host);

// The plan against the live frontmost application and the host identifier, with its "[focus]" line.
FocusPlan focus_plan_now(std::string_view captured);

}  // namespace kiv::foreground_app
