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
    audio_.reset();
    apps_.reset();
    accessibility_.reset();
    pasteboard_.reset();
    keyboard_.reset();
    discovery_reset();
}

nlohmann::ordered_json World::state() {
    auto audio = audio_.to_json();
    auto apps = apps_.to_json();
    return {{"inputDevices", std::move(audio["inputDevices"])},
            {"outputDevices", std::move(audio["outputDevices"])},
            {"apps", std::move(apps["apps"])},
            {"frontmost", std::move(apps["frontmost"])},
            {"accessibility", accessibility_.to_json()},
            {"pasteboard", pasteboard_.to_json()},
            {"keyboard", keyboard_.to_json()}};
}

World& world() {
    // Never destroyed: threads that outlive main (the control socket, platform callbacks) may still use it.
    static World* instance = new World();
    return *instance;
}

}  // namespace kiv::platform::sim
