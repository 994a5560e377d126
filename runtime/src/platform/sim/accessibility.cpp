#include "platform/sim/accessibility.hpp"
#include "platform/sim/operations.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "platform/sim/op_args.hpp"
#include "platform/sim/script_runner.hpp"
#include "platform/sim/windows.hpp"
#include "platform/sim/world.hpp"
#include "support/text.hpp"

namespace kiv::platform::sim {

using accessibility::AxArray;
using accessibility::AxAttributedString;
using accessibility::AxError;
using accessibility::AxFloat;
using accessibility::AxRange;
using accessibility::AxResult;
using accessibility::AxString;
using accessibility::AxValue;
using accessibility::Element;
using accessibility::ElementRef;
using accessibility::Pid;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using OptValue = std::optional<AxValue>;

namespace {

// The platform's own default messaging time-out when none was set.
constexpr double kDefaultTimeoutSeconds = 6.0;

const char* const kTextRoles[] = {"AXTextField", "AXTextArea", "AXComboBox", "AXSearchField"};

bool is_text_role(const SimAxNode& n) {
    return std::find(std::begin(kTextRoles), std::end(kTextRoles), n.role) != std::end(kTextRoles);
}

bool is_secure(const SimAxNode& n) {
    return n.role == "AXSecureTextField" || (n.subrole && *n.subrole == "AXSecureTextField");
}

AxValue str(std::string_view s) { return AxValue{AxString{utf8_to_utf16(s)}}; }

Element make_element(Pid pid, std::uint64_t node) {
    auto ref = std::make_shared<ElementRef>();
    ref->kind = node ? ElementRef::Kind::UIElement : ElementRef::Kind::Application;
    ref->pid = pid;
    ref->node = node;
    return Element(std::move(ref));
}

Result<AxValue> value_from_json(const json& j) {
    if (j.is_string()) return str(j.get<std::string>());
    if (j.is_boolean()) return AxValue{j.get<bool>()};
    if (j.is_number_integer()) return AxValue{j.get<std::int64_t>()};
    if (j.is_number()) return AxValue{AxFloat{j.get<double>()}};
    if (j.is_array()) {
        AxArray items;
        for (const auto& e : j) {
            KIV_TRY(auto v, value_from_json(e));
            items.push_back(std::move(v));
        }
        return AxValue{std::move(items)};
    }
    if (j.is_object() && j.contains("range") && j["range"].is_array() && j["range"].size() == 2 &&
        j["range"][0].is_number_integer() && j["range"][1].is_number_integer())
        return AxValue{AxRange{j["range"][0].get<std::int64_t>(), j["range"][1].get<std::int64_t>()}};
    return fail("values are strings, booleans, numbers, arrays or {\"range\":[location,length]}");
}

ojson value_to_json(const AxValue& v) {
    return std::visit(
        [](const auto& x) -> ojson {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, AxString>) return utf16_to_utf8(x.text);
            if constexpr (std::is_same_v<T, AxAttributedString>) return ojson{{"attributed", utf16_to_utf8(x.text)}};
            if constexpr (std::is_same_v<T, bool>) return x;
            if constexpr (std::is_same_v<T, std::int64_t>) return x;
            if constexpr (std::is_same_v<T, AxFloat>) return x.value;
            if constexpr (std::is_same_v<T, AxRange>) return ojson{{"range", {x.location, x.length}}};
            if constexpr (std::is_same_v<T, Element>) return ojson{{"element", x.pid()}};
            if constexpr (std::is_same_v<T, AxArray>) {
                auto a = ojson::array();
                for (const auto& e : x) a.push_back(value_to_json(e));
                return a;
            }
        },
        v.v);
}

Result<std::map<std::string, std::int32_t>> code_map(const json& j, std::string_view what) {
    std::map<std::string, std::int32_t> out;
    if (!j.is_object()) return failf("\"{}\" must be an object of error codes", what);
    for (const auto& [k, v] : j.items()) {
        if (!v.is_number_integer()) return failf("\"{}\": the code of \"{}\" must be an integer", what, k);
        out[k] = v.get<std::int32_t>();
    }
    return out;
}

Result<std::vector<std::string>> text_list(const json& j, std::string_view what) {
    std::vector<std::string> out;
    if (!j.is_array()) return failf("\"{}\" must be an array of strings", what);
    for (const auto& e : j) {
        if (!e.is_string()) return failf("\"{}\" must be an array of strings", what);
        out.push_back(e.get<std::string>());
    }
    return out;
}

Result<AxRange> range_from_json(const json& j) {
    if (!j.is_array() || j.size() != 2 || !j[0].is_number_integer() || !j[1].is_number_integer())
        return fail("\"selection\" must be [location, length]");
    return AxRange{j[0].get<std::int64_t>(), j[1].get<std::int64_t>()};
}

AxRange clamp_range(AxRange r, std::size_t len) {
    const auto n = static_cast<std::int64_t>(len);
    r.location = std::clamp<std::int64_t>(r.location, 0, n);
    r.length = std::clamp<std::int64_t>(r.length, 0, n - r.location);
    return r;
}

// Applies the members of `j` that describe a node (all optional) to `n`.
Status apply_node_fields(SimAxNode& n, const json& j) {
    if (!j.is_object()) return fail("a node must be a JSON object");
    auto opt_text = [&](const char* key, std::optional<std::string>& into) -> Status {
        if (!j.contains(key)) return {};
        if (j[key].is_null()) {
            into.reset();
            return {};
        }
        if (!j[key].is_string()) return failf("\"{}\" must be a string", key);
        into = j[key].get<std::string>();
        return {};
    };
    if (j.contains("role")) {
        if (!j["role"].is_string()) return fail("\"role\" must be a string");
        n.role = j["role"].get<std::string>();
    }
    KIV_TRY_VOID(opt_text("subrole", n.subrole));
    KIV_TRY_VOID(opt_text("identifier", n.identifier));
    KIV_TRY_VOID(opt_text("title", n.title));
    if (j.contains("text")) {
        if (j["text"].is_null()) {
            n.text.reset();
        } else if (!j["text"].is_string()) {
            return fail("\"text\" must be a string");
        } else {
            n.text = utf8_to_utf16(j["text"].get<std::string>());
            // A new text without a selection puts the caret at its end.
            if (!j.contains("selection")) n.selection = AxRange{static_cast<std::int64_t>(n.text->size()), 0};
        }
    }
    if (j.contains("selection")) {
        KIV_TRY(auto r, range_from_json(j["selection"]));
        n.selection = clamp_range(r, n.text ? n.text->size() : 0);
    }
    if (j.contains("editable")) {
        if (j["editable"].is_null())
            n.editable.reset();
        else if (!j["editable"].is_boolean())
            return fail("\"editable\" must be a boolean");
        else
            n.editable = j["editable"].get<bool>();
    }
    if (j.contains("settable")) {
        if (j["settable"].is_null()) {
            n.settable.reset();
        } else {
            KIV_TRY(auto list, text_list(j["settable"], "settable"));
            n.settable = std::move(list);
        }
    }
    if (j.contains("settableErrors")) {
        KIV_TRY(n.settable_errors, code_map(j["settableErrors"], "settableErrors"));
    }
    if (j.contains("actions")) {
        KIV_TRY(n.actions, text_list(j["actions"], "actions"));
    }
    if (j.contains("actionsError")) {
        if (j["actionsError"].is_null())
            n.actions_error.reset();
        else if (!j["actionsError"].is_number_integer())
            return fail("\"actionsError\" must be an integer");
        else
            n.actions_error = j["actionsError"].get<std::int32_t>();
    }
    if (j.contains("actionsValue")) {
        if (j["actionsValue"].is_null()) {
            n.actions_value.reset();
        } else {
            KIV_TRY(auto v, value_from_json(j["actionsValue"]));
            n.actions_value = std::move(v);
        }
    }
    if (j.contains("errors")) {
        KIV_TRY(n.errors, code_map(j["errors"], "errors"));
    }
    if (j.contains("attributes")) {
        if (!j["attributes"].is_object()) return fail("\"attributes\" must be an object");
        n.attributes.clear();
        for (const auto& [k, v] : j["attributes"].items()) {
            KIV_TRY(auto value, value_from_json(v));
            n.attributes.emplace(k, std::move(value));
        }
    }
    return {};
}

// Adds the node described by `j` and its children; answers its id. `focused` collects the last node
// marked "focused".
Result<std::uint64_t> add_node(AccessibilityModel::State& s, AccessibilityModel::AppTree& tree, const json& j,
                               std::uint64_t parent, std::optional<std::uint64_t>& focused) {
    SimAxNode n;
    n.parent = parent;
    KIV_TRY_VOID(apply_node_fields(n, j));
    if (n.role.empty()) return fail("every node needs a \"role\"");
    const std::uint64_t id = s.next_node++;
    if (j.contains("focused") && j["focused"].is_boolean() && j["focused"].get<bool>()) focused = id;
    std::vector<std::uint64_t> children;
    if (j.contains("children")) {
        if (!j["children"].is_array()) return fail("\"children\" must be an array");
        for (const auto& c : j["children"]) {
            KIV_TRY(auto child, add_node(s, tree, c, id, focused));
            children.push_back(child);
        }
    }
    n.children = std::move(children);
    tree.nodes.emplace(id, std::move(n));
    return id;
}

std::optional<std::uint64_t> find_by_identifier(const AccessibilityModel::AppTree& tree, std::string_view ident) {
    for (const auto& [id, n] : tree.nodes)
        if (n.identifier && *n.identifier == ident) return id;
    return std::nullopt;
}

AccessibilityModel::AppTree tree_from(AccessibilityModel::State& s, const json& windows) {
    AccessibilityModel::AppTree tree;
    std::optional<std::uint64_t> focused;
    for (const auto& w : windows) tree.windows.push_back(*add_node(s, tree, w, 0, focused));
    tree.focused = focused;
    return tree;
}

void add_default_trees(AccessibilityModel::State& s) {
    s.trees[4242] = tree_from(s, json::parse(R"([{"role":"AXWindow","subrole":"AXStandardWindow",
        "title":"Untitled","identifier":"textedit-window","children":[
        {"role":"AXScrollArea","children":[
          {"role":"AXTextArea","identifier":"text","text":"","editable":true,"focused":true,
           "actions":["AXShowMenu"]}]}]}])"));
    s.trees[301] = tree_from(s, json::parse(R"([{"role":"AXWindow","subrole":"AXStandardWindow",
        "title":"Recents","identifier":"finder-window","children":[{"role":"AXOutline","identifier":"files"}]}])"));
}

