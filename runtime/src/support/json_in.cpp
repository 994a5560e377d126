/*
 * Turns JSON text into a tree in a single pass, and words the errors of that pass and of the later
 * conversion to a typed value. parse_text feeds the parser's events to a Builder, which keeps a
 * stack of open containers, each paired with the shape it is read as, and attaches kept values to
 * the tree as they arrive. A callback that returns false ends the parse, and the error it left
 * behind becomes the result. Arrays stored only in part leave their full length in a side table,
 * which Context consults during conversion.
 */
#include "support/json_in.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "support/display.hpp"

namespace kiv::json_in::detail {

namespace {

using nlohmann::json;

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
            // A double such as 5 may format as "5" and read like an integer, so it becomes "5.0".
            // Text with a point or an exponent stays as it is, and the 'n' does the same for "nan"
            // and "inf".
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

// Builds the value from SAX events, refusing duplicate members, nesting beyond the limit and more
// values than the cap. Guided by a shape, it stores only what the conversion will look at; the rest
// is parsed, counted and checked for duplicates, and dropped.
class Builder {
public:
    // A null shape is replaced by the keep-everything shape here, so during the parse a null shape
    // has one meaning: the value is dropped.
    Builder(std::string_view text, std::size_t max_depth, const Shape* shape, DroppedLengths* dropped)
        : text_(text), max_depth_(max_depth), root_shape_(shape ? shape : &kKeepAll), dropped_(dropped) {
        // Frames hold the member names seen and point into them: they must not move.
        frames_.reserve(max_depth_);
    }

    bool null() { return put(json(nullptr)); }
    bool boolean(bool b) { return put(json(b)); }
    bool number_integer(json::number_integer_t v) { return put(json(v)); }
    bool number_unsigned(json::number_unsigned_t v) { return put(json(v)); }
    bool number_float(json::number_float_t v, const std::string&) { return put(json(v)); }
    // Follows the same steps as put, but builds the json value only once the string is known to be
    // kept.
    bool string(std::string& s) {
        if (!count_value()) return false;
        if (next_shape() != nullptr) store(json(std::move(s)));
        return true;
    }
    bool binary(json::binary_t& b) { return put(json(std::move(b))); }

