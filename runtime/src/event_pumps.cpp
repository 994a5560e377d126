#include "event_pumps.hpp"

#include "hotkey/keycode.hpp"
#include "support/json_out.hpp"
#include "support/time.hpp"

namespace kiv::event_pumps {

namespace {
template <class... Ts>
struct overloaded : Ts... {
    using Ts::operator()...;
};
}  // namespace

std::string_view bare_key_name(uint8_t index) {
    const auto bare = hotkey::bare_hotkey_from_index(index);
    return bare ? hotkey::bare_name(*bare) : "Unknown";
}

nlohmann::json hotkey_line(const hotkey::HotkeyEvent& e, int64_t now_ms) {
    return std::visit(overloaded{
                          [](const hotkey::HotkeyPressed& p) {
                              return nlohmann::json{{"event", "hotkey-pressed"}, {"id", p.id}};
                          },
                          [&](const hotkey::HotkeyReleased& r) {
                              return nlohmann::json{{"duration_ms", r.duration_ms},
                                                    {"event", "hotkey-released"},
                                                    {"id", r.id},
                                                    {"released_at", now_ms}};
                          },
                      },
                      e);
}

nlohmann::json recorded_line(const hotkey::HotkeyRecordedEvent& e) {
    return std::visit(overloaded{
                          [](const hotkey::ModifierDown& d) {
                              return nlohmann::json{
                                  {"event", "hotkey-recorded"}, {"key", bare_key_name(d.bare_key)}, {"phase", "pressed"}};
                          },
                          [](const hotkey::ModifierUp& u) {
                              return nlohmann::json{
                                  {"event", "hotkey-recorded"}, {"key", bare_key_name(u.bare_key)}, {"phase", "released"}};
                          },
                          [](const hotkey::RecordedAccelerator& a) {
                              return nlohmann::json{{"accelerator", a.accelerator}, {"event", "hotkey-recorded"}};
                          },
                      },
                      e);
}

nlohmann::json keyboard_line(const hotkey::KeyboardObservedEvent& e) {
    return std::visit(overloaded{
                          [](const hotkey::ObservedText& t) {
                              return nlohmann::json{{"event", "keyboard-observed"}, {"kind", "text"}, {"text", t.text}};
                          },
                          [](hotkey::ObservedKey k) {
                              static constexpr const char* kinds[] = {"backspace", "delete", "left",
                                                                      "right",     "home",   "end"};
                              return nlohmann::json{{"event", "keyboard-observed"},
                                                    {"kind", kinds[static_cast<int>(k)]}};
                          },
                      },
                      e);
}

void run_hotkey_pump(rt::mpsc::Receiver<hotkey::HotkeyEvent> rx) {
    while (auto e = rx.blocking_recv()) write_event_line(hotkey_line(*e, unix_ms()));
}

void run_recorded_pump(rt::mpsc::Receiver<hotkey::HotkeyRecordedEvent> rx) {
    while (auto e = rx.blocking_recv()) write_event_line(recorded_line(*e));
}

void run_keyboard_pump(rt::mpsc::Receiver<hotkey::KeyboardObservedEvent> rx) {
    while (auto e = rx.blocking_recv()) write_event_line(keyboard_line(*e));
}

}  // namespace kiv::event_pumps