AxResult<OptValue> from_code(std::int32_t code) {
    if (code == 0) return OptValue{};
    return std::unexpected(static_cast<AxError>(code));
}

bool tree_visible(const AccessibilityModel::AppTree& t) { return !t.requires_manual || t.manual_set; }

// `frontmost` is read from the workspace before the accessibility lock is taken (the workspace is never
// asked while that lock is held).
std::optional<Pid> focused_app_pid(const AccessibilityModel::State& s, std::optional<Pid> frontmost) {
    if (!s.focus_follows_frontmost) return s.focused_app;
    return frontmost;
}

// The attribute of a UI element as the application answers it.
AxResult<OptValue> node_attribute(Pid pid, const AccessibilityModel::AppTree& tree, std::uint64_t id,
                                  const SimAxNode& n, std::string_view attr) {
    if (auto it = n.errors.find(std::string(attr)); it != n.errors.end()) return from_code(it->second);
    if (auto it = n.attributes.find(std::string(attr)); it != n.attributes.end()) return OptValue{it->second};
    const bool secure = is_secure(n);
    if (attr == "AXRole") return OptValue{str(n.role)};
    if (attr == "AXSubrole") {
        if (!n.subrole) return std::unexpected(AxError::NoValue);
        return OptValue{str(*n.subrole)};
    }
    if (attr == "AXIdentifier") {
        if (!n.identifier) return std::unexpected(AxError::NoValue);
        return OptValue{str(*n.identifier)};
    }
    if (attr == "AXTitle") {
        if (!n.title) return std::unexpected(AxError::NoValue);
        return OptValue{str(*n.title)};
    }
    if (attr == "AXChildren") {
        AxArray items;
        for (auto c : n.children) items.push_back(AxValue{make_element(pid, c)});
        return OptValue{AxValue{std::move(items)}};
    }
    if (attr == "AXParent") return OptValue{AxValue{make_element(pid, n.parent)}};
    if (attr == "AXFocused") return OptValue{AxValue{tree.focused && *tree.focused == id}};
    if (attr == "AXEnabled") return OptValue{AxValue{true}};
    if (attr == "AXEditable") {
        if (!n.editable) return std::unexpected(AxError::AttributeUnsupported);
        return OptValue{AxValue{*n.editable}};
    }
    if (n.text) {
        const auto& text = *n.text;
        const auto sel = clamp_range(n.selection, text.size());
        if (attr == "AXValue") {
            if (secure) return std::unexpected(AxError::NoValue);
            return OptValue{AxValue{AxString{text}}};
        }
        if (attr == "AXNumberOfCharacters") return OptValue{AxValue{static_cast<std::int64_t>(secure ? 0 : text.size())}};
        if (attr == "AXSelectedTextRange") return OptValue{AxValue{secure ? AxRange{} : sel}};
        if (attr == "AXSelectedText") {
            if (secure) return std::unexpected(AxError::NoValue);
            return OptValue{AxValue{AxString{text.substr(static_cast<std::size_t>(sel.location),
                                                         static_cast<std::size_t>(sel.length))}}};
        }
    }
    return std::unexpected(AxError::AttributeUnsupported);
}

