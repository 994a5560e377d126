// Admission of the listener's TCP connections: at most so many at once from one peer address and in all,
// never on the descriptors the rest of the runtime keeps in reserve. Refusals are logged at most once a
// minute per address (and once a minute for the total), so a flood cannot flood the log too.
#pragma once

#include <chrono>
#include <cstddef>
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

    // Holds one admitted connection's place until it is destroyed.
    class Ticket {
    public:
        Ticket(std::shared_ptr<ConnGate> gate, std::string peer) : gate_(std::move(gate)), peer_(std::move(peer)) {}
        Ticket(Ticket&&) noexcept = default;
        Ticket& operator=(Ticket&&) noexcept = default;
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket();

    private:
        std::shared_ptr<ConnGate> gate_;
        std::string peer_;
    };

    enum class Refusal { None, Descriptor, Address, Total };

    explicit ConnGate(Limits limits) : limits_(limits) {}

    // Whether a connection accepted onto descriptor `fd` from `peer` may stay; a refusal is logged (within
    // the once-a-minute rule) and the caller closes the connection.
    Refusal admit(int fd, const std::string& peer, std::unique_ptr<Ticket>& ticket);

    std::size_t open() const;
    std::size_t open_from(const std::string& peer) const;

    // The process's soft limit of open descriptors (a large value when it has none).
    static std::size_t descriptor_limit();

private:
    void release(const std::string& peer);
    bool log_due(const std::string& key, Clock::time_point now);

    const Limits limits_;
    mutable std::mutex mu_;
    std::map<std::string, std::size_t> per_peer_;
    std::size_t total_ = 0;
    std::map<std::string, Clock::time_point> logged_;
    // When the open count falls back to zero after this many connections, freed memory is handed back.
    std::size_t served_since_release_ = 0;
};

}  // namespace kiv::phone_mic
