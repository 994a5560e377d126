/*
 * Carries audio buffers from a direct stream, a leased prepared input or a phone into a session's
 * level meter, activity flag, archive and recognition bridge. Each sink holds its own copy of the
 * capture context, but the copies share one fence, so closing it once cuts them all off. A sink
 * and its `CaptureStream` must therefore come from the same context, and a closed fence never
 * reopens. Ending a capture closes the fence first and lets go of the source afterwards. The
 * remaining functions list input devices and resolve selection strings, and must number devices
 * alike.
 */
#include "capture.hpp"

#include <cmath>
#include <exception>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "support/json_out.hpp"
#include "support/log.hpp"
#include "support/run_blocking.hpp"
#include "support/runtime.hpp"
#include "support/text.hpp"

namespace kiv::capture {

namespace audio_io = platform::audio_io;

// ---------------------------------------------------------------------------------------------------
// Fence

bool DeliveryFence::enter() noexcept {
    // The low 31 bits count the callbacks inside and the top bit marks the fence as closed. With
    // two callbacks inside, closing gives 0x80000002, and the value falls to 0x80000000 once both
    // have left.
    std::uint32_t s = state_.load(std::memory_order_relaxed);
    for (;;) {
        if (s & kClosed) return false;
        // The check and the increment have to be one atomic step, or a callback could slip in just
        // after `close` saw a count of zero. A failed exchange reloads `s`, so the closed bit is
        // tested again before the next try.
        if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed)) return true;
    }
}

// The release order pairs with the acquire load in `close`, so whatever a callback wrote in the
// consumers is visible to the closing thread once the wait ends.
void DeliveryFence::leave() noexcept { state_.fetch_sub(1, std::memory_order_release); }

// Must not be called from inside a fenced callback: it would wait for its own caller to leave. A
// second call finds the bit already set and only waits for the count.
void DeliveryFence::close() noexcept {
    state_.fetch_or(kClosed, std::memory_order_acq_rel);
    // A callback inside the consumers only try-locks and try-sends, so this wait is short.
    while ((state_.load(std::memory_order_acquire) & ~kClosed) != 0) std::this_thread::yield();
}

bool DeliveryFence::closed() const noexcept { return (state_.load(std::memory_order_acquire) & kClosed) != 0; }