bool node_settable_by_default(const SimAxNode& n, std::string_view attr) {
    if (attr == "AXFocused") return true;
    if (!n.text || !is_text_role(n) || (n.editable && !*n.editable)) return false;
    return attr == "AXValue" || attr == "AXSelectedText" || attr == "AXSelectedTextRange";
}

void replace_selection(SimAxNode& n, std::u16string_view with) {
    auto& text = *n.text;
    const auto sel = clamp_range(n.selection, text.size());
    text.replace(static_cast<std::size_t>(sel.location), static_cast<std::size_t>(sel.length), with);
    n.selection = AxRange{sel.location + static_cast<std::int64_t>(with.size()), 0};
}

}  // namespace

AccessibilityModel::AccessibilityModel() { add_default_trees(*state_.lock()); }

void AccessibilityModel::reset() {
    {
        auto s = state_.lock();
        *s = State{};
        add_default_trees(*s);
    }
    windows_model().reset();
    script_runner_model().reset();
}

void AccessibilityModel::set_trusted(bool trusted) { state_.lock()->trusted = trusted; }

std::optional<float> AccessibilityModel::global_messaging_timeout() const { return state_.lock()->global_timeout; }

nlohmann::ordered_json AccessibilityModel::to_json() const {
    const auto frontmost = world().apps().frontmost_pid();
    auto s = state_.lock();
    ojson timeout = nullptr;
    if (s->global_timeout) timeout = std::strtod(fmt::format("{}", *s->global_timeout).c_str(), nullptr);
    const auto focused_app = focused_app_pid(*s, frontmost);
    auto trees = ojson::array();
    for (const auto& [pid, t] : s->trees) {
        ojson focused = nullptr;
        if (t.focused) {
            const auto& n = t.nodes.at(*t.focused);
            focused = {{"role", n.role},
                       {"identifier", n.identifier ? ojson(*n.identifier) : ojson(nullptr)},
                       {"text", n.text && !is_secure(n) ? ojson(utf16_to_utf8(*n.text)) : ojson(nullptr)}};
        }
        trees.push_back({{"pid", pid},
                         {"elements", t.nodes.size()},
                         {"requiresManualAccessibility", t.requires_manual},
                         {"manualAccessibility", t.manual_set},
                         {"manualAccessibilityRequests", t.manual_requests},
                         {"focused", std::move(focused)}});
    }
    return {{"trusted", s->trusted},
            {"messagingTimeout", std::move(timeout)},
            {"focusedApplication", focused_app ? ojson(*focused_app) : ojson(nullptr)},
            {"trees", std::move(trees)}};
}