    bool start_object(std::size_t) { return open(json::value_t::object); }
    bool start_array(std::size_t) { return open(json::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    // Every name goes into the frame's set, even when its value will be dropped, so duplicates
    // among unknown members are refused too.
    bool key(std::string& k) {
        Frame& f = frames_.back();
        auto [seen, inserted] = f.keys.insert(k);
        if (!inserted) {
            std::vector<PathSegment> path;
            // The innermost frame is left out because the path names the object that holds the
            // duplicate. For {"a":[{"b":1,"b":2}]} the message is "a[0]: duplicate field `b`".
            for (std::size_t i = 0; i + 1 < frames_.size(); ++i) path.push_back(frames_[i].position());
            error_ = ReadError{ReadError::Kind::Shape, fmt::format("{}: duplicate field `{}`", format_path(path), *seen)};
            return false;
        }
        // Elements of an unordered_set keep their address when it rehashes, so this pointer stays
        // good while later names are inserted.
        f.key = &*seen;
        f.member_shape = member_shape(f, k);
        if (f.member_shape) {
            // Creates the member as null and remembers where it is. The member's value is the next
            // event, so store uses the slot before a nested key can overwrite it.
            slot_ = &f.value->get_ref<json::object_t&>()[std::move(k)];
        }
        return true;
    }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
        error_ = ReadError{ReadError::Kind::Syntax, syntax_message(position, ex)};
        return false;
    }

    std::optional<ReadError> take_error() { return std::move(error_); }
    json take_root() { return std::move(root_); }

private:
    static constexpr Shape kKeepAll{};

    // value and shape are either both set or both null, so a check of value also guards the use of
    // shape.
    struct Frame {
        Frame(json* v, const Shape* s, bool a) : value(v), shape(s), array(a) {}

        json* value;               // null when the container is not kept
        const Shape* shape;        // what its members or elements are read as (null: not kept)
        bool array;
        std::size_t elements = 0;  // arrays: elements seen so far
        std::unordered_set<std::string> keys;  // objects: every member name seen, kept or not
        const std::string* key = nullptr;      // objects: member being parsed
        const Shape* member_shape = nullptr;   // objects: its shape, null when it is dropped

        PathSegment position() const {
            // next_shape has already counted the current element, hence the minus one.
            if (array) return {{}, elements - 1, true};
            return {key ? std::string_view(*key) : std::string_view(), 0, false};
        }
    };

    static const Shape* member_shape(const Frame& f, std::string_view name) {
        if (!f.shape || !f.value) return nullptr;
        switch (f.shape->kind) {
            case Shape::Kind::Any:
                return f.shape;
            case Shape::Kind::Map:
                return f.shape->element;
            case Shape::Kind::Record:
                // The list holds names and aliases alike. A member given under its name and also
                // under an alias passes here, since the two texts differ; read_member refuses it
                // during conversion.
                for (std::size_t i = 0; i < f.shape->member_count; ++i)
                    if (f.shape->members[i].name == name) return f.shape->members[i].shape;
                return nullptr;
            default:
                return nullptr;
        }
    }

    // Shape of the value about to be parsed; null when it is not kept. Counts array elements.
    const Shape* next_shape() {
        if (frames_.empty()) return root_shape_;
        Frame& f = frames_.back();
        if (!f.array) return f.member_shape;
        // Counting happens here, so this must run exactly once per value. It comes before the test
        // for a dropped array so that error paths through dropped arrays still show the right
        // index.
        const std::size_t index = f.elements++;
        if (!f.value) return nullptr;
        switch (f.shape->kind) {
            case Shape::Kind::Any:
                return f.shape;
            case Shape::Kind::Sequence:
                return f.shape->element;
            case Shape::Kind::Record:
                // With two positional members, elements 0 and 1 get a shape; element 2 and later
                // ones are counted but dropped.
                return index < f.shape->positional_count ? f.shape->positional[index] : nullptr;
            default:
                return nullptr;
        }
    }

    bool count_value() {
        // Containers count as well as scalars, member names do not: {"a":[1,2]} holds four values.
        // Exactly kMaxValues values are accepted; the next one is refused.
        if (++values_ > kMaxValues) {
            if (!error_) error_ = ReadError{ReadError::Kind::Syntax, fmt::format("more than {} values", kMaxValues)};
            return false;
        }
        return true;
    }

    // Call only after next_shape gave a shape: that guarantees the parent is kept and, for an
    // object, that slot_ points at the current member. The returned pointer into an array holds
    // until the next element is appended, which cannot happen while a child container is still
    // open.
    json* store(json v) {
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

    bool put(json v) {
        if (!count_value()) return false;
        if (next_shape() != nullptr) store(std::move(v));
        return true;
    }

    // Whether a container of `type` is read element by element where `shape` is expected; when it is
    // not, only its kind is kept, which is all a refusal names.
    static bool keeps_contents(const Shape& shape, json::value_t type) {
        switch (shape.kind) {
            case Shape::Kind::Any:
            case Shape::Kind::Record:
                return true;
            case Shape::Kind::Sequence:
                return type == json::value_t::array;
            case Shape::Kind::Map:
                return type == json::value_t::object;
            case Shape::Kind::Scalar:
                return false;
        }
        return false;
    }

    bool open(json::value_t type) {
        // With a limit of 64, the 64th nested container opens and the 65th is refused. The check
        // also keeps frames_ within its reserved capacity, so frames do not move.
        if (frames_.size() >= max_depth_) {
            error_ = ReadError{ReadError::Kind::Syntax, "recursion limit exceeded"};
            return false;
        }
        if (!count_value()) return false;
        // Must run before the new frame is pushed, because it looks at the parent on top of the
        // stack.
        const Shape* shape = next_shape();
        json* v = shape ? store(json(type)) : nullptr;
        // The empty container is already in the tree at this point, so [1,2] given for a number is
        // later reported as "sequence" while its elements are dropped.
        if (shape && !keeps_contents(*shape, type)) shape = nullptr;
        frames_.emplace_back(shape ? v : nullptr, shape, type == json::value_t::array);
        return true;
    }

    bool close() {
        Frame& f = frames_.back();
        // A record given as an array: elements past its members were dropped, their number is kept.
        if (f.value && f.array && dropped_) {
            const auto& items = f.value->get_ref<const json::array_t&>();
            // The key is the address of the array object itself, which json holds by pointer. It
            // therefore survives moves of the surrounding json values, including the move of the
            // root out of the builder.
            if (items.size() < f.elements) dropped_->emplace(&items, f.elements);
        }
        frames_.pop_back();
        return true;
    }
    // A short message in the form "<what> at line <n> column <m>".
    std::string syntax_message(std::size_t position, const nlohmann::detail::exception& ex) const {
        std::string_view what = ex.what();
        std::string detail;
        // 406 is nlohmann's out_of_range error for a number too large for a double, such as 1e999.
        // Its text lacks the "syntax error" layout taken apart below.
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
            // The ending is tested above on the whole text, because this cut also removes any ";
            // expected ..." part after the token.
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
        // Clamped so that an error reported past the end still gives a position within the text.
        const std::size_t end = std::min(position, text_.size());
        const std::string_view before = text_.substr(0, end);
        const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
        const std::size_t last_nl = before.rfind('\n');
        const std::size_t column = last_nl == std::string_view::npos ? end : end - last_nl - 1;
        return fmt::format("{} at line {} column {}", detail, line, column);
    }

    std::string_view text_;
    std::size_t max_depth_;
    const Shape* root_shape_;
    DroppedLengths* dropped_;
    json root_;
    std::vector<Frame> frames_;
    json* slot_ = nullptr;
    std::size_t values_ = 0;
    std::optional<ReadError> error_;
};

}  // namespace

// Keys are joined by dots and indexes attach directly: key "points", index 2 and key "x" give
// "points[2].x".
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

// The path is rendered at once, from the segments pushed so far. Readers return on failure without
// popping, so it still leads to the offending value.
bool Context::fail(std::string_view reason) {
    message_ = fmt::format("{}: {}", format_path(path_), reason);
    return false;
}

bool Context::fail_type(const nlohmann::json& v, std::string_view expected) {
    return fail(fmt::format("invalid type: {}, expected {}", describe_value(v), expected));
}

// For a value of the right kind that does not fit, such as 300 read as u8: "invalid value: integer
// `300`, expected u8".
bool Context::fail_value(const nlohmann::json& v, std::string_view expected) {
    return fail(fmt::format("invalid value: {}, expected {}", describe_value(v), expected));
}

// Only shortened arrays have an entry. For a two-member record given as [1,2,3], the stored array
// has two elements but this returns 3, which lets read_positional refuse it.
std::size_t Context::length_of(const nlohmann::json::array_t& a) const {
    if (dropped_) {
        if (auto it = dropped_->find(&a); it != dropped_->end()) return it->second;
    }
    return a.size();
}

std::expected<nlohmann::json, ReadError> parse_text(std::string_view text, std::size_t max_depth, const Shape* shape,
                                                    DroppedLengths* dropped) {
    try {
        Builder builder(text, max_depth, shape, dropped);
        const bool ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json,
                                        /*strict=*/true, /*ignore_comments=*/false);
        // Looked at before `ok`, since a refusing callback also makes sax_parse return false and
        // its own message is the more precise one.
        if (auto error = builder.take_error()) return std::unexpected(std::move(*error));
        if (!ok) return std::unexpected(ReadError{ReadError::Kind::Syntax, "invalid JSON"});
        return builder.take_root();
    } catch (const std::exception& e) {  // allocation failure
        return std::unexpected(ReadError{ReadError::Kind::Syntax, e.what()});
    }
}

}  // namespace kiv::json_in::detail
