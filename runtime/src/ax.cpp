/*
 * Wraps the platform's Accessibility calls so that callers see plain integer error codes,
 * optionals and decoded values instead of the platform's own result types. Attribute reads go
 * through `copy`, which folds a success without a value into an error; `string_result`, `array`
 * and `number` then narrow its value by type. `focused_application_pid` chains the pieces:
 * system-wide element, attribute value, element inside that value, process id.
 */
#include "ax.hpp"

#include <cmath>
#include <limits>

#include "support/text.hpp"

namespace kiv::ax {

namespace pa = platform::accessibility;

namespace {
ErrorCode code_of(pa::AxError e) { return pa::code(e); }
}  // namespace

std::optional<Element> Element::system_wide() {
    auto e = pa::create_system_wide();
    if (!e) return std::nullopt;
    return Element(std::move(*e));
}

std::optional<Element> Element::application(Pid pid) {
    auto e = pa::create_application(pid);
    if (!e) return std::nullopt;
    return Element(std::move(*e));
}

// The value stays untouched and the new element gets its own copy of the handle. Any other
// alternative in the variant gives nothing.
std::optional<Element> Element::from_value(const Value& value) {
    if (const auto* e = std::get_if<pa::Element>(&value.v)) return Element(*e);
    return std::nullopt;
}

// The outcome is discarded, so a caller cannot tell from here whether the time-out took effect.
void Element::set_messaging_timeout(float seconds) const { (void)pa::set_messaging_timeout(element_, seconds); }

std::expected<Value, ErrorCode> Element::copy(std::string_view attribute) const {
    auto r = pa::copy_attribute_value(element_, attribute);
    if (!r) return std::unexpected(code_of(r.error()));
    // The result has two layers: the outer one says whether the call worked, the inner one whether
    // it brought a value.
    if (!*r) return std::unexpected(kErrorNoValue);
    return std::move(**r);
}

std::expected<std::optional<std::string>, ErrorCode> Element::string_result(std::string_view attribute) const {
    auto v = copy(attribute);
    if (!v) return std::unexpected(v.error());
    // Only a plain string counts here. An attributed string takes the no-text path, although
    // `text_of` would read it.
    if (const auto* s = std::get_if<pa::AxString>(&v->v)) return std::optional<std::string>(utf16_to_utf8(s->text));
    return std::optional<std::string>{};
}

std::optional<Array> Element::array(std::string_view attribute) const {
    auto v = copy(attribute);
    if (!v) return std::nullopt;
    if (auto* a = std::get_if<Array>(&v->v)) return std::move(*a);
    return std::nullopt;
}

std::optional<std::int64_t> Element::number(std::string_view attribute) const {
    auto v = copy(attribute);
    if (!v) return std::nullopt;
    if (const auto* i = std::get_if<std::int64_t>(&v->v)) return *i;
    if (const auto* f = std::get_if<pa::AxFloat>(&v->v)) {
        // Converts only when nothing is lost, as CFNumberGetValue reports.
        const double d = f->value;
        // 3.0 passes and 3.5 does not. Infinity equals its own truncation, so it needs the
        // separate finiteness test.
        if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
        // The bounds are -2^63 and 2^63, both exact as doubles. The upper one is excluded because
        // the largest int64 is 2^63 - 1, and casting a double out of range is undefined.
        if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

ErrorCode Element::set_true(std::string_view attribute) const {
    return code_of(pa::set_attribute_value(element_, attribute, Value{true}));
}

std::optional<Value> Element::parameterized(std::string_view attribute, const Value& parameter) const {
    auto r = pa::copy_parameterized_attribute_value(element_, attribute, parameter);
    if (!r || !*r) return std::nullopt;
    return std::move(**r);
}

std::expected<std::optional<Value>, ErrorCode> Element::copy_action_names() const {
    auto r = pa::copy_action_names(element_);
    // Unlike `copy`, a success without a value stays a success here, so callers must check the
    // optional as well.
    if (!r) return std::unexpected(code_of(r.error()));
    return std::move(*r);
}

std::expected<bool, ErrorCode> Element::is_settable(std::string_view attribute) const {
    auto r = pa::is_attribute_settable(element_, attribute);
    if (!r) return std::unexpected(code_of(r.error()));
    return *r;
}

std::expected<Pid, ErrorCode> Element::pid() const {
    auto r = pa::get_pid(element_);
    if (!r) return std::unexpected(code_of(r.error()));
    return *r;
}

std::optional<Pid> focused_application_pid() {
    auto system = Element::system_wide();
    if (!system) return std::nullopt;
    auto value = system->copy("AXFocusedApplication");
    if (!value) return std::nullopt;
    auto app = Element::from_value(*value);
    if (!app) return std::nullopt;
    auto pid = app->pid();
    if (!pid || *pid <= 0) return std::nullopt;
    return *pid;
}

std::optional<std::string> text_of(const Value& value) {
    if (const auto* s = std::get_if<pa::AxString>(&value.v)) return utf16_to_utf8(s->text);
    if (const auto* a = std::get_if<pa::AxAttributedString>(&value.v)) return utf16_to_utf8(a->text);
    return std::nullopt;
}

}  // namespace kiv::ax