Status AccessibilityModel::set_tree(Pid pid, const json& windows) {
    if (!windows.is_array()) return fail("\"windows\" must be an array of nodes");
    auto s = state_.lock();
    AppTree tree;
    std::optional<std::uint64_t> focused;
    for (const auto& w : windows) {
        KIV_TRY(auto id, add_node(*s, tree, w, 0, focused));
        tree.windows.push_back(id);
    }
    tree.focused = focused;
    if (auto old = s->trees.find(pid); old != s->trees.end()) {
        tree.requires_manual = old->second.requires_manual;
        tree.manual_set = old->second.manual_set;
        tree.manual_requests = old->second.manual_requests;
        tree.latency_seconds = old->second.latency_seconds;
        tree.hang = old->second.hang;
        tree.app_errors = old->second.app_errors;
    }
    s->trees[pid] = std::move(tree);
    return {};
}

Status AccessibilityModel::configure_app(Pid pid, const json& config) {
    if (!config.is_object()) return fail("the configuration must be an object");
    auto s = state_.lock();
    auto& t = s->trees[pid];
    if (config.contains("latencyMs")) {
        const auto& v = config["latencyMs"];
        if (v.is_null())
            t.latency_seconds.reset();
        else if (!v.is_number() || v.get<double>() < 0)
            return fail("\"latencyMs\" must be a number of milliseconds");
        else
            t.latency_seconds = v.get<double>() / 1000.0;
    }
    if (config.contains("hang")) {
        if (!config["hang"].is_boolean()) return fail("\"hang\" must be a boolean");
        t.hang = config["hang"].get<bool>();
    }
    if (config.contains("requiresManualAccessibility")) {
        if (!config["requiresManualAccessibility"].is_boolean())
            return fail("\"requiresManualAccessibility\" must be a boolean");
        t.requires_manual = config["requiresManualAccessibility"].get<bool>();
        t.manual_set = false;
        t.manual_requests = 0;
    }
    if (config.contains("appErrors")) {
        KIV_TRY(t.app_errors, code_map(config["appErrors"], "appErrors"));
    }
    return {};
}

Status AccessibilityModel::focus(Pid pid, const std::optional<std::string>& identifier) {
    auto s = state_.lock();
    auto it = s->trees.find(pid);
    if (it == s->trees.end()) return failf("no element tree for pid {}", pid);
    if (!identifier) {
        it->second.focused.reset();
        return {};
    }
    auto id = find_by_identifier(it->second, *identifier);
    if (!id) return failf("no element \"{}\" in the tree of pid {}", *identifier, pid);
    it->second.focused = id;
    return {};
}

namespace {
Result<SimAxNode*> pick_node(AccessibilityModel::State& s, Pid pid, const std::optional<std::string>& identifier) {
    auto it = s.trees.find(pid);
    if (it == s.trees.end()) return failf("no element tree for pid {}", pid);
    std::optional<std::uint64_t> id = identifier ? find_by_identifier(it->second, *identifier) : it->second.focused;
    if (!id) {
        if (identifier) return failf("no element \"{}\" in the tree of pid {}", *identifier, pid);
        return failf("pid {} has no focused element", pid);
    }
    return &it->second.nodes.at(*id);
}
}  // namespace

Status AccessibilityModel::set_text(Pid pid, const std::optional<std::string>& identifier,
                                    const std::optional<std::u16string>& text, const std::optional<AxRange>& selection) {
    auto s = state_.lock();
    KIV_TRY(SimAxNode * n, pick_node(*s, pid, identifier));
    if (text) {
        n->text = *text;
        n->selection = AxRange{static_cast<std::int64_t>(text->size()), 0};
    }
    if (!n->text) n->text.emplace();
    if (selection) n->selection = clamp_range(*selection, n->text->size());
    return {};
}

Status AccessibilityModel::update_node(Pid pid, const std::string& identifier, const json& patch) {
    auto s = state_.lock();
    KIV_TRY(SimAxNode * n, pick_node(*s, pid, identifier));
    SimAxNode copy = *n;
    KIV_TRY_VOID(apply_node_fields(copy, patch));
    *n = std::move(copy);
    return {};
}

void AccessibilityModel::set_focused_application(std::optional<Pid> pid, bool follow_frontmost) {
    auto s = state_.lock();
    s->focus_follows_frontmost = follow_frontmost;
    s->focused_app = pid;
}

Result<ojson> AccessibilityModel::text_json(Pid pid, const std::optional<std::string>& identifier) const {
    auto s = state_.lock();
    KIV_TRY(SimAxNode * n, pick_node(*s, pid, identifier));
    const auto sel = clamp_range(n->selection, n->text ? n->text->size() : 0);
    return ojson{{"role", n->role},
                 {"identifier", n->identifier ? ojson(*n->identifier) : ojson(nullptr)},
                 {"text", n->text ? ojson(utf16_to_utf8(*n->text)) : ojson(nullptr)},
                 {"selection", {sel.location, sel.length}}};
}

int AccessibilityModel::manual_accessibility_requests(Pid pid) const {
    auto s = state_.lock();
    auto it = s->trees.find(pid);
    return it == s->trees.end() ? 0 : it->second.manual_requests;
}

std::optional<std::u16string> AccessibilityModel::focused_text(Pid pid) const {
    auto s = state_.lock();
    auto n = pick_node(*s, pid, std::nullopt);
    if (!n || !(*n)->text) return std::nullopt;
    return *(*n)->text;
}

