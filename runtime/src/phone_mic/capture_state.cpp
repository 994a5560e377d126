/*
 * Implements the phases of one capture: reserved, started, bound to a session or cancelled, with a
 * bound capture's audio going from streaming through stopping to stopped, or to cancelled. Each
 * method checks the current phase and leaves it unchanged when the call does not fit, so late or
 * repeated messages do no harm. Nothing here locks or sends to the device; the returned outcomes
 * tell the caller what to send, emit or erase. Callers must serialise access.
 */
#include "phone_mic/capture_state.hpp"

namespace kiv::phone_mic::capture_state {

std::string_view start_reply_text(StartReply r) {
    switch (r) {
        case StartReply::Unavailable: return "phone_unavailable";
        case StartReply::Busy: return "phone_busy";
        case StartReply::MicDenied: return "phone_mic_denied";
        case StartReply::Cancelled: return "phone_cancelled";
        case StartReply::Stopped: return "phone_stopped";
        case StartReply::Waiting: return "waiting";
        case StartReply::Started: return "started";
    }
    // Reached only by a value outside the enumerators, which reads as unavailable.
    return "phone_unavailable";
}

namespace {
void set_reply(const ReplyTx& tx, StartReply v) {
    if (tx) tx->send(v);
}
}  // namespace

// Answers the waiting reservation and keeps its sender in the new phase, so that a cancel before
// binding can still replace `Started` with a failure. In any phase but `Reserved` this does
// nothing.
void Capture::acknowledge(Codec codec) {
    auto* r = std::get_if<Reserved>(&phase);
    if (!r) return;
    ReplyTx reply = std::move(r->reply);
    set_reply(reply, StartReply::Started);
    Started s;
    s.claim = Claim::Acknowledged;
    s.reply = std::move(reply);
    s.codec = codec;
    phase = std::move(s);
}

// The sink moves along into `Stopping`, so frames sent before the device acknowledges still reach
// the session. A second call finds no `Streaming` and returns nothing.
std::optional<rt::oneshot::Receiver<bool>> Capture::request_stop() {
    auto* b = std::get_if<Bound>(&phase);
    if (!b) return std::nullopt;
    auto* st = std::get_if<Streaming>(&b->audio);
    if (!st) return std::nullopt;
    auto [tx, rx] = rt::oneshot::channel<bool>();
    FrameSink sink = std::move(st->sink);
    b->audio = Stopping{std::move(tx), std::move(sink)};
    return std::move(rx);
}

StopOutcome Capture::device_stopped() {
    if (auto* s = std::get_if<Started>(&phase)) {
        if (s->stopped) return {};
        // Queued frames are kept for a later bind; only new ones are refused.
        s->stopped = true;
        return {StopOutcome::Unbound, {}};
    }
    if (auto* b = std::get_if<Bound>(&phase)) {
        if (std::holds_alternative<Streaming>(b->audio)) {
            b->audio = AudioStopped{};
            return {StopOutcome::Session, b->session_id};
        }
        if (auto* st = std::get_if<Stopping>(&b->audio)) {
            // Taken out first, because replacing the audio state destroys the `Stopping` that owns
            // it.
            rt::oneshot::Sender<bool> ack = std::move(st->ack);
            b->audio = AudioStopped{};
            ack.send(true);
            return {};
        }
    }
    return {};
}

// Refuses an unclaimed capture. Queued frames go to the sink oldest first, before live ones can
// follow. With three frames queued and the device already stopped, the sink gets those three and
// the result is `{true, true}`, with no sink kept.
BindResult Capture::bind(const std::string& session_id, FrameSink sink) {
    auto* s = std::get_if<Started>(&phase);
    if (!s || s->claim == Claim::Unclaimed) return {};
    while (!s->queue.empty()) {
        PhoneFrame f = std::move(s->queue.front());
        s->queue.pop_front();
        sink(std::move(f));
    }
    Codec codec = s->codec;
    if (s->stopped) {
        phase = Bound{AudioStopped{}, session_id, codec};
        return {true, true};
    }
    phase = Bound{Streaming{std::move(sink)}, session_id, codec};
    return {true, false};
}

// The outcome tells who was informed. Reserved and acknowledged captures pass `code` to their
// reservation; a claimed one has no reply channel, so its session finds out on binding. A bound
// capture can be cancelled even after its audio stopped, but only once.
CancelOutcome Capture::cancel(StartReply code) {
    if (auto* r = std::get_if<Reserved>(&phase)) {
        ReplyTx reply = std::move(r->reply);
        set_reply(reply, code);
        phase = CancelledPhase{};
        return {CancelOutcome::Replied, {}};
    }
    if (auto* s = std::get_if<Started>(&phase)) {
        Claim claim = s->claim;
        ReplyTx reply = std::move(s->reply);
        phase = CancelledPhase{};
        switch (claim) {
            case Claim::Unclaimed: return {CancelOutcome::DroppedUnclaimed, {}};
            case Claim::Claimed: return {CancelOutcome::DroppedClaimed, {}};
            case Claim::Acknowledged: set_reply(reply, code); return {CancelOutcome::Replied, {}};
        }
    }
    if (auto* b = std::get_if<Bound>(&phase)) {
        if (std::holds_alternative<AudioCancelled>(b->audio)) return {};
        b->audio = AudioCancelled{};  // drops the sink and a pending stop acknowledgement
        return {CancelOutcome::BoundSession, b->session_id};
    }
    return {};
}

void Capture::deliver(PhoneFrame frame) {
    if (auto* b = std::get_if<Bound>(&phase)) {
        if (auto* st = std::get_if<Streaming>(&b->audio)) {
            st->sink(std::move(frame));
        } else if (auto* sp = std::get_if<Stopping>(&b->audio)) {
            sp->sink(std::move(frame));
        }
        return;
    }
    if (auto* s = std::get_if<Started>(&phase)) {
        if (s->stopped) return;
        // At the limit the oldest frame makes room, so a long wait for a session loses the
        // beginning, not the latest speech.
        if (s->queue.size() >= kQueueLimit) s->queue.pop_front();
        s->queue.push_back(std::move(frame));
    }
}

bool Capture::in_progress() const {
    // A started capture counts even after the device stopped, since its queued frames still await
    // a session.
    if (std::holds_alternative<Reserved>(phase) || std::holds_alternative<Started>(phase)) return true;
    if (auto* b = std::get_if<Bound>(&phase))
        return std::holds_alternative<Streaming>(b->audio) || std::holds_alternative<Stopping>(b->audio);
    return false;
}

bool Capture::device_running() const {
    // The device may be about to start on the request, so it has to be told of a cancel.
    if (std::holds_alternative<Reserved>(phase)) return true;
    if (auto* s = std::get_if<Started>(&phase)) return !s->stopped;
    if (auto* b = std::get_if<Bound>(&phase))
        return std::holds_alternative<Streaming>(b->audio) || std::holds_alternative<Stopping>(b->audio);
    return false;
}

// Unlike `device_running`, false while reserved: no codec is known yet.
bool Capture::takes_audio() const {
    if (auto* s = std::get_if<Started>(&phase)) return !s->stopped;
    if (auto* b = std::get_if<Bound>(&phase))
        return std::holds_alternative<Streaming>(b->audio) || std::holds_alternative<Stopping>(b->audio);
    return false;
}

bool Capture::is_cancelled() const {
    if (std::holds_alternative<CancelledPhase>(phase)) return true;
    if (auto* b = std::get_if<Bound>(&phase)) return std::holds_alternative<AudioCancelled>(b->audio);
    return false;
}

// Points into the current phase, so it is valid only until the phase changes.
const Codec* Capture::codec() const {
    if (auto* s = std::get_if<Started>(&phase)) return &s->codec;
    if (auto* b = std::get_if<Bound>(&phase)) return &b->codec;
    return nullptr;
}

}  // namespace kiv::phone_mic::capture_state
