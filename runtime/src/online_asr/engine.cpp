/*
 * Starts a recognition session and runs it over a channel, an adopted warm socket or a newly
 * opened WebSocket. start_session claims what is available, and start_transport builds the queues
 * and spawns the audio task and connect_and_run. connect_and_run settles the transport, sends the
 * start frame where needed, spawns the sender and reads the downlink to its end. The result sender
 * is handed either to report_connect_failure or to ws_recv_task, so one run has one outcome. The
 * returned OnlineAsrHandle shares the byte counters and the cancel state with these tasks, and
 * aborting it stops them.
 */
#include "online_asr/engine.hpp"

#include <cstdlib>
#include <deque>

#include "online_asr/channel.hpp"
#include "online_asr/downlink.hpp"
#include "online_asr/events.hpp"
#include "online_asr/service_url.hpp"
#include "online_asr/uplink.hpp"
#include "online_asr/warm.hpp"
#include "support/json_out.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "support/time.hpp"

namespace kiv::online_asr {

namespace asio = boost::asio;
using nlohmann::json;

// ---------------------------------------------------------------------------------------------------
// Shared pieces

std::string default_host() {
    // A variable that is set but empty counts as unset.
    if (const char* v = std::getenv("KIV_ASR_HOST"); v && *v) return v;
    return std::string(KIV_ASR_DEFAULT_HOST);
}

std::uint64_t now_epoch_ms() { return static_cast<std::uint64_t>(unix_ms()); }

bool debug_enabled() {
    const char* v = std::getenv("KIV_ASR_DEBUG");
    if (!v) return false;
    std::string s(v);
    // The cast to unsigned char is needed because std::tolower is undefined for negative char
    // values. "TRUE" turns debugging on, while "yes" does not.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s == "1" || s == "true";
}

namespace {

// Adapts a socket to the sink interface that channel sessions also provide, so the sender task
// need not know which transport it writes to.
class SocketSink final : public MessageSink {
public:
    explicit SocketSink(std::shared_ptr<ws::WsConnection> c) : conn_(std::move(c)) {}
    asio::awaitable<Status> send(ws::Message msg) override { co_return co_await conn_->send(std::move(msg)); }

private:
    std::shared_ptr<ws::WsConnection> conn_;
};

class SocketStream final : public MessageStream {
public:
    explicit SocketStream(ws::Incoming in) : in_(std::move(in)) {}
    asio::awaitable<std::optional<ws::Message>> next() override { co_return co_await in_.recv(); }

private:
    ws::Incoming in_;
};

}  // namespace

std::unique_ptr<MessageSink> socket_sink(std::shared_ptr<ws::WsConnection> conn) {
    return std::make_unique<SocketSink>(std::move(conn));
}
std::unique_ptr<MessageStream> socket_stream(ws::Incoming incoming) {
    return std::make_unique<SocketStream>(std::move(incoming));
}

// ---------------------------------------------------------------------------------------------------
// Handle

OnlineAsrHandle::OnlineAsrHandle(rt::oneshot::Receiver<OnlineAsrResult> rx,
                                 std::shared_ptr<Mutex<ChannelCancelState>> cancel_state,
                                 std::vector<rt::JoinHandle<void>> tasks, std::shared_ptr<UplinkShared> counters)
    : result_rx(std::move(rx)),
      cancel_state_(std::move(cancel_state)),
      tasks_(std::make_shared<std::vector<rt::JoinHandle<void>>>(std::move(tasks))),
      counters_(std::move(counters)) {}

// The session held so far is aborted before the new one takes its place. The moved-from handle is
// left with null pointers, so its destructor aborts nothing; the self check keeps an assignment to
// itself from ending the session.
OnlineAsrHandle& OnlineAsrHandle::operator=(OnlineAsrHandle&& o) noexcept {
    if (this != &o) {
        abort();
        result_rx = std::move(o.result_rx);
        cancel_state_ = std::move(o.cancel_state_);
        tasks_ = std::move(o.tasks_);
        counters_ = std::move(o.counters_);
    }
    return *this;
}

// Dropping the handle ends the session, so the owner has to keep it for as long as the result is
// wanted.
OnlineAsrHandle::~OnlineAsrHandle() { abort(); }

// The state becomes Aborted even when no channel was armed, because connect_and_run may still be
// waiting for one and checks this before using it. Clearing the callback means that a second abort
// does not cancel the channel again.
void OnlineAsrHandle::abort() const {
    if (cancel_state_) {
        auto g = cancel_state_->lock();
        if (g->kind == ChannelCancelState::Kind::Armed && g->cancel) g->cancel();
        g->kind = ChannelCancelState::Kind::Aborted;
        g->cancel = nullptr;
    }
    if (tasks_)
        for (auto& t : *tasks_) t.abort();
}

// Relaxed order is enough for the byte counters, since each is read by itself as a statistic. A
// moved-from handle reports 0.
std::uint64_t OnlineAsrHandle::pcm_bytes_generated() const {
    return counters_ ? counters_->generated.load(std::memory_order_relaxed) : 0;
}
std::uint64_t OnlineAsrHandle::pcm_bytes_sent() const {
    return counters_ ? counters_->sent_pcm.load(std::memory_order_relaxed) : 0;
}
std::uint64_t OnlineAsrHandle::wire_bytes_sent() const {
    return counters_ ? counters_->sent_wire.load(std::memory_order_relaxed) : 0;
}

// ---------------------------------------------------------------------------------------------------
// Frames and requests

bool opus_uplink_possible(bool opus_uplink, std::uint32_t rate, std::uint16_t channels, std::uint32_t frame_ms) {
    // Opus accepts only these sample rates. The start frame announces 20 ms packets, so a frame
    // must split into whole packets: 60 ms passes and 30 ms falls back to PCM. Zero needs its own
    // test because 0 % 20 is 0.
    const bool rate_ok = rate == 8000 || rate == 12000 || rate == 16000 || rate == 24000 || rate == 48000;
    return opus_uplink && rate_ok && (channels == 1 || channels == 2) && frame_ms != 0 && frame_ms % 20 == 0;
}

std::string build_start_frame(std::string_view language, bool ready_event, bool opus,
                              const std::optional<std::string>& scene_id,
                              const std::optional<CaretContext>& cursor_context,
                              const std::optional<std::string>& voice_ui, bool on_channel) {
    json j = json::object();
    j["type"] = "start";
    j["lang"] = language;
    j["itn"] = true;
    j["punctuate"] = true;
    j["ready_event"] = ready_event;
    // The view points into voice_ui, which outlives this function. A missing or blank value gives
    // "desktop_hud".
    std::string_view vu = voice_ui ? trim_unicode_whitespace(*voice_ui) : std::string_view();
    j["voiceUi"] = vu.empty() ? std::string_view("desktop_hud") : vu;
    if (scene_id) j["scene_id"] = *scene_id;
    if (cursor_context) j["cursorContext"] = cursor_context->to_json();
    if (opus) {
        j["codec"] = "opus";
        // Must agree with the divisor in opus_uplink_possible, which admits only frames made of
        // whole packets of this length.
        j["packet_ms"] = 20;
    }
    if (on_channel) j["warm"] = false;
    return event_line_text(j);
}

// The Host header follows the URL being dialled; the default host is used only when no host can be
// read from it.
std::string host_header_for(std::string_view ws_url) {
    auto host = service_url::host_of(ws_url);
    return host ? std::move(*host) : default_host();
}

Result<ws::ClientRequest> build_upgrade_request(std::string_view ws_url, std::string_view session_token) {
    std::vector<std::pair<std::string, std::string>> headers;
    headers.emplace_back("Authorization", "Bearer " + std::string(session_token));
    headers.emplace_back("Host", host_header_for(ws_url));
    headers.emplace_back("Connection", "Upgrade");
    headers.emplace_back("Upgrade", "websocket");
    headers.emplace_back("Sec-WebSocket-Version", "13");
    headers.emplace_back("Sec-WebSocket-Key", "");
    return ws::build_client_request(std::string(ws_url), std::move(headers));
}

// Uses up the result sender, so a caller has to return afterwards without starting the downlink.
// The transcript is empty, and the codec is given as PCM even when Opus was planned.
void report_connect_failure(std::string_view sid, rt::oneshot::Sender<OnlineAsrResult>& result_tx,
                            std::string_view code, std::string message) {
    emit_streaming_ended(sid, code, "");
    emit_ws_close_with_meta(sid, 0, code, std::nullopt, std::nullopt, std::nullopt);
    OnlineAsrResult r;
    r.close_reason = std::string(code);
    r.uplink_codec = "pcm_s16le";
    r.error = OnlineAsrError{std::string(code), std::move(message), std::nullopt, std::nullopt};
    result_tx.send(std::move(r));
}

// ---------------------------------------------------------------------------------------------------
// Connection task

namespace {

// After a failed write: how long the socket's read side may take to show the peer's close.
constexpr std::chrono::milliseconds kCloseGrace{1000};

// Tasks of one transport run; all are aborted when the run ends (or the connection task is dropped).
class SessionTasks {
public:
    SessionTasks() = default;
    // A copy would abort the same tasks when it is destroyed.
    SessionTasks(const SessionTasks&) = delete;
    ~SessionTasks() { abort_all(); }
    void spawn(asio::awaitable<void> task) { tasks_.push_back(rt::spawn(std::move(task))); }
    void abort_all() {
        for (auto& t : tasks_) t.abort();
    }

private:
    std::vector<rt::JoinHandle<void>> tasks_;
};

// Passed by value into connect_and_run, so that everything lives in the coroutine frame after
// start_transport has returned. ready_tx is shared because the readiness gate needs it as well as
// the task itself.
struct ConnArgs {
    OnlineAsrConfig cfg;
    rt::mpsc::Receiver<UplinkMsg> uplink_rx;
    rt::mpsc::Sender<PingRequest> ping_tx;
    rt::mpsc::Receiver<PingRequest> ping_rx;
    std::shared_ptr<rt::watch::Sender<bool>> ready_tx;
    std::shared_ptr<UplinkShared> shared;
    rt::oneshot::Sender<OnlineAsrResult> result_tx;
    std::optional<ClaimedWarmSession> warm;
    std::optional<ChannelSession> channel;
    std::shared_ptr<Mutex<ChannelCancelState>> cancel;
    bool wait_for_channel = false;
};

asio::awaitable<void> server_ready_timeout_task(ServerReadyGate gate, std::string sid, std::uint64_t timeout_ms) {
    co_await rt::sleep(std::chrono::milliseconds(timeout_ms));
    // Gate copies share one flag, so when the server's "ready" came first this call returns false
    // and the timer ends silently.
    if (gate.open(sid))
        log_line("online ASR: server ready timed out after {}ms; falling back to local ready session={}", timeout_ms,
                 sid);
}

// The items a socket's read side holds after a write failed; they end with the peer's close when the
// write failed because the peer had closed.
class HeldStream final : public MessageStream {
public:
    explicit HeldStream(std::deque<ws::Message> items) : items_(std::move(items)) {}
    asio::awaitable<std::optional<ws::Message>> next() override {
        if (items_.empty()) co_return std::nullopt;
        ws::Message m = std::move(items_.front());
        items_.pop_front();
        co_return m;
    }

private:
    std::deque<ws::Message> items_;
};

// After a failed write on a socket of the session's own: reads what the socket still gives, for at most
// `grace`; the items when they end with the peer's close frame, else nothing.
asio::awaitable<std::optional<std::deque<ws::Message>>> close_behind_failed_write(MessageStream& stream,
                                                                                std::chrono::milliseconds grace) {
    std::deque<ws::Message> items;
    // The deadline is fixed once, so a peer that keeps sending cannot prolong the wait. With a
    // grace of 1000 ms and messages at 400 and 900 ms, the third read has 100 ms left.
    const auto until = std::chrono::steady_clock::now() + grace;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) co_return std::nullopt;
        auto next = rt::with_timeout(until - now, stream.next());
        auto got = co_await std::move(next);
        // The first test is the time-out, the second a stream that ended without a close frame.
        if (!got || !*got) co_return std::nullopt;
        const ws::Message::Kind kind = (*got)->kind;
        items.push_back(std::move(**got));
        // Messages read before the close are returned with it in their order, so the downlink can
        // still take text and close details from them.
        if (kind == ws::Message::Kind::Close) co_return items;
        if (kind == ws::Message::Kind::Error) co_return std::nullopt;
    }
}

