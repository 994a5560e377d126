#include "selection.hpp"

#include <chrono>
#include <thread>

#include "paste/macos.hpp"
#include "paste/shortcut.hpp"
#include "pasteboard.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "targeting/macos.hpp"

namespace kiv::selection {

namespace {

// The marker put on the pasteboard before the copy: a zero-width space, 32 printable ASCII characters,
// and a second zero-width space (38 bytes).
constexpr std::string_view kMarker = "\u200Bkiv:selection-probe:5d1f0a9c3e7b\u200B";
static_assert(kMarker.size() == 38);

// Command-C: the layout's C, or the ANSI position.
constexpr char kCopyKey = 'c';
constexpr std::uint16_t kCopyFallbackKeycode = 8;
// How long the application gets to answer the copy.
constexpr auto kCopyWait = std::chrono::milliseconds(80);

}  // namespace

std::string_view error_code(SelectionError e) {
    return e == SelectionError::SimulationFailed ? "simulation-failed" : "clipboard-unavailable";
}

std::expected<SelectionInfo, SelectionError> read_current_selection() {
    const auto target = targeting::macos::get_active_target();

    auto section = pasteboard::begin_transaction();
    // A clipboard still owed from a paste comes back first, so the snapshot below is the user's.
    paste::macos::settle_pending_restore(section);
    auto snapshot = pasteboard::capture(true);
    if (!snapshot) return std::unexpected(SelectionError::ClipboardUnavailable);
    if (!pasteboard::write_text(kMarker)) {
        if (!pasteboard::restore_snapshot(*snapshot))
            log_area("selection", "failed to restore clipboard snapshot after sentinel write failure");
        return std::unexpected(SelectionError::ClipboardUnavailable);
    }
    const bool sent = paste::shortcut::macos::send_command_key(kCopyKey, kCopyFallbackKeycode, std::nullopt);
    std::this_thread::sleep_for(kCopyWait);
    const std::string copied = pasteboard::read_text();
    if (!pasteboard::restore_snapshot(*snapshot)) {
        log_area("selection", "failed to restore clipboard snapshot after selection probe");
        return std::unexpected(SelectionError::ClipboardUnavailable);
    }
    section.release();
    if (!sent) return std::unexpected(SelectionError::SimulationFailed);

    SelectionInfo info{"", target.process_name, target.focus_token, true};
    // The marker back (nothing was copied), a whole line an editor copies without a selection, or blanks.
    const bool nothing = copied.empty() || copied == kMarker || copied.ends_with('\n') ||
                         trim_unicode_whitespace(copied).empty();
    if (!nothing) {
        info.text = copied;
        info.is_empty = false;
    }
    return info;
}

nlohmann::ordered_json response_json(const SelectionInfo& info) {
    nlohmann::ordered_json j;
    j["text"] = info.text;
    j["focusSnapshot"] = info.focus_snapshot;
    j["sourceApp"] = info.source_app;
    j["isEmpty"] = info.is_empty;
    return j;
}

}  // namespace kiv::selection
