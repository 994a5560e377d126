/*
 * Checks a typed JSON reader against three small record types, whose field tables tell it which
 * members exist, which may be absent and which aliases they answer to. Tests pass text to `read`,
 * or an already parsed value to `read_value`, then check either the filled record or the exact
 * kind, path and wording of the error. One test also measures memory: replacement global
 * allocation operators update a per-thread counter, which `peak_allocation` resets, switches on
 * around a call and reads afterwards. Those operators serve the whole test program but count only
 * while that switch is on.
 */
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/json_in.hpp"

namespace {

struct Point {
    double x = 0;
    double y = 0;
};

struct Item {
    std::string name;
    // Eight bits wide so the range checks are easy to reach: 255 is read, while 256 and -1 are
    // refused as out of range for u8.
    std::uint8_t count = 0;
    std::optional<Point> at;
};

struct Body {
    std::string id;
    std::optional<std::string> label;
    // The default is neither zero nor a value used in any input, so a test can tell a member left
    // alone from one that was read or zeroed.
    std::int64_t offset = -5;
    std::vector<Item> items;
    std::map<std::string, std::uint32_t> weights;
    float gain = 1.0f;
    bool enabled = false;
    // Takes whatever JSON stands there as it is. Left absent it stays a null value, which is what
    // the defaults test looks for.
    nlohmann::json extra;
};

// Bytes this thread has in use while counting: the peak shows what a read allocates.
struct AllocationCount {
    bool on = false;
    long long current = 0;
    long long peak = 0;
};
// Per thread, so allocations made by other threads during a measurement don't disturb it. Its
// initial values are constants, so the operators below can use it even for allocations made before
// main starts.
thread_local AllocationCount allocations;

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Without this macro the operators below are not compiled in and the memory test skips itself,
// leaving allocation to the sanitizer's own runtime.
#define KIV_COUNTS_ALLOCATIONS 1
#endif

}  // namespace

#ifdef KIV_COUNTS_ALLOCATIONS
// Replaces the global operator for the whole program; the default array form ends up here as well.
// A zero size becomes 1 because malloc(0) may return null, which would be mistaken for running out
// of memory.
void* operator new(std::size_t size) {
    void* p = std::malloc(size ? size : 1);
    if (!p) throw std::bad_alloc();
    if (allocations.on) {
        // Counts the usable size of the block, not the size asked for, because the delete below is
        // given only the pointer and must subtract the same amount.
        allocations.current += static_cast<long long>(malloc_usable_size(p));
        allocations.peak = std::max(allocations.peak, allocations.current);
    }
    return p;
}
void operator delete(void* p) noexcept {
    // The size has to be read before the block is freed. A block allocated before counting began
    // would still be subtracted here, so measured code should free only what it allocated itself
    // while counting.
    if (p && allocations.on) allocations.current -= static_cast<long long>(malloc_usable_size(p));
    std::free(p);
}
// Forwards to the unsized form so that the bookkeeping stays in one place.
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
#endif

template <>
struct kiv::json_in::Describe<Point> {
    static constexpr std::string_view name = "Point";
    // Neither coordinate is marked `or_default`, so both are required despite their initializers:
    // {"x":1} fails with a missing field `y`, and the array form needs exactly two elements.
    static constexpr auto fields = std::make_tuple(field("x", &Point::x), field("y", &Point::y));
};

template <>
struct kiv::json_in::Describe<Item> {
    // `name` is required, `count` may be absent, and `at` may be absent because it is an optional.
    // `or_default` covers absence only: an explicit null for `count` is still an error.
    static constexpr auto fields =
        std::make_tuple(field("name", &Item::name), field("count", &Item::count, or_default), field("at", &Item::at));
};

template <>
struct kiv::json_in::Describe<Body> {
    static constexpr std::string_view name = "Body";
    // The order matters, because the array form assigns elements by position. Only `id` is
    // required, and it comes first, so an array needs at least 1 element and may have at most 8.
    // Moving or adding an entry changes the array inputs and length messages expected below.
    static constexpr auto fields = std::make_tuple(
        field("id", &Body::id, aliases("sessionId", "session_id")), field("label", &Body::label),
        field("offset", &Body::offset, or_default), field("items", &Body::items, or_default),
        field("weights", &Body::weights, or_default), field("gain", &Body::gain, or_default),
        field("enabled", &Body::enabled, or_default), field("extra", &Body::extra, or_default));
};

