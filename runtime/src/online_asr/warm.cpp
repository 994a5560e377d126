/*
 * Opens a recognition socket ahead of use and keeps it in a pool of one until a session claims it.
 * warm_up connects, may send a start frame and wait for the server, then moves the socket into a
 * maintainer task and puts the task's channel ends in the pool. Claiming, dropping and discarding
 * first take the entry out under the lock, so just one caller can deal with a given maintainer.
 * The maintainer then answers over the handoff channel with the socket or with nothing.
 */
#include "online_asr/warm.hpp"

#include <atomic>
#include <mutex>
#include <utility>

#include "online_asr/bridge.hpp"
#include "online_asr/common.hpp"
#include "online_asr/engine.hpp"
#include "online_asr/race.hpp"
#include "online_asr/service_url.hpp"
#include "online_asr/warm_messages.hpp"
#include "support/json_out.hpp"
#include "support/log.hpp"
#include "support/mutex.hpp"
#include "support/runtime.hpp"
#include "support/sync.hpp"
#include "support/text.hpp"

namespace kiv::online_asr::warm {

namespace asio = boost::asio;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// A close the peer never answers must not keep a task alive.
constexpr auto kCloseBound = std::chrono::seconds(1);

using Handoff = std::optional<ClaimedWarmSession>;

// The pool's side of one maintainer task. Whoever takes the entry out of the pool holds the only
// means to claim or stop that connection.
struct WarmEntry {
    std::optional<rt::oneshot::Sender<WarmClaim>> claim_tx;
    std::optional<rt::oneshot::Sender<bool>> stop_tx;  // dropping it counts as a stop
    // Yields the socket after a claim, or nullopt when the connection ended; a closed channel is a
    // third outcome that readers must handle.
    std::optional<rt::oneshot::Receiver<Handoff>> handoff_rx;
    rt::JoinHandle<void> task;
    std::uint64_t id = 0;
    std::uint64_t ws_accepted_at = 0;
};

// An empty optional means no warm connection. The lock is held only to swap or take the entry, not
// across a co_await.
Mutex<std::optional<WarmEntry>>& warm_pool() {
    static Mutex<std::optional<WarmEntry>> pool;
    return pool;
}

// A fresh id for each warm-up lets a stale handle be told apart from the entry that replaced it.
std::atomic<std::uint64_t> g_handle_counter{1};

std::mutex g_timings_mu;
Timings g_timings;

// Returns a copy. A maintainer keeps the copy it was started with, while claim_warm and drop_warm
// read the current values at each call.
Timings timings() {
    std::lock_guard lk(g_timings_mu);
    return g_timings;
}

// Compares and removes under one lock. If the pool holds id 5, a request for id 4 gets nullopt and
// leaves 5 in place; a nullopt id takes whatever is there.
std::optional<WarmEntry> take_entry_if(std::optional<std::uint64_t> id) {
    auto g = warm_pool().lock();
    if (!*g || (id && (*g)->id != *id)) return std::nullopt;
    return std::exchange(*g, std::nullopt);
}

// Takes shared ownership so the connection lives through the write. The outcome is ignored,
// because callers give up the connection whether the close was sent or timed out.
asio::awaitable<void> close_connection(std::shared_ptr<ws::WsConnection> conn, std::string reason) {
    auto send = conn->send(ws::Message::close(1000, std::move(reason)));
    auto bounded = rt::with_timeout(kCloseBound, std::move(send));
    co_await std::move(bounded);
}

// The open warm connection with what it was opened with; handed over as it is on a claim.
using WarmSocket = ClaimedWarmSession;

// Moved whole into the task, which makes the maintainer the only user of the socket until handoff.
struct MaintainerArgs {
    WarmSocket socket;
    rt::oneshot::Receiver<WarmClaim> claim_rx;
    rt::oneshot::Receiver<bool> stop_rx;
    rt::oneshot::Sender<Handoff> handoff_tx;
    Timings timings;
};

// Keeps one warm connection open until it is claimed, stopped, idle for too long or lost.
asio::awaitable<void> warm_maintainer_task(MaintainerArgs a) {
    const auto start = Clock::now();
    auto next_tick = start + a.timings.keep_alive;  // the interval's immediate first tick is consumed
    // Fixed at the start: neither keep-alives nor incoming messages extend the idle limit.
    const auto idle_at = start + a.timings.idle_limit;
    for (;;) {
        const auto now = Clock::now();
        const auto wake = std::min(next_tick, idle_at);
        // Tested before the keep-alive, so when both are due the connection is closed rather than
        // pinged.
        if (now >= idle_at) {
            std::string reason = "warm-idle";
            co_await close_connection(a.socket.connection, std::move(reason));
            // The pool entry stays behind when the task ends by itself. A later claim then finds
            // the claim receiver gone, and the next warm-up replaces the entry.
            a.handoff_tx.send(std::nullopt);
            co_return;
        }
        if (now >= next_tick) {
            // Advances from the planned time, not from now, so delays do not add up: with a 10 s
            // interval, a wake at 10.2 s still plans the next tick for 20 s.
            next_tick += a.timings.keep_alive;
            // Before a start frame a WebSocket control ping is used; after it, the same JSON ping
            // that ws_sender_task writes.
            ws::Message keep_alive =
                a.socket.start_frame_sent ? ws::Message::text(R"({"type":"ping"})") : ws::Message::ping();
            auto sent = co_await a.socket.connection->send(std::move(keep_alive));
            if (!sent) {
                a.handoff_tx.send(std::nullopt);  // connection lost
                co_return;
            }
            continue;
        }

        // The races are rebuilt each round, so a receiver whose recv lost and was abandoned must
        // still deliver its value next time.
        auto control = detail::race(a.claim_rx.recv(), a.stop_rx.recv());
        auto waits = detail::race(a.socket.incoming.recv(), std::move(control));
        // The wait is positive here, since both timers were checked against the same now above.
        auto bounded = rt::with_timeout(wake - now, std::move(waits));
        auto got = co_await std::move(bounded);
        if (!got) continue;  // a timer is due
        auto& [incoming, ctl] = *got;

        // A stop, or a stop sender that was dropped; a claim channel closed without a claim (its entry
        // was replaced, dropped or forgotten) ends the same way.
        const bool stop = ctl && (ctl->second || (ctl->first && !*ctl->first));
        // Handled before a claim, so a stop wins when both arrive in one round.
        if (stop) {
            std::string reason;
            co_await close_connection(a.socket.connection, std::move(reason));
            a.handoff_tx.send(std::nullopt);
            co_return;
        }
        // Checked before the claim as well, so a claimer gets nullopt instead of a socket that has
        // just ended.
        if (incoming && ends_connection(*incoming)) {
            a.handoff_tx.send(std::nullopt);  // connection lost
            co_return;
        }
        if (ctl && ctl->first && *ctl->first) {
            // The start frame went out before the session's scene, voice UI and cursor context
            // were known, so the claim frame supplies them. Without a start frame nothing is
            // written, and start_frame_sent tells the new owner so.
            if (a.socket.start_frame_sent) {
                ws::Message frame = ws::Message::text(build_claim_frame(**ctl->first));
                auto sent = co_await a.socket.connection->send(std::move(frame));
                if (!sent) {
                    a.handoff_tx.send(std::nullopt);
                    co_return;
                }
            }
            // The incoming stream moves along with the connection; messages already read here are
            // gone. If the claimer has stopped waiting, the socket is dropped with the unsent
            // answer.
            a.handoff_tx.send(Handoff(std::move(a.socket)));
            co_return;
        }
        // Any other message (text, binary, ping, pong) is ignored; pings are answered by the connection.
    }
}

// Waits for the server's "ready"; the failure text otherwise.
asio::awaitable<std::optional<std::string>> wait_for_warm_server_ready(ws::Incoming& incoming,
                                                                       std::uint64_t deadline_ms) {
    // One deadline covers the whole wait, so unrelated messages do not renew it.
    const auto deadline = Clock::now() + std::chrono::milliseconds(deadline_ms);
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline) co_return fmt::format("warm server ready timed out after {}ms", deadline_ms);
        auto next = rt::with_timeout(deadline - now, incoming.recv());
        auto got = co_await std::move(next);
        if (!got) co_return fmt::format("warm server ready timed out after {}ms", deadline_ms);
        // A step that is neither ready nor failed leads to another wait for the remaining time.
        ReadyWaitStep step = ready_wait_step(*got);
        if (step.kind == ReadyWaitStep::Kind::Ready) co_return std::nullopt;
        if (step.kind == ReadyWaitStep::Kind::Fail) co_return std::move(step.failure);
    }
}

}  // namespace

