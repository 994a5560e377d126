// Wake-ups of the built kiv-runtime with one paired phone connected and idle, against a one-thread TLS
// WebSocket server doing the same one-second ping (bench_ws_ping_server), in alternating rounds. A
// wake-up is a voluntary context switch of any thread of the server process (the sum over
// /proc/<pid>/task/*/status), counted over the measuring window once the connection has settled. Not a
// test: it prints figures.
//
//   bench_phone_idle [--runtime PATH] [--reference PATH] [--seconds 20] [--rounds 3]
//   KIV_BENCH_PER_THREAD=1 also prints each thread's wake-ups per second on stderr.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "fakes/phone_client.hpp"
#include "harness/http_client.hpp"
#include "harness/runtime_process.hpp"
#include "phone_mic/protocol.hpp"

namespace {

using namespace std::chrono_literals;
using kiv::bench::dir_of;
using kiv::bench::median;
using json = nlohmann::json;
using kiv::test::ProcessOptions;
using kiv::test::RuntimeProcess;
namespace fs = std::filesystem;

// Given to the runtime at start and sent again as the bearer token of the configuration request;
// the two have to match.
constexpr const char* kToken = "bench-token";
// Lets the work of starting and connecting die down before the first sample is taken.
constexpr auto kSettle = 2s;

// A snapshot of counters that grow for as long as a thread lives, so only the difference between
// two samples says anything about a window.
struct Sample {
    long switches = 0;
    int threads = 0;
    std::map<std::string, long> by_thread;  // "tid name" -> voluntary switches
};

// Voluntary context switches summed over the threads `pid` has now.
Sample sample(pid_t pid) {
    Sample s;
    // With an error code the iterator comes out empty instead of throwing when the task directory
    // cannot be opened, and the sample stays at zero.
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        // A thread that ended after the listing has no status file to open; the loop then reads no
        // line and the thread is not counted.
        std::ifstream in(task.path() / "status");
        std::string name;
        for (std::string line; std::getline(in, line);) {
            // The kernel writes the name ahead of the counters, so it is already known when the
            // counter line below is reached.
            if (line.starts_with("Name:")) name = line.substr(line.find_first_not_of(" \t", 5));
            // Matching from the start of the line matters: the nonvoluntary counter contains the
            // same text further in and must not be added.
            if (line.starts_with("voluntary_ctxt_switches:")) {
                const long n = std::atol(line.c_str() + line.find(':') + 1);
                s.switches += n;
                ++s.threads;
                // The thread id is part of the key because several threads may carry the same
                // name.
                s.by_thread[task.path().filename().string() + " " + name] = n;
            }
        }
    }
    return s;
}

struct Figure {
    double per_second = 0;
    int threads = 0;
};

// Waits for the connection to settle, then divides the growth of the counters by the window. A sum
// going from 1000 to 1060 over 20 s gives 3.00 per second. The caller must keep the process and
// its phone alive throughout.
Figure measure(pid_t pid, std::chrono::seconds window) {
    std::this_thread::sleep_for(kSettle);
    Sample a = sample(pid);
    std::this_thread::sleep_for(window);
    Sample b = sample(pid);
    if (std::getenv("KIV_BENCH_PER_THREAD")) {
        for (const auto& [thread, n] : b.by_thread) {
            const auto before = a.by_thread.find(thread);
            // A thread missing from the first sample began during the window, so its whole count
            // belongs to it.
            const long d = n - (before == a.by_thread.end() ? 0 : before->second);
            if (d != 0) std::fprintf(stderr, "  %-24s %6.2f/s\n", thread.c_str(), double(d) / double(window.count()));
        }
    }
    return Figure{static_cast<double>(b.switches - a.switches) / static_cast<double>(window.count()), b.threads};
}

// A fixed 32-byte key. The same bytes go into the device entry and into the phone's
// authentication, so both have to come from here.
std::vector<std::uint8_t> phone_key() { return std::vector<std::uint8_t>(32, 9); }

