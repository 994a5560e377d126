#include "online_asr/channel.hpp"

#include <algorithm>
#include <deque>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "online_asr/race.hpp"
#include "support/display.hpp"
#include "support/json_out.hpp"
#include "support/log.hpp"
#include "support/mutex.hpp"
#include "support/runtime.hpp"
#include "support/sync.hpp"

namespace kiv::online_asr::channel {

namespace asio = boost::asio;
using nlohmann::json;
using std::chrono::milliseconds;

namespace {

// ---------------------------------------------------------------------------------------------------
// The slot

// The channel's state machine and the bound session's stream, under one lock: what the machine asks of
// the stream is done while the lock is held, so that it stays in order with claims.
struct Link {
    Link(std::chrono::milliseconds ping_interval, Options options, std::uint64_t reconnect_jitter_ms)
        : core(ping_interval, std::move(options), reconnect_jitter_ms) {}

    ChannelCore core;
    std::optional<rt::mpsc::Sender<ws::Message>> downlink;
};

struct Entry {
    std::shared_ptr<Mutex<Link>> link;
    std::shared_ptr<rt::Notify> notify;  // woken when the state becomes Idle, Disconnected, Rejected or Closed
    rt::mpsc::Sender<Command> commands;
    std::shared_ptr<Mutex<std::string>> token;
};

Mutex<std::optional<Entry>>& channel_slot() {
    static Mutex<std::optional<Entry>> slot;
    return slot;
}

// Out of the slot already: nobody claims it any more. The channel's task closes it; waiters look again.
void close_entry(Entry& e) {
    e.commands.try_send(Close{});
    e.notify->notify_waiters();
}

// ---------------------------------------------------------------------------------------------------
// A session's view of the channel

class ChannelSink final : public MessageSink {
public:
    ChannelSink(rt::mpsc::Sender<Command> commands, std::string sid)
        : commands_(std::move(commands)), sid_(std::move(sid)) {}

    asio::awaitable<Status> send(ws::Message msg) override {
        auto [tx, rx] = rt::oneshot::channel<Status>();
        if (commands_.try_send(Uplink{std::move(msg), sid_, std::move(tx)}) != rt::mpsc::TrySend::Ok)
            co_return fail("channel is closed");
        auto answer = co_await rx.recv();
        if (!answer) co_return fail("channel session is no longer connected");
        co_return std::move(*answer);
    }

private:
    rt::mpsc::Sender<Command> commands_;
    std::string sid_;
};

class ChannelStream final : public MessageStream {
public:
    explicit ChannelStream(rt::mpsc::Receiver<ws::Message> rx) : rx_(std::move(rx)) {}
    asio::awaitable<std::optional<ws::Message>> next() override { co_return co_await rx_.recv(); }

private:
    rt::mpsc::Receiver<ws::Message> rx_;
};

// The caller holds the slot lock and the link's lock.
std::optional<ChannelSession> claim_locked(const std::string& sid, const Entry& entry, Link& link) {
    for (auto& action : link.core.handle(Claim{sid}, Clock::now())) {
        if (!std::holds_alternative<SessionBound>(action)) continue;
        auto [tx, rx] = rt::mpsc::unbounded_channel<ws::Message>();
        link.downlink = std::move(tx);
        ChannelSession s;
        s.sink = std::make_unique<ChannelSink>(entry.commands, sid);
        s.stream = std::make_unique<ChannelStream>(std::move(rx));
        s.cancel = [commands = entry.commands, sid]() mutable { commands.try_send(Cancel{sid}); };
        return s;
    }
    return std::nullopt;
}

void emit_unavailable(std::uint32_t attempt, std::uint16_t code, std::optional<unsigned> http_status) {
    json j = json::object();
    j["attempt"] = attempt;
    j["code"] = code;
    j["event"] = "channel-unavailable";
    j["http_status"] = http_status ? json(*http_status) : json(nullptr);
    write_event_line(j);
}

void emit_rejected(std::uint16_t code, const std::string& reason) {
    json j = json::object();
    j["code"] = code;
    j["event"] = "channel-rejected";
    if (!reason.empty()) j["reason"] = reason;
    write_event_line(j);
}

Event as_event(Command command) {
    return std::visit([](auto& c) -> Event { return std::move(c); }, command);
}

// ---------------------------------------------------------------------------------------------------
// The background task's driver

class Driver {
public:
    Driver(const Config& cfg, const Entry& entry) : cfg_(cfg), entry_(entry) {}

