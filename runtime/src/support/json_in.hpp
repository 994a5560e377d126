// Typed reading of JSON request bodies and messages.
//
// Text is parsed with nlohmann's SAX interface (a member given twice in any object is refused, nesting
// deeper than `kMaxDepth` is refused, more than `kMaxValues` values are refused), then converted to the
// target type. While parsing, the reader keeps only what the target type can use: unknown members,
// the contents of a container where the type wants something else, and elements past the last member
// of a record given as an array are checked and counted but never stored. So a body that will be
// refused costs no tree of itself, and one that is read costs about what its record holds. Errors carry
// the member path of the offending value so the HTTP layer can answer with it.
//
// A record is described once, next to its type:
//
//     struct Probe {
//         double x = 0;
//         double y = 0;
//         std::optional<std::string> label;
//         std::vector<Point> points;
//     };
//     template <>
//     struct kiv::json_in::Describe<Probe> {
//         static constexpr std::string_view name = "Probe";  // optional; used in "expected struct Probe"
//         static constexpr auto fields = std::make_tuple(
//             field("x", &Probe::x),
//             field("y", &Probe::y),
//             field("label", &Probe::label, aliases("name")),
//             field("points", &Probe::points, or_default));
//     };
//
// Members are matched by exact name or one of the listed aliases; unknown members are ignored.
// A `std::optional` member may be absent or null. A member marked `or_default` may be absent and then
// keeps the value the record's default constructor gave it; every other member is required.
// A record may also be given as a JSON array of its members in declaration order; trailing members that
// may be absent may be left out there, more elements than members is an error.
//
// Supported member types: bool, every integer type (range-checked), float, double, std::string,
// std::optional<T>, std::vector<T>, std::map<std::string, T>, described records, and nlohmann::json
// (taken as it stands). Another type can be taught by specialising `Reader<T>`.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kiv::json_in {

struct ReadError {
    enum class Kind {
        Syntax,  // not well-formed JSON (or nested too deep)
        Shape,   // well-formed, but not of the expected shape
    };
    Kind kind;
    // Syntax: the parser's message with its position ("expected value at line 1 column 1").
    // Shape: "<member path>: <reason>", the path "." for the top-level value.
    std::string message;
};

// Deepest nesting of arrays and objects the text reader accepts.
inline constexpr std::size_t kMaxDepth = 64;
// Most values (scalars, arrays and objects, at any depth) one text may hold, kept or not.
inline constexpr std::size_t kMaxValues = 16 * 1024;

// Specialise with `static constexpr auto fields = std::make_tuple(field(...), ...);` and, optionally,
// `static constexpr std::string_view name = "...";`.
template <class T>
struct Describe;

template <std::size_t N>
struct Aliases {
    std::array<std::string_view, N> names;
};

template <class... S>
constexpr Aliases<sizeof...(S)> aliases(S... names) {
    return {{std::string_view(names)...}};
}

struct OrDefault {};
// Marks a member that may be absent; it then keeps the record's default value.
inline constexpr OrDefault or_default{};

template <class C, class M, std::size_t N>
struct Field {
    using Record = C;
    using Member = M;
    std::string_view name;
    M C::*member;
    std::array<std::string_view, N> aliases{};
    bool defaulted = false;
};

namespace detail {

template <class T>
struct AliasCount : std::integral_constant<std::size_t, 0> {};
template <std::size_t N>
struct AliasCount<Aliases<N>> : std::integral_constant<std::size_t, N> {};

template <class T>
inline constexpr bool is_option = std::is_same_v<T, OrDefault> || AliasCount<T>::value > 0 ||
                                  std::is_same_v<T, Aliases<0>>;

template <class F>
constexpr void apply_option(F& f, OrDefault) {
    f.defaulted = true;
}
template <class F, std::size_t K>
constexpr void apply_option(F& f, const Aliases<K>& a) {
    for (std::size_t i = 0; i < K; ++i) f.aliases[i] = a.names[i];
}

}  // namespace detail

template <class C, class M, class... Opts>
constexpr auto field(std::string_view name, M C::*member, Opts... opts) {
    static_assert((detail::is_option<Opts> && ...), "field options are aliases(...) and or_default");
    static_assert((std::size_t{0} + ... + (detail::AliasCount<Opts>::value > 0 ? 1 : 0)) <= 1,
                  "give all aliases in one aliases(...)");
    constexpr std::size_t n = (std::size_t{0} + ... + detail::AliasCount<Opts>::value);
    Field<C, M, n> f{name, member};
    (detail::apply_option(f, opts), ...);
    return f;
}

