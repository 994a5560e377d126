/*
 * Starts a program with its standard streams on pipes and lets a test follow what it prints and
 * how it ends. The constructor merges the environment, forks and executes; afterwards pump is the
 * one place that reads the output pipes, cutting standard output into lines and gathering standard
 * error as text. The waiting methods loop around pump against a steady-clock deadline, so waiting
 * on one stream also drains the other. A descriptor of -1 means closed, and a set status_ means
 * the child has been reaped.
 */
#include "harness/runtime_process.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kiv::test {

namespace {

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Clamped at 0 because poll takes a negative timeout as waiting without limit.
    return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

RuntimeProcess::RuntimeProcess(ProcessOptions options) {
    int in[2], out[2], err[2];
    // Close-on-exec keeps the original pipe ends out of the executed program; the copies dup2
    // makes on 0, 1 and 2 do not inherit the flag.
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe failed");

    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        // The first '=' splits, so A=b=c gives the name A and the value b=c.
        auto eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : options.env) {
        if (v)
            env[k] = *v;
        else
            env.erase(k);
    }
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    // These pointers refer into env_strings, which must stay unchanged until execve.
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        using Stdin = ProcessOptions::Stdin;
        if (options.stdin_mode == Stdin::Pipe) {
            ::dup2(in[0], 0);
        } else if (options.stdin_mode == Stdin::DevNull) {
            int devnull = ::open("/dev/null", O_RDONLY);
            ::dup2(devnull, 0);
        } else {
            ::close(0);
        }
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::signal(SIGPIPE, SIG_DFL);
        // The intermediate process sleeps and exits here, while the grandchild, where fork
        // returned 0, goes on to the limits and execve below.
        if (options.orphan_after) {
            pid_t grandchild = ::fork();
            if (grandchild != 0) {
                ::usleep(static_cast<useconds_t>(options.orphan_after->count() * 1000));
                ::_exit(0);
            }
        }
        if (options.open_files_soft_limit) {
            // Reading the current limits first preserves rlim_max, so just the soft limit changes.
            rlimit lim{};
            ::getrlimit(RLIMIT_NOFILE, &lim);
            lim.rlim_cur = static_cast<rlim_t>(*options.open_files_soft_limit);
            ::setrlimit(RLIMIT_NOFILE, &lim);
        }
        if (options.address_space_limit) {
            rlimit lim{static_cast<rlim_t>(*options.address_space_limit), static_cast<rlim_t>(*options.address_space_limit)};
            ::setrlimit(RLIMIT_AS, &lim);
        }
        // argv[0] is the program path. If execve returns, it has failed and the process exits with
        // 127.
        std::vector<char*> argv{options.program.data()};
        for (auto& a : options.args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execve(options.program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The child's ends are closed above because a write end still open here would keep read from
    // ever reporting end of stream.
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    if (options.stdin_mode != ProcessOptions::Stdin::Pipe) {
        ::close(in_);
        in_ = -1;
    }
}

RuntimeProcess::~RuntimeProcess() {
    // Once status_ is set the child is reaped and its pid may be reused, so it must not be
    // signalled again.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int st;
        ::waitpid(pid_, &st, 0);
    }
    for (int fd : {in_, out_, err_})
        if (fd >= 0) ::close(fd);
}

void RuntimeProcess::pump(std::chrono::milliseconds timeout) {
    // poll skips negative descriptors, so a closed stream needs no special case.
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>(timeout.count()));
    if (n <= 0) return;
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
        // A hang-up without data must still lead to a read, since its 0 result is how the end of a
        // stream is noticed.
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
        if (r <= 0) {
            ::close(fds[i].fd);
            (i == 0 ? out_ : err_) = -1;
            continue;
        }
        if (i == 0) {
            out_buf_.append(buf, static_cast<size_t>(r));
            size_t nl;
            // One read may bring several lines or a piece of one: from "a\nb\nc" two lines are
            // stored and "c" stays in out_buf_ until its newline comes.
            while ((nl = out_buf_.find('\n')) != std::string::npos) {
                lines_.push_back(out_buf_.substr(0, nl));
                out_buf_.erase(0, nl + 1);
            }
        } else {
            err_text_.append(buf, static_cast<size_t>(r));
        }
    }
}

