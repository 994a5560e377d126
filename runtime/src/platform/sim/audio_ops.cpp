// The control operations of the simulated audio hardware.
#include "platform/sim/audio.hpp"
#include "platform/sim/operations.hpp"

#include "platform/sim/audio_io.hpp"
#include "platform/sim/op_args.hpp"
#include "platform/sim/world.hpp"

namespace kiv::platform::sim {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Gathers the members that are present into one change record and applies it in a single call at
// the end, so a bad member ends the operation with an error before the device is touched. Members
// that are left out stay empty in the record rather than getting a default here.
Result<ojson> op_set_input_device(const json& request) {
    constexpr std::string_view op = "set_input_device";
    KIV_TRY(std::string uid, req_string(request, op, "uid"));
    InputDeviceChange c;
    KIV_TRY(c.name, opt_string(request, op, "name"));
    KIV_TRY(c.sample_rate, opt_number(request, op, "sampleRate"));
    KIV_TRY(auto channels, opt_int(request, op, "channels", 1, 64));
    if (channels) c.channels = static_cast<std::uint32_t>(*channels);
    KIV_TRY(auto format, opt_string(request, op, "sampleFormat"));
    // An unknown name parses to an empty value, which in the record would look just like a request
    // without sampleFormat, so it has to be refused here instead of passing as "no change".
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
            // The type test comes first because reading a number out of a string or object would
            // throw. It also turns away -1 and 480.0, which JSON holds as signed and floating
            // values. The range is tested on 64 bits before the cast: 4294967297 would otherwise
            // narrow to 1 and pass as a frame count.
            if (!f.is_number_unsigned() || f.get<std::uint64_t>() == 0 || f.get<std::uint64_t>() > 16384)
                return fail("set_input_device: framePattern holds whole numbers from 1 to 16384");
            pattern.push_back(static_cast<std::uint32_t>(f.get<std::uint64_t>()));
        }
        c.frame_pattern = std::move(pattern);
    }
    KIV_TRY_VOID(world().audio().change_input_device(uid, c));
    return ojson::object();
}

// A request without uid is passed on as an empty string, so the audio model sees no difference
// between leaving it out and giving "".
Result<ojson> op_set_default_input(const json& request) {
    constexpr std::string_view op = "set_default_input";
    KIV_TRY(auto uid, opt_string(request, op, "uid"));
    KIV_TRY_VOID(world().audio().set_default_input(uid.value_or("")));
    return ojson::object();
}

// Builds the complete source, including the decoded file for "wav", before handing it to the
// model. A missing or unreadable file is therefore the error of this operation, and set_source is
// not reached.
Result<ojson> op_set_audio_source(const json& request) {
    constexpr std::string_view op = "set_audio_source";
    KIV_TRY(auto uid, opt_string(request, op, "uid"));
    KIV_TRY(std::string kind, req_string(request, op, "kind"));
    AudioSource src;
    // The spelling must match exactly, case included; anything else is an error rather than a fall
    // back to the kind a new AudioSource starts with.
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
    // Frequency and amplitude are read whatever the kind, and when absent the initial values of
    // AudioSource stay in place.
    KIV_TRY(auto freq, opt_number(request, op, "frequency"));
    if (freq) src.frequency = *freq;
    KIV_TRY(auto amp, opt_unit(request, op, "amplitude"));
    if (amp) src.amplitude = *amp;
    // Only this kind needs a path; for the others "path" and "loop" are not looked at, so giving
    // them has no effect.
    if (src.kind == AudioSource::Kind::Wav) {
        KIV_TRY(src.path, req_string(request, op, "path"));
        KIV_TRY(auto loop, opt_bool(request, op, "loop"));
        src.loop = loop.value_or(false);
        KIV_TRY(auto wav, load_wav_file(src.path));
        // The samples are shared and const, so copying the source, as a SourceGenerator does to
        // keep its own, shares one buffer instead of duplicating the audio.
        src.wav = std::make_shared<const WavData>(std::move(wav));
    }
    KIV_TRY_VOID(world().audio().set_source(uid.value_or(""), std::move(src)));
    return ojson::object();
}

Result<ojson> op_set_audio_speed(const json& request) {
    constexpr std::string_view op = "set_audio_speed";
    KIV_TRY(auto factor, opt_number(request, op, "factor"));
    // The factor has no default, so its absence is an error. Its range is not tested here:
    // set_speed decides, and its error becomes the answer.
    if (!factor) return fail("set_audio_speed: missing member \"factor\"");
    KIV_TRY_VOID(world().audio().set_speed(*factor));
    return ojson::object();
}