    // Passes one event to the state machine. What it asks of the session's stream is done under the
    // lock; wake-ups, log and event lines right after it; writes and the end of the connection are left
    // in `io` for the loop that owns the socket.
    void feed(Event event) {
        std::vector<Action> rest;
        {
            auto link = entry_.link->lock();
            for (auto& action : link->core.handle(std::move(event), Clock::now())) {
                if (auto* d = std::get_if<DeliverToSession>(&action)) {
                    if (link->downlink) link->downlink->try_send(std::move(d->message));
                } else if (std::holds_alternative<ReleaseSession>(action)) {
                    link->downlink.reset();
                } else {
                    rest.push_back(std::move(action));
                }
            }
        }
        for (auto& action : rest) {
            if (std::holds_alternative<WakeWaiters>(action)) {
                entry_.notify->notify_waiters();
            } else if (std::holds_alternative<ChannelReady>(action)) {
                log_area("channel", "ready url={}", cfg_.ws_url);
                write_event_line(json{{"event", "channel-ready"}});
            } else if (auto* rejected = std::get_if<RejectChannel>(&action)) {
                const RunOutcome& o = rejected->outcome;
                log_area("channel", "rejected code={} http_status={} detail={}", o.code, debug_opt_num(o.http_status),
                         o.detail);
                emit_rejected(o.code, o.reason);
            } else if (auto* unavailable = std::get_if<ReportUnavailable>(&action)) {
                const RunOutcome& o = unavailable->outcome;
                log_area("channel", "unavailable code={} http_status={} attempt={} retry_in_ms={} detail={}", o.code,
                         debug_opt_num(o.http_status), unavailable->attempt, unavailable->delay_ms, o.detail);
                emit_unavailable(unavailable->attempt, o.code, o.http_status);
            } else if (std::holds_alternative<EndConnection>(action)) {
                ended_ = true;
                io.push_back(std::move(action));
            } else if (std::holds_alternative<WriteMessage>(action)) {
                io.push_back(std::move(action));
            }
            // SessionBound comes from claims only; ConnectAgain and StopChannel show in the machine's phase.
        }
    }

    // The connection (or the attempt) ended with the events passed in since the last `take_ended`.
    bool ending() const { return ended_; }
    bool take_ended() { return std::exchange(ended_, false); }
    template <class F>
    auto query(F f) const {
        auto link = entry_.link->lock();
        return f(link->core);
    }

    std::deque<Action> io;

