// The recognition event lines on standard output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kiv::online_asr {

// `backend_session_id` may be any JSON value, null included.
void emit_asr_session_started(std::string_view sid, const nlohmann::json& backend_session_id);
// The caller records all three times itself, as each step happens, and passes them together once
// the session is ready.
void emit_asr_ready(std::string_view sid, std::uint64_t ws_connected_at, std::uint64_t start_frame_sent_at,
                    std::uint64_t ready_at);
void emit_asr_partial(std::string_view sid, std::string_view text);
void emit_asr_visible(std::string_view sid, std::string_view visible_text, std::string_view partial_text,
                      std::string_view committed_text);
void emit_asr_final(std::string_view sid, std::string_view text);
void emit_asr_done(std::string_view sid);
void emit_asr_usage(std::string_view sid, std::uint64_t used_ms, std::uint64_t remaining_ms);
// `sent_at` comes from the caller, so the line may be written later than the frame without
// falsifying the time; `emit_stop_sent` takes no time and stamps its own.
void emit_first_frame_sent(std::string_view sid, std::uint64_t sent_at);
void emit_stop_sent(std::string_view sid);
void emit_polish_delta(std::string_view sid, std::string_view text);
// The line's "received_at" is the time of this call, so call it as soon as the full text is there.
void emit_polish_done(std::string_view sid, std::string_view full_text, std::string_view model,
                      std::string_view output_mode, std::uint64_t prompt_version);
void emit_polish_error(std::string_view sid, std::string_view message, const std::optional<std::string>& code,
                       const std::optional<std::string>& category, const std::optional<nlohmann::json>& details);
// `code` is the numeric close code and `error_code` its textual counterpart, for example 4401 and
// "session_token_expired".
void emit_ws_close_with_meta(std::string_view sid, std::uint16_t code, std::string_view reason,
                             const std::optional<std::string>& error_code, const std::optional<std::string>& category,
                             const std::optional<nlohmann::json>& details);
void emit_streaming_ended(std::string_view sid, std::string_view reason, std::string_view final_text);

}  // namespace kiv::online_asr
