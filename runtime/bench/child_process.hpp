// Servers started by the benchmark programs that compare kiv-runtime with a reference server: exec with
// standard output on a pipe, the time to the first line that names the port, CPU time, and figures.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <optional>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace kiv::bench {

struct Child {
    pid_t pid = -1;
    int out = -1;
    int port = 0;
};

inline std::string dir_of(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Starts `program` with HOME at `home`, the control token `token`, stdout on a pipe and stdin and stderr on
// /dev/null; returns once the first stdout line with a "port" member arrived (nullopt when the child
// ended first). `ready_ms` gets the time from just before fork to that line.
inline std::optional<Child> start_child(const std::string& program, const std::string& home, const std::string& token,
                                        double* ready_ms = nullptr) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, 0);
        ::dup2(devnull, 2);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("KIV_RUNTIME_TOKEN", token.c_str(), 1);
        ::unsetenv("KIV_PARENT_WATCH");
        ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string line;
    char buf[256];
    while (line.find('\n') == std::string::npos) {
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
    }
    if (ready_ms) *ready_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    auto p = line.find("\"port\":");
    if (pid < 0 || p == std::string::npos) {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        ::close(fds[0]);
        return std::nullopt;
    }
    return Child{pid, fds[0], std::atoi(line.c_str() + p + 7)};
}

inline void stop_child(Child& c) {
    ::kill(c.pid, SIGKILL);
    ::waitpid(c.pid, nullptr, 0);
    ::close(c.out);
}

// User + system CPU time of `pid` in seconds.
inline double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close_paren = all.rfind(')');
    if (close_paren == std::string::npos) return 0;
    std::istringstream fields(all.substr(close_paren + 2));
    std::string f;
    double utime = 0, stime = 0;
    for (int i = 3; fields >> f; ++i) {
        if (i == 14) utime = std::stod(f);
        if (i == 15) {
            stime = std::stod(f);
            break;
        }
    }
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The machine's load averages (1, 5 and 15 minutes) as /proc/loadavg gives them.
inline std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

}  // namespace kiv::bench
