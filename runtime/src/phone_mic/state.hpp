// Internal to the phone microphone: the shared state, its registry and the connection table.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "phone_mic/capture_state.hpp"
#include "phone_mic/discovery.hpp"
#include "phone_mic/mod.hpp"
#include "phone_mic/watch_conn.hpp"
#include "support/mutex.hpp"

namespace kiv::phone_mic {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// Holds no id of its own: the id is the key under which Inner::devices stores it.
struct Device {
    DeviceKind kind = DeviceKind::Phone;
    std::optional<std::string> parent_device_id;
    std::string name;
    Bytes key;
};

const char* kind_name(DeviceKind k);

// One item of a phone connection's outbound queue.
struct Outbound {
    enum class Kind { Text, Close } kind = Kind::Text;
    std::string text;
    std::uint16_t code = 0;
};

// The registry's handle on a phone's connection. It holds the sending end of a queue and a
// callback, not the socket, which stays with the connection task.
struct WsTransport {
    rt::mpsc::Sender<Outbound> out;
    std::function<void()> kick;  // wakes the connection task, which then ends
};
// Held by pointer so that the state keeps its address when the Conn around it is moved.
struct WatchTransport {
    std::unique_ptr<WatchConnState> state;
};
using ConnTransport = std::variant<WsTransport, WatchTransport>;

struct Availability {
    // Starts true, so a new connection counts as available before any report arrives.
    bool available = true;
    std::optional<std::string> reason;  // stored, never reported
};

// One live connection of a device, carrying at most one capture at a time. `id` tells it from an
// earlier or later connection of the same device.
struct Conn {
    ConnTransport transport;
    std::uint64_t id = 0;
    Availability availability;
    std::optional<capture_state::Capture> capture;

    // Decided by the transport in use, not by Device::kind.
    bool is_watch() const { return std::holds_alternative<WatchTransport>(transport); }
    // Null on a phone. The Conn keeps ownership, so the pointer must not outlive it or be used
    // after the lock is released.
    WatchConnState* watch() {
        auto* w = std::get_if<WatchTransport>(&transport);
        return w ? w->state.get() : nullptr;
    }
    // Queues a message for the device (compact JSON, sorted members, on a phone).
    void send(nlohmann::json message);
};

// Has its own lock and is shared by pointer, so a holder can copy the pointer and work on the
// registration without keeping Inner locked.
struct AdvertiserSlot {
    Mutex<std::optional<discovery::platform::Registration>> registration;
};

struct Listener {
    std::string fingerprint;
    std::vector<discovery::Ipv4> addresses;
    std::filesystem::path state_dir;
    std::string advertised_id;
    std::string advertised_name;
    // The accept loop and the connection tasks watch the receiving end. Sending true stops them,
    // and so does destroying the last sender, so this pointer must be kept for as long as the
    // listener is to run.
    std::shared_ptr<rt::watch::Sender<bool>> stop;
    std::shared_ptr<AdvertiserSlot> advertiser;
    std::uint16_t port = 0;
};

struct WatchChallenge {
    std::string peer;
    // Steady-clock time, so setting the system clock neither ages a challenge nor makes it
    // younger.
    Clock::time_point issued;
};

// Inner has room for one of these, so a new code takes the place of the one before it.
struct PendingPairing {
    std::string code;
    Clock::time_point deadline;
};

// The failed attempts of one peer address. Devices behind the same address share an entry, and so
// do connections whose address could not be read, since the accept loop names them all 0.0.0.0.
struct RateEntry {
    std::deque<Clock::time_point> failures;
    std::optional<Clock::time_point> blocked_until;
};

// The state guarded by Shared::inner. A function that takes an Inner& works under the guard its
// caller already holds; reach these fields through Shared::lock() otherwise.
struct Inner {
    std::string desktop_id;
    std::string desktop_name;
    std::map<std::string, Device> devices;
    std::set<std::string> revoked;
    std::set<std::string> revoked_watch_ids;
    std::map<std::string, WatchChallenge> challenges;
    std::deque<std::string> revoked_tokens;
    std::map<std::string, Clock::time_point> recently_paired;
    std::optional<Listener> listener;
    std::optional<PendingPairing> pairing;
    std::map<std::string, RateEntry> rate;  // keyed by the peer's IP address text
    // Keyed by device id, so a device has at most one connection here. Map nodes do not move: a
    // Conn pointer survives inserts for other devices, but not the erasure of its own entry.
    std::map<std::string, Conn> conns;
    std::map<std::string, std::string> captures;  // capture id -> device id
    std::uint64_t next_conn_id = 0;
};

enum class StartRejection { Busy, Cancelled };

// Create it through std::make_shared or another shared_ptr, because shared_from_this throws on an
// object that no shared_ptr owns. The listener's tasks each hold such a pointer, which keeps this
// object alive until the last of them ends.
struct Shared : std::enable_shared_from_this<Shared> {
    Shared(Options o, EventSink sink, SessionCancellations s, rt::mpsc::Sender<std::string> tx);

    Options options;
    Mutex<Inner> inner;
    EventSink emit;
    rt::mpsc::Sender<std::string> lost_tx;
    Mutex<std::optional<rt::mpsc::Receiver<std::string>>> lost_rx;
    SessionCancellations sessions;
    // A single permit makes this a lock: a second holder has to wait until the first gives it
    // back.
    rt::Semaphore config_lock{1};
    // Phone connections whose writer still runs: the shutdown waits for them so that the close frames of
    // the phones it kicks reach the wire before the process ends.
    std::atomic<std::size_t> open_writers{0};