// The parameters are taken by value because the task runs detached and must own the socket by
// itself.
asio::awaitable<void> close_unused_warm(std::shared_ptr<ws::WsConnection> conn, ws::Incoming incoming) {
    // The read side stays alive until the closing handshake is done.
    [[maybe_unused]] ws::Incoming keep = std::move(incoming);
    ws::Message close = ws::Message::close(1000, "");
    co_await conn->send(std::move(close));
}

}  // namespace

// The token and URL belong to the opened connection, and language and codec to its start frame, so
// all four have to agree. A warm socket set up for PCM does not fit a configuration that now
// allows Opus.
bool warm_matches(const ClaimedWarmSession& w, const OnlineAsrConfig& cfg) {
    const bool opus = opus_uplink_possible(cfg.opus_uplink, cfg.sample_rate, cfg.channels, cfg.frame_ms);
    return w.session_token == cfg.session_token && w.ws_url == cfg.ws_url && w.language == cfg.language &&
           w.opus == opus;
}

// A mismatch is closed in a detached task, so the session does not wait for the close. The reset
// then lets the caller treat it as if no warm socket had been there.
void drop_unless_matching(std::optional<ClaimedWarmSession>& warm, const OnlineAsrConfig& cfg) {
    if (!warm || warm_matches(*warm, cfg)) return;
    log_line("online ASR: warm WS was opened for other settings; connecting fresh session={}", cfg.session_id);
    rt::spawn_detached(close_unused_warm(std::move(warm->connection), std::move(warm->incoming)),
                       "online ASR warm close");
    warm.reset();
}

