#include "text_context.hpp"

#include <fmt/format.h>

#include "support/text.hpp"
#include "targeting/macos.hpp"

namespace kiv::text_context {

namespace {

using platform::accessibility::AxAttributedString;
using platform::accessibility::AxRange;
using platform::accessibility::AxString;

constexpr int kDeepestLevel = 3;

bool attribute_text_is(const ax::Element& element, std::string_view attribute, std::string_view value) {
    auto v = element.string_result(attribute);
    return v && *v && **v == value;
}

TextContextInfo not_ok(targeting::TargetInfo target, std::string reason,
                       std::optional<std::string> context = std::nullopt) {
    return TextContextInfo{"", std::move(target), std::move(context), false, std::move(reason)};
}

}  // namespace

namespace macos {

std::vector<ax::Element> child_elements(const ax::Element& element) {
    std::vector<ax::Element> out;
    for (const char* attribute : {"AXChildren", "AXVisibleChildren"}) {
        auto list = element.array(attribute);
        if (!list) continue;
        for (const auto& entry : *list)
            if (auto child = ax::Element::from_value(entry)) out.push_back(std::move(*child));
    }
    return out;
}

std::optional<std::string> read_text_deep(const ax::Element& element, int depth) {
    // The element's own value, when it is a text.
    std::optional<std::string> value_text;
    if (auto value = element.string_result("AXValue"); value && *value) {
        if (!(*value)->empty()) return **value;
        value_text = std::string();
    }
    // Its whole character range, as a plain string, else as the plain text of an attributed string.
    std::optional<std::string> range_text;
    if (auto n = element.number("AXNumberOfCharacters"); n && *n >= 0) {
        const ax::Value range{AxRange{0, *n}};
        if (auto v = element.parameterized("AXStringForRange", range); v && std::holds_alternative<AxString>(v->v))
            range_text = ax::text_of(*v);
        if (range_text && !range_text->empty()) return range_text;
        if (auto v = element.parameterized("AXAttributedStringForRange", range);
            v && std::holds_alternative<AxAttributedString>(v->v)) {
            auto text = ax::text_of(*v);
            if (text && !text->empty()) return text;
            if (!range_text) range_text = std::move(text);
        }
    }
    std::optional<std::string> candidate = value_text ? value_text : range_text;
    if (depth != kDeepestLevel && (!candidate || candidate->empty())) {
        for (const auto& child : child_elements(element))
            if (auto text = read_text_deep(child, depth + 1); text && !text->empty()) return text;
    }
    return candidate;
}

std::optional<std::string> context_id(const targeting::TargetInfo& target, const ax::Element& element) {
    for (const char* attribute : {"AXIdentifier", "AXDOMIdentifier"}) {
        auto v = element.string_result(attribute);
        if (v && *v && !trim_unicode_whitespace(**v).empty())
            return fmt::format("{}:{}:{}", target.bundle_id, attribute, **v);
    }
    return std::nullopt;
}

}  // namespace macos

TextContextInfo read_current_text_context() {
    auto target = targeting::macos::get_active_target();
    if (target.is_secure_field) return not_ok(std::move(target), "secure-field");
    if (!target.is_editable) return not_ok(std::move(target), "not-editable");

    auto system_wide = ax::Element::system_wide();
    if (!system_wide) return not_ok(std::move(target), "unavailable");
    auto value = system_wide->copy("AXFocusedUIElement");
    if (!value) return not_ok(std::move(target), "unavailable");
    auto focused = ax::Element::from_value(*value);
    if (!focused) return not_ok(std::move(target), "unavailable");
    if (attribute_text_is(*focused, "AXRole", "AXSecureTextField") || attribute_text_is(*focused, "AXSubrole", "AXSecureTextField"))
        return not_ok(std::move(target), "secure-field");

    auto text = macos::read_text_deep(*focused, 0);
    auto id = macos::context_id(target, *focused);
    if (!text) return not_ok(std::move(target), "unavailable", std::move(id));
    return TextContextInfo{std::move(*text), std::move(target), std::move(id), true, std::nullopt};
}

nlohmann::ordered_json response_json(const TextContextInfo& info) {
    nlohmann::ordered_json j;
    j["ok"] = info.ok;
    j["text"] = info.text;
    j["reason"] = info.reason ? nlohmann::ordered_json(*info.reason) : nlohmann::ordered_json(nullptr);
    if (info.context_id) j["contextId"] = *info.context_id;
    j["target"] = targeting::insert_target_state(info.target);
    return j;
}

}  // namespace kiv::text_context
