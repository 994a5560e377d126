#include "platform/sim/audio.hpp"
#include "platform/sim/operations.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "platform/sim/audio_io.hpp"
#include "platform/sim/op_args.hpp"
#include "platform/sim/world.hpp"

namespace kiv::platform::sim {

using audio::AudioObjectId;
using audio::HalResult;
using audio::HalStatus;
using audio::OSStatus;
using audio::PropertyAddress;
using audio::Scope;
using audio::Selector;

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

std::string_view sample_format_name(SimSampleFormat f) {
    switch (f) {
        case SimSampleFormat::F32: return "f32";
        case SimSampleFormat::I16: return "i16";
        case SimSampleFormat::U16: return "u16";
        case SimSampleFormat::I32: return "i32";
    }
    return "f32";
}

std::optional<SimSampleFormat> parse_sample_format(std::string_view name) {
    for (auto f : {SimSampleFormat::F32, SimSampleFormat::I16, SimSampleFormat::U16, SimSampleFormat::I32})
        if (sample_format_name(f) == name) return f;
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------------
// WAV files

namespace {

std::uint32_t le32(std::string_view b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
std::uint16_t le16(std::string_view b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                      static_cast<unsigned char>(b[at + 1]) << 8);
}

}  // namespace

Result<WavData> parse_wav(std::string_view b) {
    if (b.size() < 12 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE") return fail("not a RIFF/WAVE file");
    std::optional<std::uint16_t> format;
    std::uint16_t channels = 0, bits = 0;
    std::uint32_t rate = 0;
    std::optional<std::string_view> data;
    std::size_t pos = 12;
    while (pos + 8 <= b.size()) {
        const std::string_view id = b.substr(pos, 4);
        const std::uint64_t size = le32(b, pos + 4);
        const std::size_t body = pos + 8;
        const std::size_t avail = b.size() - body;
        if (id == "fmt ") {
            if (size < 16 || size > avail) return fail("bad fmt chunk");
            format = le16(b, body);
            channels = le16(b, body + 2);
            rate = le32(b, body + 4);
            bits = le16(b, body + 14);
            if (*format == 0xFFFE) {
                if (size < 26) return fail("bad extensible fmt chunk");
                format = le16(b, body + 24);  // first two bytes of the sub-format GUID
            }
        } else if (id == "data") {
            data = b.substr(body, std::min<std::uint64_t>(size, avail));  // a cut-short file keeps what it has
            break;
        }
        if (size > avail) break;
        pos = body + static_cast<std::size_t>(size) + (size & 1);
    }
    if (!format) return fail("no fmt chunk");
    if (!data) return fail("no data chunk");
    if (channels == 0 || channels > 64) return failf("unsupported channel count {}", channels);
    if (rate == 0 || rate > 1'000'000) return failf("unsupported sample rate {}", rate);
    WavData out;
    out.sample_rate = rate;
    out.channels = channels;
    if (*format == 1 && bits == 16) {
        const std::size_t n = data->size() / 2 / channels * channels;
        out.samples.resize(n);
        for (std::size_t i = 0; i < n; ++i)
            out.samples[i] = static_cast<float>(static_cast<std::int16_t>(le16(*data, i * 2))) / 32768.0f;
    } else if (*format == 3 && bits == 32) {
        const std::size_t n = data->size() / 4 / channels * channels;
        out.samples.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t bitsv = le32(*data, i * 4);
            float v;
            std::memcpy(&v, &bitsv, sizeof v);
            out.samples[i] = std::isfinite(v) ? std::clamp(v, -1.0f, 1.0f) : 0.0f;
        }
    } else {
        return failf("unsupported sample encoding (format {}, {} bits)", *format, bits);
    }
    return out;
}

Result<WavData> load_wav_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(Error(std::strerror(errno)).context(fmt::format("open {}", path)));
    std::ostringstream buf;
    buf << in.rdbuf();
    auto r = parse_wav(buf.str());
    if (!r) return std::unexpected(std::move(r.error()).context(fmt::format("WAV file {}", path)));
    return r;
}

// ---------------------------------------------------------------------------------------------------
// The model

namespace {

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

Status check_input_format(double rate, std::uint32_t channels) {
    if (channels == 0 || channels > 64) return failf("channels must be 1 to 64, not {}", channels);
    if (!std::isfinite(rate) || rate <= 0.0 || rate > 1e6)
        return failf("sample rate must be above 0 and at most 1000000, not {}", rate);
    return {};
}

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

SimAudioDevice* AudioModel::find_uid(State& s, std::string_view uid) {
    for (auto& d : s.devices)
        if (d.uid == uid) return &d;
    return nullptr;
}

std::optional<OSStatus> AudioModel::take_failure_locked(State& s, std::string_view point, AudioObjectId device) {
    for (auto it = s.failures.begin(); it != s.failures.end(); ++it) {
        if (it->point != point) continue;
        if (!it->uid.empty()) {
            const auto* d = find(s, device);
            if (d == nullptr || d->uid != it->uid) continue;
        }
        if (it->skip > 0) {
            --it->skip;
            continue;
        }
        const OSStatus status = it->status;
        const bool panic = it->panic;
        if (it->remaining > 0 && --it->remaining == 0) s.failures.erase(it);
        if (panic) throw std::runtime_error(fmt::format("injected panic at {}", point));
        return status;
    }
    return std::nullopt;
}

std::optional<OSStatus> AudioModel::take_failure(std::string_view point, AudioObjectId device) {
    auto s = state_.lock();
    return take_failure_locked(*s, point, device);
}

void AudioModel::inject_failure(InjectedFailure failure) {
    if (failure.remaining == 0) return;
    state_.lock()->failures.push_back(std::move(failure));
}

void AudioModel::clear_failures() { state_.lock()->failures.clear(); }

Status AudioModel::set_speed(double factor) {
    if (!std::isfinite(factor) || factor < 0.01 || factor > 1000.0)
        return failf("speed must be from 0.01 to 1000, not {}", factor);
    state_.lock()->speed = factor;
    return {};
}

double AudioModel::speed() const { return state_.lock()->speed; }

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

void AudioModel::apply_user_change_locked(SimAudioDevice& d) {
    if (!d.user_change) return;
    if (--d.user_change->after_reads > 0) return;
    if (d.user_change->volume) d.volume = std::clamp(*d.user_change->volume, 0.0f, 1.0f);
    if (d.user_change->muted) d.muted = *d.user_change->muted;
    d.user_change.reset();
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

Status AudioModel::change_input_device(std::string_view uid, const InputDeviceChange& change) {
    std::vector<Change> changes;
    {
        auto s = state_.lock();
        auto* d = find_uid(*s, uid);
        if (d == nullptr || d->input_channels == 0) return failf("no input device with uid \"{}\"", uid);
        KIV_TRY_VOID(check_input_format(change.sample_rate.value_or(d->nominal_sample_rate),
                                        change.channels.value_or(d->input_channels)));
        if (change.frame_pattern) {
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
    ++d->source_generation;
    return {};
}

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
    if (c.sticky_mute_writes) d->sticky_mute_writes = std::max(0, *c.sticky_mute_writes);
    if (c.sticky_volume_writes) d->sticky_volume_writes = std::max(0, *c.sticky_volume_writes);
    return {};
}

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

Status AudioModel::schedule_user_change(std::string_view uid, ScheduledUserChange change) {
    if (change.after_reads < 1) return fail("afterReads must be at least 1");
    if (change.volume && (!std::isfinite(*change.volume) || *change.volume < 0.0f || *change.volume > 1.0f))
        return failf("volume must be from 0 to 1, not {}", *change.volume);
    auto s = state_.lock();
    auto* d = uid.empty() ? find(*s, s->default_output) : find_uid(*s, uid);
    if (d == nullptr || d->output_channels == 0)
        return uid.empty() ? fail("there is no default output device") : failf("no output device with uid \"{}\"", uid);
    d->user_change = change;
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
            nlohmann::ordered_json source{{"kind", source_kind_name(d.source.kind)}};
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

#define KIV_SIM_FAIL(point, device)                                                     \
    do {                                                                                \
        if (auto injected = take_failure_locked(*s, point, device))                     \
            return std::unexpected(*injected);                                          \
    } while (0)

HalResult<AudioObjectId> AudioModel::default_input_device() {
    auto s = state_.lock();
    KIV_SIM_FAIL("default_input", audio::kAudioObjectUnknown);
    return s->default_input;
}

HalResult<AudioObjectId> AudioModel::default_output_device() {
    auto s = state_.lock();
    KIV_SIM_FAIL("default_output", audio::kAudioObjectUnknown);
    return s->default_output;
}

HalResult<std::vector<AudioObjectId>> AudioModel::devices() {
    auto s = state_.lock();
    KIV_SIM_FAIL("devices", audio::kAudioObjectUnknown);
    std::vector<AudioObjectId> ids;
    for (const auto& d : s->devices) ids.push_back(d.id);
    return ids;
}

HalResult<AudioObjectId> AudioModel::device_for_uid(std::string_view uid) {
    auto s = state_.lock();
    KIV_SIM_FAIL("translate_uid", audio::kAudioObjectUnknown);
    for (const auto& d : s->devices)
        if (d.uid == uid) return d.id;
    return audio::kAudioObjectUnknown;
}

HalResult<std::string> AudioModel::device_uid(AudioObjectId device) {
    auto s = state_.lock();
    const auto* d = find(*s, device);
    if (!d) return std::unexpected(audio::kAudioHardwareBadObjectError);
    KIV_SIM_FAIL("device_uid", device);
    return d->uid;
}

HalResult<std::string> AudioModel::device_name(AudioObjectId device) {
    auto s = state_.lock();
    const auto* d = find(*s, device);
    if (!d) return std::unexpected(audio::kAudioHardwareBadObjectError);
    KIV_SIM_FAIL("device_name", device);
    return d->name;
}

HalResult<bool> AudioModel::device_is_alive(AudioObjectId device) {
    auto s = state_.lock();
    const auto* d = find(*s, device);
    if (!d) return std::unexpected(audio::kAudioHardwareBadObjectError);
    KIV_SIM_FAIL("is_alive", device);
    return d->alive;
}

HalResult<double> AudioModel::nominal_sample_rate(AudioObjectId device) {
    auto s = state_.lock();
    const auto* d = find(*s, device);
    if (!d) return std::unexpected(audio::kAudioHardwareBadObjectError);
    KIV_SIM_FAIL("nominal_sample_rate", device);
    return d->nominal_sample_rate;
}

HalResult<std::vector<std::uint32_t>> AudioModel::stream_configuration(AudioObjectId device, Scope scope) {
    auto s = state_.lock();
    const auto* d = find(*s, device);
    if (!d) return std::unexpected(audio::kAudioHardwareBadObjectError);
    KIV_SIM_FAIL("stream_configuration", device);
    const std::uint32_t channels = scope == Scope::Input    ? d->input_channels
                                   : scope == Scope::Output ? d->output_channels
                                                            : 0;
    if (channels == 0) return std::vector<std::uint32_t>{};
    return std::vector<std::uint32_t>{channels};
}

bool AudioModel::has_property(AudioObjectId object, const PropertyAddress& address) {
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
            if (take_failure_locked(*s, "mute.has", object)) return false;
            return address.scope == Scope::Output && d->output_channels > 0 && d->has_mute;
        case Selector::VirtualMainVolume:
            if (take_failure_locked(*s, "volume.has", object)) return false;
            return address.scope == Scope::Output && d->output_channels > 0 && d->has_volume;
        default:
            return false;
    }
}

HalResult<bool> AudioModel::is_property_settable(AudioObjectId object, const PropertyAddress& address) {
    if (!has_property(object, address)) return std::unexpected(audio::kAudioHardwareUnknownPropertyError);
    auto s = state_.lock();
    const auto* d = find(*s, object);
    if (d == nullptr) return false;  // system object: nothing settable through this interface
    switch (address.selector) {
        case Selector::Mute:
            KIV_SIM_FAIL("mute.settable", object);
            return d->mute_settable;
        case Selector::VirtualMainVolume:
            KIV_SIM_FAIL("volume.settable", object);
            return d->volume_settable;
        default:
            return false;
    }
}

HalResult<bool> AudioModel::output_mute(AudioObjectId device) {
    auto s = state_.lock();
    auto* d = find(*s, device);
    if (!d) return std::unexpected(audio::kAudioHardwareBadObjectError);
    if (d->output_channels == 0 || !d->has_mute) return std::unexpected(audio::kAudioHardwareUnknownPropertyError);
    KIV_SIM_FAIL("mute.read", device);
    apply_user_change_locked(*d);
    return d->muted;
}

HalStatus AudioModel::set_output_mute(AudioObjectId device, bool muted) {
    auto s = state_.lock();
    auto* d = find(*s, device);
    if (!d) return std::unexpected(audio::kAudioHardwareBadObjectError);
    if (d->output_channels == 0 || !d->has_mute) return std::unexpected(audio::kAudioHardwareUnknownPropertyError);
    if (!d->mute_settable) return std::unexpected(audio::kAudioHardwareIllegalOperationError);
    KIV_SIM_FAIL("mute.write", device);
    if (d->sticky_mute_writes > 0) {
        --d->sticky_mute_writes;
        return {};
    }
    d->muted = muted;
    return {};
}

HalResult<float> AudioModel::output_volume(AudioObjectId device) {
    auto s = state_.lock();
    auto* d = find(*s, device);
    if (!d) return std::unexpected(audio::kAudioHardwareBadObjectError);
    if (d->output_channels == 0 || !d->has_volume) return std::unexpected(audio::kAudioHardwareUnknownPropertyError);
    KIV_SIM_FAIL("volume.read", device);
    apply_user_change_locked(*d);
    return d->volume;
}

HalStatus AudioModel::set_output_volume(AudioObjectId device, float volume) {
    auto s = state_.lock();
    auto* d = find(*s, device);
    if (!d) return std::unexpected(audio::kAudioHardwareBadObjectError);
    if (d->output_channels == 0 || !d->has_volume) return std::unexpected(audio::kAudioHardwareUnknownPropertyError);
    if (!d->volume_settable) return std::unexpected(audio::kAudioHardwareIllegalOperationError);
    if (!std::isfinite(volume)) return std::unexpected(audio::kAudioHardwareIllegalOperationError);
    KIV_SIM_FAIL("volume.write", device);
    if (d->sticky_volume_writes > 0) {
        --d->sticky_volume_writes;
        return {};
    }
    d->volume = std::clamp(volume, 0.0f, 1.0f);
    return {};
}

HalResult<audio::ListenerId> AudioModel::add_property_listener(AudioObjectId object, const PropertyAddress& address,
                                                               audio::PropertyListener listener) {
    if (!listener) return std::unexpected(audio::kAudioHardwareIllegalOperationError);
    {
        auto s = state_.lock();
        if (object != audio::kAudioObjectSystemObject && find(*s, object) == nullptr)
            return std::unexpected(audio::kAudioHardwareBadObjectError);
        KIV_SIM_FAIL("add_listener", object);
    }
    return listeners_.add({object, address}, std::move(listener));
}

HalStatus AudioModel::remove_property_listener(audio::ListenerId id) {
    if (!listeners_.remove(id)) return std::unexpected(audio::kAudioHardwareIllegalOperationError);
    return {};
}

#undef KIV_SIM_FAIL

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

// ---------------------------------------------------------------------------------------------------
// Control operations

namespace kiv::platform::sim {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

Result<ojson> op_set_input_device(const json& request) {
    constexpr std::string_view op = "set_input_device";
    KIV_TRY(std::string uid, req_string(request, op, "uid"));
    InputDeviceChange c;
    KIV_TRY(c.name, opt_string(request, op, "name"));
    KIV_TRY(c.sample_rate, opt_number(request, op, "sampleRate"));
    KIV_TRY(auto channels, opt_int(request, op, "channels", 1, 64));
    if (channels) c.channels = static_cast<std::uint32_t>(*channels);
    KIV_TRY(auto format, opt_string(request, op, "sampleFormat"));
    if (format) {
        c.sample_format = parse_sample_format(*format);
        if (!c.sample_format) return failf("set_input_device: unknown sampleFormat \"{}\" (f32, i16, u16, i32)", *format);
    }
    KIV_TRY(c.alive, opt_bool(request, op, "alive"));
    KIV_TRY(c.dead, opt_bool(request, op, "dead"));
    if (const json* p = find_member(request, "framePattern")) {
        if (!p->is_array()) return fail("set_input_device: member \"framePattern\" must be an array");
        std::vector<std::uint32_t> pattern;
        for (const auto& f : *p) {
            if (!f.is_number_unsigned() || f.get<std::uint64_t>() == 0 || f.get<std::uint64_t>() > 16384)
                return fail("set_input_device: framePattern holds whole numbers from 1 to 16384");
            pattern.push_back(static_cast<std::uint32_t>(f.get<std::uint64_t>()));
        }
        c.frame_pattern = std::move(pattern);
    }
    KIV_TRY_VOID(world().audio().change_input_device(uid, c));
    return ojson::object();
}

Result<ojson> op_set_default_input(const json& request) {
    constexpr std::string_view op = "set_default_input";
    KIV_TRY(auto uid, opt_string(request, op, "uid"));
    KIV_TRY_VOID(world().audio().set_default_input(uid.value_or("")));
    return ojson::object();
}

Result<ojson> op_set_audio_source(const json& request) {
    constexpr std::string_view op = "set_audio_source";
    KIV_TRY(auto uid, opt_string(request, op, "uid"));
    KIV_TRY(std::string kind, req_string(request, op, "kind"));
    AudioSource src;
    if (kind == "silence") {
        src.kind = AudioSource::Kind::Silence;
    } else if (kind == "tone") {
        src.kind = AudioSource::Kind::Tone;
    } else if (kind == "sawtooth") {
        src.kind = AudioSource::Kind::Sawtooth;
    } else if (kind == "wav") {
        src.kind = AudioSource::Kind::Wav;
    } else {
        return failf("set_audio_source: unknown kind \"{}\" (silence, tone, wav, sawtooth)", kind);
    }
    KIV_TRY(auto freq, opt_number(request, op, "frequency"));
    if (freq) src.frequency = *freq;
    KIV_TRY(auto amp, opt_unit(request, op, "amplitude"));
    if (amp) src.amplitude = *amp;
    if (src.kind == AudioSource::Kind::Wav) {
        KIV_TRY(src.path, req_string(request, op, "path"));
        KIV_TRY(auto loop, opt_bool(request, op, "loop"));
        src.loop = loop.value_or(false);
        KIV_TRY(auto wav, load_wav_file(src.path));
        src.wav = std::make_shared<const WavData>(std::move(wav));
    }
    KIV_TRY_VOID(world().audio().set_source(uid.value_or(""), std::move(src)));
    return ojson::object();
}

Result<ojson> op_set_audio_speed(const json& request) {
    constexpr std::string_view op = "set_audio_speed";
    KIV_TRY(auto factor, opt_number(request, op, "factor"));
    if (!factor) return fail("set_audio_speed: missing member \"factor\"");
    KIV_TRY_VOID(world().audio().set_speed(*factor));
    return ojson::object();
}

Result<ojson> op_add_output_device(const json& request) {
    constexpr std::string_view op = "add_output_device";
    NewOutputDevice d;
    KIV_TRY(d.uid, req_string(request, op, "uid"));
    KIV_TRY(auto name, opt_string(request, op, "name"));
    d.name = name ? std::move(*name) : d.uid;
    KIV_TRY(auto channels, opt_int(request, op, "channels", 1, 64));
    if (channels) d.channels = static_cast<std::uint32_t>(*channels);
    KIV_TRY(auto has_mute, opt_bool(request, op, "hasMute"));
    KIV_TRY(auto mute_settable, opt_bool(request, op, "muteSettable"));
    KIV_TRY(auto muted, opt_bool(request, op, "muted"));
    KIV_TRY(auto has_volume, opt_bool(request, op, "hasVolume"));
    KIV_TRY(auto volume_settable, opt_bool(request, op, "volumeSettable"));
    KIV_TRY(auto volume, opt_unit(request, op, "volume"));
    KIV_TRY(auto make_default, opt_bool(request, op, "makeDefault"));
    d.has_mute = has_mute.value_or(true);
    d.mute_settable = mute_settable.value_or(true);
    d.muted = muted.value_or(false);
    d.has_volume = has_volume.value_or(true);
    d.volume_settable = volume_settable.value_or(true);
    d.volume = volume.value_or(0.5f);
    d.make_default = make_default.value_or(false);
    KIV_TRY(auto id, world().audio().add_output_device(std::move(d)));
    return ojson{{"id", id}};
}

Result<ojson> op_remove_output_device(const json& request) {
    constexpr std::string_view op = "remove_output_device";
    KIV_TRY(std::string uid, req_string(request, op, "uid"));
    KIV_TRY_VOID(world().audio().remove_output_device(uid));
    return ojson::object();
}

Result<ojson> op_set_output_device(const json& request) {
    constexpr std::string_view op = "set_output_device";
    KIV_TRY(std::string uid, req_string(request, op, "uid"));
    OutputDeviceChange c;
    KIV_TRY(c.has_mute, opt_bool(request, op, "hasMute"));
    KIV_TRY(c.mute_settable, opt_bool(request, op, "muteSettable"));
    KIV_TRY(c.muted, opt_bool(request, op, "muted"));
    KIV_TRY(c.has_volume, opt_bool(request, op, "hasVolume"));
    KIV_TRY(c.volume_settable, opt_bool(request, op, "volumeSettable"));
    KIV_TRY(c.volume, opt_unit(request, op, "volume"));
    KIV_TRY(auto sticky_mute, opt_int(request, op, "stickyMuteWrites", 0, 1000));
    KIV_TRY(auto sticky_volume, opt_int(request, op, "stickyVolumeWrites", 0, 1000));
    if (sticky_mute) c.sticky_mute_writes = static_cast<int>(*sticky_mute);
    if (sticky_volume) c.sticky_volume_writes = static_cast<int>(*sticky_volume);
    KIV_TRY_VOID(world().audio().change_output_device(uid, c));
    return ojson::object();
}

Result<ojson> op_set_default_output(const json& request) {
    constexpr std::string_view op = "set_default_output";
    KIV_TRY(auto uid, opt_string(request, op, "uid"));
    KIV_TRY_VOID(world().audio().set_default_output(uid.value_or("")));
    return ojson::object();
}

Result<ojson> op_user_changes_output(const json& request) {
    constexpr std::string_view op = "user_changes_output";
    KIV_TRY(auto uid, opt_string(request, op, "uid"));
    ScheduledUserChange c;
    KIV_TRY(auto after, opt_int(request, op, "afterReads", 1, 1000));
    if (after) c.after_reads = static_cast<int>(*after);
    KIV_TRY(c.volume, opt_unit(request, op, "volume"));
    KIV_TRY(c.muted, opt_bool(request, op, "muted"));
    if (!c.volume && !c.muted) return fail("user_changes_output: give \"volume\" or \"muted\"");
    KIV_TRY_VOID(world().audio().schedule_user_change(uid.value_or(""), c));
    return ojson::object();
}

Result<audio::OSStatus> status_member(const json& request) {
    const json* v = find_member(request, "status");
    if (!v) return audio::kAudioHardwareUnspecifiedError;
    if (v->is_number_integer()) {
        const auto n = v->get<std::int64_t>();
        if (n >= INT32_MIN && n <= INT32_MAX && n != 0) return static_cast<audio::OSStatus>(n);
    } else if (v->is_string() && v->get_ref<const std::string&>().size() == 4) {
        const auto& s = v->get_ref<const std::string&>();
        char code[5] = {s[0], s[1], s[2], s[3], 0};
        return static_cast<audio::OSStatus>(audio::fourcc(code));
    }
    return fail("inject_audio_failure: \"status\" is a non-zero 32-bit number or a four-character code");
}

Result<ojson> op_inject_audio_failure(const json& request) {
    constexpr std::string_view op = "inject_audio_failure";
    InjectedFailure f;
    KIV_TRY(f.point, req_string(request, op, "point"));
    if (std::find(kFailurePoints.begin(), kFailurePoints.end(), f.point) == kFailurePoints.end())
        return failf("inject_audio_failure: unknown point \"{}\"", f.point);
    KIV_TRY(f.status, status_member(request));
    // A count of 0 is taken and injects nothing.
    KIV_TRY(auto count, opt_int(request, op, "count", 0, 1'000'000));
    f.remaining = count ? static_cast<int>(*count) : -1;
    KIV_TRY(auto uid, opt_string(request, op, "uid"));
    f.uid = uid.value_or("");
    KIV_TRY(auto skip, opt_int(request, op, "after", 0, 1'000'000));
    f.skip = static_cast<int>(skip.value_or(0));
    KIV_TRY(auto panic, opt_bool(request, op, "panic"));
    f.panic = panic.value_or(false);
    world().audio().inject_failure(std::move(f));
    return ojson::object();
}

Result<ojson> op_clear_audio_failures(const json&) {
    world().audio().clear_failures();
    return ojson::object();
}

Result<ojson> op_audio_stream_error(const json& request) {
    constexpr std::string_view op = "audio_stream_error";
    KIV_TRY(std::string uid, req_string(request, op, "uid"));
    KIV_TRY(std::string message, req_string(request, op, "message"));
    audio::AudioObjectId id = audio::kAudioObjectUnknown;
    for (const auto& d : world().audio().devices_snapshot())
        if (d.uid == uid) id = d.id;
    if (id == audio::kAudioObjectUnknown) return failf("audio_stream_error: no device with uid \"{}\"", uid);
    return ojson{{"streams", report_stream_error(id, message)}};
}

constexpr Operation kAudioOperations[] = {
    {"set_input_device", op_set_input_device},
    {"set_default_input", op_set_default_input},
    {"set_audio_source", op_set_audio_source},
    {"set_audio_speed", op_set_audio_speed},
    {"add_output_device", op_add_output_device},
    {"remove_output_device", op_remove_output_device},
    {"set_output_device", op_set_output_device},
    {"set_default_output", op_set_default_output},
    {"user_changes_output", op_user_changes_output},
    {"inject_audio_failure", op_inject_audio_failure},
    {"clear_audio_failures", op_clear_audio_failures},
    {"audio_stream_error", op_audio_stream_error},
};

}  // namespace

std::span<const Operation> audio_operations() { return kAudioOperations; }

}  // namespace kiv::platform::sim