// Keeps this key order and writes a missing timestamp as null, so the keys are present in every
// reply.
nlohmann::ordered_json WarmUpReply::to_json() const {
    nlohmann::ordered_json j;
    j["warmHandleId"] = id;
    j["wsAcceptedAt"] = ws_accepted_at;
    j["startFrameSentAt"] = start_frame_sent_at ? nlohmann::ordered_json(*start_frame_sent_at) : nullptr;
    j["serverReadyAt"] = server_ready_at ? nlohmann::ordered_json(*server_ready_at) : nullptr;
    j["serverReady"] = server_ready;
    j["uplinkCodec"] = opus ? "opus" : "pcm_s16le";
    return j;
}

// The voice UI is trimmed before sending, and a missing or blank one becomes desktop_hud: " hud "
// is sent as "hud", "  " as the default. Scene and cursor context are left out when absent.
std::string build_claim_frame(const WarmClaim& claim) {
    json j = json::object();
    if (claim.cursor_context) j["cursorContext"] = claim.cursor_context->to_json();
    if (claim.scene_id) j["scene_id"] = *claim.scene_id;
    j["type"] = "claim";
    std::string_view vu = claim.voice_ui ? trim_unicode_whitespace(*claim.voice_ui) : std::string_view();
    j["voiceUi"] = vu.empty() ? std::string_view("desktop_hud") : vu;
    return event_line_text(j);
}