namespace kiv::json_in {
namespace {

using Kind = ReadError::Kind;

// Gives every member a value other than its default. 4000000000 is beyond a signed 32-bit integer,
// so it shows `weights` being read as unsigned, and the unknown member `zzz` must be skipped
// without an error.
TEST(JsonIn, ReadsAFullRecord) {
    auto r = read<Body>(R"({"id":"s1","label":"né","offset":-9,"items":[{"name":"a","count":255,"at":{"x":1,"y":2.5}},
        {"name":"b"}],"weights":{"w":4000000000},"gain":0.5,"enabled":true,"extra":{"k":[1,null]},"zzz":{"ignored":1}})");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->id, "s1");
    EXPECT_EQ(r->label, "né");
    EXPECT_EQ(r->offset, -9);
    ASSERT_EQ(r->items.size(), 2u);
    EXPECT_EQ(r->items[0].count, 255);
    ASSERT_TRUE(r->items[0].at);
    EXPECT_EQ(r->items[0].at->x, 1.0);
    EXPECT_EQ(r->items[0].at->y, 2.5);
    EXPECT_EQ(r->items[1].name, "b");
    EXPECT_EQ(r->items[1].count, 0);
    EXPECT_FALSE(r->items[1].at);
    EXPECT_EQ(r->weights.at("w"), 4000000000u);
    EXPECT_EQ(r->gain, 0.5f);
    EXPECT_TRUE(r->enabled);
    EXPECT_EQ(r->extra, nlohmann::json::parse(R"({"k":[1,null]})"));
}

TEST(JsonIn, AbsentMembersKeepDefaultsAndOptionalsTakeNull) {
    for (const char* text : {R"({"id":"s"})", R"({"id":"s","label":null})"}) {
        auto r = read<Body>(text);
        ASSERT_TRUE(r) << text << ": " << r.error().message;
        EXPECT_FALSE(r->label) << text;
        EXPECT_EQ(r->offset, -5);
        EXPECT_EQ(r->gain, 1.0f);
        EXPECT_TRUE(r->items.empty());
        EXPECT_TRUE(r->extra.is_null());
    }
}

TEST(JsonIn, AliasesNameTheSameMember) {
    for (const char* text : {R"({"sessionId":"s"})", R"({"session_id":"s"})"}) {
        auto r = read<Body>(text);
        ASSERT_TRUE(r) << text << ": " << r.error().message;
        EXPECT_EQ(r->id, "s");
    }
}

TEST(JsonIn, ArrayFormFollowsDeclarationOrder) {
    auto p = read<Point>("[1.5,-2]");
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_EQ(p->x, 1.5);
    EXPECT_EQ(p->y, -2.0);

    // Trailing members that may be absent can be left out; nested records may take either form.
    auto b = read<Body>(R"(["s",null,3,[["n",2,[0,1]]]])");
    ASSERT_TRUE(b) << b.error().message;
    EXPECT_EQ(b->id, "s");
    EXPECT_FALSE(b->label);
    EXPECT_EQ(b->offset, 3);
    ASSERT_EQ(b->items.size(), 1u);
    EXPECT_EQ(b->items[0].count, 2);
    ASSERT_TRUE(b->items[0].at);
    EXPECT_EQ(b->items[0].at->y, 1.0);
    EXPECT_EQ(b->gain, 1.0f);
}

TEST(JsonIn, ScalarsAtTheTop) {
    EXPECT_EQ(read<std::uint16_t>("65535").value(), 65535);
    EXPECT_EQ(read<std::int8_t>("-128").value(), -128);
    // The extremes of both 64-bit types must come through exactly; a detour through double would
    // round the unsigned one.
    EXPECT_EQ(read<std::uint64_t>("18446744073709551615").value(), UINT64_MAX);
    EXPECT_EQ(read<std::int64_t>("-9223372036854775808").value(), INT64_MIN);
    EXPECT_EQ(read<double>("3").value(), 3.0);
    EXPECT_EQ(read<std::string>(R"("a\"\n\u00e9")").value(), "a\"\né");
    // The extra parentheses keep the commas in the template arguments and braces from being taken
    // as separators between macro arguments.
    EXPECT_EQ((read<std::map<std::string, bool>>(R"({"b":false,"a":true})").value()),
              (std::map<std::string, bool>{{"a", true}, {"b", false}}));
    EXPECT_EQ(read<std::optional<int>>("null").value(), std::nullopt);
    EXPECT_EQ(read<nlohmann::json>(" [1 , {\"a\" : \"b\"}] ").value(), nlohmann::json::parse(R"([1,{"a":"b"}])"));
}

