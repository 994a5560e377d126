// Session start: choose the source, build the consumers (level meter, archive, recognition bridge),
// start the capture, check that a local microphone delivers audio, and file the session.

#include "caret_context/reader.hpp"
#include "sessions/internal.hpp"
#include "sessions/sessions.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

namespace kiv::sessions {

namespace asio = boost::asio;
using namespace std::chrono_literals;
namespace audio_io = platform::audio_io;

namespace {

using ErrorKind = SessionError::Kind;

SessionError err(ErrorKind kind, std::string text) { return SessionError{kind, std::move(text)}; }

// What a failed start job is called in its error text.
constexpr const char* kBlockingTaskPanicked = "blocking task panicked";

// A prepared-input lease or the task failure text.
using AcquireOutcome = std::expected<Result<InputLease>, std::string>;

asio::awaitable<AcquireOutcome> take_prepared_input(InputPool pool, std::string key) {
    return run_blocking([pool, key] { return pool.acquire(key, kPreparedAcquireTimeout); }, kBlockingTaskPanicked);
}

struct DirectDevice {
    audio_io::Device device;
    audio_io::StreamConfig config;
};

asio::awaitable<Outcome<DirectDevice>> open_direct_device(std::string selection) {
    auto job = [selection]() -> Outcome<DirectDevice> {
        auto device = capture::find_input_device(selection);
        if (!device)
            return std::unexpected(err(ErrorKind::DeviceRefused, fmt::format("Audio device error: {}", device.error())));
        auto config = audio_io::default_input_config(*device);
        if (!config)
            return std::unexpected(err(ErrorKind::Internal, fmt::format("Failed to get audio config: {}", config.error())));
        return DirectDevice{*device, *config};
    };
    auto op = run_blocking(std::move(job), kBlockingTaskPanicked);
    auto r = co_await std::move(op);
    if (!r) co_return std::unexpected(err(ErrorKind::Internal, fmt::format("Audio device task failed: {}", r.error())));
    co_return std::move(*r);
}

// The archive of a start that fails, shut down on the way out (its files go) unless it was handed on
// with the filed session or is to be left as it is (`dismiss`): a dropped archive keeps its raw copy for
// the recovery at the next start. An exception that unwinds the start leaves the archive dropped.
class ArchiveCleanup {
public:
    explicit ArchiveCleanup(std::optional<archive::ActiveArchive>& archive)
        : archive_(archive), exceptions_(std::uncaught_exceptions()) {}
    ~ArchiveCleanup() {
        if (armed_ && archive_ && std::uncaught_exceptions() == exceptions_)
            archive::shutdown_archive(std::move(archive_));
    }
    ArchiveCleanup(const ArchiveCleanup&) = delete;
    ArchiveCleanup& operator=(const ArchiveCleanup&) = delete;

    void dismiss() { armed_ = false; }

private:
    std::optional<archive::ActiveArchive>& archive_;
    int exceptions_;
    bool armed_ = true;
};

}  // namespace

asio::awaitable<Outcome<DictationSession>> start_session(State state, StartSessionInput input) {
    // 1-2. Id and registration; `tracked` is dropped last whatever happens.
    std::string id = uuid_v4();
    TrackedSession tracked = state.cancellations.track(id);

    // 3. The caret-context read that recognition collects later.
    caret_context::CaretReader::instance().begin(id);

    // 4. The source.
    const std::string& selection = input.audio_device_id;
    std::optional<InputLease> lease;
    std::optional<DirectDevice> direct;
    std::optional<phone_mic::Reservation> reservation;
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;
    if (selection.starts_with("phone:")) {
        std::string device_id = selection.substr(6);
        auto reserve = state.phone_mic.reserve_capture(device_id, input.phone_capture_id);
        auto r = co_await std::move(reserve);
        if (!r)
            co_return std::unexpected(
                err(ErrorKind::PhoneUnavailable, std::string(phone_mic::capture_state::start_reply_text(r.error()))));
        reservation.emplace(std::move(*r));
        rate = 16000;
        channels = 1;
    } else if (selection == "default" || selection.starts_with("uid:")) {
        auto queued = std::chrono::steady_clock::now();
        auto r = co_await take_prepared_input(state.input_pool, selection);
        if (!r) co_return std::unexpected(err(ErrorKind::Internal, fmt::format("Audio device task failed: {}", r.error())));
        if (!*r)
            co_return std::unexpected(err(ErrorKind::DeviceRefused, fmt::format("Audio device error: {:#}", r->error())));
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - queued);
        log_area("prepared-input", "{} prepared on demand in {}ms", selection, ms.count());
        lease.emplace(std::move(**r));
        rate = lease->input().sample_rate();
        channels = lease->input().channels();
    } else {
        auto r = co_await open_direct_device(selection);
        if (!r) co_return std::unexpected(std::move(r.error()));
        direct.emplace(*r);
        rate = direct->config.sample_rate;
        channels = direct->config.channels;
    }

