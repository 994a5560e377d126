// Keyboard input simulation: typing a text as key events that carry its characters, and pressing one
// key, posted at the HID level like the paste shortcut and marked as the runtime's own events. Used by
// insertion (typing single-line text) and submission (Return).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/keyboard.hpp"
#include "support/error.hpp"

namespace kiv::keyboard_input {

// Typing that stopped part-way: why, and what of the text went out and what did not. A piece counts as
// typed once its key-down has been posted: its characters go with the key-down, also when its key-up
// cannot be made or posted afterwards.
struct TypingStopped {
    Error error;
    std::size_t typed_units = 0;  // UTF-16 units of the text that went out
    std::size_t total_units = 0;  // UTF-16 units of the whole text
    std::string rest;             // the text that did not go out (UTF-8)
};

class Simulator {
public:
    // A simulator over a fresh event source; an error when the source cannot be created.
    static Result<Simulator> create();

    // Types `text` (UTF-8): key-down and key-up events with no key code of their own, each carrying up
    // to 20 UTF-16 units of the text (a surrogate pair is never split). When an event cannot be made or
    // posted, typing stops there and tells how far it got; the events before it have been posted.
    std::expected<void, TypingStopped> text(std::string_view text);
    // Presses and releases the key with that virtual key code.
    Status key_click(std::uint16_t keycode);

private:
    explicit Simulator(platform::keyboard::EventSourceRef source) : source_(std::move(source)) {}
    Status post(platform::keyboard::KeyEvent event);
    platform::keyboard::EventSourceRef source_;
};

}  // namespace kiv::keyboard_input
