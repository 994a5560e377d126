// The time line of the simulated desktop's other processes: what a simulated application or clipboard
// tool does later, or on its own (reading the pasteboard after Command-V, copying a selection, polling
// the pasteboard), runs here, one job at a time in order of due time, on the thread "kiv-sim-apps".
// Jobs hold no lock of the world while they wait; `reset` drops every job not yet started and waits for
// a running one, so that nothing scheduled for one scenario reaches the next.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace kiv::platform::sim {

class Background {
public:
    using Clock = std::chrono::steady_clock;

    // Runs `job` once `delay` has passed (0: as soon as the jobs before it have run).
    void after(std::chrono::milliseconds delay, std::function<void()> job);
    // Drops every pending job and waits for the running one.
    void reset();
};

Background& background();

}  // namespace kiv::platform::sim
