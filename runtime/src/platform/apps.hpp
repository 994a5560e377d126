// Running applications and the workspace, in the shape of NSWorkspace and NSRunningApplication:
// looking up an application by process id, the frontmost application, and activation notifications.
// Used by the foreground-application tracker and the targeting code.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kiv::platform::apps {

using Pid = std::int32_t;

// A snapshot of one running application. Both texts are optional as on the platform: an application
// may have no bundle identifier and no localized name.
struct RunningApplication {
    Pid pid = 0;
    std::optional<std::string> bundle_identifier;
    std::optional<std::string> localized_name;
    friend bool operator==(const RunningApplication&, const RunningApplication&) = default;
};

// `frontmostApplication` of the shared workspace.
std::optional<RunningApplication> frontmost_application();
// `runningApplicationWithProcessIdentifier:`.
std::optional<RunningApplication> running_application(Pid pid);
// `runningApplications`, in launch order.
std::vector<RunningApplication> running_applications();

// NSWorkspaceDidActivateApplicationNotification. `application` is the userInfo entry
// "NSWorkspaceApplicationKey", which a notification may lack.
struct ActivationNotification {
    std::optional<RunningApplication> application;
};
using ActivationObserver = std::function<void(const ActivationNotification&)>;
using ObserverId = std::uint64_t;

// Registers with the workspace's notification centre; nothing when there is no notification centre.
// Once remove_activation_observer has returned the observer is not running and will not run again
// (unless removed from inside its own call).
std::optional<ObserverId> add_activation_observer(ActivationObserver observer);
void remove_activation_observer(ObserverId id);

}  // namespace kiv::platform::apps
