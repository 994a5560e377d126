/*
 * Carries a session's audio to a sender that may be attached only after audio has begun to arrive.
 * Until then push keeps chunks in a bounded buffer under the mutex; attach_sender flushes that
 * backlog in order and publishes the sender, after which push reaches it without the lock. The
 * stop and end paths look up the same sender to finish the stream. The rest checks uplink formats
 * and language codes and assembles the configuration with which a session is started.
 */
#include "online_asr/bridge.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>

#include "online_asr/events.hpp"
#include "support/log.hpp"
#include "support/mutex.hpp"
#include "support/runtime.hpp"
#include "uplink_codec.hpp"

namespace kiv::online_asr {

namespace asio = boost::asio;

namespace {

constexpr std::array<std::string_view, 26> kLanguages = {"auto", "zh", "en", "yue", "ja", "ko", "id", "es", "pt",
                                                        "de",   "fr", "fil", "ms", "th", "ar", "it", "bn", "el",
                                                        "nl",   "ru", "tr", "vi", "pl", "ro", "ne", "uk"};

// Longest the flush of buffered audio at attach may wait for room in the audio queue.
constexpr auto kAttachFlushLimit = std::chrono::seconds(2);

constexpr std::string_view kPoisoned = "poisoned lock: another task failed inside";

// Counts samples across all channels; PCM bytes are halved because a sample takes two. Other
// chunks count as 0, so they add nothing to the buffer limit.
std::size_t chunk_samples(const AudioChunk& c) {
    if (auto* s = std::get_if<SamplesChunk>(&c)) return s->samples.size();
    if (auto* p = std::get_if<Pcm16Chunk>(&c)) return p->pcm.size() / 2;
    return 0;
}

}  // namespace

// The match is exact and case-sensitive: "en" stays, while "EN" or "en-US" becomes "auto".
std::string normalize_language(std::string_view language) {
    for (auto code : kLanguages)
        if (code == language) return std::string(code);
    return "auto";
}

// Zeros and upper limits are checked before the frame size is computed, so that computation only
// sees values in range. The names let each message use the caller's own field names.
Status validate_uplink_format(std::uint32_t sample_rate, std::uint16_t channels, std::uint32_t frame_ms,
                              const UplinkFormatNames& names) {
    if (sample_rate == 0) return failf("{} must be greater than 0", names.sample_rate);
    if (channels == 0) return failf("{} must be greater than 0", names.channels);
    if (frame_ms == 0) return failf("{} must be greater than 0", names.frame_ms);
    if (sample_rate > kMaxUplinkSampleRate) return failf("{} must be at most {}", names.sample_rate, kMaxUplinkSampleRate);
    if (channels > kMaxUplinkChannels) return failf("{} must be at most {}", names.channels, kMaxUplinkChannels);
    if (frame_ms > kMaxUplinkFrameMs) return failf("{} must be at most {}", names.frame_ms, kMaxUplinkFrameMs);
    const std::uint64_t bytes = uplink_codec::frame_bytes_for(sample_rate, channels, frame_ms);
    // A frame can be too short for its rate: 1 ms at 500 Hz is half a sample.
    if (bytes == 0)
        return failf("{} {} at {} {} holds no whole sample", names.frame_ms, frame_ms, names.sample_rate, sample_rate);
    if (bytes > kMaxUplinkFrameBytes)
        return failf("{} {} at {} {} and {} {} makes frames of {} bytes, more than {}", names.frame_ms, frame_ms,
                     names.sample_rate, sample_rate, names.channels, channels, bytes, kMaxUplinkFrameBytes);
    return {};
}

Status validate_start_input(const OnlineAsrStartInput& in) {
    return validate_uplink_format(in.sample_rate, in.channels, in.frame_ms, UplinkFormatNames{});
}

// ---------------------------------------------------------------------------------------------------
// Bridge

struct OnlineAsrAudioBridge::Shared {
    // Guarded by the mutex. pending_samples must equal the sum of chunk_samples over pending, so
    // change the two together.
    struct Inner {
        std::deque<AudioChunk> pending;
        std::optional<WsTap> sender;
        std::size_t pending_samples = 0;
        // Reserves the bridge for one attach while its flush runs without the lock.
        bool attaching = false;
    };
    Mutex<Inner> inner;
    // Set once, after which it is read without the mutex.
    std::optional<WsTap> slot;
    // The release store after slot is filled pairs with the acquire load in attached_sender, so a
    // reader that sees true also sees the complete sender. Changing slot afterwards would race
    // with those lock-free readers.
    std::atomic<bool> slot_set{false};
    std::atomic<bool> warned{false};
    std::size_t max_pending = 1;

