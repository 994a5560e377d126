// Simulated Accessibility: the trust flag, the process-wide messaging time-out, and one element tree per
// application. Each tree holds windows and controls with roles, subroles, identifiers and children;
// text elements are live text models (UTF-16 exact, with a selection range) that the simulated
// applications edit and that attribute and parameterised reads see at once. Every read can be made to
// fail per element and attribute; an application can answer late or hang (a call then ends with
// kAXErrorCannotComplete once the element's messaging time-out, or else the process-wide one, has
// passed); secure fields hide their text; an application can show no tree until "AXManualAccessibility"
// is set on it; the focused application can differ from the frontmost one. Implements
// platform/accessibility.hpp.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/accessibility.hpp"
#include "support/error.hpp"
#include "support/mutex.hpp"

namespace kiv::platform::sim {

// One element of an application's tree.
struct SimAxNode {
    std::string role;
    std::optional<std::string> subrole;
    std::optional<std::string> identifier;
    std::optional<std::string> title;
    // Text elements: the live text model and its selection (UTF-16 units; length 0 is a caret).
    std::optional<std::u16string> text;
    accessibility::AxRange selection;
    // "AXEditable": unsupported when not set.
    std::optional<bool> editable;
    // Attributes that report settable; when not set, text inputs report AXValue, AXSelectedText and
    // AXSelectedTextRange settable unless "AXEditable" is false.
    std::optional<std::vector<std::string>> settable;
    std::map<std::string, std::int32_t> settable_errors;
    // Action names; `actions_value` replaces the whole answer (for a value that is not an array).
    std::vector<std::string> actions;
    std::optional<std::int32_t> actions_error;
    std::optional<accessibility::AxValue> actions_value;
    // Per-attribute answers that replace the modelled ones: an error code (0: success without a value)
    // or a value. Parameterised attributes ("AXStringForRange", ...) use the same error table.
    std::map<std::string, std::int32_t> errors;
    std::map<std::string, accessibility::AxValue> attributes;
    std::vector<std::uint64_t> children;
    std::uint64_t parent = 0;  // 0: the application element
};

class AccessibilityModel {
public:
    AccessibilityModel();
    AccessibilityModel(const AccessibilityModel&) = delete;
    AccessibilityModel& operator=(const AccessibilityModel&) = delete;

    // Trusted, no process-wide time-out set, the default trees (TextEdit's focused text area, an
    // unfocused Finder window), the focused application following the frontmost one. Also resets the
    // window list and the script runner stand-in.
    void reset();

    void set_trusted(bool trusted);
    // Seconds, or nothing while the platform default applies.
    std::optional<float> global_messaging_timeout() const;
    // {"trusted":...,"messagingTimeout":...|null,"focusedApplication":...,"trees":[...]}.
    nlohmann::ordered_json to_json() const;

    // Scenario control. A tree is given as JSON (see docs/simulated-desktop.md, "ax_set_tree").
    Status set_tree(accessibility::Pid pid, const nlohmann::json& windows);
    Status configure_app(accessibility::Pid pid, const nlohmann::json& config);
    // Focuses the element with that identifier (nothing: no focused element).
    Status focus(accessibility::Pid pid, const std::optional<std::string>& identifier);
    // Replaces the text and/or selection of an element (default: the focused one).
    Status set_text(accessibility::Pid pid, const std::optional<std::string>& identifier,
                    const std::optional<std::u16string>& text, const std::optional<accessibility::AxRange>& selection);
    Status update_node(accessibility::Pid pid, const std::string& identifier, const nlohmann::json& patch);
    // The focused application: a pid, none, or (follow = true) whatever is frontmost.
    void set_focused_application(std::optional<accessibility::Pid> pid, bool follow_frontmost);
    // {"role":...,"identifier":...,"text":...,"selection":[loc,len]} of an element (default: focused).
    Result<nlohmann::ordered_json> text_json(accessibility::Pid pid, const std::optional<std::string>& identifier) const;
    // How often "AXManualAccessibility" was set on the application.
    int manual_accessibility_requests(accessibility::Pid pid) const;

    // Live text of the focused element, for the simulated applications: the text, the selected text,
    // and typing or pasting into it (replaces the selection, the caret ends after the new text).
    std::optional<std::u16string> focused_text(accessibility::Pid pid) const;
    std::optional<std::u16string> focused_selected_text(accessibility::Pid pid) const;
    bool insert_into_focused(accessibility::Pid pid, std::u16string_view text);

    // The platform interface (see platform/accessibility.hpp).
    bool is_process_trusted() const;
    std::optional<accessibility::Element> create_system_wide() const;
    std::optional<accessibility::Element> create_application(accessibility::Pid pid) const;
    accessibility::AxError set_messaging_timeout(const accessibility::Element& element, float seconds);
    accessibility::AxResult<std::optional<accessibility::AxValue>> copy_attribute_value(
        const accessibility::Element& element, std::string_view attribute);
    accessibility::AxResult<std::optional<accessibility::AxValue>> copy_parameterized_attribute_value(
        const accessibility::Element& element, std::string_view attribute, const accessibility::AxValue& parameter);
    accessibility::AxError set_attribute_value(const accessibility::Element& element, std::string_view attribute,
                                               const accessibility::AxValue& value);
    accessibility::AxResult<bool> is_attribute_settable(const accessibility::Element& element,
                                                        std::string_view attribute);
    accessibility::AxResult<std::optional<accessibility::AxValue>> copy_action_names(
        const accessibility::Element& element);
    accessibility::AxResult<accessibility::Pid> get_pid(const accessibility::Element& element);

    struct AppTree {
        std::map<std::uint64_t, SimAxNode> nodes;
        std::vector<std::uint64_t> windows;
        std::optional<std::uint64_t> focused;
        bool requires_manual = false;
        bool manual_set = false;
        int manual_requests = 0;
        std::optional<double> latency_seconds;
        bool hang = false;
        std::map<std::string, std::int32_t> app_errors;
    };
    struct State {
        bool trusted = true;
        std::optional<float> global_timeout;
        std::map<accessibility::Pid, AppTree> trees;
        bool focus_follows_frontmost = true;
        std::optional<accessibility::Pid> focused_app;
        std::uint64_t next_node = 1;
    };

private:
    // Waits out the application's latency; CannotComplete when it exceeds the element's time-out.
    accessibility::AxError answer_delay(const accessibility::Element& element) const;

    mutable Mutex<State> state_;
};

}  // namespace kiv::platform::sim
