// A hostile peer for flood tests of the runtime's HTTP front, written on bare POSIX sockets (it shares
// no code with the front it floods): plain TCP connections from a chosen 127.0.0.x source address that
// write bytes as given (a request head, then an endless line) until the server ends the connection,
// and the figures a flood test watches in the runtime's process (resident memory, open descriptors),
// sampled while the flood runs.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

namespace kiv::test {

class FloodConnection {
public:
    // Connects to 127.0.0.1:port from `source`; throws std::runtime_error when that fails.
    explicit FloodConnection(std::uint16_t port, const std::string& source = "127.0.0.1");
    ~FloodConnection();
    FloodConnection(const FloodConnection&) = delete;
    FloodConnection& operator=(const FloodConnection&) = delete;

    // Writes every byte within `timeout`: false when the server ended the connection (or the time ran out).
    bool send(std::string_view bytes, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Writes `total` bytes of `fill` in large pieces: false as soon as the server ends the connection.
    bool flood(char fill, std::size_t total, std::chrono::milliseconds timeout = std::chrono::seconds(60));

    // Reads until the server closes the connection (end of stream or reset) within `within`: true when it
    // did. What arrived meanwhile is in `received()`.
    bool wait_closed(std::chrono::milliseconds within);
    const std::string& received() const { return received_; }

    void close();

private:
    int fd_ = -1;
    std::string received_;
};

// Resident memory of a process in bytes (VmRSS), 0 when unreadable.
std::size_t resident_bytes(pid_t pid);
// Open descriptors of a process, -1 when unreadable.
int open_descriptors(pid_t pid);

// Samples a process's resident memory every few milliseconds on a thread of its own, for as long as it
// lives: the peak seen.
class ResidentPeak {
public:
    explicit ResidentPeak(pid_t pid);
    ~ResidentPeak();
    std::size_t peak() const { return peak_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> peak_{0};
    std::thread sampler_;
};

}  // namespace kiv::test
