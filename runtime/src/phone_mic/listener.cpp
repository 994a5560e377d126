// The listener lifecycle: applying the configuration, start, advertisement refresh, stop and reports.
#include <algorithm>

#include <fmt/format.h>

#include "phone_mic/cert.hpp"
#include "phone_mic/server.hpp"
#include "phone_mic/state.hpp"
#include "support/log.hpp"

namespace kiv::phone_mic {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

std::string addresses_text(const std::vector<discovery::Ipv4>& list) {
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out += ", ";
        out += discovery::ipv4_text(list[i]);
    }
    return out + "]";
}

// Wakes every 10 seconds until the stop signal, and refreshes just the stored addresses, since it
// passes true. It holds its own reference to the shared state, which therefore lives at least
// until the loop ends.
boost::asio::awaitable<void> refresh_loop(std::shared_ptr<Shared> shared, rt::watch::Receiver<bool> stop) {
    for (;;) {
        auto fired = [](const bool& v) { return v; };
        auto wait = stop.wait_for(fired);
        auto stopped = co_await rt::with_timeout(std::chrono::seconds(10), std::move(wait));
        if (stopped) co_return;  // true, or the sender is gone
        co_await shared->refresh_advertisement(true);
    }
}

// Compares paths by their text, without touching the disk: empty and "." components are dropped,
// so "/a/./b/" equals "/a/b". Links and ".." are not resolved, and such spellings count as
// different directories.
bool same_dir(const std::filesystem::path& a, const std::filesystem::path& b) {
    auto norm = [](const std::filesystem::path& p) {
        std::vector<std::string> parts;
        for (const auto& c : p)
            if (!c.empty() && c != ".") parts.push_back(c.string());
        if (!parts.empty() && parts.back().empty()) parts.pop_back();
        return parts;
    };
    return norm(a) == norm(b);
}

}  // namespace

// Takes the state lock itself, so apply_config calls it after its own locked blocks have ended.
// Without a listener the port and fingerprint are null and the address list is empty.
ojson Shared::listener_report(const std::optional<std::string>& error) {
    auto in = lock();
    ojson r;
    r["listening"] = in->listener.has_value();
    r["port"] = in->listener ? ojson(in->listener->port) : ojson(nullptr);
    r["fingerprint"] = in->listener ? ojson(in->listener->fingerprint) : ojson(nullptr);
    ojson addrs = ojson::array();
    if (in->listener)
        for (const auto& a : in->listener->addresses) addrs.push_back(discovery::ipv4_text(a));
    r["addresses"] = std::move(addrs);
    if (error) r["error"] = *error;
    return r;
}

// Works in two stages: under the lock the listener is taken out of the state and its phones are
// disconnected; after the lock is released the network advertisement is withdrawn, because that
// may block.
boost::asio::awaitable<void> Shared::stop_listener() {
    std::shared_ptr<Shared> self = shared_from_this();
    std::shared_ptr<AdvertiserSlot> slot;
    std::uint16_t port = 0;
    {
        auto in = lock();
        // A second stop finds no listener and ends without logging or sending an event.
        if (!in->listener) co_return;
        Listener l = std::move(*in->listener);
        in->listener.reset();
        // Wakes both subscribers of the channel, the accept loop and the refresh loop.
        l.stop->send(true);
        // An open pairing and outstanding challenges do not outlive the listener.
        in->pairing.reset();
        in->challenges.clear();
        // The ids are copied first because kick removes entries from the map, which would
        // invalidate the iterator of a loop running over it.
        std::vector<std::string> ids;
        for (const auto& [id, c] : in->conns) ids.push_back(id);
        // Without an error code a phone gets just the close frame, here with code 1001.
        for (const auto& id : ids) kick(*in, id, std::nullopt, 1001, "disabled");
        slot = l.advertiser;
        port = l.port;
    }
    std::optional<discovery::platform::Registration> reg;
    if (slot) {
        auto g = slot->registration.lock();
        reg = std::move(*g);
        // A moved-from optional still counts as filled, so it is emptied explicitly.
        g->reset();
    }
    if (reg) {
        // Destroying the registration is what withdraws it; doing so inside the task keeps that
        // work off the coroutine's thread.
        auto withdraw = [r = std::move(reg)]() mutable { r.reset(); };
        co_await rt::spawn_blocking(std::move(withdraw));
    }
    log_area("phone-mic", "listener on port {} stopped", port);
    emit(json{{"event", "phone-mic-listener"}, {"listening", false}, {"port", port}});
}

