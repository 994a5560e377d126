#include "request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pictor {

// Readable failure messages for parse outcomes.
void PrintTo(const ParsedLine& parsed, std::ostream* os) {
    if (const auto* r = std::get_if<IconRequest>(&parsed)) {
        *os << "IconRequest{\"" << r->source << "\", \"" << r->output << "\", " << r->size << "}";
    } else if (const auto* b = std::get_if<BadRequest>(&parsed)) {
        *os << "BadRequest{\"" << b->trimmed_line << "\"}";
    } else {
        *os << "IgnoredLine";
    }
}

namespace {

struct LineCase {
    const char* name;
    std::string line;
    ParsedLine expected;
};

class ParseRequestLine : public testing::TestWithParam<LineCase> {};

TEST_P(ParseRequestLine, GivesExpectedOutcome) {
    EXPECT_EQ(parse_request_line(GetParam().line), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseRequestLine,
    testing::Values(
        LineCase{"plain", "/a/b.txt\t/tmp/o.png\t64", IconRequest{"/a/b.txt", "/tmp/o.png", 64}},
        LineCase{"fields_not_trimmed", "x \t y\t32", IconRequest{"x ", " y", 32}},
        LineCase{"empty_field_kept", "a\t\t16", IconRequest{"a", "", 16}},
        LineCase{"leading_tabs_trimmed", "\t\ta\tb\t1", IconRequest{"a", "b", 1}},
        LineCase{"ends_trimmed", " \r a\tb\t7 \r", IconRequest{"a", "b", 7}},
        LineCase{"unicode_space_trimmed", "\u3000\u00a0a\tb\t5\u2028\u0085", IconRequest{"a", "b", 5}},
        LineCase{"non_ascii_paths", "/h\u00e9/\u6587.txt\t/o/\u00fc.png\t9",
                 IconRequest{"/h\u00e9/\u6587.txt", "/o/\u00fc.png", 9}},
        LineCase{"two_fields", "a\tb", BadRequest{"a\tb"}},
        LineCase{"four_fields", "a\tb\t1\td", BadRequest{"a\tb\t1\td"}},
        LineCase{"trailing_tab_trimmed_away", "a\tb\t", BadRequest{"a\tb"}},
        LineCase{"one_field_trimmed", "  lonely  ", BadRequest{"lonely"}},
        LineCase{"empty_middle_field_counts", "a\t\t\t5", BadRequest{"a\t\t\t5"}},
        LineCase{"blank", "", IgnoredLine{}},
        LineCase{"only_white_space", " \t\r\u3000", IgnoredLine{}},
        LineCase{"invalid_utf8", "a\tb\t\xff", IgnoredLine{}},
        LineCase{"overlong_encoding", "a\tb\t\xc0\xaf", IgnoredLine{}},
        LineCase{"surrogate", "a\tb\t\xed\xa0\x80", IgnoredLine{}},
        LineCase{"truncated_sequence", "a\tb\t\xe6\x96", IgnoredLine{}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseSize, FollowsTheDecimalGrammar) {
    const std::vector<std::pair<std::string, std::int64_t>> cases = {
        {"64", 64},
        {"+64", 64},
        {"-5", -5},
        {"0", 0},
        {"0064", 64},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", 128},
        {"-9223372036854775809", 128},
        {"99999999999999999999", 128},
        {"", 128},
        {"+", 128},
        {"-", 128},
        {" 64", 128},
        {"64 ", 128},
        {"6 4", 128},
        {"abc", 128},
        {"0x10", 128},
        {"1e3", 128},
        {"+-1", 128},
        {"\u0663", 128},  // Arabic-Indic digit three
    };
    for (const auto& [field, size] : cases) {
        EXPECT_EQ(parse_size(field), size) << "field \"" << field << "\"";
    }
}

TEST(LineBuffer, ReassemblesLinesAcrossChunks) {
    LineBuffer buffer;
    buffer.append("first\nsec");
    EXPECT_EQ(buffer.next_line(), "first");
    EXPECT_EQ(buffer.next_line(), std::nullopt);
    buffer.append("ond\n\nthird\nunfinished");
    EXPECT_EQ(buffer.next_line(), "second");
    EXPECT_EQ(buffer.next_line(), "");
    EXPECT_EQ(buffer.next_line(), "third");
    EXPECT_EQ(buffer.next_line(), std::nullopt);
    buffer.append(" still\n");
    EXPECT_EQ(buffer.next_line(), "unfinished still");
    EXPECT_EQ(buffer.next_line(), std::nullopt);
}

TEST(LineBuffer, KeepsALongLineWhole) {
    LineBuffer buffer;
    const std::string long_line(20000, 'x');
    for (std::size_t i = 0; i < long_line.size(); i += 4096) {
        buffer.append(std::string_view(long_line).substr(i, 4096));
        EXPECT_EQ(buffer.next_line(), std::nullopt);
    }
    buffer.append("\n");
    EXPECT_EQ(buffer.next_line(), long_line);
}

}  // namespace
}  // namespace pictor
