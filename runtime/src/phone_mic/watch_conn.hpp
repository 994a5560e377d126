// State of one watch connection: its event log with sequence numbers, the receipts of finished captures,
// the upload slot of the capture upload and the revoked-token hand-over. Callers hold the
// phone-microphone registry lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "phone_mic/frame.hpp"
#include "phone_mic/watch_wire.hpp"
#include "support/sync.hpp"

namespace kiv::phone_mic {

enum class ReceiptKind : std::uint8_t { Completed = 0, Cancelled = 1, SessionBusy = 2 };

struct CaptureReceipt {
    std::uint32_t next_seq = 0;
    ReceiptKind kind = ReceiptKind::Completed;
};

struct EventLog {
    std::deque<nlohmann::json> events;  // at most 64
    bool closed = false;
};

// The one upload slot of a watch connection: the capture it belongs to, its Opus decoder (kept across
// chunks), the count of frames that fell back to silence, and the chunk reassembly.
struct WatchUpload {
    std::string capture_id;
    DecoderSlot decoder;
    std::uint64_t undecodable = 0;
    watch::Upload upload;
};

struct WatchConnState {
    WatchConnState(std::string token, std::int64_t grant_expires_at);

    bool expiry_notified = false;
    std::int64_t grant_expires_at = 0;
    std::string token;
    std::deque<std::pair<std::string, CaptureReceipt>> receipts;  // at most 64
    std::optional<WatchUpload> upload;
    std::chrono::steady_clock::time_point last_seen;
    std::shared_ptr<std::mutex> log_mu;
    std::shared_ptr<EventLog> log;
    std::shared_ptr<rt::watch::Sender<std::uint64_t>> changed;
    std::uint64_t next_seq = 1;
    std::uint64_t active_polls = 0;

    void push(nlohmann::json event);
    void close(const std::optional<std::string>& reason);
    bool notify_expiry(std::int64_t now);
    // The grant has run out for starting captures: the notice went out, or `now` is 300 s or more past
    // its end.
    bool grant_expired(std::int64_t now) const;
    // The receipt of a finished capture, if this connection recorded one.
    const CaptureReceipt* receipt(const std::string& capture_id) const;
    // The upload slot for `capture_id`, fresh when it was empty or held another capture.
    WatchUpload& start_or_resume(const std::string& capture_id);
    void remember_capture(const std::string& capture_id, ReceiptKind kind);
    void retain_revoked_token(std::deque<std::string>& revoked_tokens) const;
};

}  // namespace kiv::phone_mic
