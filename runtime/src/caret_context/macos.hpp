// The caret read on the platform: the text around the selection of the focused element of the focused
// application, with each Accessibility call bounded by a 0.25 s messaging time-out. Runs on the caret
// reader's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "ax.hpp"
#include "caret_context/reader.hpp"

namespace kiv::caret_context::macos {

// The context of the focused element, or nothing (no focused application, the runtime's own, a
// password field, no selection range, or nothing readable around it).
std::optional<CaretContext> read(std::size_t limit);

// The text of a UTF-16 range of the element ("AXStringForRange", else the plain string of
// "AXAttributedStringForRange"); the empty text for length 0 without any call.
std::optional<std::string> string_for_range(const ax::Element& element, std::int64_t location, std::int64_t length);

// Sets "AXManualAccessibility" on the application once per process id and run (so that applications that
// build their tree only on request show it).
void enable_manual_accessibility(const ax::Element& app, ax::Pid pid);

}  // namespace kiv::caret_context::macos