std::optional<std::u16string> AccessibilityModel::focused_selected_text(Pid pid) const {
    auto s = state_.lock();
    auto n = pick_node(*s, pid, std::nullopt);
    if (!n || !(*n)->text) return std::nullopt;
    const auto sel = clamp_range((*n)->selection, (*n)->text->size());
    return (*n)->text->substr(static_cast<std::size_t>(sel.location), static_cast<std::size_t>(sel.length));
}

bool AccessibilityModel::insert_into_focused(Pid pid, std::u16string_view text) {
    auto s = state_.lock();
    auto n = pick_node(*s, pid, std::nullopt);
    if (!n || !(*n)->text || ((*n)->editable && !*(*n)->editable)) return false;
    replace_selection(**n, text);
    return true;
}

bool AccessibilityModel::is_process_trusted() const { return state_.lock()->trusted; }

std::optional<Element> AccessibilityModel::create_system_wide() const {
    auto ref = std::make_shared<ElementRef>();
    ref->kind = ElementRef::Kind::SystemWide;
    return Element(std::move(ref));
}

std::optional<Element> AccessibilityModel::create_application(Pid pid) const {
    if (pid <= 0) return std::nullopt;
    return make_element(pid, 0);
}

AxError AccessibilityModel::set_messaging_timeout(const Element& element, float seconds) {
    if (!std::isfinite(seconds) || seconds < 0.0f) return AxError::IllegalArgument;
    if (element.kind() == ElementRef::Kind::SystemWide) {
        auto s = state_.lock();
        if (seconds == 0.0f)
            s->global_timeout.reset();
        else
            s->global_timeout = seconds;
    }
    element.ref().messaging_timeout.store(seconds, std::memory_order_relaxed);
    return AxError::Success;
}

AxError AccessibilityModel::answer_delay(const Element& element) const {
    if (element.kind() == ElementRef::Kind::SystemWide) return AxError::Success;
    std::optional<double> latency;
    double timeout = kDefaultTimeoutSeconds;
    {
        auto s = state_.lock();
        auto it = s->trees.find(element.pid());
        if (it == s->trees.end()) return AxError::Success;
        if (it->second.hang)
            latency = INFINITY;
        else
            latency = it->second.latency_seconds;
        const float own = element.ref().messaging_timeout.load(std::memory_order_relaxed);
        if (own > 0.0f)
            timeout = own;
        else if (s->global_timeout)
            timeout = *s->global_timeout;
    }
    if (!latency || *latency <= 0) return AxError::Success;
    const double wait = std::min(*latency, timeout);
    std::this_thread::sleep_for(std::chrono::duration<double>(wait));
    return *latency > timeout ? AxError::CannotComplete : AxError::Success;
}

AxResult<OptValue> AccessibilityModel::copy_attribute_value(const Element& element, std::string_view attr) {
    if (auto delay = answer_delay(element); delay != AxError::Success) return std::unexpected(delay);
    const auto frontmost = world().apps().frontmost_pid();
    const bool running = element.kind() == ElementRef::Kind::Application &&
                         world().apps().running_application(element.pid()).has_value();
    auto s = state_.lock();
    if (!s->trusted) return std::unexpected(AxError::APIDisabled);
    switch (element.kind()) {
        case ElementRef::Kind::SystemWide: {
            if (attr == "AXFocusedApplication") {
                auto pid = focused_app_pid(*s, frontmost);
                if (!pid) return std::unexpected(AxError::NoValue);
                return OptValue{AxValue{make_element(*pid, 0)}};
            }
            if (attr == "AXFocusedUIElement") {
                auto pid = focused_app_pid(*s, frontmost);
                if (!pid) return std::unexpected(AxError::NoValue);
                auto it = s->trees.find(*pid);
                if (it == s->trees.end() || !tree_visible(it->second) || !it->second.focused)
                    return std::unexpected(AxError::NoValue);
                return OptValue{AxValue{make_element(*pid, *it->second.focused)}};
            }
            if (attr == "AXRole") return OptValue{str("AXSystemWide")};
            return std::unexpected(AxError::AttributeUnsupported);
        }
        case ElementRef::Kind::Application: {
            auto it = s->trees.find(element.pid());
            if (it == s->trees.end()) {
                if (!running) return std::unexpected(AxError::CannotComplete);
                if (attr == "AXRole") return OptValue{str("AXApplication")};
                if (attr == "AXFocusedUIElement") return std::unexpected(AxError::NoValue);
                return std::unexpected(AxError::AttributeUnsupported);
            }
            const auto& t = it->second;
            if (auto e = t.app_errors.find(std::string(attr)); e != t.app_errors.end()) return from_code(e->second);
            if (attr == "AXRole") return OptValue{str("AXApplication")};
            if (attr == "AXManualAccessibility") {
                if (!t.requires_manual) return std::unexpected(AxError::AttributeUnsupported);
                return OptValue{AxValue{t.manual_set}};
            }
            if (attr == "AXFocusedUIElement") {
                if (!tree_visible(t) || !t.focused) return std::unexpected(AxError::NoValue);
                return OptValue{AxValue{make_element(element.pid(), *t.focused)}};
            }
            if (attr == "AXWindows" || attr == "AXChildren") {
                AxArray items;
                if (tree_visible(t))
                    for (auto w : t.windows) items.push_back(AxValue{make_element(element.pid(), w)});
                return OptValue{AxValue{std::move(items)}};
            }
            if (attr == "AXFocusedWindow" || attr == "AXMainWindow") {
                if (!tree_visible(t) || t.windows.empty()) return std::unexpected(AxError::NoValue);
                return OptValue{AxValue{make_element(element.pid(), t.windows.front())}};
            }
            return std::unexpected(AxError::AttributeUnsupported);
        }
        case ElementRef::Kind::UIElement: {
            auto it = s->trees.find(element.pid());
            if (it == s->trees.end() || !tree_visible(it->second)) return std::unexpected(AxError::InvalidUIElement);
            auto n = it->second.nodes.find(element.ref().node);
            if (n == it->second.nodes.end()) return std::unexpected(AxError::InvalidUIElement);
            return node_attribute(element.pid(), it->second, n->first, n->second, attr);
        }
    }
    return std::unexpected(AxError::Failure);
}