namespace {

asio::awaitable<void> connect_and_run(ConnArgs a) {
    const std::string sid = a.cfg.session_id;
    const bool debug = debug_enabled();

    // Transport selection.
    std::optional<ChannelSession> chan = std::move(a.channel);
    // Waits at most 1500 ms for a channel that is still coming up; without one the task goes on to
    // a WebSocket.
    if (a.wait_for_channel && !chan) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
        auto claiming = channel::claim_waiting(sid, deadline);
        chan = co_await std::move(claiming);
        if (chan) {
            // The handle may have been aborted during the wait, when there was no callback to call
            // yet, so the newly claimed channel is cancelled here. Checking and arming under one
            // lock leaves no gap in which an abort could be missed.
            auto g = a.cancel->lock();
            if (g->kind == ChannelCancelState::Kind::Aborted) {
                if (chan->cancel) chan->cancel();
                co_return;
            }
            g->kind = ChannelCancelState::Kind::Armed;
            g->cancel = chan->cancel;
            g.unlock();
            // start_session writes this event for a channel claimed at once; this covers one
            // claimed after waiting.
            emit_asr_session_started(sid, nullptr);
        }
    }

    std::unique_ptr<MessageSink> sink;
    std::unique_ptr<MessageStream> stream;
    std::optional<ClaimedWarmSession> unused_warm;
    bool on_channel = false;
    bool warm_started = false;  // adopted warm socket whose start frame was sent at warm-up
    bool opus = opus_uplink_possible(a.cfg.opus_uplink, a.cfg.sample_rate, a.cfg.channels, a.cfg.frame_ms);
    std::uint64_t ws_connected_at = 0;
    std::uint64_t start_frame_sent_at = 0;