std::optional<std::string> RuntimeProcess::next_stdout_line(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    // Lines already buffered are handed out even with a zero timeout or a closed pipe. lines_
    // keeps them after that; just next_line_ advances.
    while (next_line_ >= lines_.size()) {
        if (out_ < 0 || Clock::now() >= deadline) return std::nullopt;
        pump(std::chrono::milliseconds(remaining_ms(deadline)));
    }
    return lines_[next_line_++];
}

std::optional<uint16_t> RuntimeProcess::wait_ready(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (auto line = next_stdout_line(std::chrono::milliseconds(remaining_ms(deadline)))) {
        // With exceptions off, text that is not JSON parses to a discarded value, which is_object
        // rejects. Skipped lines count as consumed.
        auto j = nlohmann::json::parse(*line, nullptr, false);
        if (j.is_object() && j.value("event", "") == "runtime-ready") {
            port_ = j["port"].get<uint16_t>();
            return port_;
        }
    }
    return std::nullopt;
}

const std::string& RuntimeProcess::stderr_text() {
    while (err_ >= 0) {
        // The zero timeout means this never waits for new output. It loops because one pump reads
        // at most 65536 bytes per stream.
        pollfd p{err_, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) break;
        pump(std::chrono::milliseconds(0));
    }
    return err_text_;
}

bool RuntimeProcess::wait_stderr(const std::string& needle, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        if (stderr_text().find(needle) != std::string::npos) return true;
        // Checked after the search, so text that came just before the deadline or end of stream
        // still counts.
        if ((err_ < 0 && out_ < 0) || Clock::now() >= deadline) return false;
        pump(std::chrono::milliseconds(std::min(remaining_ms(deadline), 50)));
    }
}

void RuntimeProcess::close_stdin() {
    if (in_ >= 0) ::close(in_);
    // The -1 turns a second close or a later write into a no-op.
    in_ = -1;
}

void RuntimeProcess::write_stdin(const std::string& bytes) {
    if (in_ >= 0) (void)!::write(in_, bytes.data(), bytes.size());
}

std::optional<int> RuntimeProcess::wait_exit(std::chrono::milliseconds timeout) {
    // A child can be reaped once, so later calls answer from the stored status.
    if (status_) return status_;
    auto deadline = Clock::now() + timeout;
    for (;;) {
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            // Exit code 3 gives 3; death by SIGKILL (9) gives 137.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            stderr_text();
            return status_;
        }
        if (Clock::now() >= deadline) return std::nullopt;
        // Draining while waiting matters: a child blocked on a full pipe would never exit.
        pump(std::chrono::milliseconds(20));
        if (out_ < 0 && err_ < 0) ::usleep(20'000);
    }
}

TempDir::TempDir() {
    // mkdtemp replaces the X characters in place, so tmpl holds the real path afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / "kiv-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // Errors go to ec and are ignored, because a destructor must not throw.
    std::error_code ec;
    // Tests may leave read-only directories behind; make them writable so they can be removed.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    // The iterator does not visit the root directory itself.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

ProcessOptions runtime_options(const TempDir& home, std::optional<std::string> token) {
    ProcessOptions o;
    o.env["HOME"] = home.path();
    o.env["KIV_RUNTIME_TOKEN"] = std::move(token);
    o.env["KIV_PARENT_WATCH"] = std::nullopt;
    o.env["KIV_SIM_CONTROL"] = home.path() + "/sim.sock";
    return o;
}

std::size_t count_events(RuntimeProcess& proc, const std::string& event, const std::string& sid,
                         std::chrono::milliseconds quiet) {
    // The quiet period restarts with each line, so steady output prolongs the wait.
    while (proc.next_stdout_line(quiet)) {
    }
    // Counts from the first line ever read, including those consumed by earlier calls.
    std::size_t n = 0;
    for (const auto& l : proc.stdout_lines()) {
        auto j = nlohmann::json::parse(l, nullptr, false);
        if (j.is_object() && j.value("event", "") == event && j.value("sid", "") == sid) ++n;
    }
    return n;
}

}  // namespace kiv::test
