/*
 * Moves captured audio to the server through two coroutines joined by a queue. The audio task cuts
 * chunks into frames of frame_bytes and holds them in a bounded pre-roll until the ready watch
 * turns true. The sender task owns the sink and writes audio, pings and the stop frame one after
 * another, so two writes never overlap. The stop uses the same queue as the audio and therefore
 * cannot overtake it. A scheduler asks for pings when the activity time in UplinkShared grows old;
 * that object also carries the byte counters and the stop flags.
 */
#include "online_asr/uplink.hpp"

#include <chrono>

#include "online_asr/events.hpp"
#include "online_asr/race.hpp"
#include "support/json_out.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"
#include "support/text.hpp"

namespace kiv::online_asr {

namespace asio = boost::asio;
using nlohmann::json;

// Rounds up, so 200 ms frames give 40 and 300 ms frames give 27, slightly more than 8 s. A
// frame_ms of zero is counted as 1 to avoid dividing by zero, which gives 8000 frames.
std::size_t pre_roll_capacity(std::uint32_t frame_ms) {
    const std::uint32_t ms = std::max<std::uint32_t>(frame_ms, 1);
    return std::max<std::size_t>((8000 + ms - 1) / ms, 1);
}

namespace {

// Absent, empty and whitespace-only texts all count as blank; the text itself is not changed.
bool not_blank(const std::optional<std::string>& s) {
    return s && !trim_unicode_whitespace(*s).empty();
}

// The audio task's state between chunks.
struct AudioPipeline {
    // The references point into the coroutine that runs audio_processing_task, so the pipeline
    // must not outlive it.
    const AudioTaskParams& p;
    rt::mpsc::Sender<UplinkMsg>& tx;
    std::shared_ptr<UplinkShared>& shared;
    std::deque<UplinkFrame> pre_roll;
    std::size_t capacity;
    bool ready = false;

    // False once the uplink queue is closed.
    asio::awaitable<bool> send_or_pre_roll(UplinkFrame frame) {
        // Counts PCM bytes on entry, before the frame's fate is known, so frames dropped later are
        // included. flush_pre_roll does not count them again.
        shared->generated.fetch_add(frame.pcm.size(), std::memory_order_relaxed);
        // Sending directly keeps the order only if the pre-roll is already empty, so callers flush
        // it whenever ready turns true.
        if (ready) {
            UplinkMsg msg(UplinkAudio{std::move(frame)});
            const bool ok = co_await tx.send(std::move(msg));
            co_return ok;
        }
        // A full pre-roll gives up its oldest frame: with a capacity of 40, the 41st frame pushes
        // out the first. Capacity is at least one, so front() exists here.
        if (pre_roll.size() >= capacity) {
            shared->overflowed.fetch_add(pre_roll.front().pcm.size(), std::memory_order_relaxed);
            pre_roll.pop_front();
        }
        pre_roll.push_back(std::move(frame));
        co_return true;
    }

    // Sends oldest first. A frame leaves the deque before its send is awaited, so it is lost if
    // the queue turns out to be closed; callers end the task in that case.
    asio::awaitable<bool> flush_pre_roll() {
        while (!pre_roll.empty()) {
            UplinkMsg msg(UplinkAudio{std::move(pre_roll.front())});
            pre_roll.pop_front();
            const bool ok = co_await tx.send(std::move(msg));
            if (!ok) co_return false;
        }
        co_return true;
    }

    // Reframed audio no longer lines up with a device packet, so these frames carry no encoded
    // payload and the sender must encode them itself when Opus is in use.
    asio::awaitable<bool> send_frames(std::vector<uplink_codec::Frame> frames) {
        for (auto& f : frames) {
            UplinkFrame frame{std::move(f), std::nullopt};
            const bool ok = co_await send_or_pre_roll(std::move(frame));
            if (!ok) co_return false;
        }
        co_return true;
    }

