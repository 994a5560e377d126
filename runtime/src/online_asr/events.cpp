/*
 * Turns recognition events into JSON objects and passes each one to `write_event_line`. Nearly all
 * go through `emit`, which adds the event name and the session id to the members its caller built;
 * `emit_streaming_ended` builds its whole object itself because its keys differ. Optional error
 * details are added by `add_meta`, so a member without a value is left out rather than written as
 * null. The functions keep no state and enforce no order between events: the sequence of lines is
 * the sequence of calls.
 */
#include "online_asr/events.hpp"

#include "support/json_out.hpp"
#include "support/time.hpp"

namespace kiv::online_asr {

namespace {

using nlohmann::json;

// Writes the event line `event` of session `sid` with the given members.
void emit(std::string_view event, std::string_view sid, json members = json::object()) {
    // These two are assigned after the caller's members, so a member named "event" or "sid" in
    // `members` would be overwritten.
    members["event"] = event;
    members["sid"] = sid;
    write_event_line(members);
}

// Adds the members that are present.
void add_optional(json& j, const char* name, const std::optional<std::string>& value) {
    if (value) j[name] = *value;
}

// The name of the code member is a parameter because "ws-close" already uses "code" for the
// numeric close code and needs "error_code" for the textual one, while "polish-error" has "code"
// free for the text.
void add_meta(json& j, const char* code_name, const std::optional<std::string>& code,
              const std::optional<std::string>& category, const std::optional<json>& details) {
    add_optional(j, code_name, code);
    add_optional(j, "category", category);
    // Only an empty optional is skipped; an optional that holds a JSON null still writes
    // "details": null.
    if (details) j["details"] = *details;
}

std::uint64_t utc_now_ms() { return static_cast<std::uint64_t>(unix_ms()); }

}  // namespace

// The backend's id is taken as JSON and passed on with its type unchanged, so a string, a number
// or null reaches the reader as it came.
void emit_asr_session_started(std::string_view sid, const json& backend_session_id) {
    emit("asr-session-started", sid, {{"backend_session_id", backend_session_id}});
}

void emit_asr_ready(std::string_view sid, std::uint64_t ws_connected_at, std::uint64_t start_frame_sent_at,
                    std::uint64_t ready_at) {
    emit("asr-ready", sid,
         {{"ws_connected_at", ws_connected_at}, {"start_frame_sent_at", start_frame_sent_at}, {"ready_at", ready_at}});
}

void emit_asr_partial(std::string_view sid, std::string_view text) { emit("asr-partial", sid, {{"text", text}}); }

void emit_asr_visible(std::string_view sid, std::string_view visible_text, std::string_view partial_text,
                      std::string_view committed_text) {
    // The three texts are written as given; nothing here checks that the visible text is the
    // committed text followed by the partial one.
    emit("asr-visible", sid,
         {{"visible_text", visible_text}, {"partial_text", partial_text}, {"committed_text", committed_text}});
}

void emit_asr_final(std::string_view sid, std::string_view text) { emit("asr-final", sid, {{"text", text}}); }

void emit_asr_done(std::string_view sid) { emit("asr-done", sid); }

void emit_asr_usage(std::string_view sid, std::uint64_t used_ms, std::uint64_t remaining_ms) {
    emit("asr-usage", sid, {{"used_ms", used_ms}, {"remaining_ms", remaining_ms}});
}

void emit_first_frame_sent(std::string_view sid, std::uint64_t sent_at) {
    emit("first-frame-sent", sid, {{"sent_at", sent_at}});
}

// The time is read while the line is being built, so this has to be called right at the moment of
// sending; a late call reports a late time.
void emit_stop_sent(std::string_view sid) { emit("stop-sent", sid, {{"sent_at", utc_now_ms()}}); }

void emit_polish_delta(std::string_view sid, std::string_view text) { emit("polish-delta", sid, {{"text", text}}); }

void emit_polish_done(std::string_view sid, std::string_view full_text, std::string_view model,
                      std::string_view output_mode, std::uint64_t prompt_version) {
    emit("polish-done", sid,
         {{"received_at", utc_now_ms()},
          {"full_text", full_text},
          {"model", model},
          {"output_mode", output_mode},
          {"prompt_version", prompt_version}});
}

void emit_polish_error(std::string_view sid, std::string_view message, const std::optional<std::string>& code,
                       const std::optional<std::string>& category, const std::optional<json>& details) {
    json j{{"message", message}};
    add_meta(j, "code", code, category, details);
    emit("polish-error", sid, std::move(j));
}

void emit_ws_close_with_meta(std::string_view sid, std::uint16_t code, std::string_view reason,
                             const std::optional<std::string>& error_code, const std::optional<std::string>& category,
                             const std::optional<json>& details) {
    json j{{"code", code}, {"reason", reason}};
    add_meta(j, "error_code", error_code, category, details);
    emit("ws-close", sid, std::move(j));
}

// Bypasses `emit` because this line names the session "sessionId" and not "sid", and also carries
// a fixed "engine" member. Routing it through `emit` would add a "sid" member to the line.
void emit_streaming_ended(std::string_view sid, std::string_view reason, std::string_view final_text) {
    json j{{"event", "session-streaming-ended"},
           {"sessionId", sid},
           {"engine", "online-asr"},
           {"reason", reason},
           {"finalText", final_text}};
    write_event_line(j);
}

}  // namespace kiv::online_asr
