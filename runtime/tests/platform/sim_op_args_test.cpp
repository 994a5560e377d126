// The readers of control-request members shared by the simulated desktop's operations: what each answers
// for a member that is valid, absent, null, of the wrong type or out of range, and the exact error texts.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/sim/op_args.hpp"

namespace kiv::platform::sim {
namespace {

using nlohmann::json;

// Brings a reader's answer to one common type, so readers of strings, booleans and numbers can
// share a table and a comparison. An empty optional becomes JSON null, which is how the cases
// write "absent". For a result that holds an optional, overload resolution prefers this template
// to the one below, because its parameter is the more specialised.
template <typename T>
Result<json> as_json(Result<std::optional<T>> r) {
    // The error is handed on unchanged, so the test compares the reader's own text.
    if (!r) return std::unexpected(r.error());
    // The first dereference opens the result, the second the optional; the second is only reached
    // when the optional holds a value.
    return *r ? json(**r) : json(nullptr);
}

// Takes the answers of the required readers, which hold a plain value and so can never become null
// here: for them a missing member is an error.
template <typename T>
Result<json> as_json(Result<T> r) {
    if (!r) return std::unexpected(r.error());
    return json(*r);
}

// Every reader reads member "m" for operation "try".
const std::map<std::string, std::function<Result<json>(const json&)>>& readers() {
    // Built on the first call and kept, so the reference stays valid for the whole run. Keys carry
    // the bounds where a reader appears twice with different limits, and the cases must spell them
    // exactly as here.
    static const std::map<std::string, std::function<Result<json>(const json&)>> all = {
        {"opt_string", [](const json& r) { return as_json(opt_string(r, "try", "m")); }},
        {"req_string", [](const json& r) { return as_json(req_string(r, "try", "m")); }},
        {"opt_bool", [](const json& r) { return as_json(opt_bool(r, "try", "m")); }},
        {"req_bool", [](const json& r) { return as_json(req_bool(r, "try", "m")); }},
        {"opt_number", [](const json& r) { return as_json(opt_number(r, "try", "m")); }},
        {"opt_unit", [](const json& r) { return as_json(opt_unit(r, "try", "m")); }},
        {"opt_uint 0..10", [](const json& r) { return as_json(opt_uint(r, "try", "m", 10)); }},
        {"opt_uint 0..max", [](const json& r) { return as_json(opt_uint(r, "try", "m", UINT64_MAX)); }},
        {"opt_int -5..5", [](const json& r) { return as_json(opt_int(r, "try", "m", -5, 5)); }},
        {"opt_int 1..64", [](const json& r) { return as_json(opt_int(r, "try", "m", 1, 64)); }},
        {"opt_integer", [](const json& r) { return as_json(opt_integer(r, "try", "m")); }},
        {"req_integer", [](const json& r) { return as_json(req_integer(r, "try", "m")); }},
    };
    return all;
}

// The expected texts are compared whole, so they include the operation "try" and the member "m"
// that the table above passes to the readers.
constexpr const char* kMissing = "try: missing member \"m\"";
constexpr const char* kNotString = "try: member \"m\" must be a string";
constexpr const char* kNotBool = "try: member \"m\" must be a boolean";
constexpr const char* kNotNumber = "try: member \"m\" must be a number";
constexpr const char* kNotUnit = "try: member \"m\" must be from 0 to 1";
// The upper limit in this text is the 10 given to opt_uint in the table. A bound changed there has
// to be changed here as well; the same holds for the other ranges below.
constexpr const char* kNotUint10 = "try: member \"m\" must be a whole number from 0 to 10";
// The number is UINT64_MAX, 2^64 - 1, the largest limit the reader's bound can express.
constexpr const char* kNotUintMax = "try: member \"m\" must be a whole number from 0 to 18446744073709551615";
constexpr const char* kNotInt5 = "try: member \"m\" must be a whole number from -5 to 5";
constexpr const char* kNotInt64 = "try: member \"m\" must be a whole number from 1 to 64";
constexpr const char* kNotInteger = "try: member \"m\" must be an integer";

// One request and its outcome. A row sets exactly one of value and error, and the test decides by
// value alone which outcome to expect.
struct Case {
    const char* reader;
    const char* request;
    const char* value;  // the answer as JSON ("null": absent), or nullptr when `error` is expected
    // Defaults to null so that rows expecting an answer can end after value.
    const char* error = nullptr;
};

// Several rows turn on how the JSON library types a number. "-0" is parsed as a signed integer, so
// opt_uint refuses it while opt_int answers 0; 2.0 is a float and no whole number;
// 18446744073709551616 does not fit 64 bits and becomes a float. For opt_int -5..5 the value
// 18446744073709551615 matters because a plain cast to signed would give -1, which lies inside the
// range. The string "0.5" gets the "must be a number" text from opt_unit, so type is judged before
// range.
const Case kCases[] = {
    {"opt_string", R"({"m":"é"})", R"("é")"},
    {"opt_string", R"({})", "null"},
    {"opt_string", R"({"m":null})", "null"},
    {"opt_string", R"({"m":1})", nullptr, kNotString},
    {"opt_string", R"({"m":["x"]})", nullptr, kNotString},
    {"req_string", R"({"m":""})", R"("")"},
    {"req_string", R"({})", nullptr, kMissing},
    {"req_string", R"({"m":null})", nullptr, kMissing},
    {"req_string", R"({"m":false})", nullptr, kNotString},

    {"opt_bool", R"({"m":false})", "false"},
    {"opt_bool", R"({})", "null"},
    {"opt_bool", R"({"m":null})", "null"},
    {"opt_bool", R"({"m":"true"})", nullptr, kNotBool},
    {"opt_bool", R"({"m":1})", nullptr, kNotBool},
    {"req_bool", R"({"m":true})", "true"},
    {"req_bool", R"({})", nullptr, kMissing},
    {"req_bool", R"({"m":null})", nullptr, kMissing},
    {"req_bool", R"({"m":0})", nullptr, kNotBool},

    {"opt_number", R"({"m":-2.5})", "-2.5"},
    {"opt_number", R"({"m":7})", "7.0"},
    {"opt_number", R"({})", "null"},
    {"opt_number", R"({"m":null})", "null"},
    {"opt_number", R"({"m":"7"})", nullptr, kNotNumber},
    {"opt_unit", R"({"m":0.25})", "0.25"},
    {"opt_unit", R"({"m":0})", "0.0"},
    {"opt_unit", R"({"m":1})", "1.0"},
    {"opt_unit", R"({})", "null"},
    {"opt_unit", R"({"m":null})", "null"},
    {"opt_unit", R"({"m":1.5})", nullptr, kNotUnit},
    {"opt_unit", R"({"m":-0.01})", nullptr, kNotUnit},
    {"opt_unit", R"({"m":"0.5"})", nullptr, kNotNumber},

    {"opt_uint 0..10", R"({"m":0})", "0"},
    {"opt_uint 0..10", R"({"m":10})", "10"},
    {"opt_uint 0..10", R"({})", "null"},
    {"opt_uint 0..10", R"({"m":null})", "null"},
    {"opt_uint 0..10", R"({"m":11})", nullptr, kNotUint10},
    {"opt_uint 0..10", R"({"m":-1})", nullptr, kNotUint10},
    {"opt_uint 0..10", R"({"m":-0})", nullptr, kNotUint10},
    {"opt_uint 0..10", R"({"m":2.0})", nullptr, kNotUint10},
    {"opt_uint 0..10", R"({"m":"3"})", nullptr, kNotUint10},
    {"opt_uint 0..max", R"({"m":18446744073709551615})", "18446744073709551615"},
    {"opt_uint 0..max", R"({"m":18446744073709551616})", nullptr, kNotUintMax},

    {"opt_int -5..5", R"({"m":-5})", "-5"},
    {"opt_int -5..5", R"({"m":5})", "5"},
    {"opt_int -5..5", R"({"m":-0})", "0"},
    {"opt_int -5..5", R"({})", "null"},
    {"opt_int -5..5", R"({"m":null})", "null"},
    {"opt_int -5..5", R"({"m":6})", nullptr, kNotInt5},
    {"opt_int -5..5", R"({"m":-6})", nullptr, kNotInt5},
    {"opt_int -5..5", R"({"m":18446744073709551615})", nullptr, kNotInt5},
    {"opt_int -5..5", R"({"m":1.0})", nullptr, kNotInt5},
    {"opt_int -5..5", R"({"m":true})", nullptr, kNotInt5},
    {"opt_int 1..64", R"({"m":1})", "1"},
    {"opt_int 1..64", R"({"m":64})", "64"},
    {"opt_int 1..64", R"({"m":0})", nullptr, kNotInt64},
    {"opt_int 1..64", R"({"m":65})", nullptr, kNotInt64},

    {"opt_integer", R"({"m":-9223372036854775808})", "-9223372036854775808"},
    {"opt_integer", R"({"m":9223372036854775807})", "9223372036854775807"},
    {"opt_integer", R"({})", "null"},
    {"opt_integer", R"({"m":null})", "null"},
    {"opt_integer", R"({"m":1.5})", nullptr, kNotInteger},
    {"opt_integer", R"({"m":"1"})", nullptr, kNotInteger},
    {"req_integer", R"({"m":-3})", "-3"},
    {"req_integer", R"({})", nullptr, kMissing},
    {"req_integer", R"({"m":null})", nullptr, kMissing},
    {"req_integer", R"({"m":false})", nullptr, kNotInteger},
};

// Runs each row through its reader. Mismatches are recorded without ending the test, so one run
// shows all the failing rows.
TEST(SimOpArgs, EachReaderAnswersTheValueAbsenceOrTheProtocolsErrorText) {
    for (const auto& c : kCases) {
        // Adds the reader and request to any failure below, since the assertion line is the same
        // for all rows.
        SCOPED_TRACE(std::string(c.reader) + " " + c.request);
        // at() throws for a key that is not in the table, so a misspelt reader name fails the test
        // instead of skipping the row.
        const auto& read = readers().at(c.reader);
        const auto got = read(json::parse(c.request));
        if (c.value) {
            // The answer is compared as JSON, where numbers are equal by value whether stored as
            // signed, unsigned or float. The signed 0 read from "-0" therefore matches the
            // unsigned 0 parsed from "0".
            if (got)
                EXPECT_EQ(*got, json::parse(c.value));
            else
                ADD_FAILURE() << "error: " << got.error().full();
        } else {
            if (got)
                ADD_FAILURE() << "answered " << got->dump();
            else
                EXPECT_EQ(got.error().full(), c.error);
        }
    }
}

// Absent and null both come back as a null pointer, while a member holding 0 is still found:
// presence does not depend on the value being truthy.
TEST(SimOpArgs, FindMemberTakesNullAsAbsent) {
    const json req = json::parse(R"({"op":"try","m":null,"n":0})");
    EXPECT_EQ(find_member(req, "m"), nullptr);
    EXPECT_EQ(find_member(req, "absent"), nullptr);
    // Fatal on failure, because the next line dereferences the pointer.
    ASSERT_NE(find_member(req, "n"), nullptr);
    EXPECT_EQ(*find_member(req, "n"), 0);
}

}  // namespace
}  // namespace kiv::platform::sim
