// Control operations of the simulated desktop, grouped by facility. Each facility keeps its own
// table next to its model; the dispatcher looks a request's "op" up in every table.
#pragma once

#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/error.hpp"

namespace kiv::platform::sim {

struct Operation {
    std::string_view name;
    Result<nlohmann::ordered_json> (*apply)(const nlohmann::json& request);
};

std::span<const Operation> audio_operations();
std::span<const Operation> apps_operations();
std::span<const Operation> accessibility_operations();
std::span<const Operation> pasteboard_operations();
std::span<const Operation> keyboard_operations();

}  // namespace kiv::platform::sim
