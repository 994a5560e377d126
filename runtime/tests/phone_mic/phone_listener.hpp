// Test fixture of the phone-microphone listener: a phone-microphone state with the real TLS listener on
// its own runtime, configured the way the desktop shell does it, with every event line kept.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness/runtime_process.hpp"
#include "phone_mic/mod.hpp"
#include "platform/sim/discovery.hpp"
#include "support/runtime.hpp"

namespace kiv::test {

// Event lines arrive through a callback that may run on another thread than the test, so the event
// list and its read position are guarded by one mutex. The callback captures this object's
// address, so the fixture must stay where it was built.
class PhoneListener {
public:
    using json = nlohmann::json;

    explicit PhoneListener(phone_mic::Options options = {}, SessionCancellations sessions = {}) {
        kiv::platform::sim::discovery_reset();
        runtime = std::move(*rt::Runtime::build(2));
        mic.emplace(phone_mic::PhoneMic::with_options(std::move(sessions), std::move(options), [this](const json& v) {
            std::lock_guard lk(mu);
            events.push_back(v);
            cv.notify_all();
        }));
    }
    // The order matters: shutdown needs a running runtime, and the microphone state has to go
    // before the runtime it works on. The mutex and event list are members and still exist during
    // all this, so late events have somewhere to go.
    ~PhoneListener() {
        runtime->block_on(mic->shutdown());
        mic.reset();
        runtime.reset();
        kiv::platform::sim::discovery_reset();
    }

    // POST /phone-mic/config with `body` as the shell sends it; answers the listener report.
    json config(json body) {
        // Absent top-level fields take defaults, while a device without deviceId or key throws and
        // fails the test at once.
        phone_mic::ConfigInput c;
        c.enabled = body.value("enabled", false);
        c.desktopId = body.value("desktopId", "");
        c.desktopName = body.value("desktopName", "");
        if (body.contains("stateDir")) c.stateDir = body["stateDir"].get<std::string>();
        for (const auto& d : body.value("devices", json::array())) {
            phone_mic::DeviceInput in{d.at("deviceId"), phone_mic::DeviceKind::Phone, std::nullopt, d.value("name", ""),
                                      d.at("key")};
            // A kind other than "watch" leaves the device a phone.
            if (d.value("kind", "phone") == "watch") in.kind = phone_mic::DeviceKind::Watch;
            if (d.contains("parentDeviceId")) in.parentDeviceId = d["parentDeviceId"].get<std::string>();
            c.devices.push_back(std::move(in));
        }
        for (const auto& id : body.value("revokedWatchIds", json::array())) c.revokedWatchIds.push_back(id);
        auto report = runtime->block_on(mic->apply_config(std::move(c)));
        // Going through text turns the report into this fixture's own JSON type.
        return json::parse(report.dump());
    }
    // Repeated calls use the same state directory, so what one call stores there is present for
    // the next.
    json enable(json devices = json::array(), json revoked_watch_ids = json::array()) {
        return config(json{{"enabled", true}, {"stateDir", state.path()}, {"desktopId", "desk-1"},
                           {"desktopName", "My Mac"}, {"devices", devices}, {"revokedWatchIds", revoked_watch_ids}});
    }
    json status() { return json::parse(mic->status().dump()); }

    // The first event line of that name after the ones already taken.
    std::optional<json> wait_event(const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        // Lines passed over while searching count as taken. With "a" and "b" queued, waiting for
        // "b" consumes both, and a later wait for "a" needs a new one. A time-out consumes
        // everything received so far.
        std::unique_lock lk(mu);
        std::optional<json> found;
        cv.wait_for(lk, timeout, [&] {
            for (; taken < events.size(); ++taken)
                if (events[taken].value("event", "") == name) {
                    found = events[taken++];
                    return true;
                }
            return false;
        });
        return found;
    }
    // Every event line of that name so far.
    std::vector<json> events_named(const std::string& name) {
        // Searches from the beginning and leaves the read position alone, so it also finds lines
        // that wait_event has passed.
        std::lock_guard lk(mu);
        std::vector<json> out;
        for (const auto& e : events)
            if (e.value("event", "") == name) out.push_back(e);
        return out;
    }

    std::unique_ptr<rt::Runtime> runtime;
    std::optional<phone_mic::PhoneMic> mic;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<json> events;
    // Index of the first event line that wait_event has not yet looked at.
    std::size_t taken = 0;
    TempDir state;
};

}  // namespace kiv::test
