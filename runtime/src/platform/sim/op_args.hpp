// Readers for the members of a control request of the simulated desktop, used by the operations of every
// facility. Each takes the request, the operation's name and the member's name, and answers the value or
// the error text the protocol gives: "<op>: missing member \"<name>\"" for a required member that is
// not there, "<op>: member \"<name>\" must be ..." for one of the wrong type or out of range. The `opt_`
// readers answer nothing for an absent member. A member given as null counts as absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/error.hpp"

namespace kiv::platform::sim {

// The member, or nullptr when the request does not have it or has it as null.
const nlohmann::json* find_member(const nlohmann::json& req, const char* name);

Result<std::optional<std::string>> opt_string(const nlohmann::json& req, std::string_view op, const char* name);
Result<std::string> req_string(const nlohmann::json& req, std::string_view op, const char* name);

Result<std::optional<bool>> opt_bool(const nlohmann::json& req, std::string_view op, const char* name);
Result<bool> req_bool(const nlohmann::json& req, std::string_view op, const char* name);

// Any number, whole or not.
Result<std::optional<double>> opt_number(const nlohmann::json& req, std::string_view op, const char* name);
// A number from 0 to 1 (a volume, an amplitude).
Result<std::optional<float>> opt_unit(const nlohmann::json& req, std::string_view op, const char* name);

// A whole number written without a minus sign, from 0 to `max` ("-0" is refused).
Result<std::optional<std::uint64_t>> opt_uint(const nlohmann::json& req, std::string_view op, const char* name,
                                              std::uint64_t max);
// A whole number from `lo` to `hi`.
Result<std::optional<std::int64_t>> opt_int(const nlohmann::json& req, std::string_view op, const char* name,
                                            std::int64_t lo, std::int64_t hi);

// Any whole number, without a range: the caller decides what fits. One above the signed 64-bit range
// comes back wrapped into it, as a cast would.
Result<std::optional<std::int64_t>> opt_integer(const nlohmann::json& req, std::string_view op, const char* name);
Result<std::int64_t> req_integer(const nlohmann::json& req, std::string_view op, const char* name);

}  // namespace kiv::platform::sim
