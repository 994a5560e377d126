#include "online_asr/downlink.hpp"

#include <chrono>

#include "online_asr/events.hpp"
#include "online_asr/transcript.hpp"
#include "support/display.hpp"
#include "support/json_in.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace kiv::online_asr {

namespace {

using nlohmann::json;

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

std::optional<std::string> trimmed_nonblank(const json& msg, const char* key) {
    auto s = opt_str_member(msg, key);
    if (!s) return std::nullopt;
    std::string_view t = trim_unicode_whitespace(*s);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

struct SessionCloseMeta {
    std::optional<std::string> error_code;
    std::optional<std::string> category;
    std::optional<json> details;
};

}  // namespace

ServerReadyGate::ServerReadyGate(std::shared_ptr<rt::watch::Sender<bool>> ready, std::uint64_t ws_connected_at,
                                 std::uint64_t start_frame_sent_at)
    : ready_(std::move(ready)),
      opened_(std::make_shared<std::atomic<bool>>(false)),
      ws_connected_at_(ws_connected_at),
      start_frame_sent_at_(start_frame_sent_at) {}

bool ServerReadyGate::open(std::string_view session_id) const {
    bool expected = false;
    if (!opened_->compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return false;
    const std::uint64_t ready_at = now_epoch_ms();
    ready_->send(true);
    emit_asr_ready(session_id, ws_connected_at_, start_frame_sent_at_, ready_at);
    return true;
}

boost::asio::awaitable<void> ws_recv_task(std::string sid, std::unique_ptr<MessageStream> stream,
                                          rt::oneshot::Sender<OnlineAsrResult> result_tx,
                                          std::optional<ServerReadyGate> gate, std::shared_ptr<UplinkShared> shared,
                                          bool opus, bool debug) {
    std::string committed;
    std::string partial;
    std::optional<std::chrono::steady_clock::time_point> polish_done_at;
    std::optional<OnlineAsrError> polish_error;
    std::optional<SessionCloseMeta> meta;
    PolishStreamBuffer polish_buf;
    bool asr_done_seen = false;
    bool polish_terminal_seen = false;

    OnlineAsrResult result;
    for (;;) {
        auto item = co_await stream->next();
        if (!item) {
            log_line("online ASR: WebSocket stream ended without close frame");
            result.text = resolve_final_text(committed, partial);
            emit_streaming_ended(sid, "connection_lost", result.text);
            emit_ws_close_with_meta(sid, 0, "connection_lost", std::nullopt, std::nullopt, std::nullopt);
            result.close_reason = "connection_lost";
            result.close_code = 0;
            result.error = OnlineAsrError{"connection_lost", "WebSocket stream ended unexpectedly", {}, {}};
            break;
        }
        const ws::Message& m = *item;
        if (m.kind == ws::Message::Kind::Error) {
            if (m.error_code == "connection_lost") {
                log_line("online ASR: WebSocket stream ended without close frame");
                result.text = resolve_final_text(committed, partial);
                emit_streaming_ended(sid, "connection_lost", result.text);
                emit_ws_close_with_meta(sid, 0, "connection_lost", std::nullopt, std::nullopt, std::nullopt);
                result.close_reason = "connection_lost";
                result.error = OnlineAsrError{"connection_lost", "WebSocket stream ended unexpectedly", {}, {}};
            } else {
                log_line("online ASR: WebSocket error: {}", m.data);
                result.text = resolve_final_text(committed, partial);
                emit_streaming_ended(sid, "connection_error", result.text);
                emit_ws_close_with_meta(sid, 0, "connection_error", std::nullopt, std::nullopt, std::nullopt);
                result.close_reason = "connection_error";
                result.error = OnlineAsrError{"connection_error", m.data, {}, {}};
            }
            result.close_code = 0;
            break;
        }
        if (m.kind == ws::Message::Kind::Close) {
            const std::uint16_t code = m.close_code();
            const std::string& reason = m.data;
            if (polish_done_at)
                log_area("stop", "{} polish_done_to_ws_close={}", sid,
                         fmt_duration(std::chrono::steady_clock::now() - *polish_done_at));
            auto taken = std::move(meta);
            meta.reset();
            result.text = resolve_final_text(committed, partial);
            result.close_reason = reason;
            result.close_code = code;
            if (code == 1000) {
                emit_ws_close_with_meta(sid, 1000, reason, taken ? taken->error_code : std::nullopt,
                                        taken ? taken->category : std::nullopt, taken ? taken->details : std::nullopt);
                result.error = polish_error;
            } else {
                OnlineAsrError err = close_code_to_error(code, reason);
                if (err.code == "quota_exhausted" && !(taken && taken->error_code) && polish_error) err = *polish_error;
                if (taken) {
                    if (taken->error_code) err.code = *taken->error_code;
                    if (taken->category) err.category = taken->category;
                    if (taken->details) err.details = taken->details;
                }
                emit_ws_close_with_meta(sid, code, reason,
                                        err.code == "unknown" ? std::nullopt : std::optional<std::string>(err.code),
                                        err.category, err.details);
                log_line("online ASR: WebSocket closed with code={} reason={}", code, reason);
                emit_streaming_ended(sid, err.code, result.text);
                result.error = std::move(err);
            }
            break;
        }
        if (m.kind != ws::Message::Kind::Text) continue;

        if (debug) asr_debug("← {}", m.data);
        auto parsed = json_in::parse(m.data);
        if (!parsed || !parsed->is_object()) continue;
        const json& msg = *parsed;
        auto type_it = msg.find("type");
        if (type_it == msg.end() || !type_it->is_string()) continue;
        const std::string type = type_it->get<std::string>();

        if (type == "ready") {
            if (gate) {
                auto g = std::move(*gate);
                gate.reset();
                g.open(sid);
            }
        } else if (type == "partial") {
            std::string t = str_member(msg, "text");
            if (!t.empty()) {
                partial = t;
                emit_asr_partial(sid, t);
            } else {
                partial.clear();
            }
            std::string p = build_partial_text(committed, partial);
            emit_asr_visible(sid, build_visible_text(committed, p), p, committed);
        } else if (type == "final") {
            std::string t = str_member(msg, "text");
            emit_asr_final(sid, t);
            merge_final_text(committed, partial, t);
            emit_asr_visible(sid, committed, "", committed);
        } else if (type == "usage") {
            emit_asr_usage(sid, num_member(msg, "used_ms"), num_member(msg, "remaining_ms"));
        } else if (type == "asr_done") {
            asr_done_seen = true;
            emit_asr_done(sid);
        } else if (type == "polish_done") {
            polish_done_at = std::chrono::steady_clock::now();
            log_area("stop", "{} polish_done received", sid);
            polish_terminal_seen = true;
            polish_buf.clear();
            std::string full;
            if (auto t = opt_str_member(msg, "text")) {
                full = *t;
            } else if (auto f = opt_str_member(msg, "full_text")) {
                full = *f;
            }
            emit_polish_done(sid, full, str_member(msg, "model"), str_member(msg, "output_mode"),
                             num_member(msg, "prompt_version"));
        } else if (type == "polish_delta") {
            std::string out = polish_buf.push(str_member(msg, "text"));
            if (!out.empty()) emit_polish_delta(sid, out);
        } else if (type == "polish_error") {
            polish_terminal_seen = true;
            std::string message = str_member(msg, "message");
            std::optional<std::string> raw = opt_str_member(msg, "error_code");
            if (!raw) raw = opt_str_member(msg, "code");
            std::string code = normalize_polish_error_code(raw, message);
            auto category = normalize_polish_error_category(code, opt_str_member(msg, "category"));
            auto details = details_member(msg);
            polish_error = OnlineAsrError{code, message, category, details};
            emit_polish_error(sid, message, code, category, details);
        } else if (type == "session_closed") {
            SessionCloseMeta next{trimmed_nonblank(msg, "error_code"), trimmed_nonblank(msg, "category"),
                                  details_member(msg)};
            if (next.error_code || next.category || next.details) meta = std::move(next);
        } else if (type == "session_started") {
            auto it = msg.find("session_id");
            emit_asr_session_started(sid, it == msg.end() ? json(nullptr) : *it);
        } else if (type == "done") {
            if (debug) asr_debug("ignoring legacy `done` message; waiting for close");
        }
    }

    result.uplink_codec = opus ? "opus" : "pcm_s16le";
    result.audio_samples_generated = shared->generated.load(std::memory_order_relaxed) / 2;
    result.audio_samples_overflowed = shared->overflowed.load(std::memory_order_relaxed) / 2;
    result.audio_samples_sent = shared->sent_pcm.load(std::memory_order_relaxed) / 2;
    result.audio_wire_bytes_sent = shared->sent_wire.load(std::memory_order_relaxed);
    result.stop_sent = shared->stop_sent.load(std::memory_order_acquire);
    result.asr_done_seen = asr_done_seen;
    result.polish_terminal_seen = polish_terminal_seen;
    result_tx.send(std::move(result));
}

}  // namespace kiv::online_asr