// Stores the current addresses on each call, but registers the service again just when
// addresses_only is false, the id or name has changed and advertising is switched on. Everything
// the registration needs is copied under the lock, so the slow part runs without it.
boost::asio::awaitable<void> Shared::refresh_advertisement(bool addresses_only) {
    std::shared_ptr<Shared> self = shared_from_this();
    std::string id, name, fingerprint;
    std::uint16_t port = 0;
    std::shared_ptr<AdvertiserSlot> slot;
    std::vector<discovery::Ipv4> addresses;
    {
        auto in = lock();
        if (!in->listener) co_return;
        id = in->desktop_id;
        name = in->desktop_name;
        addresses = discovery::lan_ipv4_addresses();
        in->listener->addresses = addresses;
        // For example, after the desktop is renamed apply_config calls this with false, the names
        // differ and a new registration is due; the periodic call with true leaves it alone.
        bool due = !addresses_only && (id != in->listener->advertised_id || name != in->listener->advertised_name);
        if (!due || !options.advertise) co_return;
        // Noted before the registration is attempted, so a later call with the same id and name
        // does not start another.
        in->listener->advertised_id = id;
        in->listener->advertised_name = name;
        fingerprint = in->listener->fingerprint;
        port = in->listener->port;
        slot = in->listener->advertiser;
    }
    std::optional<std::string> failure;
    try {
        // Named: a lambda temporary inside the co_await expression would be destroyed twice (g++ 12).
        auto reregister = [slot, id, name, fingerprint, addresses, port]() -> std::optional<std::string> {
            // The slot's lock is held for the whole exchange, and the old registration is dropped
            // before its successor starts, so the two do not overlap.
            auto g = slot->registration.lock();
            g->reset();
            auto reg = discovery::Advertiser::start(id, name, fingerprint, addresses, port);
            if (!reg) return reg.error().full();
            *g = std::move(*reg);
            return std::nullopt;
        };
        failure = co_await rt::spawn_blocking(std::move(reregister));
    } catch (const std::exception& e) {
        // An exception from the task is handled like a returned error.
        failure = e.what();
    }
    if (!failure) co_return;
    log_area("phone-mic", "Bonjour registration failed: {}", *failure);
    // The lock was free during the registration, so the listener may be gone by now; the event is
    // sent just if there still is one. It says listening is true because the socket works without
    // the advertisement.
    auto in = lock();
    if (in->listener)
        emit(json{{"error", "bonjour: " + *failure}, {"event", "phone-mic-listener"}, {"listening", true},
                  {"port", in->listener->port}});
}

