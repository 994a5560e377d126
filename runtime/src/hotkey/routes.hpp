// Hotkey, silent-mode, recording and keyboard-observer routes of the control API.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "hotkey/events.hpp"
#include "support/http_types.hpp"
#include "support/mutex.hpp"
#include "support/sync.hpp"

namespace kiv::hotkey {

class Registry;
class UnifiedTapHandle;

}  // namespace kiv::hotkey

namespace kiv::hotkey::routes {

// What the hotkey routes work on: the registry, the event tap's slot and the channels its events go
// to. Copies share every handle.
struct State {
    std::shared_ptr<Mutex<Registry>> hotkeys;
    rt::mpsc::Sender<HotkeyEvent> hotkey_events;
    // Empty until a route first needs the tap; the shutdown stops what it holds.
    std::shared_ptr<Mutex<std::unique_ptr<UnifiedTapHandle>>> tap;
    rt::mpsc::Sender<HotkeyRecordedEvent> recorded_events;
    rt::mpsc::Sender<KeyboardObservedEvent> keyboard_events;
};

// Starts the event tap when it is not running yet (holding the tap slot while it starts); the error
// text when it cannot be started.
std::optional<std::string> ensure_unified_tap(const State& state);

// {"error":code,"message":message,"ok":false}: 400 for "parse_error" and "blacklisted", else 500.
http::Response hotkey_error_response(std::string_view code, std::string_view message);

boost::asio::awaitable<http::Response> register_hotkey(State state, http::Request req);
boost::asio::awaitable<http::Response> unregister_hotkey(State state, http::Request req);
boost::asio::awaitable<http::Response> clear_hotkeys(State state, http::Request req);
boost::asio::awaitable<http::Response> set_silent_mode(http::Request req);
boost::asio::awaitable<http::Response> start_hotkey_recording(State state, http::Request req);
boost::asio::awaitable<http::Response> stop_hotkey_recording(State state, http::Request req);
boost::asio::awaitable<http::Response> start_keyboard_observer(State state, http::Request req);
boost::asio::awaitable<http::Response> stop_keyboard_observer(State state, http::Request req);

}  // namespace kiv::hotkey::routes
