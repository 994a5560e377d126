// The window list and the displays, in the shape of CoreGraphics: `CGWindowListCopyWindowInfo` gives one
// dictionary per window (front to back) with the platform's keys ("kCGWindowBounds",
// "kCGWindowOwnerPID", "kCGWindowOwnerName", "kCGWindowLayer", ...), and the active displays have bounds
// in global display space (points). Used by targeting (the window under a point).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

namespace kiv::platform::windows {

// CGWindowListOption bits.
inline constexpr std::uint32_t kOptionOnScreenOnly = 1;
inline constexpr std::uint32_t kOptionExcludeDesktopElements = 16;
// kCGNullWindowID.
inline constexpr std::uint32_t kNullWindowId = 0;

// A window's description as the platform's dictionary: JSON stands in for the CoreFoundation values
// (numbers, strings, booleans, the bounds dictionary with "X", "Y", "Width", "Height").
using WindowInfo = nlohmann::json;

// `CGWindowListCopyWindowInfo`; nothing when the platform gives no list.
std::optional<std::vector<WindowInfo>> copy_window_info(std::uint32_t options, std::uint32_t relative_to);

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    friend bool operator==(const Rect&, const Rect&) = default;
};

// `CGRectMakeWithDictionaryRepresentation`: nothing unless the dictionary holds the four numbers.
std::optional<Rect> rect_from_dictionary(const nlohmann::json& dictionary);
// `CGRectContainsPoint`: the minimum edges belong to the rectangle, the maximum edges do not.
bool rect_contains_point(const Rect& rect, double x, double y);

// `CGGetActiveDisplayList` with `CGDisplayBounds` of each, the main display first.
std::vector<Rect> active_display_bounds();

}  // namespace kiv::platform::windows
