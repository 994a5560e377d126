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

Status Simulator::text(std::string_view text) {
    const std::u16string units = utf8_to_utf16(text);
    for (std::size_t at = 0; at < units.size();) {
        std::size_t n = std::min(kChunkUnits, units.size() - at);
        // Keep a surrogate pair in one event.
        if (n < units.size() - at && units[at + n - 1] >= 0xD800 && units[at + n - 1] <= 0xDBFF && n > 1) --n;
        const std::u16string chunk = units.substr(at, n);
        for (bool down : {true, false}) {
            auto e = kb::create_keyboard_event(source_, 0, down);
            if (!e) return fail("a keyboard event cannot be created");
            e->unicode = chunk;
            KIV_TRY_VOID(post(std::move(*e)));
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