struct ErrorCase {
    const char* text;
    Kind kind;
    const char* message;
};

// Reads each text as a Body and compares the kind and the whole message. It must return void, as
// ASSERT_FALSE leaves the function on failure: one text that is wrongly accepted ends the rest of
// that table.
void expect_body_errors(const std::vector<ErrorCase>& cases) {
    for (const auto& c : cases) {
        auto r = read<Body>(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().kind, c.kind) << c.text;
        EXPECT_EQ(r.error().message, c.message) << c.text;
    }
}

TEST(JsonIn, ShapeErrorsNameTheMemberPath) {
    // Paths use the member name as the text spells it, so a bad value under an alias is reported
    // at `sessionId`, while missing and duplicate errors use the declared name `id`. A lone dot
    // stands for the top-level value. Integers never come from floating point, not even 2.0, and
    // 1e300 is refused because it fits a double but not a float.
    expect_body_errors({
        {R"({})", Kind::Shape, ".: missing field `id`"},
        {R"({"id":1})", Kind::Shape, "id: invalid type: integer `1`, expected a string"},
        {R"({"sessionId":true})", Kind::Shape, "sessionId: invalid type: boolean `true`, expected a string"},
        {R"({"id":"a","session_id":"b"})", Kind::Shape, ".: duplicate field `id`"},
        {R"("a")", Kind::Shape, R"(.: invalid type: string "a", expected struct Body)"},
        {R"({"id":"a","items":[{"name":"x"},{"name":"y"},{"name":7}]})", Kind::Shape,
         "items[2].name: invalid type: integer `7`, expected a string"},
        {R"({"id":"a","items":[{"name":"x","at":{"x":"1","y":2}}]})", Kind::Shape,
         R"(items[0].at.x: invalid type: string "1", expected f64)"},
        {R"({"id":"a","items":[{"name":"x","at":{"x":"\"\u0000\n\u001b","y":2}}]})", Kind::Shape,
         R"(items[0].at.x: invalid type: string "\"\0\n\u{1b}", expected f64)"},
        {R"({"id":"a","items":[{"name":"x","at":{"x":1}}]})", Kind::Shape, "items[0].at: missing field `y`"},
        {R"({"id":"a","items":[{"name":"x","at":[1,2,3]}]})", Kind::Shape,
         "items[0].at: invalid length 3, expected at most 2 elements"},
        {R"({"id":"a","items":[{"name":"x","at":[1]}]})", Kind::Shape,
         "items[0].at: invalid length 1, expected at least 2 elements"},
        {R"({"id":"a","items":[["x",1,[1,true]]]})", Kind::Shape,
         "items[0][2][1]: invalid type: boolean `true`, expected f64"},
        {R"({"id":"a","items":[{"name":"x","count":-1}]})", Kind::Shape,
         "items[0].count: invalid value: integer `-1`, expected u8"},
        {R"({"id":"a","items":[{"name":"x","count":256}]})", Kind::Shape,
         "items[0].count: invalid value: integer `256`, expected u8"},
        {R"({"id":"a","items":[{"name":"x","count":1.5}]})", Kind::Shape,
         "items[0].count: invalid type: floating point `1.5`, expected u8"},
        {R"({"id":"a","items":[{"name":"x","count":2.0}]})", Kind::Shape,
         "items[0].count: invalid type: floating point `2.0`, expected u8"},
        {R"({"id":"a","items":[{"name":"x","count":null}]})", Kind::Shape,
         "items[0].count: invalid type: null, expected u8"},
        {R"({"id":"a","weights":{"w":-3}})", Kind::Shape, "weights.w: invalid value: integer `-3`, expected u32"},
        {R"({"id":"a","weights":[]})", Kind::Shape, "weights: invalid type: sequence, expected a map"},
        {R"({"id":"a","items":{}})", Kind::Shape, "items: invalid type: map, expected a sequence"},
        {R"({"id":"a","enabled":"yes"})", Kind::Shape, R"(enabled: invalid type: string "yes", expected a boolean)"},
        {R"({"id":"a","gain":1e300})", Kind::Shape, "gain: invalid value: floating point `1e+300`, expected f32"},
        {R"({"id":"a","offset":9223372036854775808})", Kind::Shape,
         "offset: invalid value: integer `9223372036854775808`, expected i64"},
        {R"(["a",null,0,[],{},1,true,null,"too many"])", Kind::Shape,
         ".: invalid length 9, expected at most 8 elements"},
        {R"([])", Kind::Shape, ".: invalid length 0, expected at least 1 elements"},
    });
}

