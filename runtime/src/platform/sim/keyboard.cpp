#include "platform/sim/keyboard.hpp"
#include "platform/sim/operations.hpp"

#include <algorithm>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/run_loop.hpp"
#include "platform/sim/op_args.hpp"
#include "platform/sim/world.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

// The platform's opaque types, as the simulation defines them.
namespace kiv::platform::keyboard {

using Cells = std::array<std::array<char16_t, 2>, 128>;  // per key code: plain, with Shift

struct UCKeyboardLayout {
    std::string_view id;
    Cells base{};
    bool has_command_layer = false;  // a layout that switches arrangement while Command is held
    Cells command{};
};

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

class EventTap {
public:
    EventMask mask = 0;
    TapCallback callback;
    std::mutex mu;
    std::condition_variable answered;
    bool enabled = true;
    bool valid = true;
    RunLoop* loop = nullptr;
    RunLoop::Source* source = nullptr;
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
            lock.unlock();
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
        if (!valid || loop == nullptr || source == nullptr) return false;
        queue.push_back(std::move(d));
        source->signal();
        loop->wake_up();
        return true;
    }
};

}  // namespace kiv::platform::keyboard

namespace kiv::platform::sim {

using namespace keyboard;

namespace {

bool is_letter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= 0x430 && c <= 0x44F) || c == 0x451; }

void set(Cells& cells, std::uint16_t code, char16_t plain, char16_t shifted = 0) {
    cells[code] = {plain, shifted ? shifted : plain};
}

// Keys whose output is the same in every layout.
void set_common(Cells& c) {
    set(c, kVkReturn, u'\r');
    set(c, kVkTab, u'\t');
    set(c, kVkSpace, u' ');
    set(c, kVkDelete, 0x08);
    set(c, kVkEscape, 0x1B);
    set(c, kVkForwardDelete, 0x7F);
    set(c, kVkLeftArrow, 0x1C);
    set(c, kVkRightArrow, 0x1D);
    set(c, kVkUpArrow, 0x1E);
    set(c, kVkDownArrow, 0x1F);
    set(c, 0x73, 0x01);  // Home
    set(c, 0x77, 0x04);  // End
    set(c, 0x74, 0x0B);  // Page Up
    set(c, 0x79, 0x0C);  // Page Down
    for (std::uint16_t f : {0x7A, 0x78, 0x63, 0x76, 0x60, 0x61, 0x62, 0x64, 0x65, 0x6D, 0x67, 0x6F, 0x69, 0x6B, 0x71,
                            0x6A, 0x40, 0x4F, 0x50, 0x5A})
        set(c, f, 0x10);  // function keys
    // Keypad.
    const std::pair<std::uint16_t, char16_t> pad[] = {{0x52, u'0'}, {0x53, u'1'}, {0x54, u'2'}, {0x55, u'3'},
                                                      {0x56, u'4'}, {0x57, u'5'}, {0x58, u'6'}, {0x59, u'7'},
                                                      {0x5B, u'8'}, {0x5C, u'9'}, {0x41, u'.'}, {0x43, u'*'},
                                                      {0x45, u'+'}, {0x4B, u'/'}, {0x4E, u'-'}, {0x51, u'='},
                                                      {0x4C, 0x03}};
    for (auto [code, ch] : pad) set(c, code, ch);
}

struct Printable {
    std::uint16_t code;
    char16_t plain;
    char16_t shifted;
};

