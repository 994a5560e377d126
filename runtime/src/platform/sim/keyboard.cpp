// The simulated keyboard: the event bus with its taps, the hardware key state, event sources and the
// current layouts. The layout tables live in layouts.cpp, the control operations in keyboard_ops.cpp.
#include "platform/sim/keyboard.hpp"

#include <algorithm>
#include <thread>
#include <utility>

#include "platform/run_loop.hpp"
#include "platform/sim/layouts.hpp"
#include "platform/sim/world.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

// The platform's opaque types, as the simulation defines them.
namespace kiv::platform::keyboard {

// The layout data pointer is borrowed, not owned. It stays null when the model is set to offer a
// layout without data, so callers have to check it before translating keys.
class InputSource {
public:
    std::optional<std::string> id;
    const UCKeyboardLayout* data = nullptr;
};

class EventSource {
public:
    SourceStateId state = SourceStateId::Private;
};

// One event waiting for a tap's answer (or a notification that wants none).
struct TapDelivery {
    KeyEvent event;
    bool wants_answer = true;
    std::optional<TapAnswer> answer;
};

// A run-loop tap, shared between the posting thread, which queues deliveries and waits, and the
// loop's thread, which runs the callback. `mu` guards the flags, the loop pointers, the queue and
// the answers inside the deliveries; `answered` is signalled whenever an answer is filled in. The
// mask and the callback are set before the tap is published in the list and are read without the
// lock.
class EventTap {
public:
    EventMask mask = 0;
    TapCallback callback;
    std::mutex mu;
    std::condition_variable answered;
    // Gates ordinary events only: `deliver` checks it, `enqueue_locked` does not, which lets a tap
    // that was just disabled still be told so.
    bool enabled = true;
    // Goes from true to false once, in `tap_invalidate`, and is not set back. After that the tap
    // takes no more deliveries and cannot be enabled or attached to a loop.
    bool valid = true;
    // Both pointers are null until the tap is attached to a loop, and again after invalidation.
    // They are not owned, so the loop has to outlive the attachment.
    RunLoop* loop = nullptr;
    RunLoop::Source* source = nullptr;
    // Deliveries are shared because the poster may give up waiting while the loop's thread still
    // holds the same one and writes an answer into it later.
    std::deque<std::shared_ptr<TapDelivery>> queue;

    // The run-loop source's work: answer every queued event, in order, on the loop's thread.
    void perform() {
        std::unique_lock lock(mu);
        while (!queue.empty()) {
            auto d = std::move(queue.front());
            queue.pop_front();
            if (!valid) {
                d->answer = TapAnswer::Pass;
                answered.notify_all();
                continue;
            }
            // The lock is dropped around the callback so that the callback can itself enable,
            // query or invalidate this tap, each of which takes `mu`, and so that posters can keep
            // queueing meanwhile.
            lock.unlock();
            // Pass is the default, so a callback that throws lets the event through, and the
            // waiting poster still gets an answer instead of running into the time-out.
            TapAnswer a = TapAnswer::Pass;
            try {
                a = callback(d->event);
            } catch (const std::exception& e) {
                sim::internal::log_callback_panic(e.what());
            } catch (...) {
                sim::internal::log_callback_panic("unknown exception");
            }
            lock.lock();
            d->answer = a;
            answered.notify_all();
        }
    }

    // Queues an event for the loop; the caller holds `mu`. False when the tap cannot take it.
    bool enqueue_locked(std::shared_ptr<TapDelivery> d) {
        // Without a loop nobody would ever run the callback, so refusing here lets `deliver` pass
        // the event at once instead of waiting out the time-out.
        if (!valid || loop == nullptr || source == nullptr) return false;
        queue.push_back(std::move(d));
        // Signalling marks the source as having work and waking gets a sleeping loop to look at
        // it. The event is queued first, so that `perform` finds it.
        source->signal();
        loop->wake_up();
        return true;
    }
};

}  // namespace kiv::platform::keyboard