    // 5. Metering state.
    std::size_t window = std::max<std::size_t>(1, static_cast<std::size_t>(rate) * channels);
    auto level = std::make_shared<Mutex<level_meter::LevelBuffer>>(std::in_place, window);
    auto audio_activity = std::make_shared<std::atomic<bool>>(false);
    auto callback_count = std::make_shared<std::atomic<std::uint64_t>>(0);

    // 6. Archive.
    const std::filesystem::path default_dir = state.data_root / "recordings";
    std::filesystem::path dir = input.recordings_dir ? std::filesystem::path(*input.recordings_dir) : default_dir;
    // A folder of its own is noted in the journal that start-up recovery reads.
    const std::filesystem::path journal = dir.lexically_normal() == default_dir.lexically_normal()
                                              ? std::filesystem::path()
                                              : archive::journal_path(state.data_root);
    std::optional<archive::ActiveArchive> archive;
    {
        auto started = archive::start_archive_writer(id, dir, rate, channels, journal);
        if (!started) {
            log_line("failed to start archive writer for session {}: {:#}", id, started.error());
            co_return std::unexpected(
                err(ErrorKind::Internal, fmt::format("Failed to start recording archive: {}", started.error())));
        }
        archive.emplace(std::move(*started));
    }
    ArchiveCleanup archive_cleanup(archive);

    // 7. Bridge.
    online_asr::OnlineAsrAudioBridge bridge(rate, channels);

    // 8. Recognition.
    std::optional<online_asr::OnlineAsrHandle> online_asr;
    std::optional<bool> warm_adopted, warm_server_ready;
    if (input.online_asr) {
        co_await state.cancellations.wait_for_cleanup(id);
        auto starting = start_recognition(*input.online_asr, id, input.language, rate, channels, bridge);
        auto started = co_await std::move(starting);
        if (!started) co_return std::unexpected(err(ErrorKind::RecognitionFailed, kBridgeAttachFailed));
        online_asr.emplace(std::move(started->handle));
        warm_adopted = started->warm_adopted;
        warm_server_ready = started->warm_server_ready;
    }

    // 9. Capture.
    capture::CaptureContext ctx = make_capture_context(level, audio_activity, archive ? &archive->tap : nullptr,
                                                       bridge, callback_count);
    std::optional<capture::CaptureStream> stream;
    std::optional<std::string> phone_capture_id;
    if (direct) {
        auto job = [device = direct->device, config = direct->config, ctx] {
            return capture::start_stream_capture(device, config, ctx);
        };
        auto op = run_blocking(std::move(job), kBlockingTaskPanicked);
    auto r = co_await std::move(op);
        if (!r) {
            archive_cleanup.dismiss();
            co_return std::unexpected(err(ErrorKind::Internal, r.error()));
        }
        if (!*r) {
            if ((*r).error().kind == capture::StreamStartFailure::Kind::UnsupportedFormat) archive_cleanup.dismiss();
            co_return std::unexpected(err(ErrorKind::Internal, (*r).error().text));
        }
        stream.emplace(std::move(**r));
    } else if (lease) {
        auto lease_slot = std::make_shared<std::optional<InputLease>>(std::move(lease));
        lease.reset();
        auto job = [lease_slot, ctx]() -> Result<capture::CaptureStream> {
            InputLease l = std::move(**lease_slot);
            lease_slot->reset();
            return capture::start_prepared_capture(std::move(l), ctx);
        };
        auto op = run_blocking(std::move(job), kBlockingTaskPanicked);
    auto r = co_await std::move(op);
        if (!r) {
            archive_cleanup.dismiss();
            co_return std::unexpected(err(ErrorKind::Internal, r.error()));
        }
        if (!*r)
            co_return std::unexpected(
                err(ErrorKind::Internal, fmt::format("Failed to start audio capture: {:#}", (*r).error())));
        stream.emplace(std::move(**r));
    } else {
        phone_capture_id = reservation->capture_id();
        auto bound = std::move(*reservation).bind(id, capture::make_phone_sink(ctx));
        reservation.reset();
        if (!bound)
            co_return std::unexpected(
                err(ErrorKind::PhoneUnavailable, std::string(phone_mic::capture_state::start_reply_text(bound.error()))));
        stream.emplace(capture::CaptureStream::phone(std::move(*bound), ctx));
    }

