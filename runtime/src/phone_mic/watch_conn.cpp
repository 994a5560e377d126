#include "phone_mic/watch_conn.hpp"

#include <algorithm>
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
    event["seq"] = next_seq++;
    std::lock_guard lk(*log_mu);
    if (log->events.size() >= kLogLimit) log->events.pop_front();
    log->events.push_back(std::move(event));
    changed->send_modify([](std::uint64_t& v) { ++v; });
}

void WatchConnState::close(const std::optional<std::string>& reason) {
    if (reason && *reason == "device_revoked") push(nlohmann::json{{"type", "device_revoked"}});
    {
        std::lock_guard lk(*log_mu);
        log->closed = true;
    }
    changed->send_modify([](std::uint64_t& v) { ++v; });
}

bool WatchConnState::notify_expiry(std::int64_t now) {
    if (expiry_notified) return false;
    std::int64_t shifted = now < std::numeric_limits<std::int64_t>::min() + 300 ? std::numeric_limits<std::int64_t>::min()
                                                                                 : now - 300;
    if (shifted < grant_expires_at) return false;
    expiry_notified = true;
    push(nlohmann::json{{"type", "grant_expired"}});
    return true;
}

void WatchConnState::remember_capture(const std::string& capture_id, ReceiptKind kind) {
    if (std::any_of(receipts.begin(), receipts.end(), [&](const auto& r) { return r.first == capture_id; })) return;
    // The next expected chunk number comes from the capture-upload slot, which this state gains with
    // the upload routes; without one it is 0.
    if (receipts.size() >= kReceiptLimit) receipts.pop_front();
    receipts.emplace_back(capture_id, CaptureReceipt{0, kind});
}

void WatchConnState::retain_revoked_token(std::deque<std::string>& revoked_tokens) const {
    if (revoked_tokens.size() >= kRevokedTokenLimit) revoked_tokens.pop_front();
    revoked_tokens.push_back(token);
}

}  // namespace kiv::phone_mic
