// The insertion target: which application (and focused element) text would go to, with the focus token
// that names this sighting of it. Written as the JSON object `InsertTargetState` by the target routes,
// the insertion reply and the text-context reply.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kiv::targeting {

struct TargetInfo {
    std::string bundle_id;     // application identifier: bundle identifier or "pid-<pid>"
    std::string process_name;  // localized name, or "Unknown App"
    std::string focus_token;   // "<bundle_id>:<unix ms when read>"
    bool is_editable = false;
    bool is_secure_field = false;
    bool selection_supported = false;

    // "unknown", "Unknown App", "unknown", all flags false.
    static TargetInfo unknown();
    friend bool operator==(const TargetInfo&, const TargetInfo&) = default;
};

enum class TargetError { TargetLost, NotEditable, SecureField, PlatformError, TimedOut };

// "target-lost", "not-editable", "secure-field", "platform-error", "timed-out".
std::string_view error_text(TargetError e);

// "<bundle_id>:<milliseconds since the Unix epoch now>" (0 for a clock before the epoch).
std::string focus_token(std::string_view bundle_id);

// {"bundleId","processName","isEditable","isSecureField","selectionSupported","focusToken"}, in that order.
nlohmann::ordered_json insert_target_state(const TargetInfo& target);

}  // namespace kiv::targeting