namespace {

// Runs `f` inside the fence; nothing once it is closed.
template <class F>
void fenced(const CaptureContext& ctx, F&& f) noexcept {
    if (!ctx.fence->enter()) return;
    f();
    // Each successful `enter` needs exactly one `leave`; a missed one would keep `close` spinning
    // forever.
    ctx.fence->leave();
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Per-buffer bookkeeping

void record_input_samples(const CaptureContext& ctx, std::span<const float> samples) noexcept {
    ctx.callback_count->fetch_add(1, std::memory_order_relaxed);
    // When another thread holds the lock, the meter misses this buffer, while the count, activity
    // flag and archive still get theirs.
    if (auto g = ctx.level->try_lock()) {
        if (g->poisoned()) {
            // The lock is given up before logging, so writing the line does not keep other users
            // of the level buffer waiting.
            g->unlock();
            log_line("failed to lock level buffer for append");
        } else {
            (*g)->append(samples);
        }
    }
    // An empty buffer would divide zero by zero in the mean, so it is left out of the activity
    // check. It still counts as a callback and still reaches the archive.
    if (!samples.empty()) {
        float sum = 0.0f;
        for (float x : samples) sum += x * x;
        const float rms = std::sqrt(sum / static_cast<float>(samples.size()));
        // The flag is only ever raised here, never cleared, so one loud buffer is enough. A buffer
        // of constant 0.02 has a root-mean-square of 0.02, above 0.015, and sets it; a constant
        // 0.01 leaves it as it was.
        if (rms > kActivityThreshold) ctx.audio_activity->store(true, std::memory_order_relaxed);
    }
    if (ctx.archive && *ctx.archive) (*ctx.archive)(samples);
}

void append_input_samples(const CaptureContext& ctx, std::span<const float> samples) noexcept {
    record_input_samples(ctx, samples);
    if (!samples.empty() && ctx.bridge) ctx.bridge(samples);
}

// ---------------------------------------------------------------------------------------------------
// Callbacks and sinks

namespace {

// Converts each 16-bit buffer into floats in a buffer it owns (8192 floats to start with, grown only
// for a longer buffer than any before).
template <class Sample, float (*Convert)(Sample)>
struct ConvertingCallback {
    CaptureContext ctx;
    std::vector<float> floats;

    void operator()(std::span<const Sample> in) {
        fenced(ctx, [&] {
            // Clearing keeps the capacity, so the resize allocates only when a buffer is longer
            // than the vector has yet held. The spans handed on point into this vector and hold
            // good only until the next buffer, so consumers must copy what they keep.
            floats.clear();
            floats.resize(in.size());
            for (std::size_t i = 0; i < in.size(); ++i) floats[i] = Convert(in[i]);
            append_input_samples(ctx, floats);
        });
    }
};

// 32767 becomes 1.0, while -32768 lands slightly below -1.0, at about -1.00003.
float convert_i16(std::int16_t x) { return i16_to_f32(x); }
float convert_u16(std::uint16_t x) { return u16_to_f32(x); }

}  // namespace

Result<audio_io::DataCallback> make_data_callback(audio_io::SampleFormat format, CaptureContext ctx) {
    switch (format) {
        case audio_io::SampleFormat::F32:
            // The index names the callback alternative by position: 0 for float, 1 for signed and
            // 2 for unsigned 16-bit samples. It has to match the sample type of the span. Float
            // buffers need no conversion and are passed on without a copy.
            return audio_io::DataCallback(std::in_place_index<0>, [ctx = std::move(ctx)](std::span<const float> in) {
                fenced(ctx, [&] { append_input_samples(ctx, in); });
            });
        case audio_io::SampleFormat::I16: {
            ConvertingCallback<std::int16_t, convert_i16> cb{std::move(ctx), {}};
            // Reserved before the callback is moved into place, and a moved vector takes its
            // storage along, so buffers of up to 8192 samples need no allocation for the
            // conversion.
            cb.floats.reserve(8192);
            return audio_io::DataCallback(std::in_place_index<1>, std::move(cb));
        }
        case audio_io::SampleFormat::U16: {
            ConvertingCallback<std::uint16_t, convert_u16> cb{std::move(ctx), {}};
            cb.floats.reserve(8192);
            return audio_io::DataCallback(std::in_place_index<2>, std::move(cb));
        }
        default:
            return failf("Unsupported audio sample format: {}", audio_io::debug_name(format));
    }
}

audio_io::ErrorCallback make_error_callback() {
    return [](std::string_view error) { log_line("audio stream error: {}", error); };
}

prepared_input::SampleSink make_prepared_sink(CaptureContext ctx) {
    return [ctx = std::move(ctx)](std::span<const float> samples) {
        fenced(ctx, [&] { append_input_samples(ctx, samples); });
    };
}

phone_mic::FrameSink make_phone_sink(CaptureContext ctx) {
    return [ctx = std::move(ctx)](phone_mic::PhoneFrame frame) {
        fenced(ctx, [&] {
            // Only the bookkeeping runs on the float samples. Recognition gets the frame's bytes
            // through `bridge_frames` instead, so the float bridge is bypassed and the same audio
            // is not delivered twice.
            record_input_samples(ctx, frame.samples);
            // The PCM bytes decide: a frame without them is not forwarded, even if it has an
            // encoded payload.
            if (!frame.pcm16.empty() && ctx.bridge_frames)
                ctx.bridge_frames(std::move(frame.pcm16), std::move(frame.encoded));
        });
    };
}

// ---------------------------------------------------------------------------------------------------
// CaptureStream

CaptureStream CaptureStream::prepared(InputLease lease, const CaptureContext& ctx) {
    return CaptureStream(Source(std::make_unique<InputLease>(std::move(lease))), ctx.fence);
}

CaptureStream CaptureStream::stream(audio_io::InputStream stream, const CaptureContext& ctx) {
    return CaptureStream(Source(std::make_unique<audio_io::InputStream>(std::move(stream))), ctx.fence);
}

CaptureStream CaptureStream::phone(phone_mic::PhoneCapture capture, const CaptureContext& ctx) {
    return CaptureStream(Source(std::make_unique<phone_mic::PhoneCapture>(std::move(capture))), ctx.fence);
}

CaptureStream& CaptureStream::operator=(CaptureStream&& o) noexcept {
    if (this != &o) {
        // The capture being replaced is ended completely before the new one moves in; otherwise
        // its fence would be overwritten while still open.
        drop();
        source_ = std::move(o.source_);
        fence_ = std::move(o.fence_);
    }
    return *this;
}

CaptureStream::~CaptureStream() { drop(); }

void CaptureStream::drop() noexcept {
    // Closing comes first so that no callback is in the consumers while the source is torn down.
    // The fence is null after a move or a release, which makes a repeated drop harmless.
    if (fence_) fence_->close();
    source_ = std::monostate{};
    fence_.reset();
}

CaptureStream::Kind CaptureStream::kind() const {
    switch (source_.index()) {
        case 1: return Kind::Prepared;
        case 2: return Kind::Stream;
        default: return Kind::Phone;
    }
}

phone_mic::PhoneCapture* CaptureStream::phone_capture() {
    auto* p = std::get_if<std::unique_ptr<phone_mic::PhoneCapture>>(&source_);
    return p ? p->get() : nullptr;
}

void CaptureStream::release(const InputPool& pool) && {
    if (fence_) fence_->close();
    // Taking the source out leaves this object empty, so its destructor later has nothing left to
    // end.
    Source source = std::exchange(source_, std::monostate{});
    fence_.reset();
    if (auto* lease = std::get_if<std::unique_ptr<InputLease>>(&source)) {
        // A moved-from capture still holds the same alternative, but with a null pointer, hence
        // the check.
        if (*lease) std::move(**lease).release();
    } else if (auto* stream = std::get_if<std::unique_ptr<audio_io::InputStream>>(&source)) {
        stream->reset();  // stops the stream
        pool.refill();
    } else if (auto* phone = std::get_if<std::unique_ptr<phone_mic::PhoneCapture>>(&source)) {
        if (*phone) (*phone)->cancel_inner();
        phone->reset();
    }
}

std::expected<CaptureStream, StreamStartFailure> start_stream_capture(const audio_io::Device& device,
                                                                      const audio_io::StreamConfig& config,
                                                                      const CaptureContext& ctx) {
    // The callback is made before the stream, so an unsupported format is reported without opening
    // the device.
    auto data = make_data_callback(config.sample_format, ctx);
    if (!data) return std::unexpected(StreamStartFailure{StreamStartFailure::Kind::UnsupportedFormat, data.error().message()});
    auto stream = audio_io::build_input_stream(device, config, std::move(*data), make_error_callback());
    if (!stream)
        return std::unexpected(StreamStartFailure{StreamStartFailure::Kind::Build,
                                                  fmt::format("Failed to build audio stream: {}", stream.error())});
    // When playing fails, the local stream is destroyed on return, and no `CaptureStream` exists
    // to close the fence.
    if (auto played = stream->play(); !played)
        return std::unexpected(StreamStartFailure{StreamStartFailure::Kind::Play,
                                                  fmt::format("Failed to start audio capture: {}", played.error())});
    return CaptureStream::stream(std::move(*stream), ctx);
}

Result<CaptureStream> start_prepared_capture(InputLease lease, const CaptureContext& ctx) {
    // Buffers may arrive as soon as the start succeeds, before the `CaptureStream` exists. They
    // already pass the fence in `ctx`, which the returned capture then shares.
    KIV_TRY_VOID(lease.input().start(make_prepared_sink(ctx)));
    return CaptureStream::prepared(std::move(lease), ctx);
}

void emit_capture_stopped(std::string_view session_id) {
    write_event_line(nlohmann::json{{"event", "capture-stopped"}, {"sid", std::string(session_id)}});
}

// ---------------------------------------------------------------------------------------------------
// Devices

std::vector<AudioDevice> list_stream_input_devices() {
    // If the default device or its identity can't be read, the list is still built, with no entry
    // marked as default.
    std::optional<std::string> default_identity;
    if (auto d = audio_io::default_input_device())
        if (auto id = audio_io::identity(*d)) default_identity = std::move(*id);
    auto all = audio_io::devices();
    if (!all) return {};
    std::vector<AudioDevice> out;
    std::size_t number = 0;
    for (const auto& device : *all) {
        if (!audio_io::supports_input(device)) continue;
        // The number is taken before the name checks, so a skipped device leaves a gap. With three
        // inputs and the second one nameless, the ids are input-0 and input-2, which
        // `find_input_device` resolves by the same count.
        const std::size_t n = number++;
        auto name = audio_io::description_name(device);
        if (!name) continue;
        const std::string_view trimmed = trim_unicode_whitespace(*name);
        if (trimmed.empty()) continue;
        bool is_default = false;
        if (default_identity)
            if (auto id = audio_io::identity(device)) is_default = *id == *default_identity;
        out.push_back(AudioDevice{fmt::format("input-{}", n), std::string(trimmed), is_default});
    }
    return out;
}

namespace {

// Digits only, optionally one leading '+'; nothing on overflow.
std::optional<std::uint64_t> parse_index(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tests whether v * 10 + d would exceed the maximum without computing it. For
        // 18446744073709551615 the last step has v = 1844674407370955161 and d = 5, and the limit
        // equals v, so it passes; with d = 6 the limit is one lower and the text is refused.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

}  // namespace

// Nothing found is not an error in itself: an unknown identity, a malformed or too large index, a
// bare prefix or a failed enumeration all fall through to the default device at the end.
Result<audio_io::Device> find_input_device(std::string_view selection) {
    if (selection.starts_with("wasapi:") && selection.size() > 7) {
        const std::string_view wanted = selection.substr(7);
        if (auto all = audio_io::devices()) {
            for (const auto& device : *all) {
                if (!audio_io::supports_input(device)) continue;
                auto id = audio_io::identity(device);
                if (id && *id == wanted) return device;
            }
        }
    } else if (selection.starts_with("input-") && selection.size() > 6) {
        if (auto index = parse_index(selection.substr(6))) {
            if (auto all = audio_io::devices()) {
                std::uint64_t number = 0;
                for (const auto& device : *all) {
                    // Devices without input must be skipped before counting, as in
                    // `list_stream_input_devices`, or the index would point to a different device.
                    if (!audio_io::supports_input(device)) continue;
                    if (number++ == *index) return device;
                }
            }
        }
    }
    if (auto d = audio_io::default_input_device()) return *d;
    return fail(kNoInputDevice);
}

std::string devices_json(const std::vector<AudioDevice>& devices) {
    // Starting from an explicit array makes an empty list print as [] and not null; the ordered
    // type keeps the members in the order they are written.
    auto array = nlohmann::ordered_json::array();
    for (const auto& d : devices) array.push_back({{"id", d.id}, {"name", d.name}, {"isDefault", d.is_default}});
    return reply_text(array);
}

boost::asio::awaitable<std::vector<AudioDevice>> input_devices() {
    std::optional<std::vector<AudioDevice>> listed;
    std::string failure;
    auto listing = co_await rt::run_blocking([] { return prepared_input::list_input_devices(); },
                                             "device list task failed");
    // Failure has two levels: the outer result covers the blocking task itself, the inner one the
    // listing it ran. Either leaves `listed` unset and leads to the fallback, whereas a successful
    // but empty list is returned as it is.
    if (!listing) {
        failure = std::move(listing.error());
    } else if (!*listing) {
        failure = fmt::format("device list failed: {:#}", listing->error());
    } else {
        listed.emplace();
        for (auto& d : **listing) listed->push_back(AudioDevice{std::move(d.id), std::move(d.name), d.is_default});
    }
    if (!listed) {
        log_line("{}; using the fallback device list", failure);
        auto fallback = co_await rt::run_blocking([] { return list_stream_input_devices(); }, "fallback device list");
        listed = fallback ? std::move(*fallback) : std::vector<AudioDevice>{};
    }
    co_return std::move(*listed);
}

}  // namespace kiv::capture