namespace kiv::platform::sim {

using namespace keyboard;

namespace {

// Ties a modifier's key code to two flag bits: `generic` is shared by the left and right key,
// `device` tells the two apart.
struct ModifierKey {
    std::uint16_t code;
    std::uint64_t generic;
    std::uint64_t device;
};

// Caps Lock is absent because its flag follows a toggle and not whether the key is held. The
// function key has no left and right form, so the same bit serves as both its generic and its
// device flag.
constexpr ModifierKey kModifierKeys[] = {
    {kVkCommand, kFlagMaskCommand, kDeviceLeftCommand},
    {kVkRightCommand, kFlagMaskCommand, kDeviceRightCommand},
    {kVkOption, kFlagMaskAlternate, kDeviceLeftOption},
    {kVkRightOption, kFlagMaskAlternate, kDeviceRightOption},
    {kVkShift, kFlagMaskShift, kDeviceLeftShift},
    {kVkRightShift, kFlagMaskShift, kDeviceRightShift},
    {kVkControl, kFlagMaskControl, kDeviceLeftControl},
    {kVkRightControl, kFlagMaskControl, kDeviceRightControl},
    {kVkFunction, kFlagMaskSecondaryFn, kFlagMaskSecondaryFn},
};

const ModifierKey* modifier_key(std::uint16_t code) {
    for (const auto& m : kModifierKeys)
        if (m.code == code) return &m;
    return nullptr;
}

}  // namespace

bool is_modifier_code(std::uint16_t code) { return modifier_key(code) != nullptr || code == kVkCapsLock; }

// ---- State -------------------------------------------------------------------------------------------

void KeyboardModel::reset() {
    std::vector<EventTapRef> taps;
    {
        std::lock_guard lock(taps_mu_);
        taps = taps_;
    }
    for (auto& t : taps) tap_invalidate(t);
    thread_taps_.clear();
    *state_.lock() = State{};
}

std::size_t KeyboardModel::tap_count() const {
    std::lock_guard lock(taps_mu_);
    return taps_.size() + thread_taps_.size();
}

// Derives the flags from the held keys on each call, so they cannot drift from the key state. With
// both Shift keys down the result has the generic Shift bit and both device bits; releasing the
// left one clears only its device bit, and the generic bit stays until the right one goes up too.
std::uint64_t KeyboardModel::flags_of(const State& s) {
    std::uint64_t flags = s.caps_lock ? kFlagMaskAlphaShift : 0;
    for (const auto& m : kModifierKeys)
        if (s.keys_down.contains(m.code)) flags |= m.generic | m.device;
    return flags;
}

bool KeyboardModel::failing(KeyboardFailure step) const { return state_.lock()->failures.contains(step); }

nlohmann::ordered_json KeyboardModel::to_json() const {
    // Counted before the state is locked, so that `taps_mu_` and the state lock are not held
    // together.
    const std::size_t taps = tap_count();
    auto s = state_.lock();
    return {{"layout", s->layout_id ? nlohmann::ordered_json(*s->layout_id) : nlohmann::ordered_json(nullptr)},
            {"asciiCapableLayout", s->ascii_layout_id},
            {"layoutData", s->layout_data},
            {"taps", taps},
            {"secureInput", s->secure_input},
            {"tapTimeoutMs", s->tap_timeout.count()},
            {"keysDown", s->keys_down},
            {"flags", flags_of(*s)}};
}

void KeyboardModel::set_secure_input(bool on) { state_.lock()->secure_input = on; }

Status KeyboardModel::set_layout(std::optional<std::string> id, bool layout_data) {
    // Checked before anything is written, so an unknown id leaves the previous layout and its data
    // setting in place.
    if (id && !find_layout(*id)) return failf("unknown keyboard layout \"{}\"", *id);
    auto s = state_.lock();
    s->layout_id = std::move(id);
    s->layout_data = layout_data;
    return {};
}

Status KeyboardModel::set_ascii_capable_layout(const std::string& id) {
    if (!find_layout(id)) return failf("unknown keyboard layout \"{}\"", id);
    state_.lock()->ascii_layout_id = id;
    return {};
}

void KeyboardModel::set_tap_timeout(std::chrono::milliseconds timeout) { state_.lock()->tap_timeout = timeout; }

void KeyboardModel::fail_nth_creation(std::uint64_t n) { state_.lock()->creations_until_failure = n; }

void KeyboardModel::set_failure(KeyboardFailure step, bool fail) {
    auto s = state_.lock();
    if (fail)
        s->failures.insert(step);
    else
        s->failures.erase(step);
}

bool KeyboardModel::secure_input() const { return state_.lock()->secure_input; }

// ---- Event taps --------------------------------------------------------------------------------------

EventTapRef KeyboardModel::tap_create(EventMask mask, TapCallback callback) {
    // A null result stands for both a missing callback and a process without the Accessibility
    // grant. The grant is checked at creation; `deliver` does not ask for it again.
    if (!callback || !world().accessibility().is_process_trusted()) return nullptr;
    auto tap = std::make_shared<EventTap>();
    // A new tap starts out enabled but receives nothing until it is added to a run loop; until
    // then events pass it without delay.
    tap->mask = mask;
    tap->callback = std::move(callback);
    std::lock_guard lock(taps_mu_);
    taps_.insert(taps_.begin(), tap);  // head insertion: sees events before the older taps
    return tap;
}

bool KeyboardModel::tap_add_to_run_loop(const EventTapRef& tap, RunLoop& loop) {
    if (!tap || failing(KeyboardFailure::TapSource)) return false;
    // The loop's source holds the tap weakly, so the loop does not keep a tap alive after its
    // owners drop it. A source that fires later then finds nothing to run.
    std::weak_ptr<EventTap> weak = tap;
    RunLoop::Source* source = loop.add_source([weak] {
        if (auto t = weak.lock()) t->perform();
    });
    std::lock_guard lock(tap->mu);
    if (!tap->valid) return false;
    tap->loop = &loop;
    tap->source = source;
    return true;
}

void KeyboardModel::tap_enable(const EventTapRef& tap, bool enable) {
    if (!tap) return;
    // The failure setting is read before `mu` is taken, which keeps the state lock from nesting
    // inside a tap's lock. Disabling is not affected by the setting.
    const bool refuse = enable && failing(KeyboardFailure::TapEnable);
    std::lock_guard lock(tap->mu);
    if (!tap->valid) return;
    tap->enabled = enable && !refuse;  // a failing enable leaves the tap disabled
}

bool KeyboardModel::tap_is_enabled(const EventTapRef& tap) const {
    if (!tap) return false;
    std::lock_guard lock(tap->mu);
    return tap->valid && tap->enabled;
}

// Safe to repeat: a second call finds an empty queue and nothing to erase. Queued events are
// answered with Pass and their posters woken; an event whose callback is already running is left
// to `perform`, which still records that callback's answer. The tap's lock is released before
// `taps_mu_` is taken, so the two are not held together.
void KeyboardModel::tap_invalidate(const EventTapRef& tap) {
    if (!tap) return;
    {
        std::lock_guard lock(tap->mu);
        tap->valid = false;
        tap->loop = nullptr;
        tap->source = nullptr;
        for (auto& d : tap->queue) d->answer = TapAnswer::Pass;
        tap->queue.clear();
        tap->answered.notify_all();
    }
    std::lock_guard lock(taps_mu_);
    std::erase(taps_, tap);
}

std::size_t KeyboardModel::disable_taps(EventType reason) {
    std::vector<EventTapRef> taps;
    {
        // Works on a copy so that `taps_mu_` is free while each tap's own lock is taken.
        std::lock_guard lock(taps_mu_);
        taps = taps_;
    }
    std::size_t n = 0;
    for (auto& t : taps) {
        std::lock_guard lock(t->mu);
        if (!t->valid || !t->enabled) continue;
        t->enabled = false;
        auto note = std::make_shared<TapDelivery>();
        note->event.type = reason;
        note->wants_answer = false;
        // The notice goes behind events already queued, so the callback sees those first and then
        // learns that its tap was disabled.
        if (t->enqueue_locked(std::move(note))) ++n;
    }
    return n;
}

std::optional<TapId> KeyboardModel::add_event_tap(TapCallback callback) {
    if (!callback || !world().accessibility().is_process_trusted()) return std::nullopt;
    // These taps have no event mask and no time-out: `travel` calls them directly on the posting
    // thread, so a slow callback holds up the whole bus.
    return thread_taps_.add({}, std::move(callback));
}

void KeyboardModel::remove_event_tap(TapId id) { thread_taps_.remove(id); }

// Hands one event to a tap and blocks until the loop's thread answers or the time-out passes. The
// loop has to run on a thread other than the poster's, since a blocked poster cannot serve it and
// the wait would run out.
TapAnswer KeyboardModel::deliver(const EventTapRef& tap, const KeyEvent& event) {
    const auto timeout = state_.lock()->tap_timeout;
    auto d = std::make_shared<TapDelivery>();
    d->event = event;
    std::unique_lock lock(tap->mu);
    if (!tap->enabled || !tap->enqueue_locked(d)) return TapAnswer::Pass;
    // Waiting releases `mu`, which lets `perform` take the event and record its answer. The
    // predicate looks at this delivery's own answer, so wake-ups meant for other deliveries are
    // ignored.
    if (tap->answered.wait_for(lock, timeout, [&] { return d->answer.has_value(); })) return *d->answer;
    // Too slow: the tap is disabled, the event passes, and the tap hears about it once it runs again.
    tap->enabled = false;
    auto note = std::make_shared<TapDelivery>();
    note->event.type = EventType::TapDisabledByTimeout;
    note->wants_answer = false;
    // The late event itself stays in the queue or with its callback. Its answer, when it comes,
    // has no effect because the event has already passed.
    tap->enqueue_locked(std::move(note));
    return TapAnswer::Pass;
}

// ---- Posting and key state ---------------------------------------------------------------------------

void KeyboardModel::track(const KeyEvent& event) {
    auto s = state_.lock();
    switch (event.type) {
        case EventType::KeyDown:
            s->keys_down.insert(event.keycode);
            break;
        case EventType::KeyUp:
            s->keys_down.erase(event.keycode);
            break;
        case EventType::FlagsChanged:
            if (const auto* m = modifier_key(event.keycode)) {
                // The device bit decides, not the generic one: when the right Shift is released
                // while the left is held, the generic bit is still set and would make the right
                // key look pressed.
                if (event.flags & m->device)
                    s->keys_down.insert(event.keycode);
                else
                    s->keys_down.erase(event.keycode);
            }
            break;
        default:
            break;
    }
}

PostOutcome KeyboardModel::post(const KeyEvent& event) { return travel(event, false); }

PostOutcome KeyboardModel::post_hardware(const KeyEvent& event) { return travel(event, true); }

std::optional<PostOutcome> KeyboardModel::post_from_process(const KeyEvent& event) {
    // Without the grant the window server drops what the process posts; nothing reaches anybody.
    if (!world().accessibility().is_process_trusted()) return std::nullopt;
    return post(event);
}

PostOutcome KeyboardModel::travel(const KeyEvent& event, bool hardware) {
    // Held for the whole journey, including the callbacks and the application's handling, so
    // events cannot overtake one another. The mutex is not recursive: code called from here on the
    // same thread must not post another event.
    std::lock_guard bus(bus_mu_);
    // Tracked before any tap sees the event, so a callback that queries the key state finds it up
    // to date, and a key whose event is swallowed still counts as pressed or released.
    if (hardware) track(event);
    PostOutcome out{event, false};
    const bool key_event = event.type == EventType::KeyDown || event.type == EventType::KeyUp;
    // Secure input hides KeyDown and KeyUp from both kinds of tap, yet the application still
    // receives them. FlagsChanged is not hidden.
    const bool hidden = key_event && secure_input();
    std::vector<EventTapRef> taps;
    {
        std::lock_guard lock(taps_mu_);
        // The copy frees `taps_mu_` before any callback runs, so a callback can create or
        // invalidate taps. Such a change to the list takes effect from the next event.
        taps = taps_;
    }
    if (!hidden) {
        for (const auto& tap : taps) {
            if ((tap->mask & event_mask_bit(event.type)) == 0) continue;
            // The first tap to swallow the event ends the walk: older taps, posting-thread taps
            // and the application do not get it.
            if (deliver(tap, event) == TapAnswer::Swallow) {
                out.swallowed = true;
                break;
            }
        }
        if (!out.swallowed)
            thread_taps_.invoke([](const std::monostate&) { return true; },
                                [&](const TapCallback& fn) {
                                    out.swallowed = fn(event) == TapAnswer::Swallow;
                                    return !out.swallowed;
                                });
    }
    if (!out.swallowed) world().apps().deliver_key(event);
    return out;
}

EventSourceRef KeyboardModel::event_source_create(SourceStateId state) {
    if (failing(KeyboardFailure::EventSource)) return nullptr;
    auto source = std::make_shared<EventSource>();
    source->state = state;
    return source;
}

std::optional<KeyEvent> KeyboardModel::create_keyboard_event(std::uint16_t keycode, bool key_down) {
    {
        auto s = state_.lock();
        if (s->failures.contains(KeyboardFailure::CreateEvent)) return std::nullopt;
        // Counts down to a single failure. With 3 pending, two calls succeed (3 to 2, 2 to 1) and
        // the third brings the count to 0 and fails; 0 then means none pending, so later calls
        // succeed. Calls refused by the standing failure above do not use up the count.
        if (s->creations_until_failure > 0 && --s->creations_until_failure == 0) return std::nullopt;
    }
    KeyEvent e;
    // For a modifier key the event type is the same for press and release, so `key_down` leaves no
    // trace in the event. Flags and text stay at their defaults for the caller to fill in.
    e.type = is_modifier_code(keycode) ? EventType::FlagsChanged : (key_down ? EventType::KeyDown : EventType::KeyUp);
    e.keycode = keycode;
    return e;
}

std::uint64_t KeyboardModel::flags_state(SourceStateId state) const {
    if (state == SourceStateId::Private) return 0;
    return flags_of(*state_.lock());
}

bool KeyboardModel::key_state(std::uint16_t keycode) const { return state_.lock()->keys_down.contains(keycode); }

InputSourceRef KeyboardModel::current_source() const {
    auto s = state_.lock();
    if (!s->layout_id) return nullptr;
    auto src = std::make_shared<InputSource>();
    src->id = s->layout_id;
    src->data = s->layout_data ? find_layout(*s->layout_id) : nullptr;
    return src;
}

InputSourceRef KeyboardModel::ascii_capable_source() const {
    auto s = state_.lock();
    auto src = std::make_shared<InputSource>();
    src->id = s->ascii_layout_id;
    src->data = find_layout(s->ascii_layout_id);
    return src;
}

std::optional<std::string> KeyboardModel::current_layout_id() const { return state_.lock()->layout_id; }

std::optional<char16_t> KeyboardModel::character(std::uint16_t keycode, std::uint64_t flags) const {
    auto s = state_.lock();
    const UCKeyboardLayout* layout = s->layout_id ? find_layout(*s->layout_id) : nullptr;
    if (!layout) return std::nullopt;
    const auto c = translate(*layout, keycode, carbon_mods(flags));
    // The current layout's answer stands when Command is absent or the character is ASCII already.
    // Otherwise, if this layout gives U+043C for the key and the ASCII-capable one gives 'v'
    // (0x76), the result is 'v'. When the second layout offers no ASCII character either, the
    // first answer is kept.
    if (!(flags & kFlagMaskCommand) || (c && *c <= 0x7F)) return c;
    // A shortcut under a layout without Latin letters: the system matches it in the ASCII-capable layout.
    const UCKeyboardLayout* ascii = find_layout(s->ascii_layout_id);
    if (!ascii) return c;
    const auto latin = translate(*ascii, keycode, carbon_mods(flags));
    return latin && *latin <= 0x7F ? latin : c;
}

// ---- The hardware keyboard ---------------------------------------------------------------------------

KeyEvent KeyboardModel::hardware_event(EventType type, std::uint16_t keycode, bool autorepeat) const {
    KeyEvent e;
    e.type = type;
    e.keycode = keycode;
    e.autorepeat = autorepeat;
    auto s = state_.lock();
    // Flags and text come from one locked look at the state, so they agree with each other.
    e.flags = flags_of(*s);
    if (type != EventType::FlagsChanged && s->layout_id) {
        if (const auto* layout = find_layout(*s->layout_id))
            if (auto c = translate(*layout, keycode, carbon_mods(e.flags))) e.unicode = std::u16string(1, *c);
    }
    return e;
}

std::vector<PostOutcome> KeyboardModel::hardware_key(std::uint16_t keycode, bool down) {
    std::vector<PostOutcome> out;
    if (keycode == kVkCapsLock) {
        if (!down) return out;  // only the press toggles
        {
            auto s = state_.lock();
            // Toggled here because `track` does not handle Caps Lock. It has to come before the
            // event is built, so that the event carries the new state: the first press reports the
            // flag set, the second reports it cleared.
            s->caps_lock = !s->caps_lock;
        }
        out.push_back(post_hardware(hardware_event(EventType::FlagsChanged, keycode, false)));
        return out;
    }
    if (modifier_key(keycode)) {
        {
            auto s = state_.lock();
            if (down == s->keys_down.contains(keycode)) return out;  // no change, no event
        }
        KeyEvent e;
        e.type = EventType::FlagsChanged;
        e.keycode = keycode;
        {
            auto s = state_.lock();
            // The flags must show the state after the change, but the change itself is left to
            // `track` on the bus. Hence they are computed on a copy with the key already added or
            // removed, and `track` then reads the key's device bit from them.
            State next = *s;
            if (down)
                next.keys_down.insert(keycode);
            else
                next.keys_down.erase(keycode);
            e.flags = flags_of(next);
        }
        out.push_back(post_hardware(e));
        return out;
    }
    if (down) {
        // A key already down makes this press an auto-repeat. It has to be read before posting,
        // because posting records the key as down.
        const bool repeat = key_state(keycode);
        out.push_back(post_hardware(hardware_event(EventType::KeyDown, keycode, repeat)));
    } else {
        // Releasing a key that is not down posts nothing and gives an empty result.
        if (!key_state(keycode)) return out;
        out.push_back(post_hardware(hardware_event(EventType::KeyUp, keycode, false)));
    }
    return out;
}

std::vector<PostOutcome> KeyboardModel::hardware_type(std::string_view text) {
    std::vector<PostOutcome> out;
    auto append = [&](std::vector<PostOutcome> more) {
        for (auto& o : more) out.push_back(std::move(o));
    };
    auto press = [&](std::uint16_t code) {
        append(hardware_key(code, true));
        append(hardware_key(code, false));
    };
    const std::u16string units = utf8_to_utf16(text);
    for (std::size_t i = 0; i < units.size(); ++i) {
        char16_t c = units[i];
        if (c == u'\n' || c == u'\r') {
            press(kVkReturn);
            continue;
        }
        if (c == u'\t') {
            press(kVkTab);
            continue;
        }
        std::optional<KeyForCharacter> key;
        {
            // The state lock covers only the lookup, since the key presses below lock the state
            // again.
            auto s = state_.lock();
            if (const UCKeyboardLayout* layout = s->layout_id ? find_layout(*s->layout_id) : nullptr)
                key = key_for_character(*layout, c);
        }
        if (key) {
            // Either Shift key sets the generic bit. If the user already holds one, no Shift
            // events are added and the key stays held afterwards; otherwise a shifted character
            // yields four events: Shift down, key down, key up, Shift up.
            const bool shift_held = flags_state(SourceStateId::HIDSystem) & kFlagMaskShift;
            if (key->shift && !shift_held) append(hardware_key(kVkShift, true));
            press(key->code);
            if (key->shift && !shift_held) append(hardware_key(kVkShift, false));
            continue;
        }
        // No key types it: an input method hands over a key event that carries the character itself and
        // presses no key.
        std::u16string chars(1, c);
        // A character beyond U+FFFF takes two UTF-16 units, and both must travel in one event.
        // U+1F600 arrives as D83D DE00: the second unit is appended and `i` moves past it, so it
        // is not typed again by itself.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size()) chars.push_back(units[++i]);
        for (EventType type : {EventType::KeyDown, EventType::KeyUp}) {
            KeyEvent e;
            e.type = type;
            e.keycode = 0;
            e.flags = flags_state(SourceStateId::HIDSystem);
            e.unicode = chars;
            // Goes through `post` and not `post_hardware`, otherwise key code 0 would be recorded
            // as pressed.
            out.push_back(post(e));
        }
    }
    return out;
}

std::vector<PostOutcome> KeyboardModel::release_all() {
    std::vector<PostOutcome> out;
    // A copy is needed because each release removes its key from the live set during the loops.
    // Caps Lock is not recorded in that set, so its toggle survives this call.
    std::set<std::uint16_t> down = state_.lock()->keys_down;
    // Other keys first, then the modifiers.
    for (auto code : down)
        if (!is_modifier_code(code))
            for (auto& o : hardware_key(code, false)) out.push_back(std::move(o));
    // Releasing modifiers last means the KeyUp events of the other keys still carry the modifier
    // flags they were held with.
    for (auto code : down)
        if (is_modifier_code(code))
            for (auto& o : hardware_key(code, false)) out.push_back(std::move(o));
    return out;
}


}  // namespace kiv::platform::sim

