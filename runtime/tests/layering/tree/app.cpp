#include "platform/sim/world.hpp"