namespace detail {

// What the reader keeps of a value while parsing, derived from the type it is read into.
struct Shape;

struct ShapeMember {
    std::string_view name;  // a member's name or one of its aliases
    const Shape* shape;
};

struct Shape {
    enum class Kind : std::uint8_t {
        Any,       // kept whole (nlohmann::json, readers of their own)
        Scalar,    // bool, numbers, text: a container here is refused, so only its kind is kept
        Sequence,  // kept element by element; an object here is refused
        Map,       // kept member by member; an array here is refused
        Record,    // known members kept (object form) or the first members (array form)
    };
    Kind kind = Kind::Any;
    const Shape* element = nullptr;  // Sequence, Map
    const ShapeMember* members = nullptr;  // Record: names and aliases
    std::size_t member_count = 0;
    const Shape* const* positional = nullptr;  // Record: shape of each member in declaration order
    std::size_t positional_count = 0;
};

// True lengths of arrays whose tail the parser did not keep (records given as too long an array).
using DroppedLengths = std::unordered_map<const void*, std::size_t>;

struct PathSegment {
    std::string_view key;  // used when !is_index
    std::size_t index = 0;
    bool is_index = false;
};

// Conversion state: the path to the value being read and, after a failure, the finished message.
class Context {
public:
    void push_key(std::string_view key) { path_.push_back({key, 0, false}); }
    void push_index(std::size_t i) { path_.push_back({{}, i, true}); }
    void pop() { path_.pop_back(); }

    // Records "<path>: <reason>" and returns false so callers can `return ctx.fail(...)`.
    bool fail(std::string_view reason);
    // "invalid type: <what the value is>, expected <expected>"
    bool fail_type(const nlohmann::json& v, std::string_view expected);
    // "invalid value: <what the value is>, expected <expected>"
    bool fail_value(const nlohmann::json& v, std::string_view expected);

    std::string take_message() { return std::move(message_); }

    void set_dropped(const DroppedLengths* dropped) { dropped_ = dropped; }
    // Number of elements the text gave for `a`, including any the parser did not keep.
    std::size_t length_of(const nlohmann::json::array_t& a) const;

private:
    std::vector<PathSegment> path_;
    std::string message_;
    const DroppedLengths* dropped_ = nullptr;
};

std::string format_path(const std::vector<PathSegment>& path);
// `shape` null keeps everything; `dropped` receives the lengths of arrays kept in part.
std::expected<nlohmann::json, ReadError> parse_text(std::string_view text, std::size_t max_depth,
                                                    const Shape* shape = nullptr,
                                                    DroppedLengths* dropped = nullptr);

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
concept Described = requires { Describe<T>::fields; };

template <class T>
concept HasName = requires { std::string_view(Describe<T>::name); };

template <class T>
struct ShapeOf {
    static constexpr Shape value{};
};

template <class T>
constexpr const Shape* shape_of() {
    return &ShapeOf<T>::value;
}

template <class T>
    requires(std::is_arithmetic_v<T> || std::is_same_v<T, std::string>)
struct ShapeOf<T> {
    static constexpr Shape value{Shape::Kind::Scalar};
};

template <class T>
struct ShapeOf<std::optional<T>> {
    static constexpr Shape value = ShapeOf<T>::value;
};

template <class T>
struct ShapeOf<std::vector<T>> {
    static constexpr Shape value{Shape::Kind::Sequence, shape_of<T>()};
};

template <class T>
struct ShapeOf<std::map<std::string, T>> {
    static constexpr Shape value{Shape::Kind::Map, shape_of<T>()};
};

template <class F>
struct FieldAliasCount;
template <class C, class M, std::size_t N>
struct FieldAliasCount<Field<C, M, N>> : std::integral_constant<std::size_t, N> {};

template <Described T>
struct ShapeOf<T> {
    using Fields = std::remove_cvref_t<decltype(Describe<T>::fields)>;

    static constexpr std::size_t name_count = []<std::size_t... I>(std::index_sequence<I...>) {
        return (std::size_t{0} + ... + (1 + FieldAliasCount<std::tuple_element_t<I, Fields>>::value));
    }(std::make_index_sequence<std::tuple_size_v<Fields>>{});

    static constexpr std::array<ShapeMember, name_count> members = [] {
        std::array<ShapeMember, name_count> out{};
        std::size_t i = 0;
        std::apply(
            [&](const auto&... f) {
                auto add = [&](const auto& field) {
                    const Shape* shape = shape_of<typename std::remove_cvref_t<decltype(field)>::Member>();
                    out[i++] = {field.name, shape};
                    for (std::string_view alias : field.aliases) out[i++] = {alias, shape};
                };
                (add(f), ...);
            },
            Describe<T>::fields);
        return out;
    }();

