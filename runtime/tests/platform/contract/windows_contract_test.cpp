// What every implementation of platform/windows.hpp must do.
#include <gtest/gtest.h>

#include "platform/contract/desktop.hpp"
#include "platform/windows.hpp"

namespace kiv::platform::windows {
namespace {

// Checks the conversion of bounds dictionaries to rectangles, the edges of a rectangle, and the
// live window and display queries. The two tests meet in rect_from_dictionary: the first pins down
// its results on fixed input, the second applies it to the bounds of each listed window.
TEST(WindowsContract, RectanglesFromDictionariesAndTheirEdges) {
    EXPECT_EQ(rect_from_dictionary({{"X", 10}, {"Y", 20.5}, {"Width", 100}, {"Height", 50}}),
              (Rect{10, 20.5, 100, 50}));
    EXPECT_EQ(rect_from_dictionary({{"X", 10}, {"Y", 20}, {"Width", 100}}), std::nullopt);
    // A number held as a string is refused, not converted, just as a missing Height is above.
    EXPECT_EQ(rect_from_dictionary({{"X", "10"}, {"Y", 20}, {"Width", 100}, {"Height", 50}}), std::nullopt);
    const Rect r{10, 20, 100, 50};
    // Left and top edges are inside, right and bottom are outside: x runs from 10 up to but not
    // including 10 + 100 = 110.
    struct Case { double x, y; bool inside; } cases[] = {
        {10, 20, true}, {109.9, 69.9, true}, {110, 30, false}, {30, 70, false}, {9.9, 30, false},
    };
    for (const auto& c : cases) EXPECT_EQ(rect_contains_point(r, c.x, c.y), c.inside) << c.x << "," << c.y;
}

TEST(WindowsContract, TheWindowListDescribesEachWindowWithTheDictionaryKeys) {
    test::desktop::reset();
    const auto list = copy_window_info(kOptionOnScreenOnly | kOptionExcludeDesktopElements, kNullWindowId);
    ASSERT_TRUE(list);
    ASSERT_FALSE(list->empty()) << "the application in front has a window";
    for (const auto& w : *list) {
        EXPECT_TRUE(w.contains("kCGWindowOwnerPID")) << w.dump();
        EXPECT_TRUE(w.contains("kCGWindowLayer")) << w.dump();
        ASSERT_TRUE(w.contains("kCGWindowBounds")) << w.dump();
        EXPECT_TRUE(rect_from_dictionary(w["kCGWindowBounds"])) << w.dump();
    }
    const auto displays = active_display_bounds();
    ASSERT_FALSE(displays.empty());
    EXPECT_GT(displays[0].width, 0);
    EXPECT_GT(displays[0].height, 0);
}

}  // namespace
}  // namespace kiv::platform::windows