// ---- The platform interface --------------------------------------------------------------------------

namespace kiv::platform::keyboard {

using sim::world;

EventTapRef tap_create(EventMask mask, TapCallback callback) {
    return world().keyboard().tap_create(mask, std::move(callback));
}
bool tap_add_to_run_loop(const EventTapRef& tap, RunLoop& loop) { return world().keyboard().tap_add_to_run_loop(tap, loop); }
void tap_enable(const EventTapRef& tap, bool enable) { world().keyboard().tap_enable(tap, enable); }
bool tap_is_enabled(const EventTapRef& tap) { return world().keyboard().tap_is_enabled(tap); }
void tap_invalidate(const EventTapRef& tap) { world().keyboard().tap_invalidate(tap); }
std::optional<TapId> add_event_tap(TapCallback callback) { return world().keyboard().add_event_tap(std::move(callback)); }
void remove_event_tap(TapId id) { world().keyboard().remove_event_tap(id); }
EventSourceRef event_source_create(SourceStateId state) { return world().keyboard().event_source_create(state); }
std::optional<KeyEvent> create_keyboard_event(const EventSourceRef& source, std::uint16_t keycode, bool key_down) {
    // The source is required but otherwise unused: its state does not influence the event.
    if (!source) return std::nullopt;
    return world().keyboard().create_keyboard_event(keycode, key_down);
}
// True means the event got onto the bus, even if a tap then swallowed it; false means the
// Accessibility grant is missing.
bool post_event(const KeyEvent& event) { return world().keyboard().post_from_process(event).has_value(); }
std::uint64_t source_flags_state(SourceStateId state) { return world().keyboard().flags_state(state); }
// The source state is ignored here, whereas `source_flags_state` answers 0 for a private source.
bool source_key_state(SourceStateId, std::uint16_t keycode) { return world().keyboard().key_state(keycode); }
bool is_secure_event_input_enabled() { return world().keyboard().secure_input(); }
InputSourceRef copy_current_keyboard_layout_input_source() { return world().keyboard().current_source(); }
InputSourceRef copy_current_ascii_capable_keyboard_layout_input_source() {
    return world().keyboard().ascii_capable_source();
}
std::optional<std::string> input_source_id(const InputSource& source) { return source.id; }
const UCKeyboardLayout* unicode_key_layout_data(const InputSource& source) { return source.data; }
std::uint32_t lm_get_kbd_type() { return 40; }  // ANSI

// Simulates UCKeyTranslate for at most one UTF-16 unit. Key action, keyboard type and options are
// ignored, and the dead-key state is cleared on each valid call, so no accent carries over to the
// next key.
std::int32_t uc_key_translate(const UCKeyboardLayout* layout, std::uint16_t virtual_key_code, std::uint16_t,
                              std::uint32_t modifier_key_state, std::uint32_t, std::uint32_t,
                              std::uint32_t* dead_key_state, std::size_t max_string_length,
                              std::size_t* actual_string_length, char16_t* unicode_string) {
    if (layout == nullptr || dead_key_state == nullptr || actual_string_length == nullptr) return kParamErr;
    *dead_key_state = 0;
    *actual_string_length = 0;
    auto c = sim::translate(*layout, virtual_key_code, modifier_key_state);
    // A key without a character, or a buffer of length 0, is a success with length 0. This comes
    // before the buffer check, so a null buffer is an error only when there is a character to
    // write.
    if (!c || max_string_length == 0) return kNoErr;
    if (unicode_string == nullptr) return kParamErr;
    unicode_string[0] = *c;
    *actual_string_length = 1;
    return kNoErr;
}

std::optional<std::string> current_layout_id() { return world().keyboard().current_layout_id(); }

}  // namespace kiv::platform::keyboard
