// Control operations of the simulated keyboard: the user's keys, posted events, secure input, layouts,
// the tap time-out, the operating system disabling taps, and the failure switches.
#include <chrono>
#include <thread>

#include "platform/sim/keyboard.hpp"
#include "platform/sim/layouts.hpp"
#include "platform/sim/op_args.hpp"
#include "platform/sim/operations.hpp"
#include "platform/sim/world.hpp"
#include "support/text.hpp"

namespace kiv::platform::sim {

using namespace keyboard;

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// "key" (a key name) or "keyCode" (0 to 127).
Result<std::uint16_t> key_member(const json& req, std::string_view op) {
    // A key code wins over a name: when "keyCode" is present, "key" is not read, so a bad name
    // beside it goes unreported. The limit of 127 keeps the cast to 16 bits lossless.
    KIV_TRY(auto code, opt_uint(req, op, "keyCode", 127));
    // The optional is tested and not the number in it, because 0 is a real key code, the one the
    // name "A" stands for.
    if (code) return static_cast<std::uint16_t>(*code);
    KIV_TRY(auto name, opt_string(req, op, "key"));
    if (!name) return failf("{}: missing member \"key\" or \"keyCode\"", op);
    auto found = keycode_for_name(*name);
    if (!found) return failf("{}: unknown key \"{}\"", op, *name);
    return *found;
}

// The first three strings are the ones op_post_event accepts as "type", so a reported key event
// can be posted again under the same name. The switch has no default; a value outside the listed
// enumerators falls through to "other".
std::string_view type_name(EventType t) {
    switch (t) {
        case EventType::KeyDown: return "keyDown";
        case EventType::KeyUp: return "keyUp";
        case EventType::FlagsChanged: return "flagsChanged";
        case EventType::TapDisabledByTimeout: return "tapDisabledByTimeout";
        case EventType::TapDisabledByUserInput: return "tapDisabledByUserInput";
    }
    return "other";
}

// Builds the answer of the operations that move keys or post an event: one entry per outcome, in
// the order given, with the UTF-16 text turned into UTF-8. An empty vector gives an empty "events"
// array, not an error.
ojson outcomes_json(const std::vector<PostOutcome>& outcomes) {
    auto list = ojson::array();
    for (const auto& o : outcomes)
        list.push_back({{"type", type_name(o.event.type)},
                        {"keyCode", o.event.keycode},
                        {"flags", o.event.flags},
                        {"autorepeat", o.event.autorepeat},
                        {"text", utf16_to_utf8(o.event.unicode)},
                        {"swallowed", o.swallowed}});
    return ojson{{"events", std::move(list)}};
}

// Sends the down half and returns at once; the up half is a separate key_up request, whereas
// op_press sends both itself.
Result<ojson> op_key_down(const json& req) {
    KIV_TRY(auto code, key_member(req, "key_down"));
    return outcomes_json(world().keyboard().hardware_key(code, true));
}

Result<ojson> op_key_up(const json& req) {
    KIV_TRY(auto code, key_member(req, "key_up"));
    return outcomes_json(world().keyboard().hardware_key(code, false));
}

// Reads and checks the whole request before the first key moves, so a refused request leaves no
// key held down. With the modifiers "Command" and "Shift", the key "K" and 2 repeats, hardware_key
// is called eight times: Command down, Shift down, K down three times, K up, Shift up, Command up.
// The outcomes are gathered in that order.
Result<ojson> op_press(const json& req) {
    constexpr std::string_view op = "press";
    KIV_TRY(auto code, key_member(req, op));
    std::vector<std::uint16_t> mods;
    // An absent or null list means no modifiers. Duplicates are kept, so a modifier named twice
    // goes down twice and up twice.
    if (const json* list = find_member(req, "modifiers")) {
        if (!list->is_array()) return failf("{}: member \"modifiers\" must be an array of key names", op);
        for (const auto& m : *list) {
            if (!m.is_string()) return failf("{}: member \"modifiers\" must be an array of key names", op);
            auto mc = keycode_for_name(m.get<std::string>());
            // Two cases share this error: a name that no key has, and a name such as "A" that
            // belongs to a key which is not a modifier.
            if (!mc || !is_modifier_code(*mc)) return failf("{}: unknown modifier \"{}\"", op, m.get<std::string>());
            mods.push_back(*mc);
        }
    }
    KIV_TRY(auto hold, opt_uint(req, op, "holdMs", 60000));
    KIV_TRY(auto repeats, opt_uint(req, op, "repeats", 1000));
    auto& kb = world().keyboard();
    std::vector<PostOutcome> all;
    // Moves the outcomes of one call behind those gathered so far, so the answer covers the whole
    // sequence.
    auto add = [&](std::vector<PostOutcome> more) {
        for (auto& o : more) all.push_back(std::move(o));
    };
    for (auto m : mods) add(kb.hardware_key(m, true));
    add(kb.hardware_key(code, true));
    // Repeats are further downs of the same key with no up between them. They come on top of the
    // first down: 3 repeats make 4 downs.
    for (std::uint64_t i = 0; i < repeats.value_or(0); ++i) add(kb.hardware_key(code, true));
    // The hold blocks the calling thread for up to a minute and starts after the last repeat, so
    // the answer comes only once the keys are up again.
    if (hold && *hold > 0) std::this_thread::sleep_for(std::chrono::milliseconds(*hold));
    add(kb.hardware_key(code, false));
    // Modifiers are released in reverse order and after the key, so they are still held when the
    // key's up is sent.
    for (auto it = mods.rbegin(); it != mods.rend(); ++it) add(kb.hardware_key(*it, false));
    return outcomes_json(all);
}

Result<ojson> op_type(const json& req) {
    KIV_TRY(auto text, req_string(req, "type", "text"));
    return outcomes_json(world().keyboard().hardware_type(text));
}

Result<ojson> op_release_all(const json&) { return outcomes_json(world().keyboard().release_all()); }

// Unlike the key operations, this hands a ready-made event to post instead of going through
// hardware_key, so the request itself sets the flags, the text and the autorepeat mark. Members
// left out keep the default of KeyEvent, or 0 for "flags" and "userData".
Result<ojson> op_post_event(const json& req) {
    constexpr std::string_view op = "post_event";
    KIV_TRY(auto type, req_string(req, op, "type"));
    KeyEvent e;
    if (type == "keyDown")
        e.type = EventType::KeyDown;
    else if (type == "keyUp")
        e.type = EventType::KeyUp;
    else if (type == "flagsChanged")
        e.type = EventType::FlagsChanged;
    else
        return failf("{}: member \"type\" must be \"keyDown\", \"keyUp\" or \"flagsChanged\"", op);
    // A key is required for "flagsChanged" too, not just for the two key types.
    KIV_TRY(e.keycode, key_member(req, op));
    KIV_TRY(auto flags, opt_uint(req, op, "flags", UINT64_MAX));
    e.flags = flags.value_or(0);
    // The limit is the signed maximum because the field is signed; a larger value would turn
    // negative in the cast below.
    KIV_TRY(auto user_data, opt_uint(req, op, "userData", INT64_MAX));
    e.source_user_data = static_cast<std::int64_t>(user_data.value_or(0));
    KIV_TRY(auto text, opt_string(req, op, "text"));
    if (text) e.unicode = utf8_to_utf16(*text);
    KIV_TRY(auto autorepeat, opt_bool(req, op, "autorepeat"));
    if (autorepeat) e.autorepeat = *autorepeat;
    // The braces wrap the single outcome in a one-element vector, so the answer has the same shape
    // as that of a key press.
    return outcomes_json({world().keyboard().post(e)});
}

Result<ojson> op_set_secure_input(const json& req) {
    KIV_TRY(bool on, req_bool(req, "set_secure_input", "enabled"));
    world().keyboard().set_secure_input(on);
    return ojson::object();
}

// Both members may be absent: a missing "id" is passed on as an empty optional, and "layoutData"
// counts as true. A failure reported by the keyboard becomes the answer of the operation.
Result<ojson> op_set_layout(const json& req) {
    constexpr std::string_view op = "set_layout";
    KIV_TRY(auto id, opt_string(req, op, "id"));
    KIV_TRY(auto data, opt_bool(req, op, "layoutData"));
    KIV_TRY_VOID(world().keyboard().set_layout(std::move(id), data.value_or(true)));
    return ojson::object();
}

Result<ojson> op_set_ascii_capable_layout(const json& req) {
    KIV_TRY(auto id, req_string(req, "set_ascii_capable_layout", "id"));
    KIV_TRY_VOID(world().keyboard().set_ascii_capable_layout(id));
    return ojson::object();
}

Result<ojson> op_set_tap_timeout(const json& req) {
    // The optional reader is used because it checks the range; the check for a missing member
    // follows by hand. A time-out of 0 is accepted.
    KIV_TRY(auto ms, opt_uint(req, "set_tap_timeout", "ms", 600000));
    if (!ms) return fail("set_tap_timeout: missing member \"ms\"");
    world().keyboard().set_tap_timeout(std::chrono::milliseconds(*ms));
    return ojson::object();
}

// Without a reason the taps are disabled as by a time-out. The answer carries what the keyboard
// returns under "disabled".
Result<ojson> op_disable_taps(const json& req) {
    KIV_TRY(auto reason, opt_string(req, "disable_taps", "reason"));
    EventType type = EventType::TapDisabledByTimeout;
    if (reason && *reason == "userInput")
        type = EventType::TapDisabledByUserInput;
    else if (reason && *reason != "timeout")
        return fail("disable_taps: member \"reason\" must be \"timeout\" or \"userInput\"");
    return ojson{{"disabled", world().keyboard().disable_taps(type)}};
}

Result<ojson> op_set_keyboard_failure(const json& req) {
    constexpr std::string_view op = "set_keyboard_failure";
    KIV_TRY(auto step, req_string(req, op, "step"));
    // "nth": only that creation fails, once (the shortcut's "create all before posting any" is seen only
    // when a later event fails).
    KIV_TRY(auto nth, opt_uint(req, op, "nth", UINT32_MAX));
    // This branch returns before "fail" is read, so a request with "nth" needs no "fail", and one
    // given along with it is ignored.
    if (nth) {
        if (step != "createEvent") return failf("{}: member \"nth\" applies to the step \"createEvent\" only", op);
        world().keyboard().fail_nth_creation(*nth);
        return ojson::object();
    }
    // Here "fail" is required, and false is as valid as true: it is passed on to switch the
    // failure off again.
    KIV_TRY(bool on, req_bool(req, op, "fail"));
    KeyboardFailure f;
    if (step == "tapSource")
        f = KeyboardFailure::TapSource;
    else if (step == "tapEnable")
        f = KeyboardFailure::TapEnable;
    else if (step == "eventSource")
        f = KeyboardFailure::EventSource;
    else if (step == "createEvent")
        f = KeyboardFailure::CreateEvent;
    else
        return failf("{}: unknown step \"{}\"", op, step);
    world().keyboard().set_failure(f, on);
    return ojson::object();
}

// An operation can be reached through this table only if it has a row here. The names repeat those
// the functions put in their error texts, so a renamed operation must change in both places.
constexpr Operation kKeyboardOperations[] = {
    {"key_down", op_key_down},
    {"key_up", op_key_up},
    {"press", op_press},
    {"type", op_type},
    {"release_all", op_release_all},
    {"post_event", op_post_event},
    {"set_secure_input", op_set_secure_input},
    {"set_layout", op_set_layout},
    {"set_ascii_capable_layout", op_set_ascii_capable_layout},
    {"set_tap_timeout", op_set_tap_timeout},
    {"disable_taps", op_disable_taps},
    {"set_keyboard_failure", op_set_keyboard_failure},
};

}  // namespace

// The span points at a constant with static lifetime, so the caller may keep it.
std::span<const Operation> keyboard_operations() { return kKeyboardOperations; }

}  // namespace kiv::platform::sim