// The US (ANSI) arrangement; the names of the keys follow it.
constexpr Printable kUsKeys[] = {
    {0x00, u'a', u'A'}, {0x01, u's', u'S'}, {0x02, u'd', u'D'}, {0x03, u'f', u'F'}, {0x04, u'h', u'H'},
    {0x05, u'g', u'G'}, {0x06, u'z', u'Z'}, {0x07, u'x', u'X'}, {0x08, u'c', u'C'}, {0x09, u'v', u'V'},
    {0x0B, u'b', u'B'}, {0x0C, u'q', u'Q'}, {0x0D, u'w', u'W'}, {0x0E, u'e', u'E'}, {0x0F, u'r', u'R'},
    {0x10, u'y', u'Y'}, {0x11, u't', u'T'}, {0x12, u'1', u'!'}, {0x13, u'2', u'@'}, {0x14, u'3', u'#'},
    {0x15, u'4', u'$'}, {0x16, u'6', u'^'}, {0x17, u'5', u'%'}, {0x18, u'=', u'+'}, {0x19, u'9', u'('},
    {0x1A, u'7', u'&'}, {0x1B, u'-', u'_'}, {0x1C, u'8', u'*'}, {0x1D, u'0', u')'}, {0x1E, u']', u'}'},
    {0x1F, u'o', u'O'}, {0x20, u'u', u'U'}, {0x21, u'[', u'{'}, {0x22, u'i', u'I'}, {0x23, u'p', u'P'},
    {0x25, u'l', u'L'}, {0x26, u'j', u'J'}, {0x27, u'\'', u'"'}, {0x28, u'k', u'K'}, {0x29, u';', u':'},
    {0x2A, u'\\', u'|'}, {0x2B, u',', u'<'}, {0x2C, u'/', u'?'}, {0x2D, u'n', u'N'}, {0x2E, u'm', u'M'},
    {0x2F, u'.', u'>'}, {0x32, u'`', u'~'},
};

constexpr Printable kDvorakKeys[] = {
    {0x0C, u'\'', u'"'}, {0x0D, u',', u'<'}, {0x0E, u'.', u'>'}, {0x0F, u'p', u'P'}, {0x11, u'y', u'Y'},
    {0x10, u'f', u'F'},  {0x20, u'g', u'G'}, {0x22, u'c', u'C'}, {0x1F, u'r', u'R'}, {0x23, u'l', u'L'},
    {0x21, u'/', u'?'},  {0x1E, u'=', u'+'}, {0x00, u'a', u'A'}, {0x01, u'o', u'O'}, {0x02, u'e', u'E'},
    {0x03, u'u', u'U'},  {0x05, u'i', u'I'}, {0x04, u'd', u'D'}, {0x26, u'h', u'H'}, {0x28, u't', u'T'},
    {0x25, u'n', u'N'},  {0x29, u's', u'S'}, {0x27, u'-', u'_'}, {0x06, u';', u':'}, {0x07, u'q', u'Q'},
    {0x08, u'j', u'J'},  {0x09, u'k', u'K'}, {0x0B, u'x', u'X'}, {0x2D, u'b', u'B'}, {0x2E, u'm', u'M'},
    {0x2B, u'w', u'W'},  {0x2F, u'v', u'V'}, {0x2C, u'z', u'Z'}, {0x1B, u'[', u'{'}, {0x18, u']', u'}'},
};

// Lower-case Cyrillic letters by US position; the capital is 0x20 below (ё has its own).
constexpr std::pair<std::uint16_t, char16_t> kRussianLetters[] = {
    {0x0C, 0x439}, {0x0D, 0x446}, {0x0E, 0x443}, {0x0F, 0x43A}, {0x11, 0x435}, {0x10, 0x43D}, {0x20, 0x433},
    {0x22, 0x448}, {0x1F, 0x449}, {0x23, 0x437}, {0x21, 0x445}, {0x1E, 0x44A}, {0x00, 0x444}, {0x01, 0x44B},
    {0x02, 0x432}, {0x03, 0x430}, {0x05, 0x43F}, {0x04, 0x440}, {0x26, 0x43E}, {0x28, 0x43B}, {0x25, 0x434},
    {0x29, 0x436}, {0x27, 0x44D}, {0x06, 0x44F}, {0x07, 0x447}, {0x08, 0x441}, {0x09, 0x43C}, {0x0B, 0x438},
    {0x2D, 0x442}, {0x2E, 0x44C}, {0x2B, 0x431}, {0x2F, 0x44E},
};

Cells cells_from(std::span<const Printable> keys) {
    Cells c{};
    set_common(c);
    for (const auto& k : keys) set(c, k.code, k.plain, k.shifted);
    return c;
}

