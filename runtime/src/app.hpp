// The body of the program once the async runtime runs: start-up, serving and the shutdown tail.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "parent_watch.hpp"
#include "support/error.hpp"

namespace kiv::app {

struct MainOptions {
    // The API token, read once at process start (absent: every protected route answers 401).
    std::optional<std::string> token;
    // The shared shutdown state; created when not given.
    std::shared_ptr<parent_watch::Shutdown> shutdown;
    // Whether the shutdown signal is armed; read from KIV_PARENT_WATCH when not given. When given, the
    // watch thread is not started (tests trigger the shutdown themselves).
    std::optional<bool> parent_watch;
    // The parent process id seen when the process started (`main` reads it first); read at step 3 when
    // not given.
    std::optional<int> parent_pid;
};

// What start-up made up to the ready line, handed to the rest of the program.
struct Ready;

// Start-up up to the ready line, on the calling thread (any thread; the runtime that owns `executor`
// need not run a worker yet): the platform, the shared state, the device watcher and the listener,
// then the ready line.
Result<std::shared_ptr<Ready>> start_until_ready(MainOptions options, boost::asio::any_io_executor executor);

// The rest, on the runtime: what the first request needs, serving until the shutdown signal, and the
// shutdown tail.
boost::asio::awaitable<Status> run_after_ready(std::shared_ptr<Ready> ready);

// Both, one after the other.
boost::asio::awaitable<Status> async_main(MainOptions options);

// The user's application-support directory joined with "kiv".
Result<std::filesystem::path> resolve_data_root();

}  // namespace kiv::app
