/*
 * Starts named threads and answers questions about the current one. The full name lives in a
 * thread-local string, which the new thread sets before running its body; a thread that never set
 * one reads an empty name.
 */
#include "support/thread.hpp"

#include <cerrno>
#include <cstring>
#include <exception>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "support/log.hpp"

namespace kiv {

namespace {
thread_local std::string t_name;
}

void set_current_thread_name(const std::string& name) {
    t_name = name;
    // Linux allows 16 bytes including the terminator and rejects longer names.
    std::string os = name.substr(0, 15);
    pthread_setname_np(pthread_self(), os.c_str());
}

const std::string& current_thread_name() { return t_name; }

bool is_main_thread() { return ::getpid() == static_cast<pid_t>(::syscall(SYS_gettid)); }

Result<std::thread> spawn_named_thread(std::string name, std::move_only_function<void()> body) {
    try {
        return std::thread([name = std::move(name), body = std::move(body)]() mutable {
            set_current_thread_name(name);
            // An exception leaving the thread function would terminate the whole process.
            try {
                body();
            } catch (const std::exception& e) {
                log_raw(fmt::format("thread '{}' panicked: {}", name, e.what()));
            } catch (...) {
                log_raw(fmt::format("thread '{}' panicked", name));
            }
        });
    } catch (const std::system_error& e) {
        return fail(e.what());
    }
}

}  // namespace kiv
