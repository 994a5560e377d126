/*
 * Turns control API requests into changes of the hotkey registry, the event tap and silent mode.
 * Each body is read into an input struct through its field table, and one that cannot be read ends
 * the handler with the reply the reader made. Registering, recording and observing first make sure
 * the shared tap runs, while unregistering, clearing and the stop routes work with whatever is
 * there. Tap work that can block goes to the blocking pool and the coroutine awaits its result.
 */
#include "hotkey/routes.hpp"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "hotkey/macos_tap.hpp"
#include "hotkey/registry.hpp"
#include "hotkey/silent_mode.hpp"
#include "hotkey/spec.hpp"
#include "hotkey_blacklist.hpp"
#include "support/http_json.hpp"
#include "support/json_out.hpp"
#include "support/runtime.hpp"

namespace kiv::hotkey::routes {

struct RegisterHotkeyInput {
    std::string id;
    std::string accelerator;
    // No value is registered as false.
    std::optional<bool> swallow;
    // No value counts as false. True is not enough by itself: reserved_exception also checks the
    // id and the key.
    std::optional<bool> allowReserved;
};

struct UnregisterHotkeyInput {
    std::string id;
};

struct SetSilentModeInput {
    bool enabled = false;
    std::vector<std::string> identifiers;
};

}  // namespace kiv::hotkey::routes

// The strings in this table and the two below are the JSON keys of the request bodies, so renaming
// one changes the API, while renaming a struct member does not.
template <>
struct kiv::json_in::Describe<kiv::hotkey::routes::RegisterHotkeyInput> {
    using T = kiv::hotkey::routes::RegisterHotkeyInput;
    static constexpr std::string_view name = "RegisterHotkeyInput";
    static constexpr auto fields = std::make_tuple(field("id", &T::id), field("accelerator", &T::accelerator),
                                                   field("swallow", &T::swallow),
                                                   field("allowReserved", &T::allowReserved));
};

template <>
struct kiv::json_in::Describe<kiv::hotkey::routes::UnregisterHotkeyInput> {
    using T = kiv::hotkey::routes::UnregisterHotkeyInput;
    static constexpr std::string_view name = "UnregisterHotkeyInput";
    static constexpr auto fields = std::make_tuple(field("id", &T::id));
};

template <>
struct kiv::json_in::Describe<kiv::hotkey::routes::SetSilentModeInput> {
    using T = kiv::hotkey::routes::SetSilentModeInput;
    static constexpr std::string_view name = "SetSilentModeInput";
    static constexpr auto fields =
        std::make_tuple(field("enabled", &T::enabled), field("identifiers", &T::identifiers));
};

