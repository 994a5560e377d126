/*
 * Reads single members out of a JSON request and turns a missing, mistyped or out-of-range one
 * into an error text that names the operation and the member. The readers look members up through
 * find_member, so null and absent are treated alike. An optional reader has three results: an
 * error, an empty optional or a value. The required readers wrap the optional ones and turn the
 * empty case into an error.
 */
#include "platform/sim/op_args.hpp"

#include <utility>

namespace kiv::platform::sim {

using json = nlohmann::json;

// A request that is not an object has no members, so the lookup finds nothing instead of failing.
// The pointer leads into the request and is good only while that lives unchanged.
const json* find_member(const json& req, const char* name) {
    auto it = req.find(name);
    if (it == req.end() || it->is_null()) return nullptr;
    return &*it;
}

namespace {

// A member of one JSON type (`is_type`, named `what` in the error), or nothing when absent.
template <typename T, typename IsType>
Result<std::optional<T>> opt_typed(const json& req, std::string_view op, const char* name,
                                   IsType is_type, std::string_view what) {
    const json* v = find_member(req, name);
    if (!v) return std::optional<T>{};
    // The type is checked before the conversion because get throws on a mismatch, such as a string
    // read as a boolean.
    if (!is_type(*v)) return failf("{}: member \"{}\" must be {}", op, name, what);
    return std::optional<T>(v->get<T>());
}

// An error from the optional reader is passed on first, so a member of the wrong type is reported
// as such and not as missing.
template <typename T>
Result<T> required(Result<std::optional<T>> v, std::string_view op, const char* name) {
    if (!v) return std::unexpected(std::move(v.error()));
    if (!*v) return failf("{}: missing member \"{}\"", op, name);
    return std::move(**v);
}

}  // namespace

Result<std::optional<std::string>> opt_string(const json& req, std::string_view op, const char* name) {
    return opt_typed<std::string>(req, op, name, [](const json& v) { return v.is_string(); }, "a string");
}

Result<std::string> req_string(const json& req, std::string_view op, const char* name) {
    return required(opt_string(req, op, name), op, name);
}

Result<std::optional<bool>> opt_bool(const json& req, std::string_view op, const char* name) {
    return opt_typed<bool>(req, op, name, [](const json& v) { return v.is_boolean(); }, "a boolean");
}

Result<bool> req_bool(const json& req, std::string_view op, const char* name) {
    return required(opt_bool(req, op, name), op, name);
}

// Whole numbers pass as well and are converted, so 3 arrives as 3.0.
Result<std::optional<double>> opt_number(const json& req, std::string_view op, const char* name) {
    return opt_typed<double>(req, op, name, [](const json& v) { return v.is_number(); }, "a number");
}

Result<std::optional<float>> opt_unit(const json& req, std::string_view op, const char* name) {
    KIV_TRY(auto v, opt_number(req, op, name));
    if (!v) return std::optional<float>{};
    // Written as a negated range test so that a NaN, for which both comparisons are false, is
    // refused too.
    if (!(*v >= 0.0 && *v <= 1.0)) return failf("{}: member \"{}\" must be from 0 to 1", op, name);
    return std::optional<float>(static_cast<float>(*v));
}

Result<std::optional<std::uint64_t>> opt_uint(const json& req, std::string_view op, const char* name,
                                              std::uint64_t max) {
    const json* v = find_member(req, name);
    if (!v) return std::optional<std::uint64_t>{};
    // The test looks at how the number is stored: 5 parsed from text passes, while 5.0 and -5 are
    // refused. A request built in code with a signed 5 is refused as well.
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
        // With hi at the signed maximum, 2^63 is refused by the unsigned comparison; converted
        // first, it would have become negative and could have passed. The test that hi is not
        // negative comes before its cast, which would make a negative limit huge.
        if (fits) return std::optional<std::int64_t>(v->get<std::int64_t>());
    }
    return failf("{}: member \"{}\" must be a whole number from {} to {}", op, name, lo, hi);
}

// With no range check, 2^64 - 1 comes back as -1; use opt_int where that matters.
Result<std::optional<std::int64_t>> opt_integer(const json& req, std::string_view op, const char* name) {
    return opt_typed<std::int64_t>(req, op, name, [](const json& v) { return v.is_number_integer(); },
                                   "an integer");
}

Result<std::int64_t> req_integer(const json& req, std::string_view op, const char* name) {
    return required(opt_integer(req, op, name), op, name);
}

}  // namespace kiv::platform::sim
