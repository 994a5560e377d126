// A phone that stays connected and idle costs the built kiv-runtime what its protocol asks: a ping a
// second (the connection's own timer) and the phone's pong, each a wake-up or two, not one for every
// hand-over between the connection's tasks and the runtime's threads.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "e2e/phone_mic_fixture.hpp"
#include "fakes/phone_client.hpp"

namespace kiv::test {
namespace {

using namespace phone_e2e;

// Voluntary context switches (a thread blocked and was woken later) summed over the threads of `pid`.
long voluntary_switches(pid_t pid) {
    long total = 0;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = ::opendir(dir.c_str());
    if (!d) return -1;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(dir + "/" + e->d_name + "/status");
        for (std::string line; std::getline(in, line);)
            if (line.starts_with("voluntary_ctxt_switches:")) total += std::atol(line.c_str() + line.find(':') + 1);
    }
    ::closedir(d);
    return total;
}

// Wake-ups per second of `pid` over `window`.
double wakeups_per_second(pid_t pid, std::chrono::seconds window) {
    long before = voluntary_switches(pid);
    std::this_thread::sleep_for(window);
    long after = voluntary_switches(pid);
    return static_cast<double>(after - before) / static_cast<double>(window.count());
}

TEST_F(PhoneMicBinary, AnIdlePhoneWakesTheRuntimeOnlyForItsPings) {
    constexpr auto kWindow = 6s;
    // What the runtime does without a phone (the listener runs; a sanitizer's own threads count here).
    std::this_thread::sleep_for(1s);
    const double without_phone = wakeups_per_second(proc_->pid(), kWindow);

    PhoneClient phone(listener_port_, fingerprint_);
    phone.auth("phone-1", device_auth::base64(kPhoneKey));
    std::this_thread::sleep_for(1500ms);  // the greeting's traffic is over
    // The quieter of two windows: a loaded machine (the rest of the suite) adds wake-ups of its own.
    const double with_phone =
        std::min(wakeups_per_second(proc_->pid(), kWindow), wakeups_per_second(proc_->pid(), kWindow));

    // A one-thread TLS WebSocket server needs about 2 a second for the same ping (its timer and the
    // pong). The listener's connections run on a thread of their own, so the same holds here: 1-2 a
    // second. On the runtime's worker pool each wake-up also woke a second worker to take the reactor
    // over, and the ping's write completed through one more: 5-7 a second.
    EXPECT_LE(with_phone - without_phone, 4.0)
        << "without a phone " << without_phone << "/s, with one " << with_phone << "/s";
    EXPECT_FALSE(phone.is_closed()) << "the idle phone was dropped";
}

}  // namespace
}  // namespace kiv::test
