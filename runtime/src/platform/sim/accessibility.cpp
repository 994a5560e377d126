// The simulated Accessibility model: per application its tree, focus and behaviour switches, the
// answers it gives through the platform interface, and the edits the control operations make. Trees
// are built from JSON in accessibility_nodes.cpp; the control operations are in accessibility_ops.cpp.
#include "platform/sim/accessibility.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "platform/sim/accessibility_nodes.hpp"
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
using ax_nodes::add_default_trees;
using ax_nodes::add_node;
using ax_nodes::apply_node_fields;
using ax_nodes::clamp_range;
using ax_nodes::code_map;
using ax_nodes::find_by_identifier;
using ax_nodes::str;

namespace {

// The platform's own default messaging time-out when none was set.
constexpr double kDefaultTimeoutSeconds = 6.0;

// AXSecureTextField is not in this list, so a node with that role gets no writable text attributes
// by default. A node marked secure by its subrole alone still counts by its own role.
const char* const kTextRoles[] = {"AXTextField", "AXTextArea", "AXComboBox", "AXSearchField"};

bool is_text_role(const SimAxNode& n) {
    return std::find(std::begin(kTextRoles), std::end(kTextRoles), n.role) != std::end(kTextRoles);
}

bool is_secure(const SimAxNode& n) {
    return n.role == "AXSecureTextField" || (n.subrole && *n.subrole == "AXSecureTextField");
}

// Node 0 stands for the application itself, so a node whose parent is 0 answers AXParent with the
// application element. Each call creates a new ElementRef, so a time-out set on one element does
// not carry over to another made for the same node.
Element make_element(Pid pid, std::uint64_t node) {
    auto ref = std::make_shared<ElementRef>();
    ref->kind = node ? ElementRef::Kind::UIElement : ElementRef::Kind::Application;
    ref->pid = pid;
    ref->node = node;
    return Element(std::move(ref));
}

// Turns a configured code into an answer. Code 0 is a success that carries no value, which callers
// must tell apart from an error; any other number is passed on as the AxError with that number.
AxResult<OptValue> from_code(std::int32_t code) {
    if (code == 0) return OptValue{};
    return std::unexpected(static_cast<AxError>(code));
}

// An application that requires manual accessibility hides its tree until a client sets
// AXManualAccessibility to true, and hides it again when a client sets it to false.
bool tree_visible(const AccessibilityModel::AppTree& t) { return !t.requires_manual || t.manual_set; }

// `frontmost` is read from the workspace before the accessibility lock is taken (the workspace is never
// asked while that lock is held).
std::optional<Pid> focused_app_pid(const AccessibilityModel::State& s, std::optional<Pid> frontmost) {
    // With following switched off, an empty focused_app means that no application has the focus;
    // the frontmost one is not used as a substitute.
    if (!s.focus_follows_frontmost) return s.focused_app;
    return frontmost;
}

// The attribute of a UI element as the application answers it.
AxResult<OptValue> node_attribute(Pid pid, const AccessibilityModel::AppTree& tree, std::uint64_t id,
                                  const SimAxNode& n, std::string_view attr) {
    // Configured errors come first, then configured attribute values, and only then the answers
    // derived from the node's fields. A name present in both maps therefore fails, and a
    // configured value replaces even the derived answer of a secure field.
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
    // Nodes have no enabled state of their own; a disabled control is modelled by an AXEnabled
    // entry in the attributes map, which is consulted earlier.
    if (attr == "AXEnabled") return OptValue{AxValue{true}};
    if (attr == "AXEditable") {
        // A missing editable flag answers AttributeUnsupported, while a missing subrole,
        // identifier or title answers NoValue. The difference reaches is_attribute_settable, which
        // treats only the former as an attribute the element lacks.
        if (!n.editable) return std::unexpected(AxError::AttributeUnsupported);
        return OptValue{AxValue{*n.editable}};
    }
    if (n.text) {
        const auto& text = *n.text;
        // The selection is clamped at each read because substr throws when its start lies past the
        // end of the text.
        const auto sel = clamp_range(n.selection, text.size());
        if (attr == "AXValue") {
            if (secure) return std::unexpected(AxError::NoValue);
            return OptValue{AxValue{AxString{text}}};
        }
        // Lengths and ranges count UTF-16 units, so a character outside the basic plane counts as
        // 2. A secure field reports 0 characters, which hides the length of its text as well as
        // the content.
        if (attr == "AXNumberOfCharacters") return OptValue{AxValue{static_cast<std::int64_t>(secure ? 0 : text.size())}};
        if (attr == "AXSelectedTextRange") return OptValue{AxValue{secure ? AxRange{} : sel}};
        if (attr == "AXSelectedText") {
            if (secure) return std::unexpected(AxError::NoValue);
            return OptValue{AxValue{AxString{text.substr(static_cast<std::size_t>(sel.location),
                                                         static_cast<std::size_t>(sel.length))}}};
        }
    }
    // A node without text also ends here for AXValue and the selection attributes, so these count
    // as unsupported on it and not as empty.
    return std::unexpected(AxError::AttributeUnsupported);
}

// Focus can be set on any node. The text attributes need all three: text, a text role, and an
// editable flag that is not false; an unset flag counts as editable.
bool node_settable_by_default(const SimAxNode& n, std::string_view attr) {
    if (attr == "AXFocused") return true;
    if (!n.text || !is_text_role(n) || (n.editable && !*n.editable)) return false;
    return attr == "AXValue" || attr == "AXSelectedText" || attr == "AXSelectedTextRange";
}

// The node must have text, since it is dereferenced unchecked. The selected range is replaced and
// the caret lands behind the new text: "hello world" with selection {6, 5} and "you" becomes
// "hello you" with selection {9, 0}. An empty selection inserts at the caret, and an empty
// replacement deletes the selection.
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
        // The inner block releases the accessibility lock before the window and script-runner
        // models are reset, so it is not held while their code runs.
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
    // Going through the shortest decimal text keeps the number readable: 0.1f becomes "0.1" and
    // then the double 0.1, whereas a direct conversion would print as 0.10000000149011612.
    if (s->global_timeout) timeout = std::strtod(fmt::format("{}", *s->global_timeout).c_str(), nullptr);
    const auto focused_app = focused_app_pid(*s, frontmost);
    auto trees = ojson::array();
    for (const auto& [pid, t] : s->trees) {
        ojson focused = nullptr;
        if (t.focused) {
            // The focused id must name a node of the same tree, because at throws otherwise.
            // set_tree replaces nodes and focus together, and focus looks the id up in the tree it
            // changes, which keeps this true.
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
    // The new tree is built in a local, so a node that fails to parse returns early and leaves the
    // present tree of this pid in place.
    AppTree tree;
    std::optional<std::uint64_t> focused;
    for (const auto& w : windows) {
        KIV_TRY(auto id, add_node(*s, tree, w, 0, focused));
        tree.windows.push_back(id);
    }
    tree.focused = focused;
    // The switches set through configure_app, and the manual-accessibility state a client has
    // reached, belong to the application and survive a change of its content. Elements made from
    // the old tree answer InvalidUIElement once their node id is not found in the new one.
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
    // An unknown pid gets an empty tree here. From then on its application element is answered
    // from that entry, without asking whether the process is running.
    auto& t = s->trees[pid];
    if (config.contains("latencyMs")) {
        const auto& v = config["latencyMs"];
        // Null removes the delay, while a key that is absent leaves it as it was. Milliseconds are
        // stored as seconds, so 250 becomes 0.25.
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
        // Giving this key, even with its present value, starts the handshake afresh: the request
        // count returns to 0, and with true the tree is hidden until a client sets
        // AXManualAccessibility again.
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
    // Without an identifier the focus is cleared, after which queries for AXFocusedUIElement
    // answer NoValue.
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
// Without an identifier the focused node is taken. The pointer leads into the state's own map, so
// it may be used only while the caller holds the lock it took for `s`. Tree visibility, trust and
// delays play no part, as this serves the simulation's controls and not the clients.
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
        // New text puts the caret at its end, unless the caller also gives a selection.
        n->selection = AxRange{static_cast<std::int64_t>(text->size()), 0};
    }
    // This turns a node without text into a text node, even when only a selection is given. It has
    // to come before the selection is applied, which is clamped to the length of the text now in
    // place.
    if (!n->text) n->text.emplace();
    if (selection) n->selection = clamp_range(*selection, n->text->size());
    return {};
}

Status AccessibilityModel::update_node(Pid pid, const std::string& identifier, const json& patch) {
    auto s = state_.lock();
    KIV_TRY(SimAxNode * n, pick_node(*s, pid, identifier));
    // The patch is applied to a copy and moved in only on success, so a patch that fails halfway
    // leaves the node unchanged.
    SimAxNode copy = *n;
    KIV_TRY_VOID(apply_node_fields(copy, patch));
    *n = std::move(copy);
    return {};
}

void AccessibilityModel::set_focused_application(std::optional<Pid> pid, bool follow_frontmost) {
    auto s = state_.lock();
    // While following is on, the pid is stored but not consulted; the frontmost application
    // decides. Each call replaces both values, so a pid set earlier is not remembered.
    s->focus_follows_frontmost = follow_frontmost;
    s->focused_app = pid;
}

Result<ojson> AccessibilityModel::text_json(Pid pid, const std::optional<std::string>& identifier) const {
    auto s = state_.lock();
    KIV_TRY(SimAxNode * n, pick_node(*s, pid, identifier));
    // A node without text is clamped against length 0. Unlike to_json, this answer includes the
    // text of secure fields, so a test can see what was entered.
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

// Nothing means there is no tree, no focused node or no text; a field that is merely empty gives
// an empty string. The text is read directly, so a hidden tree or a secure field does not hold it
// back.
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
    // An empty selection gives an empty string, not nothing, so a caller can tell a bare caret
    // from a missing text field.
    const auto sel = clamp_range((*n)->selection, (*n)->text->size());
    return (*n)->text->substr(static_cast<std::size_t>(sel.location), static_cast<std::size_t>(sel.length));
}

bool AccessibilityModel::insert_into_focused(Pid pid, std::u16string_view text) {
    auto s = state_.lock();
    auto n = pick_node(*s, pid, std::nullopt);
    // Only an explicit false in editable refuses the text. Neither role nor secure mark is
    // checked, so a secure field accepts it, although node_settable_by_default may deny writing
    // the same field through its attributes.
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
    // Only the number is checked. An element for a process that does not exist is still created,
    // and its attribute queries answer CannotComplete as long as the pid has neither a tree nor a
    // running application.
    if (pid <= 0) return std::nullopt;
    return make_element(pid, 0);
}

AxError AccessibilityModel::set_messaging_timeout(const Element& element, float seconds) {
    if (!std::isfinite(seconds) || seconds < 0.0f) return AxError::IllegalArgument;
    // On the system-wide element the value becomes the default for all elements without their own,
    // and 0 returns that default to the built-in 6 seconds. On another element, 0 only drops its
    // own value, so the global one applies again.
    if (element.kind() == ElementRef::Kind::SystemWide) {
        auto s = state_.lock();
        if (seconds == 0.0f)
            s->global_timeout.reset();
        else
            s->global_timeout = seconds;
    }
    // Relaxed order is enough because the number stands alone; no other data is published through
    // it.
    element.ref().messaging_timeout.store(seconds, std::memory_order_relaxed);
    return AxError::Success;
}

// Plays the application's slowness: the caller sleeps for the latency or the time-out, whichever
// is shorter, and fails only when the latency is longer. With latency 0.5 and time-out 0.25 it
// sleeps 0.25 seconds and answers CannotComplete; with both at 0.25 it succeeds. The client
// operations call it before they take the lock, as it locks the state itself.
AxError AccessibilityModel::answer_delay(const Element& element) const {
    if (element.kind() == ElementRef::Kind::SystemWide) return AxError::Success;
    std::optional<double> latency;
    double timeout = kDefaultTimeoutSeconds;
    {
        auto s = state_.lock();
        auto it = s->trees.find(element.pid());
        if (it == s->trees.end()) return AxError::Success;
        // Infinite latency makes the minimum below pick the time-out, so a hanging application
        // costs a finite wait and then fails.
        if (it->second.hang)
            latency = INFINITY;
        else
            latency = it->second.latency_seconds;
        // The element's own time-out wins over the global one, which wins over the built-in
        // default.
        const float own = element.ref().messaging_timeout.load(std::memory_order_relaxed);
        if (own > 0.0f)
            timeout = own;
        else if (s->global_timeout)
            timeout = *s->global_timeout;
    }
    if (!latency || *latency <= 0) return AxError::Success;
    const double wait = std::min(*latency, timeout);
    // The lock has been released by now, so other threads can use or reconfigure the model during
    // the sleep. The callers look the tree up again afterwards, since it may have changed.
    std::this_thread::sleep_for(std::chrono::duration<double>(wait));
    return *latency > timeout ? AxError::CannotComplete : AxError::Success;
}

AxResult<OptValue> AccessibilityModel::copy_attribute_value(const Element& element, std::string_view attr) {
    if (auto delay = answer_delay(element); delay != AxError::Success) return std::unexpected(delay);
    const auto frontmost = world().apps().frontmost_pid();
    const bool running = element.kind() == ElementRef::Kind::Application &&
                         world().apps().running_application(element.pid()).has_value();
    auto s = state_.lock();
    // Trust is checked after the delay, so an untrusted client still waits for a slow application
    // before it gets APIDisabled.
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
                // The focused application may have no tree, hide it, or have no focused node; a
                // client sees the same NoValue in all three cases.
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
                // Without a tree, a process that is not running answers like a dead one. A running
                // one behaves as an application that exposes its role and nothing else.
                if (!running) return std::unexpected(AxError::CannotComplete);
                if (attr == "AXRole") return OptValue{str("AXApplication")};
                if (attr == "AXFocusedUIElement") return std::unexpected(AxError::NoValue);
                return std::unexpected(AxError::AttributeUnsupported);
            }
            const auto& t = it->second;
            // Configured errors precede even the role. They affect questions put to the
            // application element only; the focus asked through the system-wide element does not
            // consult them.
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
                // A hidden tree gives an empty window list as a success, while the focus and
                // window queries around it answer NoValue.
                if (tree_visible(t))
                    for (auto w : t.windows) items.push_back(AxValue{make_element(element.pid(), w)});
                return OptValue{AxValue{std::move(items)}};
            }
            if (attr == "AXFocusedWindow" || attr == "AXMainWindow") {
                if (!tree_visible(t) || t.windows.empty()) return std::unexpected(AxError::NoValue);
                // The first window in tree order serves as both the focused and the main window,
                // whichever node has the focus.
                return OptValue{AxValue{make_element(element.pid(), t.windows.front())}};
            }
            return std::unexpected(AxError::AttributeUnsupported);
        }
        case ElementRef::Kind::UIElement: {
            auto it = s->trees.find(element.pid());
            // Elements obtained while the tree was visible become invalid when it is hidden again,
            // and work once more after it is shown, provided their nodes still exist.
            if (it == s->trees.end() || !tree_visible(it->second)) return std::unexpected(AxError::InvalidUIElement);
            auto n = it->second.nodes.find(element.ref().node);
            if (n == it->second.nodes.end()) return std::unexpected(AxError::InvalidUIElement);
            return node_attribute(element.pid(), it->second, n->first, n->second, attr);
        }
    }
    // Each case above returns, so this is reached only for a kind that has no case.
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
    // The same error map serves plain and parameterized attributes, so an entry for
    // AXStringForRange makes this query fail before the text or the parameter is looked at.
    if (auto e = n.errors.find(std::string(attr)); e != n.errors.end()) return from_code(e->second);
    const bool by_range = attr == "AXStringForRange" || attr == "AXAttributedStringForRange";
    if (!by_range || !n.text) return std::unexpected(AxError::ParameterizedAttributeUnsupported);
    // Checked before the parameter, so a secure field answers NoValue whatever range is asked for
    // and reveals nothing about its length.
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
        // Requests are counted once the value has the right type, whether it is true or false and
        // whether or not it changes anything; manual_accessibility_requests reports the number.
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
    // A settable list replaces the defaults entirely and does not extend them: a node that lists
    // only AXValue can no longer be given the focus this way. is_attribute_settable follows the
    // same rule, and the two must stay in step.
    const bool settable = n.settable ? std::find(n.settable->begin(), n.settable->end(), attr) != n.settable->end()
                                     : node_settable_by_default(n, attr);
    if (!settable) return AxError::AttributeUnsupported;
    if (attr == "AXFocused") {
        // Only true moves the focus. False or a value of another type answers Success and changes
        // nothing. The focus moves within this application's tree; which application is focused
        // stays as it was.
        if (const auto* b = std::get_if<bool>(&value.v); b && *b) it->second.focused = found->first;
        return AxError::Success;
    }
    // A settable list can name text attributes on a node that has no text, so this check must
    // precede the branches below that dereference it.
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
        // A range beyond the text is clamped here and not refused, unlike the range parameter of
        // AXStringForRange.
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
        // The two other kinds have one attribute that can be settable: AXManualAccessibility, on
        // an application whose tree requires it. Anything else is a plain false, not an error.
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
        // Other read errors still mean that the element knows the attribute: a missing title reads
        // as NoValue and gives false, while AXValue on a node without text gives the error.
        // node_attribute is used because the lock is already held and the delay has already been
        // served.
        if (!read && read.error() == AxError::AttributeUnsupported) return std::unexpected(AxError::AttributeUnsupported);
        return false;
    }
}