AxResult<OptValue> AccessibilityModel::copy_parameterized_attribute_value(const Element& element,
                                                                          std::string_view attr,
                                                                          const AxValue& parameter) {
    if (auto delay = answer_delay(element); delay != AxError::Success) return std::unexpected(delay);
    auto s = state_.lock();
    if (!s->trusted) return std::unexpected(AxError::APIDisabled);
    if (element.kind() != ElementRef::Kind::UIElement)
        return std::unexpected(AxError::ParameterizedAttributeUnsupported);
    auto it = s->trees.find(element.pid());
    if (it == s->trees.end() || !tree_visible(it->second)) return std::unexpected(AxError::InvalidUIElement);
    auto found = it->second.nodes.find(element.ref().node);
    if (found == it->second.nodes.end()) return std::unexpected(AxError::InvalidUIElement);
    const auto& n = found->second;
    if (auto e = n.errors.find(std::string(attr)); e != n.errors.end()) return from_code(e->second);
    const bool by_range = attr == "AXStringForRange" || attr == "AXAttributedStringForRange";
    if (!by_range || !n.text) return std::unexpected(AxError::ParameterizedAttributeUnsupported);
    if (is_secure(n)) return std::unexpected(AxError::NoValue);
    const auto* range = std::get_if<AxRange>(&parameter.v);
    if (!range) return std::unexpected(AxError::IllegalArgument);
    const auto len = static_cast<std::int64_t>(n.text->size());
    if (range->location < 0 || range->length < 0 || range->location + range->length > len)
        return std::unexpected(AxError::IllegalArgument);
    auto piece = n.text->substr(static_cast<std::size_t>(range->location), static_cast<std::size_t>(range->length));
    if (attr == "AXStringForRange") return OptValue{AxValue{AxString{std::move(piece)}}};
    return OptValue{AxValue{AxAttributedString{std::move(piece)}}};
}

AxError AccessibilityModel::set_attribute_value(const Element& element, std::string_view attr, const AxValue& value) {
    if (auto delay = answer_delay(element); delay != AxError::Success) return delay;
    auto s = state_.lock();
    if (!s->trusted) return AxError::APIDisabled;
    if (element.kind() == ElementRef::Kind::SystemWide) return AxError::AttributeUnsupported;
    auto it = s->trees.find(element.pid());
    if (element.kind() == ElementRef::Kind::Application) {
        if (it == s->trees.end()) return AxError::AttributeUnsupported;
        auto& t = it->second;
        if (attr != "AXManualAccessibility" || !t.requires_manual) return AxError::AttributeUnsupported;
        const auto* b = std::get_if<bool>(&value.v);
        if (!b) return AxError::IllegalArgument;
        ++t.manual_requests;
        t.manual_set = *b;
        return AxError::Success;
    }
    if (it == s->trees.end() || !tree_visible(it->second)) return AxError::InvalidUIElement;
    auto found = it->second.nodes.find(element.ref().node);
    if (found == it->second.nodes.end()) return AxError::InvalidUIElement;
    auto& n = found->second;
    if (auto e = n.settable_errors.find(std::string(attr)); e != n.settable_errors.end())
        return static_cast<AxError>(e->second);
    const bool settable = n.settable ? std::find(n.settable->begin(), n.settable->end(), attr) != n.settable->end()
                                     : node_settable_by_default(n, attr);
    if (!settable) return AxError::AttributeUnsupported;
    if (attr == "AXFocused") {
        if (const auto* b = std::get_if<bool>(&value.v); b && *b) it->second.focused = found->first;
        return AxError::Success;
    }
    if (!n.text) return AxError::AttributeUnsupported;
    if (attr == "AXValue") {
        const auto* t = std::get_if<AxString>(&value.v);
        if (!t) return AxError::IllegalArgument;
        n.text = t->text;
        n.selection = AxRange{static_cast<std::int64_t>(t->text.size()), 0};
        return AxError::Success;
    }
    if (attr == "AXSelectedText") {
        const auto* t = std::get_if<AxString>(&value.v);
        if (!t) return AxError::IllegalArgument;
        replace_selection(n, t->text);
        return AxError::Success;
    }
    if (attr == "AXSelectedTextRange") {
        const auto* r = std::get_if<AxRange>(&value.v);
        if (!r) return AxError::IllegalArgument;
        n.selection = clamp_range(*r, n.text->size());
        return AxError::Success;
    }
    return AxError::AttributeUnsupported;
}