TEST(JsonIn, DuplicateMembersAreRefusedAtAnyDepth) {
    // Repeating a member is an error even when both values are equal, and the path names the
    // object holding the repeat, not the repeated member.
    expect_body_errors({
        {R"({"id":"a","id":"a"})", Kind::Shape, ".: duplicate field `id`"},
        {R"({"id":"a","items":[{"name":"x"},{"name":"y","at":{"x":1,"y":2,"x":3}}]})", Kind::Shape,
         "items[1].at: duplicate field `x`"},
        // Also inside members that are ignored or taken as they stand.
        {R"({"id":"a","unknown":{"q":1,"q":2}})", Kind::Shape, "unknown: duplicate field `q`"},
        {R"({"id":"a","extra":[0,{"k":1,"k":1}]})", Kind::Shape, "extra[1]: duplicate field `k`"},
    });
}

TEST(JsonIn, SyntaxErrorsGiveTheParserMessageAndPosition) {
    // Syntax errors win over shape errors: "[1,2" starts with a number where `id` wants a string,
    // yet the unfinished list is what gets reported. Lines and columns count from 1. In {"id":"a"}
    // x the object fills columns 1 to 10 and the space is column 11, so the stray x is at 12.
    expect_body_errors({
        {"", Kind::Syntax, "EOF while parsing a value at line 1 column 0"},
        {"   ", Kind::Syntax, "EOF while parsing a value at line 1 column 3"},
        {"x", Kind::Syntax, "expected value at line 1 column 1"},
        {R"({"id":"a"} x)", Kind::Syntax, "trailing characters at line 1 column 12"},
        {R"({"id":"a"}{})", Kind::Syntax, "trailing characters at line 1 column 11"},
        {"{\"id\":\n  [1,", Kind::Syntax, "EOF while parsing a value at line 2 column 5"},
        {"[1,2", Kind::Syntax, "EOF while parsing a list at line 1 column 4"},
        {R"({"id":"a",})", Kind::Syntax, "unexpected '}'; expected string literal at line 1 column 11"},
        {"{\"id\":\"\xff\"}", Kind::Syntax, "invalid string: ill-formed UTF-8 byte at line 1 column 8"},
        {R"({"id":1e999})", Kind::Syntax, "number out of range at line 1 column 11"},
        {R"({"id":"a"} // note)", Kind::Syntax, "trailing characters at line 1 column 12"},
    });
}

TEST(JsonIn, NestingIsCappedAtTheLimit) {
    auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // The limit itself is still accepted; one level more is refused.
    EXPECT_TRUE(read<nlohmann::json>(nested(kMaxDepth)));
    auto r = read<nlohmann::json>(nested(kMaxDepth + 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::Syntax);
    EXPECT_EQ(r.error().message, "recursion limit exceeded");
    // Far deeper input fails the same way, without exhausting the stack.
    auto deep = read<Body>(std::string(1'000'000, '['));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().message, "recursion limit exceeded");
}