    WsTap* attached_sender() { return slot_set.load(std::memory_order_acquire) ? &*slot : nullptr; }

    // Does not wait for room: a chunk that finds the queue full or closed is lost. The exchange
    // makes only the first loss on this bridge write a log line.
    void forward(WsTap& tx, AudioChunk chunk) {
        if (tx.try_send(std::move(chunk)) != rt::mpsc::TrySend::Ok && !warned.exchange(true))
            log_line("online ASR audio channel full or closed, dropping frames");
    }

    // The caller must hold the mutex. The oldest chunks go first, and the newest stays even when
    // it exceeds the limit alone. With a limit of 1000, adding 400 to 600 and 300 makes 1300;
    // dropping the 600 leaves 700.
    static void buffer_chunk_locked(std::size_t max, Inner& in, AudioChunk chunk) {
        in.pending_samples += chunk_samples(chunk);
        in.pending.push_back(std::move(chunk));
        while (in.pending_samples > max && in.pending.size() >= 2) {
            const std::size_t n = chunk_samples(in.pending.front());
            in.pending_samples -= std::min(n, in.pending_samples);
            in.pending.pop_front();
        }
    }

    // The sender for the stop and end paths.
    std::optional<WsTap> any_sender() {
        // Returns a copy, so callers can await on it without holding the lock. While an attach is
        // still flushing there is no sender to return.
        if (auto* tx = attached_sender()) return *tx;
        auto g = inner.lock();
        if (g.poisoned() || !g->sender) return std::nullopt;
        return *g->sender;
    }
};

OnlineAsrAudioBridge::OnlineAsrAudioBridge(std::uint32_t rate, std::uint16_t channels)
    : s_(std::make_shared<Shared>()) {
    // Room for eight seconds of audio: 16000 Hz with one channel gives 128000 samples. The minimum
    // of 1 keeps the limit usable when the rate or channel count is zero.
    const std::size_t n = std::size_t{rate} * channels * 8;
    s_->max_pending = n == 0 ? 1 : n;
}


bool OnlineAsrAudioBridge::attached_or_attaching() const {
    if (s_->attached_sender()) return true;
    auto g = s_->inner.lock();
    // A poisoned lock also counts as attached, in line with attach_sender, which refuses to attach
    // then.
    return g.poisoned() || g->sender.has_value() || g->attaching;
}

std::size_t OnlineAsrAudioBridge::pending_samples() const {
    auto g = s_->inner.lock();
    // Covers only what is still buffered; it drops to 0 whenever an attach takes a batch, even
    // before that batch has been sent.
    return g->pending_samples;
}

void OnlineAsrAudioBridge::push(std::span<const float> samples) {
    if (samples.empty()) return;
    if (auto* tx = s_->attached_sender()) {
        s_->forward(*tx, SamplesChunk{{samples.begin(), samples.end()}});
        return;
    }
    std::optional<AudioChunk> copy;
    // The copy is made before locking, to keep the allocation out of the critical section. Input
    // that reaches the limit is not copied here, since buffering would keep only its tail.
    if (samples.size() < s_->max_pending) copy.emplace(SamplesChunk{{samples.begin(), samples.end()}});
    auto g = s_->inner.lock();
    if (g.poisoned()) {
        g.unlock();
        log_line("online ASR bridge lock poisoned: {}", kPoisoned);
        return;
    }
    // The attach may have finished between the lock-free check and taking the lock, so the sender
    // is looked up again. Buffering here instead would strand the chunk, as nothing flushes after
    // the attach.
    if (g->sender) {
        WsTap tx = *g->sender;
        g.unlock();
        s_->forward(tx, copy ? std::move(*copy) : AudioChunk(SamplesChunk{{samples.begin(), samples.end()}}));
        return;
    }
    // The input alone fills the buffer, so everything older is discarded and its last max_pending
    // samples become the only chunk.
    if (!copy) {
        g->pending.clear();
        auto tail = samples.subspan(samples.size() - s_->max_pending);
        g->pending.push_back(SamplesChunk{{tail.begin(), tail.end()}});
        g->pending_samples = s_->max_pending;
        return;
    }
    Shared::buffer_chunk_locked(s_->max_pending, *g, std::move(*copy));
}

// Takes the same route as the float version, but the frame is already owned and is moved along. It
// is never trimmed: a frame above the limit is buffered whole.
void OnlineAsrAudioBridge::push(Pcm16Chunk frame) {
    if (auto* tx = s_->attached_sender()) {
        s_->forward(*tx, std::move(frame));
        return;
    }
    auto g = s_->inner.lock();
    if (g.poisoned()) {
        g.unlock();
        log_line("online ASR bridge lock poisoned: {}", kPoisoned);
        return;
    }
    if (g->sender) {
        WsTap tx = *g->sender;
        g.unlock();
        s_->forward(tx, std::move(frame));
        return;
    }
    Shared::buffer_chunk_locked(s_->max_pending, *g, std::move(frame));
}

asio::awaitable<OnlineAsrAudioBridge::AttachResult> OnlineAsrAudioBridge::attach_sender(WsTap sender) {
    // The coroutine holds its own reference to the shared state, so that state outlives the bridge
    // object across suspensions.
    auto s = s_;
    {
        auto g = s->inner.lock();
        if (g.poisoned()) co_return AttachResult::LockPoisoned;
        if (g->sender || g->attaching) co_return AttachResult::AlreadyAttached;
        g->attaching = true;
    }
    // Clears `attaching` unless the attach finished.
    struct Guard {
        std::shared_ptr<Shared> s;
        bool done = false;
        // Covers early returns, exceptions and a coroutine destroyed while suspended; without it a
        // failed attach would block later ones for good. The locked scopes below close before this
        // runs, so it can take the mutex again.
        ~Guard() {
            if (done) return;
            auto g = s->inner.lock();
            if (!g.poisoned()) g->attaching = false;
        }
    } guard{s};

    const auto deadline = std::chrono::steady_clock::now() + kAttachFlushLimit;
    bool flush_expired = false;
    // New audio may be buffered while a batch is being sent, so batches are taken until the buffer
    // is found empty. Publishing the sender under that same lock keeps the order: no later chunk
    // can overtake a buffered one.
    for (;;) {
        std::deque<AudioChunk> batch;
        {
            auto g = s->inner.lock();
            if (g.poisoned()) co_return AttachResult::LockPoisoned;
            if (g->pending.empty()) {
                g->sender = sender;
                if (!s->slot_set.load(std::memory_order_acquire)) {
                    s->slot.emplace(sender);
                    s->slot_set.store(true, std::memory_order_release);
                }
                g->attaching = false;
                guard.done = true;
                co_return AttachResult::Attached;
            }
            // Taking the whole backlog lets the sends below wait without the lock, so push is not
            // held up.
            batch.swap(g->pending);
            g->pending_samples = 0;
        }
        std::size_t dropped = 0;
        while (!batch.empty()) {
            AudioChunk chunk = std::move(batch.front());
            batch.pop_front();
            const auto now = std::chrono::steady_clock::now();
            // Once the time is up, the rest of this batch and any later batch are dropped without
            // waiting, so the loop soon finds the buffer empty and still attaches.
            if (flush_expired || now >= deadline) {
                flush_expired = true;
                ++dropped;
                continue;
            }
            auto sending = sender.send(std::move(chunk));
            auto bounded = rt::with_timeout(deadline - now, std::move(sending));
            auto sent = co_await std::move(bounded);
            // The outer result is empty when the time ran out; the inner one is false when the
            // queue no longer accepts chunks.
            if (!sent) {
                flush_expired = true;
                ++dropped;
            } else if (!*sent) {
                // The rest of the batch is lost and no sender is published; the guard clears the
                // flag, so push goes on buffering and another attach may be tried.
                co_return AttachResult::QueueClosed;
            }
        }
        if (dropped) log_line("online ASR bridge: audio queue full during attach, dropped {} buffered blocks", dropped);
    }
}

void OnlineAsrAudioBridge::send_end() {
    auto tx = s_->any_sender();
    if (!tx) return;
    // Neither waits nor reports: the end mark is dropped if the queue has no room.
    tx->try_send(EndChunk{});
}

asio::awaitable<void> OnlineAsrAudioBridge::send_stop(StopChunk stop) {
    auto tx = s_->any_sender();
    bool queued = false;
    if (tx) {
        AudioChunk chunk(std::move(stop));
        // Unlike audio, the stop waits for room in the queue instead of being dropped when it is
        // full.
        queued = co_await tx->send(std::move(chunk));
    }
    if (!queued) log_area("stop", "Stop enqueue failed: {}", "channel closed");
}

namespace {

// The bridge is taken by value and shares its state. The receiver stays with the caller and must
// outlive this coroutine. The flag records that the reply channel closed, which the caller could
// not otherwise tell from a timeout.
asio::awaitable<std::optional<OnlineAsrResult>> stop_then_wait(OnlineAsrAudioBridge bridge, StopChunk stop,
                                                               rt::oneshot::Receiver<OnlineAsrResult>* rx,
                                                               std::shared_ptr<bool> closed) {
    co_await bridge.send_stop(std::move(stop));
    auto r = co_await rx->recv();
    if (!r) *closed = true;
    co_return r;
}

}  // namespace

asio::awaitable<std::expected<OnlineAsrResult, OnlineAsrAudioBridge::WaitError>> OnlineAsrAudioBridge::stop_and_wait(
    StopChunk stop, rt::oneshot::Receiver<OnlineAsrResult> result_rx, std::chrono::steady_clock::time_point deadline) {
    auto closed = std::make_shared<bool>(false);
    const auto now = std::chrono::steady_clock::now();
    const auto left = deadline > now ? deadline - now : std::chrono::steady_clock::duration::zero();
    // One limit covers both queueing the stop and waiting for the reply, so a slow queue leaves
    // less time for the result. A deadline already passed gives a limit of zero, not a negative
    // one.
    auto r = co_await rt::with_timeout(left, stop_then_wait(*this, std::move(stop), &result_rx, closed));
    if (r && *r) co_return std::move(**r);
    if (*closed) co_return std::unexpected(WaitError::ReplyClosed);
    co_return std::unexpected(WaitError::DeadlinePassed);
}

// ---------------------------------------------------------------------------------------------------
// Starting recognition for a session

asio::awaitable<OnlineAsrStart> start_online_asr_for_session(OnlineAsrStartInput in, std::string sid,
                                                             std::optional<std::string> fallback_language,
                                                             std::uint32_t capture_rate,
                                                             std::uint16_t capture_channels) {
    // The fallback applies only when the input has no language at all. An unknown code does not
    // reach it: "xx" with fallback "en" ends as "auto".
    std::string language = in.language ? *in.language : fallback_language ? *fallback_language : std::string("auto");
    language = normalize_language(language);

    std::optional<CaretContext> caret = co_await caret_context::CaretReader::instance().take(sid);

    OnlineAsrConfig cfg;
    cfg.session_token = in.session_token;
    cfg.ws_url = in.ws_url;
    cfg.session_id = sid;
    cfg.language = language;
    cfg.scene_id = in.scene_id;
    cfg.voice_ui = in.voice_ui;
    // Copied here because the caret is needed again for the warm claim below, which moves it; this
    // assignment must stay first.
    cfg.cursor_context = caret;
    cfg.server_ready_timeout_ms = in.server_ready_timeout_ms.value_or(5000);
    cfg.ready_delay_ms = 0;
    cfg.sample_rate = in.sample_rate;
    cfg.frame_ms = in.frame_ms;
    cfg.channels = in.channels;
    cfg.server_ready_event = in.server_ready_event;
    cfg.opus_uplink = in.opus_uplink;

    TransportWish wish;
    wish.channel = in.channel;
    wish.warm_handle_id = in.warm_handle_id;
    wish.warm_claim = WarmClaim{in.scene_id, std::move(caret), in.voice_ui};
    // The configuration holds the uplink format, while the capture format is passed separately, as
    // the two may differ.
    auto starting = start_session(std::move(cfg), capture_rate, capture_channels, std::move(wish));
    co_return co_await std::move(starting);
}

}  // namespace kiv::online_asr
