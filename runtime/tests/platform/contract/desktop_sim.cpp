// The contract suites' desktop on the simulated desktop.
#include <stdexcept>
#include <utility>

#include "platform/contract/desktop.hpp"
#include "platform/sim/world.hpp"

namespace kiv::test::desktop {

namespace sim = platform::sim;

// The functions here all act on the one shared world, so a reset affects whatever an earlier test
// did through them.
void reset() { sim::world().reset(); }

// Fields of the new application other than its id and name keep their defaults. Failure is thrown,
// since the function returns a plain pid; GoogleTest reports the exception as a failure of the
// running test.
platform::apps::Pid launch(const std::string& bundle_id, const std::string& name) {
    sim::NewApp app;
    app.bundle_id = bundle_id;
    app.name = name;
    auto pid = sim::world().apps().add_app(std::move(app));
    if (!pid) throw std::runtime_error("launch: " + pid.error().message());
    return *pid;
}

void bring_to_front(platform::apps::Pid pid) {
    if (auto done = sim::world().apps().activate(pid); !done)
        throw std::runtime_error("bring_to_front: " + done.error().message());
}

void set_trusted(bool trusted) { sim::world().accessibility().set_trusted(trusted); }

void set_secure_input(bool on) { sim::world().keyboard().set_secure_input(on); }

void press_key(std::uint16_t keycode, bool down) { sim::world().keyboard().hardware_key(keycode, down); }

// The device is added first because its sound source is then attached by UID. Without the second
// step the microphone would not have the tone that the stream and unit tests wait for.
void plug_in_microphone(const std::string& uid, const std::string& name, bool make_default) {
    auto& audio = sim::world().audio();
    if (auto added = audio.add_input_device(sim::NewInputDevice{.uid = uid, .name = name, .make_default = make_default});
        !added)
        throw std::runtime_error("plug_in_microphone: " + added.error().message());
    if (auto set = audio.set_source(uid, sim::AudioSource{.kind = sim::AudioSource::Kind::Tone}); !set)
        throw std::runtime_error("plug_in_microphone: " + set.error().message());
}

}  // namespace kiv::test::desktop