const std::vector<UCKeyboardLayout>& layouts() {
    static const std::vector<UCKeyboardLayout> all = [] {
        std::vector<UCKeyboardLayout> v;
        const Cells us = cells_from(kUsKeys);
        v.push_back({kUsLayoutId, us, false, {}});
        Cells dvorak = us;
        for (const auto& k : kDvorakKeys) set(dvorak, k.code, k.plain, k.shifted);
        v.push_back({kDvorakLayoutId, dvorak, false, {}});
        v.push_back({kDvorakQwertyCommandLayoutId, dvorak, true, us});
        Cells russian = us;
        for (auto [code, ch] : kRussianLetters) set(russian, code, ch, static_cast<char16_t>(ch - 0x20));
        set(russian, 0x2C, u'.', u',');
        set(russian, 0x32, 0x451, 0x401);
        v.push_back({kRussianLayoutId, russian, false, {}});
        return v;
    }();
    return all;
}

const UCKeyboardLayout* find_layout(std::string_view id) {
    for (const auto& l : layouts())
        if (l.id == id) return &l;
    return nullptr;
}

// UCKeyTranslate's core: at most one UTF-16 unit.
std::optional<char16_t> translate(const UCKeyboardLayout& l, std::uint16_t code, std::uint32_t mods) {
    if (code >= 128) return std::nullopt;
    const bool cmd = mods & (kCmdKey >> 8);
    const Cells& cells = cmd && l.has_command_layer ? l.command : l.base;
    const auto cell = cells[code];
    if (cell[0] == 0) return std::nullopt;
    const bool shift = mods & (kShiftKey >> 8);
    const bool caps = mods & (kAlphaLock >> 8);
    char16_t c = shift || (caps && is_letter(cell[0])) ? cell[1] : cell[0];
    if ((mods & (kControlKey >> 8)) && ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'))) c &= 0x1F;
    return c;
}

std::uint32_t carbon_mods(std::uint64_t flags) {
    std::uint32_t m = 0;
    if (flags & kFlagMaskCommand) m |= kCmdKey >> 8;
    if (flags & kFlagMaskShift) m |= kShiftKey >> 8;
    if (flags & kFlagMaskAlphaShift) m |= kAlphaLock >> 8;
    if (flags & kFlagMaskAlternate) m |= kOptionKey >> 8;
    if (flags & kFlagMaskControl) m |= kControlKey >> 8;
    return m;
}

struct ModifierKey {
    std::uint16_t code;
    std::uint64_t generic;
    std::uint64_t device;
};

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

bool is_modifier_code(std::uint16_t code) { return modifier_key(code) != nullptr || code == kVkCapsLock; }

}  // namespace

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

std::uint64_t KeyboardModel::flags_of(const State& s) {
    std::uint64_t flags = s.caps_lock ? kFlagMaskAlphaShift : 0;
    for (const auto& m : kModifierKeys)
        if (s.keys_down.contains(m.code)) flags |= m.generic | m.device;
    return flags;
}

bool KeyboardModel::failing(KeyboardFailure step) const { return state_.lock()->failures.contains(step); }

nlohmann::ordered_json KeyboardModel::to_json() const {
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
    if (!callback || !world().accessibility().is_process_trusted()) return nullptr;
    auto tap = std::make_shared<EventTap>();
    tap->mask = mask;
    tap->callback = std::move(callback);
    std::lock_guard lock(taps_mu_);
    taps_.insert(taps_.begin(), tap);  // head insertion: sees events before the older taps
    return tap;
}

bool KeyboardModel::tap_add_to_run_loop(const EventTapRef& tap, RunLoop& loop) {
    if (!tap || failing(KeyboardFailure::TapSource)) return false;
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
        if (t->enqueue_locked(std::move(note))) ++n;
    }
    return n;
}

std::optional<TapId> KeyboardModel::add_event_tap(TapCallback callback) {
    if (!callback || !world().accessibility().is_process_trusted()) return std::nullopt;
    return thread_taps_.add({}, std::move(callback));
}

void KeyboardModel::remove_event_tap(TapId id) { thread_taps_.remove(id); }

