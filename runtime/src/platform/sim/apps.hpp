// Simulated running applications: each with a pid, an optional bundle identifier and name, the element
// that has its keyboard focus, and the keys it has received; one of them is frontmost. Activating
// another application posts an activation notification to the observers. Implements platform/apps.hpp.
//
// An application may behave as an editor does: the text typed into it goes into its focused text
// element (its Accessibility text model); Command-V makes it read the pasteboard's plain text (at once,
// late, or never) and insert it; Command-C makes it copy its selection to the pasteboard (at once,
// late, or not at all); Return is recorded (as a chat input sends its message). The pasteboard reads
// and writes happen later on the simulated desktop's background thread, as another process would do
// them, not on the thread that posted the key.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/apps.hpp"
#include "platform/keyboard.hpp"
#include "platform/sim/callbacks.hpp"
#include "support/error.hpp"
#include "support/mutex.hpp"

namespace kiv::platform::sim {

// The focused element of an application (its Accessibility role and its text).
struct SimElement {
    std::string role;
    std::optional<std::string> subrole;
    std::string value;
};

// How an application reacts to the keys it receives while in front.
struct AppBehaviour {
    enum class Paste { Now, Late, Never };
    enum class Copy { Now, Late, Nothing };
    Paste paste = Paste::Now;
    std::chrono::milliseconds paste_delay{0};  // Late: how long after Command-V it reads
    Copy copy = Copy::Now;
    std::chrono::milliseconds copy_delay{0};  // Late: how long after Command-C it copies
    // Command-C with nothing selected copies the caret's whole line with its line feed.
    bool copy_line_when_empty = false;
};

// What an editor did with the keys it received.
struct AppActivity {
    int returns = 0;                  // Return presses
    int paste_requests = 0;           // Command-V presses
    std::vector<std::string> pasted;  // texts read from the pasteboard and inserted, in order
    int copies = 0;                   // selections written to the pasteboard
};

struct SimApp {
    apps::Pid pid = 0;
    std::optional<std::string> bundle_id;
    std::optional<std::string> name;
    std::optional<SimElement> focused_element;
    // Every key event that reached the application while it was in front, and the text those keys
    // typed (UTF-8; Return as a line feed, Backspace removes the last character; keys with Command or
    // Control type nothing).
    std::vector<keyboard::KeyEvent> received_keys;
    std::string received_text;
    // An editor's behaviour (none: the application only records keys) and what it did.
    std::optional<AppBehaviour> behaviour;
    AppActivity activity;
};

// An application to launch.
struct NewApp {
    std::optional<apps::Pid> pid;  // default: the next free pid from 5001
    std::optional<std::string> bundle_id;
    std::optional<std::string> name;
    std::optional<std::string> focused_role;  // a focused element with this role and an empty text
    bool activate = false;
    // A ready-made application with its Accessibility tree:
    //  "editor"    a window with a focused, editable text area "text" (AXTextArea), behaving as an editor;
    //  "password"  a window with a focused password field "password" (AXSecureTextField), as an editor;
    //  "web"       a browser window whose focused web area (AXWebArea, DOM identifier "article")
    //              has no text itself but a paragraph with `text` two levels below it.
    std::optional<std::string> kind{};
    std::string text{};  // the initial text of the kind's text element
};

// The desktop shell that started the runtime: its pid is the runtime's parent process id.
inline constexpr const char* kShellBundleId = "app.kiven.desktop";
inline constexpr const char* kShellName = "Kiven";

class AppsModel {
public:
    AppsModel();
    AppsModel(const AppsModel&) = delete;
    AppsModel& operator=(const AppsModel&) = delete;

    // Back to the default applications; every observer is removed.
    void reset();

    // Brings the first running application with that bundle identifier to the front. A change of the
    // frontmost application notifies the activation observers; activating the frontmost one does not.
    // Observers are told through the main thread's job queue (on the calling thread while the main
    // run loop is not running); both return after the observers have run.
    Status focus_app(std::string_view bundle_id);
    Status activate(apps::Pid pid);
    // Launches an application (at the back unless `activate`); answers its pid.
    Result<apps::Pid> add_app(NewApp app);
    // The application with that pid, or with that bundle identifier, or the frontmost one.
    std::optional<SimApp> find(std::optional<apps::Pid> pid, const std::optional<std::string>& bundle_id) const;
    // Forgets the keys and text an application received.
    void clear_received(apps::Pid pid);
    // No application is in front (as while the screen is locked or during a switch).
    void clear_frontmost();
    // Gives an application an editor's behaviour (nothing: it only records keys).
    Status set_behaviour(apps::Pid pid, std::optional<AppBehaviour> behaviour);
    // Notes from the background thread: an editor inserted pasted text, or copied.
    void note_pasted(apps::Pid pid, std::string text);
    void note_copied(apps::Pid pid);

    std::vector<SimApp> snapshot() const;
    std::optional<apps::Pid> frontmost_pid() const;
    // The end of a key event's way on the bus: the frontmost application receives it.
    void deliver_key(const keyboard::KeyEvent& event);
    std::size_t observer_count() const { return observers_.size(); }
    // {"apps":[...],"frontmost":{...}|null}.
    nlohmann::ordered_json to_json() const;

    // The platform interface (see platform/apps.hpp).
    std::optional<apps::RunningApplication> frontmost_application() const;
    std::optional<apps::RunningApplication> running_application(apps::Pid pid) const;
    std::vector<apps::RunningApplication> running_applications() const;
    std::optional<apps::ObserverId> add_activation_observer(apps::ActivationObserver observer);
    void remove_activation_observer(apps::ObserverId id);

private:
    struct State {
        std::vector<SimApp> apps;
        apps::Pid frontmost = 0;  // 0: none
    };
    static State default_state();

    mutable Mutex<State> state_;
    CallbackList<std::monostate, apps::ActivationObserver> observers_;
};

}  // namespace kiv::platform::sim
