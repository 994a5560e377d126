#include "support/json_in.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "support/display.hpp"

namespace kiv::json_in::detail {

namespace {

using nlohmann::json;

// Most values (scalars, arrays and objects, at any depth) one text may hold. A parsed value costs many
// times the bytes of its text (`[{},{},...]` about 25 times), so the count is what bounds the memory of
// one read; the records the runtime reads hold a few dozen.
constexpr std::size_t kMaxValues = 16 * 1024;

// "string \"a\"", "integer `5`", ...: how a value is named in type and value errors.
std::string describe_value(const json& v) {
    switch (v.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return fmt::format("boolean `{}`", v.get<bool>());
        case json::value_t::number_integer:
            return fmt::format("integer `{}`", v.get<json::number_integer_t>());
        case json::value_t::number_unsigned:
            return fmt::format("integer `{}`", v.get<json::number_unsigned_t>());
        case json::value_t::number_float: {
            std::string text = fmt::format("{}", v.get<double>());
            if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
            return fmt::format("floating point `{}`", text);
        }
        case json::value_t::string:
            return "string " + debug_str(v.get_ref<const std::string&>());
        case json::value_t::array:
            return "sequence";
        case json::value_t::object:
            return "map";
        case json::value_t::binary:
            return "byte array";
        case json::value_t::discarded:
            break;
    }
    return "value";
}

// Builds the value from SAX events, refusing duplicate members and nesting beyond the limit.
class Builder {
public:
    explicit Builder(std::string_view text, std::size_t max_depth) : text_(text), max_depth_(max_depth) {}

    bool null() { return put(json(nullptr)) != nullptr; }
    bool boolean(bool b) { return put(json(b)) != nullptr; }
    bool number_integer(json::number_integer_t v) { return put(json(v)) != nullptr; }
    bool number_unsigned(json::number_unsigned_t v) { return put(json(v)) != nullptr; }
    bool number_float(json::number_float_t v, const std::string&) { return put(json(v)) != nullptr; }
    bool string(std::string& s) { return put(json(std::move(s))) != nullptr; }
    bool binary(json::binary_t& b) { return put(json(std::move(b))) != nullptr; }

    bool start_object(std::size_t) { return open(json::value_t::object); }
    bool start_array(std::size_t) { return open(json::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(std::string& k) {
        Frame& f = frames_.back();
        auto& members = f.value->get_ref<json::object_t&>();
        auto [it, inserted] = members.try_emplace(std::move(k));
        if (!inserted) {
            std::vector<PathSegment> path;
            for (std::size_t i = 0; i + 1 < frames_.size(); ++i) path.push_back(frames_[i].position());
            error_ = ReadError{ReadError::Kind::Shape,
                               fmt::format("{}: duplicate field `{}`", format_path(path), it->first)};
            return false;
        }
        f.key = &it->first;
        slot_ = &it->second;
        return true;
    }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
        error_ = ReadError{ReadError::Kind::Syntax, syntax_message(position, ex)};
        return false;
    }

    std::optional<ReadError> take_error() { return std::move(error_); }
    json take_root() { return std::move(root_); }

private:
    struct Frame {
        json* value;
        const std::string* key = nullptr;  // member being filled, for objects

        PathSegment position() const {
            if (value->is_array()) return {{}, value->size() - 1, true};
            return {key ? std::string_view(*key) : std::string_view(), 0, false};
        }
    };

    json* put(json v) {
        if (++values_ > kMaxValues) {
            if (!error_) error_ = ReadError{ReadError::Kind::Syntax, fmt::format("more than {} values", kMaxValues)};
            return nullptr;
        }
        if (frames_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        json& parent = *frames_.back().value;
        if (parent.is_array()) {
            auto& items = parent.get_ref<json::array_t&>();
            items.push_back(std::move(v));
            return &items.back();
        }
        *slot_ = std::move(v);
        return slot_;
    }

    bool open(json::value_t type) {
        if (frames_.size() >= max_depth_) {
            error_ = ReadError{ReadError::Kind::Syntax, "recursion limit exceeded"};
            return false;
        }
        json* v = put(json(type));
        if (!v) return false;
        frames_.push_back({v});
        return true;
    }

    bool close() {
        frames_.pop_back();
        return true;
    }

    // A short message in the form "<what> at line <n> column <m>".
    std::string syntax_message(std::size_t position, const nlohmann::detail::exception& ex) const {
        std::string_view what = ex.what();
        std::string detail;
        if (ex.id == 406) {
            detail = "number out of range";
        } else {
            // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while
            //  parsing value - invalid literal; last read: 'x'"
            std::string_view context;
            if (auto p = what.find("syntax error while parsing "); p != std::string_view::npos) {
                what.remove_prefix(p + std::string_view("syntax error while parsing ").size());
                if (auto dash = what.find(" - "); dash != std::string_view::npos) {
                    context = what.substr(0, dash);
                    what.remove_prefix(dash + 3);
                }
            }
            // The last-read token echoes input bytes; leave it out.
            const bool trailing = what.ends_with("; expected end of input");
            std::string_view head = what.substr(0, what.find("; last read: '"));
            if (trailing) {
                detail = "trailing characters";
            } else if (head.starts_with("unexpected end of input")) {
                detail = context.starts_with("object") ? "EOF while parsing an object"
                         : context == "array"         ? "EOF while parsing a list"
                                                      : "EOF while parsing a value";
            } else if (head == "invalid literal") {
                detail = "expected value";
            } else {
                detail = std::string(head);
            }
        }
        const std::size_t end = std::min(position, text_.size());
        const std::string_view before = text_.substr(0, end);
        const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
        const std::size_t last_nl = before.rfind('\n');
        const std::size_t column = last_nl == std::string_view::npos ? end : end - last_nl - 1;
        return fmt::format("{} at line {} column {}", detail, line, column);
    }

    std::string_view text_;
    std::size_t max_depth_;
    json root_;
    std::vector<Frame> frames_;
    json* slot_ = nullptr;
    std::size_t values_ = 0;
    std::optional<ReadError> error_;
};

}  // namespace

std::string format_path(const std::vector<PathSegment>& path) {
    if (path.empty()) return ".";
    std::string out;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const PathSegment& s = path[i];
        if (s.is_index) {
            fmt::format_to(std::back_inserter(out), "[{}]", s.index);
        } else {
            if (i > 0) out += '.';
            out += s.key;
        }
    }
    return out;
}

bool Context::fail(std::string_view reason) {
    message_ = fmt::format("{}: {}", format_path(path_), reason);
    return false;
}

bool Context::fail_type(const nlohmann::json& v, std::string_view expected) {
    return fail(fmt::format("invalid type: {}, expected {}", describe_value(v), expected));
}

bool Context::fail_value(const nlohmann::json& v, std::string_view expected) {
    return fail(fmt::format("invalid value: {}, expected {}", describe_value(v), expected));
}

std::expected<nlohmann::json, ReadError> parse_text(std::string_view text, std::size_t max_depth) {
    try {
        Builder builder(text, max_depth);
        const bool ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json,
                                        /*strict=*/true, /*ignore_comments=*/false);
        if (auto error = builder.take_error()) return std::unexpected(std::move(*error));
        if (!ok) return std::unexpected(ReadError{ReadError::Kind::Syntax, "invalid JSON"});
        return builder.take_root();
    } catch (const std::exception& e) {  // allocation failure
        return std::unexpected(ReadError{ReadError::Kind::Syntax, e.what()});
    }
}

}  // namespace kiv::json_in::detail
