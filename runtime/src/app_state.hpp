// Shared state of the control API: every route handler receives a copy; copies share every handle.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "hotkey/events.hpp"
#include "input_pool.hpp"
#include "phone_mic/mod.hpp"
#include "session_cancel.hpp"
#include "support/mutex.hpp"
#include "support/runtime.hpp"
#include "support/sync.hpp"

namespace kiv {

struct ActiveRecording;

namespace hotkey {
class Registry;
class UnifiedTapHandle;
}  // namespace hotkey

using SessionMap = std::unordered_map<std::string, std::shared_ptr<ActiveRecording>>;

struct AppState {
    std::shared_ptr<Mutex<SessionMap>> sessions;
    SessionCancellations cancellations;
    InputPool input_pool;
    std::filesystem::path data_root;
    phone_mic::PhoneMic phone_mic;
    std::shared_ptr<Mutex<hotkey::Registry>> hotkeys;
    rt::mpsc::Sender<hotkey::HotkeyEvent> hotkey_events;
    std::shared_ptr<Mutex<std::unique_ptr<hotkey::UnifiedTapHandle>>> tap;
    rt::mpsc::Sender<hotkey::HotkeyRecordedEvent> recorded_events;
    rt::mpsc::Sender<hotkey::KeyboardObservedEvent> keyboard_events;
};

}  // namespace kiv
