// The audio model: its devices, defaults, sources, injected failures and scheduled user changes, and
// the edits the control operations make to them. The answers it gives through the platform interface
// are in audio_hal.cpp, the control operations in audio_ops.cpp, WAV reading in audio_wav.cpp.
#include "platform/sim/audio.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

namespace kiv::platform::sim {

using audio::AudioObjectId;
using audio::HalResult;
using audio::HalStatus;
using audio::OSStatus;
using audio::PropertyAddress;
using audio::Scope;
using audio::Selector;

// Holds the simulated audio hardware as one State behind a single mutex: devices, default ids,
// injected failures and the speed factor. An edit checks its arguments, takes the lock, changes
// the state and records a Change for each property that listeners should hear about. The lock
// scope ends before notify runs the listeners, so a listener can call back into the model without
// meeting a lock its own thread holds. Helpers whose names end in _locked, and the find functions,
// work on a State the caller has already locked.
const std::vector<std::string_view> kFailurePoints = {
    // Hardware properties.
    "devices", "default_input", "default_output", "translate_uid", "device_uid", "device_name", "is_alive",
    "nominal_sample_rate", "stream_configuration", "add_listener",
    // Output controls ("has" and "settable" failures answer "no" / the status).
    "mute.has", "mute.settable", "mute.read", "mute.write", "volume.has", "volume.settable", "volume.read",
    "volume.write",
    // The HAL input unit.
    "unit.new", "unit.initialize", "unit.enable_io", "unit.set_device", "unit.get_format", "unit.set_format",
    "unit.set_callback", "unit.start", "unit.stop", "unit.render",
    // The audio I/O layer.
    "stream.devices", "stream.default_device", "stream.describe", "stream.identity", "stream.config",
    "stream.build", "stream.play"};

// The switch has no default label. The return after it covers a value outside the four
// enumerators, which a cast could produce.
std::string_view sample_format_name(SimSampleFormat f) {
    switch (f) {
        case SimSampleFormat::F32: return "f32";
        case SimSampleFormat::I16: return "i16";
        case SimSampleFormat::U16: return "u16";
        case SimSampleFormat::I32: return "i32";
    }
    return "f32";
}

// Runs sample_format_name backwards, so both directions share one set of spellings: "i16" matches
// on the second try and gives I16. The match is exact, so "I16" gives nullopt. A new format has to
// be added to this list as well as to the switch.
std::optional<SimSampleFormat> parse_sample_format(std::string_view name) {
    for (auto f : {SimSampleFormat::F32, SimSampleFormat::I16, SimSampleFormat::U16, SimSampleFormat::I32})
        if (sample_format_name(f) == name) return f;
    return std::nullopt;
}


namespace {

// Ids count up from here: the default microphone gets 41, the default output 42, and the first
// device added afterwards 43.
constexpr AudioObjectId kFirstDeviceId = 41;

// A float printed the way a person reads it (0.4, not 0.4000000059604645).
double shortest(float v) { return std::strtod(fmt::format("{}", v).c_str(), nullptr); }

const char* source_kind_name(AudioSource::Kind k) {
    switch (k) {
        case AudioSource::Kind::Silence: return "silence";
        case AudioSource::Kind::Tone: return "tone";
        case AudioSource::Kind::Wav: return "wav";
        case AudioSource::Kind::Sawtooth: return "sawtooth";
    }
    return "silence";
}

// Shared by adding and changing an input device, so both accept the same range. The channel count
// is tested first, so its message wins when both values are bad.
Status check_input_format(double rate, std::uint32_t channels) {
    if (channels == 0 || channels > 64) return failf("channels must be 1 to 64, not {}", channels);
    // The isfinite test is needed because comparisons with NaN are false: NaN would pass both
    // range tests.
    if (!std::isfinite(rate) || rate <= 0.0 || rate > 1e6)
        return failf("sample rate must be above 0 and at most 1000000, not {}", rate);
    return {};
}

}  // namespace

AudioModel::AudioModel() : state_(default_state()) {}

// Builds a complete State without touching the model, so the constructor and reset start from the
// same two devices. The microphone has only input channels and the output only output channels,
// and each is the default for its direction.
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

// Replacing the whole State also drops injected failures, pending user changes and the speed. Ids
// start at 41 again, so an id kept from before the reset can name a different device afterwards.
// No listener hears of the reset, as they are removed first and notify is not called.
void AudioModel::reset() {
    listeners_.clear();
    *state_.lock() = default_state();
}

// The pointer leads into the devices vector. It is valid only while the caller holds the lock and
// until a device is added or erased.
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

// The first match is the only one, because both add functions refuse a uid that any device already
// has, input or output.
SimAudioDevice* AudioModel::find_uid(State& s, std::string_view uid) {
    for (auto& d : s.devices)
        if (d.uid == uid) return &d;
    return nullptr;
}

// Finds the first injected failure that applies to this call and uses up one of its turns; nullopt
// means the call goes ahead normally. With skip 2 and remaining 1, the first two matching calls
// pass, the third fails and the entry is gone. A negative remaining is never counted down, so that
// failure repeats until it is cleared.
std::optional<OSStatus> AudioModel::take_failure_locked(State& s, std::string_view point, AudioObjectId device) {
    for (auto it = s.failures.begin(); it != s.failures.end(); ++it) {
        if (it->point != point) continue;
        // A failure with a uid applies only to that device, and an id the model does not know
        // never matches it. This test comes before the skip count, so calls for other devices do
        // not use up skips.
        if (!it->uid.empty()) {
            const auto* d = find(s, device);
            if (d == nullptr || d->uid != it->uid) continue;
        }
        // A skipped entry does not end the search: a later entry for the same point can still fail
        // this very call.
        if (it->skip > 0) {
            --it->skip;
            continue;
        }
        // Both values are copied out because the erase below destroys the entry. The turn is
        // counted before the throw, so a panic with remaining 1 happens once.
        const OSStatus status = it->status;
        const bool panic = it->panic;
        if (it->remaining > 0 && --it->remaining == 0) s.failures.erase(it);
        if (panic) throw std::runtime_error(fmt::format("injected panic at {}", point));
        return status;
    }
    return std::nullopt;
}

// For callers that do not hold the lock; code already inside a locked section uses
// take_failure_locked on its own State.
std::optional<OSStatus> AudioModel::take_failure(std::string_view point, AudioObjectId device) {
    auto s = state_.lock();
    return take_failure_locked(*s, point, device);
}

void AudioModel::inject_failure(InjectedFailure failure) {
    // An entry stored with remaining 0 would never reach the erase in take_failure_locked and
    // would fail forever, so a request for zero failures is dropped here.
    if (failure.remaining == 0) return;
    state_.lock()->failures.push_back(std::move(failure));
}

void AudioModel::clear_failures() { state_.lock()->failures.clear(); }

// The lower bound keeps the factor above zero, so it can be used as a divisor. NaN is refused by
// the isfinite test.
Status AudioModel::set_speed(double factor) {
    if (!std::isfinite(factor) || factor < 0.01 || factor > 1000.0)
        return failf("speed must be from 0.01 to 1000, not {}", factor);
    state_.lock()->speed = factor;
    return {};
}

double AudioModel::speed() const { return state_.lock()->speed; }

// Copies everything about one device under a single lock, so rate, channels and source belong to
// the same moment. The speed is filled in first and is therefore valid even when the device is
// missing or has no input.
InputDelivery AudioModel::input_delivery(AudioObjectId device) const {
    auto s = state_.lock();
    InputDelivery d;
    d.speed = s->speed;
    const auto* dev = find(*s, device);
    if (dev == nullptr || dev->input_channels == 0) return d;
    d.present = true;
    d.alive = dev->alive;
    d.dead = dev->dead;
    d.sample_rate = dev->nominal_sample_rate;
    d.channels = dev->input_channels;
    d.sample_format = dev->sample_format;
    d.frame_pattern = dev->frame_pattern;
    d.source = dev->source;
    d.source_generation = dev->source_generation;
    return d;
}

// Counts one read and applies the scheduled change when the count runs out. With after_reads 3,
// two calls only count down and the third sets the values and removes the schedule. A volume or
// mute state left unset in the change keeps its current value.
void AudioModel::apply_user_change_locked(SimAudioDevice& d) {
    if (!d.user_change) return;
    if (--d.user_change->after_reads > 0) return;
    if (d.user_change->volume) d.volume = std::clamp(*d.user_change->volume, 0.0f, 1.0f);
    if (d.user_change->muted) d.muted = *d.user_change->muted;
    d.user_change.reset();
}

// Delivers the changes in the order they were recorded. Must be called without the state lock
// held.
void AudioModel::notify(const std::vector<Change>& changes) {
    for (const auto& [object, address] : changes) {
        listeners_.invoke(
            [&](const Change& key) {
                // The object, selector and scope must all be equal. The edits here name only a
                // selector, so their changes carry PropertyAddress's default scope, and a listener
                // registered for another scope is not called.
                return key.first == object && key.second.selector == address.selector &&
                       key.second.scope == address.scope;
            },
            [&](const audio::PropertyListener& fn) {
                fn(object, address);
                return true;
            });
    }
}

// The arguments are checked before the lock is taken, and the uid before an id is drawn, so a
// refused device changes nothing and uses up no id.
Result<AudioObjectId> AudioModel::add_input_device(NewInputDevice wanted) {
    if (wanted.uid.empty()) return fail("an input device needs a non-empty uid");
    KIV_TRY_VOID(check_input_format(wanted.sample_rate, wanted.channels));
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
        dev.sample_format = wanted.sample_format;
        s->devices.push_back(std::move(dev));
        changes.push_back({audio::kAudioObjectSystemObject, {Selector::Devices}});
        // With no default input, the new device becomes the default even without make_default. The
        // device list change is recorded first, so listeners hear of the device before they hear
        // it is the default.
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
        // The id is read before the erase, which invalidates the iterator, and is then compared
        // with the default.
        const AudioObjectId gone = it->id;
        s->devices.erase(it);
        changes.push_back({audio::kAudioObjectSystemObject, {Selector::Devices}});
        if (s->default_input == gone) {
            s->default_input = audio::kAudioObjectUnknown;
            // The successor is the first remaining device with input channels, which is the one
            // added earliest. If none is left, the default stays kAudioObjectUnknown, and that too
            // is announced as a change.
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

// Every check comes before the first assignment, so a refused change leaves the device as it was.
// Of these edits only a new sample rate or a new alive state is announced, and only when the value
// really differs.
Status AudioModel::change_input_device(std::string_view uid, const InputDeviceChange& change) {
    std::vector<Change> changes;
    {
        auto s = state_.lock();
        auto* d = find_uid(*s, uid);
        if (d == nullptr || d->input_channels == 0) return failf("no input device with uid \"{}\"", uid);
        // A field left out is checked with the device's current value: changing only the channels
        // to 2 on a 48000 Hz device checks 48000 and 2.
        KIV_TRY_VOID(check_input_format(change.sample_rate.value_or(d->nominal_sample_rate),
                                        change.channels.value_or(d->input_channels)));
        if (change.frame_pattern) {
            // An empty pattern would give no buffer size to deliver, and a zero entry would be a
            // buffer without frames.
            if (change.frame_pattern->empty()) return fail("framePattern must not be empty");
            for (auto f : *change.frame_pattern)
                if (f == 0 || f > 16384) return failf("frames per buffer must be 1 to 16384, not {}", f);
        }
        if (change.name) d->name = *change.name;
        if (change.sample_rate && *change.sample_rate != d->nominal_sample_rate) {
            d->nominal_sample_rate = *change.sample_rate;
            changes.push_back({d->id, {Selector::NominalSampleRate}});
        }
        if (change.channels) d->input_channels = *change.channels;
        if (change.sample_format) d->sample_format = *change.sample_format;
        if (change.alive && *change.alive != d->alive) {
            d->alive = *change.alive;
            changes.push_back({d->id, {Selector::DeviceIsAlive}});
        }
        if (change.dead) d->dead = *change.dead;
        if (change.frame_pattern) d->frame_pattern = *change.frame_pattern;
    }
    notify(changes);
    return {};
}

// An empty uid means no default input at all. Setting the default that is already in place
// succeeds without a notification.
Status AudioModel::set_default_input(std::string_view uid) {
    {
        auto s = state_.lock();
        AudioObjectId id = audio::kAudioObjectUnknown;
        if (!uid.empty()) {
            auto* d = find_uid(*s, uid);
            if (d == nullptr || d->input_channels == 0) return failf("no input device with uid \"{}\"", uid);
            id = d->id;
        }
        if (s->default_input == id) return {};
        s->default_input = id;
    }
    notify({{audio::kAudioObjectSystemObject, {Selector::DefaultInputDevice}}});
    return {};
}

// An empty uid addresses the current default input, looked up under the same lock as the edit, so
// the default cannot change in between.
Status AudioModel::set_source(std::string_view uid, AudioSource source) {
    if (!std::isfinite(source.frequency) || source.frequency < 0.0 || source.frequency > 1e6)
        return failf("frequency must be from 0 to 1000000, not {}", source.frequency);
    if (!std::isfinite(source.amplitude) || source.amplitude < 0.0f || source.amplitude > 1.0f)
        return failf("amplitude must be from 0 to 1, not {}", source.amplitude);
    if (source.kind == AudioSource::Kind::Wav && !source.wav) return fail("a wav source needs its file");
    auto s = state_.lock();
    auto* d = uid.empty() ? find(*s, s->default_input) : find_uid(*s, uid);
    if (d == nullptr || d->input_channels == 0)
        return uid.empty() ? fail("there is no default input device") : failf("no input device with uid \"{}\"", uid);
    d->source = std::move(source);
    // Goes up even when the new source equals the old one. input_delivery hands it out with the
    // source, so a reader can tell that the source was set again.
    ++d->source_generation;
    return {};
}

// Mirrors add_input_device for outputs, with the same id counter and the same uid space: an output
// cannot take the uid of a microphone.
Result<AudioObjectId> AudioModel::add_output_device(NewOutputDevice wanted) {
    if (wanted.uid.empty()) return fail("an output device needs a non-empty uid");
    if (wanted.channels == 0 || wanted.channels > 64) return failf("channels must be 1 to 64, not {}", wanted.channels);
    if (!std::isfinite(wanted.volume) || wanted.volume < 0.0f || wanted.volume > 1.0f)
        return failf("volume must be from 0 to 1, not {}", wanted.volume);
    std::vector<Change> changes;
    AudioObjectId id;
    {
        auto s = state_.lock();
        if (find_uid(*s, wanted.uid)) return failf("a device with uid \"{}\" already exists", wanted.uid);
        SimAudioDevice dev;
        dev.id = id = s->next_id++;
        dev.uid = std::move(wanted.uid);
        dev.name = std::move(wanted.name);
        dev.output_channels = wanted.channels;
        dev.has_mute = wanted.has_mute;
        dev.mute_settable = wanted.mute_settable;
        dev.muted = wanted.muted;
        dev.has_volume = wanted.has_volume;
        dev.volume_settable = wanted.volume_settable;
        dev.volume = wanted.volume;
        s->devices.push_back(std::move(dev));
        changes.push_back({audio::kAudioObjectSystemObject, {Selector::Devices}});
        if (wanted.make_default || s->default_output == audio::kAudioObjectUnknown) {
            s->default_output = id;
            changes.push_back({audio::kAudioObjectSystemObject, {Selector::DefaultOutputDevice}});
        }
    }
    notify(changes);
    return id;
}

// Matches only devices without input channels, so a device that also records is not removed
// through this call. The default passes to the earliest added output left, or to none.
Status AudioModel::remove_output_device(std::string_view uid) {
    std::vector<Change> changes;
    {
        auto s = state_.lock();
        auto it = std::find_if(s->devices.begin(), s->devices.end(), [&](const SimAudioDevice& d) {
            return d.uid == uid && d.output_channels > 0 && d.input_channels == 0;
        });
        if (it == s->devices.end()) return failf("no output device with uid \"{}\"", uid);
        const AudioObjectId gone = it->id;
        s->devices.erase(it);
        changes.push_back({audio::kAudioObjectSystemObject, {Selector::Devices}});
        if (s->default_output == gone) {
            s->default_output = audio::kAudioObjectUnknown;
            for (const auto& d : s->devices)
                if (d.output_channels > 0) {
                    s->default_output = d.id;
                    break;
                }
            changes.push_back({audio::kAudioObjectSystemObject, {Selector::DefaultOutputDevice}});
        }
    }
    notify(changes);
    return {};
}

// Sends no notifications: a new volume or mute state is seen only by reading it. The volume is
// checked before the first assignment, so a refused change alters nothing.
Status AudioModel::change_output_device(std::string_view uid, const OutputDeviceChange& c) {
    auto s = state_.lock();
    auto* d = find_uid(*s, uid);
    if (d == nullptr || d->output_channels == 0) return failf("no output device with uid \"{}\"", uid);
    if (c.volume && (!std::isfinite(*c.volume) || *c.volume < 0.0f || *c.volume > 1.0f))
        return failf("volume must be from 0 to 1, not {}", *c.volume);
    if (c.has_mute) d->has_mute = *c.has_mute;
    if (c.mute_settable) d->mute_settable = *c.mute_settable;
    if (c.muted) d->muted = *c.muted;
    if (c.has_volume) d->has_volume = *c.has_volume;
    if (c.volume_settable) d->volume_settable = *c.volume_settable;
    if (c.volume) d->volume = *c.volume;
    // Negative counts become 0, so a request of -3 is stored as 0.
    if (c.sticky_mute_writes) d->sticky_mute_writes = std::max(0, *c.sticky_mute_writes);
    if (c.sticky_volume_writes) d->sticky_volume_writes = std::max(0, *c.sticky_volume_writes);
    return {};
}

// Works as set_default_input does, for devices with output channels: an empty uid clears the
// default, and an unchanged default is not announced.
Status AudioModel::set_default_output(std::string_view uid) {
    {
        auto s = state_.lock();
        AudioObjectId id = audio::kAudioObjectUnknown;
        if (!uid.empty()) {
            auto* d = find_uid(*s, uid);
            if (d == nullptr || d->output_channels == 0) return failf("no output device with uid \"{}\"", uid);
            id = d->id;
        }
        if (s->default_output == id) return {};
        s->default_output = id;
    }
    notify({{audio::kAudioObjectSystemObject, {Selector::DefaultOutputDevice}}});
    return {};
}

// The count must be at least 1 because apply_user_change_locked decrements before it compares: 1
// takes effect on the next counted read. An empty uid picks the device that is the default output
// now, and the change stays with that device if the default moves later.
Status AudioModel::schedule_user_change(std::string_view uid, ScheduledUserChange change) {
    if (change.after_reads < 1) return fail("afterReads must be at least 1");
    if (change.volume && (!std::isfinite(*change.volume) || *change.volume < 0.0f || *change.volume > 1.0f))
        return failf("volume must be from 0 to 1, not {}", *change.volume);
    auto s = state_.lock();
    auto* d = uid.empty() ? find(*s, s->default_output) : find_uid(*s, uid);
    if (d == nullptr || d->output_channels == 0)
        return uid.empty() ? fail("there is no default output device") : failf("no output device with uid \"{}\"", uid);
    // A device holds one pending change; scheduling another replaces it and starts its count
    // afresh.
    d->user_change = change;
    return {};
}

// Returns copies, so the caller can go through them without the lock while the model changes.
std::vector<SimAudioDevice> AudioModel::devices_snapshot() const { return state_.lock()->devices; }
AudioObjectId AudioModel::default_input_id() const { return state_.lock()->default_input; }

// The lock is held throughout, so the isDefault flags agree with the device list. A device with
// both input and output channels appears in both arrays.
nlohmann::ordered_json AudioModel::to_json() const {
    auto s = state_.lock();
    auto inputs = nlohmann::ordered_json::array();
    auto outputs = nlohmann::ordered_json::array();
    for (const auto& d : s->devices) {
        if (d.input_channels > 0) {
            nlohmann::ordered_json source{{"kind", source_kind_name(d.source.kind)}};
            // Frequency and amplitude are written only for a tone, path and loop only for a wav;
            // silence and sawtooth carry just their kind.
            if (d.source.kind == AudioSource::Kind::Tone) {
                source["frequency"] = d.source.frequency;
                source["amplitude"] = shortest(d.source.amplitude);
            }
            if (d.source.kind == AudioSource::Kind::Wav) {
                source["path"] = d.source.path;
                source["loop"] = d.source.loop;
            }
            inputs.push_back({{"id", d.id},
                              {"uid", d.uid},
                              {"name", d.name},
                              {"sampleRate", d.nominal_sample_rate},
                              {"channels", d.input_channels},
                              {"isDefault", d.id == s->default_input},
                              {"sampleFormat", sample_format_name(d.sample_format)},
                              {"alive", d.alive},
                              {"dead", d.dead},
                              {"framePattern", d.frame_pattern},
                              {"source", std::move(source)}});
        }
        if (d.output_channels > 0) {
            // A device without a volume or mute control gets null for it rather than the stored
            // value, which tells "no control" apart from volume 0 or not muted.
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

}  // namespace kiv::platform::sim
