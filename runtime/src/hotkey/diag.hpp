// The dispatch log line written for every key event that pressed, released or ignored something, and the
// tap callback's registry step that produces it: registry, silent mode, log line, hotkey events, answer.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "hotkey/events.hpp"
#include "hotkey/registry.hpp"
#include "hotkey/silent_mode.hpp"
#include "support/mutex.hpp"

namespace kiv::hotkey::diag {

// "[kiv-runtime][hotkey] pressed dictate (silenced), ignored duplicate Fn down | Fn down hw=down", or
// nothing when the unfiltered action has no events and nothing ignored. A part gets " (silenced)" when the
// filtered action holds no equal event.
std::optional<std::string> describe_dispatch(const TapAction& action, const TapAction& filtered,
                                             std::string_view hardware_text);

}  // namespace kiv::hotkey::diag

namespace kiv::hotkey {

// What the registry step needs from its surroundings; each is called on the tap thread and must not wait.
struct DispatchSinks {
    // Hands one event to the unbounded hotkey channel (a failed send is ignored by the caller's binding).
    std::function<void(HotkeyEvent)> send;
    // The foreground tracker's cached identifier; asked only while silent mode could apply.
    silent_mode::FrontmostLookup frontmost;
    // Writes one whole standard-error line; log_raw when empty.
    std::function<void(std::string_view)> log;
    // The tap's debug flag: adds the "[hotkey-debug]   → action ..." line.
    bool debug = false;
};

// One translated key event through the registry (its lock held only for `process_event`, a poisoned lock
// used anyway), then silent mode, the dispatch line and the events, in order. Answers whether the key
// event is swallowed. `hardware_text` is the tap's "{key} {down|up} hw={down|up}" for modifier changes.
bool dispatch_key_event(Mutex<Registry>& registry, silent_mode::SilentMode& silent, const KeyEvent& event,
                        std::string_view hardware_text, const DispatchSinks& sinks);

}  // namespace kiv::hotkey
