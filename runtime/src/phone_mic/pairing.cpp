// Pairing codes, phone authentication and the per-address failure count.
#include <algorithm>

#include "phone_mic/protocol.hpp"
#include "phone_mic/state.hpp"
#include "support/uuid.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace kiv::phone_mic {

using json = nlohmann::json;

namespace {
constexpr std::string_view kAlphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";
constexpr auto kFailureWindow = std::chrono::seconds(60);
constexpr auto kBlock = std::chrono::seconds(60);
constexpr std::size_t kFailureLimit = 5;
}  // namespace

// Replaces any code still pending, so only the latest one can pair. A lifetime of 0 becomes 1
// second and 5000 becomes 3600; the deadline is kept on Clock, while the report gives Unix
// seconds.
std::optional<PairingReport> Shared::create_pairing(std::optional<std::uint64_t> ttl) {
    auto in = lock();
    if (!in->listener) return std::nullopt;
    auto bytes = protocol::random_bytes(8);
    std::string code;
    for (auto b : bytes) code.push_back(kAlphabet[b & 0x1f]);
    std::uint64_t secs = ttl.value_or(300);
    secs = std::clamp<std::uint64_t>(secs, 1, 3600);
    in->pairing = PendingPairing{code, Clock::now() + std::chrono::seconds(secs)};
    return PairingReport{code, protocol::unix_now() + static_cast<std::int64_t>(secs)};
}

void Shared::cancel_pairing() { lock()->pairing.reset(); }

json Shared::hello(const std::string& nonce) {
    auto in = lock();
    return json{{"type", "hello"}, {"v", 1}, {"desktopId", in->desktop_id}, {"desktopName", in->desktop_name},
                {"nonce", nonce}};
}

// Needs the lock. A block that has run out is cleared here on the next look; the entry itself
// stays until record_failure sweeps it.
bool Shared::rate_limited_locked(Inner& in, const std::string& peer) {
    auto it = in.rate.find(peer);
    if (it == in.rate.end() || !it->second.blocked_until) return false;
    if (Clock::now() < *it->second.blocked_until) return true;
    it->second.blocked_until.reset();
    return false;
}

bool Shared::is_rate_limited(const std::string& peer) {
    auto in = lock();
    return rate_limited_locked(*in, peer);
}

// Needs the lock. Each failure first sweeps the whole table, so addresses with neither a running
// block nor a recent failure do not pile up.
void Shared::record_failure(Inner& in, const std::string& peer) {
    auto now = Clock::now();
    for (auto it = in.rate.begin(); it != in.rate.end();) {
        const RateEntry& e = it->second;
        bool keep = (e.blocked_until && now < *e.blocked_until) || (!e.failures.empty() && now - e.failures.back() < kFailureWindow);
        if (keep)
            ++it;
        else
            it = in.rate.erase(it);
    }
    RateEntry& e = in.rate[peer];
    while (!e.failures.empty() && now - e.failures.front() >= kFailureWindow) e.failures.pop_front();
    e.failures.push_back(now);
    // Failures at 0, 10, 20, 30 and 65 s leave four in the window, as the first has aged out; one
    // more at 66 s makes five and blocks the address until 126 s. The list is cleared so that
    // counting starts anew after the block.
    if (e.failures.size() >= kFailureLimit) {
        e.failures.clear();
        e.blocked_until = now + kBlock;
    }
}

// One lock spans the check and the use of the code, so two phones sending the same code cannot
// both pair.
std::expected<Shared::Paired, std::string> Shared::try_pair(const std::string& peer, const std::string& code,
                                                            const std::string& device_name,
                                                            const std::string& device_model) {
    auto in = lock();
    if (rate_limited_locked(*in, peer)) return std::unexpected("rate_limited");
    std::string normalised(trim_unicode_whitespace(code));
    for (auto& c : normalised)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!in->pairing || normalised != in->pairing->code) {
        record_failure(*in, peer);
        return std::unexpected("pair_code_invalid");
    }
    // Only a sender of the right code learns that it expired. The code is dropped, so a repeat
    // gets pair_code_invalid.
    if (Clock::now() >= in->pairing->deadline) {
        in->pairing.reset();
        record_failure(*in, peer);
        return std::unexpected("pair_code_expired");
    }
    in->pairing.reset();
    Paired p{kiv::uuid_v4(), protocol::random_bytes(32)};
    in->devices[p.device_id] = Device{DeviceKind::Phone, std::nullopt, device_name, p.key};
    in->revoked.erase(p.device_id);
    in->recently_paired[p.device_id] = Clock::now();
    log_area("phone-mic", "paired device {} ({})", p.device_id, device_model);
    emit(json{{"event", "phone-mic-paired"},
              {"deviceId", p.device_id},
              {"kind", "phone"},
              {"name", device_name},
              {"model", device_model},
              {"key", protocol::b64_encode(p.key)}});
    return p;
}

std::expected<std::string, std::string> Shared::try_auth(const std::string& peer, const std::string& device_id,
                                                         const std::string& nonce, const std::string& mac) {
    auto in = lock();
    if (rate_limited_locked(*in, peer)) return std::unexpected("rate_limited");
    if (in->revoked.contains(device_id)) return std::unexpected("device_revoked");
    auto it = in->devices.find(device_id);
    // An unknown device, a watch and a wrong MAC give the same answer and all count as failures; a
    // revoked device was turned away above without being counted.
    if (it == in->devices.end() || it->second.kind == DeviceKind::Watch ||
        !protocol::verify_mac(it->second.key, nonce, device_id, mac)) {
        record_failure(*in, peer);
        return std::unexpected("auth_failed");
    }
    return it->second.name;
}

}  // namespace kiv::phone_mic
