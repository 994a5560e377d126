// What the control API works on, as the start-up wires it: the state slices of the route families.
// `routes.cpp` hands each route the slice it uses; copies share every handle.
#pragma once

#include "hotkey/routes.hpp"
#include "sessions/sessions.hpp"

namespace kiv {

struct AppState {
    // The session map, cancellations, input pool, data directory and phone microphone.
    sessions::State sessions;
    // The hotkey registry, the event tap's slot and the channels of its events.
    hotkey::routes::State hotkeys;
};

}  // namespace kiv
