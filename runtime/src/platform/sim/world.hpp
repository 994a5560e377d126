// The simulated desktop: one process-wide world holding the models of every simulated platform facility.
// The platform interfaces (platform/*.hpp) are served from it; in-process tests and the control socket
// drive it directly. Each model guards its own state; the world can be put back to the default desktop.
//
// Default desktop: one default microphone ("Built-in Microphone", uid "BuiltInMicrophoneDevice",
// 48000 Hz, 1 channel), one output device ("Built-in Output", volume 0.5, not muted), Finder running and
// TextEdit (pid 4242) in front with a focused text area, Accessibility granted, the US layout, an empty
// pasteboard.
#pragma once

#include <nlohmann/json.hpp>

#include "platform/sim/accessibility.hpp"
#include "platform/sim/apps.hpp"
#include "platform/sim/audio.hpp"
#include "platform/sim/keyboard.hpp"
#include "platform/sim/pasteboard.hpp"

namespace kiv::platform::sim {

class World {
public:
    World() = default;
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    // Back to the default desktop. Every listener, observer and tap registered with the world is removed
    // (waiting for calls still running on other threads).
    void reset();

    AudioModel& audio() { return audio_; }
    AppsModel& apps() { return apps_; }
    AccessibilityModel& accessibility() { return accessibility_; }
    PasteboardModel& pasteboard() { return pasteboard_; }
    KeyboardModel& keyboard() { return keyboard_; }

    // Everything the world holds, as the control socket's "state" reports it.
    nlohmann::ordered_json state();

private:
    AudioModel audio_;
    AppsModel apps_;
    AccessibilityModel accessibility_;
    PasteboardModel pasteboard_;
    KeyboardModel keyboard_;
};

// The process-wide simulated desktop.
World& world();

}  // namespace kiv::platform::sim
