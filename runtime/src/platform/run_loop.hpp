// The main run loop: the loop the process's main thread runs, with run-loop sources that other
// threads signal. Shaped like the desktop's main run loop: sources are performed on the loop's
// thread, `stop` ends `run`, `wake_up` makes the loop look at its sources again.
#pragma once

#include <functional>
#include <memory>

namespace kiv::platform {

class RunLoop {
public:
    class Source;

    // The loop of the process's main thread.
    static RunLoop& main();

    // Adds a source whose `perform` runs on the loop's thread each time the source has been
    // signalled and the loop wakes. Sources stay attached for the life of the loop.
    Source* add_source(std::function<void()> perform);

    // Runs until `stop`. A stop that arrives while the loop is not running is kept and ends the
    // next `run` at once, so a stop can never be lost to a race with the loop's start.
    void run();
    void stop();
    void wake_up();
    bool is_running() const;

    RunLoop();
    ~RunLoop();
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class RunLoop::Source {
public:
    // Marks the source as pending; it is performed the next time its loop wakes.
    void signal();

private:
    friend class RunLoop;
    friend struct RunLoop::Impl;
    explicit Source(RunLoop::Impl* loop, std::function<void()> perform)
        : loop_(loop), perform_(std::move(perform)) {}
    RunLoop::Impl* loop_;
    std::function<void()> perform_;
    bool pending_ = false;  // guarded by the loop's mutex
};

}  // namespace kiv::platform