namespace kiv::hotkey::routes {

namespace {

http::Response ok_reply() { return http::Response::json(200, R"({"ok":true})"); }

// Fn plus an arrow key may be taken by the "action-" hotkeys when the shell asks for it.
bool reserved_exception(const RegisterHotkeyInput& in, const HotkeySpec& spec) {
    // The prefix "action-" is 7 characters long. With allowReserved true, id "action-1" may take
    // "Fn+Up" but not "Fn+F1", which fails the arrow test below.
    if (!in.allowReserved.value_or(false) || in.id.size() < 7 || !in.id.starts_with("action-")) return false;
    const auto* combo = spec.as_combination();
    // The pointer is null for a bare modifier key, which has no separate key to compare.
    if (!combo || !combo->modifiers.contains(Modifiers::kFn)) return false;
    return combo->key == KeyCode::Up || combo->key == KeyCode::Down || combo->key == KeyCode::Left ||
           combo->key == KeyCode::Right;
}

}  // namespace

http::Response hotkey_error_response(std::string_view code, std::string_view message) {
    // The other codes used in this file, "accessibility_denied" and "other", therefore give 500.
    const unsigned status = code == "parse_error" || code == "blacklisted" ? 400 : 500;
    return http::Response::json(status, event_line_text(nlohmann::json{{"error", code}, {"message", message}, {"ok", false}}));
}

std::optional<std::string> ensure_unified_tap(const State& state) {
    auto slot = state.tap->lock();
    if (slot.poisoned()) return std::string("unified tap mutex poisoned");
    // A running tap is reported as success, so callers can ask before every use without starting a
    // second one.
    if (*slot) return std::nullopt;
    // Started with the slot held: a concurrent caller waits and then finds the handle.
    auto started = start_unified_tap(state.hotkeys, state.hotkey_events);
    // The slot stays empty on failure, so a later request tries the start again.
    if (!started) return std::move(started.error());
    *slot = std::move(*started);
    return std::nullopt;
}

boost::asio::awaitable<http::Response> register_hotkey(State state, http::Request req) {
    auto body = http::json_body<RegisterHotkeyInput>(req);
    if (!body) co_return std::move(body.error());
    const RegisterHotkeyInput& in = *body;
    if (in.id.empty()) co_return hotkey_error_response("parse_error", "id must not be empty");
    // Surrounding white space is accepted here, so the canonical text written back from the spec,
    // not the raw input, is used for the lookup and the reply: " Fn+Up " is classified as "Fn+Up".
    auto spec = parse_canonical(in.accelerator);
    if (!spec) co_return hotkey_error_response("parse_error", spec.error().message);
    const std::string canonical = spec->to_canonical();
    const auto reserved = hotkey_blacklist::classify(canonical);
    // Only the System class can be refused; a Common shortcut such as "CommandOrControl+C" passes.
    if (reserved.cls == hotkey_blacklist::Class::System && !reserved_exception(in, *spec))
        co_return hotkey_error_response("blacklisted",
                                        fmt::format("快捷键 {} 被系统保留：{}", canonical, reserved.reason));
    // Starting the tap waits for its thread: on the blocking pool, not on a worker.
    auto tap = rt::spawn_blocking([state] { return ensure_unified_tap(state); });
    // Awaited before the registry is touched, so a hotkey is not recorded when the tap cannot
    // start.
    if (auto error = co_await std::move(tap)) co_return hotkey_error_response("accessibility_denied", *error);
    {
        // The block ends the lock before the reply is built. The registry mutex must not be held
        // across a co_await, since the coroutine could resume on another thread.
        auto registry = state.hotkeys->lock();
        if (registry.poisoned()) co_return hotkey_error_response("other", "unified registry mutex poisoned");
        registry->register_hotkey(in.id, *spec, in.swallow.value_or(false));
    }
    co_return http::Response::json(
        200, reply_text(nlohmann::ordered_json{{"accelerator", canonical}, {"id", in.id}, {"ok", true}}));
}

boost::asio::awaitable<http::Response> unregister_hotkey(State state, http::Request req) {
    auto body = http::json_body<UnregisterHotkeyInput>(req);
    if (!body) co_return std::move(body.error());
    // Stays false when the registry is poisoned, and the reply is still 200.
    bool removed = false;
    {
        auto registry = state.hotkeys->lock();
        if (!registry.poisoned()) removed = registry->unregister(body->id);
    }
    co_return http::Response::json(200, reply_text(nlohmann::ordered_json{{"ok", true}, {"removed", removed}}));
}

boost::asio::awaitable<http::Response> clear_hotkeys(State state, http::Request) {
    {
        auto registry = state.hotkeys->lock();
        if (!registry.poisoned()) registry->clear();
    }
    co_return ok_reply();
}

boost::asio::awaitable<http::Response> set_silent_mode(http::Request req) {
    auto body = http::json_body<SetSilentModeInput>(req);
    if (!body) co_return std::move(body.error());
    // The state is already stored when the event line is written, so the line reports a change in
    // effect. No tap is needed: the setting is process-wide and outlives taps.
    write_event_line(silent_mode::global().update(body->enabled, body->identifiers));
    co_return ok_reply();
}

// The tap slot is held while the tap's thread starts, so everything that takes it runs on the blocking
// pool: a start in progress never holds up a worker.
boost::asio::awaitable<http::Response> start_hotkey_recording(State state, http::Request) {
    // The state is captured by copy, so the pool thread holds its own shares of the handles.
    auto work = rt::spawn_blocking([state]() -> std::optional<std::string> {
        // This takes and releases the slot itself, so it has to run before the lock below.
        if (auto error = ensure_unified_tap(state)) return error;
        auto slot = state.tap->lock();
        // The slot was free between the two locks, hence the second look at its content.
        if (!slot.poisoned() && *slot) (*slot)->start_recording(state.recorded_events);
        return std::nullopt;
    });
    auto error = co_await std::move(work);
    // Start failures are sent as plain text here, not as the JSON error object that registration
    // uses.
    if (error) co_return http::Response::text(500, *error);
    co_return ok_reply();
}

boost::asio::awaitable<http::Response> stop_hotkey_recording(State state, http::Request) {
    auto work = rt::spawn_blocking([state] {
        auto slot = state.tap->lock();
        // With an empty slot there is nothing to stop, and the reply is ok all the same.
        if (!slot.poisoned() && *slot) (*slot)->stop_recording();
    });
    co_await std::move(work);
    co_return ok_reply();
}

// Takes the same path as start_hotkey_recording, but hands the tap the keyboard_events channel.
boost::asio::awaitable<http::Response> start_keyboard_observer(State state, http::Request) {
    auto work = rt::spawn_blocking([state]() -> std::optional<std::string> {
        if (auto error = ensure_unified_tap(state)) return error;
        auto slot = state.tap->lock();
        if (!slot.poisoned() && *slot) (*slot)->start_keyboard_observation(state.keyboard_events);
        return std::nullopt;
    });
    auto error = co_await std::move(work);
    if (error) co_return http::Response::text(500, *error);
    co_return ok_reply();
}

boost::asio::awaitable<http::Response> stop_keyboard_observer(State state, http::Request) {
    auto work = rt::spawn_blocking([state] {
        auto slot = state.tap->lock();
        if (!slot.poisoned() && *slot) (*slot)->stop_keyboard_observation();
    });
    co_await std::move(work);
    co_return ok_reply();
}

}  // namespace kiv::hotkey::routes
