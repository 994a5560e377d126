// The sessions at shutdown: every live session's capture stops, its archive is published and its
// recognition is closed before the process ends.
#include "sessions/internal.hpp"
#include "sessions/sessions.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"

namespace kiv::sessions {

namespace asio = boost::asio;

namespace {

// Ends one live session for good: the recording first (it is what cannot be had again), then the
// recognition, whose transcript nobody waits for any more.
asio::awaitable<void> keep_recording(InputPool pool, std::string id, std::shared_ptr<ActiveRecording> record) {
    ActiveRecording& rec = *record;
    auto releasing = release_record_capture(std::move(pool), record);
    const bool released = co_await std::move(releasing);
    if (released) capture::emit_capture_stopped(id);
    if (rec.archive) {
        const std::string path = rec.archive->final_path.string();
        auto archive = std::move(*rec.archive);
        rec.archive.reset();
        auto kept = co_await finalize_archive_async(std::move(archive), rec.sample_rate, rec.channels);
        if (kept)
            log_line("graceful shutdown: recording {} kept as {}", id, path);
        else
            log_line("graceful shutdown: recording {} not published: {:#}", id, kept.error());
    }
    co_await wind_down_recognition("shutdown", id, std::exchange(rec.online_asr, std::nullopt), rec.bridge,
                                   kShutdownRecognitionWait);
    // The record goes here, `tracked` last.
}

}  // namespace

asio::awaitable<void> keep_recordings_at_shutdown(State state) {
    SessionMap live;
    {
        auto map = state.sessions->lock();
        if (map.poisoned()) log_line("recordings lock poisoned in shutdown: {}", kPoisonedLockText);
        live.swap(*map);
    }
    std::vector<rt::JoinHandle<void>> tasks;
    tasks.reserve(live.size());
    for (auto& [id, record] : live) tasks.push_back(rt::spawn(keep_recording(state.input_pool, id, std::move(record))));
    for (auto& task : tasks) {
        auto joining = task.join();
        (void)co_await std::move(joining);
    }
}

}  // namespace kiv::sessions
