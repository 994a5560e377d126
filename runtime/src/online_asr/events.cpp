#include "online_asr/events.hpp"

#include "support/json_out.hpp"
#include "support/time.hpp"

namespace kiv::online_asr {

namespace {

using nlohmann::json;

json line(std::string_view event, std::string_view sid) {
    json j = json::object();
    j["event"] = event;
    j["sid"] = sid;
    return j;
}

std::uint64_t utc_now_ms() { return static_cast<std::uint64_t>(unix_ms()); }

}  // namespace

void emit_asr_session_started(std::string_view sid, const json& backend_session_id) {
    json j = line("asr-session-started", sid);
    j["backend_session_id"] = backend_session_id;
    write_event_line(j);
}

void emit_asr_ready(std::string_view sid, std::uint64_t ws_connected_at, std::uint64_t start_frame_sent_at,
                    std::uint64_t ready_at) {
    json j = line("asr-ready", sid);
    j["ws_connected_at"] = ws_connected_at;
    j["start_frame_sent_at"] = start_frame_sent_at;
    j["ready_at"] = ready_at;
    write_event_line(j);
}

void emit_asr_partial(std::string_view sid, std::string_view text) {
    json j = line("asr-partial", sid);
    j["text"] = text;
    write_event_line(j);
}

void emit_asr_visible(std::string_view sid, std::string_view visible_text, std::string_view partial_text,
                      std::string_view committed_text) {
    json j = line("asr-visible", sid);
    j["visible_text"] = visible_text;
    j["partial_text"] = partial_text;
    j["committed_text"] = committed_text;
    write_event_line(j);
}

void emit_asr_final(std::string_view sid, std::string_view text) {
    json j = line("asr-final", sid);
    j["text"] = text;
    write_event_line(j);
}

void emit_asr_done(std::string_view sid) { write_event_line(line("asr-done", sid)); }

void emit_asr_usage(std::string_view sid, std::uint64_t used_ms, std::uint64_t remaining_ms) {
    json j = line("asr-usage", sid);
    j["used_ms"] = used_ms;
    j["remaining_ms"] = remaining_ms;
    write_event_line(j);
}

void emit_first_frame_sent(std::string_view sid, std::uint64_t sent_at) {
    json j = line("first-frame-sent", sid);
    j["sent_at"] = sent_at;
    write_event_line(j);
}

void emit_stop_sent(std::string_view sid) {
    json j = line("stop-sent", sid);
    j["sent_at"] = utc_now_ms();
    write_event_line(j);
}

void emit_polish_delta(std::string_view sid, std::string_view text) {
    json j = line("polish-delta", sid);
    j["text"] = text;
    write_event_line(j);
}

void emit_polish_done(std::string_view sid, std::string_view full_text, std::string_view model,
                      std::string_view output_mode, std::uint64_t prompt_version) {
    json j = line("polish-done", sid);
    j["received_at"] = utc_now_ms();
    j["full_text"] = full_text;
    j["model"] = model;
    j["output_mode"] = output_mode;
    j["prompt_version"] = prompt_version;
    write_event_line(j);
}

void emit_polish_error(std::string_view sid, std::string_view message, const std::optional<std::string>& code,
                       const std::optional<std::string>& category, const std::optional<json>& details) {
    json j = line("polish-error", sid);
    j["message"] = message;
    if (code) j["code"] = *code;
    if (category) j["category"] = *category;
    if (details) j["details"] = *details;
    write_event_line(j);
}

void emit_ws_close_with_meta(std::string_view sid, std::uint16_t code, std::string_view reason,
                             const std::optional<std::string>& error_code, const std::optional<std::string>& category,
                             const std::optional<json>& details) {
    json j = line("ws-close", sid);
    j["code"] = code;
    j["reason"] = reason;
    if (error_code) j["error_code"] = *error_code;
    if (category) j["category"] = *category;
    if (details) j["details"] = *details;
    write_event_line(j);
}

void emit_streaming_ended(std::string_view sid, std::string_view reason, std::string_view final_text) {
    json j = json::object();
    j["event"] = "session-streaming-ended";
    j["sessionId"] = sid;
    j["engine"] = "online-asr";
    j["reason"] = reason;
    j["finalText"] = final_text;
    write_event_line(j);
}

}  // namespace kiv::online_asr
