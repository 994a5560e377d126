// State of one watch connection: its event log with sequence numbers, the receipts of finished captures
// and the revoked-token hand-over. Callers hold the phone-microphone registry lock.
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

struct WatchConnState {
    WatchConnState(std::string token, std::int64_t grant_expires_at);

    bool expiry_notified = false;
    std::int64_t grant_expires_at = 0;
    std::string token;
    std::deque<std::pair<std::string, CaptureReceipt>> receipts;  // at most 64
    std::chrono::steady_clock::time_point last_seen;
    std::shared_ptr<std::mutex> log_mu;
    std::shared_ptr<EventLog> log;
    std::shared_ptr<rt::watch::Sender<std::uint64_t>> changed;
    std::uint64_t next_seq = 1;
    std::uint64_t active_polls = 0;

    void push(nlohmann::json event);
    void close(const std::optional<std::string>& reason);
    bool notify_expiry(std::int64_t now);
    void remember_capture(const std::string& capture_id, ReceiptKind kind);
    void retain_revoked_token(std::deque<std::string>& revoked_tokens) const;
};

}  // namespace kiv::phone_mic
