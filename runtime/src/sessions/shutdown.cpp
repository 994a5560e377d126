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
        auto kept = co_await keep_archive(record);
        if (kept)
            log_line("graceful shutdown: recording {} kept as {}", id, path);
        else
            log_line("graceful shutdown: recording {} not published: {:#}", id, kept.error());
    }
    co_await wind_down_recognition("shutdown", id, rec.take_recognition(), rec.bridge, kShutdownRecognitionWait);
    // The record goes here, `tracked` last.
}

}  // namespace

asio::awaitable<void> keep_recordings_at_shutdown(State state) {
    SessionMap live;
    with_session_map(state, "in shutdown", [&](SessionMap& map) {
        live.swap(map);
        for (auto& [id, record] : live) record->phase = next_phase(record->phase, Move::Stop).value_or(record->phase);
    });
    std::vector<rt::JoinHandle<void>> tasks;
    tasks.reserve(live.size());
    for (auto& [id, record] : live) tasks.push_back(rt::spawn(keep_recording(state.input_pool, id, std::move(record))));
    for (auto& task : tasks) {
        auto joining = task.join();
        (void)co_await std::move(joining);
    }
}

}  // namespace kiv::sessions