    static constexpr auto positional = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<const Shape*, sizeof...(I)>{
            shape_of<typename std::tuple_element_t<I, Fields>::Member>()...};
    }(std::make_index_sequence<std::tuple_size_v<Fields>>{});

    static constexpr Shape value{Shape::Kind::Record, nullptr, members.data(), members.size(),
                                 positional.data(), positional.size()};
};

}  // namespace detail

// Conversion of one value. `read` returns false after `ctx.fail...`; `expected` names the type in errors.
template <class T, class Enable = void>
struct Reader;

template <>
struct Reader<bool> {
    static std::string expected() { return "a boolean"; }
    static bool read(const nlohmann::json& v, bool& out, detail::Context& ctx) {
        if (!v.is_boolean()) return ctx.fail_type(v, expected());
        out = v.get<bool>();
        return true;
    }
};

template <class T>
struct Reader<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static std::string expected() {
        return std::string(std::is_signed_v<T> ? "i" : "u") + std::to_string(sizeof(T) * 8);
    }
    static bool read(const nlohmann::json& v, T& out, detail::Context& ctx) {
        if (const auto* u = v.get_ptr<const nlohmann::json::number_unsigned_t*>()) {
            if (!std::in_range<T>(*u)) return ctx.fail_value(v, expected());
            out = static_cast<T>(*u);
            return true;
        }
        if (const auto* i = v.get_ptr<const nlohmann::json::number_integer_t*>()) {
            if (!std::in_range<T>(*i)) return ctx.fail_value(v, expected());
            out = static_cast<T>(*i);
            return true;
        }
        return ctx.fail_type(v, expected());
    }
};

template <class T>
struct Reader<T, std::enable_if_t<std::is_same_v<T, float> || std::is_same_v<T, double>>> {
    static std::string expected() { return std::is_same_v<T, float> ? "f32" : "f64"; }
    static bool read(const nlohmann::json& v, T& out, detail::Context& ctx) {
        if (const auto* d = v.get_ptr<const nlohmann::json::number_float_t*>()) {
            // Narrowing a double outside float's range is undefined; refuse it instead.
            if constexpr (std::is_same_v<T, float>) {
                if (*d > std::numeric_limits<float>::max() || *d < -std::numeric_limits<float>::max())
                    return ctx.fail_value(v, expected());
            }
            out = static_cast<T>(*d);
            return true;
        }
        if (const auto* u = v.get_ptr<const nlohmann::json::number_unsigned_t*>()) {
            out = static_cast<T>(*u);
            return true;
        }
        if (const auto* i = v.get_ptr<const nlohmann::json::number_integer_t*>()) {
            out = static_cast<T>(*i);
            return true;
        }
        return ctx.fail_type(v, expected());
    }
};

template <>
struct Reader<std::string> {
    static std::string expected() { return "a string"; }
    static bool read(const nlohmann::json& v, std::string& out, detail::Context& ctx) {
        const auto* s = v.get_ptr<const std::string*>();
        if (!s) return ctx.fail_type(v, expected());
        out = *s;
        return true;
    }
};

template <>
struct Reader<nlohmann::json> {
    static std::string expected() { return "any value"; }
    static bool read(const nlohmann::json& v, nlohmann::json& out, detail::Context&) {
        out = v;
        return true;
    }
};

template <class T>
struct Reader<std::optional<T>> {
    static std::string expected() { return Reader<T>::expected(); }
    static bool read(const nlohmann::json& v, std::optional<T>& out, detail::Context& ctx) {
        if (v.is_null()) {
            out.reset();
            return true;
        }
        out.emplace();
        return Reader<T>::read(v, *out, ctx);
    }
};

template <class T>
struct Reader<std::vector<T>> {
    static std::string expected() { return "a sequence"; }
    static bool read(const nlohmann::json& v, std::vector<T>& out, detail::Context& ctx) {
        const auto* a = v.get_ptr<const nlohmann::json::array_t*>();
        if (!a) return ctx.fail_type(v, expected());
        out.clear();
        out.reserve(a->size());
        for (std::size_t i = 0; i < a->size(); ++i) {
            ctx.push_index(i);
            if (!Reader<T>::read((*a)[i], out.emplace_back(), ctx)) return false;
            ctx.pop();
        }
        return true;
    }
};

template <class T>
struct Reader<std::map<std::string, T>> {
    static std::string expected() { return "a map"; }
    static bool read(const nlohmann::json& v, std::map<std::string, T>& out, detail::Context& ctx) {
        const auto* o = v.get_ptr<const nlohmann::json::object_t*>();
        if (!o) return ctx.fail_type(v, expected());
        out.clear();
        for (const auto& [key, value] : *o) {
            ctx.push_key(key);
            if (!Reader<T>::read(value, out[key], ctx)) return false;
            ctx.pop();
        }
        return true;
    }
};