    // A warm socket passed straight to start_transport has not been through start_session's check,
    // so it is made here too. With a channel the socket goes unused and needs no match.
    if (!chan) drop_unless_matching(a.warm, a.cfg);

    if (chan) {
        on_channel = true;
        ws_connected_at = now_epoch_ms();
        sink = std::move(chan->sink);
        stream = std::move(chan->stream);
        unused_warm = std::move(a.warm);  // closed when this task ends
    } else if (a.warm) {
        ws_connected_at = now_epoch_ms();
        if (a.cfg.connect_reporter) a.cfg.connect_reporter->send(ws_connected_at);
        log_line("online ASR: warm WS adopted session={} ws_connected_at={}ms", sid, ws_connected_at);
        if (a.warm->start_frame_sent) {
            warm_started = true;
            start_frame_sent_at = a.warm->start_frame_sent_at.value_or(now_epoch_ms());
            // The codec was announced in the start frame at warm-up and can no longer change. A
            // warm socket without a sent start frame keeps the configured codec and gets its frame
            // below.
            opus = a.warm->opus;
        }
        sink = socket_sink(std::move(a.warm->connection));
        stream = socket_stream(std::move(a.warm->incoming));
    } else {
        auto req = build_upgrade_request(a.cfg.ws_url, a.cfg.session_token);
        if (!req) {
            log_line("online ASR: failed to build WS request: {:#}", req.error());
            report_connect_failure(sid, a.result_tx, "connection_error",
                                   fmt::format("Failed to build WS request: {}", req.error()));
            co_return;
        }
        if (a.cfg.connect_reporter) a.cfg.connect_reporter->send(now_epoch_ms());
        // The log line and the error message below repeat this limit as 10000 ms, so change them
        // together.
        auto conn = co_await ws::WsConnection::connect(std::move(*req), std::chrono::seconds(10));
        if (!conn) {
            if (conn.error().kind == ws::ConnectError::Kind::Timeout) {
                log_line("online ASR: WebSocket connect timed out after {}ms", 10000);
                report_connect_failure(sid, a.result_tx, "timeout", "WebSocket connect timed out after 10000ms");
            } else {
                log_line("online ASR: WebSocket connection failed: {}", conn.error().message);
                report_connect_failure(sid, a.result_tx, "connection_error",
                                       fmt::format("WebSocket connect failed: {}", conn.error().message));
            }
            co_return;
        }
        ws_connected_at = now_epoch_ms();
        // The read side has to be taken before the connection is moved into the sink.
        stream = socket_stream((*conn)->take_incoming());
        sink = socket_sink(std::move(*conn));
    }

