// The listener's stop signal as the connection tasks watch it.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "support/sync.hpp"

namespace kiv::phone_mic::server {

// True once the stop signal fired (true, or its sender gone).
inline bool stop_fired(const rt::watch::Receiver<bool>& rx) { return rx.borrow() || !rx.has_writer(); }

// Runs `on_stop` on the strand the watcher was started on once the stop signal fires, unless cancelled.
class StopWatch {
public:
    template <typename Executor>
    StopWatch(const Executor& strand, rt::watch::Receiver<bool> rx, std::function<void()> on_stop)
        : sig_(std::make_shared<boost::asio::cancellation_signal>()), armed_(std::make_shared<bool>(true)) {
        boost::asio::co_spawn(strand, run(std::move(rx), std::move(on_stop), sig_, armed_),
                              boost::asio::bind_cancellation_slot(sig_->slot(), boost::asio::detached));
    }
    StopWatch(const StopWatch&) = delete;
    StopWatch& operator=(const StopWatch&) = delete;
    ~StopWatch() { cancel(); }
    // Call on the watcher's strand.
    void cancel() {
        if (!sig_) return;
        *armed_ = false;
        sig_->emit(boost::asio::cancellation_type::terminal);
        sig_.reset();
    }

private:
    static boost::asio::awaitable<void> run(rt::watch::Receiver<bool> rx, std::function<void()> on_stop,
                                            [[maybe_unused]] std::shared_ptr<boost::asio::cancellation_signal> keep,
                                            std::shared_ptr<bool> armed) {
        try {
            auto fired = [](const bool& v) { return v; };
            auto wait = rx.wait_for(fired);
            co_await std::move(wait);  // nullopt: the sender is gone, which counts as fired too
        } catch (...) {
            co_return;
        }
        if (*armed) on_stop();
    }
    std::shared_ptr<boost::asio::cancellation_signal> sig_;
    std::shared_ptr<bool> armed_;
};

}  // namespace kiv::phone_mic::server
