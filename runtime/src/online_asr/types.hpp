// Values that travel through a recognition session: the audio chunks fed to it, the stop request, its
// configuration and its single outcome.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "caret_context/reader.hpp"
#include "online_asr/app_context.hpp"
#include "support/sync.hpp"

namespace kiv::online_asr {

using caret_context::CaretContext;

// The four optional texts of the stop frame that come from the stop request.
struct WriteStopContext {
    std::optional<std::string> selected_text;
    std::optional<std::string> reference_text;
    std::optional<std::string> client_local_date;
    std::optional<std::string> client_timezone;
};

// The end of a session's audio, with the fields of the stop frame.
struct StopChunk {
    std::string output_mode = "correction";
    std::optional<std::string> profession;
    std::optional<AppContextPayload> app_context;
    std::optional<std::string> target_language;
    std::optional<std::string> punctuation_mode;
    WriteStopContext context;
    bool skip_polish = false;
};

// Interleaved 32-bit float samples at the capture's own format.
struct SamplesChunk {
    std::vector<float> samples;
};

// One phone or watch frame: PCM16 little-endian, plus the device's Opus payload it was decoded from
// (length-prefixed 20 ms packets).
struct Pcm16Chunk {
    std::vector<std::uint8_t> pcm;
    std::optional<std::vector<std::uint8_t>> encoded;
};

// Abandon the session's audio: nothing more is sent and the uplink is cancelled.
struct EndChunk {};

using AudioChunk = std::variant<SamplesChunk, Pcm16Chunk, EndChunk, StopChunk>;

struct OnlineAsrError {
    std::string code;
    std::string message;
    std::optional<std::string> category;
    std::optional<nlohmann::json> details;

    // {"code","message"[,"category"][,"details"]} in that order.
    nlohmann::ordered_json to_json() const;
    bool operator==(const OnlineAsrError&) const = default;
};

struct OnlineAsrResult {
    std::string text;
    std::optional<OnlineAsrError> error;
    std::string close_reason;
    std::string uplink_codec = "pcm_s16le";
    std::uint64_t audio_samples_generated = 0;
    std::uint64_t audio_samples_overflowed = 0;
    std::uint64_t audio_samples_sent = 0;
    std::uint64_t audio_wire_bytes_sent = 0;
    std::uint16_t close_code = 0;
    bool stop_sent = false;
    bool asr_done_seen = false;
    bool polish_terminal_seen = false;
};

// Settings of one recognition session.
struct OnlineAsrConfig {
    std::string session_token;
    std::string ws_url;
    std::string session_id;
    std::string language = "auto";
    std::optional<std::string> scene_id;
    std::optional<std::string> voice_ui;
    std::optional<CaretContext> cursor_context;
    std::uint64_t server_ready_timeout_ms = 5000;
    std::uint64_t ready_delay_ms = 0;
    std::uint32_t sample_rate = 16000;
    std::uint32_t frame_ms = 200;
    std::uint16_t channels = 1;
    bool server_ready_event = false;
    bool opus_uplink = false;
    // Receives the Unix ms at which a warm socket was adopted or a cold connect began (never on the
    // persistent channel).
    std::optional<rt::oneshot::Sender<std::uint64_t>> connect_reporter;
};

}  // namespace kiv::online_asr
