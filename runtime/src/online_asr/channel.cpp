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
// Commands and the slot

struct UplinkCmd {
    ws::Message message;
    std::string session_id;
    rt::oneshot::Sender<Status> reply;
};
struct CancelCmd {
    std::string session_id;
};
struct ReconnectCmd {};
struct CloseCmd {};
using Command = std::variant<UplinkCmd, CancelCmd, ReconnectCmd, CloseCmd>;

struct Entry {
    std::shared_ptr<Mutex<State>> state;
    std::shared_ptr<rt::Notify> notify;  // woken when the state becomes Idle, Disconnected, Rejected or Closed
    rt::mpsc::Sender<Command> commands;
    std::shared_ptr<Mutex<std::string>> token;
};

Mutex<std::optional<Entry>>& channel_slot() {
    static Mutex<std::optional<Entry>> slot;
    return slot;
}

void close_entry(Entry& e) {
    {
        auto st = e.state->lock();
        st->set(StateKind::Closed);
    }
    e.notify->notify_waiters();
    e.commands.try_send(CloseCmd{});
}

// ---------------------------------------------------------------------------------------------------
// A session's view of the channel

class ChannelSink final : public MessageSink {
public:
    ChannelSink(rt::mpsc::Sender<Command> commands, std::string sid)
        : commands_(std::move(commands)), sid_(std::move(sid)) {}

