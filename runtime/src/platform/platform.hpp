// The platform implementation's own start and stop. Each implementation of the platform layer defines
// both, and the build links exactly one implementation; the program calls `start` before it uses any
// other platform interface and `stop` once it no longer does.
#pragma once

#include "support/error.hpp"

namespace kiv::platform {

// Brings up what the implementation needs before the program runs (its configuration from the
// environment, its helpers); an error ends the start-up.
Status start();

// Takes down what `start` brought up. Nothing when `start` was not called or failed.
void stop();

}  // namespace kiv::platform
