// The record of one live dictation session, and the map of live sessions by id.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "archive.hpp"
#include "capture.hpp"
#include "online_asr/bridge.hpp"
#include "online_asr/engine.hpp"
#include "session_cancel.hpp"
#include "sessions/phase.hpp"

namespace kiv {

// Fields are destroyed in reverse order, so `tracked` goes last: a session counts as cleaned up only
// after everything else of it is gone.
struct ActiveRecording {
    TrackedSession tracked;
    // Set by an early capture release; true (or closed) once that release has finished.
    std::optional<WatchedBoolRx> capture_release;
    // Present until the capture is released.
    std::optional<capture::CaptureStream> capture;
    capture::SharedLevel level;
    std::shared_ptr<std::atomic<bool>> audio_activity;
    std::string focus_token;  // "focus-" + session id
    std::optional<archive::ActiveArchive> archive;
    std::optional<online_asr::OnlineAsrHandle> online_asr;
    online_asr::OnlineAsrAudioBridge bridge;
    std::shared_ptr<std::atomic<std::uint64_t>> callback_count;
    std::chrono::steady_clock::time_point started_at;
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    // Where the session is in its life (sessions/phase); read and moved under the session map's lock.
    sessions::Phase phase = sessions::Phase::Starting;

    // The parts that wind down on their own, each taken out once by whoever winds it down (the archive
    // through `keep_archive` or `discard_archive`, sessions/internal).
    std::optional<WatchedBoolRx> take_capture_release() { return std::exchange(capture_release, std::nullopt); }
    std::optional<capture::CaptureStream> take_capture() { return std::exchange(capture, std::nullopt); }
    std::optional<archive::ActiveArchive> take_archive() { return std::exchange(archive, std::nullopt); }
    std::optional<online_asr::OnlineAsrHandle> take_recognition() { return std::exchange(online_asr, std::nullopt); }
};

using SessionMap = std::unordered_map<std::string, std::shared_ptr<ActiveRecording>>;

}  // namespace kiv
