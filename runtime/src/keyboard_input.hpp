// Keyboard input simulation: typing a text as key events that carry its characters, and pressing one
// key, posted at the HID level like the paste shortcut and marked as the runtime's own events. Used by
// insertion (typing single-line text) and submission (Return).
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/keyboard.hpp"
#include "support/error.hpp"

namespace kiv::keyboard_input {

class Simulator {
public:
    // A simulator over a fresh event source; an error when the source cannot be created.
    static Result<Simulator> create();

    // Types `text` (UTF-8): key-down and key-up events with no key code of their own, each carrying up
    // to 20 UTF-16 units of the text (a surrogate pair is never split). An error when an event cannot
    // be made or posted; the events before it have been posted.
    Status text(std::string_view text);
    // Presses and releases the key with that virtual key code.
    Status key_click(std::uint16_t keycode);

private:
    explicit Simulator(platform::keyboard::EventSourceRef source) : source_(std::move(source)) {}
    Status post(platform::keyboard::KeyEvent event);
    platform::keyboard::EventSourceRef source_;
};

}  // namespace kiv::keyboard_input
