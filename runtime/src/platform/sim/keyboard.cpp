#include "platform/sim/keyboard.hpp"
#include "platform/sim/operations.hpp"

#include "platform/sim/world.hpp"

namespace kiv::platform::sim {

using keyboard::TapAnswer;

void KeyboardModel::reset() {
    taps_.clear();
    *state_.lock() = State{};
}

nlohmann::ordered_json KeyboardModel::to_json() const {
    auto s = state_.lock();
    return {{"layout", s->layout_id ? nlohmann::ordered_json(*s->layout_id) : nlohmann::ordered_json(nullptr)},
            {"taps", taps_.size()}};
}

std::optional<keyboard::TapId> KeyboardModel::add_event_tap(keyboard::TapCallback callback) {
    // Creating a tap that may see other applications' keys needs the Accessibility grant.
    if (!callback || !world().accessibility().is_process_trusted()) return std::nullopt;
    return taps_.add({}, std::move(callback));
}

void KeyboardModel::remove_event_tap(keyboard::TapId id) { taps_.remove(id); }

bool KeyboardModel::post_event(const keyboard::KeyEvent& event) {
    bool swallowed = false;
    taps_.invoke([](const std::monostate&) { return true; },
                 [&](const keyboard::TapCallback& fn) {
                     swallowed = fn(event) == TapAnswer::Swallow;
                     return !swallowed;
                 });
    if (!swallowed) world().apps().deliver_key(event);
    return true;
}

std::optional<std::string> KeyboardModel::current_layout_id() const { return state_.lock()->layout_id; }

}  // namespace kiv::platform::sim

namespace kiv::platform::keyboard {

using sim::world;

std::optional<TapId> add_event_tap(TapCallback callback) { return world().keyboard().add_event_tap(std::move(callback)); }
void remove_event_tap(TapId id) { world().keyboard().remove_event_tap(id); }
bool post_event(const KeyEvent& event) { return world().keyboard().post_event(event); }
std::optional<std::string> current_layout_id() { return world().keyboard().current_layout_id(); }

}  // namespace kiv::platform::keyboard

namespace kiv::platform::sim {

std::span<const Operation> keyboard_operations() { return {}; }

}  // namespace kiv::platform::sim
