// Session start: choose the source, make the session (level meter, recognition bridge), start its
// archive, recognition and capture, check that a local microphone delivers audio, and file it. A start
// that fails leaves by one way: the session it made is closed as the failure says.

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
    return rt::run_blocking([pool, key] { return pool.acquire(key, kPreparedAcquireTimeout); }, kBlockingTaskPanicked);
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
    auto op = rt::run_blocking(std::move(job), kBlockingTaskPanicked);
    auto r = co_await std::move(op);
    if (!r) co_return std::unexpected(err(ErrorKind::Internal, fmt::format("Audio device task failed: {}", r.error())));
    co_return std::move(*r);
}

// The source a start opened: a prepared input, a device to open a stream on, or a phone's capture.
struct StartSource {
    std::optional<InputLease> lease;
    std::optional<DirectDevice> direct;
    std::optional<phone_mic::Reservation> reservation;
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;
};

asio::awaitable<Outcome<StartSource>> open_source(State state, StartSessionInput input) {
    const std::string& selection = input.audio_device_id;
    StartSource source;
    if (selection.starts_with("phone:")) {
        std::string device_id = selection.substr(6);
        auto reserve = state.phone_mic.reserve_capture(device_id, input.phone_capture_id);
        auto r = co_await std::move(reserve);
        if (!r)
            co_return std::unexpected(
                err(ErrorKind::PhoneUnavailable, std::string(phone_mic::capture_state::start_reply_text(r.error()))));
        source.reservation.emplace(std::move(*r));
        source.rate = 16000;
        source.channels = 1;
    } else if (selection == "default" || selection.starts_with("uid:")) {
        auto queued = std::chrono::steady_clock::now();
        auto r = co_await take_prepared_input(state.input_pool, selection);
        if (!r) co_return std::unexpected(err(ErrorKind::Internal, fmt::format("Audio device task failed: {}", r.error())));
        if (!*r)
            co_return std::unexpected(err(ErrorKind::DeviceRefused, fmt::format("Audio device error: {:#}", r->error())));
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - queued);
        log_area("prepared-input", "{} prepared on demand in {}ms", selection, ms.count());
        source.lease.emplace(std::move(**r));
        source.rate = source.lease->input().sample_rate();
        source.channels = source.lease->input().channels();
    } else {
        auto r = co_await open_direct_device(selection);
        if (!r) co_return std::unexpected(std::move(r.error()));
        source.direct.emplace(*r);
        source.rate = source.direct->config.sample_rate;
        source.channels = source.direct->config.channels;
    }
    co_return std::move(source);
}

// Starts the capture of `source` into `ctx`: the stream, or the answer of the failed start and how the
// session then ends (a capture start whose job crashed, or a format the writer never got audio in,
// leaves the archive to its writer).
struct CaptureFailure {
    SessionError error;
    Ending ending = Ending::FailedStart;
};
using CaptureOutcome = std::expected<capture::CaptureStream, CaptureFailure>;

asio::awaitable<CaptureOutcome> start_capture(StartSource source, std::string id, capture::CaptureContext ctx) {
    if (source.direct) {
        auto job = [device = source.direct->device, config = source.direct->config, ctx] {
            return capture::start_stream_capture(device, config, ctx);
        };
        auto op = rt::run_blocking(std::move(job), kBlockingTaskPanicked);
        auto r = co_await std::move(op);
        if (!r) co_return std::unexpected(CaptureFailure{err(ErrorKind::Internal, r.error()), Ending::AbandonedStart});
        if (!*r) {
            const bool unsupported = (*r).error().kind == capture::StreamStartFailure::Kind::UnsupportedFormat;
            co_return std::unexpected(CaptureFailure{err(ErrorKind::Internal, (*r).error().text),
                                                     unsupported ? Ending::AbandonedStart : Ending::FailedStart});
        }
        co_return std::move(**r);
    }
    if (source.lease) {
        auto job = [lease = *std::exchange(source.lease, std::nullopt), ctx]() mutable -> Result<capture::CaptureStream> {
            return capture::start_prepared_capture(std::move(lease), ctx);
        };
        auto op = rt::run_blocking(std::move(job), kBlockingTaskPanicked);
        auto r = co_await std::move(op);
        if (!r) co_return std::unexpected(CaptureFailure{err(ErrorKind::Internal, r.error()), Ending::AbandonedStart});
        if (!*r)
            co_return std::unexpected(CaptureFailure{
                err(ErrorKind::Internal, fmt::format("Failed to start audio capture: {:#}", (*r).error()))});
        co_return std::move(**r);
    }
    auto bound = std::move(*source.reservation).bind(id, capture::make_phone_sink(ctx));
    if (!bound)
        co_return std::unexpected(CaptureFailure{
            err(ErrorKind::PhoneUnavailable, std::string(phone_mic::capture_state::start_reply_text(bound.error())))});
    co_return capture::CaptureStream::phone(std::move(*bound), ctx);
}

