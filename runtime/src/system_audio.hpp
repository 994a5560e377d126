// System output mute and restore: mutes the default output device through its mute switch or, without
// one, by setting its virtual main volume to zero, and answers a record of what it did; restoring the
// record undoes exactly that change unless the user has changed the output meanwhile. Every change is
// read back and confirmed, with one retry. All of it blocks (run it on the blocking-task pool).
#pragma once

#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/audio.hpp"
#include "support/json_in.hpp"

namespace kiv::system_audio {

enum class MuteMethod { Mute, Volume };

struct MuteRecord {
    std::optional<std::string> device_uid;
    MuteMethod method = MuteMethod::Mute;
    std::optional<float> previous_volume;
    bool operator==(const MuteRecord&) const = default;
};

struct MuteOutcome {
    enum class Kind { Muted, AlreadyMuted, Unsupported };
    Kind kind = Kind::AlreadyMuted;
    std::optional<MuteRecord> record;  // Muted
    std::string reason;                // Unsupported
};

enum class RestoreOutcome { Restored, UserChanged, DeviceMissing };

struct RestoreSystemAudioInput {
    MuteRecord record;
};

// A volume at or below this counts as silent.
inline constexpr float kSilentVolume = 0.001f;

std::expected<MuteOutcome, std::string> mute();
std::expected<RestoreOutcome, std::string> restore(const MuteRecord& record);
// Touches the output device once at start so the first mute does not pay for it.
void warm_up();

// {"device_uid":...,"method":...,"previous_volume":...}.
nlohmann::ordered_json record_json(const MuteRecord& record);
// {"result":"muted","record":...} / {"result":"already_muted"} / {"result":"unsupported","reason":...}.
nlohmann::ordered_json outcome_json(const MuteOutcome& outcome);
// "restored", "user_changed", "device_missing".
const char* restore_text(RestoreOutcome outcome);
// Debug notation for log lines.
std::string debug(const MuteOutcome& outcome);
std::string debug(RestoreOutcome outcome);

namespace platform {
// The device's UID; nothing when the read fails.
std::optional<std::string> device_uid(kiv::platform::audio::AudioObjectId device);
}  // namespace platform

}  // namespace kiv::system_audio

template <>
struct kiv::json_in::Reader<kiv::system_audio::MuteMethod> {
    static std::string expected() { return "`mute` or `volume`"; }
    static bool read(const nlohmann::json& v, kiv::system_audio::MuteMethod& out, detail::Context& ctx) {
        const auto* s = v.get_ptr<const std::string*>();
        if (!s) return ctx.fail_type(v, "a string");
        if (*s == "mute") {
            out = kiv::system_audio::MuteMethod::Mute;
        } else if (*s == "volume") {
            out = kiv::system_audio::MuteMethod::Volume;
        } else {
            return ctx.fail("unknown variant `" + *s + "`, expected `mute` or `volume`");
        }
        return true;
    }
};

template <>
struct kiv::json_in::Describe<kiv::system_audio::MuteRecord> {
    using T = kiv::system_audio::MuteRecord;
    static constexpr std::string_view name = "MuteRecord";
    static constexpr auto fields = std::make_tuple(field("device_uid", &T::device_uid), field("method", &T::method),
                                                   field("previous_volume", &T::previous_volume));
};

template <>
struct kiv::json_in::Describe<kiv::system_audio::RestoreSystemAudioInput> {
    using T = kiv::system_audio::RestoreSystemAudioInput;
    static constexpr std::string_view name = "RestoreSystemAudioInput";
    static constexpr auto fields = std::make_tuple(field("record", &T::record));
};
