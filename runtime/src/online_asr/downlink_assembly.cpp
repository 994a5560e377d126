/*
 * Turns the JSON text messages of one recognition session into transcript state, event lines and a
 * single OnlineAsrResult. on_text takes one message at a time and updates the committed and
 * partial text, the polish state and the details announced for the close. One of on_close, on_lost
 * or on_error then settles the result from that state. take_result moves the result out, so it
 * belongs after the ending call. Nothing here locks, so calls on one object must not overlap.
 */
#include "online_asr/downlink_assembly.hpp"

#include "online_asr/common.hpp"
#include "online_asr/events.hpp"
#include "support/display.hpp"
#include "support/json_in.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace kiv::online_asr {

namespace {

using nlohmann::json;

// A missing key and a value of another type both give an empty string. Callers that must tell
// absent from empty use opt_str_member.
std::string str_member(const json& msg, const char* key) {
    auto it = msg.find(key);
    if (it != msg.end() && it->is_string()) return it->get<std::string>();
    return {};
}

std::optional<std::string> opt_str_member(const json& msg, const char* key) {
    auto it = msg.find(key);
    if (it != msg.end() && it->is_string()) return it->get<std::string>();
    return std::nullopt;
}

// Negative integers become 0 instead of wrapping to a huge unsigned value: -5 gives 0 and 250
// gives 250. A missing key, a string or a float such as 12.0 also gives 0.
std::uint64_t num_member(const json& msg, const char* key) {
    auto it = msg.find(key);
    if (it == msg.end()) return 0;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer()) {
        const auto v = it->get<std::int64_t>();
        return v < 0 ? 0 : static_cast<std::uint64_t>(v);
    }
    return 0;
}

std::optional<json> details_member(const json& msg) {
    auto it = msg.find("details");
    if (it == msg.end() || it->is_null()) return std::nullopt;
    return *it;
}

// A blank value counts as absent, which keeps it from overriding a code or category in on_close.
// The trimmed view points into s, hence the copy on return.
std::optional<std::string> trimmed_nonblank(const json& msg, const char* key) {
    auto s = opt_str_member(msg, key);
    if (!s) return std::nullopt;
    std::string_view t = trim_unicode_whitespace(*s);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

}  // namespace

DownlinkAssembly::DownlinkAssembly(std::string session_id, bool debug) : sid_(std::move(session_id)), debug_(debug) {}

bool DownlinkAssembly::on_text(std::string_view text) {
    if (debug_) asr_debug("← {}", text);
    auto parsed = json_in::parse(text);
    if (!parsed || !parsed->is_object()) return false;
    const json& msg = *parsed;
    auto type_it = msg.find("type");
    if (type_it == msg.end() || !type_it->is_string()) return false;
    const std::string type = type_it->get<std::string>();
    const std::string& sid = sid_;

    if (type == "ready") return true;
    if (type == "partial") {
        // Each partial replaces the one before it. An empty one clears it without a partial event,
        // but the visible text is still written below so that withdrawn words disappear.
        std::string t = str_member(msg, "text");
        if (!t.empty()) {
            partial_ = t;
            emit_asr_partial(sid, t);
        } else {
            partial_.clear();
        }
        std::string p = build_partial_text(committed_, partial_);
        emit_asr_visible(sid, build_visible_text(committed_, p), p, committed_);
    } else if (type == "final") {
        std::string t = str_member(msg, "text");
        emit_asr_final(sid, t);
        // The merge comes before the visible event, which has to show the new committed text. The
        // final event above carries the server's text unmerged.
        merge_final_text(committed_, partial_, t);
        emit_asr_visible(sid, committed_, "", committed_);
    } else if (type == "usage") {
        emit_asr_usage(sid, num_member(msg, "used_ms"), num_member(msg, "remaining_ms"));
    } else if (type == "asr_done") {
        result_.asr_done_seen = true;
        emit_asr_done(sid);
    } else if (type == "polish_done") {
        // Kept so that on_close can log how long the server took to close after polishing.
        polish_done_at_ = std::chrono::steady_clock::now();
        log_area("stop", "{} polish_done received", sid);
        result_.polish_terminal_seen = true;
        polish_buf_.clear();
        std::string full;
        // A string in "text" wins even when it is empty; "full_text" is read only when "text" is
        // missing or not a string.
        if (auto t = opt_str_member(msg, "text")) {
            full = *t;
        } else if (auto f = opt_str_member(msg, "full_text")) {
            full = *f;
        }
        emit_polish_done(sid, full, str_member(msg, "model"), str_member(msg, "output_mode"),
                         num_member(msg, "prompt_version"));
    } else if (type == "polish_delta") {
        // The buffer may give nothing back for a delta, and then no event is written.
        std::string out = polish_buf_.push(str_member(msg, "text"));
        if (!out.empty()) emit_polish_delta(sid, out);
    } else if (type == "polish_error") {
        // A failure ends polishing just as polish_done does. The error is only stored here;
        // on_close decides whether it becomes the session's error.
        result_.polish_terminal_seen = true;
        std::string message = str_member(msg, "message");
        std::optional<std::string> raw = opt_str_member(msg, "error_code");
        if (!raw) raw = opt_str_member(msg, "code");
        std::string code = normalize_polish_error_code(raw, message);
        auto category = normalize_polish_error_category(code, opt_str_member(msg, "category"));
        auto details = details_member(msg);
        polish_error_ = OnlineAsrError{code, message, category, details};
        emit_polish_error(sid, message, code, category, details);
    } else if (type == "session_closed") {
        SessionCloseMeta next{trimmed_nonblank(msg, "error_code"), trimmed_nonblank(msg, "category"),
                              details_member(msg)};
        // A message with no usable field leaves earlier details in place. Otherwise the new set
        // replaces the old one as a whole, not field by field.
        if (next.error_code || next.category || next.details) meta_ = std::move(next);
    } else if (type == "session_started") {
        auto it = msg.find("session_id");
        emit_asr_session_started(sid, it == msg.end() ? json(nullptr) : *it);
    } else if (type == "done") {
        if (debug_) asr_debug("ignoring legacy `done` message; waiting for close");
    }
    return false;
}

