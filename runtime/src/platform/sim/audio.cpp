#include "platform/sim/audio.hpp"
#include "platform/sim/operations.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/sim/world.hpp"

namespace kiv::platform::sim {

using audio::AudioObjectId;
using audio::HalResult;
using audio::HalStatus;
using audio::PropertyAddress;
using audio::Scope;
using audio::Selector;

namespace {

constexpr AudioObjectId kFirstDeviceId = 41;

// A float printed the way a person reads it (0.4, not 0.4000000059604645).
double shortest(float v) { return std::strtod(fmt::format("{}", v).c_str(), nullptr); }

}  // namespace

AudioModel::AudioModel() : state_(default_state()) {}

AudioModel::State AudioModel::default_state() {
    State s;
    s.next_id = kFirstDeviceId;
    SimAudioDevice mic;
    mic.id = s.next_id++;
    mic.uid = "BuiltInMicrophoneDevice";
    mic.name = "Built-in Microphone";
    mic.nominal_sample_rate = 48000.0;
    mic.input_channels = 1;
    s.devices.push_back(mic);
    s.default_input = mic.id;

    SimAudioDevice out;
    out.id = s.next_id++;
    out.uid = "BuiltInSpeakerDevice";
    out.name = "Built-in Output";
    out.nominal_sample_rate = 48000.0;
    out.output_channels = 2;
    out.has_mute = out.mute_settable = true;
    out.has_volume = out.volume_settable = true;
    out.volume = 0.5f;
    s.devices.push_back(out);
    s.default_output = out.id;
    return s;
}

void AudioModel::reset() {
    listeners_.clear();
    *state_.lock() = default_state();
}

const SimAudioDevice* AudioModel::find(const State& s, AudioObjectId id) {
    for (const auto& d : s.devices)
        if (d.id == id) return &d;
    return nullptr;
}

SimAudioDevice* AudioModel::find(State& s, AudioObjectId id) {
    for (auto& d : s.devices)
        if (d.id == id) return &d;
    return nullptr;
}

void AudioModel::notify(const std::vector<Change>& changes) {
    for (const auto& [object, address] : changes) {
        listeners_.invoke(
            [&](const Change& key) {
                return key.first == object && key.second.selector == address.selector &&
                       key.second.scope == address.scope;
            },
            [&](const audio::PropertyListener& fn) {
                fn(object, address);
                return true;
            });
    }
}

Result<AudioObjectId> AudioModel::add_input_device(NewInputDevice wanted) {
    if (wanted.uid.empty()) return fail("an input device needs a non-empty uid");
    if (wanted.channels == 0 || wanted.channels > 64) return failf("channels must be 1 to 64, not {}", wanted.channels);
    if (!std::isfinite(wanted.sample_rate) || wanted.sample_rate <= 0.0 || wanted.sample_rate > 1e6)
        return failf("sample rate must be above 0 and at most 1000000, not {}", wanted.sample_rate);
    std::vector<Change> changes;
    AudioObjectId id;
    {
        auto s = state_.lock();
        for (const auto& d : s->devices)
            if (d.uid == wanted.uid) return failf("a device with uid \"{}\" already exists", wanted.uid);
        SimAudioDevice dev;
        dev.id = id = s->next_id++;
        dev.uid = std::move(wanted.uid);
        dev.name = std::move(wanted.name);
        dev.nominal_sample_rate = wanted.sample_rate;
        dev.input_channels = wanted.channels;
        s->devices.push_back(std::move(dev));
        changes.push_back({audio::kAudioObjectSystemObject, {Selector::Devices}});
        if (wanted.make_default || s->default_input == audio::kAudioObjectUnknown) {
            s->default_input = id;
            changes.push_back({audio::kAudioObjectSystemObject, {Selector::DefaultInputDevice}});
        }
    }
    notify(changes);
    return id;
}

Status AudioModel::remove_input_device(std::string_view uid) {
    std::vector<Change> changes;
    {
        auto s = state_.lock();
        auto it = std::find_if(s->devices.begin(), s->devices.end(),
                               [&](const SimAudioDevice& d) { return d.uid == uid && d.input_channels > 0; });
        if (it == s->devices.end()) return failf("no input device with uid \"{}\"", uid);
        const AudioObjectId gone = it->id;
        s->devices.erase(it);
        changes.push_back({audio::kAudioObjectSystemObject, {Selector::Devices}});
        if (s->default_input == gone) {
            s->default_input = audio::kAudioObjectUnknown;
            for (const auto& d : s->devices)
                if (d.input_channels > 0) {
                    s->default_input = d.id;
                    break;
                }
            changes.push_back({audio::kAudioObjectSystemObject, {Selector::DefaultInputDevice}});
        }
    }
    notify(changes);
    return {};
}

std::vector<SimAudioDevice> AudioModel::devices_snapshot() const { return state_.lock()->devices; }
AudioObjectId AudioModel::default_input_id() const { return state_.lock()->default_input; }
AudioObjectId AudioModel::default_output_id() const { return state_.lock()->default_output; }

nlohmann::ordered_json AudioModel::to_json() const {
    auto s = state_.lock();
    auto inputs = nlohmann::ordered_json::array();
    auto outputs = nlohmann::ordered_json::array();
    for (const auto& d : s->devices) {
        if (d.input_channels > 0) {
            inputs.push_back({{"id", d.id},
                              {"uid", d.uid},
                              {"name", d.name},
                              {"sampleRate", d.nominal_sample_rate},
                              {"channels", d.input_channels},
                              {"isDefault", d.id == s->default_input}});
        }
        if (d.output_channels > 0) {
            outputs.push_back({{"id", d.id},
                               {"uid", d.uid},
                               {"name", d.name},
                               {"sampleRate", d.nominal_sample_rate},
                               {"channels", d.output_channels},
                               {"isDefault", d.id == s->default_output},
                               {"volume", d.has_volume ? nlohmann::ordered_json(shortest(d.volume)) : nullptr},
                               {"muted", d.has_mute ? nlohmann::ordered_json(d.muted) : nullptr}});
        }
    }
    return {{"inputDevices", std::move(inputs)}, {"outputDevices", std::move(outputs)}};
}

HalResult<AudioObjectId> AudioModel::default_input_device() const { return state_.lock()->default_input; }
HalResult<AudioObjectId> AudioModel::default_output_device() const { return state_.lock()->default_output; }

HalResult<std::vector<AudioObjectId>> AudioModel::devices() const {
    auto s = state_.lock();
    std::vector<AudioObjectId> ids;
    for (const auto& d : s->devices) ids.push_back(d.id);
    return ids;
}

HalResult<AudioObjectId> AudioModel::device_for_uid(std::string_view uid) const {
    auto s = state_.lock();
    for (const auto& d : s->devices)
        if (d.uid == uid) return d.id;
    return audio::kAudioObjectUnknown;
}

HalResult<std::string> AudioModel::device_uid(AudioObjectId device) const {
    auto s = state_.lock();
    const auto* d = find(*s, device);
    if (!d) return std::unexpected(audio::kAudioHardwareBadObjectError);
    return d->uid;
}

HalResult<std::string> AudioModel::device_name(AudioObjectId device) const {
    auto s = state_.lock();
    const auto* d = find(*s, device);
    if (!d) return std::unexpected(audio::kAudioHardwareBadObjectError);
    return d->name;
}

HalResult<bool> AudioModel::device_is_alive(AudioObjectId device) const {
    auto s = state_.lock();
    const auto* d = find(*s, device);
    if (!d) return std::unexpected(audio::kAudioHardwareBadObjectError);
    return d->alive;
}

HalResult<double> AudioModel::nominal_sample_rate(AudioObjectId device) const {
    auto s = state_.lock();
    const auto* d = find(*s, device);
    if (!d) return std::unexpected(audio::kAudioHardwareBadObjectError);
    return d->nominal_sample_rate;
}

HalResult<std::vector<std::uint32_t>> AudioModel::stream_configuration(AudioObjectId device, Scope scope) const {
    auto s = state_.lock();
    const auto* d = find(*s, device);
    if (!d) return std::unexpected(audio::kAudioHardwareBadObjectError);
    const std::uint32_t channels = scope == Scope::Input    ? d->input_channels
                                   : scope == Scope::Output ? d->output_channels
                                                            : 0;
    if (channels == 0) return std::vector<std::uint32_t>{};
    return std::vector<std::uint32_t>{channels};
}

bool AudioModel::has_property(AudioObjectId object, const PropertyAddress& address) const {
    auto s = state_.lock();
    if (object == audio::kAudioObjectSystemObject) {
        switch (address.selector) {
            case Selector::Devices:
            case Selector::DefaultInputDevice:
            case Selector::DefaultOutputDevice:
            case Selector::TranslateUidToDevice:
                return true;
            default:
                return false;
        }
    }
    const auto* d = find(*s, object);
    if (!d) return false;
    switch (address.selector) {
        case Selector::DeviceUid:
        case Selector::Name:
        case Selector::DeviceIsAlive:
        case Selector::NominalSampleRate:
        case Selector::StreamConfiguration:
            return true;
        case Selector::Mute:
            return address.scope == Scope::Output && d->output_channels > 0 && d->has_mute;
        case Selector::VirtualMainVolume:
            return address.scope == Scope::Output && d->output_channels > 0 && d->has_volume;
        default:
            return false;
    }
}

HalResult<bool> AudioModel::is_property_settable(AudioObjectId object, const PropertyAddress& address) const {
    if (!has_property(object, address)) return std::unexpected(audio::kAudioHardwareUnknownPropertyError);
    auto s = state_.lock();
    const auto* d = find(*s, object);
    if (d == nullptr) return false;  // system object: nothing settable through this interface
    switch (address.selector) {
        case Selector::Mute:
            return d->mute_settable;
        case Selector::VirtualMainVolume:
            return d->volume_settable;
        default:
            return false;
    }
}

HalResult<bool> AudioModel::output_mute(AudioObjectId device) const {
    auto s = state_.lock();
    const auto* d = find(*s, device);
    if (!d) return std::unexpected(audio::kAudioHardwareBadObjectError);
    if (d->output_channels == 0 || !d->has_mute) return std::unexpected(audio::kAudioHardwareUnknownPropertyError);
    return d->muted;
}

HalStatus AudioModel::set_output_mute(AudioObjectId device, bool muted) {
    auto s = state_.lock();
    auto* d = find(*s, device);
    if (!d) return std::unexpected(audio::kAudioHardwareBadObjectError);
    if (d->output_channels == 0 || !d->has_mute) return std::unexpected(audio::kAudioHardwareUnknownPropertyError);
    if (!d->mute_settable) return std::unexpected(audio::kAudioHardwareIllegalOperationError);
    d->muted = muted;
    return {};
}

HalResult<float> AudioModel::output_volume(AudioObjectId device) const {
    auto s = state_.lock();
    const auto* d = find(*s, device);
    if (!d) return std::unexpected(audio::kAudioHardwareBadObjectError);
    if (d->output_channels == 0 || !d->has_volume) return std::unexpected(audio::kAudioHardwareUnknownPropertyError);
    return d->volume;
}

HalStatus AudioModel::set_output_volume(AudioObjectId device, float volume) {
    auto s = state_.lock();
    auto* d = find(*s, device);
    if (!d) return std::unexpected(audio::kAudioHardwareBadObjectError);
    if (d->output_channels == 0 || !d->has_volume) return std::unexpected(audio::kAudioHardwareUnknownPropertyError);
    if (!d->volume_settable) return std::unexpected(audio::kAudioHardwareIllegalOperationError);
    if (!std::isfinite(volume)) return std::unexpected(audio::kAudioHardwareIllegalOperationError);
    d->volume = std::clamp(volume, 0.0f, 1.0f);
    return {};
}

HalResult<audio::ListenerId> AudioModel::add_property_listener(AudioObjectId object, const PropertyAddress& address,
                                                               audio::PropertyListener listener) {
    if (!listener) return std::unexpected(audio::kAudioHardwareIllegalOperationError);
    if (object != audio::kAudioObjectSystemObject && find(*state_.lock(), object) == nullptr)
        return std::unexpected(audio::kAudioHardwareBadObjectError);
    return listeners_.add({object, address}, std::move(listener));
}

HalStatus AudioModel::remove_property_listener(audio::ListenerId id) {
    if (!listeners_.remove(id)) return std::unexpected(audio::kAudioHardwareIllegalOperationError);
    return {};
}

}  // namespace kiv::platform::sim

