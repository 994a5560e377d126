#include "online_asr/channel.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "online_asr/race.hpp"
#include "support/display.hpp"
#include "support/json_in.hpp"
#include "support/json_out.hpp"
#include "support/log.hpp"
#include "support/mutex.hpp"
#include "support/runtime.hpp"
#include "support/sync.hpp"

namespace kiv::online_asr::channel {

namespace asio = boost::asio;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// A close the peer never answers must not keep the task alive.
constexpr auto kCloseBound = std::chrono::seconds(1);

// ---------------------------------------------------------------------------------------------------
// State, commands and the slot

struct Bound {
    rt::mpsc::Sender<ws::Message> downlink;  // the claimed session's message stream
    std::string session_id;
};

struct State {
    StateKind kind = StateKind::Connecting;
    std::optional<Bound> bound;  // present in Claimed, Started, Stopping and Cancelling

    bool is_bound() const { return bound.has_value(); }
    bool bound_to(std::string_view sid) const { return bound && bound->session_id == sid; }
    // Moves to a state without a session; a bound session's stream ends.
    void set(StateKind k) {
        kind = k;
        bound.reset();
    }
    // Moves between the bound states, keeping the session.
    void set_bound(StateKind k) { kind = k; }
};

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

std::mutex g_settings_mu;
Timings g_timings;
std::function<double()> g_random;

Timings timings() {
    std::lock_guard lk(g_settings_mu);
    return g_timings;
}

double os_random_fraction() {
    std::uint64_t bits = 0;
    auto* p = reinterpret_cast<unsigned char*>(&bits);
    std::size_t got = 0;
    while (got < sizeof bits) {
        const ssize_t n = ::getrandom(p + got, sizeof bits - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    return static_cast<double>(bits >> 11) * 0x1.0p-53;
}

double random_fraction() {
    std::function<double()> source;
    {
        std::lock_guard lk(g_settings_mu);
        source = g_random;
    }
    const double u = source ? source() : os_random_fraction();
    return std::clamp(u, 0.0, std::nextafter(1.0, 0.0));
}

// floor(u × bound) with a fresh u.
std::uint64_t random_below(std::uint64_t bound) {
    return static_cast<std::uint64_t>(std::floor(random_fraction() * static_cast<double>(bound)));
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

// Gives a bound session its Close message; the state is left as it is.
void end_session(State& state, std::uint16_t code, const std::string& reason) {
    if (state.is_bound()) state.bound->downlink.try_send(ws::Message::close(code, reason));
}

// ---------------------------------------------------------------------------------------------------
// One open socket

struct RunOutcome {
    std::optional<std::uint64_t> retry_after_ms;
    std::string reason;
    std::uint16_t code = 0;
    std::string detail;
    std::optional<unsigned> http_status;  // a refused handshake only
};

std::string text_type(const json& j) {
    if (!j.is_object()) return {};
    auto it = j.find("type");
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::uint64_t> non_negative_integer(const json& j, const char* key) {
    if (!j.is_object()) return std::nullopt;
    auto it = j.find(key);
    if (it == j.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

asio::awaitable<void> close_socket(const std::shared_ptr<ws::WsConnection>& conn) {
    auto send = conn->send(ws::Message::close_empty());
    auto bounded = rt::with_timeout(kCloseBound, std::move(send));
    co_await std::move(bounded);
}

class Connection {
public:
    enum class Mode { AwaitReady, NoDeadline, AwaitPong };

    Connection(std::shared_ptr<ws::WsConnection> conn, const Config& cfg, const Entry& entry,
               rt::mpsc::Receiver<Command>& commands, std::uint32_t& attempt)
        : conn_(std::move(conn)),
          incoming_(conn_->take_incoming()),
          cfg_(cfg),
          entry_(entry),
          commands_(commands),
          attempt_(attempt),
          timings_(timings()) {}

    asio::awaitable<RunOutcome> run() {
        const auto start = Clock::now();
        deadline_ = start + timings_.ready_timeout;
        next_ping_ = start + cfg_.ping_interval;  // the immediate first tick is consumed
        for (;;) {
            auto now = Clock::now();
            if (mode_ != Mode::NoDeadline && now >= deadline_)
                co_return end(0, mode_ == Mode::AwaitReady ? "channel_ready timeout" : "pong liveness timeout");
            if (now >= next_ping_) {
                while (next_ping_ <= now) next_ping_ += cfg_.ping_interval;
                auto tick = ping_tick();
                auto ended = co_await std::move(tick);
                if (ended) co_return std::move(*ended);
                continue;
            }
            auto wake = next_ping_;
            if (mode_ != Mode::NoDeadline) wake = std::min(wake, deadline_);

            auto both = detail::race(incoming_.recv(), commands_.recv());
            auto bounded = rt::with_timeout(wake - now, std::move(both));
            auto got = co_await std::move(bounded);
            if (!got) continue;  // a timer is due
            auto& [frame, command] = *got;
            if (frame) {
                auto ended = on_frame(*frame);
                if (ended) co_return std::move(*ended);
            }
            if (command) {
                auto handle = on_command(std::move(*command));
                auto ended = co_await std::move(handle);
                if (ended) co_return std::move(*ended);
            }
        }
    }

private:
    RunOutcome end(std::uint16_t code, std::string detail, std::string reason = {}) const {
        return RunOutcome{retry_after_ms_, std::move(reason), code, std::move(detail), std::nullopt};
    }

    void answered() {
        if (mode_ == Mode::AwaitPong) mode_ = Mode::NoDeadline;
    }

    asio::awaitable<std::optional<RunOutcome>> ping_tick() {
        if (mode_ == Mode::AwaitReady) co_return std::nullopt;
        {
            auto st = entry_.state->lock();
            const auto k = st->kind;
            if (k < StateKind::Idle || k > StateKind::Cancelling) co_return std::nullopt;
        }
        auto send = conn_->send(ws::Message::text(R"({"type":"ping"})"));
        auto bounded = rt::with_timeout(timings_.ping_write_timeout, std::move(send));
        auto sent = co_await std::move(bounded);
        if (!sent) co_return end(0, "ping send timed out");
        if (!*sent) co_return end(0, "ping send failed");
        if (mode_ == Mode::NoDeadline) {
            mode_ = Mode::AwaitPong;
            deadline_ = Clock::now() + timings_.pong_timeout;
        }
        co_return std::nullopt;
    }

    std::optional<RunOutcome> on_frame(const std::optional<ws::Message>& item) {
        if (!item) return end(0, "stream ended");
        const ws::Message& m = *item;
        switch (m.kind) {
            case ws::Message::Kind::Text:
                return on_text(m);
            case ws::Message::Kind::Ping:  // the connection answered it with a pong already
            case ws::Message::Kind::Pong:
                answered();
                return std::nullopt;
            case ws::Message::Kind::Binary:
                return std::nullopt;
            case ws::Message::Kind::Close:
                return end(m.close_code(), fmt::format("ws close code={} reason={}", m.close_code(), m.data), m.data);
            case ws::Message::Kind::Error:
                return end(0, "recv error: " + m.data);
        }
        return std::nullopt;
    }

    std::optional<RunOutcome> on_text(const ws::Message& m) {
        auto parsed = json_in::parse(m.data);
        if (!parsed) return std::nullopt;  // not JSON: changes nothing
        const json& j = *parsed;
        const std::string type = text_type(j);
        bool wake = false;
        bool ready = false;
        {
            auto st = entry_.state->lock();
            if (st->kind == StateKind::Closed) return RunOutcome{std::nullopt, {}, 1000, "closed", std::nullopt};
            if (type == "pong") {
                answered();
            } else if (type == "reconnect") {
                answered();
                retry_after_ms_ = non_negative_integer(j, "after_ms");
            } else if (type == "channel_ready") {
                st->set(StateKind::Idle);
                wake = ready = true;
            } else if (type == "session_closed") {
                answered();
                if (st->is_bound()) st->bound->downlink.try_send(m);
                const auto code = non_negative_integer(j, "code");
                auto reason_it = j.is_object() ? j.find("reason") : j.end();
                const std::string reason =
                    j.is_object() && reason_it != j.end() && reason_it->is_string() ? reason_it->get<std::string>() : "";
                end_session(*st, code ? static_cast<std::uint16_t>(*code & 0xFFFF) : 1000, reason);
                st->set(StateKind::Idle);
                wake = true;
            } else {
                answered();
                if (st->is_bound()) st->bound->downlink.try_send(m);
            }
        }
        if (wake) entry_.notify->notify_waiters();
        if (ready) {
            mode_ = Mode::NoDeadline;
            log_area("channel", "ready url={}", cfg_.ws_url);
            write_event_line(json{{"event", "channel-ready"}});
            next_ping_ = Clock::now() + cfg_.ping_interval;
            attempt_ = 0;
        }
        return std::nullopt;
    }

    asio::awaitable<std::optional<RunOutcome>> on_command(std::optional<Command> command) {
        if (command) {
            if (auto* up = std::get_if<UplinkCmd>(&*command)) {
                auto write = on_uplink(std::move(*up));
                co_return co_await std::move(write);
            }
            if (auto* cancel = std::get_if<CancelCmd>(&*command)) {
                auto write = on_cancel(cancel->session_id);
                co_return co_await std::move(write);
            }
            if (std::holds_alternative<ReconnectCmd>(*command)) {
                co_await close_socket(conn_);
                co_return RunOutcome{random_below(2000), {}, 1012, "reconnect requested", std::nullopt};
            }
        }
        // Close, or no senders left.
        auto stop = closed();
        co_return co_await std::move(stop);
    }

    asio::awaitable<std::optional<RunOutcome>> closed() {
        {
            auto st = entry_.state->lock();
            st->set(StateKind::Closed);
        }
        entry_.notify->notify_waiters();
        co_await close_socket(conn_);
        co_return RunOutcome{std::nullopt, {}, 1000, "closed", std::nullopt};
    }

    asio::awaitable<std::optional<RunOutcome>> on_uplink(UplinkCmd up) {
        {
            auto st = entry_.state->lock();
            if (!st->bound_to(up.session_id)) co_return std::nullopt;  // the reply and the message are dropped
        }
        std::string type;
        if (up.message.kind == ws::Message::Kind::Text) {
            auto parsed = json_in::parse(up.message.data);
            if (parsed) type = text_type(*parsed);
        }
        auto written = co_await conn_->send(std::move(up.message));
        const bool ok = written.has_value();
        up.reply.send(std::move(written));
        if (!ok) co_return end(0, "uplink send failed");
        auto st = entry_.state->lock();
        if (st->bound_to(up.session_id)) {
            if (type == "start") st->set_bound(StateKind::Started);
            if (type == "stop") st->set_bound(StateKind::Stopping);
            if (type == "cancel") st->set_bound(StateKind::Cancelling);
        }
        co_return std::nullopt;
    }

    asio::awaitable<std::optional<RunOutcome>> on_cancel(const std::string& sid) {
        {
            auto st = entry_.state->lock();
            if (!st->bound_to(sid)) co_return std::nullopt;
            if (st->kind == StateKind::Claimed) {
                st->set(StateKind::Idle);  // nothing reached the server yet
                co_return std::nullopt;
            }
            if (st->kind != StateKind::Started && st->kind != StateKind::Stopping) co_return std::nullopt;
            st->set_bound(StateKind::Cancelling);
        }
        ws::Message cancel = ws::Message::text(R"({"type":"cancel"})");
        auto sent = co_await conn_->send(std::move(cancel));
        if (!sent) co_return end(0, "cancel send failed");
        co_return std::nullopt;
    }

    std::shared_ptr<ws::WsConnection> conn_;
    ws::Incoming incoming_;
    const Config& cfg_;
    const Entry& entry_;
    rt::mpsc::Receiver<Command>& commands_;
    std::uint32_t& attempt_;
    const Timings timings_;
    Mode mode_ = Mode::AwaitReady;
    Clock::time_point deadline_;
    Clock::time_point next_ping_;
    std::optional<std::uint64_t> retry_after_ms_;
};

// ---------------------------------------------------------------------------------------------------
// The background task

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

    const milliseconds timeout = timings().connect_timeout;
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
                co_return Attempt{nullptr, RunOutcome{random_below(2000), {}, 0, "reconnect requested", std::nullopt}};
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
    std::uint32_t attempt = 0;
    for (;;) {
        // 1-3. Connect, then serve the open socket.
        auto tried = co_await connect_attempt(cfg, entry, commands);
        if (!tried) co_return;
        RunOutcome out;
        if (tried->conn) {
            Connection connection(std::move(tried->conn), cfg, entry, commands, attempt);
            out = co_await connection.run();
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

        // 5. Refused for good.
        if (is_rejection(out.code)) {
            {
                auto st = entry.state->lock();
                st->set(StateKind::Rejected);
            }
            entry.notify->notify_waiters();
            log_area("channel", "rejected code={} http_status={} detail={}", out.code, debug_opt_num(out.http_status),
                     out.detail);
            emit_rejected(out.code, out.reason);
            co_return;
        }

        // 6. Back-off.
        const std::uint64_t delay = out.retry_after_ms
                                        ? *out.retry_after_ms
                                        : random_below(retry_bound_ms(out.code, attempt, cfg.reconnect_jitter_ms));
        if (attempt != UINT32_MAX) ++attempt;
        log_area("channel", "unavailable code={} http_status={} attempt={} retry_in_ms={} detail={}", out.code,
                 debug_opt_num(out.http_status), attempt, delay, out.detail);
        emit_unavailable(attempt, out.code, out.http_status);

        // 7. Wait, listening to the commands.
        auto until = Clock::now() + milliseconds(delay);
        for (;;) {
            const auto now = Clock::now();
            if (now >= until) break;
            auto next = rt::with_timeout(until - now, commands.recv());
            auto got = co_await std::move(next);
            if (!got) break;
            if (!*got || std::holds_alternative<CloseCmd>(**got)) co_return;
            if (std::holds_alternative<ReconnectCmd>(**got)) until = Clock::now() + milliseconds(random_below(2000));
        }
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

bool is_rejection(std::uint16_t code) { return code == 4401 || code == 4403 || code == 4408 || code == 4412; }

std::uint64_t retry_bound_ms(std::uint16_t code, std::uint32_t attempt, std::uint64_t reconnect_jitter_ms) {
    if (code == 4413 || code == 4429) return reconnect_jitter_ms;
    if (attempt >= 6) return 30000;
    return std::min<std::uint64_t>(500ULL << attempt, 30000);
}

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

void set_timings(Timings t) {
    std::lock_guard lk(g_settings_mu);
    g_timings = t;
}

void set_random_source(std::function<double()> source) {
    std::lock_guard lk(g_settings_mu);
    g_random = std::move(source);
}

void install() {
    ChannelHooks hooks;
    hooks.claim = [](const std::string& sid) { return claim(sid); };
    hooks.connecting_or_available = [] { return connecting_or_available(); };
    hooks.claim_waiting = [](std::string sid, Clock::time_point deadline) {
        return claim_waiting(std::move(sid), deadline);
    };
    install_channel_hooks(std::move(hooks));
}

}  // namespace kiv::online_asr::channel