    asio::awaitable<Status> send(ws::Message msg) override {
        auto [tx, rx] = rt::oneshot::channel<Status>();
        Command cmd = UplinkCmd{std::move(msg), sid_, std::move(tx)};
        if (commands_.try_send(std::move(cmd)) != rt::mpsc::TrySend::Ok) co_return fail("channel is closed");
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

// The caller holds the slot lock and the state lock and has seen Idle.
ChannelSession claim_idle(const std::string& sid, const Entry& entry, State& state) {
    auto [tx, rx] = rt::mpsc::unbounded_channel<ws::Message>();
    state.kind = StateKind::Claimed;
    state.bound = Bound{std::move(tx), sid};
    ChannelSession s;
    s.sink = std::make_unique<ChannelSink>(entry.commands, sid);
    s.stream = std::make_unique<ChannelStream>(std::move(rx));
    s.cancel = [commands = entry.commands, sid]() mutable { commands.try_send(CancelCmd{sid}); };
    return s;
}

// ---------------------------------------------------------------------------------------------------
// One open socket: the connected loop's driver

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
// clock to the connected loop's state machine and carries out what it asks for.
asio::awaitable<RunOutcome> run(std::shared_ptr<ws::WsConnection> conn, const Config& cfg, const Entry& entry,
                                rt::mpsc::Receiver<Command>& commands, Maintenance& maintenance) {
    ws::Incoming incoming = conn->take_incoming();
    ConnectionCore core(entry.state, cfg.ping_interval, cfg.options, Clock::now());
    std::deque<Action> todo;
    // The reply of the uplink write in flight.
    std::optional<rt::oneshot::Sender<Status>> reply;
    auto feed = [&](Event e) {
        for (auto& a : core.handle(std::move(e), Clock::now())) todo.push_back(std::move(a));
    };

    for (;;) {
        while (!todo.empty()) {
            Action action = std::move(todo.front());
            todo.pop_front();
            if (auto* end = std::get_if<EndConnection>(&action)) co_return std::move(end->outcome);
            if (std::holds_alternative<WakeWaiters>(action)) {
                entry.notify->notify_waiters();
            } else if (std::holds_alternative<ChannelReady>(action)) {
                log_area("channel", "ready url={}", cfg.ws_url);
                write_event_line(json{{"event", "channel-ready"}});
                maintenance.handle(ServerReady{}, Clock::now());
            } else if (auto* w = std::get_if<WriteMessage>(&action)) {
                Status status;
                auto writing = perform_write(*conn, *w, status);
                const WriteResult result = co_await std::move(writing);
                if (w->purpose == WritePurpose::Uplink && reply) {
                    reply->send(std::move(status));
                    reply.reset();
                }
                feed(WriteDone{w->purpose, result});
            }
        }

        const auto now = Clock::now();
        const auto wake = core.next_wake();
        if (now >= wake) {
            feed(TimerFired{});
            continue;
        }
        if (core.reads_only()) {
            auto next = rt::with_timeout(wake - now, incoming.recv());
            auto got = co_await std::move(next);
            if (!got) {
                feed(TimerFired{});
            } else if (*got) {
                feed(FrameReceived{std::move(**got)});
            } else {
                feed(StreamEnded{});
            }
            continue;
        }

        auto both = detail::race(incoming.recv(), commands.recv());
        auto bounded = rt::with_timeout(wake - now, std::move(both));
        auto got = co_await std::move(bounded);
        if (!got) {
            feed(TimerFired{});
            continue;
        }
        auto& [frame, command] = *got;
        // A frame first: a close that arrived together with a command decides the outcome.
        if (frame) {
            if (*frame) {
                feed(FrameReceived{std::move(**frame)});
            } else {
                feed(StreamEnded{});
            }
        }
        if (!command || core.ended()) continue;  // a command taken with the end is dropped (and its reply)
        if (!*command) {
            feed(CloseCommand{});
        } else if (auto* up = std::get_if<UplinkCmd>(&**command)) {
            const std::size_t before = todo.size();
            feed(UplinkCommand{std::move(up->message), std::move(up->session_id)});
            for (std::size_t i = before; i < todo.size(); ++i)
                if (auto* w = std::get_if<WriteMessage>(&todo[i]); w && w->purpose == WritePurpose::Uplink)
                    reply = std::move(up->reply);
        } else if (auto* cancel = std::get_if<CancelCmd>(&**command)) {
            feed(CancelCommand{std::move(cancel->session_id)});
        } else if (std::holds_alternative<ReconnectCmd>(**command)) {
            feed(ReconnectCommand{});
        } else {
            feed(CloseCommand{});
        }
    }
}

// ---------------------------------------------------------------------------------------------------
// The background task

// A uniformly random delay below the reconnect spread.
std::uint64_t reconnect_delay(const Config& cfg) {
    return random_below(cfg.options, static_cast<std::uint64_t>(cfg.options.timings.reconnect_spread.count()));
}

using ConnectResult = std::expected<std::shared_ptr<ws::WsConnection>, ws::ConnectError>;

asio::awaitable<void> connect_task(ws::ClientRequest request, milliseconds timeout,
                                   rt::oneshot::Sender<ConnectResult> done) {
    auto connect = ws::WsConnection::connect(std::move(request), timeout);
    auto result = co_await std::move(connect);
    done.send(std::move(result));
}

// One connection attempt raced against the commands: an open socket, a failed attempt's outcome, or
// nothing when the task is to end.
struct Attempt {
    std::shared_ptr<ws::WsConnection> conn;
    std::optional<RunOutcome> failed;
};

asio::awaitable<std::optional<Attempt>> connect_attempt(const Config& cfg, const Entry& entry,
                                                        rt::mpsc::Receiver<Command>& commands) {
    std::string token = *entry.token->lock();
    auto request = ws::build_client_request(cfg.ws_url, {{"Authorization", "Bearer " + token}});
    if (!request) co_return Attempt{nullptr, RunOutcome{std::nullopt, {}, 0, request.error().message(), std::nullopt}};

    const milliseconds timeout = cfg.options.timings.connect_timeout;
    auto [done_tx, done_rx] = rt::oneshot::channel<ConnectResult>();
    auto job = rt::spawn(connect_task(std::move(*request), timeout, std::move(done_tx)));
    for (;;) {
        auto both = detail::race(done_rx.recv(), commands.recv());
        auto [result, command] = co_await std::move(both);
        if (command) {
            if (!*command || std::holds_alternative<CloseCmd>(**command)) {
                job.abort();
                co_return std::nullopt;
            }
            if (std::holds_alternative<ReconnectCmd>(**command)) {
                job.abort();
                co_return Attempt{nullptr, RunOutcome{reconnect_delay(cfg), {}, 0, "reconnect requested", std::nullopt}};
            }
            // Uplink (its reply is dropped with it) and Cancel: nothing to do while connecting.
        }
        if (!result) continue;
        if (!*result) co_return Attempt{nullptr, RunOutcome{std::nullopt, {}, 0, "connect task ended", std::nullopt}};
        ConnectResult& r = **result;
        if (r) co_return Attempt{std::move(*r), std::nullopt};
        const ws::ConnectError& e = r.error();
        RunOutcome out;
        out.detail = e.message;
        if (e.kind == ws::ConnectError::Kind::Failed && e.http_status) {
            out.http_status = e.http_status;
            out.detail = fmt::format("http {}", *e.http_status);
            if (*e.http_status == 401 || *e.http_status == 403) out.code = 4401;
            if (*e.http_status == 429) out.code = 4429;
        }
        co_return Attempt{nullptr, std::move(out)};
    }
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

asio::awaitable<void> maintain(Config cfg, Entry entry, rt::mpsc::Receiver<Command> commands) {
    entry.commands = rt::mpsc::Sender<Command>();  // the task holds no sender of its own queue
    Maintenance maintenance(cfg.options, cfg.reconnect_jitter_ms);
    for (;;) {
        // 1-3. Connect, then serve the open socket.
        auto tried = co_await connect_attempt(cfg, entry, commands);
        if (!tried) co_return;
        RunOutcome out;
        if (tried->conn) {
            auto serving = run(std::move(tried->conn), cfg, entry, commands, maintenance);
            out = co_await std::move(serving);
        } else {
            out = std::move(*tried->failed);
        }

        // 4. The bound session learns how the connection ended.
        {
            auto st = entry.state->lock();
            end_session(*st, out.code, out.reason.empty() ? std::string("channel disconnected") : out.reason);
            if (st->kind == StateKind::Closed) co_return;
            st->set(StateKind::Disconnected);
        }
        entry.notify->notify_waiters();

        // 5-6. Refused for good, or a back-off.
        for (auto& action : maintenance.handle(ConnectionEnded{std::move(out)}, Clock::now())) {
            if (auto* rejected = std::get_if<RejectChannel>(&action)) {
                const RunOutcome& o = rejected->outcome;
                {
                    auto st = entry.state->lock();
                    st->set(StateKind::Rejected);
                }
                entry.notify->notify_waiters();
                log_area("channel", "rejected code={} http_status={} detail={}", o.code, debug_opt_num(o.http_status),
                         o.detail);
                emit_rejected(o.code, o.reason);
            } else if (auto* unavailable = std::get_if<ReportUnavailable>(&action)) {
                const RunOutcome& o = unavailable->outcome;
                log_area("channel", "unavailable code={} http_status={} attempt={} retry_in_ms={} detail={}", o.code,
                         debug_opt_num(o.http_status), unavailable->attempt, unavailable->delay_ms, o.detail);
                emit_unavailable(unavailable->attempt, o.code, o.http_status);
            }
        }

        // 7. Wait, listening to the commands.
        while (maintenance.waiting()) {
            const auto now = Clock::now();
            if (now >= maintenance.retry_at()) {
                maintenance.handle(RetryDue{}, now);
                break;
            }
            auto next = rt::with_timeout(maintenance.retry_at() - now, commands.recv());
            auto got = co_await std::move(next);
            if (!got) continue;
            if (!*got || std::holds_alternative<CloseCmd>(**got)) maintenance.handle(CloseRequested{}, Clock::now());
            if (*got && std::holds_alternative<ReconnectCmd>(**got)) maintenance.handle(ReconnectRequested{}, Clock::now());
        }
        if (maintenance.stopped()) co_return;
        {
            auto st = entry.state->lock();
            if (st->kind == StateKind::Closed) co_return;
            st->set(StateKind::Connecting);
        }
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
    entry.state = std::make_shared<Mutex<State>>();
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
    auto st = (*slot)->state->lock();
    if (st->kind <= StateKind::Disconnected) (*slot)->commands.try_send(ReconnectCmd{});
}

void update_token(std::string token) {
    auto slot = channel_slot().lock();
    if (!*slot) return;
    *(*slot)->token->lock() = std::move(token);
}

bool connecting_or_available() {
    auto slot = channel_slot().lock();
    if (!*slot) return false;
    auto st = (*slot)->state->lock();
    return st->kind == StateKind::Connecting || st->kind == StateKind::Idle;
}

std::optional<StateKind> current_state() {
    auto slot = channel_slot().lock();
    if (!*slot) return std::nullopt;
    return (*slot)->state->lock()->kind;
}

std::optional<ChannelSession> claim(const std::string& sid) {
    auto slot = channel_slot().lock();
    if (!*slot) return std::nullopt;
    auto st = (*slot)->state->lock();
    if (st->kind != StateKind::Idle) return std::nullopt;
    return claim_idle(sid, **slot, *st);
}

asio::awaitable<std::optional<ChannelSession>> claim_waiting(std::string sid, Clock::time_point deadline) {
    if (auto s = claim(sid)) co_return s;
    for (;;) {
        std::shared_ptr<rt::Notify> notify;
        rt::Notify::Ticket ticket;
        {
            auto slot = channel_slot().lock();
            if (!*slot) co_return std::nullopt;
            auto st = (*slot)->state->lock();
            if (st->kind == StateKind::Idle) co_return claim_idle(sid, **slot, *st);
            if (st->kind != StateKind::Connecting) co_return std::nullopt;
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