// The platform interface, served by the process-wide simulated desktop.
namespace kiv::platform::audio {

using sim::world;

HalResult<AudioObjectId> default_input_device() { return world().audio().default_input_device(); }
HalResult<AudioObjectId> default_output_device() { return world().audio().default_output_device(); }
HalResult<std::vector<AudioObjectId>> devices() { return world().audio().devices(); }
HalResult<AudioObjectId> device_for_uid(std::string_view uid) { return world().audio().device_for_uid(uid); }
HalResult<std::string> device_uid(AudioObjectId device) { return world().audio().device_uid(device); }
HalResult<std::string> device_name(AudioObjectId device) { return world().audio().device_name(device); }
HalResult<bool> device_is_alive(AudioObjectId device) { return world().audio().device_is_alive(device); }
HalResult<double> nominal_sample_rate(AudioObjectId device) { return world().audio().nominal_sample_rate(device); }
HalResult<std::vector<std::uint32_t>> stream_configuration(AudioObjectId device, Scope scope) {
    return world().audio().stream_configuration(device, scope);
}
bool has_property(AudioObjectId object, const PropertyAddress& address) {
    return world().audio().has_property(object, address);
}
HalResult<bool> is_property_settable(AudioObjectId object, const PropertyAddress& address) {
    return world().audio().is_property_settable(object, address);
}
HalResult<bool> output_mute(AudioObjectId device) { return world().audio().output_mute(device); }
HalStatus set_output_mute(AudioObjectId device, bool muted) { return world().audio().set_output_mute(device, muted); }
HalResult<float> output_volume(AudioObjectId device) { return world().audio().output_volume(device); }
HalStatus set_output_volume(AudioObjectId device, float volume) {
    return world().audio().set_output_volume(device, volume);
}
HalResult<ListenerId> add_property_listener(AudioObjectId object, const PropertyAddress& address,
                                            PropertyListener listener) {
    return world().audio().add_property_listener(object, address, std::move(listener));
}
HalStatus remove_property_listener(ListenerId id) { return world().audio().remove_property_listener(id); }

}  // namespace kiv::platform::audio

namespace kiv::platform::sim {

std::span<const Operation> audio_operations() { return {}; }

}  // namespace kiv::platform::sim
