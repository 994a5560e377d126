// The control API's route table and the handlers that belong to no other module.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app_state.hpp"
#include "support/http_server.hpp"

namespace kiv::routes {

// Routes 1 to 39 behind the bearer check, then the open GET /health.
std::shared_ptr<const http::Router> build_router(const AppState& state, const std::optional<std::string>& token);

}  // namespace kiv::routes