AxResult<OptValue> AccessibilityModel::copy_action_names(const Element& element) {
    if (auto delay = answer_delay(element); delay != AxError::Success) return std::unexpected(delay);
    auto s = state_.lock();
    if (!s->trusted) return std::unexpected(AxError::APIDisabled);
    // Applications and the system-wide element have no actions, so they answer an empty list and
    // not an error, even when the application has no tree.
    if (element.kind() != ElementRef::Kind::UIElement) return OptValue{AxValue{AxArray{}}};
    auto it = s->trees.find(element.pid());
    if (it == s->trees.end() || !tree_visible(it->second)) return std::unexpected(AxError::InvalidUIElement);
    auto found = it->second.nodes.find(element.ref().node);
    if (found == it->second.nodes.end()) return std::unexpected(AxError::InvalidUIElement);
    const auto& n = found->second;
    // A configured error wins over a configured value, and that wins over the action list. The
    // configured value is returned as it stands, so it can have a type other than the usual array.
    if (n.actions_error) return from_code(*n.actions_error);
    if (n.actions_value) return OptValue{*n.actions_value};
    AxArray names;
    for (const auto& a : n.actions) names.push_back(str(a));
    return OptValue{AxValue{std::move(names)}};
}

AxResult<Pid> AccessibilityModel::get_pid(const Element& element) {
    // The pid is held in the element itself, so this needs no lock, trust or delay and works for a
    // hanging application too. The system-wide element belongs to no process and answers 0.
    if (element.kind() == ElementRef::Kind::SystemWide) return Pid{0};
    return element.pid();
}

}  // namespace kiv::platform::sim

namespace kiv::platform::accessibility {

using sim::world;

// From here on, the platform interface's free functions forward to the accessibility model of the
// one simulated world. They keep no state, so what a test configures in that model is what client
// code sees.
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