// The runtime with its listener on and one phone authenticated on it.
Figure runtime_round(const std::string& program, std::chrono::seconds window) {
    // Declared before the process and the phone, so it is destroyed after them and the state
    // directory outlives its user.
    kiv::test::TempDir home;
    ProcessOptions o = kiv::test::runtime_options(home, kToken);
    o.program = program;
    o.stdin_mode = ProcessOptions::Stdin::DevNull;
    RuntimeProcess proc(o);
    auto port = proc.wait_ready();
    if (!port) throw std::runtime_error("kiv-runtime did not start: " + proc.stderr_text());
    kiv::test::HttpClient http(*port);
    json devices = json::array({{{"deviceId", "phone-1"}, {"kind", "phone"}, {"name", "Phone"},
                                 {"key", kiv::phone_mic::protocol::b64_encode(phone_key())}}});
    json body{{"enabled", true}, {"stateDir", home.path() + "/state"}, {"desktopId", "desk-1"},
              {"desktopName", "Desk"}, {"devices", devices}};
    auto r = http.request("POST", "/phone-mic/config",
                          {{"Authorization", std::string("Bearer ") + kToken}, {"Content-Type", "application/json"}},
                          body.dump());
    // Parsing without exceptions turns a malformed reply into a value that is no object, which the
    // check below reports together with the body.
    json report = json::parse(r.body, nullptr, false);
    if (r.status != 200 || !report.is_object() || report.value("listening", false) != true)
        throw std::runtime_error("phone listener did not start: " + r.body);
    // The listener's port and certificate fingerprint are known only from the reply, so the
    // configuration request must come before the phone connects.
    kiv::test::PhoneClient phone(report["port"].get<std::uint16_t>(), report["fingerprint"].get<std::string>());
    phone.auth("phone-1", kiv::phone_mic::protocol::b64_encode(phone_key()));
    // phone is a local, so its connection stays open until the measurement has returned.
    return measure(proc.pid(), window);
}

// The same measurement for the reference server, which announces its port and fingerprint as a
// JSON line on stdout. The phone only connects here; there is no configuration or authentication
// step.
Figure reference_round(const std::string& program, std::chrono::seconds window) {
    kiv::test::TempDir home;
    ProcessOptions o;
    o.program = program;
    o.stdin_mode = ProcessOptions::Stdin::DevNull;
    RuntimeProcess proc(o);
    auto line = proc.next_stdout_line(10s);
    json j = line ? json::parse(*line, nullptr, false) : json();
    if (!j.is_object() || !j.contains("port")) throw std::runtime_error("reference server did not start");
    kiv::test::PhoneClient phone(j["port"].get<std::uint16_t>(), j["fingerprint"].get<std::string>());
    return measure(proc.pid(), window);
}

// Needs at least one value, since it dereferences the smallest and largest element; main ensures
// this by running at least one round.
void print_row(const char* what, const std::vector<double>& v, int threads) {
    std::printf("%-28s %8.2f %8.2f %8.2f   %d threads\n", what, *std::min_element(v.begin(), v.end()), median(v),
                *std::max_element(v.begin(), v.end()), threads);
}

}  // namespace

// Both programs are looked for beside this executable unless options name other paths.
int main(int argc, char** argv) {
    std::string runtime = dir_of(argv[0]) + "/kiv-runtime";
    std::string reference = dir_of(argv[0]) + "/bench_ws_ping_server";
    int seconds = 20;
    int rounds = 3;
    // Options are read as pairs of name and value. Unknown names are skipped, and so is a last
    // argument without a value. Text that is no number becomes 0 in atoi and is raised to 1.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--runtime") runtime = v;
        if (k == "--reference") reference = v;
        if (k == "--seconds") seconds = std::max(1, std::atoi(v.c_str()));
        if (k == "--rounds") rounds = std::max(1, std::atoi(v.c_str()));
    }
    std::vector<double> rt, ref;
    int rt_threads = 0, ref_threads = 0;
    try {
        for (int i = 0; i < rounds; ++i) {
            // Taking turns within each round spreads a change in the machine's load over both
            // programs instead of letting it fall on one.
            Figure a = runtime_round(runtime, std::chrono::seconds(seconds));
            rt.push_back(a.per_second);
            // The thread count shown in the table is that of the last round.
            rt_threads = a.threads;
            Figure b = reference_round(reference, std::chrono::seconds(seconds));
            ref.push_back(b.per_second);
            ref_threads = b.threads;
        }
    } catch (const std::exception& e) {
        // One failed round ends the run without a table, so figures from fewer rounds than asked
        // for are not printed.
        std::fprintf(stderr, "bench_phone_idle: %s\n", e.what());
        return 1;
    }
    std::printf("voluntary wake-ups per second, one idle phone, %d s windows, %d alternating rounds (load %s)\n",
                seconds, rounds, kiv::bench::load_average().c_str());
    std::printf("%-28s %8s %8s %8s\n", "", "min", "median", "max");
    print_row("kiv-runtime", rt, rt_threads);
    print_row("one-thread TLS WS reference", ref, ref_threads);
    // An idle reference can have a median of zero, and the ratio is then left out. Medians of 6.0
    // and 2.5 would print 2.40.
    if (median(ref) > 0) std::printf("ratio of medians: %.2f (goal <= 3)\n", median(rt) / median(ref));
    return 0;
}