TapAnswer KeyboardModel::deliver(const EventTapRef& tap, const KeyEvent& event) {
    const auto timeout = state_.lock()->tap_timeout;
    auto d = std::make_shared<TapDelivery>();
    d->event = event;
    std::unique_lock lock(tap->mu);
    if (!tap->enabled || !tap->enqueue_locked(d)) return TapAnswer::Pass;
    if (tap->answered.wait_for(lock, timeout, [&] { return d->answer.has_value(); })) return *d->answer;
    // Too slow: the tap is disabled, the event passes, and the tap hears about it once it runs again.
    tap->enabled = false;
    auto note = std::make_shared<TapDelivery>();
    note->event.type = EventType::TapDisabledByTimeout;
    note->wants_answer = false;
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

PostOutcome KeyboardModel::post(const KeyEvent& event) {
    std::lock_guard bus(bus_mu_);
    track(event);
    PostOutcome out{event, false};
    const bool key_event = event.type == EventType::KeyDown || event.type == EventType::KeyUp;
    const bool hidden = key_event && secure_input();
    std::vector<EventTapRef> taps;
    {
        std::lock_guard lock(taps_mu_);
        taps = taps_;
    }
    if (!hidden) {
        for (const auto& tap : taps) {
            if ((tap->mask & event_mask_bit(event.type)) == 0) continue;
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
    if (failing(KeyboardFailure::CreateEvent)) return std::nullopt;
    KeyEvent e;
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
    return translate(*layout, keycode, carbon_mods(flags));
}

// ---- The hardware keyboard ---------------------------------------------------------------------------

KeyEvent KeyboardModel::hardware_event(EventType type, std::uint16_t keycode, bool autorepeat) const {
    KeyEvent e;
    e.type = type;
    e.keycode = keycode;
    e.autorepeat = autorepeat;
    auto s = state_.lock();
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
            s->caps_lock = !s->caps_lock;
        }
        out.push_back(post(hardware_event(EventType::FlagsChanged, keycode, false)));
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
            State next = *s;
            if (down)
                next.keys_down.insert(keycode);
            else
                next.keys_down.erase(keycode);
            e.flags = flags_of(next);
        }
        out.push_back(post(e));
        return out;
    }
    if (down) {
        const bool repeat = key_state(keycode);
        out.push_back(post(hardware_event(EventType::KeyDown, keycode, repeat)));
    } else {
        if (!key_state(keycode)) return out;
        out.push_back(post(hardware_event(EventType::KeyUp, keycode, false)));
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
        std::optional<std::uint16_t> code;
        bool needs_shift = false;
        {
            auto s = state_.lock();
            const UCKeyboardLayout* layout = s->layout_id ? find_layout(*s->layout_id) : nullptr;
            for (std::uint16_t k = 0; layout && k < 128 && !code; ++k) {
                if (layout->base[k][0] == 0 || layout->base[k][0] < 0x20 || layout->base[k][0] == 0x7F) continue;
                if (translate(*layout, k, 0) == c)
                    code = k;
                else if (translate(*layout, k, kShiftKey >> 8) == c) {
                    code = k;
                    needs_shift = true;
                }
            }
        }
        if (code) {
            const bool shift_held = flags_state(SourceStateId::HIDSystem) & kFlagMaskShift;
            if (needs_shift && !shift_held) append(hardware_key(kVkShift, true));
            press(*code);
            if (needs_shift && !shift_held) append(hardware_key(kVkShift, false));
            continue;
        }
        // No key types it: a key event that carries the character itself.
        std::u16string chars(1, c);
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size()) chars.push_back(units[++i]);
        for (EventType type : {EventType::KeyDown, EventType::KeyUp}) {
            KeyEvent e;
            e.type = type;
            e.keycode = 0;
            e.flags = flags_state(SourceStateId::HIDSystem);
            e.unicode = chars;
            out.push_back(post(e));
        }
    }
    return out;
}

std::vector<PostOutcome> KeyboardModel::release_all() {
    std::vector<PostOutcome> out;
    std::set<std::uint16_t> down = state_.lock()->keys_down;
    // Other keys first, then the modifiers.
    for (auto code : down)
        if (!is_modifier_code(code))
            for (auto& o : hardware_key(code, false)) out.push_back(std::move(o));
    for (auto code : down)
        if (is_modifier_code(code))
            for (auto& o : hardware_key(code, false)) out.push_back(std::move(o));
    return out;
}

