#include "fakes/flood_peer.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace kiv::test {

namespace {

using FloodClock = std::chrono::steady_clock;

int flood_poll(int fd, short events, FloodClock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - FloodClock::now()).count();
    if (left <= 0) return 0;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    return r < 0 && errno == EINTR ? 0 : r;
}

}  // namespace

FloodConnection::FloodConnection(std::uint16_t port, const std::string& source) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error(std::string("flood peer: socket: ") + std::strerror(errno));
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        std::string what = std::strerror(errno);
        ::close(fd_);
        fd_ = -1;
        throw std::runtime_error("flood peer: connect from " + source + ": " + what);
    }
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

FloodConnection::~FloodConnection() { close(); }

void FloodConnection::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool FloodConnection::send(std::string_view bytes, std::chrono::milliseconds timeout) {
    const auto deadline = FloodClock::now() + timeout;
    while (!bytes.empty()) {
        if (fd_ < 0) return false;
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The server stopped reading: it may have answered and closed, or be slow.
            pollfd p{fd_, POLLOUT | POLLIN, 0};
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - FloodClock::now()).count();
            if (left <= 0) return false;
            if (::poll(&p, 1, static_cast<int>(std::min<long>(left, 100))) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
                char buf[4096];
                ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
                if (r > 0) received_.append(buf, static_cast<std::size_t>(r));
                if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return false;
            }
            continue;
        }
        return false;  // reset or broken pipe
    }
    return true;
}

bool FloodConnection::flood(char fill, std::size_t total, std::chrono::milliseconds timeout) {
    const std::string piece(256 * 1024, fill);
    const auto deadline = FloodClock::now() + timeout;
    for (std::size_t sent = 0; sent < total; sent += piece.size()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - FloodClock::now());
        if (left.count() <= 0) return false;
        if (!send(std::string_view(piece).substr(0, std::min(piece.size(), total - sent)), left)) return false;
    }
    return true;
}

bool FloodConnection::wait_closed(std::chrono::milliseconds within) {
    const auto deadline = FloodClock::now() + within;
    while (fd_ >= 0) {
        if (flood_poll(fd_, POLLIN, deadline) <= 0) return false;
        char buf[16384];
        ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
        if (r > 0) {
            received_.append(buf, static_cast<std::size_t>(r));
            continue;
        }
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        return true;
    }
    return true;
}

std::size_t resident_bytes(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
    return 0;
}

int open_descriptors(pid_t pid) {
    DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!d) return -1;
    int n = 0;
    while (auto* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n;
}

ResidentPeak::ResidentPeak(pid_t pid)
    : sampler_([this, pid] {
          while (!stop_.load()) {
              std::size_t now = resident_bytes(pid);
              if (now > peak_.load()) peak_.store(now);
              std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
      }) {}

ResidentPeak::~ResidentPeak() {
    stop_.store(true);
    sampler_.join();
}

}  // namespace kiv::test
