// fuzz-sources: support/json_in.cpp support/display.cpp support/json_out.cpp support/log.cpp support/error.cpp
// Feeds arbitrary bytes to the typed JSON reader with a nested record type covering every member kind.
// The reader keeps only what the type uses while it parses; its verdict must be the one it gives for
// the whole parsed value.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json_in.hpp"
#include "support/json_out.hpp"

namespace {

struct Leaf {
    std::int8_t small = 0;
    std::uint16_t port = 0;
    float gain = 0;
    std::optional<bool> flag;
    bool operator==(const Leaf&) const = default;
};

struct Node {
    std::string id;
    std::optional<std::string> label;
    std::uint64_t big = 0;
    std::int64_t offset = 0;
    double ratio = 0;
    std::vector<Leaf> leaves;
    std::map<std::string, std::vector<std::uint32_t>> groups;
    std::optional<Leaf> first;
    nlohmann::json extra;
    bool operator==(const Node&) const = default;
};

}  // namespace

template <>
struct kiv::json_in::Describe<Leaf> {
    static constexpr std::string_view name = "Leaf";
    static constexpr auto fields = std::make_tuple(field("small", &Leaf::small), field("port", &Leaf::port, or_default),
                                                   field("gain", &Leaf::gain, aliases("g")), field("flag", &Leaf::flag));
};

template <>
struct kiv::json_in::Describe<Node> {
    static constexpr std::string_view name = "Node";
    static constexpr auto fields = std::make_tuple(
        field("id", &Node::id, aliases("sessionId")), field("label", &Node::label), field("big", &Node::big, or_default),
        field("offset", &Node::offset, or_default), field("ratio", &Node::ratio, or_default),
        field("leaves", &Node::leaves, or_default), field("groups", &Node::groups, or_default),
        field("first", &Node::first), field("extra", &Node::extra, or_default));
};

namespace {

template <class T>
std::expected<T, kiv::json_in::ReadError> read_checked(std::string_view text) {
    auto r = kiv::json_in::read<T>(text);
    auto whole = kiv::json_in::parse(text);
    const kiv::json_in::ReadError* expected_error = whole ? nullptr : &whole.error();
    std::expected<T, kiv::json_in::ReadError> full;
    if (whole) {
        full = kiv::json_in::read_value<T>(*whole);
        if (!full) expected_error = &full.error();
    }
    if (r.has_value() == (expected_error != nullptr)) __builtin_trap();
    if (!r && (r.error().kind != expected_error->kind || r.error().message != expected_error->message))
        __builtin_trap();
    if (r && *r != *full) __builtin_trap();
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto node = read_checked<Node>(text);
    if (node) {
        // What came in must also go out: free-form members are echoed into event lines.
        std::string line = kiv::event_line_text(nlohmann::json{{"event", "fuzz"}, {"extra", node->extra}});
        if (line.empty()) __builtin_trap();
    } else if (node.error().message.empty()) {
        __builtin_trap();
    }
    (void)read_checked<std::vector<std::optional<Leaf>>>(text);
    return 0;
}