    // Running on the transport.
    if (!warm_started) {
        const bool ready_event = on_channel ? true : a.cfg.server_ready_event;
        std::string text = build_start_frame(a.cfg.language, ready_event, opus, a.cfg.scene_id, a.cfg.cursor_context,
                                             a.cfg.voice_ui, on_channel);
        if (debug) asr_debug("→ start {}", text);
        ws::Message start_msg = ws::Message::text(std::move(text));
        auto st = co_await sink->send(std::move(start_msg));
        // Only a socket of the session's own is read for a close; a channel goes straight to the
        // failure report below.
        if (!st && !on_channel) {
            // A write fails after the peer's close: the close is the session's outcome, as the
            // downlink reports it.
            auto reading = close_behind_failed_write(*stream, kCloseGrace);
            auto held = co_await std::move(reading);
            if (held) {
                std::unique_ptr<MessageStream> closed = std::make_unique<HeldStream>(std::move(*held));
                // The held messages are replayed through the normal downlink, so the close code
                // gives the same error as in a running session. There is no gate because readiness
                // is not to be signalled any more, and the result sender is gone after this, hence
                // the return.
                auto downlink = ws_recv_task(sid, std::move(closed), std::move(a.result_tx), std::optional<ServerReadyGate>(),
                                             a.shared, opus, debug);
                co_await std::move(downlink);
                co_return;
            }
        }
        if (!st) {
            log_line("online ASR: failed to send start frame: {:#}", st.error());
            report_connect_failure(sid, a.result_tx, "protocol_error",
                                   fmt::format("Failed to send start frame: {}", st.error()));
            co_return;
        }
        start_frame_sent_at = now_epoch_ms();
    }

