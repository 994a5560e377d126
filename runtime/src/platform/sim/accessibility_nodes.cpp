// The simulated Accessibility trees built from their JSON description: node fields, attribute values,
// error-code maps, and the ready-made trees of TextEdit and Finder.
#include "platform/sim/accessibility_nodes.hpp"

#include <algorithm>

#include "support/text.hpp"

namespace kiv::platform::sim::ax_nodes {

using accessibility::AxArray;
using accessibility::AxFloat;
using accessibility::AxRange;
using accessibility::AxValue;
using json = nlohmann::json;

namespace {

// Turns one JSON value into the matching attribute value. Integers are tested before numbers in
// general, because is_number() holds for both: 3 becomes an integer, 3.0 an AxFloat. Null matches
// no case and ends in the error at the bottom.
Result<AxValue> value_from_json(const json& j) {
    if (j.is_string()) return str(j.get<std::string>());
    if (j.is_boolean()) return AxValue{j.get<bool>()};
    if (j.is_number_integer()) return AxValue{j.get<std::int64_t>()};
    if (j.is_number()) return AxValue{AxFloat{j.get<double>()}};
    if (j.is_array()) {
        AxArray items;
        for (const auto& e : j) {
            // Nested arrays are handled by recursion, and one bad element fails the whole array.
            KIV_TRY(auto v, value_from_json(e));
            items.push_back(std::move(v));
        }
        return AxValue{std::move(items)};
    }
    // The one object form taken is a range: {"range":[2,5]} gives location 2 and length 5. The
    // numbers are not clamped, as no text is known here to measure them against.
    if (j.is_object() && j.contains("range") && j["range"].is_array() && j["range"].size() == 2 &&
        j["range"][0].is_number_integer() && j["range"][1].is_number_integer())
        return AxValue{AxRange{j["range"][0].get<std::int64_t>(), j["range"][1].get<std::int64_t>()}};
    return fail("values are strings, booleans, numbers, arrays or {\"range\":[location,length]}");
}

}  // namespace

// Builds a fresh map, so a caller replaces its codes as a whole and gets nothing from a list with
// one bad entry. An empty object is valid and gives an empty map.
Result<std::map<std::string, std::int32_t>> code_map(const json& j, std::string_view what) {
    std::map<std::string, std::int32_t> out;
    if (!j.is_object()) return failf("\"{}\" must be an object of error codes", what);
    for (const auto& [k, v] : j.items()) {
        if (!v.is_number_integer()) return failf("\"{}\": the code of \"{}\" must be an integer", what, k);
        out[k] = v.get<std::int32_t>();
    }
    return out;
}

namespace {

// Null is refused like any other non-array, so a caller that gives null a meaning must test for it
// first, as "settable" does below.
Result<std::vector<std::string>> text_list(const json& j, std::string_view what) {
    std::vector<std::string> out;
    if (!j.is_array()) return failf("\"{}\" must be an array of strings", what);
    for (const auto& e : j) {
        if (!e.is_string()) return failf("\"{}\" must be an array of strings", what);
        out.push_back(e.get<std::string>());
    }
    return out;
}

}  // namespace

// Checks the shape alone: negative or oversized numbers pass through, and clamp_range fits them to
// the text afterwards.
Result<AxRange> range_from_json(const json& j) {
    if (!j.is_array() || j.size() != 2 || !j[0].is_number_integer() || !j[1].is_number_integer())
        return fail("\"selection\" must be [location, length]");
    return AxRange{j[0].get<std::int64_t>(), j[1].get<std::int64_t>()};
}

AxRange clamp_range(AxRange r, std::size_t len) {
    const auto n = static_cast<std::int64_t>(len);
    // The location is fitted first, since the room left for the length depends on it. With a text
    // of 10 units, {8,5} becomes {8,2}, {12,1} becomes {10,0} and {-3,4} becomes {0,4}.
    r.location = std::clamp<std::int64_t>(r.location, 0, n);
    r.length = std::clamp<std::int64_t>(r.length, 0, n - r.location);
    return r;
}

// Applies the members of `j` that describe a node (all optional) to `n`.
Status apply_node_fields(SimAxNode& n, const json& j) {
    // Members are written to `n` as they are read, so an error leaves those handled before it
    // applied.
    if (!j.is_object()) return fail("a node must be a JSON object");
    // Three cases for an optional text: an absent member keeps the present value, null clears it,
    // and a string replaces it.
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
    // Unlike the texts below, the role cannot be cleared with null; add_node relies on an empty
    // role meaning that none was given.
    if (j.contains("role")) {
        if (!j["role"].is_string()) return fail("\"role\" must be a string");
        n.role = j["role"].get<std::string>();
    }
    KIV_TRY_VOID(opt_text("subrole", n.subrole));
    KIV_TRY_VOID(opt_text("identifier", n.identifier));
    KIV_TRY_VOID(opt_text("title", n.title));
    // Text is handled before "selection", because the selection is clamped to the length of the
    // text that results.
    if (j.contains("text")) {
        if (j["text"].is_null()) {
            n.text.reset();
        } else if (!j["text"].is_string()) {
            return fail("\"text\" must be a string");
        } else {
            // Stored as UTF-16, so ranges count code units and a character outside the basic plane
            // takes two. The text "ab" alone puts the caret at {2,0}.
            n.text = utf8_to_utf16(j["text"].get<std::string>());
            // A new text without a selection puts the caret at its end.
            if (!j.contains("selection")) n.selection = AxRange{static_cast<std::int64_t>(n.text->size()), 0};
        }
    }
    if (j.contains("selection")) {
        KIV_TRY(auto r, range_from_json(j["selection"]));
        // A node without text has length 0, so whatever selection is given becomes {0,0}.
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
            // Null leaves the list unset, which is a different state from an empty list that is
            // set.
            n.settable.reset();
        } else {
            KIV_TRY(auto list, text_list(j["settable"], "settable"));
            n.settable = std::move(list);
        }
    }
    if (j.contains("settableErrors")) {
        // The new map replaces the old one; codes from an earlier description are not merged in.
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
        // Attributes are replaced as a set. Without this clear, emplace would keep the old value
        // of a name that is already there.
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
    // The role is required here and not in apply_node_fields, so that a later update can leave it
    // out.
    if (n.role.empty()) return fail("every node needs a \"role\"");
    // The id is taken before the children are built, since each child stores it as its parent. A
    // parent's id is therefore lower than those of its descendants.
    const std::uint64_t id = s.next_node++;
    // Set before the recursion, so a focused descendant wins over its ancestor and a later sibling
    // over an earlier one. A value that is not a boolean is ignored.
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
    // The node goes in after its children, once its list of child ids is complete.
    tree.nodes.emplace(id, std::move(n));
    return id;
}

// Nodes without an identifier are passed over. When several share one, the first in the order of
// `tree.nodes` is answered.
std::optional<std::uint64_t> find_by_identifier(const AccessibilityModel::AppTree& tree, std::string_view ident) {
    for (const auto& [id, n] : tree.nodes)
        if (n.identifier && *n.identifier == ident) return id;
    return std::nullopt;
}

namespace {

AccessibilityModel::AppTree tree_from(AccessibilityModel::State& s, const json& windows) {
    AccessibilityModel::AppTree tree;
    std::optional<std::uint64_t> focused;
    // Windows get parent 0, having no node above them. The result is dereferenced unchecked, so
    // this helper suits just the fixed descriptions below, which must stay valid.
    for (const auto& w : windows) tree.windows.push_back(*add_node(s, tree, w, 0, focused));
    tree.focused = focused;
    return tree;
}

}  // namespace

// The pids match those in AppsModel::default_state, which ties each tree to its application;
// change both together. Both trees draw their ids from `s`, so no id occurs in two of them.
void add_default_trees(AccessibilityModel::State& s) {
    s.trees[4242] = tree_from(s, json::parse(R"([{"role":"AXWindow","subrole":"AXStandardWindow",
        "title":"Untitled","identifier":"textedit-window","children":[
        {"role":"AXScrollArea","children":[
          {"role":"AXTextArea","identifier":"text","text":"","editable":true,"focused":true,
           "actions":["AXShowMenu"]}]}]}])"));
    // No node here is marked focused, so this tree starts without a focused element.
    s.trees[301] = tree_from(s, json::parse(R"([{"role":"AXWindow","subrole":"AXStandardWindow",
        "title":"Recents","identifier":"finder-window","children":[{"role":"AXOutline","identifier":"files"}]}])"));
}

}  // namespace kiv::platform::sim::ax_nodes