// Publishes the connection only once every step has succeeded. A failure returns its text and
// leaves the pool untouched, so an earlier warm connection stays claimable.
asio::awaitable<std::expected<WarmUpReply, std::string>> warm_up(WarmUpRequest req) {
    using Out = std::expected<WarmUpReply, std::string>;
    const std::string language = normalize_language(req.language);
    const bool opus = opus_uplink_possible(req.opus_uplink, req.sample_rate, req.channels, req.frame_ms);

    auto url_host = service_url::host_of(req.ws_url);
    if (!url_host) co_return Out(std::unexpect, std::move(url_host.error()));
    const std::string host = std::move(*url_host);

    auto request = ws::build_client_request(req.ws_url, {{"Authorization", "Bearer " + req.session_token},
                                                         {"Host", host},
                                                         {"Connection", "Upgrade"},
                                                         {"Upgrade", "websocket"},
                                                         {"Sec-WebSocket-Version", "13"},
                                                         {"Sec-WebSocket-Key", ""}});
    if (!request) co_return Out(std::unexpect, "build request: " + request.error().message());

    auto connect = ws::WsConnection::connect(std::move(*request), std::chrono::seconds(10));
    auto conn = co_await std::move(connect);
    if (!conn) co_return Out(std::unexpect, "connect_async: " + conn.error().message);
    // Taken before the wait for the server, so the age logged on a claim includes that wait.
    const std::uint64_t ws_accepted_at = now_epoch_ms();

    WarmSocket socket;
    socket.connection = std::move(*conn);
    socket.incoming = socket.connection->take_incoming();
    socket.opus = opus;
    socket.session_token = req.session_token;
    socket.ws_url = req.ws_url;
    socket.language = language;
    // Without this option nothing is sent, both timestamps stay empty and the reply reports
    // server_ready as false.
    if (req.server_ready_event) {
        ws::Message start = ws::Message::text(
            build_start_frame(language, true, opus, std::nullopt, std::nullopt, std::nullopt));
        auto sent = co_await socket.connection->send(std::move(start));
        if (!sent) co_return Out(std::unexpect, "send warm start: " + sent.error().message());
        socket.start_frame_sent = true;
        socket.start_frame_sent_at = now_epoch_ms();
        // At least 1 ms, because a zero deadline would already have passed at the first check.
        auto wait = wait_for_warm_server_ready(socket.incoming, std::max<std::uint64_t>(req.server_ready_timeout_ms, 1));
        auto failure = co_await std::move(wait);
        if (failure) co_return Out(std::unexpect, std::move(*failure));
        socket.server_ready_at = now_epoch_ms();
    }

    // Filled before the socket is moved into the maintainer's arguments; its fields must not be
    // read after that.
    WarmUpReply reply;
    reply.id = g_handle_counter.fetch_add(1);
    reply.ws_accepted_at = ws_accepted_at;
    reply.start_frame_sent_at = socket.start_frame_sent_at;
    reply.server_ready_at = socket.server_ready_at;
    reply.server_ready = socket.server_ready_at.has_value();
    reply.opus = opus;

    auto [claim_tx, claim_rx] = rt::oneshot::channel<WarmClaim>();
    auto [stop_tx, stop_rx] = rt::oneshot::channel<bool>();
    auto [handoff_tx, handoff_rx] = rt::oneshot::channel<Handoff>();
    MaintainerArgs args{std::move(socket), std::move(claim_rx), std::move(stop_rx), std::move(handoff_tx), timings()};
    WarmEntry entry;
    entry.claim_tx.emplace(std::move(claim_tx));
    entry.stop_tx.emplace(std::move(stop_tx));
    entry.handoff_rx.emplace(std::move(handoff_rx));
    entry.task = rt::spawn(warm_maintainer_task(std::move(args)));
    entry.id = reply.id;
    entry.ws_accepted_at = ws_accepted_at;

    // The new entry is swapped in under the lock and the old one is stopped outside it. The old
    // maintainer is not awaited, so both connections may be open for a moment.
    std::optional<WarmEntry> previous;
    {
        auto g = warm_pool().lock();
        previous = std::exchange(*g, std::move(entry));
    }
    if (previous) {
        previous->stop_tx->send(true);  // its maintainer closes the previous connection
        previous.reset();
    }

    log_area("warm", "up id={} ws_accepted_at={}ms host={}", reply.id, ws_accepted_at, host);
    json ev = json::object();
    ev["event"] = "warm-up";
    ev["host"] = host;
    ev["id"] = reply.id;
    ev["server_ready"] = reply.server_ready;
    ev["server_ready_at"] = reply.server_ready_at ? json(*reply.server_ready_at) : json(nullptr);
    ev["start_frame_sent_at"] = reply.start_frame_sent_at ? json(*reply.start_frame_sent_at) : json(nullptr);
    ev["uplink_codec"] = opus ? "opus" : "pcm_s16le";
    ev["ws_accepted_at"] = ws_accepted_at;
    write_event_line(ev);
    co_return Out(std::move(reply));
}

