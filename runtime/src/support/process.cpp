#include "support/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kiv::process {

namespace {

using Clock = std::chrono::steady_clock;

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

ExitStatus decode(int raw) {
    ExitStatus s;
    if (WIFEXITED(raw)) s.code = WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) s.signal = WTERMSIG(raw);
    return s;
}

// Owns the spawn attribute objects for the duration of one spawn.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

}  // namespace

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      out_(std::exchange(o.out_, -1)),
      in_(std::exchange(o.in_, -1)),
      read_error_(o.read_error_),
      status_(std::move(o.status_)) {}

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        release();
        pid_ = std::exchange(o.pid_, -1);
        out_ = std::exchange(o.out_, -1);
        in_ = std::exchange(o.in_, -1);
        read_error_ = o.read_error_;
        status_ = std::move(o.status_);
    }
    return *this;
}

Child::~Child() { release(); }

void Child::release() {
    close_fd(in_);
    close_fd(out_);
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int raw = 0;
        while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
        }
    }
    pid_ = -1;
}

void Child::close_stdin() { close_fd(in_); }

Result<std::optional<ExitStatus>> Child::try_wait() {
    if (status_) return status_;
    if (pid_ <= 0) return fail("no child process");
    int raw = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &raw, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return failf("waitpid: {}", std::strerror(errno));
    if (r == 0) return std::optional<ExitStatus>{};
    status_ = decode(raw);
    return status_;
}

Result<ExitStatus> Child::wait() {
    if (status_) return *status_;
    if (pid_ <= 0) return fail("no child process");
    int raw = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &raw, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return failf("waitpid: {}", std::strerror(errno));
    status_ = decode(raw);
    return *status_;
}

void Child::kill() {
    if (pid_ > 0 && !status_) ::kill(pid_, SIGKILL);
}

bool Child::drain_stdout(std::string& into) {
    if (out_ < 0) return false;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(out_, buf, sizeof buf);
        if (n > 0) {
            into.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) {
            close_fd(out_);
            return false;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        read_error_ = true;
        close_fd(out_);
        return false;
    }
}

Result<Child> spawn(const SpawnOptions& options) {
    if (options.argv.empty() || options.argv.front().empty()) return fail("no program to start");

    int out_pipe[2] = {-1, -1};
    int in_pipe[2] = {-1, -1};
    auto close_pipes = [&] {
        for (int* fd : {&out_pipe[0], &out_pipe[1], &in_pipe[0], &in_pipe[1]}) close_fd(*fd);
    };
    if (options.pipe_stdout && ::pipe2(out_pipe, O_CLOEXEC) != 0) return failf("pipe: {}", std::strerror(errno));
    if (options.pipe_stdin && ::pipe2(in_pipe, O_CLOEXEC) != 0) {
        const int err = errno;
        close_pipes();
        return failf("pipe: {}", std::strerror(err));
    }

    SpawnSetup setup;
    int rc = 0;
    if (options.pipe_stdin)
        rc = rc ? rc : posix_spawn_file_actions_adddup2(&setup.actions, in_pipe[0], STDIN_FILENO);
    else
        rc = rc ? rc : posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (options.pipe_stdout)
        rc = rc ? rc : posix_spawn_file_actions_adddup2(&setup.actions, out_pipe[1], STDOUT_FILENO);
    else
        rc = rc ? rc : posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (!options.inherit_stderr)
        rc = rc ? rc : posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Nothing else the runtime holds open (sockets, pipes of other children) reaches the child.
    rc = rc ? rc : posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

    // The runtime ignores SIGPIPE; the child gets the default back, and no blocked signals.
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&empty);
    rc = rc ? rc : posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    rc = rc ? rc : posix_spawnattr_setsigmask(&setup.attr, &empty);
    rc = rc ? rc : posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    if (rc != 0) {
        close_pipes();
        return failf("preparing to start {}: {}", options.argv.front(), std::strerror(rc));
    }

    std::vector<char*> argv;
    argv.reserve(options.argv.size() + 1);
    for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    rc = posix_spawnp(&pid, argv.front(), &setup.actions, &setup.attr, argv.data(), environ);
    close_fd(out_pipe[1]);
    close_fd(in_pipe[0]);
    if (rc != 0) {
        close_pipes();
        return failf("cannot start {}: {}", options.argv.front(), std::strerror(rc));
    }

    Child child;
    child.pid_ = pid;
    child.out_ = std::exchange(out_pipe[0], -1);
    child.in_ = std::exchange(in_pipe[1], -1);
    for (int fd : {child.out_, child.in_})
        if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return child;
}

std::expected<RunOutput, RunError> wait_with_output(Child& child, Clock::time_point deadline,
                                                    std::chrono::milliseconds poll_every) {
    RunOutput out;
    bool open = child.stdout_fd() >= 0;
    auto fail_with = [&](RunFailure kind, std::string message) {
        child.kill();
        (void)child.wait();
        return std::unexpected(RunError{kind, std::move(message)});
    };
    for (;;) {
        if (open) open = child.drain_stdout(out.stdout_text);
        if (child.read_error()) return fail_with(RunFailure::ReadFailed, "reading standard output failed");
        auto st = child.try_wait();
        if (!st) {
            // The non-blocking check failed: the child is killed and waited for, then reported.
            return fail_with(RunFailure::WaitFailed, st.error().full());
        }
        if (*st) {
            out.status = **st;
            // Collect what remains of the output; a descriptor kept open by a grandchild is given up at
            // the deadline.
            while (open) {
                open = child.drain_stdout(out.stdout_text);
                if (child.read_error()) return fail_with(RunFailure::ReadFailed, "reading standard output failed");
                if (!open) break;
                const auto now = Clock::now();
                if (now >= deadline)
                    return std::unexpected(RunError{RunFailure::ReadFailed, "standard output stayed open"});
                pollfd p{child.stdout_fd(), POLLIN, 0};
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
                ::poll(&p, 1, static_cast<int>(std::max<long long>(1, left)));
            }
            return out;
        }
        const auto now = Clock::now();
        if (now >= deadline) return fail_with(RunFailure::TimedOut, "time-out");
        const auto pause = std::min<Clock::duration>(poll_every, deadline - now);
        std::this_thread::sleep_for(pause);
    }
}

std::expected<RunOutput, RunError> run(const SpawnOptions& options, std::chrono::milliseconds timeout,
                                       std::chrono::milliseconds poll_every) {
    const auto deadline = Clock::now() + timeout;
    auto child = spawn(options);
    if (!child) return std::unexpected(RunError{RunFailure::SpawnFailed, child.error().full()});
    return wait_with_output(*child, deadline, poll_every);
}

}  // namespace kiv::process
