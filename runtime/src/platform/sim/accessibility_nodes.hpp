// Building the simulated Accessibility trees from their JSON description (control operations and the
// ready-made applications): internal to the simulated Accessibility model and its operations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/sim/accessibility.hpp"
#include "support/error.hpp"
#include "support/text.hpp"

namespace kiv::platform::sim::ax_nodes {

inline accessibility::AxValue str(std::string_view s) {
    return accessibility::AxValue{accessibility::AxString{utf8_to_utf16(s)}};
}

// `r` cut to a text of `len` UTF-16 units.
accessibility::AxRange clamp_range(accessibility::AxRange r, std::size_t len);

// A selection given as [location, length].
Result<accessibility::AxRange> range_from_json(const nlohmann::json& j);

// An object of error codes by name; `what` names it in the error.
Result<std::map<std::string, std::int32_t>> code_map(const nlohmann::json& j, std::string_view what);

// Applies the members of `j` that describe a node (all optional) to `n`.
Status apply_node_fields(SimAxNode& n, const nlohmann::json& j);

// Adds the node described by `j` and its children; answers its id. `focused` collects the last node
// marked "focused".
Result<std::uint64_t> add_node(AccessibilityModel::State& s, AccessibilityModel::AppTree& tree, const nlohmann::json& j,
                               std::uint64_t parent, std::optional<std::uint64_t>& focused);

std::optional<std::uint64_t> find_by_identifier(const AccessibilityModel::AppTree& tree, std::string_view ident);

// The trees of the ready-made TextEdit (4242) and Finder (301).
void add_default_trees(AccessibilityModel::State& s);

}  // namespace kiv::platform::sim::ax_nodes
