// Simulated audio hardware: devices with a UID, a name, a nominal sample rate, input/output channels and
// an input sample format; the default input and output; what each input device "hears" (silence, a tone,
// a WAV file or the sample-index sawtooth) and how it delivers it (buffer sizes, dead, not alive); the
// output's mute switch and virtual main volume with sticky writes and scripted user changes; property
// listeners, fired when devices come and go or the defaults change; failures injected at named points.
// Implements platform/audio.hpp; the audio units and streams built on it live in sim/audio_io.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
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

// Sample format in which an input device delivers (I32 is one the program does not take).
enum class SimSampleFormat { F32, I16, U16, I32 };
// "f32", "i16", "u16", "i32".
std::string_view sample_format_name(SimSampleFormat f);
std::optional<SimSampleFormat> parse_sample_format(std::string_view name);

// Decoded WAV file: interleaved floats in [-1, 1].
struct WavData {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    std::vector<float> samples;
};

// Reads a RIFF/WAVE file of 16-bit integer or 32-bit float PCM (plain or extensible header; at most 64
// channels, at most 1000000 Hz). Float samples are clamped to [-1, 1], non-finite ones read as 0; a
// partial last frame is left out.
Result<WavData> parse_wav(std::string_view bytes);
Result<WavData> load_wav_file(const std::string& path);

// What an input device hears.
//  Silence   zeros.
//  Tone      amplitude × sin(2π × frequency × t), the same on every channel.
//  Wav       the file's frames in order (channel c takes file channel min(c, last)); no resampling;
//            silence after the end unless `loop`.
//  Sawtooth  frame n carries k = n mod 32768 on every channel, counted from the start of the capture:
//            as 32-bit float (k + 0.5) / 32767 (at most 1.0), so that scaling by 32767 and truncating
//            toward zero gives k back; as 16-bit signed k; as 16-bit unsigned k + 32768.
struct AudioSource {
    enum class Kind { Silence, Tone, Wav, Sawtooth };
    Kind kind = Kind::Silence;
    double frequency = 440.0;
    float amplitude = 0.5f;
    std::shared_ptr<const WavData> wav{};
    std::string path{};
    bool loop = false;
};

// A change of the output device "made by the user", applied just before the `after_reads`-th following
// read of that device's mute switch or volume is answered.
struct ScheduledUserChange {
    int after_reads = 1;
    std::optional<float> volume;
    std::optional<bool> muted;
};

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
    // Input side.
    SimSampleFormat sample_format = SimSampleFormat::F32;
    AudioSource source;
    std::uint64_t source_generation = 0;  // raised whenever `source` changes
    bool dead = false;                    // opens and starts, but never delivers a buffer
    std::vector<std::uint32_t> frame_pattern{480, 512, 496, 464};  // frames per buffer, cycled
    // Output side: the next writes that answer success but change nothing.
    int sticky_mute_writes = 0;
    int sticky_volume_writes = 0;
    std::optional<ScheduledUserChange> user_change;
};

struct NewInputDevice {
    std::string uid;
    std::string name;
    double sample_rate = 48000.0;
    std::uint32_t channels = 1;
    bool make_default = false;
    SimSampleFormat sample_format = SimSampleFormat::F32;
};

struct NewOutputDevice {
    std::string uid;
    std::string name;
    std::uint32_t channels = 2;
    bool has_mute = true;
    bool mute_settable = true;
    bool muted = false;
    bool has_volume = true;
    bool volume_settable = true;
    float volume = 0.5f;
    bool make_default = false;
};

// Changes to an existing input device; absent members stay as they are.
struct InputDeviceChange {
    std::optional<std::string> name;
    std::optional<double> sample_rate;  // listeners of the nominal rate fire
    std::optional<std::uint32_t> channels;
    std::optional<SimSampleFormat> sample_format;
    std::optional<bool> alive;  // listeners of "is alive" fire
    std::optional<bool> dead;
    std::optional<std::vector<std::uint32_t>> frame_pattern;
};

// Changes to an existing output device; absent members stay as they are. Nothing here counts as a user
// change (no listener fires, no scheduled change is consumed).
struct OutputDeviceChange {
    std::optional<bool> has_mute;
    std::optional<bool> mute_settable;
    std::optional<bool> muted;
    std::optional<bool> has_volume;
    std::optional<bool> volume_settable;
    std::optional<float> volume;
    std::optional<int> sticky_mute_writes;
    std::optional<int> sticky_volume_writes;
};

// A failure injected at a named point (see `kFailurePoints`): after `skip` calls there have passed,
// the next `remaining` calls (every call when negative), for the device with `uid` only when it is not
// empty, fail with `status` — or, with `panic`, throw std::runtime_error("injected panic at <point>"),
// as a platform call that crashes the task calling it.
struct InjectedFailure {
    std::string point;
    audio::OSStatus status = audio::kAudioHardwareUnspecifiedError;
    int remaining = -1;
    std::string uid{};
    int skip = 0;
    bool panic = false;
};

