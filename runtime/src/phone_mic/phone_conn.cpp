// The phone protocol on one upgraded connection: hello, pairing or authentication, registration, the
// message loop with its pings and time-outs, and the closing.
#include "phone_mic/phone_conn.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "phone_mic/frame.hpp"
#include "phone_mic/messages.hpp"
#include "phone_mic/protocol.hpp"
#include "phone_mic/state.hpp"
#include "phone_mic/stop_watch.hpp"
#include "support/json_out.hpp"
#include "support/log.hpp"
#include "support/ws_connection.hpp"

namespace kiv::phone_mic::server {

namespace asio = boost::asio;
using json = nlohmann::json;

namespace {

// One item of the mailbox that run_phone waits on. The reader, the stop watch and the kick
// callback all post here, so the task has a single place to wait; data is filled for Text and
// Binary only.
struct LoopEvent {
    // Activity: a ping or pong before the connection keeps itself alive; Timeout: the read time-out.
    enum class Kind { Text, Binary, Activity, Timeout, Closed, Kick, Stop } kind = Kind::Closed;
    std::string data;
};

// Turns the connection's read side into events of the connection task; Closed comes last.
asio::awaitable<void> reader_task(ws::Incoming in, rt::mpsc::Sender<LoopEvent> tx) {
    using MK = ws::Message::Kind;
    for (;;) {
        std::optional<ws::Message> m = co_await in.recv();
        if (!m) break;
        switch (m->kind) {
            case MK::Text: tx.try_send(LoopEvent{LoopEvent::Kind::Text, std::move(m->data)}); break;
            case MK::Binary: tx.try_send(LoopEvent{LoopEvent::Kind::Binary, std::move(m->data)}); break;
            case MK::Ping:
            case MK::Pong: tx.try_send(LoopEvent{LoopEvent::Kind::Activity, {}}); break;
            case MK::Error:
                // Posted ahead of the final Closed, so the message loop sees the time-out first
                // and reports "timeout" rather than "disconnected".
                if (m->error_code == "timeout") tx.try_send(LoopEvent{LoopEvent::Kind::Timeout, {}});
                break;              // the end follows
            case MK::Close: break;  // the end follows
        }
    }
    tx.try_send(LoopEvent{LoopEvent::Kind::Closed, {}});
}

// Counts a running writer in `Shared::open_writers` for as long as it lives.
class OpenWriter {
public:
    explicit OpenWriter(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) { shared_->open_writers.fetch_add(1); }
    // The moved-from object is left with a null pointer and its destructor then subtracts nothing,
    // so moving the counter into the writer's coroutine still counts one writer once.
    OpenWriter(OpenWriter&& o) noexcept : shared_(std::move(o.shared_)) {}
    OpenWriter(const OpenWriter&) = delete;
    OpenWriter& operator=(const OpenWriter&) = delete;
    OpenWriter& operator=(OpenWriter&&) = delete;
    ~OpenWriter() {
        if (shared_) shared_->open_writers.fetch_sub(1);
    }

private:
    std::shared_ptr<Shared> shared_;
};

// The pings are the connection's own (its timer writes them without waking this task: an idle
// connection costs one timer wake-up and one write a period); the task writes the queue.
asio::awaitable<void> writer_task(std::shared_ptr<ws::WsConnection> conn, rt::mpsc::Receiver<Outbound> rx,
                                  Duration ping_interval, rt::oneshot::Sender<bool> done, [[maybe_unused]] OpenWriter open) {
    // The cast cuts an interval below a millisecond to zero, and the lower bound lifts it again:
    // 500 microseconds become 0 and then 1 ms.
    conn->start_pings(std::max(std::chrono::duration_cast<std::chrono::milliseconds>(ping_interval),
                               std::chrono::milliseconds(1)));  // the first ping at once
    for (;;) {
        std::optional<Outbound> item = co_await rx.recv();
        // The queue ends only when every sender is gone, after the items already queued were
        // written. No close code was asked for in that case, so the close frame carries none.
        if (!item) {  // no sending end left
            auto closed = conn->send(ws::Message::close_empty());
            co_await std::move(closed);
            break;
        }
        Outbound o = std::move(*item);
        // A Close item ends the writer, and whatever was queued behind it is not written. Senders
        // must therefore queue their last text before the close.
        if (o.kind == Outbound::Kind::Close) {
            auto closed = conn->send(ws::Message::close(o.code, {}));
            co_await std::move(closed);
            break;
        }
        auto sent = conn->send(ws::Message::text(std::move(o.text)));
        if (!co_await std::move(sent)) break;
    }
    // The receiving end is closed before the signal, so the queue is already shut when run_phone
    // wakes from its wait on done_rx.
    rx.close();
    done.send(true);
}

void queue_json(rt::mpsc::Sender<Outbound>& out, const json& msg) {
    out.try_send(Outbound{Outbound::Kind::Text, event_line_text(msg), 0});
}

// The error text goes first because the writer stops at the Close item. Nothing is sent here
// directly; the caller still has to leave its loop so that the closing steps run.
void fail_conn(rt::mpsc::Sender<Outbound>& out, const char* code, std::uint16_t close_code) {
    queue_json(out, json{{"code", code}, {"type", "error"}});
    out.try_send(Outbound{Outbound::Kind::Close, {}, close_code});
}

// A missing code and any code other than the two named ones count as Unavailable.
capture_state::StartReply capture_error_code(const std::optional<std::string>& code) {
    if (code && *code == "mic_denied") return capture_state::StartReply::MicDenied;
    if (code && *code == "busy") return capture_state::StartReply::Busy;
    return capture_state::StartReply::Unavailable;
}

// Handles one text message after registration. The connection id goes along with the device id so
// that the registry can tell this connection from another one of the same device. A malformed
// message or a second greeting is answered with bad_message but leaves the connection open,
// whereas during the handshake it would close it.
void handle_text(Shared& shared, const std::string& device_id, std::uint64_t conn_id, rt::mpsc::Sender<Outbound>& out,
                 std::string_view text) {
    using K = messages::PhoneMessage::Kind;
    auto m = messages::parse_message(text);
    switch (m.kind) {
        case K::BadMessage:
        case K::Greeting: queue_json(out, json{{"code", "bad_message"}, {"type", "error"}}); break;
        case K::Error: log_area("phone-mic", "device {} reported error {}", device_id, m.code.value_or("?")); break;
        case K::Availability: shared.on_availability(device_id, conn_id, m.available, m.reason); break;
        case K::Start: shared.on_start(device_id, conn_id, m.capture_id, m.codec); break;
        // Answered from here alone: the registry is not told, so no capture begins.
        case K::StartInvalid:
            queue_json(out, json{{"captureId", m.capture_id}, {"code", "start_failed"}, {"type", "capture_error"}});
            break;
        case K::Stop: shared.on_stop(device_id, conn_id, m.capture_id); break;
        case K::Cancel: shared.on_cancel(device_id, conn_id, m.capture_id, m.reason); break;
        case K::CaptureError: {
            // The lock is held over both the check and the cancel, so the device's connection
            // cannot be replaced between them and a stale connection cannot cancel a capture of
            // its successor.
            auto in = shared.lock();
            if (conn_with_id(*in, device_id, conn_id))
                shared.cancel_with_error(*in, device_id, m.capture_id, std::nullopt, capture_error_code(m.code));
            break;
        }
    }
}

}  // namespace

// Runs as one task that reads its mailbox and writes through the outbound queue. Each refusal in
// the handshake queues its answer and breaks out of the do block, so every path reaches the same
// closing steps, which let the writer finish before the connection is dropped.
asio::awaitable<void> run_phone(std::shared_ptr<ws::WsConnection> conn, std::shared_ptr<Shared> shared,
                                rt::watch::Receiver<bool> stop, std::string peer, std::function<void()> on_ready) {
    using Clock = std::chrono::steady_clock;
    using K = LoopEvent::Kind;
    auto strand = co_await asio::this_coro::executor;
    const Options& opt = shared->options;

    // 1. Writer, outbound queue, mailbox of this task.
    auto [out, out_rx] = rt::mpsc::unbounded_channel<Outbound>();
    auto [done_tx, done_rx] = rt::oneshot::channel<bool>();
    // OpenWriter is built in this call, so the writer is counted before its coroutine first runs.
    asio::co_spawn(strand, writer_task(conn, std::move(out_rx), opt.ping_interval, std::move(done_tx), OpenWriter(shared)),
                   asio::detached);
    auto [mail_tx, mailbox] = rt::mpsc::unbounded_channel<LoopEvent>();
    // The reader gets its own copy of the sender. mail_tx stays alive in this function, so the
    // mailbox does not end by itself when the reader stops; the Closed event is what tells the
    // task.
    asio::co_spawn(strand, reader_task(conn->take_incoming(), mail_tx), asio::detached);
    // Set once Closed has been taken from the mailbox. It comes only once, so the closing steps
    // must not wait for it again.
    bool reader_done = false;
    std::optional<std::string> device_id;
    std::uint64_t conn_id = 0;
    {
        auto stop_tx = mail_tx;
        StopWatch stop_watch(strand, stop, [stop_tx]() mutable { stop_tx.try_send(LoopEvent{K::Stop, {}}); });

        do {
            // 2. Blocked address.
            if (shared->is_rate_limited(peer)) {
                // Refused before the hello. try_pair and try_auth check again, because failures on
                // other connections can block the address while this handshake is under way.
                fail_conn(out, "rate_limited", 4429);
                break;
            }
            // 3. Hello.
            std::string nonce = protocol::b64_encode(protocol::random_bytes(32));
            // The nonce is new for every connection and is handed to try_auth below, so a MAC
            // computed for one connection does not verify on another.
            queue_json(out, shared->hello(nonce));
            // 4. First message; pings and pongs do not renew the time-out.
            auto deadline = Clock::now() + opt.handshake_timeout;
            std::optional<LoopEvent> first;
            bool timed_out = false;
            for (;;) {
                auto now = Clock::now();
                if (now >= deadline) {
                    timed_out = true;
                    break;
                }
                // Each wait gets only the time left: with a 5 s limit and a ping after 3 s, the
                // next wait lasts 2 s. The outer optional is empty on a time-out, the inner one
                // when the mailbox has ended.
                auto ev = co_await rt::with_timeout(deadline - now, mailbox.recv());
                if (!ev) {
                    timed_out = true;
                    break;
                }
                if (!*ev) break;
                if ((*ev)->kind == K::Activity) continue;
                first = std::move(**ev);
                break;
            }
            if (timed_out) {
                out.try_send(Outbound{Outbound::Kind::Close, {}, 4400});
                break;
            }
            if (!first) break;
            // The connection is not registered yet, so nobody else can queue its close; this task
            // has to do it. In the message loop the kick has already done so.
            if (first->kind == K::Stop) {
                out.try_send(Outbound{Outbound::Kind::Close, {}, 1001});
                break;
            }
            // Noted before the refusal below, which Closed reaches as well, like Binary and every
            // other kind that is not Text.
            if (first->kind == K::Closed) reader_done = true;
            if (first->kind != K::Text) {
                fail_conn(out, "bad_message", 4400);
                break;
            }
            // 5-7. Judge the message, pair or authenticate.
            auto m = messages::judge_first(first->data);
            using FK = messages::FirstMessage::Kind;
            if (m.kind == FK::UnsupportedVersion) {
                fail_conn(out, "unsupported_version", 4426);
                break;
            }
            if (m.kind == FK::BadMessage) {
                fail_conn(out, "bad_message", 4400);
                break;
            }
            // The answers are collected and handed to register_conn instead of being queued here.
            // If registration is refused, the phone is sent device_revoked and this function
            // queues neither paired nor ready.
            std::vector<json> replies;
            std::string id;
            if (m.kind == FK::Pair) {
                auto paired = shared->try_pair(peer, m.code, m.device_name, m.device_model);
                if (!paired) {
                    // A wrong and an expired code share close code 4401; the error text sent
                    // before it tells them apart.
                    fail_conn(out, paired.error().c_str(), paired.error() == "rate_limited" ? 4429 : 4401);
                    break;
                }
                id = paired->device_id;
                replies.push_back(json{{"type", "paired"}, {"deviceId", id}, {"deviceKey", protocol::b64_encode(paired->key)}});
                // try_pair has released its own lock by now. This one ends with the branch, before
                // register_conn is called, and no co_await happens while it is held.
                auto in = shared->lock();
                replies.push_back(json{{"type", "ready"}, {"deviceName", m.device_name},
                                       {"revokedWatchIds", shared->revoked_watch_ids(*in)}});
            } else {
                auto name = shared->try_auth(peer, m.device_id, nonce, m.mac);
                if (!name) {
                    const std::string& code = name.error();
                    // Three outcomes: 4429 for a blocked address, 4403 for a revoked device and
                    // 4401 for a failed authentication.
                    fail_conn(out, code.c_str(), code == "rate_limited" ? 4429 : code == "device_revoked" ? 4403 : 4401);
                    break;
                }
                id = m.device_id;
                auto in = shared->lock();
                replies.push_back(json{{"type", "ready"}, {"deviceName", *name},
                                       {"revokedWatchIds", shared->revoked_watch_ids(*in)}});
            }
            // 8. Registration.
            auto kick_tx = mail_tx;
            auto registered = shared->register_conn(id, out, [kick_tx]() mutable { kick_tx.try_send(LoopEvent{K::Kick, {}}); },
                                                    std::move(replies));
            // Catches a device that passed authentication but was revoked before its connection
            // could be registered.
            if (!registered) {
                fail_conn(out, "device_revoked", 4403);
                break;
            }
            device_id = id;
            conn_id = *registered;
            if (on_ready) on_ready();
            // Until this point the connection's earlier read limit applied; the limit for protocol
            // messages comes in only for a registered phone.
            conn->set_read_limit(messages::kMessageMax);
            log_area("phone-mic", "device {} ready from {}", id, peer);

            // 9. Message loop. The read time-out is kept by the connection (every frame read, pongs
            // included, starts it afresh) and arrives as an event.
            conn->watch_silence(std::max(std::chrono::duration_cast<std::chrono::milliseconds>(opt.read_timeout),
                                         std::chrono::milliseconds(1)));
            // Both live outside the loop, so decode_frame finds its decoder and its count of
            // undecodable frames again at the next binary message.
            DecoderSlot slot;
            std::uint64_t undecodable = 0;
            for (;;) {
                auto ev = co_await mailbox.recv();
                if (!ev) break;
                LoopEvent e = std::move(*ev);
                // reader_done stays false here: the reader has yet to post Closed, and the closing
                // steps wait for it.
                if (e.kind == K::Timeout) {
                    shared->connection_closed(id, conn_id, "timeout");
                    break;
                }
                if (e.kind == K::Text) {
                    handle_text(*shared, id, conn_id, out, e.data);
                } else if (e.kind == K::Binary) {
                    auto cap = shared->streaming_capture(id, conn_id);
                    // Audio that arrives while no capture is streaming on this connection is
                    // dropped without an answer, and the connection goes on.
                    if (!cap) continue;
                    PhoneFrame frame = decode_frame(cap->second, protocol::as_bytes(e.data), cap->first, slot, undecodable);
                    // The ids are passed once more because this task holds no lock between the
                    // lookup and the delivery, and the capture may have ended while the frame was
                    // decoded.
                    shared->deliver_frame(id, conn_id, cap->first, std::move(frame));
                } else if (e.kind == K::Activity) {
                    continue;
                } else if (e.kind == K::Closed) {
                    reader_done = true;
                    shared->connection_closed(id, conn_id, "disconnected");
                    break;
                } else {
                    break;  // kicked (the kicker queued the close) or stopped (the stop path kicks)
                }
            }
        } while (false);
        // Every break above ends up here, so the watch on the stop signal is cancelled whichever
        // way the protocol ended.
        stop_watch.cancel();
    }

    // Closing.
    { auto released = std::move(out); }  // this task's sending end of the outbound queue
    // Waits up to a second for the writer. This task's sender had to go first: after a time-out or
    // a disconnect it may have queued no close, and the writer would keep waiting for more items.
    co_await rt::with_timeout(std::chrono::seconds(1), done_rx.recv());
    auto drain_until = Clock::now() + std::chrono::seconds(1);
    // Throws away what is still in the mailbox until the reader reports the end, for one more
    // second at most. Both waits together hold the closing to about two seconds.
    while (!reader_done) {
        auto now = Clock::now();
        if (now >= drain_until) break;
        auto ev = co_await rt::with_timeout(drain_until - now, mailbox.recv());
        if (!ev) break;
        if (!*ev || (*ev)->kind == K::Closed) reader_done = true;
    }
    // The reader has not ended in time, so the connection is cut instead of waiting longer for an
    // orderly close.
    if (!reader_done) conn->abort();
}

}  // namespace kiv::phone_mic::server
