// Simulated keyboard: the event bus (taps in order, then the frontmost application) and the current
// keyboard layout. Implements platform/keyboard.hpp.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "platform/keyboard.hpp"
#include "platform/sim/callbacks.hpp"
#include "support/mutex.hpp"

namespace kiv::platform::sim {

inline constexpr const char* kUsLayoutId = "com.apple.keylayout.US";

class KeyboardModel {
public:
    KeyboardModel() = default;
    KeyboardModel(const KeyboardModel&) = delete;
    KeyboardModel& operator=(const KeyboardModel&) = delete;

    // US layout; every tap is removed.
    void reset();

    std::size_t tap_count() const { return taps_.size(); }
    // {"layout":...|null,"taps":N}.
    nlohmann::ordered_json to_json() const;

    // The platform interface (see platform/keyboard.hpp).
    std::optional<keyboard::TapId> add_event_tap(keyboard::TapCallback callback);
    void remove_event_tap(keyboard::TapId id);
    bool post_event(const keyboard::KeyEvent& event);
    std::optional<std::string> current_layout_id() const;

private:
    struct State {
        std::optional<std::string> layout_id = kUsLayoutId;
    };
    mutable Mutex<State> state_;
    CallbackList<std::monostate, keyboard::TapCallback> taps_;
};

}  // namespace kiv::platform::sim