// An unknown or replaced id does nothing. Otherwise it waits up to drop_wait for the maintainer's
// answer, which comes after its attempt to close.
asio::awaitable<void> drop_warm(std::uint64_t id) {
    auto entry = take_entry_if(id);
    if (!entry) co_return;
    entry->stop_tx->send(true);
    auto answer = rt::with_timeout(timings().drop_wait, entry->handoff_rx->recv());
    co_await std::move(answer);  // a connection that comes back is closed by dropping it
    log_area("warm", "drop id={} ok", id);
}

// The entry is taken before the claim is sent, so an id can be claimed once at most, and a failed
// claim does not return it to the pool.
asio::awaitable<std::optional<ClaimedWarmSession>> claim_warm(std::uint64_t id, WarmClaim claim) {
    auto entry = take_entry_if(id);
    if (!entry) co_return std::nullopt;
    std::optional<ClaimedWarmSession> out;
    if (!entry->claim_tx->send(std::move(claim))) {
        log_area("warm", "claim id={} \u2014 maintainer already exited", id);
        co_return std::nullopt;  // dropping the entry drops its stop sender and detaches the task
    }
    auto answer = rt::with_timeout(timings().claim_wait, entry->handoff_rx->recv());
    auto got = co_await std::move(answer);
    // Three layers are unwrapped: whether the wait finished in time, whether the channel delivered
    // an answer, and whether that answer holds a socket. The branches below tell a lost connection
    // from a timeout or closed channel.
    if (got && *got && **got) {
        const std::uint64_t now = now_epoch_ms();
        // Wall-clock time can be set back; accepted at 5000 and claimed at 4900 gives an age of 0
        // instead of a wrapped number.
        const std::uint64_t age = now > entry->ws_accepted_at ? now - entry->ws_accepted_at : 0;
        log_area("warm", "claim id={} ok \u2014 adopted (age={}ms)", id, age);
        out = std::move(***got);
    } else if (got && *got) {
        log_area("warm", "claim id={} \u2014 stream no longer live", id);
    } else {
        log_area("warm", "claim id={} \u2014 maintainer timeout/err", id);
    }
    co_return out;
}

// Affects later calls and warm-ups; a maintainer already running keeps its old values.
void set_timings(Timings t) {
    std::lock_guard lk(g_timings_mu);
    g_timings = t;
}

// Stops whatever entry is in the pool, whatever its id. Unlike drop_warm it does not wait for the
// maintainer, so it can be called outside a coroutine and the close may still be under way when it
// returns.
void discard() {
    auto entry = take_entry_if(std::nullopt);
    if (entry) entry->stop_tx->send(true);
}

}  // namespace kiv::online_asr::warm
