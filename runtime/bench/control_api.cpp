// The built kiv-runtime's control API against a bare Beast server, in one run, with the same load:
// exec -> ready line (median of 15 starts), then `wrk --latency` on GET /health at each connection count,
// throughput, p50/p99 and CPU per request (user + system time of the server process over the run),
// with the ratios runtime / bare. Not a test: it prints figures.
//
//   bench_control_api [--runtime PATH] [--bare PATH] [--connections 1,32,256] [--seconds 5] [--path /health]
//
// Defaults: kiv-runtime from the build's bin directory and bench_bare_http_server next to this program.
// Needs `wrk` on PATH.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Child {
    pid_t pid = -1;
    int out = -1;
    int port = 0;
};

std::string dir_of(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Starts `program` with stdout on a pipe and stdin on /dev/null; returns once the first stdout line with
// a "port" member arrived (or the child failed).
std::optional<Child> start(const std::string& program, const std::string& home, double* ready_ms) {
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    auto t0 = Clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, 0);
        ::dup2(devnull, 2);
        ::close(fds[0]);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("KIV_RUNTIME_TOKEN", "bench-token", 1);
        ::unsetenv("KIV_PARENT_WATCH");
        ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string line;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    if (ready_ms) *ready_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    auto p = line.find("\"port\":");
    if (p == std::string::npos) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        ::close(fds[0]);
        return std::nullopt;
    }
    return Child{pid, fds[0], std::atoi(line.c_str() + p + 7)};
}

void stop(Child& c) {
    ::kill(c.pid, SIGKILL);
    ::waitpid(c.pid, nullptr, 0);
    ::close(c.out);
}

// User + system CPU time of `pid` in seconds.
double cpu_seconds(pid_t pid) {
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

double parse_latency_ms(const std::string& text) {
    double v = std::atof(text.c_str());
    if (text.find("us") != std::string::npos) return v / 1000.0;
    if (text.find("ms") != std::string::npos) return v;
    if (text.find('s') != std::string::npos) return v * 1000.0;
    return v;
}

struct Load {
    double rps = 0, p50_ms = 0, p99_ms = 0, cpu_us_per_req = 0;
    long requests = 0;
};

Load drive(const Child& c, int connections, int seconds, const std::string& path) {
    // wrk needs at least as many connections as threads.
    std::string cmd = "wrk -t" + std::to_string(connections < 2 ? 1 : 2) + " -c" + std::to_string(connections) + " -d" + std::to_string(seconds) +
                      "s --latency http://127.0.0.1:" + std::to_string(c.port) + path + " 2>&1";
    double cpu0 = cpu_seconds(c.pid);
    FILE* p = ::popen(cmd.c_str(), "r");
    Load l;
    if (!p) return l;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) {
        std::string line(buf);
        std::istringstream in(line);
        std::string a, b;
        in >> a >> b;
        if (a == "50%") l.p50_ms = parse_latency_ms(b);
        if (a == "99%") l.p99_ms = parse_latency_ms(b);
        if (a == "Requests/sec:") l.rps = std::atof(b.c_str());
        if (line.find("requests in") != std::string::npos) l.requests = std::atol(a.c_str());
    }
    ::pclose(p);
    double cpu = cpu_seconds(c.pid) - cpu0;
    if (l.requests > 0) l.cpu_us_per_req = cpu * 1e6 / static_cast<double>(l.requests);
    return l;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    std::string self = argv[0];
    std::string runtime = dir_of(self) + "/kiv-runtime";
    if (::access(runtime.c_str(), X_OK) != 0) runtime = dir_of(self) + "/../bin/kiv-runtime";
    std::string bare = dir_of(self) + "/bench_bare_http_server";
    std::vector<int> connections = {1, 32, 256};
    int seconds = 5;
    std::string path = "/health";
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--runtime") runtime = v;
        if (k == "--bare") bare = v;
        if (k == "--seconds") seconds = std::atoi(v.c_str());
        if (k == "--path") path = v;
        if (k == "--connections") {
            connections.clear();
            std::istringstream in(v);
            for (std::string n; std::getline(in, n, ',');) connections.push_back(std::atoi(n.c_str()));
        }
    }
    char tmpl[] = "/tmp/kiv-bench-XXXXXX";
    std::string home = ::mkdtemp(tmpl);

    // Start-up: exec -> ready line, alternating the two programs.
    std::vector<double> ready_rt, ready_bare;
    for (int i = 0; i < 15; ++i) {
        double ms = 0;
        if (auto c = start(runtime, home, &ms)) {
            ready_rt.push_back(ms);
            stop(*c);
        }
        if (auto c = start(bare, home, &ms)) {
            ready_bare.push_back(ms);
            stop(*c);
        }
    }
    if (ready_rt.empty() || ready_bare.empty()) {
        std::fprintf(stderr, "could not start %s or %s\n", runtime.c_str(), bare.c_str());
        return 1;
    }
    std::printf("exec -> ready (median of %zu): runtime %.1f ms, bare %.1f ms, ratio %.2f\n", ready_rt.size(),
                median(ready_rt), median(ready_bare), median(ready_rt) / median(ready_bare));

    auto rt = start(runtime, home, nullptr);
    auto br = start(bare, home, nullptr);
    if (!rt || !br) return 1;
    std::printf("\nGET %s, wrk -t2 (-t1 for one connection) -d%ds --latency\n", path.c_str(), seconds);
    std::printf("%6s | %10s %8s %8s %9s | %10s %8s %8s %9s | %6s %6s %6s\n", "conns", "rt req/s", "rt p50",
                "rt p99", "rt cpu/r", "bare req/s", "p50", "p99", "cpu/r", "thr", "p99", "cpu");
    for (int n : connections) {
        Load a = drive(*rt, n, seconds, path);
        Load b = drive(*br, n, seconds, path);
        std::printf("%6d | %10.0f %6.2fms %6.2fms %7.1fus | %10.0f %6.2fms %6.2fms %7.1fus | %6.2f %6.2f %6.2f\n", n,
                    a.rps, a.p50_ms, a.p99_ms, a.cpu_us_per_req, b.rps, b.p50_ms, b.p99_ms, b.cpu_us_per_req,
                    b.rps > 0 ? a.rps / b.rps : 0, b.p99_ms > 0 ? a.p99_ms / b.p99_ms : 0,
                    b.cpu_us_per_req > 0 ? a.cpu_us_per_req / b.cpu_us_per_req : 0);
    }
    stop(*rt);
    stop(*br);
    std::string rm = "rm -rf " + home;
    (void)std::system(rm.c_str());
    return 0;
}