    SessionTasks tasks;
    a.shared->touch();
    if (!on_channel) {
        tasks.spawn(ping_scheduler(a.shared, std::move(a.ping_tx)));
    } else {
        // No scheduler runs on a channel, so the ping sender is dropped here instead of staying
        // open until this task ends.
        a.ping_tx = rt::mpsc::Sender<PingRequest>();
    }

    std::optional<uplink_codec::OpusUplinkEncoder> encoder;
    if (opus) {
        auto enc = uplink_codec::OpusUplinkEncoder::create(a.cfg.sample_rate, a.cfg.channels);
        // The encoder is created before the sender and the downlink start, while the result sender
        // is still here to report a failure. Only the ping scheduler may be running by then, and
        // it is stopped first.
        if (!enc) {
            tasks.abort_all();
            log_line("online ASR: Opus encoder init failed: {:#}", enc.error());
            report_connect_failure(sid, a.result_tx, "protocol_error",
                                   fmt::format("Opus encoder init failed: {}", enc.error()));
            co_return;
        }
        encoder.emplace(std::move(*enc));
    }
    log_line("online ASR: uplink codec={} session={}", opus ? "opus" : "pcm_s16le", sid);

    // Spawned before readiness is signalled, so the uplink queue already has its reader when the
    // audio task learns of it.
    tasks.spawn(ws_sender_task(SenderTaskParams{sid, a.cfg.cursor_context, debug, on_channel}, std::move(sink),
                               std::move(a.uplink_rx), std::move(a.ping_rx), a.shared, std::move(encoder)));

    std::optional<ServerReadyGate> gate;
    bool ready_now = false;
    // Readiness has three sources. An adopted socket with its start frame sent is ready at once, a
    // channel or a session without server readiness after the configured delay, and otherwise the
    // gate waits for the server or the timer.
    if (warm_started) {
        ready_now = true;
    } else if (!a.cfg.server_ready_event || on_channel) {
        if (a.cfg.ready_delay_ms != 0) co_await rt::sleep(std::chrono::milliseconds(a.cfg.ready_delay_ms));
        ready_now = true;
    } else {
        // The timer and the downlink each get a copy of the gate, and whichever opens it first
        // signals readiness. A time-out of 0 is raised to 1 ms.
        gate.emplace(a.ready_tx, ws_connected_at, start_frame_sent_at);
        tasks.spawn(server_ready_timeout_task(*gate, sid, std::max<std::uint64_t>(a.cfg.server_ready_timeout_ms, 1)));
    }
    if (ready_now) {
        a.ready_tx->send(true);
        emit_asr_ready(sid, ws_connected_at, start_frame_sent_at, now_epoch_ms());
    }

    // Returns when the stream ends. The sender and the timers are stopped only then, because audio
    // still has to go out while results come in.
    co_await ws_recv_task(sid, std::move(stream), std::move(a.result_tx), std::move(gate), a.shared, opus, debug);
    tasks.abort_all();
}

}  // namespace

