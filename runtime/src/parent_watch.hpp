// Parent watch: when enabled, a thread watches standard input and the parent process id and triggers
// the one shutdown path of the program when the desktop shell goes away.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace kiv::rt {
class Notify;
}

namespace kiv::parent_watch {

// The shared shutdown state: a flag set once and a wake-up notification.
struct Shutdown {
    std::atomic<bool> flag{false};
    std::shared_ptr<rt::Notify> notify;
    // What the deadline thread does 3 seconds after the trigger: log and end the process with status 0.
    // Tests replace it.
    std::function<void()> force_exit;
    Shutdown();
};

// True when KIV_PARENT_WATCH, trimmed of white space, is neither empty nor "0".
bool parent_watch_enabled();

// The parent process id now; `main` reads it first thing, before any start-up work, so a parent that
// dies during start-up is still noticed.
int current_parent_id();

// Starts the detached thread "kiv-parent-watch" when the watch is enabled. `initial_ppid` is the parent
// seen when the process started; `stdin_fd` the descriptor watched for its end.
void spawn_if_enabled(std::shared_ptr<Shutdown> shutdown, int initial_ppid, int stdin_fd = 0);

// Sets the flag, wakes the waiters, logs the reason and starts the 3-second forced-exit thread.
// Only the first call acts.
void trigger_shutdown(Shutdown& shutdown, const std::string& reason);

// The watch loop itself (runs on the watch thread); `initial_ppid` is the parent seen at start.
void watch_loop(std::shared_ptr<Shutdown> shutdown, int stdin_fd, int initial_ppid);

// Completes once the shutdown has been triggered; never completes when the watch is disabled.
boost::asio::awaitable<void> shutdown_signal(std::shared_ptr<Shutdown> shutdown, bool enabled);

}  // namespace kiv::parent_watch
