// Command+<key> as synthetic keyboard events (Command-V to paste, Command-C to copy), with the key code
// that types the character in the user's current keyboard layout, looked up on the main thread once per
// layout and cached. Used by the paste engines and the selection read.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace kiv::paste::shortcut::macos {

// Command-V: the layout's V, or the ANSI position.
inline constexpr char kPasteKey = 'v';
inline constexpr std::uint16_t kPasteFallbackKeycode = 9;

// Waits (up to 120 ms, never past `deadline`) for Shift, Control, Option and Command to be released,
// then posts Command down, key down, key up, Command up, each marked as the runtime's own. False when
// Accessibility is not trusted (with a log line), the deadline has passed, or the events cannot be made
// or posted. All four events are created before the first is posted, so a failure never leaves Command
// held down.
bool send_command_key(char key, std::uint16_t fallback_keycode,
                      std::optional<std::chrono::steady_clock::time_point> deadline);

// The key code to post for Command+`key`: the layout look-up on the main thread, or `fallback` when the
// main run loop does not run or nothing in the layout types the character.
std::uint16_t resolve_command_keycode(char key, std::uint16_t fallback);
// The look-up itself; must run on the main thread.
std::uint16_t resolve_keycode_on_main(char key, std::uint16_t fallback);

}  // namespace kiv::paste::shortcut::macos
