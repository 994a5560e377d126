/*
 * Finds the key code that types a character and posts it with Command held. send_command_key
 * checks the accessibility permission, waits for held modifiers, then calls
 * resolve_command_keycode, which hops to the main thread. There resolve_keycode_on_main tries the
 * cache, the current layout, an ASCII-capable layout and finally the caller's fallback. The cache
 * is the state shared between calls; it is locked for the look-up and again for the insertion, but
 * not during the layout scan.
 */
#include "paste/shortcut.hpp"

#include <array>
#include <map>
#include <string>
#include <thread>
#include <utility>

#include "macos_main.hpp"
#include "platform/accessibility.hpp"
#include "platform/keyboard.hpp"
#include "support/log.hpp"
#include "support/mutex.hpp"

namespace kiv::paste::shortcut::macos {

namespace {

namespace kb = platform::keyboard;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Shift, Control, Option and Command; Caps Lock and Fn are not waited for.
constexpr std::uint64_t kHeldModifiers = 0x1E0000;
constexpr std::uint64_t kCommandFlags = kb::kFlagMaskCommand | kb::kDeviceLeftCommand;  // 0x100008
constexpr auto kModifierWait = 120ms;
constexpr auto kModifierPoll = 10ms;
constexpr auto kEventGap = 5ms;

// (input-source identifier, character) -> key code; entries are only added.
using Cache = std::map<std::pair<std::string, char>, std::uint16_t>;
Mutex<Cache>& layout_cache() {
    static auto* cache = new Mutex<Cache>();  // process-wide, never destroyed
    return *cache;
}

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Inverts the layout by trying key codes 0 to 127 and returning the first that yields the
// character, ignoring ASCII case. A missing source, or one without layout data, gives nothing, so
// a failed copy can be passed straight in.
std::optional<std::uint16_t> find_keycode_in_source(const kb::InputSourceRef& source, char key) {
    if (!source) return std::nullopt;
    const kb::UCKeyboardLayout* layout = kb::unicode_key_layout_data(*source);
    if (!layout) return std::nullopt;
    const std::uint32_t kbd_type = kb::lm_get_kbd_type();
    const char target = fold(key);
    // The Command layer first: layouts that switch arrangement while Command is held (Dvorak with
    // QWERTY shortcuts) give the key the user presses for the shortcut.
    for (const std::uint32_t modifiers : {kb::kCmdKey >> 8, 0u}) {
        // On such a layout v is on code 9 with Command held but on 47 without it, so scanning the
        // plain layer first would post the wrong key.
        for (std::uint16_t code = 0; code < 128; ++code) {
            std::uint32_t dead = 0;
            std::array<char16_t, 4> out{};
            std::size_t len = 0;
            // UCKeyTranslate takes the modifier state as the classic event modifiers shifted right
            // by eight bits, hence the shift in the outer loop.
            const auto status = kb::uc_key_translate(layout, code, kb::kUCKeyActionDisplay, modifiers, kbd_type,
                                                     kb::kUCKeyTranslateNoDeadKeysMask, &dead, out.size(), &len,
                                                     out.data());
            // Keys that give no character, several units or a non-ASCII one are passed over. The
            // 0x7F bound also keeps the narrowing to char below lossless.
            if (status != kb::kNoErr || len != 1 || out[0] > 0x7F) continue;
            if (fold(static_cast<char>(out[0])) == target) return code;
        }
    }
    return std::nullopt;
}

}  // namespace

std::uint16_t resolve_keycode_on_main(char key, std::uint16_t fallback) {
    auto source = kb::copy_current_keyboard_layout_input_source();
    std::optional<std::string> cache_key;
    if (source) cache_key = kb::input_source_id(*source);
    bool cache_usable = false;
    // Without a source identifier there is no cache key, and the layout is scanned on each call.
    if (cache_key) {
        auto cache = layout_cache().lock();
        cache_usable = !cache.poisoned();
        if (cache_usable) {
            if (auto it = cache->find({*cache_key, key}); it != cache->end()) return it->second;
        }
    }
    auto found = find_keycode_in_source(source, key);
    // A Cyrillic layout, for instance, may type no v on either layer. The code found here is still
    // cached under the current layout's identifier.
    if (!found) found = find_keycode_in_source(kb::copy_current_ascii_capable_keyboard_layout_input_source(), key);
    // The fallback is not cached, so a later call searches again.
    if (!found) return fallback;
    if (cache_key && cache_usable) {
        auto cache = layout_cache().lock();
        if (!cache.poisoned()) cache->emplace(std::pair{*cache_key, key}, *found);
    }
    return *found;
}

std::uint16_t resolve_command_keycode(char key, std::uint16_t fallback) {
    auto code = macos_main::run_sync([key, fallback] { return resolve_keycode_on_main(key, fallback); });
    return code ? *code : fallback;
}

bool send_command_key(char key, std::uint16_t fallback_keycode, std::optional<Clock::time_point> deadline) {
    if (!platform::accessibility::is_process_trusted()) {
        log_area("paste", "accessibility permission missing; cannot send Cmd shortcut");
        return false;
    }
    auto wait_end = Clock::now() + kModifierWait;
    // With a deadline 50 ms away, the wait ends after 50 ms instead of 120.
    if (deadline && *deadline < wait_end) wait_end = *deadline;
    for (auto now = Clock::now(); now < wait_end; now = Clock::now()) {
        if ((kb::source_flags_state(kb::SourceStateId::HIDSystem) & kHeldModifiers) == 0) break;
        std::this_thread::sleep_for(std::min<Clock::duration>(wait_end - now, kModifierPoll));
    }
    // Using up the 120 ms is no failure: the events carry their own flags, and the shortcut is
    // posted even if a modifier is still held. A passed deadline does stop it.
    if (deadline && Clock::now() >= *deadline) return false;

    const std::uint16_t code = resolve_command_keycode(key, fallback_keycode);
    auto source = kb::event_source_create(kb::SourceStateId::Private);
    if (!source) return false;

    struct Step {
        std::uint16_t keycode;
        bool down;
        std::uint64_t flags;
    };
    constexpr std::uint16_t kCommand = kb::kVkCommand;
    const std::array<Step, 4> steps = {Step{kCommand, true, kCommandFlags}, Step{code, true, kCommandFlags},
                                       Step{code, false, kCommandFlags}, Step{kCommand, false, 0}};
    std::array<kb::KeyEvent, 4> events;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        auto e = kb::create_keyboard_event(source, steps[i].keycode, steps[i].down);
        if (!e) return false;  // nothing posted yet
        e->flags = steps[i].flags;
        e->source_user_data = kb::kSyntheticEventMarker;
        events[i] = std::move(*e);
    }

    // If Command down was not posted there is nothing to release, so returning early is possible
    // here but not after it.
    if (!kb::post_event(events[0])) return false;
    std::this_thread::sleep_for(kEventGap);
    bool ok = kb::post_event(events[1]);
    // A key up is posted only after a key down that went through.
    if (ok) ok = kb::post_event(events[2]);
    std::this_thread::sleep_for(kEventGap);
    // Command is released whatever happened to the key in between.
    const bool released = kb::post_event(events[3]);
    return ok && released;
}

}  // namespace kiv::paste::shortcut::macos
