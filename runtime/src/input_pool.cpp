/*
 * Starts the device watcher's thread and compiles the pool and lease templates for the prepared
 * input.
 */
#include "input_pool.hpp"

#include "input_pool_impl.hpp"
#include "prepared_input.hpp"
#include "support/thread.hpp"

namespace kiv {

namespace input_pool {

Status PendingWatcher::start() {
    if (!body_) return {};
    // The body is taken out before the spawn, so no later call can run it.
    auto started = spawn_named_thread("kiv-audio-devices", std::exchange(body_, nullptr));
    if (!started) return std::unexpected(std::move(started.error()));
    started->detach();
    return {};
}

}  // namespace input_pool

template class BasicInputPool<prepared_input::PreparedInput>;
template class BasicInputLease<prepared_input::PreparedInput>;

}  // namespace kiv
