// The three event pumps: hotkey, hotkey-recording and keyboard-observer events from the event tap,
// written as event lines by long-lived jobs on the blocking-task pool.
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "hotkey/events.hpp"
#include "support/runtime.hpp"
#include "support/sync.hpp"

namespace kiv::event_pumps {

// Names of the bare modifier keys by index ("Fn", "LeftCommand", ... "RightControl"); "Unknown" for any
// other index.
std::string_view bare_key_name(uint8_t index);

// The event line of each value; `now_ms` is the Unix time at which the pump handles a release.
nlohmann::json hotkey_line(const hotkey::HotkeyEvent& e, int64_t now_ms);
nlohmann::json recorded_line(const hotkey::HotkeyRecordedEvent& e);
nlohmann::json keyboard_line(const hotkey::KeyboardObservedEvent& e);

// Each pump writes one line per value and returns when every sender of its channel is gone.
void run_hotkey_pump(rt::mpsc::Receiver<hotkey::HotkeyEvent> rx);
void run_recorded_pump(rt::mpsc::Receiver<hotkey::HotkeyRecordedEvent> rx);
void run_keyboard_pump(rt::mpsc::Receiver<hotkey::KeyboardObservedEvent> rx);

}  // namespace kiv::event_pumps
