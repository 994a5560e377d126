/*
 * Serves line-based requests over a local stream socket from one thread that polls a wake pipe,
 * the listener and the connections. Received bytes gather in a connection's input buffer, complete
 * lines go to handle_request_line, and replies gather in its output buffer until the peer takes
 * them. Server::start prepares the socket file before it starts the thread; stop wakes the thread
 * through the pipe, joins it and then removes the file. The connections are touched by that thread
 * alone and need no lock, while g_mu guards which server is current.
 */
#include "platform/sim/control_socket.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/sim/control.hpp"
#include "support/log.hpp"
#include "support/thread.hpp"

namespace kiv::platform::sim {

namespace {

// Owns one descriptor, with -1 meaning none. Declaring the moves rules out copies, so two objects
// never close the same descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~UniqueFd() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// Reads errno, so it has to be called before any cleanup that could overwrite it.
std::unexpected<Error> os_error(std::string_view what) {
    return failf("{}: {}", what, std::strerror(errno));
}

// A `closing` connection stays until its replies are written; a `dead` one is dropped at the end
// of the round along with whatever it still holds.
struct Connection {
    UniqueFd fd;
    std::string in;
    std::string out;
    bool closing = false;  // reads no more; closed once `out` is written
    bool dead = false;
};

constexpr std::size_t kReadChunk = 64 * 1024;

// Answers every complete line buffered in `c.in`; refuses an over-long line.
void answer_lines(Connection& c) {
    // Marks the end of the answered lines, which are erased together after the loop instead of
    // shifting the buffer once per line.
    std::size_t start = 0;
    while (!c.closing) {
        const auto nl = c.in.find('\n', start);
        if (nl == std::string::npos) break;
        if (nl - start > kMaxControlLine) {
            c.closing = true;
            break;
        }
        c.out += handle_request_line(std::string_view(c.in).substr(start, nl - start));
        c.out += '\n';
        start = nl + 1;
    }
    // The second test catches an unfinished line that is already too long, so a peer that never
    // sends a line feed cannot grow the buffer without bound. Replies to earlier lines are already
    // in `out` and go out before the error.
    if (c.closing || c.in.size() - start > kMaxControlLine) {
        c.out += error_reply(fmt::format("request line longer than {} bytes", kMaxControlLine));
        c.out += '\n';
        c.closing = true;
        c.in.clear();
        return;
    }
    c.in.erase(0, start);
}

// Receives once per round, so a busy peer cannot hold up the others; poll reports the remaining
// bytes again next time.
void read_from(Connection& c) {
    char buf[kReadChunk];
    const ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, 0);
    if (n > 0) {
        c.in.append(buf, static_cast<std::size_t>(n));
        answer_lines(c);
        return;
    }
    if (n == 0) {
        // End of input: a last line without a line feed is still a request.
        if (!c.in.empty()) {
            c.out += handle_request_line(c.in);
            c.out += '\n';
            c.in.clear();
        }
        // The peer may have shut down only its sending side, so replies still waiting are written
        // before the connection is closed.
        c.closing = true;
        return;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) c.dead = true;
}

void write_to(Connection& c) {
    while (!c.out.empty()) {
        // MSG_NOSIGNAL turns a write to a vanished peer into an EPIPE error; the default SIGPIPE
        // would end the whole process.
        const ssize_t n = ::send(c.fd.get(), c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (n > 0) {
            c.out.erase(0, static_cast<std::size_t>(n));
            continue;
        }
        // The socket buffer is full or the call was interrupted: the rest stays in `out`, for
        // which run() asks for POLLOUT.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        c.dead = true;
        return;
    }
}

class Server {
public:
    static Result<std::unique_ptr<Server>> start(const std::string& path);
    ~Server() { stop(); }

    const std::string& path() const { return path_; }

private:
    Server() = default;
    void run();
    void accept_all();
    void stop();

    std::string path_;
    UniqueFd listener_;
    UniqueFd wake_read_;
    UniqueFd wake_write_;
    // Device and inode of the socket file, by which stop() recognises it. They stay 0 until the
    // file exists, so destroying a half-built server does not remove somebody else's file.
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    std::thread thread_;
    std::vector<Connection> connections_;  // owned by the server thread
};

Result<std::unique_ptr<Server>> Server::start(const std::string& path) {
    sockaddr_un addr{};
    if (path.empty()) return fail("empty path");
    // One byte must remain for the terminating zero: with the 108 bytes of Linux, 107 is the
    // longest path accepted.
    if (path.size() >= sizeof addr.sun_path)
        return failf("path is {} bytes long; at most {} fit in a Unix socket address", path.size(),
                     sizeof addr.sun_path - 1);
    std::memcpy(addr.sun_path, path.data(), path.size());
    addr.sun_family = AF_UNIX;

    struct stat st {};
    // lstat does not follow symbolic links, so a link at this path is refused even when it points
    // to a socket.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) return fail("a file that is not a socket is in the way");
        if (::unlink(path.c_str()) != 0) return os_error("remove stale socket");
    } else if (errno != ENOENT) {
        return os_error("inspect path");
    }

    std::unique_ptr<Server> s(new Server());
    s->path_ = path;
    s->listener_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (s->listener_.get() < 0) return os_error("socket");
    // On Linux the file that bind creates takes the socket's own mode (less the umask), so the socket is
    // never reachable by others, not even between bind and the chmod below; the process umask, shared by
    // every thread, stays untouched.
    if (::fchmod(s->listener_.get(), 0600) != 0) return os_error("fchmod");
    if (::bind(s->listener_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return os_error("bind");
    // Needed because stop() cannot recognise the file before `dev_` and `ino_` are set. Callers
    // build their error first, since unlink may change errno.
    auto remove_file = [&] { ::unlink(path.c_str()); };
    if (::chmod(path.c_str(), 0600) != 0 || ::lstat(path.c_str(), &st) != 0) {
        auto err = os_error("chmod");
        remove_file();
        return err;
    }
    if ((st.st_mode & 07777) != 0600) {
        remove_file();
        return failf("socket file has mode {:o} instead of 600", st.st_mode & 07777);
    }
    s->dev_ = st.st_dev;
    s->ino_ = st.st_ino;
    if (::listen(s->listener_.get(), 16) != 0) {
        auto err = os_error("listen");
        remove_file();
        return err;
    }
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        auto err = os_error("pipe");
        remove_file();
        return err;
    }
    s->wake_read_ = UniqueFd(pipe_fds[0]);
    s->wake_write_ = UniqueFd(pipe_fds[1]);
    // The thread keeps this plain pointer; it stays valid because moving the unique_ptr does not
    // move the Server, and stop() joins before the object goes away.
    Server* raw = s.get();
    auto thread = spawn_named_thread("kiv-sim-control", [raw] { raw->run(); });
    if (!thread) {
        remove_file();
        return std::unexpected(std::move(thread.error()).context("start thread kiv-sim-control"));
    }
    s->thread_ = std::move(*thread);
    return s;
}

void Server::accept_all() {
    for (;;) {
        // The listener does not block, so the loop empties the queue of waiting peers and ends
        // with EAGAIN.
        UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (fd.get() < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                log_line("simulated desktop control socket: accept failed: {}", std::strerror(errno));
            return;
        }
        const auto peer = socket_peer_uid(fd.get());
        if (!peer_uid_allowed(peer, ::geteuid())) {
            log_line("simulated desktop control socket: refused a peer running as uid {}",
                     peer ? std::to_string(*peer) : std::string("(unknown)"));
            continue;  // closed as `fd` goes out of scope
        }
        connections_.push_back(Connection{std::move(fd), {}, {}, false, false});
    }
}

void Server::run() {
    std::vector<pollfd> fds;
    for (;;) {
        fds.clear();
        // Slots 0 and 1 are fixed, which puts connection i at index i + 2 below.
        fds.push_back({wake_read_.get(), POLLIN, 0});
        fds.push_back({listener_.get(), POLLIN, 0});
        for (const auto& c : connections_) {
            short events = 0;
            // A peer that does not read its replies is not read from either.
            if (!c.closing && c.out.size() < kMaxControlLine) events |= POLLIN;
            if (!c.out.empty()) events |= POLLOUT;
            fds.push_back({c.fd.get(), events, 0});
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            log_line("simulated desktop control socket: poll failed: {}", std::strerror(errno));
            break;
        }
        // The byte is never read; any event on the pipe means stop.
        if (fds[0].revents != 0) break;
        // Connections accepted now are appended after the polled ones and polled next round.
        const std::size_t polled = connections_.size();
        // Must come before the loop takes references into `connections_`, because appending may
        // move the elements.
        if (fds[1].revents & POLLIN) accept_all();
        for (std::size_t i = 0; i < polled; ++i) {
            auto& c = connections_[i];
            const short rev = fds[i + 2].revents;
            // A hang-up or error is handled by reading too: recv delivers what is left, then the
            // end of input or the error.
            if ((rev & (POLLIN | POLLHUP | POLLERR)) && !c.closing) read_from(c);
            // Tries to send at once instead of waiting a round for POLLOUT; the socket does not
            // block.
            if (!c.dead && !c.out.empty()) write_to(c);
            // The peer is gone and the remaining replies cannot be delivered. Without this, poll
            // would keep reporting the hang-up and the loop would spin.
            if (!c.dead && (rev & (POLLHUP | POLLERR)) && c.closing && !c.out.empty()) c.dead = true;
        }
        // Erasing only after the loop keeps the connections in step with `fds`.
        std::erase_if(connections_, [](const Connection& c) { return c.dead || (c.closing && c.out.empty()); });
    }
    connections_.clear();
}

void Server::stop() {
    // Not joinable when start() failed before the thread existed. Otherwise the join must come
    // before the listener is closed, since the thread still polls it.
    if (thread_.joinable()) {
        const char byte = 1;
        [[maybe_unused]] auto n = ::write(wake_write_.get(), &byte, 1);
        thread_.join();
    }
    listener_.reset();
    struct stat st {};
    // Another process may have put its own socket at this path meanwhile; only the file with the
    // recorded identity is removed.
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
}

std::mutex g_mu;
std::unique_ptr<Server> g_server;

}  // namespace

std::optional<uid_t> socket_peer_uid(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
    return cred.uid;
}

// An unreadable uid counts as refused, and so does root unless this process itself runs as root.
bool peer_uid_allowed(std::optional<uid_t> peer, uid_t own) { return peer.has_value() && *peer == own; }

Status start_control_socket(const std::string& path) {
    std::lock_guard lock(g_mu);
    const auto context = fmt::format("simulated desktop control socket {}", path);
    if (g_server) return std::unexpected(Error(fmt::format("already serving at {}", g_server->path())).context(context));
    auto server = Server::start(path);
    if (!server) return std::unexpected(std::move(server.error()).context(context));
    g_server = std::move(*server);
    return {};
}

Status start_control_socket_from_env() {
    const char* path = std::getenv("KIV_SIM_CONTROL");
    if (path == nullptr || *path == '\0') return {};
    return start_control_socket(path);
}

void stop_control_socket() {
    std::unique_ptr<Server> server;
    {
        std::lock_guard lock(g_mu);
        // Only the pointer is taken under the lock; joining the thread happens after it is
        // released, so other callers do not wait for that.
        server = std::move(g_server);
    }
    server.reset();
}

}  // namespace kiv::platform::sim
