// The simulated desktop's start and stop: the scenario named by KIV_SIM_SCENARIO is applied, then the
// control socket named by KIV_SIM_CONTROL is served.
#include "platform/platform.hpp"
#include "platform/sim/control_socket.hpp"
#include "platform/sim/scenario.hpp"

namespace kiv::platform {

Status start() {
    KIV_TRY_VOID(sim::load_scenario_from_env());
    return sim::start_control_socket_from_env();
}

void stop() { sim::stop_control_socket(); }

}  // namespace kiv::platform
