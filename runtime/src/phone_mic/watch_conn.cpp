/*
 * Numbers the events for one watch, keeps the newest in a bounded log and wakes the open feeds,
 * and records how captures ended. Feeds share the log and its mutex by pointer and read without
 * the registry lock, so they can still drain it after this object is gone.
 */
#include "phone_mic/watch_conn.hpp"

#include <limits>

namespace kiv::phone_mic {

namespace {
constexpr std::size_t kLogLimit = 64;
constexpr std::size_t kReceiptLimit = 64;
constexpr std::size_t kRevokedTokenLimit = 64;
}  // namespace

WatchConnState::WatchConnState(std::string t, std::int64_t expires_at)
    : grant_expires_at(expires_at),
      token(std::move(t)),
      last_seen(std::chrono::steady_clock::now()),
      log_mu(std::make_shared<std::mutex>()),
      log(std::make_shared<EventLog>()),
      changed(std::make_shared<rt::watch::Sender<std::uint64_t>>(rt::watch::channel<std::uint64_t>(0).first)) {}

void WatchConnState::push(nlohmann::json event) {
    // Numbers start at 1, so cursor 0 reads everything still held; after 70 pushes that is 7 to
    // 70.
    event["seq"] = next_seq++;
    std::lock_guard lk(*log_mu);
    if (log->events.size() >= kLogLimit) log->events.pop_front();
    log->events.push_back(std::move(event));
    changed->send_modify([](std::uint64_t& v) { ++v; });
}

void WatchConnState::close(const std::optional<std::string>& reason) {
    // Pushed before the closed flag is set: a feed that found the log closed and empty would end
    // without this event.
    if (reason && *reason == "device_revoked") push(nlohmann::json{{"type", "device_revoked"}});
    {
        std::lock_guard lk(*log_mu);
        log->closed = true;
    }
    changed->send_modify([](std::uint64_t& v) { ++v; });
}

namespace {
// The grant check's clock tolerance: a grant counts as run out 300 s after its end.
bool past_grant_end(std::int64_t now, std::int64_t expires_at) {
    // Clamped because the subtraction would overflow near the minimum. With an end of 1000, 1299
    // is not past it and 1300 is.
    std::int64_t shifted = now < std::numeric_limits<std::int64_t>::min() + 300 ? std::numeric_limits<std::int64_t>::min()
                                                                                 : now - 300;
    return shifted >= expires_at;
}
}  // namespace

bool WatchConnState::notify_expiry(std::int64_t now) {
    if (expiry_notified || !past_grant_end(now, grant_expires_at)) return false;
    expiry_notified = true;
    push(nlohmann::json{{"type", "grant_expired"}});
    return true;
}

bool WatchConnState::grant_expired(std::int64_t now) const {
    return expiry_notified || past_grant_end(now, grant_expires_at);
}

const CaptureReceipt* WatchConnState::receipt(const std::string& capture_id) const {
    for (const auto& [id, r] : receipts)
        if (id == capture_id) return &r;
    return nullptr;
}

WatchUpload& WatchConnState::start_or_resume(const std::string& capture_id) {
    if (!upload || upload->capture_id != capture_id) {
        // Replacing the slot discards the other capture's decoder and partial chunks.
        upload.emplace();
        upload->capture_id = capture_id;
    }
    return *upload;
}

void WatchConnState::remember_capture(const std::string& capture_id, ReceiptKind kind) {
    // The first receipt stands; a later kind is ignored.
    if (receipt(capture_id)) return;
    std::uint32_t next = 0;
    if (upload && upload->capture_id == capture_id) {
        // Read before the reset destroys it; a capture without the slot records 0.
        next = upload->upload.next_expected;
        upload.reset();
    }
    if (receipts.size() >= kReceiptLimit) receipts.pop_front();
    receipts.emplace_back(capture_id, CaptureReceipt{next, kind});
}

// While the token is in this list, `authorize` answers it with device_revoked instead of
// unauthorized.
void WatchConnState::retain_revoked_token(std::deque<std::string>& revoked_tokens) const {
    if (revoked_tokens.size() >= kRevokedTokenLimit) revoked_tokens.pop_front();
    revoked_tokens.push_back(token);
}

}  // namespace kiv::phone_mic
