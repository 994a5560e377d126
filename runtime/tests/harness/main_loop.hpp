// Test harness: runs a test body while the process's main thread runs the main run loop, so that
// `macos_main::run_sync` / `run_async` from other threads are served (the in-process app fixture does
// not run the loop). Must be called on the main thread (GoogleTest runs tests there).
#pragma once

#include <functional>

namespace kiv::test {

// Runs `body` on a worker thread once the main run loop runs, and returns when `body` has returned and
// the loop has stopped. An exception thrown by `body` is rethrown here.
void with_main_loop(const std::function<void()>& body);

}  // namespace kiv::test
