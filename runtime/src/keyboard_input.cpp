/*
 * Types text as a run of key-down and key-up pairs that carry the characters in the event's
 * unicode field, and presses single keys as one such pair. Both paths build their events from the
 * one source the simulator owns and send them through post, which stamps the marker on each. The
 * first failure ends the run, and events already posted are not taken back.
 */
#include "keyboard_input.hpp"

#include "support/text.hpp"

namespace kiv::keyboard_input {

namespace kb = platform::keyboard;

namespace {

// The most characters one keyboard event carries.
constexpr std::size_t kChunkUnits = 20;

}  // namespace

Result<Simulator> Simulator::create() {
    auto source = kb::event_source_create(kb::SourceStateId::HIDSystem);
    if (!source) return fail("the keyboard event source cannot be created");
    return Simulator(std::move(source));
}

Status Simulator::post(kb::KeyEvent event) {
    event.source_user_data = kb::kSyntheticEventMarker;
    if (!kb::post_event(event)) return fail("the keyboard event could not be posted");
    return {};
}

std::expected<void, TypingStopped> Simulator::text(std::string_view text) {
    const std::u16string units = utf8_to_utf16(text);
    const auto stopped = [&](std::size_t typed, Error error) {
        // The typed count sits on a piece boundary, so the rest never starts in the middle of a
        // surrogate pair.
        return std::unexpected(TypingStopped{std::move(error), typed, units.size(),
                                             utf16_to_utf8(std::u16string_view(units).substr(typed))});
    };
    for (std::size_t at = 0; at < units.size();) {
        // 45 units go out as 20, 20 and 5; when the 20th unit is a high surrogate, the first piece
        // shrinks to 19.
        std::size_t n = std::min(kChunkUnits, units.size() - at);
        // Keep a surrogate pair in one event.
        if (n < units.size() - at && units[at + n - 1] >= 0xD800 && units[at + n - 1] <= 0xDBFF && n > 1) --n;
        const std::u16string chunk = units.substr(at, n);
        // Once the key-down is out, its characters are typed whatever happens to the key-up.
        std::size_t typed = at;
        for (bool down : {true, false}) {
            auto e = kb::create_keyboard_event(source_, 0, down);
            if (!e) return stopped(typed, Error("a keyboard event cannot be created"));
            e->unicode = chunk;
            if (auto posted = post(std::move(*e)); !posted) return stopped(typed, std::move(posted.error()));
            typed = at + n;
        }
        at += n;
    }
    return {};
}

Status Simulator::key_click(std::uint16_t keycode) {
    for (bool down : {true, false}) {
        auto e = kb::create_keyboard_event(source_, keycode, down);
        if (!e) return fail("a keyboard event cannot be created");
        KIV_TRY_VOID(post(std::move(*e)));
    }
    return {};
}

}  // namespace kiv::keyboard_input