TEST(JsonIn, ValueCountIsCappedAtTheLimit) {
    // Pins the limit because messages expected below spell out numbers derived from it, such as
    // 16384 and 16292.
    ASSERT_EQ(kMaxValues, 16u * 1024);
    // `n` values in all: the array itself and n - 1 empty objects.
    auto objects = [](std::size_t n) {
        std::string text = "[";
        // Only the first object goes without a comma: objects(3) gives [{},{}], which is three
        // values.
        for (std::size_t i = 1; i < n; ++i) text += i > 1 ? ",{}" : "{}";
        return text + "]";
    };
    EXPECT_TRUE(read<nlohmann::json>(objects(kMaxValues)));
    for (auto text : {objects(kMaxValues + 1), objects(200'000)}) {
        // An empty object is no valid `id` either, but the count error must be the one reported.
        auto r = read<Body>(text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, Kind::Syntax);
        EXPECT_EQ(r.error().message, "more than 16384 values");
    }
    // Scalars count as well; long strings do not add to the count.
    std::string numbers = "[0";
    // Gives kMaxValues + 1 numbers, and the array itself makes kMaxValues + 2 values.
    for (std::size_t i = 0; i < kMaxValues; ++i) numbers += ",1";
    EXPECT_FALSE(read<nlohmann::json>(numbers + "]"));
    // A string of 1 MiB, yet only two values: the object and its one member.
    EXPECT_TRUE(read<Body>(R"({"id":")" + std::string(1 << 20, 'x') + R"("})"));
}

// Peak bytes allocated by `f` on this thread.
template <class F>
long long peak_allocation(F&& f) {
    // Assigning the whole struct also sets `current` and `peak` back to zero, so measurements
    // don't add up. `f` has to return normally, since counting is switched off only after it.
    allocations = {.on = true};
    f();
    allocations.on = false;
    return allocations.peak;
}

TEST(JsonIn, RefusedAndIgnoredValuesAreNotStored) {
#ifndef KIV_COUNTS_ALLOCATIONS
    GTEST_SKIP() << "the sanitizer owns operator new";
#else
    // Joins `n` copies with commas and drops the last comma: repeat("{}", 3) gives {},{},{}. `n`
    // must be at least 1, or there would be no character to remove.
    auto repeat = [](std::string_view item, std::size_t n) {
        std::string text;
        text.reserve(n * (item.size() + 1));
        for (std::size_t i = 0; i < n; ++i) (text += item) += ',';
        text.pop_back();
        return text;
    };
    // Every case builds at most a few values; what it may cost besides is the parser's own scratch
    // space (it copies structural characters and the current text token), never a tree of the body.
    // A tree of the objects below costs more than 1 MiB.
    const std::string many_objects = repeat("{}", kMaxValues - 100);
    const std::string long_text = std::string(256 * 1024, 'x');
    struct Case {
        std::string name;
        std::string text;
        long long limit;
        const char* error;  // null: the read succeeds
    };
    constexpr long long kObjects = 256 * 1024;
    const long long kTexts = 6 * static_cast<long long>(long_text.size());  // six texts kept: over 3 MiB
    std::string long_texts = R"({"id":"a")";
    for (int i = 0; i < 6; ++i) long_texts += ",\"j" + std::to_string(i) + "\":\"" + long_text + "\"";
    long_texts += "}";
    const std::vector<Case> cases = {
        {"1.4 MiB of empty objects", "[" + repeat("{}", 480 * 1024) + "]", kObjects, "more than 16384 values"},
        {"objects in an unknown member", R"({"id":"a","junk":[)" + many_objects + "]}", kObjects, nullptr},
        {"objects where a text is expected", R"({"id":[)" + many_objects + "]}", kObjects,
         "id: invalid type: sequence, expected a string"},
        {"objects where a map is expected", R"({"id":"a","weights":[)" + many_objects + "]}", kObjects,
         "weights: invalid type: sequence, expected a map"},
        {"objects past the members of a record", "[\"a\",null,0,[],{},1,true,null," + many_objects + "]", kObjects,
         ".: invalid length 16292, expected at most 8 elements"},
        {"long texts in unknown members", long_texts, kTexts, nullptr},
    };
    for (const auto& c : cases) {
        std::optional<std::expected<Body, ReadError>> r;
        // Only the read runs while counting is on. The result is kept outside the lambda so that
        // it can be checked afterwards, when the test framework's own allocations no longer count.
        const long long peak = peak_allocation([&] { r.emplace(read<Body>(c.text)); });
        EXPECT_LT(peak, c.limit) << c.name;
        if (c.error) {
            ASSERT_FALSE(*r) << c.name;
            EXPECT_EQ((*r).error().message, c.error) << c.name;
        } else {
            EXPECT_TRUE(*r) << c.name << ": " << (*r).error().message;
        }
    }
    // Values the record keeps are stored as before.
    auto kept = read<Body>(R"({"id":"a","extra":[)" + many_objects + "]}");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->extra.size(), kMaxValues - 100);
#endif
}

TEST(JsonIn, ReadValueConvertsParsedValues) {
    // A braced list of pairs that each start with a string becomes a JSON object. The numbers are
    // stored as integers, so this also covers converting an integer to double.
    nlohmann::json v = {{"x", 1}, {"y", -2}};
    auto p = read_value<Point>(v);
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_EQ(p->y, -2.0);
    // Conversion from a parsed value reports the same kind of path and wording as reading from
    // text.
    auto bad = read_value<Point>(nlohmann::json{{"x", 1}, {"y", "2"}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, Kind::Shape);
    EXPECT_EQ(bad.error().message, R"(y: invalid type: string "2", expected f64)");
}

}  // namespace
}  // namespace kiv::json_in
