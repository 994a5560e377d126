// The registered hotkeys and the per-key-event decision of the keyboard event tap: which hotkeys are
// pressed or released by one key event, and whether that key event is kept from the focused application.
// Pure state machine: no clock, no locks, no I/O. Shared behind a mutex by the hotkey routes (register,
// unregister, clear) and the tap thread (`process_event`, one call per key event).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "hotkey/events.hpp"
#include "hotkey/keycode.hpp"
#include "hotkey/spec.hpp"

namespace kiv::hotkey {

// macOS virtual key code of the key that started a held combination.
struct TriggerKeycode {
    uint32_t code = 0;
    friend bool operator==(TriggerKeycode, TriggerKeycode) = default;
};

// "TriggerKeycode(49)"
std::string debug_string(TriggerKeycode t);

namespace registry {

struct Entry {
    HotkeySpec spec;
    bool swallow = false;
    std::optional<TriggerKeycode> trigger;  // while a combination is held
    std::optional<uint64_t> pressed_ms;     // while held, either shape
};

}  // namespace registry

// A modifier key went down or up.
struct FlagsChanged {
    BareHotkey bare_key{};
    bool pressed = false;
};
struct KeyDown {
    uint32_t keycode = 0;
    std::optional<KeyCode> key;  // absent for key codes without a name
    bool autorepeat = false;
};
struct KeyUp {
    uint32_t keycode = 0;
};
using KeyEventKind = std::variant<FlagsChanged, KeyDown, KeyUp>;

// "FlagsChanged { bare_key: Fn, pressed: true }", "KeyDown { keycode: 0, key: Some(A), autorepeat: false }",
// "KeyUp { keycode: 0 }"
std::string debug_string(const KeyEventKind& kind);

// `Pressed { id: "x" }`, `Released { id: "x", duration_ms: 12 }`
std::string debug_string(const HotkeyEvent& event);

struct KeyEvent {
    KeyEventKind kind;
    uint64_t time_ms = 0;  // milliseconds since the tap started
    Modifiers modifiers;   // only key-downs use them
};

// The decision for one key event.
struct TapAction {
    std::vector<HotkeyEvent> events;
    // Set when a modifier-key event was ignored as a repetition: (key, pressed flag).
    std::optional<std::pair<BareHotkey, bool>> ignored;
    bool swallow = false;
};

class Registry {
public:
    Registry() = default;

    // Inserts, or replaces wholesale the entry of that id (its held state is forgotten, no release is made).
    void register_hotkey(std::string id, HotkeySpec spec, bool swallow);
    // True when an entry was removed. Swallowed key codes are kept, so a pending key-up is still swallowed.
    bool unregister(std::string_view id);
    // Removes every entry and forgets the modifier keys seen down; swallowed key codes are kept.
    void clear();

    TapAction process_event(const KeyEvent& event);

    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

private:
    using Slot = std::pair<std::string, registry::Entry>;

    void key_down(TapAction& action, const KeyDown& ev, uint64_t time_ms, Modifiers modifiers);
    void key_repeat(TapAction& action, uint32_t keycode) const;
    void key_up(TapAction& action, uint32_t keycode, uint64_t time_ms);
    void flags_changed(TapAction& action, FlagsChanged ev, uint64_t time_ms);

    bool bare_down(BareHotkey key) const { return pressed_bare_ & (1u << static_cast<unsigned>(key)); }
    bool swallowed(uint32_t keycode) const;
    bool take_swallowed(uint32_t keycode);

    // Sorted by id in ascending byte order: the order one key event visits the entries in.
    std::vector<Slot> entries_;
    // Modifier keys currently down (one bit per BareHotkey), whether or not a hotkey uses them.
    uint32_t pressed_bare_ = 0;
    // Key codes whose key-down was swallowed and whose key-up has not been seen. Rarely more than one or
    // two, so a flat list beats a hash set here.
    std::vector<uint32_t> swallowed_;
};

}  // namespace kiv::hotkey
