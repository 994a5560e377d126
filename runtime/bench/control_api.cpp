// The built kiv-runtime's control API against a bare Beast server, in one run, with the same load:
// `wrk --latency` at each connection count on GET /health and on an authenticated route that answers
// from memory (GET /permissions, with the bearer token; the bare server answers it like any path),
// the two servers driven in alternating rounds. For each: throughput, p50/p99 and CPU per request
// (user + system time of the server process over the run / requests), medians over the rounds, and the
// ratios runtime / bare. Not a test: it prints figures.
//
//   bench_control_api [--runtime PATH] [--bare PATH] [--connections 1,32,256] [--seconds 3] [--rounds 5]
//                     [--paths /health,/permissions]
//
// Defaults: kiv-runtime from the build's bin directory and bench_bare_http_server next to this program.
// Needs `wrk` on PATH.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.hpp"

namespace {

using namespace kiv::bench;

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
    bool failed = false;  // some answers were not 2xx
};

constexpr const char* kToken = "bench-token";

Load drive(const Child& c, int connections, int seconds, const std::string& path) {
    // wrk needs at least as many connections as threads.
    std::string cmd = "wrk -t" + std::to_string(connections < 2 ? 1 : 2) + " -c" + std::to_string(connections) +
                      " -d" + std::to_string(seconds) + "s --latency -H 'Authorization: Bearer " + kToken +
                      "' http://127.0.0.1:" + std::to_string(c.port) + path + " 2>&1";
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
        if (a == "Non-2xx") l.failed = true;
    }
    ::pclose(p);
    double cpu = cpu_seconds(c.pid) - cpu0;
    if (l.requests > 0) l.cpu_us_per_req = cpu * 1e6 / static_cast<double>(l.requests);
    return l;
}

// Medians of each figure over the rounds.
Load medians(const std::vector<Load>& runs) {
    auto of = [&](double Load::*f) {
        std::vector<double> v;
        for (const auto& r : runs) v.push_back(r.*f);
        return median(v);
    };
    Load m;
    m.rps = of(&Load::rps);
    m.p50_ms = of(&Load::p50_ms);
    m.p99_ms = of(&Load::p99_ms);
    m.cpu_us_per_req = of(&Load::cpu_us_per_req);
    for (const auto& r : runs) m.failed = m.failed || r.failed;
    return m;
}

std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string item; std::getline(in, item, ',');)
        if (!item.empty()) out.push_back(item);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::string self = argv[0];
    std::string runtime = dir_of(self) + "/kiv-runtime";
    std::string bare = dir_of(self) + "/bench_bare_http_server";
    std::vector<int> connections = {1, 32, 256};
    std::vector<std::string> paths = {"/health", "/permissions"};
    int seconds = 3;
    int rounds = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--runtime") runtime = v;
        if (k == "--bare") bare = v;
        if (k == "--seconds") seconds = std::max(1, std::atoi(v.c_str()));
        if (k == "--rounds") rounds = std::max(1, std::atoi(v.c_str()));
        if (k == "--paths") paths = split(v);
        if (k == "--connections") {
            connections.clear();
            for (const auto& n : split(v)) connections.push_back(std::atoi(n.c_str()));
        }
    }
    char tmpl[] = "/tmp/kiv-bench-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    if (!made) return 1;
    std::string home = made;

    auto rt = start_child(runtime, home, kToken);
    auto br = start_child(bare, home, kToken);
    if (!rt || !br) {
        std::fprintf(stderr, "could not start %s or %s\n", runtime.c_str(), bare.c_str());
        return 1;
    }
    std::printf("wrk -t2 (-t1 for one connection) -d%ds --latency, %d alternating rounds, medians (load %s)\n",
                seconds, rounds, load_average().c_str());
    std::printf("%-13s %5s | %10s %8s %8s %9s | %10s %8s %8s %9s | %6s %6s %6s\n", "path", "conns", "rt req/s",
                "rt p50", "rt p99", "rt cpu/r", "bare req/s", "p50", "p99", "cpu/r", "thr", "p99", "cpu");
    for (const auto& path : paths) {
        for (int n : connections) {
            std::vector<Load> a_runs, b_runs;
            for (int r = 0; r < rounds; ++r) {
                a_runs.push_back(drive(*rt, n, seconds, path));
                b_runs.push_back(drive(*br, n, seconds, path));
            }
            Load a = medians(a_runs), b = medians(b_runs);
            std::printf("%-13s %5d | %10.0f %6.3fms %6.2fms %7.1fus | %10.0f %6.3fms %6.2fms %7.1fus | %6.2f %6.2f %6.2f%s\n",
                        path.c_str(), n, a.rps, a.p50_ms, a.p99_ms, a.cpu_us_per_req, b.rps, b.p50_ms, b.p99_ms,
                        b.cpu_us_per_req, b.rps > 0 ? a.rps / b.rps : 0, b.p99_ms > 0 ? a.p99_ms / b.p99_ms : 0,
                        b.cpu_us_per_req > 0 ? a.cpu_us_per_req / b.cpu_us_per_req : 0,
                        a.failed ? "  (runtime answered non-2xx)" : "");
            std::fflush(stdout);
        }
    }
    std::printf("load after the run: %s\n", load_average().c_str());
    stop_child(*rt);
    stop_child(*br);
    std::string rm = "rm -rf '" + home + "'";
    (void)std::system(rm.c_str());
    return 0;
}
