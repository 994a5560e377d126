/*
 * Decides whether the application in front silences hotkeys, and filters tap actions by that
 * answer. The route replaces the flag and list through update; is_silenced reads them, and its
 * result is passed to apply_filter, which remembers the presses it dropped. Settings and dropped
 * presses have separate mutexes that are never held together.
 */
#include "hotkey/silent_mode.hpp"

#include <mutex>

#include <fmt/format.h>

#include "support/text.hpp"

namespace kiv::hotkey::silent_mode {

void SilentMode::set_state(bool enabled, const std::vector<std::string>& identifiers) {
    TextSet set;
    for (const auto& id : identifiers) {
        auto trimmed = trim_unicode_whitespace(id);
        if (!trimmed.empty()) set.emplace(trimmed);
    }
    // The set is built before locking, so readers wait only for the swap and see flag and list
    // change together.
    std::unique_lock lock(state_mu_);
    enabled_ = enabled;
    identifiers_ = std::move(set);
}

bool SilentMode::is_silenced(const FrontmostLookup& frontmost) const {
    {
        std::shared_lock lock(state_mu_);
        if (!enabled_ || identifiers_.empty()) return false;
    }
    // An empty function counts as no known application, which is not silenced.
    std::optional<std::string> current = frontmost ? frontmost() : std::nullopt;
    if (!current) return false;
    auto trimmed = trim_unicode_whitespace(*current);
    if (trimmed.empty()) return false;
    std::shared_lock lock(state_mu_);
    // The state may have changed while the tracker was asked.
    return enabled_ && !identifiers_.empty() && identifiers_.contains(trimmed);
}

TapAction SilentMode::apply_filter(TapAction action, bool silenced) {
    if (!action.events.empty()) {
        std::unique_lock lock(silenced_mu_);
        std::vector<HotkeyEvent> kept;
        kept.reserve(action.events.size());
        for (auto& event : action.events) {
            if (auto* pressed = std::get_if<HotkeyPressed>(&event)) {
                if (silenced) {
                    // Example: "a" is pressed while silenced and its id stored; after a switch to
                    // another application its release arrives with silenced false, finds the id,
                    // and is dropped too.
                    silenced_presses_.insert(pressed->id);
                    continue;
                }
                silenced_presses_.erase(pressed->id);
            } else {
                auto& released = std::get<HotkeyReleased>(event);
                // Dropped whether or not the application is still silenced: its press was never reported.
                if (silenced_presses_.erase(released.id) > 0) continue;
            }
            kept.push_back(std::move(event));
        }
        action.events = std::move(kept);
    }
    action.swallow = action.swallow && !silenced;
    return action;
}

nlohmann::json SilentMode::update(bool enabled, const std::vector<std::string>& identifiers) {
    std::set<std::string> kept;
    for (const auto& id : identifiers)
        if (!trim_unicode_whitespace(id).empty()) kept.insert(id);
    // The logged count is of distinct untrimmed texts: "a" and " a" count as two, though set_state
    // stores one.
    set_state(enabled, std::vector<std::string>(kept.begin(), kept.end()));
    return nlohmann::json{
        {"event", "runtime-log"},
        {"level", "info"},
        {"message", fmt::format("silent mode updated: enabled={} identifiers={}", enabled, kept.size())},
    };
}

SilentMode& global() {
    static SilentMode instance;
    return instance;
}

void set_state(bool enabled, const std::vector<std::string>& identifiers) { global().set_state(enabled, identifiers); }

bool is_silenced(const FrontmostLookup& frontmost) { return global().is_silenced(frontmost); }

}  // namespace kiv::hotkey::silent_mode
