/*
 * Keeps the registry's side of a microphone capture: messages from a device and calls from a
 * dictation session both change the one `Capture` in that device's connection slot. A capture
 * begins either with a device's own start, which a session then claims, or with a desktop request
 * that the device answers with a start. From there the session goes through `reserve_capture`,
 * `bind` and `finish`, and dropping a handle earlier cancels. State is touched under the registry
 * lock, which is released before waiting, so the connection and the capture id are looked up again
 * afterwards. The `captures` table maps a capture id to its device so that session phases find
 * their way back.
 */
#include "phone_mic/capture.hpp"

#include <algorithm>

#include "phone_mic/protocol.hpp"
#include "phone_mic/state.hpp"
#include "support/uuid.hpp"
#include "support/display.hpp"
#include "support/log.hpp"

namespace kiv::phone_mic {

using json = nlohmann::json;
using namespace capture_state;

namespace {

json capture_msg(const char* type, const std::string& capture_id) {
    return json{{"type", type}, {"captureId", capture_id}};
}

// Does nothing for a connection whose `watch()` yields null, so callers need not ask first.
void remember_cancelled(Conn& c, const std::string& capture_id) {
    if (auto* w = c.watch()) w->remember_capture(capture_id, ReceiptKind::Cancelled);
}

// Replacing a finished capture also forgets its entry in the captures table.
void forget_replaced(Inner& in, Conn& c) {
    // Must run before the slot is overwritten, since the id to erase is read from the capture
    // still in it.
    if (c.capture) in.captures.erase(c.capture->id);
}

// Takes its arguments by value because the coroutine outlives the call that spawned it. The
// connection id ties the timer to one connection: after a reconnect the lookup fails and the newer
// connection's capture is left alone.
boost::asio::awaitable<void> bind_timeout_task(std::shared_ptr<Shared> shared, std::string device_id,
                                               std::string capture_id, std::uint64_t conn_id) {
    co_await rt::sleep(shared->options.bind_timeout);
    auto in = shared->lock();
    Conn* c = conn_with_id(*in, device_id, conn_id);
    if (!c || !c->capture || c->capture->id != capture_id) co_return;
    // Only a started capture that no session has claimed times out. One that was claimed, bound or
    // cancelled during the sleep has its own way of ending.
    auto* s = std::get_if<Started>(&c->capture->phase);
    if (!s || s->claim != Claim::Unclaimed) co_return;
    c->capture.reset();
    remember_cancelled(*c, capture_id);
    c->send(json{{"type", "capture_error"}, {"captureId", capture_id}, {"code", "start_failed"}});
    in->captures.erase(capture_id);
    shared->emit(json{{"event", "phone-mic-capture-lost"}, {"captureId", capture_id}, {"deviceId", device_id},
                      {"reason", "start_timeout"}});
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Device side

void Shared::spawn_bind_timeout(const std::string& device_id, const std::string& capture_id, std::uint64_t conn_id) {
    // `shared_from_this` keeps the registry alive until the sleeping task has run.
    rt::spawn_detached(bind_timeout_task(shared_from_this(), device_id, capture_id, conn_id), "phone-mic bind timeout");
}

// Handles a device's start. The device must have a connection, as `at` throws otherwise;
// `on_start` checks this under the same lock.
std::optional<StartRejection> Shared::start_locked(Inner& in, const std::string& device_id,
                                                   const std::string& capture_id, Codec codec) {
    Conn& c = in.conns.at(device_id);
    // The same id again is either the answer to a desktop request or a repeated start.
    // `acknowledge` acts on the first and ignores the second, so a repeat neither restarts the
    // capture nor emits a second event. If the capture was cancelled meanwhile, the device is told
    // to stop.
    if (c.capture && c.capture->id == capture_id) {
        if (c.capture->is_cancelled()) {
            c.send(capture_msg("capture_cancel", capture_id));
            return StartRejection::Cancelled;
        }
        c.capture->acknowledge(codec);
        return std::nullopt;
    }
    // A different id cannot displace a capture in progress; the running one goes on untouched. A
    // capture whose audio has ended or was cancelled does not count and is replaced below.
    if (c.capture && c.capture->in_progress()) {
        c.send(json{{"type", "capture_error"}, {"captureId", capture_id}, {"code", "session_busy"}});
        return StartRejection::Busy;
    }
    forget_replaced(in, c);
    Started s;
    s.codec = codec;
    c.capture = Capture{std::move(s), capture_id, Origin::Device};
    in.captures[capture_id] = device_id;
    emit(json{{"event", "phone-mic-capture-start"}, {"captureId", capture_id}, {"deviceId", device_id}});
    spawn_bind_timeout(device_id, capture_id, c.id);
    return std::nullopt;
}

// Emits an event only when the stop is news. A stop that answers `finish` wakes that waiter inside
// `device_stopped` and yields `Nothing`, as does a repeated one. Before binding, the event carries
// no `sessionId`.
void Shared::stop_locked(Inner& in, const std::string& device_id, const std::string& capture_id) {
    Conn& c = in.conns.at(device_id);
    if (!c.capture || c.capture->id != capture_id) return;
    StopOutcome o = c.capture->device_stopped();
    if (o.kind == StopOutcome::Nothing) return;
    json ev{{"event", "phone-mic-capture-stop"}, {"captureId", capture_id}, {"deviceId", device_id}};
    if (o.kind == StopOutcome::Session) ev["sessionId"] = o.session_id;
    emit(ev);
}

// Turns the device's reason into the reply a waiting reservation receives. For example "hidden"
// becomes `Stopped`, while an absent or unlisted reason stays `Cancelled`. The original text is
// still passed on for the event.
void Shared::cancel_locked(Inner& in, const std::string& device_id, const std::string& capture_id,
                           const std::optional<std::string>& reason) {
    StartReply code = StartReply::Cancelled;
    if (reason) {
        if (*reason == "busy")
            code = StartReply::Busy;
        else if (*reason == "hidden" || *reason == "background")
            code = StartReply::Stopped;
        else if (*reason == "mic_denied")
            code = StartReply::MicDenied;
        else if (*reason == "unavailable")
            code = StartReply::Unavailable;
    }
    cancel_with_error(in, device_id, capture_id, reason, code);
}

void Shared::cancel_with_error(Inner& in, const std::string& device_id, const std::string& capture_id,
                               const std::optional<std::string>& reason, StartReply code) {
    Conn& c = in.conns.at(device_id);
    // A cancel can arrive for a capture that is not in the slot; on a watch its id is still
    // remembered.
    if (!c.capture || c.capture->id != capture_id) {
        remember_cancelled(c, capture_id);
        return;
    }
    CancelOutcome o = c.capture->cancel(code);
    remember_cancelled(c, capture_id);
    auto event = [&](std::optional<std::string> session) {
        json ev{{"event", "phone-mic-capture-cancel"}, {"captureId", capture_id}, {"deviceId", device_id}};
        if (reason) ev["reason"] = *reason;
        if (session) ev["sessionId"] = *session;
        emit(ev);
    };
    // The outcome decides who cleans up. `Replied` leaves the cancelled capture in the slot, so a
    // late start with its id is answered with `capture_cancel`. An unclaimed capture has no
    // session, so its slot is cleared here. A claimed one stays until its reservation fails to
    // bind and drops it. A bound one keeps its table entry too, so the session's last phase can
    // still be forwarded.
    switch (o.kind) {
        case CancelOutcome::Nothing: break;
        case CancelOutcome::Replied: in.captures.erase(capture_id); break;
        case CancelOutcome::DroppedUnclaimed:
            c.capture.reset();
            in.captures.erase(capture_id);
            event(std::nullopt);
            break;
        case CancelOutcome::DroppedClaimed: event(std::nullopt); break;
        case CancelOutcome::BoundSession: event(o.session_id); break;
    }
}

void Shared::on_start(const std::string& device_id, std::uint64_t conn_id, const std::string& capture_id, Codec codec) {
    auto in = lock();
    // The connection id check discards messages from a connection that has since been replaced.
    if (conn_with_id(*in, device_id, conn_id)) start_locked(*in, device_id, capture_id, codec);
}

void Shared::on_stop(const std::string& device_id, std::uint64_t conn_id, const std::string& capture_id) {
    auto in = lock();
    if (conn_with_id(*in, device_id, conn_id)) stop_locked(*in, device_id, capture_id);
}

void Shared::on_cancel(const std::string& device_id, std::uint64_t conn_id, const std::string& capture_id,
                       const std::optional<std::string>& reason) {
    auto in = lock();
    if (conn_with_id(*in, device_id, conn_id)) cancel_locked(*in, device_id, capture_id, reason);
}

std::optional<std::pair<std::string, Codec>> Shared::streaming_capture(const std::string& device_id,
                                                                       std::uint64_t conn_id) {
    auto in = lock();
    Conn* c = conn_with_id(*in, device_id, conn_id);
    if (!c || !c->capture || !c->capture->takes_audio()) return std::nullopt;
    // Dereferencing `codec()` is valid here: `takes_audio` is true only in the started and bound
    // phases, and both have a codec.
    return std::make_pair(c->capture->id, *c->capture->codec());
}

// The id check drops frames of a capture that has left the slot. Once bound, the sink runs inside
// this call with the lock held, so a slow sink delays everything else that needs the registry.
void Shared::deliver_frame(const std::string& device_id, std::uint64_t conn_id, const std::string& capture_id,
                           PhoneFrame frame) {
    auto in = lock();
    Conn* c = conn_with_id(*in, device_id, conn_id);
    if (!c || !c->capture || c->capture->id != capture_id) return;
    c->capture->deliver(std::move(frame));
}

// Returns false when the capture has no route to a device; a table entry whose device is no longer
// connected is removed on the way.
bool Shared::forward_session_state(const std::string& capture_id, const std::string& phase,
                                   const std::optional<std::string>& code) {
    auto in = lock();
    auto it = in->captures.find(capture_id);
    if (it == in->captures.end()) return false;
    std::string device_id = it->second;
    auto cit = in->conns.find(device_id);
    if (cit == in->conns.end()) {
        in->captures.erase(it);
        return false;
    }
    Conn& c = cit->second;
    bool holds = c.capture && c.capture->id == capture_id;
    // An error before binding goes out as `capture_error`, with "start_failed" when no code is
    // given. After binding, or when the slot holds another capture, the device gets an ordinary
    // `session_state`.
    if (phase == "error" && holds && !std::holds_alternative<Bound>(c.capture->phase)) {
        c.send(json{{"type", "capture_error"}, {"captureId", capture_id}, {"code", code.value_or("start_failed")}});
    } else {
        json msg{{"type", "session_state"}, {"captureId", capture_id}, {"phase", phase}};
        if (code) msg["code"] = *code;
        c.send(std::move(msg));
    }
    // These three phases end the capture: the id is remembered, the slot cleared if it still holds
    // this capture, and the route erased. An "error" with code "session_busy" is remembered as
    // `SessionBusy`, every other ending as `Cancelled`.
    if (phase == "done" || phase == "error" || phase == "cancelled") {
        if (auto* w = c.watch())
            w->remember_capture(capture_id, code && *code == "session_busy" ? ReceiptKind::SessionBusy
                                                                             : ReceiptKind::Cancelled);
        if (holds) c.capture.reset();
        in->captures.erase(capture_id);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------
// Session side

boost::asio::awaitable<std::expected<Reservation, StartReply>> PhoneMic::reserve_capture(
    std::string device_id, std::optional<std::string> phone_capture_id) const {
    std::shared_ptr<Shared> shared = shared_;
    // Adopts a capture the device has already started. Setting the claim under the lock makes the
    // bind timeout leave it alone and makes a second session asking for the same id fail with
    // `Unavailable`.
    if (phone_capture_id) {
        auto in = shared->lock();
        auto it = in->conns.find(device_id);
        if (it == in->conns.end() || !it->second.capture || it->second.capture->id != *phone_capture_id)
            co_return std::unexpected(StartReply::Unavailable);
        auto* s = std::get_if<Started>(&it->second.capture->phase);
        if (!s || s->claim != Claim::Unclaimed) co_return std::unexpected(StartReply::Unavailable);
        s->claim = Claim::Claimed;
        co_return Reservation(shared, device_id, it->second.id, *phone_capture_id, Reservation::State::Adopted);
    }

    std::string capture_id = kiv::uuid_v4();
    // The channel starts at `Waiting`, so the wait below ends only on a real answer.
    auto [tx, rx] = rt::watch::channel<StartReply>(StartReply::Waiting);
    ReplyTx reply = std::make_shared<rt::watch::Sender<StartReply>>(std::move(tx));
    std::uint64_t conn_id = 0;
    Duration limit{};
    {
        // This scope releases the lock before the wait. The device's start arrives through
        // `on_start`, which needs the same lock to deliver the reply.
        auto in = shared->lock();
        auto it = in->conns.find(device_id);
        if (it == in->conns.end()) co_return std::unexpected(StartReply::Unavailable);
        Conn& c = it->second;
        if (auto* w = c.watch(); w && w->grant_expired(shared->now())) co_return std::unexpected(StartReply::Unavailable);
        if (!c.availability.available) {
            const auto& r = c.availability.reason;
            if (r && *r == "busy") co_return std::unexpected(StartReply::Busy);
            if (r && *r == "mic_denied") co_return std::unexpected(StartReply::MicDenied);
            co_return std::unexpected(StartReply::Unavailable);
        }
        // The capture in the slot blocks a new request only while in progress; one that is merely
        // being transcribed is replaced.
        if (c.capture && c.capture->in_progress()) co_return std::unexpected(StartReply::Busy);
        forget_replaced(*in, c);
        c.capture = Capture{Reserved{reply}, capture_id, Origin::Desktop};
        reply.reset();  // the slot holds the only sending end
        c.send(capture_msg("capture_request", capture_id));
        in->captures[capture_id] = device_id;
        limit = c.is_watch() ? shared->options.watch_start_timeout : shared->options.phone_start_timeout;
        conn_id = c.id;
    }
    // Built before waiting so that each failing exit below runs its destructor, which cancels the
    // request on the device.
    Reservation res(shared, device_id, conn_id, capture_id, Reservation::State::Requested, rx);
    auto not_waiting = [](const StartReply& v) { return v != StartReply::Waiting; };
    auto wait = rx.wait_for(not_waiting);
    auto answer = co_await rt::with_timeout(limit, std::move(wait));
    // An empty outer value is the timeout, an empty inner one a wait that ended without an answer.
    if (!answer || !*answer) co_return std::unexpected(StartReply::Unavailable);  // `res` cancels the capture
    StartReply got = **answer;
    if (got == StartReply::Started) co_return std::move(res);
    co_return std::unexpected(is_failure(got) ? got : StartReply::Unavailable);
}

namespace capture {

Reservation::Reservation(std::shared_ptr<Shared> shared, std::string device_id, std::uint64_t conn_id,
                         std::string capture_id, State state, std::optional<ReplyRx> reply)
    : shared_(std::move(shared)),
      device_id_(std::move(device_id)),
      conn_id_(conn_id),
      capture_id_(std::move(capture_id)),
      state_(state),
      reply_(std::move(reply)) {}

Reservation::Reservation(Reservation&& o) noexcept
    : shared_(std::move(o.shared_)),
      device_id_(std::move(o.device_id_)),
      conn_id_(o.conn_id_),
      capture_id_(std::move(o.capture_id_)),
      state_(o.state_),
      reply_(std::move(o.reply_)) {
    // The moved-from object must be `Consumed`: its destructor would otherwise cancel the capture
    // just handed over. When adopting, it is also destroyed while the lock is still held, and
    // `drop` would try to take that lock again.
    o.state_ = State::Consumed;
}

Reservation::~Reservation() { drop(); }

// Cancels a reservation that was never bound. The state is set first, so a second call does
// nothing.
void Reservation::drop() {
    if (state_ == State::Consumed || !shared_) return;
    State was = state_;
    state_ = State::Consumed;
    auto in = shared_->lock();
    Conn* c = conn_with_id(*in, device_id_, conn_id_);
    if (!c) return;
    // The slot holds another capture or none, so only the route of this one is removed.
    if (!c->capture || c->capture->id != capture_id_) {
        in->captures.erase(capture_id_);
        return;
    }
    // An adopted capture was started by the device, which is told that the start failed unless the
    // capture was already cancelled. The slot is freed at once.
    if (was == State::Adopted) {
        bool cancelled = c->capture->is_cancelled();
        c->capture.reset();
        if (!cancelled) c->send(json{{"type", "capture_error"}, {"captureId", capture_id_}, {"code", "start_failed"}});
    } else {
        // Read before `cancel`, which changes the phase and would make the answer false. A request
        // not yet answered counts as running, so a device that was too slow still gets
        // `capture_cancel`.
        bool running = c->capture->device_running();
        c->capture->cancel(StartReply::Unavailable);
        if (running) c->send(capture_msg("capture_cancel", capture_id_));
    }
    remember_cancelled(*c, capture_id_);
    in->captures.erase(capture_id_);
}

// On failure the state is not `Consumed`, so the destructor still cleans up; it takes the lock
// after this function has released it.
std::expected<PhoneCapture, StartReply> Reservation::bind(const std::string& session_id, FrameSink sink) && {
    if (state_ == State::Consumed || !shared_) return std::unexpected(StartReply::Unavailable);
    auto in = shared_->lock();
    // The reply channel outlives the acknowledgement, so a cancel between the device's start and
    // this call is reported with its own reason, such as `Busy`, instead of a plain `Unavailable`.
    if (state_ == State::Requested && reply_) {
        StartReply v = reply_->borrow();
        if (is_failure(v)) return std::unexpected(v);
    }
    Conn* c = conn_with_id(*in, device_id_, conn_id_);
    if (!c || !c->capture || c->capture->id != capture_id_) return std::unexpected(StartReply::Unavailable);
    BindResult r = c->capture->bind(session_id, std::move(sink));
    if (!r.bound) return std::unexpected(StartReply::Unavailable);
    // From here on the capture belongs to the returned `PhoneCapture`, and dropping the
    // reservation must not cancel it.
    reply_.reset();
    state_ = State::Consumed;
    // Only a capture the device began itself is waiting to hear that a session took it.
    if (c->capture->origin == Origin::Device) c->send(capture_msg("started", capture_id_));
    c->send(json{{"type", "session_state"}, {"captureId", capture_id_}, {"phase", "recording"}});
    // The device stopped before binding, when the stop event had no session to name. It is emitted
    // again with the `sessionId` so that the session learns of it.
    if (r.already_stopped)
        shared_->emit(json{{"event", "phone-mic-capture-stop"}, {"captureId", capture_id_}, {"deviceId", device_id_},
                           {"sessionId", session_id}});
    return PhoneCapture(shared_, device_id_, capture_id_, conn_id_, c->is_watch());
}

}  // namespace capture

// ---------------------------------------------------------------------------------------------------
// PhoneCapture

PhoneCapture::PhoneCapture(std::shared_ptr<Shared> shared, std::string device_id, std::string capture_id,
                           std::uint64_t conn_id, bool watch)
    : shared_(std::move(shared)),
      device_id_(std::move(device_id)),
      capture_id_(std::move(capture_id)),
      conn_id_(conn_id),
      watch_(watch) {}

PhoneCapture::PhoneCapture(PhoneCapture&& o) noexcept
    : shared_(std::move(o.shared_)),
      device_id_(std::move(o.device_id_)),
      capture_id_(std::move(o.capture_id_)),
      conn_id_(o.conn_id_),
      done_(o.done_),
      watch_(o.watch_) {
    // Keeps the moved-from object's destructor from cancelling. In `bind` that temporary dies with
    // the lock held, and `cancel_inner` must return before locking.
    o.done_ = true;
}

PhoneCapture::~PhoneCapture() { cancel_inner(); }

boost::asio::awaitable<void> PhoneCapture::finish(std::chrono::steady_clock::duration timeout) {
    if (done_ || !shared_) co_return;
    std::shared_ptr<Shared> shared = shared_;
    Duration limit = timeout;
    // Raises a short limit on a watch: 1000 ms becomes 2500 ms, while 4000 ms stays.
    if (watch_) limit = std::max<Duration>(limit, std::chrono::milliseconds(2500));
    std::optional<rt::oneshot::Receiver<bool>> ack;
    {
        auto in = shared->lock();
        Conn* c = conn_with_id(*in, device_id_, conn_id_);
        if (c && c->capture && c->capture->id == capture_id_) {
            // Gives a receiver only while audio is streaming. If the device has already stopped,
            // no request is sent and the wait is skipped.
            ack = c->capture->request_stop();
            if (ack) c->send(capture_msg("capture_stop", capture_id_));
        }
    }
    if (ack) {
        // Waits without the lock, because the acknowledgement comes in through `on_stop`. A
        // timeout is only logged, and the steps below run either way.
        auto got = co_await rt::with_timeout(limit, ack->recv());
        if (!got)
            log_area("phone-mic", "capture {} stop not acknowledged within {}", capture_id_,
                     fmt_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(limit)));
    }
    {
        auto in = shared->lock();
        Conn* c = conn_with_id(*in, device_id_, conn_id_);
        if (c && c->capture && c->capture->id == capture_id_) {
            // The capture may have been cancelled during the wait, and then it stays so. Otherwise
            // the sink is dropped here, so frames arriving after a missed acknowledgement are
            // discarded. Slot and route remain for the later "done" or "error".
            if (auto* b = std::get_if<Bound>(&c->capture->phase); b && !std::holds_alternative<AudioCancelled>(b->audio)) {
                b->audio = AudioStopped{};
                remember_cancelled(*c, capture_id_);
                c->send(json{{"type", "session_state"}, {"captureId", capture_id_}, {"phase", "transcribing"}});
            }
        }
        // Set even when the capture has gone, so that the destructor does not cancel a finished
        // one.
        done_ = true;
    }
}

void PhoneCapture::cancel_inner() {
    if (done_) return;
    done_ = true;
    if (!shared_) return;
    auto in = shared_->lock();
    Conn* c = conn_with_id(*in, device_id_, conn_id_);
    if (!c) return;
    if (!c->capture || c->capture->id != capture_id_) {
        in->captures.erase(capture_id_);
        return;
    }
    // Moved out so the slot can be cleared first while `device_running` can still be asked. A
    // device that has already stopped gets only the "cancelled" phase, without `capture_cancel`.
    Capture cap = std::move(*c->capture);
    c->capture.reset();
    remember_cancelled(*c, capture_id_);
    if (cap.device_running()) c->send(capture_msg("capture_cancel", capture_id_));
    c->send(json{{"type", "session_state"}, {"captureId", capture_id_}, {"phase", "cancelled"}});
    in->captures.erase(capture_id_);
}

}  // namespace kiv::phone_mic
