/*
 * Connects to a Unix stream socket, retrying while nobody accepts, then exchanges
 * newline-terminated JSON one request at a time. request sends a line and blocks for the next
 * reply line, keeping surplus bytes in buf_; call builds on it and turns a reply without a true ok
 * into an exception.
 */
#include "harness/sim_socket.hpp"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace kiv::test {

namespace {

int connect_unix(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The terminating zero must fit as well, so a length equal to the array size is refused.
    if (path.size() >= sizeof(addr.sun_path)) throw std::runtime_error("socket path too long: " + path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    // A failed connect answers -1 so that the constructor can retry; the other failures throw at
    // once.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

SimSocket::SimSocket(const std::string& path, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // Connecting comes before the deadline check, so a zero wait still gets one attempt.
    while ((fd_ = connect_unix(path)) < 0) {
        if (std::chrono::steady_clock::now() >= deadline)
            throw std::runtime_error("cannot connect to the control socket " + path);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

SimSocket::~SimSocket() {
    if (fd_ >= 0) ::close(fd_);
}

nlohmann::json SimSocket::request(const nlohmann::json& req) {
    const std::string line = req.dump() + "\n";
    for (std::size_t off = 0; off < line.size();) {
        // send may accept part of the line, so off advances by what was taken. MSG_NOSIGNAL makes
        // a closed peer an error rather than a SIGPIPE.
        const ssize_t n = ::send(fd_, line.data() + off, line.size() - off, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("control socket: send failed");
        off += static_cast<std::size_t>(n);
    }
    for (;;) {
        const auto nl = buf_.find('\n');
        if (nl != std::string::npos) {
            std::string reply = buf_.substr(0, nl);
            buf_.erase(0, nl + 1);
            return nlohmann::json::parse(reply);
        }
        pollfd p{fd_, POLLIN, 0};
        // The 30 seconds apply to each wait for bytes, not to the whole reply.
        if (::poll(&p, 1, 30000) <= 0) throw std::runtime_error("control socket: no reply to " + req.dump());
        char chunk[4096];
        const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
        if (n <= 0) throw std::runtime_error("control socket: closed before replying to " + req.dump());
        buf_.append(chunk, static_cast<std::size_t>(n));
    }
}

nlohmann::json SimSocket::call(const nlohmann::json& req) {
    auto reply = request(req);
    if (!reply.is_object() || reply.value("ok", false) != true)
        throw std::runtime_error("control socket: " + req.dump() + " -> " + reply.dump());
    return reply;
}

}  // namespace kiv::test