namespace server {

// Loads the certificate and binds the socket before touching the shared state, so a failure in
// either returns an error with no listener recorded. Then the order matters: record the listener,
// accept connections, advertise, start the refresh loop.
boost::asio::awaitable<Status> start_listener(std::shared_ptr<Shared> shared, std::filesystem::path state_dir,
                                              std::uint16_t preferred_port) {
    Result<cert::Identity> identity = fail("certificate task");
    try {
        auto load = [state_dir] { return cert::load_or_create(state_dir); };
        identity = co_await rt::spawn_blocking(std::move(load));
    } catch (const std::exception& e) {
        identity = fail(Error(e.what()).context("certificate task"));
    }
    if (!identity) co_return std::unexpected(std::move(identity.error()));

    Result<std::shared_ptr<BoundListener>> bound = fail("unbound");
    if (preferred_port != 0) {
        bound = bind(preferred_port);
        // A taken port is no failure: port 0 lets the system choose a free one, and local_port
        // below reads which it was.
        if (!bound) {
            log_area("phone-mic", "port {} unavailable ({}); using a random port", preferred_port, bound.error().full());
            bound = bind(0);
        }
    } else {
        bound = bind(0);
    }
    if (!bound) co_return std::unexpected(std::move(bound.error()).context("bind phone-mic listener"));
    std::uint16_t port = local_port(**bound);
    if (port == 0) co_return std::unexpected(Error("local address unavailable"));
    auto startup_addresses = discovery::lan_ipv4_addresses();

    auto [stop_tx, stop_rx] = rt::watch::channel<bool>(false);
    auto stop = std::make_shared<rt::watch::Sender<bool>>(std::move(stop_tx));
    {
        // Must come before refresh_advertisement, which returns at once when the state holds no
        // listener.
        auto in = shared->lock();
        in->listener.reset();
        Listener l;
        l.fingerprint = identity->fingerprint;
        l.state_dir = state_dir;
        l.stop = stop;
        l.advertiser = std::make_shared<AdvertiserSlot>();
        l.port = port;
        in->listener = std::move(l);
    }
    spawn_accept_loop(*bound, identity->tls, shared, stop->subscribe());
    co_await shared->refresh_advertisement(false);
    rt::spawn_detached(refresh_loop(shared, stop->subscribe()), "phone-mic refresh loop");
    log_area("phone-mic", "listening on 0.0.0.0:{} addresses={} fingerprint={}", port, addresses_text(startup_addresses),
             identity->fingerprint);
    {
        auto in = shared->lock();
        shared->emit(json{{"event", "phone-mic-listener"}, {"listening", true}, {"port", port}});
    }
    co_return Status{};
}

}  // namespace server

// The permit is held to the end, so configurations are applied one at a time and do not interleave
// with shutdown.
boost::asio::awaitable<ojson> PhoneMic::apply_config(ConfigInput config) const {
    std::shared_ptr<Shared> shared = shared_;
    auto permit = co_await shared->config_lock.acquire();
    // Devices come first, even when the listener is about to be disabled, so a removed device is
    // told it was revoked instead of merely being disconnected with the rest.
    shared->apply_devices(config);
    if (!config.enabled) {
        co_await shared->stop_listener();
        co_return shared->listener_report(std::nullopt);
    }
    // Returns before the listener is touched: one that is running goes on, and the report shows it
    // next to the error.
    if (!config.stateDir || config.stateDir->empty()) co_return shared->listener_report(std::string("stateDir is required"));
    std::filesystem::path dir(*config.stateDir);
    bool keep = false;
    bool running = false;
    {
        auto in = shared->lock();
        running = in->listener.has_value();
        // The directory is compared just when a listener exists, as the optional may not be read
        // otherwise. The preferred port plays no part, so changing it alone does not restart a
        // running listener.
        keep = running && same_dir(in->listener->state_dir, dir);
    }
    if (keep) {
        co_await shared->refresh_advertisement(false);
        co_return shared->listener_report(std::nullopt);
    }
    if (running) co_await shared->stop_listener();
    Status started = co_await server::start_listener(shared, dir, config.preferredPort);
    if (started) co_return shared->listener_report(std::nullopt);
    std::string text = started.error().full();
    log_area("phone-mic", "listener failed: {}", text);
    {
        auto in = shared->lock();
        // The failure goes out twice: as an event to the sink and as the error in the returned
        // report.
        shared->emit(json{{"error", text}, {"event", "phone-mic-listener"}, {"listening", false}, {"port", nullptr}});
    }
    co_return shared->listener_report(text);
}

}  // namespace kiv::phone_mic
