// The simulated desktop's way onto the main thread: jobs queued on the main run loop through a
// run-loop source of the simulator's own, as the desktop delivers its notifications and provider calls
// there. Used by the pasteboard (promised data, finished providers) and the applications (activation
// notifications).
#pragma once

#include <functional>

namespace kiv::platform::sim {

// Runs `job` on the main thread: at once when called there, else queued on the main run loop; false
// (the job dropped) when the main run loop is not running.
bool run_on_main(std::function<void()> job);

// Runs `job` on the main thread as `run_on_main` does and waits until it has run. False, without
// running it, when the main run loop is not running. When the loop stops before the job's turn, the
// job is dropped (it will not run later either) and the call returns true.
bool run_on_main_and_wait(std::function<void()> job);

}  // namespace kiv::platform::sim