template <class T>
struct Reader<T, std::enable_if_t<detail::Described<T>>> {
    static constexpr auto& fields = Describe<T>::fields;
    static constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;

    static std::string expected() {
        if constexpr (detail::HasName<T>)
            return "struct " + std::string(Describe<T>::name);
        else
            return "a record";
    }

    static bool read(const nlohmann::json& v, T& out, detail::Context& ctx) {
        if (const auto* o = v.get_ptr<const nlohmann::json::object_t*>()) {
            return std::apply([&](const auto&... f) { return (read_member(*o, out, f, ctx) && ...); }, fields);
        }
        if (const auto* a = v.get_ptr<const nlohmann::json::array_t*>()) {
            return read_positional(*a, out, ctx, std::make_index_sequence<count>{});
        }
        return ctx.fail_type(v, expected());
    }

private:
    template <class F>
    static constexpr bool may_be_absent(const F& f) {
        return f.defaulted || detail::IsOptional<typename F::Member>::value;
    }

    template <class F>
    static bool read_member(const nlohmann::json::object_t& o, T& out, const F& f, detail::Context& ctx) {
        const std::string* key = nullptr;
        const nlohmann::json* value = nullptr;
        if (auto it = o.find(f.name); it != o.end()) {
            key = &it->first;
            value = &it->second;
        }
        for (std::string_view alias : f.aliases) {
            auto it = o.find(alias);
            if (it == o.end()) continue;
            if (value) return ctx.fail("duplicate field `" + std::string(f.name) + "`");
            key = &it->first;
            value = &it->second;
        }
        if (!value) {
            if (may_be_absent(f)) return true;
            return ctx.fail("missing field `" + std::string(f.name) + "`");
        }
        ctx.push_key(*key);
        if (!Reader<typename F::Member>::read(*value, out.*(f.member), ctx)) return false;
        ctx.pop();
        return true;
    }

    // Elements up to the last member that must be present.
    static std::size_t required_elements() {
        std::size_t required = 0, i = 0;
        std::apply([&](const auto&... f) { ((++i, required = may_be_absent(f) ? required : i), ...); }, fields);
        return required;
    }

    template <std::size_t... I>
    static bool read_positional(const nlohmann::json::array_t& a, T& out, detail::Context& ctx,
                                std::index_sequence<I...>) {
        if (std::size_t length = ctx.length_of(a); length > count)
            return ctx.fail("invalid length " + std::to_string(length) + ", expected at most " +
                            std::to_string(count) + " elements");
        if (std::size_t required = required_elements(); a.size() < required)
            return ctx.fail("invalid length " + std::to_string(a.size()) + ", expected at least " +
                            std::to_string(required) + " elements");
        return (read_element<I>(a, out, ctx) && ...);
    }

    template <std::size_t I>
    static bool read_element(const nlohmann::json::array_t& a, T& out, detail::Context& ctx) {
        if (I >= a.size()) return true;
        const auto& f = std::get<I>(fields);
        ctx.push_index(I);
        if (!Reader<typename std::remove_cvref_t<decltype(f)>::Member>::read(a[I], out.*(f.member), ctx))
            return false;
        ctx.pop();
        return true;
    }
};

namespace detail {

template <class T>
std::expected<T, ReadError> convert(const nlohmann::json& value, const DroppedLengths* dropped) {
    try {
        T out{};
        Context ctx;
        ctx.set_dropped(dropped);
        if (!Reader<T>::read(value, out, ctx)) return std::unexpected(ReadError{ReadError::Kind::Shape, ctx.take_message()});
        return out;
    } catch (const std::exception& e) {  // allocation failure
        return std::unexpected(ReadError{ReadError::Kind::Shape, std::string(".: ") + e.what()});
    }
}

}  // namespace detail

// Converts an already parsed value. Never throws.
template <class T>
std::expected<T, ReadError> read_value(const nlohmann::json& value) {
    return detail::convert<T>(value, nullptr);
}

// Parses `text`, keeping only what `T` can use, and converts it. Never throws.
template <class T>
std::expected<T, ReadError> read(std::string_view text) {
    detail::DroppedLengths dropped;
    auto parsed = detail::parse_text(text, kMaxDepth, detail::shape_of<T>(), &dropped);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    return detail::convert<T>(*parsed, &dropped);
}

// Parses `text` into a value with the same checks (duplicates, depth), without conversion.
inline std::expected<nlohmann::json, ReadError> parse(std::string_view text) {
    return detail::parse_text(text, kMaxDepth);
}

}  // namespace kiv::json_in