    // Pads the last partial frame with zero samples: with frame_bytes 6400, a rest of 1000 bytes
    // gets 5400 zeros. Call it after reframer.flush has taken the complete frames, because resize
    // would cut off anything beyond one frame.
    asio::awaitable<bool> flush_remaining(uplink_codec::AudioReframer& reframer) {
        std::vector<std::uint8_t> rest = reframer.take_pending_bytes();
        if (rest.empty() || p.frame_bytes == 0) co_return true;
        rest.resize(p.frame_bytes, 0);
        UplinkFrame frame{std::move(rest), std::nullopt};
        const bool ok = co_await send_or_pre_roll(std::move(frame));
        co_return ok;
    }
};

// Suspends its caller until the surrounding task is aborted; the loop is there because a single
// sleep would end after a day.
asio::awaitable<void> idle_forever() {
    for (;;) co_await rt::sleep(std::chrono::hours(24));
}

}  // namespace

// Runs until an end or stop chunk, a closed queue on either side, or the loss of the readiness
// sender before it reported ready. Only a StopChunk puts a stop on the uplink queue; if that queue
// closes without one, ws_sender_task cancels the session instead.
asio::awaitable<void> audio_processing_task(AudioTaskParams p, rt::mpsc::Receiver<AudioChunk> audio_rx,
                                            rt::mpsc::Sender<UplinkMsg> uplink_tx, rt::watch::Receiver<bool> ready,
                                            std::shared_ptr<UplinkShared> shared) {
    uplink_codec::AudioReframer reframer(p.input_rate, p.input_channels, p.target_rate, p.target_channels,
                                         p.frame_bytes);
    uplink_codec::AudioOnsetProbe probe(p.target_rate);
    AudioPipeline pipe{p, uplink_tx, shared, {}, pre_roll_capacity(p.frame_ms)};
    // Reads the current value and marks it as seen, so changed() below reports only later changes
    // and a session that is already ready skips the wait.
    pipe.ready = ready.borrow_and_update();

    for (;;) {
        if (pipe.ready && !co_await pipe.flush_pre_roll()) co_return;

        std::optional<AudioChunk> chunk;
        // Until ready, both sources are watched, so held frames go out as soon as the server is
        // ready even if no new chunk arrives. Afterwards readiness is not looked at again, and
        // losing its sender no longer ends the task.
        if (!pipe.ready) {
            auto [changed, got] = co_await detail::race(ready.changed(), audio_rx.recv());
            if (changed) {
                if (!*changed) co_return;  // the readiness sender is gone
                pipe.ready = ready.borrow();
                // Flushed before the chunk that may have arrived in the same round, or that newer
                // audio would go first.
                if (pipe.ready && !co_await pipe.flush_pre_roll()) co_return;
            }
            // Only readiness changed and no chunk was taken, so wait again.
            if (!got) continue;
            chunk = std::move(*got);
        } else {
            chunk = co_await audio_rx.recv();
        }

        if (!chunk) {
            // The audio queue closed: send what is complete, never a stop.
            if (!co_await pipe.send_frames(reframer.flush(p.session_id, probe))) co_return;
            if (!co_await pipe.flush_remaining(reframer)) co_return;
            // If the server never became ready, the held frames are discarded with the pipeline.
            if (pipe.ready) co_await pipe.flush_pre_roll();
            co_return;
        }

        if (auto* s = std::get_if<SamplesChunk>(&*chunk)) {
            if (!co_await pipe.send_frames(reframer.reframe_samples(p.session_id, s->samples, probe))) co_return;
        } else if (auto* d = std::get_if<Pcm16Chunk>(&*chunk)) {
            // A device frame passes through whole, with its Opus payload, only if the format
            // matches, it is exactly one frame long and the reframer holds no leftover bytes,
            // which it would otherwise overtake. With frame_bytes 6400, a 3200-byte chunk goes
            // through the reframer instead.
            const bool as_is = p.input_rate == p.target_rate && p.input_channels == p.target_channels &&
                               d->pcm.size() == p.frame_bytes && p.frame_bytes != 0 &&
                               reframer.pending_bytes().empty();
            if (as_is) {
                // Decoded for the onset probe alone; the frame keeps the original bytes.
                auto samples = uplink_codec::pcm16le_to_samples(d->pcm);
                if (auto summary = probe.observe(samples)) log_area("capture", "{} {}", p.session_id, *summary);
                UplinkFrame frame{std::move(d->pcm), std::move(d->encoded)};
                const bool ok = co_await pipe.send_or_pre_roll(std::move(frame));
                if (!ok) co_return;
            } else {
                // The encoded payload is left behind here, because the new frame borders need not
                // match those of the device packets.
                auto samples = uplink_codec::pcm16le_to_samples(d->pcm);
                if (!co_await pipe.send_frames(reframer.reframe_samples(p.session_id, samples, probe))) co_return;
            }
        } else if (std::holds_alternative<EndChunk>(*chunk)) {
            // Leaves without flushing: the partial frame and any pre-roll are discarded.
            co_return;
        } else {
            StopChunk stop = std::get<StopChunk>(std::move(*chunk));
            if (!co_await pipe.send_frames(reframer.flush(p.session_id, probe))) co_return;
            if (!co_await pipe.flush_remaining(reframer)) co_return;
            // The stop has to follow the held audio, which cannot leave before the server is
            // ready. No further chunk is read during this wait.
            if (!pipe.ready) {
                auto is_ready = [](bool b) { return b; };
                auto v = co_await ready.wait_for(is_ready);
                if (!v) co_return;  // readiness dropped: no stop
                pipe.ready = true;
            }
            if (!co_await pipe.flush_pre_roll()) co_return;
            UplinkMsg msg(std::move(stop));
            co_await uplink_tx.send(std::move(msg));
            co_return;
        }
    }
}

// Optional fields are left out rather than written as null. Trimming serves only the blank test,
// so a reference text of " a " is sent with its spaces. A profession is sent even when empty,
// while an app context with a blank identifier is omitted whole.
std::string build_stop_frame(const StopChunk& stop, const std::optional<CaretContext>& cursor_context) {
    json j = json::object();
    if (stop.app_context && !trim_unicode_whitespace(stop.app_context->identifier).empty()) {
        json a = json::object();
        a["identifier"] = stop.app_context->identifier;
        a["name"] = stop.app_context->name;
        a["platform"] = stop.app_context->platform;
        j["app_context"] = std::move(a);
    }
    const auto& c = stop.context;
    if (not_blank(c.client_local_date)) j["clientLocalDate"] = *c.client_local_date;
    if (not_blank(c.client_timezone)) j["clientTimezone"] = *c.client_timezone;
    if (cursor_context) j["cursorContext"] = cursor_context->to_json();
    j["output_mode"] = stop.output_mode;
    if (stop.profession) j["profession"] = *stop.profession;
    if (stop.punctuation_mode && !stop.punctuation_mode->empty()) j["punctuation_mode"] = *stop.punctuation_mode;
    if (not_blank(c.reference_text)) j["referenceText"] = *c.reference_text;
    if (not_blank(c.selected_text)) j["selectedText"] = *c.selected_text;
    if (stop.skip_polish) j["skipPolish"] = true;
    if (stop.target_language && !stop.target_language->empty()) j["targetLanguage"] = *stop.target_language;
    j["type"] = "stop";
    return event_line_text(j);
}

// Ends at the first failed write. Without an encoder, audio goes out as PCM.
asio::awaitable<void> ws_sender_task(SenderTaskParams p, std::unique_ptr<MessageSink> sink,
                                     rt::mpsc::Receiver<UplinkMsg> uplink_rx, rt::mpsc::Receiver<PingRequest> ping_rx,
                                     std::shared_ptr<UplinkShared> shared,
                                     std::optional<uplink_codec::OpusUplinkEncoder> encoder) {
    bool pings_open = true;
    bool first_sent = false;
    std::uint64_t encode_failures = 0;
    for (;;) {
        std::optional<UplinkMsg> msg;
        bool ping = false;
        bool uplink_closed = false;
        // Both queues can deliver in one round; the ping is then written first and the message
        // after it, so neither is lost.
        if (pings_open) {
            auto [u, pr] = co_await detail::race(uplink_rx.recv(), ping_rx.recv());
            if (pr) {
                if (*pr) {
                    ping = true;
                } else {
                    // A closed queue answers at once, so racing it again would make the loop spin.
                    // From here on only the uplink is awaited.
                    pings_open = false;
                }
            }
            if (u) {
                if (*u) {
                    msg = std::move(**u);
                } else {
                    uplink_closed = true;
                }
            }
        } else {
            auto u = co_await uplink_rx.recv();
            if (u) {
                msg = std::move(*u);
            } else {
                uplink_closed = true;
            }
        }

        if (ping) {
            if (p.debug) asr_debug("→ ping");
            ws::Message ping_msg = ws::Message::text(R"({"type":"ping"})");
            auto st = co_await sink->send(std::move(ping_msg));
            if (!st) {
                log_line("online ASR: ping send failed: {}", st.error());
                co_return;
            }
            shared->touch();
        }

        if (msg) {
            if (auto* a = std::get_if<UplinkAudio>(&*msg)) {
                const auto& frame = a->frame;
                std::optional<std::string> payload;
                // Without an encoder the PCM is sent even if the device supplied Opus. With one, a
                // device payload is passed on as it is, and only frames lacking one are encoded.
                if (!encoder) {
                    payload.emplace(frame.pcm.begin(), frame.pcm.end());
                } else if (frame.encoded) {
                    payload.emplace(frame.encoded->begin(), frame.encoded->end());
                } else {
                    auto enc = encoder->encode_frame(frame.pcm);
                    if (enc) {
                        payload.emplace(enc->begin(), enc->end());
                    } else {
                        // Only the first failure is logged. The frame is skipped without touching
                        // the counters or the activity time, and the session goes on.
                        if (encode_failures++ == 0)
                            log_line("online ASR: Opus encode failed, dropping frame: {}", enc.error());
                    }
                }
                if (payload) {
                    // Taken before the payload is moved into the message.
                    const std::size_t wire = payload->size();
                    if (p.debug) asr_debug("→ audio {}B (pcm {}B)", wire, frame.pcm.size());
                    ws::Message audio_msg = ws::Message::binary(std::move(*payload));
                    auto st = co_await sink->send(std::move(audio_msg));
                    if (!st) {
                        log_line("online ASR: audio send failed");
                        co_return;
                    }
                    // Counted only after a successful write. A 6400-byte frame sent as PCM adds
                    // 6400 to both counters; as Opus it adds 6400 to the first and the payload
                    // size to the second.
                    shared->sent_pcm.fetch_add(frame.pcm.size(), std::memory_order_relaxed);
                    shared->sent_wire.fetch_add(wire, std::memory_order_relaxed);
                    if (!first_sent) {
                        first_sent = true;
                        emit_first_frame_sent(p.session_id, now_epoch_ms());
                    }
                    shared->touch();
                }
            } else {
                const auto& stop = std::get<StopChunk>(*msg);
                std::string text = build_stop_frame(stop, p.cursor_context);
                if (p.debug) asr_debug("→ stop {}", text);
                ws::Message stop_msg = ws::Message::text(std::move(text));
                // Set before the write suspends, so that other tasks can tell a stop is under way.
                shared->stop_writing.store(true, std::memory_order_release);
                auto st = co_await sink->send(std::move(stop_msg));
                if (!st) {
                    log_line("online ASR: stop send failed: {}", st.error());
                    shared->stop_writing.store(false, std::memory_order_release);
                    shared->stop_settled.notify_waiters();
                    co_return;
                }
                emit_stop_sent(p.session_id);
                shared->touch();
                // stop_sent is set before stop_writing is cleared; in the reverse order a reader
                // could find both false and conclude that no stop went out. Waiters are notified
                // last, when both flags are final.
                shared->stop_sent.store(true, std::memory_order_release);
                shared->stop_writing.store(false, std::memory_order_release);
                shared->stop_settled.notify_waiters();
                // The socket stays open for the downlink; only the engine's abort ends this task.
                co_await idle_forever();
                co_return;
            }
        }

        // Reached only without a stop, since the stop branch does not come back here. On the
        // channel a cancel message ends just this session, whereas a socket of its own is closed.
        // The result is ignored because the task ends either way.
        if (uplink_closed) {
            ws::Message cancel = p.on_channel ? ws::Message::text(R"({"type":"cancel"})")
                                              : ws::Message::close(1000, "client_cancel");
            co_await sink->send(std::move(cancel));
            co_return;
        }
    }
}

// Checks once a second, so a ping is queued roughly 7 to 8 s after the last activity.
asio::awaitable<void> ping_scheduler(std::shared_ptr<UplinkShared> shared, rt::mpsc::Sender<PingRequest> ping_tx) {
    for (;;) {
        co_await rt::sleep(std::chrono::seconds(1));
        const std::uint64_t now = shared->ms_since_start();
        const std::uint64_t last = shared->last_activity.load(std::memory_order_relaxed);
        // Another task may record activity after now was read. With now 5000 and last 5001 the
        // unsigned difference would be huge, so it counts as zero.
        const std::uint64_t idle = now > last ? now - last : 0;
        if (idle < 7000) continue;
        switch (ping_tx.try_send(PingRequest{})) {
            case rt::mpsc::TrySend::Ok:
                // Touched when queued, not when written, so the next tick does not queue a second
                // ping behind it. A full queue leaves the time alone and is tried again a second
                // later.
                shared->touch();
                break;
            case rt::mpsc::TrySend::Full:
                break;
            case rt::mpsc::TrySend::Closed:
                co_return;
        }
    }
}

}  // namespace kiv::online_asr
