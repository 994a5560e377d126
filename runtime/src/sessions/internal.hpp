// Internal to the session module: timings and the steps shared by start, stop and cancel.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <exception>
#include <expected>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "sessions/sessions.hpp"
#include "support/log.hpp"
#include "support/run_blocking.hpp"
#include "support/runtime.hpp"

namespace kiv::sessions {

inline constexpr std::chrono::seconds kPreparedAcquireTimeout{8};
inline constexpr std::chrono::milliseconds kFirstInputWait{1500};
inline constexpr std::chrono::milliseconds kPollInterval{5};
inline constexpr std::chrono::milliseconds kDrainWait{400};
inline constexpr std::chrono::milliseconds kPhoneStopAckTimeout{1500};
inline constexpr std::chrono::seconds kStopDeadline{30};

// How long a stop waits for the recognition outcome, counted from its request: `kStopDeadline` unless
// a test has shortened it with `set_stop_deadline`.
std::chrono::milliseconds stop_deadline();
void set_stop_deadline(std::chrono::milliseconds deadline);
inline constexpr std::chrono::milliseconds kCancelCleanupWait{3000};
// How long the shutdown waits for a live session's recognition to close.
inline constexpr std::chrono::milliseconds kShutdownRecognitionWait{1000};

// The answer when recognition could not be attached to a session's audio.
inline constexpr const char* kBridgeAttachFailed = "Failed to attach online ASR audio bridge";

// The text of a lock poisoned by a failure on another thread.
inline constexpr const char* kPoisonedLockText = "poisoned lock: another task failed inside";

// Starts recognition for session `id` and attaches its sender to the session's bridge: the started
// recognition, or how the attachment ended (the recognition is aborted then).
boost::asio::awaitable<std::expected<online_asr::OnlineAsrStart, online_asr::OnlineAsrAudioBridge::AttachResult>>
start_recognition(online_asr::OnlineAsrStartInput input, std::string id, std::optional<std::string> language,
                  std::uint32_t rate, std::uint16_t channels, online_asr::OnlineAsrAudioBridge bridge);

// The capture context over the session's shared handles.
capture::CaptureContext make_capture_context(const capture::SharedLevel& level,
                                             const std::shared_ptr<std::atomic<bool>>& audio_activity,
                                             const archive::ArchiveTap* archive_tap,
                                             const online_asr::OnlineAsrAudioBridge& bridge,
                                             const CallbackCount& callback_count);

// Polls the callback count every 5 ms (checking first); false when `limit` ran out.
boost::asio::awaitable<bool> wait_for_first_input(CallbackCount callback_count, std::chrono::milliseconds limit);

// Locks the session map and runs `f` on it; a lock poisoned by a failure elsewhere is logged as
// "recordings lock poisoned <where>: …" (`where` as "in stop_session") and used anyway.
template <class F>
decltype(auto) with_session_map(const State& state, std::string_view where, F&& f) {
    auto map = state.sessions->lock();
    if (map.poisoned()) log_line("recordings lock poisoned {}: {}", where, kPoisonedLockText);
    return std::forward<F>(f)(*map);
}

// Runs `f` on the filed session `id` (nullptr when there is none) under the session-map lock, as
// `with_session_map` does.
template <class F>
decltype(auto) with_record(const State& state, const std::string& id, std::string_view where, F&& f) {
    return with_session_map(state, where, [&](SessionMap& map) -> decltype(auto) {
        auto it = map.find(id);
        return std::forward<F>(f)(it == map.end() ? nullptr : it->second.get());
    });
}

// Takes the session `id` out of the map for `move` (a stop or a cancel), moving its phase on; nothing
// when there is no such session or the move is not open to it.
std::shared_ptr<Session> take_record(const State& state, const std::string& id, std::string_view where, Move move);

}  // namespace kiv::sessions
