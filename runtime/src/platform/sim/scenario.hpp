// Scenario files: a JSON array of control requests, applied in order to the simulated desktop at
// start-up (the file named by KIV_SIM_SCENARIO). Format in docs/simulated-desktop.md.
#pragma once

#include <string>

#include "support/error.hpp"

namespace kiv::platform::sim {

// Applies the scenario file at `path`. The first request that fails stops the load; requests applied
// before it stay applied.
Status load_scenario_file(const std::string& path);

// Applies the file named by KIV_SIM_SCENARIO; nothing when the variable is unset or empty.
Status load_scenario_from_env();

}  // namespace kiv::platform::sim
