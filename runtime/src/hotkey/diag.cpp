#include "hotkey/diag.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "support/log.hpp"

namespace kiv::hotkey {

namespace {

bool same_event(const HotkeyEvent& a, const HotkeyEvent& b) {
    if (a.index() != b.index()) return false;
    if (const auto* pa = std::get_if<HotkeyPressed>(&a)) return pa->id == std::get<HotkeyPressed>(b).id;
    const auto& ra = std::get<HotkeyReleased>(a);
    const auto& rb = std::get<HotkeyReleased>(b);
    return ra.id == rb.id && ra.duration_ms == rb.duration_ms;
}

}  // namespace

namespace diag {

std::optional<std::string> describe_dispatch(const TapAction& action, const TapAction& filtered,
                                             std::string_view hardware_text) {
    if (action.events.empty() && !action.ignored) return std::nullopt;
    std::string line = "[kiv-runtime][hotkey] ";
    bool first = true;
    auto part = [&](std::string text) {
        if (!first) line += ", ";
        first = false;
        line += text;
    };
    for (const auto& event : action.events) {
        bool kept = std::any_of(filtered.events.begin(), filtered.events.end(),
                                [&](const HotkeyEvent& f) { return same_event(event, f); });
        std::string_view silenced = kept ? "" : " (silenced)";
        if (const auto* p = std::get_if<HotkeyPressed>(&event))
            part(fmt::format("pressed {}{}", p->id, silenced));
        else {
            const auto& r = std::get<HotkeyReleased>(event);
            part(fmt::format("released {} {}ms{}", r.id, r.duration_ms, silenced));
        }
    }
    if (action.ignored)
        part(fmt::format("ignored duplicate {} {}", bare_name(action.ignored->first),
                         action.ignored->second ? "down" : "up"));
    if (!hardware_text.empty()) {
        line += " | ";
        line += hardware_text;
    }
    return line;
}

}  // namespace diag

bool dispatch_key_event(Mutex<Registry>& registry, silent_mode::SilentMode& silent, const KeyEvent& event,
                        std::string_view hardware_text, const DispatchSinks& sinks) {
    TapAction action;
    {
        auto guard = registry.lock();
        action = guard->process_event(event);
    }
    // Most key events touch no hotkey: nothing to filter, log or send.
    if (action.events.empty() && !action.ignored && !action.swallow && !sinks.debug) return false;

    const bool silenced = silent.is_silenced(sinks.frontmost);
    TapAction filtered = silent.apply_filter(action, silenced);

    auto log = [&](std::string_view line) {
        if (sinks.log)
            sinks.log(line);
        else
            log_raw(line);
    };
    if (auto line = diag::describe_dispatch(action, filtered, hardware_text)) log(*line);
    if (sinks.debug) {
        std::string events;
        for (const auto& e : filtered.events) {
            if (!events.empty()) events += ", ";
            events += debug_string(e);
        }
        log(fmt::format("[hotkey-debug]   \u2192 action swallow={} silenced={} events=[{}]", filtered.swallow,
                        silenced, events));
    }
    if (sinks.send)
        for (auto& e : filtered.events) sinks.send(std::move(e));
    return filtered.swallow;
}

}  // namespace kiv::hotkey
