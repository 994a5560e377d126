// Silent mode: while an application of a configured list is in front, hotkeys are neither reported nor
// swallowed. A hotkey pressed while silenced stays silent until its release, even across an application
// switch. Written by the silent-mode route; read and filtered on the tap thread for every key event.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "hotkey/registry.hpp"

namespace kiv::hotkey::silent_mode {

// The cached frontmost application identifier (the foreground tracker's `current_identifier`); must not
// make a platform call or wait, it is asked on the tap thread.
using FrontmostLookup = std::function<std::optional<std::string>()>;

class SilentMode {
public:
    // Stores the flag and the identifiers trimmed of white space, dropping those left empty.
    void set_state(bool enabled, const std::vector<std::string>& identifiers);

    // True when enabled with a non-empty list that holds the trimmed frontmost identifier (exact,
    // case-sensitive). `frontmost` is asked only when the list could match, and with no lock held.
    bool is_silenced(const FrontmostLookup& frontmost) const;

    // Drops presses made while silenced and the releases that belong to them; a silenced action never
    // swallows. An unsilenced press clears a pending suppression of the same id, so a release that was
    // missed (hotkey removed while held) cannot swallow a later one.
    TapAction apply_filter(TapAction action, bool silenced);

    // The silent-mode route's work: keeps the identifiers that are not blank (a set of the texts as
    // received, so duplicates collapse), stores the state and gives the "runtime-log" event to write:
    // {"event":"runtime-log","level":"info","message":"silent mode updated: enabled=true identifiers=2"}.
    nlohmann::json update(bool enabled, const std::vector<std::string>& identifiers);

private:
    // Lets the tap thread look up a std::string_view without building a string.
    struct TextHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

    mutable std::shared_mutex state_mu_;
    bool enabled_ = false;
    TextSet identifiers_;

    std::shared_mutex silenced_mu_;
    // Ids whose press was suppressed and whose release has not been seen yet.
    std::unordered_set<std::string> silenced_presses_;
};

// The process-wide silent mode (disabled, no identifiers at start) and the same operations on it.
SilentMode& global();
void set_state(bool enabled, const std::vector<std::string>& identifiers);
bool is_silenced(const FrontmostLookup& frontmost);

}  // namespace kiv::hotkey::silent_mode