// The points at which failures can be injected.
extern const std::vector<std::string_view> kFailurePoints;

// What the IO thread of a running input needs to know about its device, read once per buffer.
struct InputDelivery {
    bool present = false;
    bool alive = false;
    bool dead = false;
    double sample_rate = 0.0;
    std::uint32_t channels = 0;
    SimSampleFormat sample_format = SimSampleFormat::F32;
    std::vector<std::uint32_t> frame_pattern;
    AudioSource source;
    std::uint64_t source_generation = 0;
    double speed = 1.0;
};

class AudioModel {
public:
    AudioModel();
    AudioModel(const AudioModel&) = delete;
    AudioModel& operator=(const AudioModel&) = delete;

    // Back to the default hardware; every listener and injected failure is removed, the speed is 1.
    void reset();

    // Plugs in an input device and answers its object id. It becomes the default input when asked to or
    // when there was none. Listeners of the device list (and of the default input, when it changed) fire.
    Result<audio::AudioObjectId> add_input_device(NewInputDevice wanted);
    // Unplugs the input device with that UID. When it was the default input, the first remaining input
    // device becomes the default (or none). Listeners fire as for add_input_device.
    Status remove_input_device(std::string_view uid);
    Status change_input_device(std::string_view uid, const InputDeviceChange& change);
    // Makes the input device with that UID the default input; an empty UID leaves no default input.
    Status set_default_input(std::string_view uid);
    Status set_source(std::string_view uid, AudioSource source);

    Result<audio::AudioObjectId> add_output_device(NewOutputDevice wanted);
    Status remove_output_device(std::string_view uid);
    Status change_output_device(std::string_view uid, const OutputDeviceChange& change);
    // Empty UID: no default output.
    Status set_default_output(std::string_view uid);
    Status schedule_user_change(std::string_view uid, ScheduledUserChange change);

    void inject_failure(InjectedFailure failure);
    void clear_failures();
    // How fast simulated time runs for the IO threads (2.0: buffers arrive twice as often).
    Status set_speed(double factor);
    double speed() const;

    // Answers the failure injected for `point` (consuming one use), if any. `device` selects UID-bound
    // failures; pass kAudioObjectUnknown for calls not about one device.
    std::optional<audio::OSStatus> take_failure(std::string_view point, audio::AudioObjectId device);
    InputDelivery input_delivery(audio::AudioObjectId device) const;

    std::vector<SimAudioDevice> devices_snapshot() const;
    audio::AudioObjectId default_input_id() const;
    std::size_t listener_count() const { return listeners_.size(); }
    // {"inputDevices":[...],"outputDevices":[...]}.
    nlohmann::ordered_json to_json() const;

    // The platform interface (see platform/audio.hpp).
    audio::HalResult<audio::AudioObjectId> default_input_device();
    audio::HalResult<audio::AudioObjectId> default_output_device();
    audio::HalResult<std::vector<audio::AudioObjectId>> devices();
    audio::HalResult<audio::AudioObjectId> device_for_uid(std::string_view uid);
    audio::HalResult<std::string> device_uid(audio::AudioObjectId device);
    audio::HalResult<std::string> device_name(audio::AudioObjectId device);
    audio::HalResult<bool> device_is_alive(audio::AudioObjectId device);
    audio::HalResult<double> nominal_sample_rate(audio::AudioObjectId device);
    audio::HalResult<std::vector<std::uint32_t>> stream_configuration(audio::AudioObjectId device,
                                                                      audio::Scope scope);
    bool has_property(audio::AudioObjectId object, const audio::PropertyAddress& address);
    audio::HalResult<bool> is_property_settable(audio::AudioObjectId object,
                                                const audio::PropertyAddress& address);
    audio::HalResult<bool> output_mute(audio::AudioObjectId device);
    audio::HalStatus set_output_mute(audio::AudioObjectId device, bool muted);
    audio::HalResult<float> output_volume(audio::AudioObjectId device);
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
        std::vector<InjectedFailure> failures;
        double speed = 1.0;
    };
    using Change = std::pair<audio::AudioObjectId, audio::PropertyAddress>;

    static State default_state();
    static const SimAudioDevice* find(const State& s, audio::AudioObjectId id);
    static SimAudioDevice* find(State& s, audio::AudioObjectId id);
    static SimAudioDevice* find_uid(State& s, std::string_view uid);
    static std::optional<audio::OSStatus> take_failure_locked(State& s, std::string_view point,
                                                              audio::AudioObjectId device);
    static void apply_user_change_locked(SimAudioDevice& d);
    void notify(const std::vector<Change>& changes);

    mutable Mutex<State> state_;
    CallbackList<Change, audio::PropertyListener> listeners_;
};

}  // namespace kiv::platform::sim