// A failed start: its answer, and how the session (when it was made) ends.
struct StartFailure {
    SessionError error;
    Ending ending = Ending::FailedStart;
};

// Everything of a start but its one exit: opens the source, makes the session (in `session`), starts
// its archive, recognition and capture, checks the first audio and files it. A failure leaves whatever
// the session holds for the caller to close.
asio::awaitable<std::expected<DictationSession, StartFailure>> build_session(State state, StartSessionInput input,
                                                                             TrackedSession tracked,
                                                                             std::shared_ptr<Session>& session) {
    const std::string id = tracked.id();
    using Failed = std::unexpected<StartFailure>;

    // 3. The caret-context read that recognition collects later.
    caret_context::CaretReader::instance().begin(id);

    // 4. The source (nothing of the session but its registration exists yet: that goes with `tracked`).
    auto opening = open_source(state, input);
    auto source = co_await std::move(opening);
    if (!source) co_return Failed(StartFailure{std::move(source.error())});

    // 5. The session, with its metering state and recognition bridge; from here on it holds every part.
    session = std::make_shared<Session>(std::move(tracked), source->rate, source->channels);

    // 6. Archive.
    const std::filesystem::path default_dir = state.data_root / "recordings";
    std::filesystem::path dir = input.recordings_dir ? std::filesystem::path(*input.recordings_dir) : default_dir;
    // A folder of its own is noted in the journal that start-up recovery reads.
    const std::filesystem::path journal = dir.lexically_normal() == default_dir.lexically_normal()
                                              ? std::filesystem::path()
                                              : archive::journal_path(state.data_root);
    {
        auto started = archive::start_archive_writer(id, dir, source->rate, source->channels, journal);
        if (!started) {
            log_line("failed to start archive writer for session {}: {:#}", id, started.error());
            co_return Failed(StartFailure{
                err(ErrorKind::Internal, fmt::format("Failed to start recording archive: {}", started.error()))});
        }
        session->archive.hold(std::move(*started));
    }

    // 7-8. Recognition.
    std::optional<bool> warm_adopted, warm_server_ready;
    if (input.online_asr) {
        co_await state.cancellations.wait_for_cleanup(id);
        auto starting = start_recognition(*input.online_asr, id, input.language, source->rate, source->channels,
                                          session->recognition.bridge());
        auto started = co_await std::move(starting);
        if (!started) co_return Failed(StartFailure{err(ErrorKind::RecognitionFailed, kBridgeAttachFailed)});
        session->recognition.attach(std::move(started->handle));
        warm_adopted = started->warm_adopted;
        warm_server_ready = started->warm_server_ready;
    }

    // 9. Capture.
    capture::CaptureContext ctx = make_capture_context(session->level, session->audio_activity,
                                                       session->archive.tap(), session->recognition.bridge(),
                                                       session->callback_count);
    std::optional<std::string> phone_capture_id;
    if (source->reservation) phone_capture_id = source->reservation->capture_id();
    {
        auto starting = start_capture(std::move(*source), id, std::move(ctx));
        auto stream = co_await std::move(starting);
        if (!stream) co_return Failed(StartFailure{std::move(stream.error().error), stream.error().ending});
        session->capture.hold(std::move(*stream));
    }

    // 10. First audio of a local microphone.
    if (!phone_capture_id) {
        bool arrived = co_await wait_for_first_input(session->callback_count, kFirstInputWait);
        if (!arrived) {
            // The prepared input is not to be trusted any more.
            state.input_pool.invalidate();
            co_return Failed(StartFailure{err(ErrorKind::MicrophoneSilent,
                                              "Microphone is not delivering audio; reconnect it or choose another input")});
        }
    }

    // 11. File the session.
    {
        auto map = state.sessions->lock();
        if (map.poisoned())
            co_return Failed(StartFailure{
                err(ErrorKind::Internal, fmt::format("Recording state lock poisoned: {}", kPoisonedLockText))});
        // A cancel sets the signal before it looks in the map, so checking under the map lock catches
        // every cancel that would otherwise miss this session.
        if (session->registration().is_cancelled()) {
            session->advance(Move::Cancel);
            co_return Failed(StartFailure{err(ErrorKind::Cancelled, "Session cancelled"), Ending::Cancel});
        }
        session->advance(Move::File);
        (*map)[id] = session;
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

}  // namespace

asio::awaitable<Outcome<DictationSession>> start_session(State state, StartSessionInput input) {
    // 1-2. Id and registration.
    TrackedSession tracked = state.cancellations.track(uuid_v4());
    std::shared_ptr<Session> session;
    auto building = build_session(state, std::move(input), std::move(tracked), session);
    auto built = co_await std::move(building);
    if (built) co_return std::move(*built);
    // The one way out of a failed start: the session, if it was made, is closed as the failure says.
    if (session) {
        if (session->phase() == Phase::Starting) session->advance(Move::FailStart);
        auto closing = close_session(std::move(session), state.input_pool, built.error().ending);
        co_await std::move(closing);
    }
    co_return std::unexpected(std::move(built.error().error));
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
