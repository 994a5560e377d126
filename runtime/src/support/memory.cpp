/*
 * Asks the C allocator to return unused heap memory to the system, at once or from a detached
 * thread 250 ms later, with requests made during that delay sharing one release.
 */
#include "support/memory.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#elif defined(__APPLE__)
#include <malloc/malloc.h>
#endif

namespace kiv {

namespace {

std::atomic<bool> g_pending{false};

}  // namespace

void release_free_memory() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#elif defined(__APPLE__)
    ::malloc_zone_pressure_relief(nullptr, 0);
#endif
}

void release_free_memory_soon() {
    if (g_pending.exchange(true)) return;
    try {
        std::thread([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            // Cleared before the release, so a request that arrives while it runs schedules
            // another.
            g_pending.store(false);
            release_free_memory();
        }).detach();
    } catch (...) {
        g_pending.store(false);
    }
}

}  // namespace kiv
