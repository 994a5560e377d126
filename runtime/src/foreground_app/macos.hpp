// Foreground-application tracker.
#pragma once

namespace kiv::foreground_app::macos {

// One-time start of the tracker; later calls do nothing.
void init();

}  // namespace kiv::foreground_app::macos
