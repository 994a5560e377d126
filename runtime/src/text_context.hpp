// The text of the focused text element (the text context), read through Accessibility: the element's
// own value, else its whole character range, else the first non-empty text of its descendants down to
// three levels below it; with a context id built from the element's identifier attributes. Blocking;
// runs on the blocking pool for POST /text-context/read.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ax.hpp"
#include "targeting/target.hpp"

namespace kiv::text_context {

struct TextContextInfo {
    std::string text;  // empty unless a text was read
    targeting::TargetInfo target;
    std::optional<std::string> context_id;
    bool ok = false;
    // "unavailable", "secure-field", "not-editable" or "focus-unknown".
    std::optional<std::string> reason;
};

TextContextInfo read_current_text_context();

// The reply: {"ok","text","reason" (null when none),"contextId" (only when there is one),"target"}.
nlohmann::ordered_json response_json(const TextContextInfo& info);

namespace macos {

// The first non-empty text of the element or (below depth 3) its descendants; the element's own empty
// text when nothing else is found; nothing when no text could be read at all.
std::optional<std::string> read_text_deep(const ax::Element& element, int depth);
// "<bundle id>:AXIdentifier:<id>" or "<bundle id>:AXDOMIdentifier:<id>" for the first identifier that is
// not blank.
std::optional<std::string> context_id(const targeting::TargetInfo& target, const ax::Element& element);
// "AXChildren" then "AXVisibleChildren", the Accessibility elements among them, in order.
std::vector<ax::Element> child_elements(const ax::Element& element);

}  // namespace macos

}  // namespace kiv::text_context
