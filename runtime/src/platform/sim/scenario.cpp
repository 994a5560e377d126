/*
 * Replays a JSON file of control requests against the simulated desktop by passing each one to
 * apply_request, and turns open, read, parse and request failures into an Error that names the
 * file.
 */
#include "platform/sim/scenario.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/sim/control.hpp"

namespace kiv::platform::sim {

Status load_scenario_file(const std::string& path) {
    const auto context = fmt::format("simulated desktop scenario {}", path);
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(Error(fmt::format("cannot open: {}", std::strerror(errno))).context(context));
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) return std::unexpected(Error("read failed").context(context));

    nlohmann::json doc;
    try {
        // The parser throws on bad input; catching it here keeps callers on the Status path.
        doc = nlohmann::json::parse(buf.str());
    } catch (const nlohmann::json::parse_error& e) {
        return std::unexpected(Error(fmt::format("not valid JSON: {}", e.what())).context(context));
    }
    // Indexing a JSON object by number throws, so other shapes are turned away before the loop.
    if (!doc.is_array())
        return std::unexpected(Error("a scenario must be a JSON array of requests").context(context));
    // Indexes in error messages count from 0, so "request 2" is the third one.
    for (std::size_t i = 0; i < doc.size(); ++i) {
        auto result = apply_request(doc[i]);
        if (!result)
            return std::unexpected(
                std::move(result.error()).context(fmt::format("request {}", i)).context(context));
    }
    return {};
}

Status load_scenario_from_env() {
    const char* path = std::getenv("KIV_SIM_SCENARIO");
    if (path == nullptr || *path == '\0') return {};
    return load_scenario_file(path);
}

}  // namespace kiv::platform::sim
