// Pool of microphone inputs prepared in advance: at most one input, prepared on its own thread for the
// key the shell last asked for ("default" or "uid:" + device UID), lent to one session at a time and
// kept for the next session while it still matches. A watcher thread follows device changes and retries
// failed preparations.
//
// The pool is generic over its input type. An input type `Input` provides:
//   static Result<std::unique_ptr<Input>> prepare(const std::string& key);   // blocking, may be slow
//   bool matches(const std::string& key);   // quick: can it still serve this key now?
//   void stop();                            // halts it (a lease came back)
//   ~Input();                               // releases the hardware; always run on a thread of its own
//   static input_pool::PendingWatcher watch_device_changes(const BasicInputPool<Input>& pool);
//                                                             // for watch_changes()
// The program's input pool is `InputPool`, over the prepared HAL input unit; its member definitions are
// compiled once in input_pool.cpp. Other instantiations include input_pool_impl.hpp.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "support/error.hpp"

namespace kiv {

namespace prepared_input {
class PreparedInput;
}

namespace input_pool {

// What the watcher thread waits on: a device change was reported, a retry time was set, or the pool is
// gone.
// How long the watcher lets a burst of change notifications settle before it checks the hardware.
inline constexpr std::chrono::milliseconds kChangeSettle{100};

struct WatchSignal {
    std::mutex mu;
    std::condition_variable cv;
    bool changed = false;
    bool retry = false;
    bool stop = false;
};

// Handed to the hardware change listeners: `notify` may be called from any thread and never blocks for
// long (it takes the signal's mutex only to set a flag).
class DeviceChangeNotifier {
public:
    explicit DeviceChangeNotifier(std::shared_ptr<WatchSignal> signal)
        : signal_(std::move(signal)), fired_(std::make_shared<std::atomic<bool>>(false)) {}
    // Sets `fired`, then `changed`, and wakes the watcher.
    void notify() const;
    // Reads and clears `fired`.
    bool take_fired() const { return fired_->exchange(false); }

private:
    std::shared_ptr<WatchSignal> signal_;
    std::shared_ptr<std::atomic<bool>> fired_;
};

// A device watcher whose observer is registered and whose thread is not running yet: a change
// reported meanwhile waits in the pool's signal and is checked once the thread runs. Dropped unstarted,
// it removes its observer.
class [[nodiscard]] PendingWatcher {
public:
    PendingWatcher() = default;
    explicit PendingWatcher(std::move_only_function<void()> body) : body_(std::move(body)) {}

    // Starts the watcher's thread "kiv-audio-devices"; a second call does nothing.
    Status start();

private:
    std::move_only_function<void()> body_;
};

}  // namespace input_pool

template <class Input>
class BasicInputPool;

// Exclusive use of the prepared input by one session. Not copyable. Dropping a lease that was not
// released releases it on a thread of its own (the dropping side never waits).
template <class Input>
class BasicInputLease {
public:
    BasicInputLease(std::unique_ptr<Input> input, BasicInputPool<Input> pool, std::uint64_t generation);
    BasicInputLease(BasicInputLease&&) noexcept = default;
    BasicInputLease& operator=(BasicInputLease&&) = delete;
    BasicInputLease(const BasicInputLease&) = delete;
    ~BasicInputLease();

    Input& input() { return *input_; }
    const Input& input() const { return *input_; }
    std::uint64_t generation() const { return generation_; }

    // Stops the input and hands it back to the pool (or retires it when it no longer serves the
    // pool's key). Blocking.
    void release() &&;

private:
    std::unique_ptr<Input> input_;
    std::shared_ptr<void> keep_;  // the pool's shared record
    std::uint64_t generation_;
};

template <class Input>
class BasicInputPool {
public:
    using Lease = BasicInputLease<Input>;
    struct Shared;

    // Nothing prepared, key "default", generation 0. Call `refill` and start the watcher afterwards.
    static BasicInputPool make_default();

    // A lease on an input prepared for `key`, waiting at most `timeout` for one. Blocking. Errors:
    // "microphone capture is already active", "microphone selection changed during startup",
    // "microphone preparation timed out", or the stored preparation failure ("prepare <key>: ...").
    Result<Lease> acquire(const std::string& key, std::chrono::steady_clock::duration timeout) const;

    // Starts a preparation thread when nothing is prepared, running, leased or failed. Never blocks on
    // the preparation.
    void refill() const;
    // Discards the prepared input (a new generation) and prepares again.
    void invalidate() const;
    // The watcher's retry step: refills once a stored failure's retry time has come.
    void retry_failed() const;
    void wake_watcher_for_retry() const;

    // The key the pool prepares for.
    std::string desired_key() const;
    input_pool::DeviceChangeNotifier notifier() const;

    // Sets up the device watcher: `setup()` runs now, on the caller's thread, registers the observer and
    // returns a `WatchStart<Observer, Snapshot>`; the returned watcher's `start()` starts its thread, on
    // which `check(pool, snapshot)` runs after each device change (and every 5 s when notifications are
    // not reliable). Defined in input_pool_impl.hpp.
    template <class Setup, class Check>
    input_pool::PendingWatcher watch_changes_with_setup(Setup setup, Check check) const;

    // Sets up the device watcher of the input type (Input::watch_device_changes); start() starts it.
    input_pool::PendingWatcher watch_changes() const;

    // For tests and logs.
    struct PoolStatus {
        bool prepared = false;
        bool preparing = false;
        bool leased = false;
        std::optional<std::string> error;
        std::uint64_t generation = 0;
        std::string desired_key;
    };
    PoolStatus status() const;

    explicit BasicInputPool(std::shared_ptr<Shared> shared) : s_(std::move(shared)) {}
    const std::shared_ptr<Shared>& shared() const { return s_; }

private:
    std::shared_ptr<Shared> s_;
};

// What the setup step of the watcher returns: an observer kept alive while the watcher runs, the first
// snapshot, and whether device-change notifications can be relied on.
template <class Observer, class Snapshot>
struct WatchStart {
    Observer observer;
    Snapshot snapshot;
    bool reliable = false;
};

namespace input_pool {
// Destroys `input` on a thread of its own (a disposal can block inside the audio system).
template <class Input>
void retire(std::unique_ptr<Input> input);
}  // namespace input_pool

using InputPool = BasicInputPool<prepared_input::PreparedInput>;
using InputLease = BasicInputLease<prepared_input::PreparedInput>;

extern template class BasicInputPool<prepared_input::PreparedInput>;
extern template class BasicInputLease<prepared_input::PreparedInput>;

}  // namespace kiv
