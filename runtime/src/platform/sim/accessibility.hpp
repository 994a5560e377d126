// Simulated Accessibility: whether the process is trusted, and the process-wide messaging time-out set
// through the system-wide element. Implements platform/accessibility.hpp.
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

#include "platform/accessibility.hpp"
#include "support/mutex.hpp"

namespace kiv::platform::sim {

class AccessibilityModel {
public:
    AccessibilityModel() = default;
    AccessibilityModel(const AccessibilityModel&) = delete;
    AccessibilityModel& operator=(const AccessibilityModel&) = delete;

    // Trusted, no process-wide time-out set.
    void reset();

    void set_trusted(bool trusted);
    // Seconds, or nothing while the platform default applies.
    std::optional<float> global_messaging_timeout() const;
    // {"trusted":...,"messagingTimeout":...|null}.
    nlohmann::ordered_json to_json() const;

    // The platform interface (see platform/accessibility.hpp).
    bool is_process_trusted() const;
    std::optional<accessibility::Element> create_system_wide() const;
    std::optional<accessibility::Element> create_application(accessibility::Pid pid) const;
    accessibility::AxError set_messaging_timeout(const accessibility::Element& element, float seconds);

private:
    struct State {
        bool trusted = true;
        std::optional<float> global_timeout;
    };
    mutable Mutex<State> state_;
};

}  // namespace kiv::platform::sim
