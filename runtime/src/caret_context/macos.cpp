/*
 * Reads the text on both sides of the selection in the element that has the keyboard focus. `read`
 * goes from the focused process id to its application element, then to the focused element, and
 * gives up with nothing as soon as a step yields nothing. It asks for two bounded ranges first and
 * slices the element's whole value only when those give no text. The set of process ids already
 * asked for their accessibility tree is shared by the whole process behind a mutex.
 */
#include "caret_context/macos.hpp"

#include <algorithm>
#include <set>

#include <unistd.h>

#include "support/mutex.hpp"

namespace kiv::caret_context::macos {

namespace {

constexpr float kReadTimeout = 0.25f;

Mutex<std::set<ax::Pid>>& asked() {
    static auto* set = new Mutex<std::set<ax::Pid>>();  // process-wide, never destroyed
    return *set;
}

// A failed call and an absent attribute both count as no match.
bool text_is(const ax::Element& e, std::string_view attribute, std::string_view text) {
    auto r = e.string_result(attribute);
    return r && *r && **r == text;
}

}  // namespace

void enable_manual_accessibility(const ax::Element& app, ax::Pid pid) {
    auto guard = asked().lock();  // a poisoned set is used as it is
    // The id is recorded before the attribute is set and the result is ignored, so an application
    // that refuses is not asked again.
    if (!guard->insert(pid).second) return;
    (void)app.set_true("AXManualAccessibility");
}

std::optional<std::string> string_for_range(const ax::Element& element, std::int64_t location, std::int64_t length) {
    if (length == 0) return std::string();
    const ax::Value range{platform::accessibility::AxRange{location, length}};
    if (auto v = element.parameterized("AXStringForRange", range)) {
        // A value of another type is not an answer; it leads on to the attributed form.
        if (std::holds_alternative<platform::accessibility::AxString>(v->v)) return ax::text_of(*v);
    }
    if (auto v = element.parameterized("AXAttributedStringForRange", range)) {
        if (std::holds_alternative<platform::accessibility::AxAttributedString>(v->v)) return ax::text_of(*v);
    }
    return std::nullopt;
}

std::optional<CaretContext> read(std::size_t limit) {
    auto pid = ax::focused_application_pid();
    if (!pid || *pid == static_cast<ax::Pid>(::getpid())) return std::nullopt;
    auto app = ax::Element::application(*pid);
    if (!app) return std::nullopt;
    app->set_messaging_timeout(kReadTimeout);
    enable_manual_accessibility(*app, *pid);

    auto value = app->copy("AXFocusedUIElement");
    if (!value) return std::nullopt;
    auto focused = ax::Element::from_value(*value);
    if (!focused) return std::nullopt;
    focused->set_messaging_timeout(kReadTimeout);

    // Tested as subrole and as role, and before any call that would fetch the element's text.
    if (text_is(*focused, "AXSubrole", "AXSecureTextField")) return std::nullopt;
    if (text_is(*focused, "AXRole", "AXSecureTextField")) return std::nullopt;

    auto range_value = focused->copy("AXSelectedTextRange");
    if (!range_value) return std::nullopt;
    const auto* range = std::get_if<platform::accessibility::AxRange>(&range_value->v);
    if (!range) return std::nullopt;
    // A negative location becomes 0 and a negative length an empty selection: location 5 with
    // length -1 gives start = end = 5.
    const std::int64_t start = std::max<std::int64_t>(0, range->location);
    const std::int64_t end = range->length < 0 ? start : start + range->length;
    const auto lim = static_cast<std::int64_t>(limit);

    // With 1200 characters, the caret at 1100 and a limit of 1000, `before` is the range 100 to
    // 1100 and `after` the last 100 characters.
    if (auto n = focused->number("AXNumberOfCharacters")) {
        const std::int64_t max = std::max<std::int64_t>(0, *n);
        const std::int64_t s = std::min(max, start);
        const std::int64_t b = std::max<std::int64_t>(0, s - lim);
        auto before = string_for_range(*focused, b, s - b);
        const std::int64_t e = std::min(end, max);
        auto after = string_for_range(*focused, e, std::min(lim, max - e));
        // If either range failed, or both are empty, the whole value is tried below.
        if (before && after && (!before->empty() || !after->empty()))
            return CaretContext{std::move(*before), std::move(*after)};
    }
    auto text = focused->string_result("AXValue");
    if (!text || !*text) return std::nullopt;
    auto context = slice_around(**text, start, end, limit);
    if (context.before.empty() && context.after.empty()) return std::nullopt;
    return context;
}

}  // namespace kiv::caret_context::macos