std::optional<std::uint16_t> keycode_for_name(std::string_view name) {
    static const std::pair<std::string_view, std::uint16_t> kNames[] = {
        {"Space", kVkSpace}, {"Enter", kVkReturn}, {"Return", kVkReturn}, {"Escape", kVkEscape}, {"Tab", kVkTab},
        {"Backspace", kVkDelete}, {"Delete", kVkForwardDelete}, {"Up", kVkUpArrow}, {"Down", kVkDownArrow},
        {"Left", kVkLeftArrow}, {"Right", kVkRightArrow}, {"Home", 0x73}, {"End", 0x77}, {"PageUp", 0x74},
        {"PageDown", 0x79}, {"F1", 0x7A}, {"F2", 0x78}, {"F3", 0x63}, {"F4", 0x76}, {"F5", 0x60}, {"F6", 0x61},
        {"F7", 0x62}, {"F8", 0x64}, {"F9", 0x65}, {"F10", 0x6D}, {"F11", 0x67}, {"F12", 0x6F}, {"F13", 0x69},
        {"F14", 0x6B}, {"F15", 0x71}, {"F16", 0x6A}, {"F17", 0x40}, {"F18", 0x4F}, {"F19", 0x50}, {"F20", 0x5A},
        {"LeftCommand", kVkCommand}, {"RightCommand", kVkRightCommand}, {"LeftOption", kVkOption},
        {"RightOption", kVkRightOption}, {"LeftShift", kVkShift}, {"RightShift", kVkRightShift},
        {"LeftControl", kVkControl}, {"RightControl", kVkRightControl}, {"Fn", kVkFunction},
        {"CapsLock", kVkCapsLock}, {"Command", kVkCommand}, {"CommandOrControl", kVkCommand},
        {"Alt", kVkOption}, {"Option", kVkOption}, {"Shift", kVkShift}, {"Control", kVkControl},
    };
    for (auto [n, code] : kNames)
        if (n == name) return code;
    // One printable ASCII character: the US key that types it unshifted (letters in either case).
    if (name.size() == 1) {
        char c = name[0];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        for (const auto& k : kUsKeys)
            if (k.plain == static_cast<char16_t>(c)) return k.code;
    }
    return std::nullopt;
}

}  // namespace kiv::platform::sim

// ---- Control operations ------------------------------------------------------------------------------

namespace kiv::platform::sim {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// "key" (a key name) or "keyCode" (0 to 127).
Result<std::uint16_t> key_member(const json& req, std::string_view op) {
    KIV_TRY(auto code, opt_uint(req, op, "keyCode", 127));
    if (code) return static_cast<std::uint16_t>(*code);
    KIV_TRY(auto name, opt_string(req, op, "key"));
    if (!name) return failf("{}: missing member \"key\" or \"keyCode\"", op);
    auto found = keycode_for_name(*name);
    if (!found) return failf("{}: unknown key \"{}\"", op, *name);
    return *found;
}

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

Result<ojson> op_key_down(const json& req) {
    KIV_TRY(auto code, key_member(req, "key_down"));
    return outcomes_json(world().keyboard().hardware_key(code, true));
}

Result<ojson> op_key_up(const json& req) {
    KIV_TRY(auto code, key_member(req, "key_up"));
    return outcomes_json(world().keyboard().hardware_key(code, false));
}

Result<ojson> op_press(const json& req) {
    constexpr std::string_view op = "press";
    KIV_TRY(auto code, key_member(req, op));
    std::vector<std::uint16_t> mods;
    if (const json* list = find_member(req, "modifiers")) {
        if (!list->is_array()) return failf("{}: member \"modifiers\" must be an array of key names", op);
        for (const auto& m : *list) {
            if (!m.is_string()) return failf("{}: member \"modifiers\" must be an array of key names", op);
            auto mc = keycode_for_name(m.get<std::string>());
            if (!mc || !is_modifier_code(*mc)) return failf("{}: unknown modifier \"{}\"", op, m.get<std::string>());
            mods.push_back(*mc);
        }
    }
    KIV_TRY(auto hold, opt_uint(req, op, "holdMs", 60000));
    KIV_TRY(auto repeats, opt_uint(req, op, "repeats", 1000));
    auto& kb = world().keyboard();
    std::vector<PostOutcome> all;
    auto add = [&](std::vector<PostOutcome> more) {
        for (auto& o : more) all.push_back(std::move(o));
    };
    for (auto m : mods) add(kb.hardware_key(m, true));
    add(kb.hardware_key(code, true));
    for (std::uint64_t i = 0; i < repeats.value_or(0); ++i) add(kb.hardware_key(code, true));
    if (hold && *hold > 0) std::this_thread::sleep_for(std::chrono::milliseconds(*hold));
    add(kb.hardware_key(code, false));
    for (auto it = mods.rbegin(); it != mods.rend(); ++it) add(kb.hardware_key(*it, false));
    return outcomes_json(all);
}

Result<ojson> op_type(const json& req) {
    KIV_TRY(auto text, req_string(req, "type", "text"));
    return outcomes_json(world().keyboard().hardware_type(text));
}

Result<ojson> op_release_all(const json&) { return outcomes_json(world().keyboard().release_all()); }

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
    KIV_TRY(e.keycode, key_member(req, op));
    KIV_TRY(auto flags, opt_uint(req, op, "flags", UINT64_MAX));
    e.flags = flags.value_or(0);
    KIV_TRY(auto user_data, opt_uint(req, op, "userData", INT64_MAX));
    e.source_user_data = static_cast<std::int64_t>(user_data.value_or(0));
    KIV_TRY(auto text, opt_string(req, op, "text"));
    if (text) e.unicode = utf8_to_utf16(*text);
    KIV_TRY(auto autorepeat, opt_bool(req, op, "autorepeat"));
    if (autorepeat) e.autorepeat = *autorepeat;
    return outcomes_json({world().keyboard().post(e)});
}