void DownlinkAssembly::on_close(std::uint16_t code, std::string_view reason) {
    if (polish_done_at_)
        log_area("stop", "{} polish_done_to_ws_close={}", sid_,
                 fmt_duration(std::chrono::steady_clock::now() - *polish_done_at_));
    auto taken = std::exchange(meta_, std::nullopt);
    result_.text = resolve_final_text(committed_, partial_);
    result_.close_reason = std::string(reason);
    result_.close_code = code;
    // On a normal close the announced details go into the event only, not into the result's error.
    if (code == 1000) {
        emit_ws_close_with_meta(sid_, 1000, reason, taken ? taken->error_code : std::nullopt,
                                taken ? taken->category : std::nullopt, taken ? taken->details : std::nullopt);
        result_.error = polish_error_;  // a clean close after a polish failure still reports it
        return;
    }
    OnlineAsrError err = close_code_to_error(code, reason);
    // A stored polish error explains an exhausted quota better than the bare close code, unless
    // the server announced a code itself. Announced fields are laid over the outcome one by one
    // afterwards: with only a category announced, the polish error keeps its code and message but
    // takes that category.
    if (err.code == "quota_exhausted" && !(taken && taken->error_code) && polish_error_) err = *polish_error_;
    if (taken) {
        if (taken->error_code) err.code = *taken->error_code;
        if (taken->category) err.category = taken->category;
        if (taken->details) err.details = taken->details;
    }
    // The close event leaves out the code "unknown", while the ended event and the result keep it.
    emit_ws_close_with_meta(sid_, code, reason,
                            err.code == "unknown" ? std::nullopt : std::optional<std::string>(err.code), err.category,
                            err.details);
    log_line("online ASR: WebSocket closed with code={} reason={}", code, reason);
    emit_streaming_ended(sid_, err.code, result_.text);
    result_.error = std::move(err);
}

// Close code 0 marks an ending without a close frame. The transcript is resolved first because the
// ended event carries it, and the given error is reported even when a polish error is stored.
void DownlinkAssembly::end_without_close(std::string_view reason, OnlineAsrError error) {
    result_.text = resolve_final_text(committed_, partial_);
    emit_streaming_ended(sid_, reason, result_.text);
    emit_ws_close_with_meta(sid_, 0, reason, std::nullopt, std::nullopt, std::nullopt);
    result_.close_reason = std::string(reason);
    result_.close_code = 0;
    result_.error = std::move(error);
}

void DownlinkAssembly::on_lost() {
    log_line("online ASR: WebSocket stream ended without close frame");
    end_without_close("connection_lost", OnlineAsrError{"connection_lost", "WebSocket stream ended unexpectedly", {}, {}});
}

void DownlinkAssembly::on_error(std::string_view text) {
    log_line("online ASR: WebSocket error: {}", text);
    end_without_close("connection_error", OnlineAsrError{"connection_error", std::string(text), {}, {}});
}

}  // namespace kiv::online_asr
