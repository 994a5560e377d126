#include "platform/sim/world.hpp"

#include "platform/sim/background.hpp"
#include "platform/sim/discovery.hpp"

#include <utility>
#include <vector>

#include "support/log.hpp"

namespace kiv::platform::sim {

namespace internal {

void log_callback_panic(std::string_view what) {
    log_line("simulated platform callback panicked: {}", what);
}

int active_calls_on_this_thread(const void* key, int delta) {
    thread_local std::vector<std::pair<const void*, int>> active;
    for (auto it = active.begin(); it != active.end(); ++it) {
        if (it->first != key) continue;
        it->second += delta;
        const int now = it->second;
        if (now == 0) active.erase(it);
        return now;
    }
    if (delta > 0) active.emplace_back(key, delta);
    return delta > 0 ? delta : 0;
}

}  // namespace internal

void World::reset() {
    background().reset();  // nothing scheduled for the old desktop reaches the new one
    // A model not made yet has nothing to put back: it is made in its default state.
    if (auto* m = audio_.if_built()) m->reset();
    if (auto* m = apps_.if_built()) m->reset();
    if (auto* m = accessibility_.if_built()) m->reset();
    if (auto* m = pasteboard_.if_built()) m->reset();
    if (auto* m = keyboard_.if_built()) m->reset();
    discovery_reset();
}

nlohmann::ordered_json World::state() {
    auto devices = audio().to_json();
    auto running = apps().to_json();
    return {{"inputDevices", std::move(devices["inputDevices"])},
            {"outputDevices", std::move(devices["outputDevices"])},
            {"apps", std::move(running["apps"])},
            {"frontmost", std::move(running["frontmost"])},
            {"accessibility", accessibility().to_json()},
            {"pasteboard", pasteboard().to_json()},
            {"keyboard", keyboard().to_json()}};
}

World& world() {
    // Never destroyed: threads that outlive main (the control socket, platform callbacks) may still use it.
    static World* instance = new World();
    return *instance;
}

}  // namespace kiv::platform::sim