AxResult<bool> AccessibilityModel::is_attribute_settable(const Element& element, std::string_view attr) {
    if (auto delay = answer_delay(element); delay != AxError::Success) return std::unexpected(delay);
    {
        auto s = state_.lock();
        if (!s->trusted) return std::unexpected(AxError::APIDisabled);
        if (element.kind() != ElementRef::Kind::UIElement) {
            if (element.kind() == ElementRef::Kind::Application && attr == "AXManualAccessibility") {
                auto it = s->trees.find(element.pid());
                return it != s->trees.end() && it->second.requires_manual;
            }
            return false;
        }
        auto it = s->trees.find(element.pid());
        if (it == s->trees.end() || !tree_visible(it->second)) return std::unexpected(AxError::InvalidUIElement);
        auto found = it->second.nodes.find(element.ref().node);
        if (found == it->second.nodes.end()) return std::unexpected(AxError::InvalidUIElement);
        const auto& n = found->second;
        if (auto e = n.settable_errors.find(std::string(attr)); e != n.settable_errors.end())
            return std::unexpected(static_cast<AxError>(e->second));
        if (n.settable && std::find(n.settable->begin(), n.settable->end(), attr) != n.settable->end()) return true;
        if (!n.settable && node_settable_by_default(n, attr)) return true;
        // Not settable: false for an attribute the element has, unsupported otherwise.
        auto read = node_attribute(element.pid(), it->second, found->first, n, attr);
        if (!read && read.error() == AxError::AttributeUnsupported) return std::unexpected(AxError::AttributeUnsupported);
        return false;
    }
}

AxResult<OptValue> AccessibilityModel::copy_action_names(const Element& element) {
    if (auto delay = answer_delay(element); delay != AxError::Success) return std::unexpected(delay);
    auto s = state_.lock();
    if (!s->trusted) return std::unexpected(AxError::APIDisabled);
    if (element.kind() != ElementRef::Kind::UIElement) return OptValue{AxValue{AxArray{}}};
    auto it = s->trees.find(element.pid());
    if (it == s->trees.end() || !tree_visible(it->second)) return std::unexpected(AxError::InvalidUIElement);
    auto found = it->second.nodes.find(element.ref().node);
    if (found == it->second.nodes.end()) return std::unexpected(AxError::InvalidUIElement);
    const auto& n = found->second;
    if (n.actions_error) return from_code(*n.actions_error);
    if (n.actions_value) return OptValue{*n.actions_value};
    AxArray names;
    for (const auto& a : n.actions) names.push_back(str(a));
    return OptValue{AxValue{std::move(names)}};
}

AxResult<Pid> AccessibilityModel::get_pid(const Element& element) {
    if (element.kind() == ElementRef::Kind::SystemWide) return Pid{0};
    return element.pid();
}

}  // namespace kiv::platform::sim

namespace kiv::platform::accessibility {

using sim::world;

bool is_process_trusted() { return world().accessibility().is_process_trusted(); }
std::optional<Element> create_system_wide() { return world().accessibility().create_system_wide(); }
std::optional<Element> create_application(Pid pid) { return world().accessibility().create_application(pid); }
AxError set_messaging_timeout(const Element& element, float seconds) {
    return world().accessibility().set_messaging_timeout(element, seconds);
}
AxResult<std::optional<AxValue>> copy_attribute_value(const Element& element, std::string_view attribute) {
    return world().accessibility().copy_attribute_value(element, attribute);
}
AxResult<std::optional<AxValue>> copy_parameterized_attribute_value(const Element& element,
                                                                     std::string_view attribute,
                                                                     const AxValue& parameter) {
    return world().accessibility().copy_parameterized_attribute_value(element, attribute, parameter);
}
AxError set_attribute_value(const Element& element, std::string_view attribute, const AxValue& value) {
    return world().accessibility().set_attribute_value(element, attribute, value);
}
AxResult<bool> is_attribute_settable(const Element& element, std::string_view attribute) {
    return world().accessibility().is_attribute_settable(element, attribute);
}
AxResult<std::optional<AxValue>> copy_action_names(const Element& element) {
    return world().accessibility().copy_action_names(element);
}
AxResult<Pid> get_pid(const Element& element) { return world().accessibility().get_pid(element); }

}  // namespace kiv::platform::accessibility