StartedSession start_transport(OnlineAsrConfig cfg, std::uint32_t input_sample_rate, std::uint16_t input_channels,
                               std::optional<ClaimedWarmSession> warm, std::optional<ChannelSession> channel,
                               bool wait_for_channel) {
    auto cancel = std::make_shared<Mutex<ChannelCancelState>>();
    // Armed before any task is spawned, so an abort right after the return already reaches the
    // channel.
    if (channel) {
        auto g = cancel->lock();
        g->kind = ChannelCancelState::Kind::Armed;
        g->cancel = channel->cancel;
    }
    // Audio chunks go through the first queue to the audio task, and its output through the second
    // to the sender task. The watch value starts as false, so readiness has to be signalled
    // explicitly.
    auto [audio_tx, audio_rx] = rt::mpsc::channel<AudioChunk>(kAudioQueueCapacity);
    auto [uplink_tx, uplink_rx] = rt::mpsc::channel<UplinkMsg>(kUplinkQueueCapacity);
    auto [ping_tx, ping_rx] = rt::mpsc::channel<PingRequest>(kPingQueueCapacity);
    auto [result_tx, result_rx] = rt::oneshot::channel<OnlineAsrResult>();
    auto [ready_tx, ready_rx] = rt::watch::channel<bool>(false);
    auto shared = std::make_shared<UplinkShared>();

    // Filled from cfg before cfg is moved into the connection arguments below.
    AudioTaskParams params;
    params.session_id = cfg.session_id;
    params.frame_bytes = uplink_codec::frame_bytes_for(cfg.sample_rate, cfg.channels, cfg.frame_ms);
    params.input_rate = input_sample_rate;
    params.input_channels = input_channels;
    params.target_rate = cfg.sample_rate;
    params.frame_ms = cfg.frame_ms;
    params.target_channels = cfg.channels;

    std::vector<rt::JoinHandle<void>> tasks;
    tasks.push_back(rt::spawn(
        audio_processing_task(std::move(params), std::move(audio_rx), std::move(uplink_tx), std::move(ready_rx), shared)));

    ConnArgs args;
    args.cfg = std::move(cfg);
    args.uplink_rx = std::move(uplink_rx);
    args.ping_tx = std::move(ping_tx);
    args.ping_rx = std::move(ping_rx);
    args.ready_tx = std::make_shared<rt::watch::Sender<bool>>(std::move(ready_tx));
    args.shared = shared;
    args.result_tx = std::move(result_tx);
    args.warm = std::move(warm);
    args.channel = std::move(channel);
    args.cancel = cancel;
    args.wait_for_channel = wait_for_channel;
    tasks.push_back(rt::spawn(connect_and_run(std::move(args))));

    // The caller feeds audio through audio_tx, while the handle holds the result receiver and both
    // tasks.
    return StartedSession{OnlineAsrHandle(std::move(result_rx), cancel, std::move(tasks), shared), std::move(audio_tx)};
}

asio::awaitable<StartedSession> start_session(OnlineAsrConfig cfg, std::uint32_t input_sample_rate,
                                              std::uint16_t input_channels, TransportWish wish) {
    // With the channel asked for, a warm socket is claimed only when the channel was not.
    std::optional<ChannelSession> chan;
    // This claim does not wait; waiting for a channel is left to connect_and_run.
    if (wish.channel) chan = channel::claim(cfg.session_id);

    std::optional<ClaimedWarmSession> warm;
    if (wish.warm_handle_id && !chan) {
        auto claiming = warm::claim_warm(*wish.warm_handle_id, std::move(wish.warm_claim));
        warm = co_await std::move(claiming);
        drop_unless_matching(warm, cfg);
    }
    // Both flags are read before warm is moved away, and after the match check, so a socket
    // dropped for other settings does not count as adopted.
    const bool warm_adopted = warm.has_value();
    const bool warm_server_ready = warm && warm->server_ready_at.has_value();

    StartedSession started;
    if (chan) {
        // Written before the tasks start, so that it precedes their events, and before cfg is
        // moved.
        emit_asr_session_started(cfg.session_id, nullptr);
        started = start_transport(std::move(cfg), input_sample_rate, input_channels, std::nullopt, std::move(chan),
                                  false);
    } else {
        // Waiting pays off only when a channel was asked for, no warm socket is in hand and a
        // channel is connecting or available. With a warm socket claimed, the session starts on it
        // at once.
        const bool wait = wish.channel && !warm && channel::connecting_or_available();
        started = start_transport(std::move(cfg), input_sample_rate, input_channels, std::move(warm), std::nullopt,
                                  wait);
    }
    started.warm_adopted = warm_adopted;
    started.warm_server_ready = warm_server_ready;
    co_return started;
}

}  // namespace kiv::online_asr