Result<ojson> op_set_secure_input(const json& req) {
    KIV_TRY(bool on, req_bool(req, "set_secure_input", "enabled"));
    world().keyboard().set_secure_input(on);
    return ojson::object();
}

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
    KIV_TRY(auto ms, opt_uint(req, "set_tap_timeout", "ms", 600000));
    if (!ms) return fail("set_tap_timeout: missing member \"ms\"");
    world().keyboard().set_tap_timeout(std::chrono::milliseconds(*ms));
    return ojson::object();
}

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

std::span<const Operation> keyboard_operations() { return kKeyboardOperations; }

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
    if (!source) return std::nullopt;
    return world().keyboard().create_keyboard_event(keycode, key_down);
}
bool post_event(const KeyEvent& event) {
    world().keyboard().post(event);
    return true;
}
std::uint64_t source_flags_state(SourceStateId state) { return world().keyboard().flags_state(state); }
bool source_key_state(SourceStateId, std::uint16_t keycode) { return world().keyboard().key_state(keycode); }
bool is_secure_event_input_enabled() { return world().keyboard().secure_input(); }
InputSourceRef copy_current_keyboard_layout_input_source() { return world().keyboard().current_source(); }
InputSourceRef copy_current_ascii_capable_keyboard_layout_input_source() {
    return world().keyboard().ascii_capable_source();
}
std::optional<std::string> input_source_id(const InputSource& source) { return source.id; }
const UCKeyboardLayout* unicode_key_layout_data(const InputSource& source) { return source.data; }
std::uint32_t lm_get_kbd_type() { return 40; }  // ANSI

std::int32_t uc_key_translate(const UCKeyboardLayout* layout, std::uint16_t virtual_key_code, std::uint16_t,
                              std::uint32_t modifier_key_state, std::uint32_t, std::uint32_t,
                              std::uint32_t* dead_key_state, std::size_t max_string_length,
                              std::size_t* actual_string_length, char16_t* unicode_string) {
    if (layout == nullptr || dead_key_state == nullptr || actual_string_length == nullptr) return kParamErr;
    *dead_key_state = 0;
    *actual_string_length = 0;
    auto c = sim::translate(*layout, virtual_key_code, modifier_key_state);
    if (!c || max_string_length == 0) return kNoErr;
    if (unicode_string == nullptr) return kParamErr;
    unicode_string[0] = *c;
    *actual_string_length = 1;
    return kNoErr;
}

std::optional<std::string> current_layout_id() { return world().keyboard().current_layout_id(); }

}  // namespace kiv::platform::keyboard