    Mutex<Inner>::Guard lock() { return inner.lock(); }  // a poisoned lock is used anyway
    // Wall-clock seconds, the scale of a watch grant's issuedAt and expiresAt. This clock can jump
    // when the system time is set, so it does not suit measuring durations.
    std::int64_t now() const { return options.now ? options.now() : protocol_unix_now(); }
    static std::int64_t protocol_unix_now();
    // Use this, not Clock::now(), for times stored in or compared with Inner's time points. When
    // options.mono_now is set the two can differ, and a deadline taken from one would be checked
    // against the other.
    Clock::time_point mono_now() const { return options.mono_now ? options.mono_now() : Clock::now(); }

    // Registry (mod.cpp).
    std::optional<std::uint64_t> register_conn(const std::string& device_id, rt::mpsc::Sender<Outbound> out,
                                               std::function<void()> kick, std::vector<nlohmann::json> initial);
    // Needs the lock held, as the Inner& shows. The returned id is what the connection's task
    // passes with its later calls, so that they can be matched to this connection.
    std::uint64_t install_conn(Inner& in, const std::string& device_id, ConnTransport transport,
                               std::vector<nlohmann::json> initial);
    void kick(Inner& in, const std::string& device_id, const std::optional<std::string>& code, std::uint16_t close_code,
              const std::string& reason);
    void connection_closed(const std::string& device_id, std::uint64_t conn_id, const std::string& reason);
    void connection_closed_locked(Inner& in, const std::string& device_id, std::uint64_t conn_id,
                                  const std::string& reason);
    void on_availability(const std::string& device_id, std::uint64_t conn_id, bool available,
                         std::optional<std::string> reason);
    void emit_device(const std::string& device_id, const Device& device, const Conn* conn);
    bool device_available(const Conn& conn);
    std::vector<std::string> revoked_watch_ids(const Inner& in) const;
    void apply_devices(const ConfigInput& config);
    nlohmann::ordered_json status();

    // Pairing, authentication and rate limiting (pairing.cpp).
    std::optional<PairingReport> create_pairing(std::optional<std::uint64_t> ttl);
    void cancel_pairing();
    nlohmann::json hello(const std::string& nonce);
    struct Paired {
        std::string device_id;
        Bytes key;
    };
    std::expected<Paired, std::string> try_pair(const std::string& peer, const std::string& code,
                                                 const std::string& device_name, const std::string& device_model);
    std::expected<std::string, std::string> try_auth(const std::string& peer, const std::string& device_id,
                                                     const std::string& nonce, const std::string& mac);
    bool is_rate_limited(const std::string& peer);
    // The form for callers that already hold the guard; is_rate_limited takes no Inner and serves
    // those that do not.
    bool rate_limited_locked(Inner& in, const std::string& peer);
    void record_failure(Inner& in, const std::string& peer);

    // Captures (capture.cpp).
    void on_start(const std::string& device_id, std::uint64_t conn_id, const std::string& capture_id, Codec codec);
    void on_stop(const std::string& device_id, std::uint64_t conn_id, const std::string& capture_id);
    void on_cancel(const std::string& device_id, std::uint64_t conn_id, const std::string& capture_id,
                   const std::optional<std::string>& reason);
    std::optional<StartRejection> start_locked(Inner& in, const std::string& device_id, const std::string& capture_id,
                                               Codec codec);
    void stop_locked(Inner& in, const std::string& device_id, const std::string& capture_id);
    void cancel_locked(Inner& in, const std::string& device_id, const std::string& capture_id,
                       const std::optional<std::string>& reason);
    void cancel_with_error(Inner& in, const std::string& device_id, const std::string& capture_id,
                           const std::optional<std::string>& reason, StartReply code);
    std::optional<std::pair<std::string, Codec>> streaming_capture(const std::string& device_id, std::uint64_t conn_id);
    void deliver_frame(const std::string& device_id, std::uint64_t conn_id, const std::string& capture_id,
                       PhoneFrame frame);
    void spawn_bind_timeout(const std::string& device_id, const std::string& capture_id, std::uint64_t conn_id);
    bool forward_session_state(const std::string& capture_id, const std::string& phase,
                               const std::optional<std::string>& code);

    // Listener (server.cpp).
    boost::asio::awaitable<void> stop_listener();
    boost::asio::awaitable<void> refresh_advertisement(bool addresses_only);
    nlohmann::ordered_json listener_report(const std::optional<std::string>& error);
};

// Conn lookup helper: the device's connection when its id matches.
inline Conn* conn_with_id(Inner& in, const std::string& device_id, std::uint64_t conn_id) {
    // The id check shields a reconnected device from its old connection. Say a phone was connected
    // as 7 and is now 8: a late event carrying 7 finds the entry, sees 8 and gets null, so the new
    // connection is left alone. An unknown device gives null too. Use the result only while the
    // lock is held.
    auto it = in.conns.find(device_id);
    if (it == in.conns.end() || it->second.id != conn_id) return nullptr;
    return &it->second;
}

}  // namespace kiv::phone_mic
