/*
 * Runs a test body on a worker thread while the calling main thread sits in the run loop, then
 * carries the body's exception back once the worker is joined.
 */
#include "harness/main_loop.hpp"

#include <chrono>
#include <exception>
#include <stdexcept>
#include <thread>

#include "macos_main.hpp"
#include "support/thread.hpp"

namespace kiv::test {

void with_main_loop(const std::function<void()>& body) {
    if (!is_main_thread()) throw std::logic_error("with_main_loop must be called on the main thread");
    macos_main::init();
    std::exception_ptr failure;
    std::thread worker([&] {
        while (!macos_main::RUNNING.load(std::memory_order_acquire))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        try {
            body();
        } catch (...) {
            failure = std::current_exception();
        }
        // Reached after a throw too; without it run_loop would keep the main thread.
        macos_main::stop_main_loop();
    });
    macos_main::run_loop();
    worker.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace kiv::test
