// Simulated keyboard: the event bus (run-loop taps newest first, then posting-thread taps, then the
// frontmost application), the hardware key state, secure input, the current keyboard layouts with key
// translation, and the "hardware" keyboard the control operations drive. Implements
// platform/keyboard.hpp. As on the real desktop, the key state is the keyboard's own: events a process
// posts travel the bus but never press or release a key, and a process without the Accessibility grant
// cannot post at all.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/keyboard.hpp"
#include "platform/sim/callbacks.hpp"
#include "platform/sim/layouts.hpp"
#include "support/error.hpp"
#include "support/mutex.hpp"

namespace kiv::platform::sim {

// A tap that does not answer within this time is disabled (and told so) and the event passes.
inline constexpr std::chrono::milliseconds kDefaultTapTimeout{1000};

// What happened to one event on the bus.
struct PostOutcome {
    keyboard::KeyEvent event;
    bool swallowed = false;
};

// Steps of the keyboard facility that can be made to fail.
enum class KeyboardFailure { TapSource, TapEnable, EventSource, CreateEvent };

class KeyboardModel {
public:
    KeyboardModel() = default;
    KeyboardModel(const KeyboardModel&) = delete;
    KeyboardModel& operator=(const KeyboardModel&) = delete;

    // US layout, no keys down, secure input off, default tap time-out, no failures; every tap is
    // invalidated or removed.
    void reset();

    std::size_t tap_count() const;
    // {"layout":...,"asciiCapableLayout":...,"layoutData":bool,"taps":N,"secureInput":bool,
    //  "tapTimeoutMs":N,"keysDown":[...],"flags":N}.
    nlohmann::ordered_json to_json() const;

    // ---- Driving the simulated keyboard (control operations, in-process tests) ----
    // The user presses (down) or releases (up) the key with that virtual key code. Modifier keys change
    // the modifier state and post FlagsChanged (Caps Lock toggles on its press); other keys post KeyDown
    // (an auto-repeat when the key is already down) or KeyUp with the current flags and the text the
    // current layout gives. Answers the events posted.
    std::vector<PostOutcome> hardware_key(std::uint16_t keycode, bool down);
    // The user types `text` (UTF-8): each character by the key of the current layout that produces it
    // (with Shift when needed), a line feed as Return, a tab as Tab, any other character as a key event
    // carrying only that text (key code 0).
    std::vector<PostOutcome> hardware_type(std::string_view text);
    // Releases every key still down.
    std::vector<PostOutcome> release_all();

    void set_secure_input(bool on);
    // An unknown layout id is an error; nothing makes "no current layout". `layout_data` false makes the
    // current source lack kTISPropertyUnicodeKeyLayoutData.
    Status set_layout(std::optional<std::string> id, bool layout_data = true);
    Status set_ascii_capable_layout(const std::string& id);
    void set_tap_timeout(std::chrono::milliseconds timeout);
    void set_failure(KeyboardFailure step, bool fail);
    // The `n`-th keyboard event created from now on (counting from 1) cannot be created, once; 0 takes
    // a pending one back.
    void fail_nth_creation(std::uint64_t n);
    // The operating system disables every enabled run-loop tap and tells each (TapDisabledByTimeout or
    // TapDisabledByUserInput). Answers how many taps were disabled.
    std::size_t disable_taps(keyboard::EventType reason);

    // ---- The platform interface (see platform/keyboard.hpp) ----
    keyboard::EventTapRef tap_create(keyboard::EventMask mask, keyboard::TapCallback callback);
    bool tap_add_to_run_loop(const keyboard::EventTapRef& tap, RunLoop& loop);
    void tap_enable(const keyboard::EventTapRef& tap, bool enable);
    bool tap_is_enabled(const keyboard::EventTapRef& tap) const;
    void tap_invalidate(const keyboard::EventTapRef& tap);
    std::optional<keyboard::TapId> add_event_tap(keyboard::TapCallback callback);
    void remove_event_tap(keyboard::TapId id);
    keyboard::EventSourceRef event_source_create(keyboard::SourceStateId state);
    std::optional<keyboard::KeyEvent> create_keyboard_event(std::uint16_t keycode, bool key_down);
    // An event posted by some process: it travels the bus like any other but leaves the key state alone.
    PostOutcome post(const keyboard::KeyEvent& event);
    // `CGEventPost` by this process: nothing is posted without the Accessibility grant.
    std::optional<PostOutcome> post_from_process(const keyboard::KeyEvent& event);
    std::uint64_t flags_state(keyboard::SourceStateId state) const;
    bool key_state(std::uint16_t keycode) const;
    bool secure_input() const;
    keyboard::InputSourceRef current_source() const;
    keyboard::InputSourceRef ascii_capable_source() const;
    std::optional<std::string> current_layout_id() const;
    // The character the key gives in the current layout with these flags (a layout's Command layer when
    // Command is among them). With Command, a key that gives no ASCII character in the current layout
    // (a Cyrillic letter) is matched through the ASCII-capable layout, so shortcuts keep working: how an
    // application tells Command-V from other keys.
    std::optional<char16_t> character(std::uint16_t keycode, std::uint64_t flags) const;

private:
    struct State {
        std::optional<std::string> layout_id = kUsLayoutId;
        bool layout_data = true;
        std::string ascii_layout_id = kUsLayoutId;
        bool secure_input = false;
        std::chrono::milliseconds tap_timeout = kDefaultTapTimeout;
        std::set<KeyboardFailure> failures;
        std::uint64_t creations_until_failure = 0;  // 0: none pending
        std::set<std::uint16_t> keys_down;
        bool caps_lock = false;
    };
    static std::uint64_t flags_of(const State& s);
    bool failing(KeyboardFailure step) const;
    keyboard::KeyEvent hardware_event(keyboard::EventType type, std::uint16_t keycode, bool autorepeat) const;
    // The key state after a hardware event; called on the bus, before the event travels.
    void track(const keyboard::KeyEvent& event);
    PostOutcome post_hardware(const keyboard::KeyEvent& event);
    PostOutcome travel(const keyboard::KeyEvent& event, bool hardware);
    keyboard::TapAnswer deliver(const keyboard::EventTapRef& tap, const keyboard::KeyEvent& event);

    mutable Mutex<State> state_;
    // One event at a time travels the bus, in posting order.
    std::mutex bus_mu_;
    // Run-loop taps, newest first.
    mutable std::mutex taps_mu_;
    std::vector<keyboard::EventTapRef> taps_;
    CallbackList<std::monostate, keyboard::TapCallback> thread_taps_;
};

// Whether the key code is one of the modifier keys (Caps Lock included).
bool is_modifier_code(std::uint16_t code);

}  // namespace kiv::platform::sim
