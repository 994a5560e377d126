// The watch capture upload: numbered audio chunks put back in order and delivered to the capture, the
// acknowledgement of a capture the desktop requested, and the watch's cancellation. Each request runs
// under the registry lock from the token check to the reply and awaits nothing.
#include "phone_mic/watch_internal.hpp"
#include "phone_mic/watch_wire.hpp"

namespace kiv::phone_mic::watch {

using json = nlohmann::json;
using namespace capture_state;

namespace {

// Chunks of a new capture must begin within its first 64.
constexpr std::uint32_t kFirstWindow = 64;

// The second member of Reply stays null here, as in each reply this file builds.
Reply refuse(const ApiError& e) { return Reply{e.response(), nullptr}; }
Reply refuse(std::uint16_t status, std::string_view code) { return refuse(ApiError::make(status, std::string(code))); }

// The reply to an accepted or repeated chunk. A watch whose earlier reply was lost learns from
// nextExpectedSeq where to go on.
Reply progress(std::uint32_t next_expected, bool completed) {
    return Reply{json_reply(200, json{{"completed", completed}, {"nextExpectedSeq", next_expected}, {"ok", true}}),
                 nullptr};
}

// The 409 code for a capture that is already over. The return after the switch covers a value
// outside the three enumerators.
const char* receipt_code(ReceiptKind kind) {
    switch (kind) {
        case ReceiptKind::Completed: return "capture_completed";
        case ReceiptKind::Cancelled: return "capture_cancelled";
        case ReceiptKind::SessionBusy: return "session_busy";
    }
    return "capture_cancelled";
}

// ChunkHeaders holds views, so the request must stay alive until parse_chunk has read them.
ChunkHeaders chunk_headers(const http::Request& request) {
    return ChunkHeaders{request.header("x-seq"), request.header("x-final"), request.header("x-codec"),
                        request.header("x-origin")};
}

}  // namespace

// Takes the request by value so that its body can move into the chunk. Finished captures and
// repeated chunks are answered first, then the capture is matched or started, and only then is the
// chunk queued and delivered.
Reply upload_chunk(Shared& shared, http::Request request, const std::string& capture_id) {
    auto in = shared.lock();
    auto who = authorize(shared, *in, request);
    if (!who) return refuse(who.error());
    if (!valid_capture_id(capture_id)) return refuse(400, "bad_message");
    auto chunk = parse_chunk(chunk_headers(request), std::make_shared<const std::string>(std::move(request.body)));
    if (!chunk) return refuse(400, chunk.error());

    WatchConnState& w = *who->state;
    Conn& c = *who->conn;
    // With a Completed receipt whose next_seq is 5, a repeat of chunk 4 gets 200 with completed
    // true, while chunk 5 gets 409 capture_completed.
    if (const CaptureReceipt* r = w.receipt(capture_id)) {
        if (chunk->seq < r->next_seq) return progress(r->next_seq, r->kind == ReceiptKind::Completed);
        return refuse(409, receipt_code(r->kind));
    }
    // A chunk already delivered is acknowledged again before the capture itself is looked at, so a
    // retry has no effect on the audio.
    if (w.upload && w.upload->capture_id == capture_id && chunk->seq < w.upload->upload.next_expected)
        return progress(w.upload->upload.next_expected, false);

    if (c.capture && c.capture->id == capture_id) {
        if ((c.capture->origin == Origin::Desktop) != chunk->desktop_origin) return refuse(400, "capture_format_changed");
        // A reserved capture takes no audio until ack has started it.
        if (std::holds_alternative<Reserved>(c.capture->phase)) return refuse(404, "capture_not_found");
        if (!c.capture->takes_audio()) return refuse(409, "capture_cancelled");
    } else {
        // Only a chunk of watch origin can start a capture here; a desktop one needs a capture
        // that already exists.
        if (chunk->desktop_origin) return refuse(404, "capture_not_found");
        // Tested only when a capture is about to start, so a grant that runs out midway does not
        // stop the chunks of a running one.
        if (w.grant_expired(shared.now())) return refuse(ApiError::auth_at("grant_expired", shared.now()));
        if (!in->captures.empty() || shared.sessions.has_active_session()) {
            c.send(json{{"type", "capture_error"}, {"captureId", capture_id}, {"code", "session_busy"}});
            // The receipt makes later chunks of this id end in the receipt branch above, even once
            // the other session is over.
            w.remember_capture(capture_id, ReceiptKind::SessionBusy);
            return refuse(409, "session_busy");
        }
        // Must come before start_locked: a new upload expects chunk 0, so queue would refuse chunk
        // 64 after the capture had already started. Chunk 63 is still accepted and waits.
        if (chunk->seq >= kFirstWindow) return refuse(409, "seq_out_of_window");
        if (shared.start_locked(*in, who->device_id, capture_id, chunk->codec)) return refuse(409, "session_busy");
    }

    WatchUpload& up = w.start_or_resume(capture_id);
    auto queued = up.upload.queue(std::move(*chunk));
    if (!queued) return refuse(409, queued.error());
    // Empty when the chunk has to wait or is already waiting; the loop is then skipped and the
    // reply repeats the unchanged next_expected.
    std::optional<Chunk> ready = std::move(*queued);
    // One arrival can release several chunks. If 3 is expected and 4, 5 and 7 wait, chunk 3
    // delivers 3, 4 and 5, and next_expected stops at 6.
    while (ready) {
        for (const auto& frame : ready->frames)
            c.capture->deliver(decode_frame(ready->codec, frame, capture_id, up.decoder, up.undecodable));
        ready = up.upload.advance();
    }
    // Copied out because remember_capture empties the slot that `up` refers to; reading `up` after
    // that would be invalid.
    const std::uint32_t next_expected = up.upload.next_expected;
    const bool completed = up.upload.complete();
    if (completed) {
        w.remember_capture(capture_id, ReceiptKind::Completed);  // empties the upload slot
        shared.stop_locked(*in, who->device_id, capture_id);
    }
    return progress(next_expected, completed);
}

// Acts only on the connection's own reserved capture. Any other id or phase changes nothing and is
// still answered with ok, so a repeated ack does no harm.
Reply ack(Shared& shared, const http::Request& request, const std::string& capture_id) {
    auto in = shared.lock();
    auto who = authorize(shared, *in, request);
    if (!who) return refuse(who.error());
    Conn& c = *who->conn;
    if (c.capture && c.capture->id == capture_id && std::holds_alternative<Reserved>(c.capture->phase)) {
        if (who->state->grant_expired(shared.now())) {
            // Drops the reservation before refusing, so that it does not go on waiting for an ack
            // that can no longer succeed.
            shared.cancel_locked(*in, who->device_id, capture_id, std::string("unavailable"));
            return refuse(ApiError::auth_at("grant_expired", shared.now()));
        }
        // An ack carries no codec header, so Opus is passed; upload_chunk decodes each frame by
        // the codec of its own chunk.
        shared.start_locked(*in, who->device_id, capture_id, Codec::Opus);
    }
    return Reply{ok(), nullptr};
}

Reply cancel(Shared& shared, const http::Request& request, const std::string& capture_id) {
    auto in = shared.lock();
    auto who = authorize(shared, *in, request);
    if (!who) return refuse(who.error());
    if (!valid_capture_id(capture_id)) return refuse(400, "bad_message");
    // Two layers: an empty outer value is an unacceptable body, an empty inner one is a cancel
    // without a reason, which is passed on.
    auto reason = read_cancel(request.body);
    if (!reason) return refuse(400, "bad_message");
    shared.cancel_locked(*in, who->device_id, capture_id, *reason);
    return Reply{ok(), nullptr};
}

}  // namespace kiv::phone_mic::watch