    // 10. First audio of a local microphone.
    if (!phone_capture_id) {
        bool arrived = co_await wait_for_first_input(callback_count, kFirstInputWait);
        if (!arrived) {
            state.input_pool.invalidate();
            auto releasing = release_capture_blocking(*std::exchange(stream, std::nullopt), state.input_pool);
            co_await std::move(releasing);
            auto discarding = shutdown_archive_async(std::exchange(archive, std::nullopt));
            co_await std::move(discarding);
            co_return std::unexpected(err(ErrorKind::MicrophoneSilent,
                                          "Microphone is not delivering audio; reconnect it or choose another input"));
        }
    }

    // 11. File the session.
    auto record = std::make_shared<ActiveRecording>(ActiveRecording{
        std::move(tracked), std::nullopt, std::move(stream), level, audio_activity, "focus-" + id, std::move(archive),
        std::move(online_asr), bridge, callback_count, std::chrono::steady_clock::now(), rate, channels});
    archive_cleanup.dismiss();  // the record holds the archive now
    bool cancelled_before_filing = false;
    {
        auto map = state.sessions->lock();
        if (map.poisoned()) {
            map.unlock();
            archive::shutdown_archive(record->take_archive());
            co_return std::unexpected(
                err(ErrorKind::Internal, fmt::format("Recording state lock poisoned: {}", kPoisonedLockText)));
        }
        // A cancel sets the signal before it looks in the map, so checking under the map lock catches
        // every cancel that would otherwise miss this record.
        const Move move = record->tracked.is_cancelled() ? Move::Cancel : Move::File;
        record->phase = *next_phase(record->phase, move);
        if (move == Move::Cancel)
            cancelled_before_filing = true;
        else
            (*map)[id] = record;
    }
    if (cancelled_before_filing) {
        co_await wind_down_cancelled(state.input_pool, id, std::move(record));
        co_return std::unexpected(err(ErrorKind::Cancelled, "Session cancelled"));
    }

    // 12. Reply.
    DictationSession reply;
    reply.session_id = id;
    reply.started_at = rfc3339();
    reply.audio_device_id = input.audio_device_id;
    reply.mode = input.mode;
    reply.warm_adopted = warm_adopted;
    reply.warm_server_ready = warm_server_ready;
    reply.phone_capture_id = phone_capture_id;
    co_return reply;
}

asio::awaitable<std::expected<online_asr::OnlineAsrStart, online_asr::OnlineAsrAudioBridge::AttachResult>>
start_recognition(online_asr::OnlineAsrStartInput input, std::string id, std::optional<std::string> language,
                  std::uint32_t rate, std::uint16_t channels, online_asr::OnlineAsrAudioBridge bridge) {
    auto starting =
        online_asr::start_online_asr_for_session(std::move(input), std::move(id), std::move(language), rate, channels);
    online_asr::OnlineAsrStart started = co_await std::move(starting);
    auto attaching = bridge.attach_sender(started.tap);
    const auto attached = co_await std::move(attaching);
    if (attached != online_asr::OnlineAsrAudioBridge::AttachResult::Attached) {
        started.handle.abort();
        co_return std::unexpected(attached);
    }
    co_return std::move(started);
}

capture::CaptureContext make_capture_context(const capture::SharedLevel& level,
                                             const std::shared_ptr<std::atomic<bool>>& audio_activity,
                                             const archive::ArchiveTap* archive_tap,
                                             const online_asr::OnlineAsrAudioBridge& bridge,
                                             const CallbackCount& callback_count) {
    capture::CaptureContext ctx;
    ctx.level = level;
    ctx.audio_activity = audio_activity;
    if (archive_tap) ctx.archive = capture::SampleTap::to(std::make_shared<archive::ArchiveTap>(*archive_tap));
    auto shared_bridge = std::make_shared<online_asr::OnlineAsrAudioBridge>(bridge);
    ctx.bridge = capture::SampleTap::to(shared_bridge);
    ctx.bridge_frames = capture::FrameTap::to<online_asr::Pcm16Chunk>(shared_bridge);
    ctx.callback_count = callback_count;
    return ctx;
}

asio::awaitable<bool> wait_for_first_input(CallbackCount callback_count, std::chrono::milliseconds limit) {
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        if (callback_count->load(std::memory_order_acquire) != 0) co_return true;
        if (std::chrono::steady_clock::now() - start >= limit) co_return false;
        co_await rt::sleep(kPollInterval);
    }
}

}  // namespace kiv::sessions
