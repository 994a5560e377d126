/*
 * Keeps the table of paired devices and their live connections, and reports changes to it as JSON
 * events. PhoneMic is a thin handle whose calls go to one Shared object, which holds the state
 * behind a lock. A connection enters the table through install_conn and leaves it through kick,
 * whether it closed, was replaced, was revoked or the listener stopped. Functions that are given
 * an Inner rely on the caller holding the lock; apply_devices, status and the public connection
 * calls take it themselves.
 */
#include "phone_mic/mod.hpp"

#include <algorithm>
#include <chrono>

#include "phone_mic/protocol.hpp"
#include "phone_mic/state.hpp"
#include "support/display.hpp"
#include "support/json_out.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"
#include "support/text.hpp"

namespace kiv::phone_mic {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using namespace capture_state;

// Longest wait of the shutdown for the close frames of the phones it disconnects.
constexpr std::chrono::milliseconds kShutdownDrain{1000};

const char* kind_name(DeviceKind k) { return k == DeviceKind::Watch ? "watch" : "phone"; }

std::int64_t Shared::protocol_unix_now() { return protocol::unix_now(); }

Shared::Shared(Options o, EventSink sink, SessionCancellations s, rt::mpsc::Sender<std::string> tx)
    : options(std::move(o)), emit(std::move(sink)), lost_tx(std::move(tx)), sessions(std::move(s)) {}

// A WebSocket gets the message as text in its outgoing queue, a watch gets the JSON value itself.
// The result of try_send is ignored, so the caller does not learn whether the message was queued.
void Conn::send(json message) {
    if (auto* ws = std::get_if<WsTransport>(&transport)) {
        ws->out.try_send(Outbound{Outbound::Kind::Text, event_line_text(message), 0});
    } else if (auto* w = watch()) {
        w->push(std::move(message));
    }
}

// ---------------------------------------------------------------------------------------------------
// PhoneMic

PhoneMic PhoneMic::with_options(SessionCancellations cancellations, Options options, EventSink sink) {
    // Carries the ids of sessions whose audio source vanished: kick sends into it, and the
    // receiving end waits in lost_rx until take_lost_rx collects it.
    auto [tx, rx] = rt::mpsc::unbounded_channel<std::string>();
    auto shared = std::make_shared<Shared>(std::move(options), std::move(sink), std::move(cancellations), std::move(tx));
    *shared->lost_rx.lock() = std::move(rx);
    return PhoneMic(std::move(shared));
}

PhoneMic PhoneMic::with_session_registry(SessionCancellations cancellations) {
    return with_options(std::move(cancellations), Options{}, [](const json& v) { write_event_line(v); });
}

// Hands the receiver out once; later calls get nullopt. The explicit reset is needed because
// moving from an optional leaves it filled.
std::optional<rt::mpsc::Receiver<std::string>> PhoneMic::take_lost_rx() const {
    auto slot = shared_->lost_rx.lock();
    std::optional<rt::mpsc::Receiver<std::string>> out = std::move(*slot);
    slot->reset();
    return out;
}

boost::asio::awaitable<void> PhoneMic::shutdown() const {
    auto shared = shared_;
    // Held until the wait below is over, so no apply_config can start a new listener in the
    // meantime.
    auto permit = co_await shared->config_lock.acquire();
    co_await shared->stop_listener();
    // The phones just kicked have their close frames queued; the process ends soon after this returns, so
    // give their writers up to a second to put them on the wire.
    const auto until = std::chrono::steady_clock::now() + kShutdownDrain;
    // Looks every 10 ms and ends as soon as no writer is open, or at the deadline if a phone does
    // not take its close frame.
    while (shared->open_writers.load() > 0 && std::chrono::steady_clock::now() < until) {
        auto pause = rt::sleep(std::chrono::milliseconds(10));
        co_await std::move(pause);
    }
}

ojson PhoneMic::status() const { return shared_->status(); }

std::optional<PairingReport> PhoneMic::create_pairing(std::optional<std::uint64_t> ttl) const {
    return shared_->create_pairing(ttl);
}

void PhoneMic::cancel_pairing() const { shared_->cancel_pairing(); }

bool PhoneMic::forward_session_state(const std::string& capture_id, const std::string& phase,
                                     const std::optional<std::string>& code) const {
    return shared_->forward_session_state(capture_id, phase, code);
}

// ---------------------------------------------------------------------------------------------------
// Connection table

std::optional<std::uint64_t> Shared::register_conn(const std::string& device_id, rt::mpsc::Sender<Outbound> out,
                                                   std::function<void()> kick_fn, std::vector<json> initial) {
    // The checks and the installation share one lock, so a revocation cannot slip in between.
    // Revoked and unknown devices are refused with nullopt, and so are watches, which do not
    // connect over this transport.
    auto in = lock();
    if (in->revoked.contains(device_id)) return std::nullopt;
    auto it = in->devices.find(device_id);
    if (it == in->devices.end() || it->second.kind == DeviceKind::Watch) return std::nullopt;
    return install_conn(*in, device_id, WsTransport{std::move(out), std::move(kick_fn)}, std::move(initial));
}

std::uint64_t Shared::install_conn(Inner& in, const std::string& device_id, ConnTransport transport,
                                   std::vector<json> initial) {
    // The old connection must go first: emplace below would leave an existing entry in place and
    // discard the new one.
    if (in.conns.contains(device_id)) kick(in, device_id, std::string("replaced"), 4409, "replaced");
    // Each connection gets a fresh number, by which late reports from a replaced connection are
    // told apart from the current one.
    std::uint64_t id = ++in.next_conn_id;
    Conn conn;
    conn.transport = std::move(transport);
    conn.id = id;
    // A phone counts as available from the start, a watch does not.
    conn.availability = conn.is_watch() ? Availability{false, std::nullopt} : Availability{true, std::nullopt};
    // Queued before the connection enters the table, so these messages precede whatever is sent to
    // it through the table.
    for (auto& m : initial) conn.send(std::move(m));
    if (auto d = in.devices.find(device_id); d != in.devices.end()) emit_device(device_id, d->second, &conn);
    in.conns.emplace(device_id, std::move(conn));
    return id;
}

// Removes a connection and settles its capture. Needs the lock held, and does nothing for a device
// without a connection. `code` is what the device is told, `close_code` ends the WebSocket, and
// `reason` goes into the log and the lost-capture event.
void Shared::kick(Inner& in, const std::string& device_id, const std::optional<std::string>& code,
                  std::uint16_t close_code, const std::string& reason) {
    // Extracting takes the entry out of the table but keeps the Conn alive in `node`, so it can
    // still be used below while lookups no longer find it.
    auto node = in.conns.extract(device_id);
    if (node.empty()) return;
    Conn& conn = node.mapped();
    if (auto* ws = std::get_if<WsTransport>(&conn.transport)) {
        // The order is fixed: the error text, then the close frame, then the callback, so the
        // phone can read why it was dropped before the socket ends.
        if (code) ws->out.try_send(Outbound{Outbound::Kind::Text, event_line_text(json{{"code", *code}, {"type", "error"}}), 0});
        ws->out.try_send(Outbound{Outbound::Kind::Close, {}, close_code});
        if (ws->kick) ws->kick();
    } else if (auto* w = conn.watch()) {
        // A revoked watch has its token recorded before its state is closed; other codes leave
        // revoked_tokens alone.
        if (code && *code == "device_revoked") w->retain_revoked_token(in.revoked_tokens);
        w->close(code);
    }
    if (conn.capture) {
        Capture& cap = *conn.capture;
        in.captures.erase(cap.id);
        // Three outcomes: a bound capture that is still streaming is lost along with its session,
        // a started but unbound one is lost without a session, and all other phases end here
        // silently.
        std::optional<std::string> session;
        bool lost = false;
        if (auto* b = std::get_if<Bound>(&cap.phase)) {
            // A capture whose stop is under way is not lost: the stop completes with the audio received.
            if (std::holds_alternative<Streaming>(b->audio)) {
                lost = true;
                session = b->session_id;
            }
        } else if (std::holds_alternative<Started>(cap.phase)) {
            lost = true;
        }
        if (lost) {
            log_area("phone-mic", "capture {} lost ({}) session={}", cap.id, reason, debug_opt(session));
            // Tells the session side through the channel; the event below informs the sink, and
            // names the session just when there was one.
            if (session) lost_tx.try_send(*session);
            json ev{{"event", "phone-mic-capture-lost"}, {"deviceId", device_id}, {"captureId", cap.id}, {"reason", reason}};
            if (session) ev["sessionId"] = *session;
            emit(ev);
        }
        // `cap` refers into this optional, so it may be cleared only after its last use above.
        conn.capture.reset();
    }
    // Sweeps out other capture ids still pointing at this device, which the erase by id above did
    // not cover. Erasing returns the next iterator, so the loop advances by hand.
    for (auto it = in.captures.begin(); it != in.captures.end();) {
        if (it->second == device_id)
            it = in.captures.erase(it);
        else
            ++it;
    }
    // A null connection makes the event say disconnected. A device missing from the table gets no
    // event, which is why apply_devices kicks before it replaces the table.
    if (auto d = in.devices.find(device_id); d != in.devices.end()) emit_device(device_id, d->second, nullptr);
}

void Shared::connection_closed(const std::string& device_id, std::uint64_t conn_id, const std::string& reason) {
    auto in = lock();
    connection_closed_locked(*in, device_id, conn_id, reason);
}

void Shared::connection_closed_locked(Inner& in, const std::string& device_id, std::uint64_t conn_id,
                                      const std::string& reason) {
    // Ignores a report about a connection that is no longer current. If a phone reconnects as
    // number 8 before the end of number 7 is noticed, the late report for 7 must not remove 8.
    if (!conn_with_id(in, device_id, conn_id)) return;
    log_area("phone-mic", "device {} disconnected ({})", device_id, reason);
    // The log keeps the exact reason, while the lost-capture event distinguishes just a timeout
    // from everything else.
    kick(in, device_id, std::nullopt, 1000, reason == "timeout" ? "timeout" : "disconnected");
}

void Shared::on_availability(const std::string& device_id, std::uint64_t conn_id, bool available,
                             std::optional<std::string> reason) {
    auto in = lock();
    Conn* c = conn_with_id(*in, device_id, conn_id);
    if (!c) return;
    // A reason is kept just for unavailability; one sent along with available is dropped.
    c->availability = available ? Availability{true, std::nullopt} : Availability{false, std::move(reason)};
    if (auto d = in->devices.find(device_id); d != in->devices.end()) emit_device(device_id, d->second, c);
}

// A watch must also hold a grant that has not expired, so it can become unavailable through the
// passing of time, without a message.
bool Shared::device_available(const Conn& conn) {
    if (!conn.availability.available) return false;
    if (!conn.is_watch()) return true;
    const auto* w = std::get<WatchTransport>(conn.transport).state.get();
    return w && !w->grant_expired(now());
}

void Shared::emit_device(const std::string& device_id, const Device& device, const Conn* conn) {
    json ev{{"event", "phone-mic-device"},
            {"deviceId", device_id},
            {"kind", kind_name(device.kind)},
            {"parentDeviceId", device.parent_device_id ? json(*device.parent_device_id) : json(nullptr)},
            {"connected", conn != nullptr},
            {"available", conn != nullptr && device_available(*conn)}};
    emit(ev);
}

std::vector<std::string> Shared::revoked_watch_ids(const Inner& in) const {
    return {in.revoked_watch_ids.begin(), in.revoked_watch_ids.end()};  // std::set keeps byte order
}

// Builds the new device table in `next`, then disconnects what is missing from it, and swaps it in
// last. The whole change happens under one lock, so others see either the old table or the new
// one.
void Shared::apply_devices(const ConfigInput& config) {
    auto in = lock();
    in->desktop_id = config.desktopId;
    in->desktop_name = config.desktopName;
    // Ids are added to the revoked watches and not taken out again here, so leaving one out of a
    // later configuration does not restore it.
    for (const auto& id : config.revokedWatchIds) {
        in->revoked_watch_ids.insert(id);
        in->revoked.insert(id);
    }
    std::map<std::string, Device> next;
    for (const auto& d : config.devices) {
        auto key = protocol::b64_decode(trim_unicode_whitespace(d.key));
        // A device with an unusable key is treated as not listed, so one that was known before may
        // be revoked below.
        if (!key || key->empty()) {
            log_area("phone-mic", "device {} has an invalid key; ignored", d.deviceId);
            continue;
        }
        next[d.deviceId] = Device{d.kind, d.parentDeviceId, d.name, std::move(*key)};
    }
    auto now_mono = Clock::now();
    // A device that has just paired may not be in the configuration yet. Its entry protects it
    // until a configuration lists it or pair_grace has passed.
    for (auto it = in->recently_paired.begin(); it != in->recently_paired.end();) {
        if (next.contains(it->first) || now_mono - it->second >= options.pair_grace)
            it = in->recently_paired.erase(it);
        else
            ++it;
    }
    // Carries the protected devices over from the current table, since the configuration has no
    // data for them.
    for (const auto& [id, when] : in->recently_paired)
        if (auto cur = in->devices.find(id); cur != in->devices.end()) next[id] = cur->second;
    // Collected after the carry-over, so a watch whose phone has just paired keeps its parent.
    std::set<std::string> phones;
    for (const auto& [id, d] : next)
        if (d.kind == DeviceKind::Phone) phones.insert(id);
    for (auto it = next.begin(); it != next.end();) {
        // Revoked ids go whatever their kind, and a watch goes when its phone is not in the new
        // table. Dropping a phone from the configuration therefore removes its watches in the same
        // pass.
        bool drop = in->revoked_watch_ids.contains(it->first) ||
                    (it->second.kind == DeviceKind::Watch &&
                     (!it->second.parent_device_id || !phones.contains(*it->second.parent_device_id)));
        if (drop)
            it = next.erase(it);
        else
            ++it;
    }
    std::vector<std::string> gone;
    for (const auto& [id, d] : in->devices)
        if (!next.contains(id)) gone.push_back(id);
    for (const auto& id : gone) {
        in->recently_paired.erase(id);
        // Marked before the kick, and register_conn refuses marked ids, so the device cannot
        // simply reconnect.
        in->revoked.insert(id);
        // This makes the removal of a watch lasting: later configurations that list the same id
        // drop it again. A phone is not entered here and may return.
        if (in->devices[id].kind == DeviceKind::Watch) in->revoked_watch_ids.insert(id);
        kick(*in, id, std::string("device_revoked"), 4403, "revoked");
    }
    // A device that is listed again may connect again. Watches in revoked_watch_ids were already
    // removed from `next`, so their mark stays.
    for (const auto& [id, d] : next) in->revoked.erase(id);
    in->devices = std::move(next);
}

// Built under one lock, so the listener, the devices and their connections all belong to the same
// moment.
ojson Shared::status() {
    auto in = lock();
    ojson devices = ojson::array();
    for (const auto& [id, d] : in->devices) {  // std::map: ascending byte order
        ojson ds;
        ds["deviceId"] = id;
        ds["kind"] = kind_name(d.kind);
        if (d.parent_device_id) ds["parentDeviceId"] = *d.parent_device_id;
        auto c = in->conns.find(id);
        // Guards the two uses of `c` below, which may point at the end of the map.
        bool connected = c != in->conns.end();
        ds["connected"] = connected;
        ds["available"] = connected && device_available(c->second);
        ds["capturing"] = connected && c->second.capture && c->second.capture->in_progress();
        devices.push_back(std::move(ds));
    }
    ojson r;
    r["listening"] = in->listener.has_value();
    r["port"] = in->listener ? ojson(in->listener->port) : ojson(nullptr);
    r["fingerprint"] = in->listener ? ojson(in->listener->fingerprint) : ojson(nullptr);
    ojson addrs = ojson::array();
    if (in->listener)
        for (const auto& a : in->listener->addresses) addrs.push_back(discovery::ipv4_text(a));
    r["addresses"] = std::move(addrs);
    r["devices"] = std::move(devices);
    return r;
}

}  // namespace kiv::phone_mic
