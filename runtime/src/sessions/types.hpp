// Request and reply values of the session routes: the start request and its reply, the stop request
// and its transcription result, the levels reply, and why a session request failed.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "online_asr/app_context.hpp"
#include "online_asr/bridge.hpp"
#include "online_asr/types.hpp"
#include "support/json_in.hpp"

namespace kiv::sessions {

// Why a session request failed: its kind, which the session routes answer with one status each, and
// the text of the answer.
struct SessionError {
    enum class Kind {
        UnknownSession,      // no live session has the id
        DeviceRefused,       // the chosen input cannot be used
        PhoneUnavailable,    // the phone capture could not be reserved or bound
        Cancelled,           // the session was cancelled meanwhile
        AlreadyAttached,     // the session has recognition already
        MicrophoneSilent,    // a local microphone delivered no audio
        RecognitionFailed,   // recognition could not be attached, or it ended with an error
        RecognitionTimeout,  // no recognition result by the stop's deadline
        Internal,            // a step of the session itself failed
    };
    Kind kind = Kind::Internal;
    std::string text;
    bool operator==(const SessionError&) const = default;
};

template <class T>
using Outcome = std::expected<T, SessionError>;

struct StartSessionInput {
    std::string mode;
    std::string audio_device_id;
    std::optional<std::string> language;
    std::optional<online_asr::OnlineAsrStartInput> online_asr;
    std::optional<std::string> recordings_dir;
    std::optional<std::string> phone_capture_id;
};

// The reply of a session start; the warm flags only when the request had `onlineAsr`, the phone capture
// id only for a phone source.
struct DictationSession {
    std::string session_id;
    std::string started_at;
    std::string audio_device_id;
    std::string mode;
    std::optional<bool> warm_adopted;
    std::optional<bool> warm_server_ready;
    std::optional<std::string> phone_capture_id;

    nlohmann::ordered_json to_json() const;
};

struct StopSessionInput {
    std::optional<std::string> language;
    std::optional<std::string> output_mode;
    bool skip_polish = false;
    std::optional<std::string> profession;
    std::optional<AppContextPayload> app_context;
    std::optional<std::string> target_language;
    std::optional<std::string> punctuation_mode;
    std::optional<std::string> selected_text;
    std::optional<std::string> reference_text;
    std::optional<std::string> client_local_date;
    std::optional<std::string> client_timezone;
};

// The stop frame's values taken from the stop request (output mode "correction" when absent).
online_asr::StopChunk stop_chunk_from(const StopSessionInput& input);

struct TranscriptionResult {
    std::string session_id;
    std::string raw_text;
    std::string final_text;
    std::string language;
    std::uint64_t latency_ms = 0;
    std::string engine;
    double confidence = 0.95;
    std::string focus_snapshot;
    bool audio_activity_detected = false;
    std::optional<AppContextPayload> app_context;
    std::optional<online_asr::OnlineAsrError> polish_error;

    nlohmann::ordered_json to_json() const;
};

// {"error":{...}} with the members key-sorted: "category", "code", "details", "message" (those present).
std::string error_body(const std::string& code, const std::string& message,
                       const std::optional<std::string>& category = std::nullopt,
                       const std::optional<nlohmann::json>& details = std::nullopt);

struct SessionLevels {
    std::array<float, 16> levels{};
    float peak = 0.0f;

    // {"levels":[16 numbers],"peak":number}, the floats in their shortest form.
    nlohmann::ordered_json to_json() const;
};

struct ReleaseReply {
    bool capture_stopped = false;
    bool released = false;

    // {"captureStopped":…,"ok":true,"released":…}
    nlohmann::ordered_json to_json() const;
};

// The reply of a late attachment of recognition: whether it adopted a warm socket, and whether that
// socket's service was ready.
struct AttachReply {
    bool warm_adopted = false;
    bool warm_server_ready = false;

    // {"ok":true,"warmAdopted":…,"warmServerReady":…}
    nlohmann::ordered_json to_json() const;
};

}  // namespace kiv::sessions

template <>
struct kiv::json_in::Describe<kiv::sessions::StartSessionInput> {
    using T = kiv::sessions::StartSessionInput;
    static constexpr std::string_view name = "StartSessionInput";
    static constexpr auto fields =
        std::make_tuple(field("mode", &T::mode), field("audioDeviceId", &T::audio_device_id),
                        field("language", &T::language), field("onlineAsr", &T::online_asr),
                        field("recordingsDir", &T::recordings_dir), field("phoneCaptureId", &T::phone_capture_id));
};

template <>
struct kiv::json_in::Describe<kiv::sessions::StopSessionInput> {
    using T = kiv::sessions::StopSessionInput;
    static constexpr std::string_view name = "StopSessionInput";
    static constexpr auto fields = std::make_tuple(
        field("language", &T::language), field("outputMode", &T::output_mode),
        field("skipPolish", &T::skip_polish, or_default), field("profession", &T::profession),
        field("appContext", &T::app_context, aliases("app_context")), field("targetLanguage", &T::target_language),
        field("punctuationMode", &T::punctuation_mode, aliases("punctuation_mode")),
        field("selectedText", &T::selected_text, aliases("selected_text")),
        field("referenceText", &T::reference_text, aliases("reference_text")),
        field("clientLocalDate", &T::client_local_date, aliases("client_local_date")),
        field("clientTimezone", &T::client_timezone, aliases("client_timezone")));
};
