// exec -> ready line of the built kiv-runtime against a trivial server that only binds and prints
// (bench_trivial_server), started in alternating rounds: min, median and max of each and the ratio of the
// medians. Not a test: it prints figures.
//
//   bench_startup [--runtime PATH] [--trivial PATH] [--rounds 30]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "child_process.hpp"

namespace {

void print_row(const char* what, const std::vector<double>& v) {
    std::printf("%-16s %8.2f %8.2f %8.2f ms\n", what, *std::min_element(v.begin(), v.end()), kiv::bench::median(v),
                *std::max_element(v.begin(), v.end()));
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kiv::bench;
    std::string runtime = dir_of(argv[0]) + "/kiv-runtime";
    std::string trivial = dir_of(argv[0]) + "/bench_trivial_server";
    int rounds = 30;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--runtime") runtime = v;
        if (k == "--trivial") trivial = v;
        if (k == "--rounds") rounds = std::max(1, std::atoi(v.c_str()));
    }
    char tmpl[] = "/tmp/kiv-bench-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    if (!made) return 1;
    std::string home = made;

    std::vector<double> rt, tr;
    for (int i = 0; i < rounds; ++i) {
        double ms = 0;
        if (auto c = start_child(runtime, home, "bench-token", &ms)) {
            rt.push_back(ms);
            stop_child(*c);
        }
        if (auto c = start_child(trivial, home, "bench-token", &ms)) {
            tr.push_back(ms);
            stop_child(*c);
        }
    }
    std::string rm = "rm -rf '" + home + "'";
    (void)std::system(rm.c_str());
    if (rt.empty() || tr.empty()) {
        std::fprintf(stderr, "could not start %s or %s\n", runtime.c_str(), trivial.c_str());
        return 1;
    }
    std::printf("exec -> ready line, %zu alternating rounds (load %s)\n", rt.size(), load_average().c_str());
    std::printf("%-16s %8s %8s %8s\n", "", "min", "median", "max");
    print_row("kiv-runtime", rt);
    print_row("trivial server", tr);
    std::printf("ratio of medians: %.2f (goal <= 2)\n", median(rt) / median(tr));
    return 0;
}
