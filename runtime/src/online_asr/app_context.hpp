// The application a text is meant for, as the shell describes it.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "support/json_in.hpp"

namespace kiv {

struct AppContextPayload {
    std::string identifier;
    std::string name;
    std::string platform;

    // {"identifier":…,"name":…,"platform":…} in that order.
    nlohmann::ordered_json to_json() const {
        nlohmann::ordered_json j = nlohmann::ordered_json::object();
        j["identifier"] = identifier;
        j["name"] = name;
        j["platform"] = platform;
        return j;
    }

    bool operator==(const AppContextPayload&) const = default;
};

}  // namespace kiv

// A member missing from the JSON object reads as the empty text.
template <>
struct kiv::json_in::Describe<kiv::AppContextPayload> {
    static constexpr std::string_view name = "AppContextPayload";
    static constexpr auto fields = std::make_tuple(field("identifier", &kiv::AppContextPayload::identifier, or_default),
                                                   field("name", &kiv::AppContextPayload::name, or_default),
                                                   field("platform", &kiv::AppContextPayload::platform, or_default));
};
