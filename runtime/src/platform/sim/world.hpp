// The simulated desktop: one process-wide world holding the models of every simulated platform facility.
// The platform interfaces (platform/*.hpp) are served from it; in-process tests and the control socket
// drive it directly. Each model guards its own state; the world can be put back to the default desktop.
// Each model is made on its first use (a program that only lists audio devices never builds the
// applications, their accessibility trees or the keyboard).
//
// Default desktop: one default microphone ("Built-in Microphone", uid "BuiltInMicrophoneDevice",
// 48000 Hz, 1 channel), one output device ("Built-in Output", volume 0.5, not muted), Finder running and
// TextEdit (pid 4242) in front with a focused text area, Accessibility granted, the US layout, an empty
// pasteboard.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/sim/accessibility.hpp"
#include "platform/sim/apps.hpp"
#include "platform/sim/audio.hpp"
#include "platform/sim/keyboard.hpp"
#include "platform/sim/pasteboard.hpp"

namespace kiv::platform::sim {

// A model made, in its default state, by whichever thread first asks for it.
template <class Model>
class BuiltOnFirstUse {
public:
    Model& get() {
        std::call_once(once_, [this] {
            model_.emplace();
            built_.store(true, std::memory_order_release);
        });
        return *model_;
    }
    // The model when it has been made; nothing otherwise (it would be made in its default state).
    Model* if_built() { return built_.load(std::memory_order_acquire) ? &*model_ : nullptr; }

private:
    std::once_flag once_;
    std::optional<Model> model_;
    std::atomic<bool> built_{false};
};

class World {
public:
    World() = default;
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    // Back to the default desktop. Every listener, observer and tap registered with the world is removed
    // (waiting for calls still running on other threads).
    void reset();

    AudioModel& audio() { return audio_.get(); }
    AppsModel& apps() { return apps_.get(); }
    AccessibilityModel& accessibility() { return accessibility_.get(); }
    PasteboardModel& pasteboard() { return pasteboard_.get(); }
    KeyboardModel& keyboard() { return keyboard_.get(); }

    // Everything the world holds, as the control socket's "state" reports it.
    nlohmann::ordered_json state();

private:
    BuiltOnFirstUse<AudioModel> audio_;
    BuiltOnFirstUse<AppsModel> apps_;
    BuiltOnFirstUse<AccessibilityModel> accessibility_;
    BuiltOnFirstUse<PasteboardModel> pasteboard_;
    BuiltOnFirstUse<KeyboardModel> keyboard_;
};

// The process-wide simulated desktop.
World& world();

}  // namespace kiv::platform::sim
