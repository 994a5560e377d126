// kiv-runtime: the main thread starts up to the ready line, then keeps the main run loop; the rest runs on
// the async runtime's workers and "kiv-async-main" waits for it.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <fcntl.h>
#include <optional>
#include <unistd.h>

#include "app.hpp"
#include "auth.hpp"
#include "macos_main.hpp"
#include "parent_watch.hpp"
#include "support/error.hpp"
#include "support/fd_limit.hpp"
#include "support/json_out.hpp"
#include "support/line_writer.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"
#include "support/thread.hpp"

namespace {

// Descriptors 0-2 that are closed are reopened on /dev/null, so no later file lands on them.
void reopen_closed_std_fds() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) continue;
        int n = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (n >= 0 && n != fd) {
            ::dup2(n, fd);
            ::close(n);
        }
    }
}

struct ThreadOutcome {
    kiv::Status result;
    std::optional<std::string> panic;
};

kiv::Status run_main(int parent_pid) {
    kiv::macos_main::init();

    kiv::app::MainOptions options;
    options.token = kiv::auth::take_token_from_env();
    options.parent_pid = parent_pid;

    // Start-up up to the ready line runs here, on the main thread, before any worker of the runtime
    // exists: no thread but the device watcher's is made and waited for before the line. The first
    // worker then runs the rest (which starts the other workers), and the threads below are made beside it.
    std::unique_ptr<kiv::rt::Runtime> runtime;
    std::optional<kiv::rt::Runtime::Started<kiv::Status>> started;
    try {
        auto built = kiv::rt::Runtime::build(0, std::chrono::seconds(10), kiv::rt::Runtime::WorkerStart::None);
        if (!built) return kiv::fail(std::move(built.error()).context("building the async runtime failed"));
        runtime = std::move(*built);
        auto ready = kiv::app::start_until_ready(std::move(options), runtime->executor());
        if (!ready) return kiv::fail(std::move(ready.error()));
        if (auto first = runtime->start_workers(1); !first)
            return kiv::fail(std::move(first.error()).context("failed to start the async runtime"));
        started.emplace(runtime->start(kiv::app::run_after_ready(std::move(*ready))));
    } catch (const std::exception& e) {
        return kiv::fail(kiv::Error(e.what()).context("the async runtime thread panicked"));
    }

    // The thread that waits for the rest, then drops the runtime while the main loop still runs.
    ThreadOutcome outcome;
    auto thread = kiv::spawn_named_thread(
        "kiv-async-main", [&outcome, &runtime, started = std::move(*started)]() mutable {
            try {
                outcome.result = started.wait();
            } catch (const std::exception& e) {
                outcome.panic = e.what();
            } catch (...) {
                outcome.panic = "unknown panic";
            }
            runtime.reset();  // waits for the runtime's tasks and blocking jobs
            // Also after a panic, so the main loop ends and main can report it.
            kiv::macos_main::stop_main_loop();
        });
    // Start-up is already running: without the thread that would wait for it, the process ends here.
    if (!thread) return kiv::fail(std::move(thread.error()).context("spawning the async runtime thread failed"));

    // The event-line writer's thread (the ready line went out without it), made before lines queue.
    kiv::start_event_line_writer();

    kiv::macos_main::run_loop();
    thread->join();
    if (outcome.panic) return kiv::fail(kiv::Error(*outcome.panic).context("the async runtime thread panicked"));
    return std::move(outcome.result);
}

}  // namespace

int main() {
    // First of all: the parent that started us, before any start-up work gives it time to go away.
    const int parent_pid = kiv::parent_watch::current_parent_id();
    reopen_closed_std_fds();
    std::signal(SIGPIPE, SIG_IGN);
    // A file-size limit reached makes the write fail (EFBIG), which the recording archive handles as a
    // full disk, instead of ending the process.
    std::signal(SIGXFSZ, SIG_IGN);
    // Room for the connections of the control API and the phone listener, each of which keeps a reserve.
    kiv::raise_open_files_limit();

    kiv::Status result = run_main(parent_pid);
    std::fflush(nullptr);
    if (!result) {
        kiv::log_text_block("Error: " + result.error().debug());
        kiv::flush_line_writers(std::chrono::seconds(1));
        ::_exit(1);
    }
    // Lines still queued for standard output and standard error are written before leaving.
    kiv::flush_line_writers(std::chrono::seconds(1));
    // Detached threads (pumps, watchers) may still run; leave without running static destructors.
    ::_exit(0);
}
