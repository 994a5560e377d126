/*
 * Starts child processes, collects their output and reaps them. spawn builds the pipes and hands
 * the parent's ends to a Child, which from then on owns the pid and the descriptors. A Collector
 * works in rounds of draining both outputs and polling for the exit, and the two waiting functions
 * loop over these rounds with a pause in between. A stored status marks a reaped child: its pid is
 * not signalled or waited for again, as the system may reuse that number.
 */
#include "support/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/runtime.hpp"

extern char** environ;

namespace kiv::process {

namespace {

using Clock = std::chrono::steady_clock;

// Writes -1 back, so closing the same slot twice does nothing; the old number may already belong
// to another descriptor.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// An ended child sets one of the two fields: exit(3) gives code 3 and no signal, a SIGKILL gives
// signal 9 and no code.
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

// The source is left with pid -1 and no descriptors, so its destructor neither kills the child nor
// closes what moved.
Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      out_(std::exchange(o.out_, -1)),
      err_(std::exchange(o.err_, -1)),
      in_(std::exchange(o.in_, -1)),
      read_error_(o.read_error_),
      status_(std::move(o.status_)) {}

Child& Child::operator=(Child&& o) noexcept {
    // Without this test a self-assignment would kill its own child in release().
    if (this != &o) {
        release();
        pid_ = std::exchange(o.pid_, -1);
        out_ = std::exchange(o.out_, -1);
        err_ = std::exchange(o.err_, -1);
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
    close_fd(err_);
    // The test on pid_ matters beyond the moved-from case: kill with -1 would signal every process
    // the runtime may signal. The wait after SIGKILL removes the zombie, and is repeated when a
    // signal handler interrupts it.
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
    // An empty optional means still running, which is not an error.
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

bool Child::drain_stdout(std::string& into) { return drain(out_, into); }
bool Child::drain_stderr(std::string& into) { return drain(err_, into); }

// Reads until the pipe is empty for now (true), or has ended or failed (false). The descriptor
// comes by reference, so closing it also clears the member and the next call returns false at
// once. Text read before a failure stays in the string.
bool Child::drain(int& fd, std::string& into) {
    if (fd < 0) return false;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            into.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) {
            close_fd(fd);
            return false;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        read_error_ = true;
        close_fd(fd);
        return false;
    }
}

Result<Child> spawn(const SpawnOptions& options) {
    if (options.argv.empty() || options.argv.front().empty()) return fail("no program to start");

    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    int in_pipe[2] = {-1, -1};
    auto close_pipes = [&] {
        for (int* fd : {&out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1], &in_pipe[0], &in_pipe[1]})
            close_fd(*fd);
    };
    // Each pair holds a pointer to the array, not a copy, so pipe2 fills the arrays above.
    // O_CLOEXEC keeps these pipes out of programs that other threads start meanwhile.
    for (auto [wanted, fds] : {std::pair{options.pipe_stdout, out_pipe}, std::pair{options.pipe_stderr, err_pipe},
                               std::pair{options.pipe_stdin, in_pipe}}) {
        if (wanted && ::pipe2(fds, O_CLOEXEC) != 0) {
            // Kept first, as the closing may overwrite errno.
            const int err = errno;
            close_pipes();
            return failf("pipe: {}", std::strerror(err));
        }
    }

    SpawnSetup setup;
    // The first error stays in rc and skips the remaining steps, so one check at the end covers
    // them all.
    int rc = 0;
    // The child carries out the actions in the order added: the streams are put on 0 to 2 first,
    // and only then is the rest closed. The copies made by dup2 are not close-on-exec, so they
    // survive into the program.
    if (options.pipe_stdin)
        rc = rc ? rc : posix_spawn_file_actions_adddup2(&setup.actions, in_pipe[0], STDIN_FILENO);
    else
        rc = rc ? rc : posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (options.pipe_stdout)
        rc = rc ? rc : posix_spawn_file_actions_adddup2(&setup.actions, out_pipe[1], STDOUT_FILENO);
    else
        rc = rc ? rc : posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (options.pipe_stderr)
        rc = rc ? rc : posix_spawn_file_actions_adddup2(&setup.actions, err_pipe[1], STDERR_FILENO);
    else if (!options.inherit_stderr)
        rc = rc ? rc : posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Nothing else the runtime holds open (sockets, pipes of other children) reaches the child.
    rc = rc ? rc : posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

    // The runtime ignores SIGPIPE and SIGXFSZ; the child gets the defaults back, and no blocked signals.
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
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
    // The child has its own copies by now. A write end left open here would keep the output pipes
    // from ever reporting end of file, and the collector would run into its deadline.
    close_fd(out_pipe[1]);
    close_fd(err_pipe[1]);
    close_fd(in_pipe[0]);
    if (rc != 0) {
        close_pipes();
        return failf("cannot start {}: {}", options.argv.front(), std::strerror(rc));
    }

    Child child;
    child.pid_ = pid;
    child.out_ = std::exchange(out_pipe[0], -1);
    child.err_ = std::exchange(err_pipe[0], -1);
    child.in_ = std::exchange(in_pipe[1], -1);
    // Only the parent's ends become non-blocking, which drain relies on. The other end of a pipe
    // has its own flags, so the child still sees ordinary blocking streams.
    for (int fd : {child.out_, child.err_, child.in_})
        if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return child;
}

namespace {

// Collects a child's output while it runs, one non-blocking round at a time; the sync and the async wait
// differ only in how they pause between rounds.
class Collector {
public:
    // Keeps a reference, so the Child must outlive the collector. A stream that was not piped
    // counts as ended from the start.
    Collector(Child& child, Clock::time_point deadline)
        : child_(child), deadline_(deadline), out_open_(child.stdout_fd() >= 0), err_open_(child.stderr_fd() >= 0) {}

