#include "platform/sim/op_args.hpp"

#include <utility>

namespace kiv::platform::sim {

using json = nlohmann::json;

const json* find_member(const json& req, const char* name, NullIs null) {
    auto it = req.find(name);
    if (it == req.end() || (it->is_null() && null == NullIs::Absent)) return nullptr;
    return &*it;
}

Result<std::optional<std::string>> opt_string(const json& req, std::string_view op, const char* name, NullIs null) {
    const json* v = find_member(req, name, null);
    if (!v) return std::optional<std::string>{};
    if (!v->is_string()) return failf("{}: member \"{}\" must be a string", op, name);
    return std::optional<std::string>(v->get<std::string>());
}

Result<std::string> req_string(const json& req, std::string_view op, const char* name) {
    KIV_TRY(auto v, opt_string(req, op, name));
    if (!v) return failf("{}: missing member \"{}\"", op, name);
    return std::move(*v);
}

Result<std::optional<bool>> opt_bool(const json& req, std::string_view op, const char* name, NullIs null) {
    const json* v = find_member(req, name, null);
    if (!v) return std::optional<bool>{};
    if (!v->is_boolean()) return failf("{}: member \"{}\" must be a boolean", op, name);
    return std::optional<bool>(v->get<bool>());
}

Result<bool> req_bool(const json& req, std::string_view op, const char* name) {
    KIV_TRY(auto v, opt_bool(req, op, name));
    if (!v) return failf("{}: missing member \"{}\"", op, name);
    return *v;
}

Result<std::optional<double>> opt_number(const json& req, std::string_view op, const char* name) {
    const json* v = find_member(req, name);
    if (!v) return std::optional<double>{};
    if (!v->is_number()) return failf("{}: member \"{}\" must be a number", op, name);
    return std::optional<double>(v->get<double>());
}

Result<std::optional<float>> opt_unit(const json& req, std::string_view op, const char* name) {
    KIV_TRY(auto v, opt_number(req, op, name));
    if (!v) return std::optional<float>{};
    if (!(*v >= 0.0 && *v <= 1.0)) return failf("{}: member \"{}\" must be from 0 to 1", op, name);
    return std::optional<float>(static_cast<float>(*v));
}

Result<std::optional<std::uint64_t>> opt_uint(const json& req, std::string_view op, const char* name,
                                              std::uint64_t max) {
    const json* v = find_member(req, name);
    if (!v) return std::optional<std::uint64_t>{};
    if (!v->is_number_unsigned() || v->get<std::uint64_t>() > max)
        return failf("{}: member \"{}\" must be a whole number from 0 to {}", op, name, max);
    return std::optional<std::uint64_t>(v->get<std::uint64_t>());
}

Result<std::optional<std::int64_t>> opt_int(const json& req, std::string_view op, const char* name, std::int64_t lo,
                                            std::int64_t hi) {
    const json* v = find_member(req, name);
    if (!v) return std::optional<std::int64_t>{};
    if (v->is_number_integer()) {
        // An unsigned value may lie above the signed range; compare it unsigned.
        const bool fits = v->is_number_unsigned()
                              ? hi >= 0 && v->get<std::uint64_t>() <= static_cast<std::uint64_t>(hi) &&
                                    (lo <= 0 || v->get<std::uint64_t>() >= static_cast<std::uint64_t>(lo))
                              : v->get<std::int64_t>() >= lo && v->get<std::int64_t>() <= hi;
        if (fits) return std::optional<std::int64_t>(v->get<std::int64_t>());
    }
    return failf("{}: member \"{}\" must be a whole number from {} to {}", op, name, lo, hi);
}

Result<std::optional<std::int64_t>> opt_integer(const json& req, std::string_view op, const char* name) {
    const json* v = find_member(req, name);
    if (!v) return std::optional<std::int64_t>{};
    if (!v->is_number_integer()) return failf("{}: member \"{}\" must be an integer", op, name);
    return std::optional<std::int64_t>(v->get<std::int64_t>());
}

Result<std::int64_t> req_integer(const json& req, std::string_view op, const char* name) {
    KIV_TRY(auto v, opt_integer(req, op, name));
    if (!v) return failf("{}: missing member \"{}\"", op, name);
    return *v;
}

}  // namespace kiv::platform::sim