    const Config& cfg() const { return cfg_; }
    const Entry& entry() const { return entry_; }

private:
    const Config& cfg_;
    const Entry& entry_;
    bool ended_ = false;
};

// ---------------------------------------------------------------------------------------------------
// One open socket

asio::awaitable<WriteResult> perform_write(ws::WsConnection& conn, const WriteMessage& w, Status& status) {
    auto send = conn.send(w.message);
    if (!w.timeout) {
        status = co_await std::move(send);
        co_return status ? WriteResult::Ok : WriteResult::Failed;
    }
    auto bounded = rt::with_timeout(*w.timeout, std::move(send));
    auto sent = co_await std::move(bounded);
    if (!sent) {
        status = fail("write timed out");
        co_return WriteResult::TimedOut;
    }
    status = std::move(*sent);
    co_return status ? WriteResult::Ok : WriteResult::Failed;
}

// Serves one open socket until the connection is over: passes the socket's frames, the commands and the
// clock to the state machine and carries out the writes it asks for.
asio::awaitable<void> serve(std::shared_ptr<ws::WsConnection> conn, Driver& driver,
                            rt::mpsc::Receiver<Command>& commands) {
    ws::Incoming incoming = conn->take_incoming();
    bool queue_open = true;  // the channel stops once it is closed: no later connection starts with it closed
    for (;;) {
        while (!driver.io.empty()) {
            Action action = std::move(driver.io.front());
            driver.io.pop_front();
            if (std::holds_alternative<EndConnection>(action)) {
                driver.io.clear();
                driver.take_ended();
                co_return;
            }
            auto& w = std::get<WriteMessage>(action);
            Status status;
            auto writing = perform_write(*conn, w, status);
            const WriteResult result = co_await std::move(writing);
            if (w.reply) w.reply->send(std::move(status));
            driver.feed(WriteDone{w.purpose, result});
        }

        const auto now = Clock::now();
        const auto wake = driver.query([](const ChannelCore& c) { return c.next_wake(); });
        if (now >= wake) {
            driver.feed(TimerFired{});
            continue;
        }
        if (!queue_open) {  // the close it stands for was passed in already
            auto next = rt::with_timeout(wake - now, incoming.recv());
            auto got = co_await std::move(next);
            if (!got) {
                driver.feed(TimerFired{});
            } else if (*got) {
                driver.feed(FrameReceived{std::move(**got)});
            } else {
                driver.feed(StreamEnded{});
            }
            continue;
        }

        auto both = detail::race(incoming.recv(), commands.recv());
        auto bounded = rt::with_timeout(wake - now, std::move(both));
        auto got = co_await std::move(bounded);
        if (!got) {
            driver.feed(TimerFired{});
            continue;
        }
        auto& [frame, command] = *got;
        // A frame first: a close that arrived together with a command decides the outcome.
        if (frame) {
            if (*frame) {
                driver.feed(FrameReceived{std::move(**frame)});
            } else {
                driver.feed(StreamEnded{});
            }
        }
        if (!command) continue;
        if (!*command) queue_open = false;
        Event e = *command ? as_event(std::move(**command)) : Event(Close{});
        // A command taken with the end is dropped (an uplink's reply with it), except a close: the
        // channel is over then.
        if (driver.ending() && !std::holds_alternative<Close>(e)) continue;
        driver.feed(std::move(e));
    }
}

// ---------------------------------------------------------------------------------------------------
// The background task

using ConnectResult = std::expected<std::shared_ptr<ws::WsConnection>, ws::ConnectError>;

asio::awaitable<void> connect_task(ws::ClientRequest request, milliseconds timeout,
                                   rt::oneshot::Sender<ConnectResult> done) {
    auto connect = ws::WsConnection::connect(std::move(request), timeout);
    auto result = co_await std::move(connect);
    done.send(std::move(result));
}

RunOutcome refused_connect(const ws::ConnectError& e) {
    RunOutcome out;
    out.detail = e.message;
    if (e.kind == ws::ConnectError::Kind::Failed && e.http_status) {
        out.http_status = e.http_status;
        out.detail = fmt::format("http {}", *e.http_status);
        if (*e.http_status == 401 || *e.http_status == 403) out.code = 4401;
        if (*e.http_status == 429) out.code = 4429;
    }
    return out;
}

// One connection attempt raced against the commands: the open socket, or nothing when the attempt failed
// or was abandoned (the machine knows which).
asio::awaitable<std::shared_ptr<ws::WsConnection>> connect_attempt(Driver& driver,
                                                                    rt::mpsc::Receiver<Command>& commands) {
    const Config& cfg = driver.cfg();
    std::string token = *driver.entry().token->lock();
    auto request = ws::build_client_request(cfg.ws_url, {{"Authorization", "Bearer " + token}});
    if (!request) {
        driver.feed(ConnectFailed{RunOutcome{std::nullopt, {}, 0, request.error().message(), std::nullopt}});
        co_return nullptr;
    }

    auto [done_tx, done_rx] = rt::oneshot::channel<ConnectResult>();
    auto job = rt::spawn(connect_task(std::move(*request), cfg.options.timings.connect_timeout, std::move(done_tx)));
    for (;;) {
        auto both = detail::race(done_rx.recv(), commands.recv());
        auto [result, command] = co_await std::move(both);
        if (command) {
            // Reconnect and close abandon the attempt; an uplink (its reply with it) and a cancel are dropped.
            driver.feed(*command ? as_event(std::move(**command)) : Event(Close{}));
            if (!driver.query([](const ChannelCore& c) { return c.connecting(); })) {
                job.abort();
                co_return nullptr;
            }
        }
        if (!result) continue;
        if (!*result) {
            driver.feed(ConnectFailed{RunOutcome{std::nullopt, {}, 0, "connect task ended", std::nullopt}});
            co_return nullptr;
        }
        ConnectResult& r = **result;
        if (!r) {
            driver.feed(ConnectFailed{refused_connect(r.error())});
            co_return nullptr;
        }
        driver.feed(Connected{});
        co_return std::move(*r);
    }
}

// Waits for the retry, listening to the commands.
asio::awaitable<void> wait_retry(Driver& driver, rt::mpsc::Receiver<Command>& commands) {
    for (;;) {
        const auto [waiting, retry_at] =
            driver.query([](const ChannelCore& c) { return std::pair(c.waiting(), c.next_wake()); });
        if (!waiting) co_return;
        const auto now = Clock::now();
        if (now >= retry_at) {
            driver.feed(TimerFired{});
            continue;
        }
        auto next = rt::with_timeout(retry_at - now, commands.recv());
        auto got = co_await std::move(next);
        if (!got) continue;
        driver.feed(*got ? as_event(std::move(**got)) : Event(Close{}));
    }
}

asio::awaitable<void> maintain(Config cfg, Entry entry, rt::mpsc::Receiver<Command> commands) {
    entry.commands = rt::mpsc::Sender<Command>();  // the task holds no sender of its own queue
    Driver driver(cfg, entry);
    auto stopped = [&] { return driver.query([](const ChannelCore& c) { return c.stopped(); }); };
    while (!stopped()) {
        auto attempt = connect_attempt(driver, commands);
        auto conn = co_await std::move(attempt);
        if (conn) {
            auto serving = serve(std::move(conn), driver, commands);
            co_await std::move(serving);
        }
        driver.io.clear();
        driver.take_ended();
        auto waiting = wait_retry(driver, commands);
        co_await std::move(waiting);
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Module functions

void open(Config cfg) {
    // The ping timer needs a positive period; a period of 0 runs at one second.
    if (cfg.ping_interval <= milliseconds(0)) cfg.ping_interval = std::chrono::seconds(1);
    cfg.ping_interval = std::min<milliseconds>(cfg.ping_interval, std::chrono::seconds(kMaxPingIntervalSec));
    close();
    Entry entry;
    entry.link = std::make_shared<Mutex<Link>>(std::in_place, cfg.ping_interval, cfg.options, cfg.reconnect_jitter_ms);
    entry.notify = std::make_shared<rt::Notify>();
    auto [tx, rx] = rt::mpsc::unbounded_channel<Command>();
    entry.commands = std::move(tx);
    entry.token = std::make_shared<Mutex<std::string>>(cfg.session_token);
    rt::spawn_detached(maintain(std::move(cfg), entry, std::move(rx)), "channel maintainer");

    std::optional<Entry> displaced;
    {
        auto slot = channel_slot().lock();
        displaced = std::exchange(*slot, std::move(entry));
    }
    // Another open raced this one: the channel it stored must not live on unseen.
    if (displaced) close_entry(*displaced);
}

void close() {
    std::optional<Entry> entry;
    {
        auto slot = channel_slot().lock();
        entry = std::exchange(*slot, std::nullopt);
    }
    if (entry) close_entry(*entry);
}

void reconnect() {
    auto slot = channel_slot().lock();
    if (!*slot) return;
    const StateKind kind = (*slot)->link->lock()->core.state().kind;
    if (kind <= StateKind::Disconnected) (*slot)->commands.try_send(Reconnect{});
}

void update_token(std::string token) {
    auto slot = channel_slot().lock();
    if (!*slot) return;
    *(*slot)->token->lock() = std::move(token);
}

bool connecting_or_available() {
    const auto kind = current_state();
    return kind == StateKind::Connecting || kind == StateKind::Idle;
}

std::optional<StateKind> current_state() {
    auto slot = channel_slot().lock();
    if (!*slot) return std::nullopt;
    return (*slot)->link->lock()->core.state().kind;
}

std::optional<ChannelSession> claim(const std::string& sid) {
    auto slot = channel_slot().lock();
    if (!*slot) return std::nullopt;
    auto link = (*slot)->link->lock();
    return claim_locked(sid, **slot, *link);
}

asio::awaitable<std::optional<ChannelSession>> claim_waiting(std::string sid, Clock::time_point deadline) {
    if (auto s = claim(sid)) co_return s;
    for (;;) {
        std::shared_ptr<rt::Notify> notify;
        rt::Notify::Ticket ticket;
        {
            auto slot = channel_slot().lock();
            if (!*slot) co_return std::nullopt;
            auto link = (*slot)->link->lock();
            if (auto s = claim_locked(sid, **slot, *link)) co_return s;
            if (link->core.state().kind != StateKind::Connecting) co_return std::nullopt;
            notify = (*slot)->notify;
            ticket = notify->prepare();  // before the locks go: no wake-up is missed
        }
        const auto now = Clock::now();
        if (now >= deadline) co_return std::nullopt;
        auto wait = rt::with_timeout(deadline - now, notify->wait(ticket));
        if (!co_await std::move(wait)) co_return std::nullopt;
    }
}

}  // namespace kiv::online_asr::channel
