#include "targeting/target.hpp"

#include <fmt/format.h>

#include "support/time.hpp"

namespace kiv::targeting {

TargetInfo TargetInfo::unknown() { return TargetInfo{"unknown", "Unknown App", "unknown", false, false, false}; }

std::string_view error_text(TargetError e) {
    switch (e) {
        case TargetError::TargetLost: return "target-lost";
        case TargetError::NotEditable: return "not-editable";
        case TargetError::SecureField: return "secure-field";
        case TargetError::PlatformError: return "platform-error";
        case TargetError::TimedOut: return "timed-out";
    }
    return "platform-error";
}

std::string focus_token(std::string_view bundle_id) {
    const auto ms = unix_ms();
    return fmt::format("{}:{}", bundle_id, static_cast<unsigned long long>(ms < 0 ? 0 : ms));
}

nlohmann::ordered_json insert_target_state(const TargetInfo& t) {
    nlohmann::ordered_json j;
    j["bundleId"] = t.bundle_id;
    j["processName"] = t.process_name;
    j["isEditable"] = t.is_editable;
    j["isSecureField"] = t.is_secure_field;
    j["selectionSupported"] = t.selection_supported;
    j["focusToken"] = t.focus_token;
    return j;
}

}  // namespace kiv::targeting
