// The selected text of the frontmost application, read by a copy probe: with the pasteboard to itself
// (the pasteboard transaction lock), the runtime settles a clipboard still owed from a paste, saves the
// user's clipboard, puts a marker text on the pasteboard, posts Command-C, reads the pasteboard back and
// restores the user's clipboard. Blocking; runs on the blocking pool for POST /selection/read.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kiv::selection {

struct SelectionInfo {
    std::string text;  // empty when nothing is selected
    std::string source_app;      // the target's process name
    std::string focus_snapshot;  // the target's focus token
    bool is_empty = true;
};

enum class SelectionError { ClipboardUnavailable, SimulationFailed };

// "clipboard-unavailable", "simulation-failed".
std::string_view error_code(SelectionError e);

std::expected<SelectionInfo, SelectionError> read_current_selection();

// {"text","focusSnapshot","sourceApp","isEmpty"}.
nlohmann::ordered_json response_json(const SelectionInfo& info);

}  // namespace kiv::selection
