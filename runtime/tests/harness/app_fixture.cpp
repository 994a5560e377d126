/*
 * Runs the runtime's start-up function on a thread of its own and hands its event lines to the
 * test thread through a list guarded by one mutex and condition variable. The constructor returns
 * once the first line has given the port, and throws if none comes. Stopping triggers the shared
 * shutdown state, joins the thread and yields the stored result, so a repeated stop just returns
 * that result.
 */
#include "harness/app_fixture.hpp"

#include <cstdlib>
#include <stdexcept>

#include "app.hpp"
#include "parent_watch.hpp"
#include "support/json_out.hpp"
#include "support/runtime.hpp"
#include "support/sync.hpp"

namespace kiv::test {

AppFixture::AppFixture(std::optional<std::string> token)
    : token_(std::move(token)), shutdown_(std::make_shared<parent_watch::Shutdown>()) {
    ::setenv("HOME", home_.path().c_str(), 1);
    set_event_line_sink([this](std::string_view line) {
        std::lock_guard lock(mu_);
        lines_.emplace_back(line);
        cv_.notify_all();
    });
    auto rt = rt::Runtime::build(2);
    if (!rt) throw std::runtime_error("runtime: " + rt.error().full());
    runtime_ = std::move(*rt);

    app::MainOptions options;
    options.token = token_;
    options.shutdown = shutdown_;
    options.parent_watch = true;  // armed, but only this fixture triggers it
    main_ = std::thread([this, options = std::move(options)]() mutable {
        Status r = runtime_->block_on(app::async_main(std::move(options)));
        // Storing the result also wakes the constructor, so a start-up that fails early is
        // reported without waiting out the ten seconds.
        std::lock_guard lock(mu_);
        result_ = std::move(r);
        cv_.notify_all();
    });

    std::unique_lock lock(mu_);
    bool ready = cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !lines_.empty() || result_; });
    if (!ready || lines_.empty()) {
        std::string why = result_ && !*result_ ? result_->error().full() : "no ready line";
        // stop() joins the thread, which needs this mutex to store its result, and then locks it
        // itself; still holding it here would deadlock.
        lock.unlock();
        stop();
        throw std::runtime_error("kiv-runtime did not start: " + why);
    }
    auto j = nlohmann::json::parse(lines_.front());
    port_ = j.at("port").get<uint16_t>();
}

AppFixture::~AppFixture() {
    stop();
    set_event_line_sink(nullptr);
}

Status AppFixture::stop() {
    if (main_.joinable()) {
        // The trigger without the forced-exit thread: set the flag and wake the shutdown signal.
        shutdown_->flag.store(true);
        shutdown_->notify->notify_waiters();
        main_.join();
        // The thread runs inside block_on of this runtime, so the runtime may go only after the
        // join.
        runtime_.reset();
    }
    std::lock_guard lock(mu_);
    return result_ ? *result_ : Status{};
}

std::vector<std::string> AppFixture::event_lines() {
    std::lock_guard lock(mu_);
    return lines_;
}

std::optional<nlohmann::json> AppFixture::wait_event(const std::string& name, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Lines passed over on the way count as consumed too: after waiting for the second of two
        // events, a wait for the first no longer finds it.
        for (; consumed_ < lines_.size(); ++consumed_) {
            auto j = nlohmann::json::parse(lines_[consumed_], nullptr, false);
            if (j.is_object() && j.value("event", "") == name) {
                ++consumed_;
                return j;
            }
        }
        if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
    }
}

}  // namespace kiv::test