    // One round: the finished answer, or nothing while the child runs (or its output is still open).
    std::optional<std::expected<RunOutput, RunError>> step() {
        // Draining is part of each round, since a child that fills a pipe blocks in its write and
        // would never exit.
        if (out_open_) out_open_ = child_.drain_stdout(out_.stdout_text);
        if (err_open_) err_open_ = child_.drain_stderr(out_.stderr_text);
        if (child_.read_error()) return fail_with(RunFailure::ReadFailed, "reading the output failed");
        if (!exited_) {
            auto st = child_.try_wait();
            // The non-blocking check failed: the child is killed and waited for, then reported.
            if (!st) return fail_with(RunFailure::WaitFailed, st.error().full());
            if (*st) {
                exited_ = true;
                out_.status = **st;
            }
        }
        // Once the child has exited, what remains of its output is collected until the pipes end.
        if (exited_ && !out_open_ && !err_open_) return std::move(out_);
        // Tested after the finished case, so a child found complete in this round counts as a
        // success even past the deadline.
        if (Clock::now() < deadline_) return std::nullopt;
        // A descriptor kept open by a grandchild is given up at the deadline.
        if (exited_) return std::unexpected(RunError{RunFailure::ReadFailed, "the output stayed open"});
        return fail_with(RunFailure::TimedOut, "time-out");
    }

    Clock::duration pause(std::chrono::milliseconds poll_every) const {
        // With 5 ms between polls and 3 ms left it gives 3 ms; past the deadline the rest is
        // negative and becomes zero.
        return std::max<Clock::duration>(Clock::duration::zero(),
                                         std::min<Clock::duration>(poll_every, deadline_ - Clock::now()));
    }

private:
    std::expected<RunOutput, RunError> fail_with(RunFailure kind, std::string message) {
        // When the child was already reaped, kill does nothing and wait returns the stored status;
        // otherwise the wait leaves no zombie behind.
        child_.kill();
        (void)child_.wait();
        return std::unexpected(RunError{kind, std::move(message)});
    }

    Child& child_;
    Clock::time_point deadline_;
    bool out_open_;
    bool err_open_;
    bool exited_ = false;
    // Moved out with the final answer, so step() must not be called again once it has returned
    // one.
    RunOutput out_;
};

}  // namespace

std::expected<RunOutput, RunError> wait_with_output(Child& child, Clock::time_point deadline,
                                                    std::chrono::milliseconds poll_every) {
    Collector c(child, deadline);
    for (;;) {
        if (auto done = c.step()) return std::move(*done);
        std::this_thread::sleep_for(c.pause(poll_every));
    }
}

boost::asio::awaitable<std::expected<RunOutput, RunError>> wait_with_output_async(Child& child,
                                                                                  Clock::time_point deadline,
                                                                                  std::chrono::milliseconds poll_every) {
    Collector c(child, deadline);
    for (;;) {
        if (auto done = c.step()) co_return std::move(*done);
        co_await rt::sleep(c.pause(poll_every));
    }
}

std::expected<RunOutput, RunError> run(const SpawnOptions& options, std::chrono::milliseconds timeout,
                                       std::chrono::milliseconds poll_every) {
    // Taken before the spawn, so the time to start counts towards the time-out.
    const auto deadline = Clock::now() + timeout;
    auto child = spawn(options);
    if (!child) return std::unexpected(RunError{RunFailure::SpawnFailed, child.error().full()});
    return wait_with_output(*child, deadline, poll_every);
}

}  // namespace kiv::process
