/*
 * Ends the process once its parent has gone. A detached thread alternates between polling the
 * input descriptor and comparing the parent id, and the first sign of loss goes to
 * trigger_shutdown. That sets the shared flag, wakes the waiters and starts a deadline thread.
 * shutdown_signal is the coroutine side: it completes once the flag is set, which leaves the
 * server about three seconds to stop before the process is ended by force.
 */
#include "parent_watch.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <thread>
#include <unistd.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/line_writer.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"
#include "support/sync.hpp"
#include "support/text.hpp"
#include "support/thread.hpp"

namespace kiv::parent_watch {

namespace asio = boost::asio;

Shutdown::Shutdown()
    : notify(std::make_shared<rt::Notify>()), force_exit([] {
          log_line("graceful shutdown timed out; force exit");
          flush_output_lines(std::chrono::milliseconds(500));
          // _exit runs no exit handlers and does not flush stdio, so whatever is still buffered
          // has to be written out here.
          std::fflush(nullptr);
          ::_exit(0);
      }) {}

bool parent_watch_enabled() {
    const char* v = std::getenv("KIV_PARENT_WATCH");
    // An unset variable and one that is not valid UTF-8 both count as disabled.
    if (!v || !is_valid_utf8(v)) return false;
    std::string_view t = trim_unicode_whitespace(v);
    return !t.empty() && t != "0";
}

void trigger_shutdown(Shutdown& shutdown, const std::string& reason) {
    // The exchange tests and sets in one step, so of two racing callers one goes on and a single
    // deadline thread is started. The flag is set before the waiters are woken, because a woken
    // waiter checks it again.
    if (shutdown.flag.exchange(true, std::memory_order_seq_cst)) return;
    shutdown.notify->notify_waiters();
    log_line("parent gone ({}); shutting down", reason);
    // The callback is copied into the thread, which therefore does not depend on the Shutdown
    // object still existing three seconds later.
    auto deadline = spawn_named_thread("kiv-parent-watch-deadline", [force_exit = shutdown.force_exit] {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        force_exit();
    });
    if (deadline) deadline->detach();
}

void watch_loop(std::shared_ptr<Shutdown> shutdown, int stdin_fd, int initial_ppid) {
    char buf[256];
    while (!shutdown->flag.load(std::memory_order_acquire)) {
        pollfd pfd{stdin_fd, POLLIN | POLLERR | POLLHUP, 0};
        // The timeout bounds the wait on a silent input: the parent id below is looked at again
        // after at most about five seconds.
        int n = ::poll(&pfd, 1, 5000);
        if (n < 0) {
            if (errno == EINTR) continue;
            trigger_shutdown(*shutdown, fmt::format("stdin poll error: {}", std::strerror(errno)));
            return;
        }
        if (n > 0) {
            if (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) {
                // A hang-up with data still buffered is read first, so "stdin EOF" is told apart only
                // when the pipe is plainly closed.
                trigger_shutdown(*shutdown, "stdin closed");
                return;
            }
            if (pfd.revents & POLLIN) {
                // The bytes are thrown away; reading them keeps poll from reporting the same data
                // again at once. EAGAIN and EINTR are no sign of loss and fall through to the
                // parent check.
                ssize_t r = ::read(stdin_fd, buf, sizeof buf);
                if (r == 0) {
                    trigger_shutdown(*shutdown, "stdin EOF");
                    return;
                }
                if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    trigger_shutdown(*shutdown, fmt::format("stdin error: {}", std::strerror(errno)));
                    return;
                }
            }
        }
        // On Linux an orphan may be re-parented to a subreaper rather than to process 1, so a
        // parent id that changed since start counts as orphaned too.
        int ppid = static_cast<int>(::getppid());
        // With a start parent of 4200, both 1 and a subreaper's 987 count as orphaned.
        if (ppid == 1 || ppid != initial_ppid) {
            trigger_shutdown(*shutdown, fmt::format("orphaned (ppid={})", ppid));
            return;
        }
    }
}

int current_parent_id() { return static_cast<int>(::getppid()); }

void spawn_if_enabled(std::shared_ptr<Shutdown> shutdown, int initial_ppid, int stdin_fd) {
    if (!parent_watch_enabled()) return;
    auto t = spawn_named_thread("kiv-parent-watch", [shutdown, initial_ppid, stdin_fd] {
        watch_loop(shutdown, stdin_fd, initial_ppid);
    });
    if (!t) {
        log_line("failed to spawn parent watch thread: {}", t.error());
        return;
    }
    t->detach();
    log_line("parent watch enabled (stdin EOF / orphan ppid)");
}

asio::awaitable<void> shutdown_signal(std::shared_ptr<Shutdown> shutdown, bool enabled) {
    if (!enabled) {
        // Never completes; parks on a timer that is only ever cancelled.
        asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        boost::system::error_code ec;
        co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        co_return;
    }
    for (;;) {
        // The ticket is taken before the flag is read. In the other order, a trigger landing
        // between the check and the wait could go unnoticed.
        auto ticket = shutdown->notify->prepare();
        if (shutdown->flag.load(std::memory_order_seq_cst)) break;
        co_await shutdown->notify->wait(ticket);
    }
    log_line("graceful shutdown: stopping HTTP server");
}

}  // namespace kiv::parent_watch
