// Admission of the listener's TCP connections: at most so many at once from one peer address and in all,
// never on the descriptors the rest of the runtime keeps in reserve. A connection that has not (yet)
// authenticated as a paired phone or watch gives way, oldest first, to a new connection at the total
// limit, so connections that prove nothing cannot keep the devices out. Refusals are logged at most once
// a minute per address (and once a minute for the total), so a flood cannot flood the log too.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace kiv::phone_mic {

class ConnGate : public std::enable_shared_from_this<ConnGate> {
public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        std::size_t per_address = 16;
        std::size_t total = 256;
        std::size_t descriptor_reserve = 64;
    };

    struct Place;

    // Holds one admitted connection's place until it is destroyed.
    class Ticket {
    public:
        Ticket(std::shared_ptr<ConnGate> gate, std::string peer, std::shared_ptr<Place> place)
            : gate_(std::move(gate)), peer_(std::move(peer)), place_(std::move(place)) {}
        Ticket(Ticket&&) noexcept = default;
        Ticket& operator=(Ticket&&) noexcept = default;
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket();

        // The connection authenticated as a paired phone or watch: it no longer gives way.
        void authenticated();
        bool is_authenticated() const;
        // How to close the connection when it gives way (any thread; called at most once, at once when it
        // was picked already). A later call replaces an earlier one.
        void on_give_way(std::function<void()> close);
        // When the connection was admitted.
        Clock::time_point admitted() const;

    private:
        std::shared_ptr<ConnGate> gate_;
        std::string peer_;
        std::shared_ptr<Place> place_;
    };

    // One admitted connection, as the gate sees it (guarded by the gate's lock).
    struct Place {
        std::uint64_t seq = 0;
        Clock::time_point admitted;
        bool authenticated = false;
        bool giving_way = false;
        std::function<void()> close;
    };

    enum class Refusal { None, Descriptor, Address, Total };

    explicit ConnGate(Limits limits) : limits_(limits) {}

    // Whether a connection accepted onto descriptor `fd` from `peer` may stay; a refusal is logged (within
    // the once-a-minute rule) and the caller closes the connection. At the total limit the oldest
    // connection that has not authenticated gives way (is closed through its `on_give_way`); only when
    // there is none is the new one refused.
    Refusal admit(int fd, const std::string& peer, std::unique_ptr<Ticket>& ticket);

    std::size_t open() const;
    std::size_t open_from(const std::string& peer) const;

    // The process's soft limit of open descriptors (a large value when it has none).
    static std::size_t descriptor_limit();

private:
    void release(const std::string& peer, const std::shared_ptr<Place>& place);
    bool log_due(const std::string& key, Clock::time_point now);

    const Limits limits_;
    mutable std::mutex mu_;
    std::map<std::string, std::size_t> per_peer_;
    std::size_t total_ = 0;
    std::map<std::uint64_t, std::shared_ptr<Place>> places_;  // open connections, oldest first
    std::uint64_t next_seq_ = 0;
    std::size_t giving_way_ = 0;  // picked to give way and not yet closed
    std::map<std::string, Clock::time_point> logged_;
    // When the open count falls back to zero after this many connections, freed memory is handed back.
    std::size_t served_since_release_ = 0;
};

}  // namespace kiv::phone_mic
