// Simulated audio hardware: devices with a UID, a name, a nominal sample rate and input/output channels;
// the default input and output; the output's mute switch and virtual main volume; property listeners,
// fired when devices come and go or the defaults change. Implements platform/audio.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/audio.hpp"
#include "platform/sim/callbacks.hpp"
#include "support/error.hpp"
#include "support/mutex.hpp"

namespace kiv::platform::sim {

struct SimAudioDevice {
    audio::AudioObjectId id = audio::kAudioObjectUnknown;
    std::string uid;
    std::string name;
    double nominal_sample_rate = 48000.0;
    std::uint32_t input_channels = 0;
    std::uint32_t output_channels = 0;
    bool alive = true;
    bool has_mute = false;
    bool mute_settable = false;
    bool muted = false;
    bool has_volume = false;
    bool volume_settable = false;
    float volume = 0.0f;
};

struct NewInputDevice {
    std::string uid;
    std::string name;
    double sample_rate = 48000.0;
    std::uint32_t channels = 1;
    bool make_default = false;
};

class AudioModel {
public:
    AudioModel();
    AudioModel(const AudioModel&) = delete;
    AudioModel& operator=(const AudioModel&) = delete;

    // Back to the default hardware; every listener is removed.
    void reset();

    // Plugs in an input device and answers its object id. It becomes the default input when asked to or
    // when there was none. Listeners of the device list (and of the default input, when it changed) fire.
    Result<audio::AudioObjectId> add_input_device(NewInputDevice wanted);
    // Unplugs the input device with that UID. When it was the default input, the first remaining input
    // device becomes the default (or none). Listeners fire as for add_input_device.
    Status remove_input_device(std::string_view uid);

    std::vector<SimAudioDevice> devices_snapshot() const;
    audio::AudioObjectId default_input_id() const;
    audio::AudioObjectId default_output_id() const;
    std::size_t listener_count() const { return listeners_.size(); }
    // {"inputDevices":[...],"outputDevices":[...]}.
    nlohmann::ordered_json to_json() const;

    // The platform interface (see platform/audio.hpp).
    audio::HalResult<audio::AudioObjectId> default_input_device() const;
    audio::HalResult<audio::AudioObjectId> default_output_device() const;
    audio::HalResult<std::vector<audio::AudioObjectId>> devices() const;
    audio::HalResult<audio::AudioObjectId> device_for_uid(std::string_view uid) const;
    audio::HalResult<std::string> device_uid(audio::AudioObjectId device) const;
    audio::HalResult<std::string> device_name(audio::AudioObjectId device) const;
    audio::HalResult<bool> device_is_alive(audio::AudioObjectId device) const;
    audio::HalResult<double> nominal_sample_rate(audio::AudioObjectId device) const;
    audio::HalResult<std::vector<std::uint32_t>> stream_configuration(audio::AudioObjectId device,
                                                                      audio::Scope scope) const;
    bool has_property(audio::AudioObjectId object, const audio::PropertyAddress& address) const;
    audio::HalResult<bool> is_property_settable(audio::AudioObjectId object,
                                                const audio::PropertyAddress& address) const;
    audio::HalResult<bool> output_mute(audio::AudioObjectId device) const;
    audio::HalStatus set_output_mute(audio::AudioObjectId device, bool muted);
    audio::HalResult<float> output_volume(audio::AudioObjectId device) const;
    audio::HalStatus set_output_volume(audio::AudioObjectId device, float volume);
    audio::HalResult<audio::ListenerId> add_property_listener(audio::AudioObjectId object,
                                                              const audio::PropertyAddress& address,
                                                              audio::PropertyListener listener);
    audio::HalStatus remove_property_listener(audio::ListenerId id);

private:
    struct State {
        std::vector<SimAudioDevice> devices;
        audio::AudioObjectId default_input = audio::kAudioObjectUnknown;
        audio::AudioObjectId default_output = audio::kAudioObjectUnknown;
        audio::AudioObjectId next_id = 0;
    };
    using Change = std::pair<audio::AudioObjectId, audio::PropertyAddress>;

    static State default_state();
    static const SimAudioDevice* find(const State& s, audio::AudioObjectId id);
    static SimAudioDevice* find(State& s, audio::AudioObjectId id);
    void notify(const std::vector<Change>& changes);

    mutable Mutex<State> state_;
    CallbackList<Change, audio::PropertyListener> listeners_;
};

}  // namespace kiv::platform::sim