// Answers the id the model gave the new device, unlike the operations that change an existing one,
// which answer an empty object.
Result<ojson> op_add_output_device(const json& request) {
    constexpr std::string_view op = "add_output_device";
    NewOutputDevice d;
    KIV_TRY(d.uid, req_string(request, op, "uid"));
    KIV_TRY(auto name, opt_string(request, op, "name"));
    // The uid is copied, not moved, when it doubles as the name, because the record still needs it
    // for add_output_device.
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
    // Defaults apply only to members that are absent; an explicit false or a volume of 0 is kept.
    // A request with just a uid gives an unmuted device at volume 0.5, with mute and volume both
    // present and settable, that is not made the default.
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
    // Here the fields stay optional, in contrast to add_output_device: filling in defaults would
    // make a request that only sets the volume also reset mute and the capabilities.
    OutputDeviceChange c;
    KIV_TRY(c.has_mute, opt_bool(request, op, "hasMute"));
    KIV_TRY(c.mute_settable, opt_bool(request, op, "muteSettable"));
    KIV_TRY(c.muted, opt_bool(request, op, "muted"));
    KIV_TRY(c.has_volume, opt_bool(request, op, "hasVolume"));
    KIV_TRY(c.volume_settable, opt_bool(request, op, "volumeSettable"));
    KIV_TRY(c.volume, opt_unit(request, op, "volume"));
    KIV_TRY(auto sticky_mute, opt_int(request, op, "stickyMuteWrites", 0, 1000));
    KIV_TRY(auto sticky_volume, opt_int(request, op, "stickyVolumeWrites", 0, 1000));
    // A count of 0 is a value of its own and is stored, while an absent count leaves the field as
    // it was constructed. The limit of 1000 keeps the cast to int exact.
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
    // Without "afterReads" the record keeps its own initial count; a given one is at least 1.
    if (after) c.after_reads = static_cast<int>(*after);
    KIV_TRY(c.volume, opt_unit(request, op, "volume"));
    KIV_TRY(c.muted, opt_bool(request, op, "muted"));
    // Tests whether the members are present, not what they hold, so a volume of 0 or muted false
    // counts as a change.
    if (!c.volume && !c.muted) return fail("user_changes_output: give \"volume\" or \"muted\"");
    KIV_TRY_VOID(world().audio().schedule_user_change(uid.value_or(""), c));
    return ojson::object();
}

// Reads the status to inject. A missing member gives the unspecified hardware error, and 0 is
// refused because it is the OSStatus for success. A number out of range and a string of the wrong
// length both fall through to the one error at the end.
Result<audio::OSStatus> status_member(const json& request) {
    const json* v = find_member(request, "status");
    if (!v) return audio::kAudioHardwareUnspecifiedError;
    if (v->is_number_integer()) {
        // Read as 64 bits so that the range test sees the value before it is narrowed: 4294967296
        // would become 0 in 32 bits.
        const auto n = v->get<std::int64_t>();
        if (n >= INT32_MIN && n <= INT32_MAX && n != 0) return static_cast<audio::OSStatus>(n);
    } else if (v->is_string() && v->get_ref<const std::string&>().size() == 4) {
        // The length test counts bytes, not characters. A string of digits is a code too: "1234"
        // means those four characters, not the number 1234.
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
    // The result of inject_failure is not examined, so a misspelt point has to be caught here for
    // the caller to hear of it.
    if (std::find(kFailurePoints.begin(), kFailurePoints.end(), f.point) == kFailurePoints.end())
        return failf("inject_audio_failure: unknown point \"{}\"", f.point);
    KIV_TRY(f.status, status_member(request));
    // A count of 0 is taken and injects nothing.
    KIV_TRY(auto count, opt_int(request, op, "count", 0, 1'000'000));
    // An absent count becomes -1, which lies outside the accepted range and so stays distinct from
    // an explicit 0.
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

// Takes no members, so the request is ignored and whatever it holds is not checked.
Result<ojson> op_clear_audio_failures(const json&) {
    world().audio().clear_failures();
    return ojson::object();
}

Result<ojson> op_audio_stream_error(const json& request) {
    constexpr std::string_view op = "audio_stream_error";
    KIV_TRY(std::string uid, req_string(request, op, "uid"));
    KIV_TRY(std::string message, req_string(request, op, "message"));
    // The unknown id marks "not found yet" through the loop. Streams are looked up by object id,
    // so the uid has to be resolved first.
    audio::AudioObjectId id = audio::kAudioObjectUnknown;
    for (const auto& d : world().audio().devices_snapshot())
        if (d.uid == uid) id = d.id;
    if (id == audio::kAudioObjectUnknown) return failf("audio_stream_error: no device with uid \"{}\"", uid);
    // A device without streams is not an error; the answer is then a count of 0.
    return ojson{{"streams", report_stream_error(id, message)}};
}

// Each name here is repeated as the op constant or in the messages of its function, so a rename
// has to be made in both places for errors to name the right operation.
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

// The span points at an array with static storage, so it stays valid for the whole run.
std::span<const Operation> audio_operations() { return kAudioOperations; }

}  // namespace kiv::platform::sim