namespace kiv::platform::sim {

namespace {

// Any integer is taken as a pid here (cut to the width of a pid): trees can be set up for pids no
// application has.
Result<Pid> pid_of(const json& req, std::string_view op) {
    KIV_TRY(auto pid, req_integer(req, op, "pid"));
    return static_cast<Pid>(pid);
}

Result<ojson> op_ax_set_tree(const json& req) {
    KIV_TRY(Pid pid, pid_of(req, "ax_set_tree"));
    if (!req.contains("windows")) return fail("ax_set_tree: missing member \"windows\"");
    auto st = world().accessibility().set_tree(pid, req["windows"]);
    if (!st) return failf("ax_set_tree: {}", st.error().full());
    if (req.contains("config")) KIV_TRY_VOID(world().accessibility().configure_app(pid, req["config"]));
    return ojson::object();
}

Result<ojson> op_ax_configure_app(const json& req) {
    KIV_TRY(Pid pid, pid_of(req, "ax_configure_app"));
    auto st = world().accessibility().configure_app(pid, req);
    if (!st) return failf("ax_configure_app: {}", st.error().full());
    return ojson::object();
}

Result<ojson> op_ax_focus(const json& req) {
    KIV_TRY(Pid pid, pid_of(req, "ax_focus"));
    KIV_TRY(auto ident, opt_string(req, "ax_focus", "identifier"));
    KIV_TRY_VOID(world().accessibility().focus(pid, ident));
    return ojson::object();
}

Result<ojson> op_ax_set_text(const json& req) {
    KIV_TRY(Pid pid, pid_of(req, "ax_set_text"));
    KIV_TRY(auto ident, opt_string(req, "ax_set_text", "identifier"));
    std::optional<std::u16string> text;
    std::optional<AxRange> selection;
    KIV_TRY(auto utf8, opt_string(req, "ax_set_text", "text"));
    if (utf8) text = utf8_to_utf16(*utf8);
    if (req.contains("selection")) {
        auto r = range_from_json(req["selection"]);
        if (!r) return failf("ax_set_text: {}", r.error().full());
        selection = *r;
    }
    KIV_TRY_VOID(world().accessibility().set_text(pid, ident, text, selection));
    return world().accessibility().text_json(pid, ident);
}

Result<ojson> op_ax_get_text(const json& req) {
    KIV_TRY(Pid pid, pid_of(req, "ax_get_text"));
    KIV_TRY(auto ident, opt_string(req, "ax_get_text", "identifier"));
    return world().accessibility().text_json(pid, ident);
}

Result<ojson> op_ax_update_node(const json& req) {
    KIV_TRY(Pid pid, pid_of(req, "ax_update_node"));
    KIV_TRY(auto ident, opt_string(req, "ax_update_node", "identifier"));
    if (!ident) return fail("ax_update_node: missing member \"identifier\"");
    json patch = req;
    for (const char* k : {"op", "pid", "identifier"}) patch.erase(k);
    auto st = world().accessibility().update_node(pid, *ident, patch);
    if (!st) return failf("ax_update_node: {}", st.error().full());
    return ojson::object();
}

Result<ojson> op_ax_set_focused_app(const json& req) {
    constexpr std::string_view op = "ax_set_focused_app";
    KIV_TRY(auto follow_member, opt_bool(req, op, "followFrontmost"));
    const bool follow = follow_member.value_or(false);
    std::optional<Pid> pid;
    if (!follow) {
        KIV_TRY(auto p, opt_integer(req, op, "pid"));
        if (p) pid = static_cast<Pid>(*p);
    }
    world().accessibility().set_focused_application(pid, follow);
    return ojson::object();
}

Result<ojson> op_ax_state(const json&) { return ojson{{"accessibility", world().accessibility().to_json()}}; }

Result<ojson> op_set_windows(const json& req) {
    if (req.contains("windows")) {
        auto st = windows_model().set_windows(req["windows"]);
        if (!st) return failf("set_windows: {}", st.error().full());
    }
    KIV_TRY(auto list_fails, opt_bool(req, "set_windows", "listFails"));
    if (list_fails) windows_model().set_list_fails(*list_fails);
    if (req.contains("displays")) {
        auto st = windows_model().set_displays(req["displays"]);
        if (!st) return failf("set_windows: {}", st.error().full());
    }
    return windows_model().to_json();
}

Result<ojson> op_get_windows(const json&) { return windows_model().to_json(); }

// "activateDelayMs", 0 when absent. A value above the signed 64-bit range wraps to a negative delay,
// which acts as none.
Result<std::chrono::milliseconds> delay_of(const json& req, std::string_view op) {
    KIV_TRY(auto ms, opt_uint(req, op, "activateDelayMs", UINT64_MAX));
    return std::chrono::milliseconds(static_cast<std::int64_t>(ms.value_or(0)));
}

Result<ojson> op_install_script_runner(const json& req) {
    constexpr std::string_view op = "install_script_runner";
    KIV_TRY(std::string dir, req_string(req, op, "dir"));
    KIV_TRY(auto outcome, opt_string(req, op, "outcome"));
    KIV_TRY(auto delay, delay_of(req, op));
    auto st = script_runner_model().install(dir, outcome.value_or("ok"), delay);
    if (!st) return failf("install_script_runner: {}", st.error().full());
    return script_runner_model().to_json();
}

Result<ojson> op_set_script_runner(const json& req) {
    constexpr std::string_view op = "set_script_runner";
    KIV_TRY(std::string outcome, req_string(req, op, "outcome"));
    KIV_TRY(auto delay, delay_of(req, op));
    auto st = script_runner_model().set_outcome(outcome, delay);
    if (!st) return failf("set_script_runner: {}", st.error().full());
    return script_runner_model().to_json();
}

Result<ojson> op_script_runner_state(const json&) { return script_runner_model().to_json(); }

constexpr Operation kAccessibilityOperations[] = {
    {"ax_set_tree", op_ax_set_tree},
    {"ax_configure_app", op_ax_configure_app},
    {"ax_focus", op_ax_focus},
    {"ax_set_text", op_ax_set_text},
    {"ax_get_text", op_ax_get_text},
    {"ax_update_node", op_ax_update_node},
    {"ax_set_focused_app", op_ax_set_focused_app},
    {"ax_state", op_ax_state},
    {"set_windows", op_set_windows},
    {"get_windows", op_get_windows},
    {"install_script_runner", op_install_script_runner},
    {"set_script_runner", op_set_script_runner},
    {"script_runner_state", op_script_runner_state},
};

}  // namespace

std::span<const Operation> accessibility_operations() { return kAccessibilityOperations; }

}  // namespace kiv::platform::sim
