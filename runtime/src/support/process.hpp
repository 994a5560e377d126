// Child processes of the runtime: started from an argument vector (never through a shell), with the
// standard streams chosen per stream, SIGPIPE back at its default and every other inherited descriptor
// closed; waited for with a bound, killed and reaped. Used by focus restore (`osascript`) and the
// connection probe (`openssl`).
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "support/error.hpp"

namespace kiv::process {

struct SpawnOptions {
    // argv[0] is the program: a name without a slash is searched on PATH.
    std::vector<std::string> argv;
    // Standard input: the null device, or a pipe the caller writes (`Child::stdin_fd`).
    bool pipe_stdin = false;
    // Standard output: a pipe the caller reads (`Child::stdout_fd`), or the null device.
    bool pipe_stdout = true;
    // Standard error: the null device, or inherited from the runtime.
    bool inherit_stderr = false;
    // Standard error: a pipe the caller reads (`Child::stderr_fd`); takes precedence over `inherit_stderr`.
    bool pipe_stderr = false;
};

// How a child ended: its exit code, or the signal that ended it.
struct ExitStatus {
    std::optional<int> code;
    std::optional<int> signal;
    bool success() const { return code && *code == 0; }
};

// A started child. Dropping a child that has not been reaped kills it (SIGKILL) and reaps it, so no
// child ever outlives its owner as a zombie or a stray process.
class Child {
public:
    Child(Child&& o) noexcept;
    Child& operator=(Child&& o) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }
    // -1 when not piped or already closed. The descriptors are close-on-exec and non-blocking.
    int stdout_fd() const { return out_; }
    int stderr_fd() const { return err_; }
    int stdin_fd() const { return in_; }
    void close_stdin();

    // Non-blocking check (`waitpid` with WNOHANG): the status once the child has exited.
    Result<std::optional<ExitStatus>> try_wait();
    // Blocks until the child exits.
    Result<ExitStatus> wait();
    // SIGKILL (no effect once reaped).
    void kill();
    bool reaped() const { return status_.has_value(); }

    // Reads whatever standard output holds now, without blocking; false at end of output or on error
    // (then `read_error` tells which).
    bool drain_stdout(std::string& into);
    // The same for standard error.
    bool drain_stderr(std::string& into);
    bool read_error() const { return read_error_; }

private:
    friend Result<Child> spawn(const SpawnOptions& options);
    Child() = default;
    void release();
    bool drain(int& fd, std::string& into);

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    int in_ = -1;
    bool read_error_ = false;
    std::optional<ExitStatus> status_;
};

// Starts the child. Fails when the program cannot be found or started.
Result<Child> spawn(const SpawnOptions& options);

struct RunOutput {
    ExitStatus status;
    std::string stdout_text;
    std::string stderr_text;  // empty unless standard error was piped
};

enum class RunFailure { SpawnFailed, TimedOut, WaitFailed, ReadFailed };

struct RunError {
    RunFailure kind;
    std::string message;
};

// Waits for `child` until `deadline`, collecting its standard output while it runs; between checks it
// sleeps `poll_every` (or the rest of the time, when less). When the deadline passes the child is killed
// and reaped and the answer is TimedOut. A child that has exited but whose output stays open (a
// grandchild holds it) is given up at the deadline as ReadFailed.
std::expected<RunOutput, RunError> wait_with_output(Child& child, std::chrono::steady_clock::time_point deadline,
                                                    std::chrono::milliseconds poll_every = std::chrono::milliseconds(2));

// As `wait_with_output`, but the waiting coroutine sleeps on the async runtime between checks instead of
// blocking its thread. Cancelling it ends the wait at once; the caller's `Child` still kills and reaps
// the process when it is dropped.
boost::asio::awaitable<std::expected<RunOutput, RunError>> wait_with_output_async(
    Child& child, std::chrono::steady_clock::time_point deadline,
    std::chrono::milliseconds poll_every = std::chrono::milliseconds(5));

// spawn + wait_with_output with a time-out from the start.
std::expected<RunOutput, RunError> run(const SpawnOptions& options, std::chrono::milliseconds timeout,
                                       std::chrono::milliseconds poll_every = std::chrono::milliseconds(2));

}  // namespace kiv::process
