/*
 * Builds the JSON replies of the session routes and turns a stop request into the values of the
 * stop frame. Replies use ordered_json, so members come out in the order they are assigned, while
 * error_body uses the plain json type, which sorts its keys. Optional values are left out when
 * unset, not sent as null. The functions share no state and can be called in any order.
 */
#include "sessions/types.hpp"

#include "support/json_out.hpp"

namespace kiv::sessions {

namespace {

// The float in its shortest decimal form (null when not finite), as a reply member.
nlohmann::ordered_json reply_f32(float v) {
    nlohmann::json j = json_f32(v);
    // A null must be caught here, because get<double>() throws on it. Widening the float directly
    // would show its rounding: 0.1f would print as 0.10000000149011612.
    if (j.is_null()) return nullptr;
    return j.get<double>();
}

}  // namespace

nlohmann::ordered_json DictationSession::to_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["sessionId"] = session_id;
    j["startedAt"] = started_at;
    j["platform"] = "macos";
    j["targetApp"] = "Unknown App";
    j["audioDeviceId"] = audio_device_id;
    j["mode"] = mode;
    j["state"] = "recording";
    // Testing the optional, not the flag inside it, keeps an explicit false in the reply.
    if (warm_adopted) j["warmAdopted"] = *warm_adopted;
    if (warm_server_ready) j["warmServerReady"] = *warm_server_ready;
    if (phone_capture_id) j["phoneCaptureId"] = *phone_capture_id;
    return j;
}

online_asr::StopChunk stop_chunk_from(const StopSessionInput& input) {
    online_asr::StopChunk stop;
    // Only the output mode gets a default; the other optionals pass through unset. The request's
    // language is not copied into the frame.
    stop.output_mode = input.output_mode.value_or("correction");
    stop.skip_polish = input.skip_polish;
    stop.profession = input.profession;
    stop.app_context = input.app_context;
    stop.target_language = input.target_language;
    stop.punctuation_mode = input.punctuation_mode;
    stop.context.selected_text = input.selected_text;
    stop.context.reference_text = input.reference_text;
    stop.context.client_local_date = input.client_local_date;
    stop.context.client_timezone = input.client_timezone;
    return stop;
}

nlohmann::ordered_json TranscriptionResult::to_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["sessionId"] = session_id;
    j["rawText"] = raw_text;
    j["finalText"] = final_text;
    j["language"] = language;
    j["latencyMs"] = latency_ms;
    j["engine"] = engine;
    // The array is written even though it is always empty, so the member is present in every
    // result.
    j["segments"] = nlohmann::ordered_json::array();
    j["confidence"] = confidence;
    j["focusSnapshot"] = focus_snapshot;
    j["audioActivityDetected"] = audio_activity_detected;
    if (app_context) j["appContext"] = app_context->to_json();
    if (polish_error) j["polishError"] = polish_error->to_json();
    return j;
}

std::string error_body(const std::string& code, const std::string& message, const std::optional<std::string>& category,
                       const std::optional<nlohmann::json>& details) {
    nlohmann::json inner = nlohmann::json::object();  // key-sorted
    inner["code"] = code;
    inner["message"] = message;
    if (category) inner["category"] = *category;
    if (details) inner["details"] = *details;
    nlohmann::json outer = nlohmann::json::object();
    outer["error"] = std::move(inner);
    // Indent -1 gives compact text on one line. The replace handler turns invalid UTF-8 into
    // U+FFFD, where the default handler would throw while the error is being reported.
    return outer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::ordered_json SessionLevels::to_json() const {
    nlohmann::ordered_json bars = nlohmann::ordered_json::array();
    // A level that is not finite becomes null and keeps its place, so the array still has 16
    // entries.
    for (float v : levels) bars.push_back(reply_f32(v));
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["levels"] = std::move(bars);
    j["peak"] = reply_f32(peak);
    return j;
}

nlohmann::ordered_json ReleaseReply::to_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["captureStopped"] = capture_stopped;
    // Constant, so the outcome has to be read from the other two members.
    j["ok"] = true;
    j["released"] = released;
    return j;
}

nlohmann::ordered_json AttachReply::to_json() const {
    return nlohmann::ordered_json{{"ok", true}, {"warmAdopted", warm_adopted}, {"warmServerReady", warm_server_ready}};
}

}  // namespace kiv::sessions
