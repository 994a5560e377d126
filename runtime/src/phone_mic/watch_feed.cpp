// The watch event feed: the long poll and the server-sent event stream over a connection's event log.
#include <chrono>
#include <fmt/format.h>

#include "phone_mic/watch_internal.hpp"
#include "phone_mic/watch_wire.hpp"
#include "support/json_out.hpp"

namespace kiv::phone_mic::watch {

using json = nlohmann::json;

namespace {

constexpr std::size_t kPollLimit = 64;
constexpr auto kKeepAlive = std::chrono::seconds(5);
constexpr auto kGoneCheck = std::chrono::milliseconds(250);

// While it lives, the connection counts one more open feed; its end restarts the idle clock.
class ActivePoll {
public:
    ActivePoll(std::shared_ptr<Shared> shared, std::string device_id, std::uint64_t conn_id)
        : shared_(std::move(shared)), device_id_(std::move(device_id)), conn_id_(conn_id) {}
    ActivePoll(ActivePoll&& o) noexcept
        : shared_(std::move(o.shared_)), device_id_(std::move(o.device_id_)), conn_id_(o.conn_id_) {}
    ActivePoll(const ActivePoll&) = delete;
    ActivePoll& operator=(const ActivePoll&) = delete;
    ActivePoll& operator=(ActivePoll&&) = delete;
    ~ActivePoll() {
        if (!shared_) return;
        auto in = shared_->lock();
        Conn* c = conn_with_id(*in, device_id_, conn_id_);
        WatchConnState* w = c ? c->watch() : nullptr;
        if (!w) return;
        if (w->active_polls > 0) --w->active_polls;
        w->last_seen = Clock::now();
    }

private:
    std::shared_ptr<Shared> shared_;
    std::string device_id_;
    std::uint64_t conn_id_ = 0;
};

// One open reader of a connection's event log with its own cursor.
class EventFeed {
public:
    EventFeed(EventFeed&&) = default;

    static std::expected<EventFeed, ApiError> open(const std::shared_ptr<Shared>& shared, const http::Request& request,
                                                   std::optional<std::int64_t> after) {
        auto in = shared->lock();
        auto who = authorize(*shared, *in, request);
        if (!who) return std::unexpected(std::move(who.error()));
        WatchConnState& w = *who->state;
        ++w.active_polls;
        std::uint64_t cursor = after && *after > 0 ? static_cast<std::uint64_t>(*after) : 0;
        return EventFeed(ActivePoll(shared, who->device_id, who->conn_id), w.log_mu, w.log, w.changed->subscribe(),
                         cursor);
    }

    // The events after the cursor, at most `limit`, and whether the log is closed.
    std::pair<std::vector<json>, bool> read(std::size_t limit) {
        std::vector<json> out;
        std::lock_guard lk(*log_mu_);
        for (const auto& e : log_->events) {
            if (out.size() >= limit) break;
            if (e.value("seq", std::uint64_t{0}) > cursor_) out.push_back(e);
        }
        if (!out.empty()) cursor_ = out.back().value("seq", cursor_);
        return {std::move(out), log_->closed};
    }

    // Waits for new events; nothing when the log is closed and drained or the connection is gone.
    // Cancellation: a cancelled wait consumes nothing.
    boost::asio::awaitable<std::vector<json>> next(std::size_t limit) {
        for (;;) {
            auto [events, closed] = read(limit);
            if (closed || !events.empty()) co_return std::move(events);
            auto changed = changed_.changed();
            bool writer_alive = co_await std::move(changed);
            if (!writer_alive) co_return read(limit).first;
        }
    }

private:
    EventFeed(ActivePoll guard, std::shared_ptr<std::mutex> log_mu, std::shared_ptr<EventLog> log,
              rt::watch::Receiver<std::uint64_t> changed, std::uint64_t cursor)
        : guard_(std::move(guard)),
          log_mu_(std::move(log_mu)),
          log_(std::move(log)),
          changed_(std::move(changed)),
          cursor_(cursor) {}

    ActivePoll guard_;
    std::shared_ptr<std::mutex> log_mu_;
    std::shared_ptr<EventLog> log_;
    rt::watch::Receiver<std::uint64_t> changed_;
    std::uint64_t cursor_ = 0;
};

// The server-sent event stream of one feed: one event per message, a keep-alive comment after each 5 s
// of silence, the end once the log is closed and drained.
class EventStream final : public BodyStream {
public:
    explicit EventStream(EventFeed feed) : feed_(std::move(feed)) {}

    boost::asio::awaitable<std::optional<std::string>> next(const std::atomic<bool>& client_gone) override {
        // The wait is cut into short slices so that a client that went away ends the feed (and with it
        // the connection's open-feed count) soon, not at the next keep-alive write.
        const auto ping_at = Clock::now() + kKeepAlive;
        for (;;) {
            if (client_gone.load()) co_return std::nullopt;
            auto now = Clock::now();
            if (now >= ping_at) co_return std::string(": ping\n\n");
            auto wait = feed_.next(1);
            auto got = co_await rt::with_timeout(std::min<Duration>(ping_at - now, kGoneCheck), std::move(wait));
            if (!got) continue;
            if (got->empty()) co_return std::nullopt;
            const json& event = got->front();
            co_return fmt::format("id: {}\ndata: {}\n\n", event.value("seq", std::uint64_t{0}), event_line_text(event));
        }
    }

private:
    EventFeed feed_;
};

// The wait of a long poll: the seconds it asks for, at most the cap; the default when it asks for none.
Duration poll_wait(const Options& options, std::optional<std::uint64_t> asked) {
    if (!asked) return options.poll_wait_default;
    // Compared in whole seconds first: a huge request must not overflow the conversion.
    auto cap_seconds = std::chrono::duration_cast<std::chrono::seconds>(options.poll_wait_cap).count();
    if (*asked > static_cast<std::uint64_t>(cap_seconds)) return options.poll_wait_cap;
    return std::min<Duration>(std::chrono::seconds(*asked), options.poll_wait_cap);
}

Reply bad_query(const std::string& reason) {
    return Reply{http::Response::text(400, "Failed to deserialize query string: " + reason), nullptr};
}

}  // namespace

boost::asio::awaitable<Reply> events(std::shared_ptr<Shared> shared, http::Request request) {
    auto cursor = read_cursor(request.query);
    if (!cursor) co_return bad_query(cursor.error());
    auto feed = EventFeed::open(shared, request, cursor->after);
    if (!feed) co_return Reply{feed.error().response(), nullptr};
    const Duration wait = poll_wait(shared->options, cursor->wait);
    std::vector<json> got;
    if (wait <= Duration::zero()) {
        got = feed->read(kPollLimit).first;
    } else {
        auto next = feed->next(kPollLimit);
        auto within = co_await rt::with_timeout(wait, std::move(next));
        if (within) got = std::move(*within);
    }
    json list = json::array();
    for (auto& e : got) list.push_back(std::move(e));
    co_return Reply{json_reply(200, json{{"events", std::move(list)}}), nullptr};
}

Reply events_stream(std::shared_ptr<Shared> shared, const http::Request& request) {
    auto cursor = read_cursor(request.query);
    if (!cursor) return bad_query(cursor.error());
    auto feed = EventFeed::open(shared, request, cursor->after);
    if (!feed) return Reply{feed.error().response(), nullptr};
    http::Response head;
    head.status = 200;
    head.content_type = "text/event-stream";
    head.headers = {{"cache-control", "no-cache"}, {"x-accel-buffering", "no"}};
    return Reply{std::move(head), std::make_unique<EventStream>(std::move(*feed))};
}

}  // namespace kiv::phone_mic::watch
