// Test harness: the built kiv-runtime as a child process with piped standard streams.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include <nlohmann/json.hpp>

namespace kiv::test {

struct ProcessOptions {
    std::map<std::string, std::optional<std::string>> env;  // nullopt removes a variable
    enum class Stdin { Pipe, DevNull, Closed } stdin_mode = Stdin::Pipe;
    std::string program = KIV_RUNTIME_BINARY;
    std::vector<std::string> args;  // argv[1..]
    // When set, the program is started by an intermediate process that exits this long after the start,
    // leaving the program an orphan; `pid()` and `wait_exit` then refer to the intermediate process.
    std::optional<std::chrono::milliseconds> orphan_after;
    // Resource limits set in the child before the program starts (soft limits; the hard ones stay).
    std::optional<std::uint64_t> open_files_soft_limit;
    std::optional<std::uint64_t> address_space_limit;  // bytes (soft and hard)
};

class RuntimeProcess {
public:
    explicit RuntimeProcess(ProcessOptions options);
    ~RuntimeProcess();  // kills and reaps a child that still runs
    RuntimeProcess(const RuntimeProcess&) = delete;
    RuntimeProcess& operator=(const RuntimeProcess&) = delete;

    // Waits for the runtime-ready line; nullopt when the process ended or the time ran out first.
    std::optional<uint16_t> wait_ready(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Next whole line of standard output; nullopt on time-out or end of output.
    std::optional<std::string> next_stdout_line(std::chrono::milliseconds timeout);
    // All standard error seen so far (reads what is available).
    const std::string& stderr_text();
    // Waits until standard error contains `needle`.
    bool wait_stderr(const std::string& needle, std::chrono::milliseconds timeout);

    // Closes our end of the child's standard input.
    void close_stdin();
    void write_stdin(const std::string& bytes);

    // Waits for the exit status (the exit code, or 128+signal); nullopt on time-out.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);

    pid_t pid() const { return pid_; }
    uint16_t port() const { return port_; }
    const std::vector<std::string>& stdout_lines() const { return lines_; }

private:
    void pump(std::chrono::milliseconds timeout);
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::string out_buf_, err_text_;
    std::vector<std::string> lines_;
    size_t next_line_ = 0;
    uint16_t port_ = 0;
    std::optional<int> status_;
};

// A fresh private temporary directory, removed at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The options of a runtime under test: HOME in `home`, the control token (nullopt: none), no parent
// watch, and the simulated desktop's control socket at `<home>/sim.sock`.
ProcessOptions runtime_options(const TempDir& home, std::optional<std::string> token = "e2e-token");

// Reads standard output until no line has come for `quiet`, then counts the event lines named `event`
// for session `sid` among all it has read.
std::size_t count_events(RuntimeProcess& proc, const std::string& event, const std::string& sid,
                         std::chrono::milliseconds quiet);

}  // namespace kiv::test
