#include "hotkey/registry.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "support/display.hpp"

namespace kiv::hotkey {

namespace {

uint64_t held_for(const std::optional<uint64_t>& pressed_ms, uint64_t now_ms) {
    if (!pressed_ms || *pressed_ms > now_ms) return 0;
    return now_ms - *pressed_ms;
}

bool is_bare(const registry::Entry& e, BareHotkey key) {
    const auto* bare = e.spec.as_bare();
    return bare && *bare == key;
}

template <typename... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

}  // namespace

std::string debug_string(TriggerKeycode t) { return fmt::format("TriggerKeycode({})", t.code); }

std::string debug_string(const KeyEventKind& kind) {
    return std::visit(
        Overloaded{
            [](const FlagsChanged& e) {
                return fmt::format("FlagsChanged {{ bare_key: {}, pressed: {} }}", bare_name(e.bare_key), e.pressed);
            },
            [](const KeyDown& e) {
                std::string key = e.key ? fmt::format("Some({})", variant_name(*e.key)) : std::string("None");
                return fmt::format("KeyDown {{ keycode: {}, key: {}, autorepeat: {} }}", e.keycode, key, e.autorepeat);
            },
            [](const KeyUp& e) { return fmt::format("KeyUp {{ keycode: {} }}", e.keycode); },
        },
        kind);
}

std::string debug_string(const HotkeyEvent& event) {
    return std::visit(Overloaded{
                          [](const HotkeyPressed& e) { return fmt::format("Pressed {{ id: {} }}", debug_str(e.id)); },
                          [](const HotkeyReleased& e) {
                              return fmt::format("Released {{ id: {}, duration_ms: {} }}", debug_str(e.id),
                                                 e.duration_ms);
                          },
                      },
                      event);
}

void Registry::register_hotkey(std::string id, HotkeySpec spec, bool swallow) {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), id,
                               [](const Slot& s, const std::string& k) { return s.first < k; });
    registry::Entry entry{spec, swallow, std::nullopt, std::nullopt};
    if (it != entries_.end() && it->first == id)
        it->second = std::move(entry);
    else
        entries_.insert(it, Slot{std::move(id), std::move(entry)});
}

bool Registry::unregister(std::string_view id) {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), id,
                               [](const Slot& s, std::string_view k) { return s.first < k; });
    if (it == entries_.end() || it->first != id) return false;
    entries_.erase(it);
    return true;
}

void Registry::clear() {
    entries_.clear();
    pressed_bare_ = 0;
}

bool Registry::swallowed(uint32_t keycode) const {
    return std::find(swallowed_.begin(), swallowed_.end(), keycode) != swallowed_.end();
}

bool Registry::take_swallowed(uint32_t keycode) {
    auto it = std::find(swallowed_.begin(), swallowed_.end(), keycode);
    if (it == swallowed_.end()) return false;
    *it = swallowed_.back();
    swallowed_.pop_back();
    return true;
}

TapAction Registry::process_event(const KeyEvent& event) {
    TapAction action;
    if (const auto* down = std::get_if<KeyDown>(&event.kind)) {
        if (down->autorepeat)
            key_repeat(action, down->keycode);
        else
            key_down(action, *down, event.time_ms, event.modifiers);
    } else if (const auto* up = std::get_if<KeyUp>(&event.kind)) {
        key_up(action, up->keycode, event.time_ms);
    } else {
        flags_changed(action, std::get<FlagsChanged>(event.kind), event.time_ms);
    }
    return action;
}

void Registry::key_down(TapAction& action, const KeyDown& ev, uint64_t time_ms, Modifiers modifiers) {
    // A fresh key-down ends any earlier mark of this key code.
    take_swallowed(ev.keycode);
    if (!ev.key) return;
    for (auto& [id, entry] : entries_) {
        const auto* combo = entry.spec.as_combination();
        // All 32 bits must agree, so the physical Control key (never part of a combination) blocks a match.
        if (!combo || combo->key != *ev.key || combo->modifiers.bits != modifiers.bits) continue;
        if (!entry.trigger) {
            entry.trigger = TriggerKeycode{ev.keycode};
            entry.pressed_ms = time_ms;
            action.events.emplace_back(HotkeyPressed{id});
        }
        if (entry.swallow) action.swallow = true;
    }
    if (action.swallow) swallowed_.push_back(ev.keycode);
}

void Registry::key_repeat(TapAction& action, uint32_t keycode) const {
    if (swallowed(keycode)) {
        action.swallow = true;
        return;
    }
    for (const auto& [id, entry] : entries_) {
        if (entry.swallow && entry.trigger && entry.trigger->code == keycode) {
            action.swallow = true;
            return;
        }
    }
}

void Registry::key_up(TapAction& action, uint32_t keycode, uint64_t time_ms) {
    for (auto& [id, entry] : entries_) {
        if (!entry.trigger || entry.trigger->code != keycode) continue;
        uint64_t duration = held_for(entry.pressed_ms, time_ms);
        entry.trigger.reset();
        entry.pressed_ms.reset();
        action.events.emplace_back(HotkeyReleased{id, duration});
        if (entry.swallow) action.swallow = true;
    }
    if (take_swallowed(keycode)) action.swallow = true;
}

void Registry::flags_changed(TapAction& action, FlagsChanged ev, uint64_t time_ms) {
    const BareHotkey b = ev.bare_key;
    const uint32_t bit = 1u << static_cast<unsigned>(b);
    if (bare_down(b)) {
        if (ev.pressed) {
            // A second press without a release in between.
            for (const auto& [id, entry] : entries_) {
                if (!is_bare(entry, b)) continue;
                action.ignored = std::pair{b, true};
                if (entry.swallow) action.swallow = true;
            }
            return;
        }
        pressed_bare_ &= ~bit;
    } else {
        if (!ev.pressed) {
            // A release whose press was never seen.
            for (const auto& [id, entry] : entries_)
                if (is_bare(entry, b)) action.ignored = std::pair{b, false};
            return;
        }
        pressed_bare_ |= bit;
    }

    for (auto& [id, entry] : entries_) {
        if (!is_bare(entry, b)) continue;
        if (ev.pressed) {
            entry.pressed_ms = time_ms;
            action.events.emplace_back(HotkeyPressed{id});
        } else {
            uint64_t duration = held_for(entry.pressed_ms, time_ms);
            entry.pressed_ms.reset();
            action.events.emplace_back(HotkeyReleased{id, duration});
        }
        if (entry.swallow) action.swallow = true;
    }

    // A swallowing Fn-based hotkey keeps every Fn press from the system, even before its key is pressed.
    if (b == BareHotkey::Fn && ev.pressed && !action.swallow) {
        for (const auto& [id, entry] : entries_) {
            if (!entry.swallow) continue;
            const auto* combo = entry.spec.as_combination();
            if (is_bare(entry, BareHotkey::Fn) || (combo && (combo->modifiers.bits & Modifiers::kFn))) {
                action.swallow = true;
                break;
            }
        }
    }
}

}  // namespace kiv::hotkey
