// The phone microphone: the state shared by the control routes, the dictation sessions and the TLS
// listener that paired phones (and watches) connect to.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "phone_mic/capture.hpp"
#include "phone_mic/frame.hpp"
#include "session_cancel.hpp"
#include "support/runtime.hpp"
#include "support/sync.hpp"

namespace kiv::phone_mic {

using Duration = std::chrono::steady_clock::duration;

// Timing and behaviour settings, fixed at construction. The runtime uses the defaults.
struct Options {
    Duration handshake_timeout = std::chrono::seconds(5);
    Duration ping_interval = std::chrono::seconds(1);
    Duration read_timeout = std::chrono::seconds(3);
    Duration phone_start_timeout = std::chrono::seconds(2);
    Duration watch_start_timeout = std::chrono::seconds(5);
    Duration watch_idle_timeout = std::chrono::seconds(12);
    Duration bind_timeout = std::chrono::seconds(10);
    Duration pair_grace = std::chrono::seconds(30);
    Duration poll_wait_default = std::chrono::seconds(20);  // a watch's long poll without a wait of its own
    Duration poll_wait_cap = std::chrono::seconds(25);      // the longest wait a long poll may ask for
    std::function<std::int64_t()> now;  // Unix seconds; the system clock when empty
    // The monotonic clock that ages watch challenges; the steady clock when empty.
    std::function<std::chrono::steady_clock::time_point()> mono_now;
    bool advertise = true;
    // Simultaneous connections the listener keeps: from one peer address, and in all. A connection over
    // either limit is closed right after it was accepted.
    std::size_t max_connections_per_address = 16;
    std::size_t max_connections = 256;
    // Descriptors below the process's soft limit that the listener leaves to the rest of the runtime
    // (the control API above all): a connection accepted onto one of them is closed at once.
    std::size_t descriptor_reserve = 64;
};

// Receives every event line of the subsystem, called with the registry lock held.
using EventSink = std::function<void(const nlohmann::json&)>;

enum class DeviceKind { Phone, Watch };

struct DeviceInput {
    std::string deviceId;
    DeviceKind kind = DeviceKind::Phone;
    std::optional<std::string> parentDeviceId;
    std::string name;
    std::string key;  // base64
};

struct ConfigInput {
    bool enabled = false;
    std::string desktopId;
    std::string desktopName;
    std::optional<std::string> stateDir;
    std::uint16_t preferredPort = 0;
    std::vector<DeviceInput> devices;
    std::vector<std::string> revokedWatchIds;
};

struct PairingReport {
    std::string code;
    std::int64_t expires_at = 0;
};

struct Shared;

class PhoneMic {
public:
    // The state with default options, the stdout event sink, no listener, no devices, and the phone-lost
    // queue.
    static PhoneMic with_session_registry(SessionCancellations cancellations);
    // The same with other options and event sink (tests).
    static PhoneMic with_options(SessionCancellations cancellations, Options options, EventSink sink);

    // Takes the receiving end of the phone-lost queue out of its slot; empty on a second take.
    std::optional<rt::mpsc::Receiver<std::string>> take_lost_rx() const;

    // Disconnects every phone and watch and stops the listener, when one runs.
    boost::asio::awaitable<void> shutdown() const;

    // Reserves a capture on the device's live connection: adopts the device-started capture
    // `phone_capture_id`, or requests one and waits for the device's answer (2 s on a phone, 5 s on a
    // watch). Fails with the code whose text the session start answers with 409.
    boost::asio::awaitable<std::expected<Reservation, StartReply>> reserve_capture(
        std::string device_id, std::optional<std::string> phone_capture_id) const;

    // POST /phone-mic/config: devices, then the listener; answers the listener report.
    boost::asio::awaitable<nlohmann::ordered_json> apply_config(ConfigInput config) const;
    // GET /phone-mic/status.
    nlohmann::ordered_json status() const;
    // A new pairing code (nothing when no listener runs); `ttl_seconds` defaults to 300, clamped to 1..3600.
    std::optional<PairingReport> create_pairing(std::optional<std::uint64_t> ttl_seconds) const;
    void cancel_pairing() const;
    // Forwards a session phase to the device holding the capture; false when the capture is unknown.
    bool forward_session_state(const std::string& capture_id, const std::string& phase,
                               const std::optional<std::string>& code) const;

    const std::shared_ptr<Shared>& shared() const { return shared_; }

private:
    explicit PhoneMic(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
    std::shared_ptr<Shared> shared_;
};

}  // namespace kiv::phone_mic
