// Simulated window list and displays: windows front to back with bounds, owners and layers, on or off
// screen, desktop elements; the list can be made to fail. Implements platform/windows.hpp.
#pragma once

#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/windows.hpp"
#include "support/error.hpp"
#include "support/mutex.hpp"

namespace kiv::platform::sim {

struct SimWindow {
    // The dictionary the window list answers for this window.
    nlohmann::json info;
    bool on_screen = true;
    bool desktop_element = false;
};

class WindowsModel {
public:
    WindowsModel();
    WindowsModel(const WindowsModel&) = delete;
    WindowsModel& operator=(const WindowsModel&) = delete;

    // The default desktop: TextEdit's window over Finder's, Finder's desktop element behind them, one
    // display of 1728 x 1117 points.
    void reset();

    // Replaces the list (front to back) from the JSON of the "set_windows" operation.
    Status set_windows(const nlohmann::json& windows);
    void set_list_fails(bool fails);
    Status set_displays(const nlohmann::json& displays);
    // {"windows":[...],"displays":[...],"listFails":...}.
    nlohmann::ordered_json to_json() const;

    // The platform interface.
    std::optional<std::vector<windows::WindowInfo>> copy_window_info(std::uint32_t options) const;
    std::vector<windows::Rect> active_display_bounds() const;

private:
    struct State {
        std::vector<SimWindow> windows;
        std::vector<windows::Rect> displays;
        bool list_fails = false;
    };
    static State default_state();
    mutable Mutex<State> state_;
};

// The process-wide window list of the simulated desktop (reset with the accessibility model).
WindowsModel& windows_model();

}  // namespace kiv::platform::sim
