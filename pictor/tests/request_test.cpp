/*
 * Pins how raw input becomes an outcome. Chunks go into a LineBuffer, which hands back complete
 * lines one at a time; parse_input_line or parse_request_line turns a line into a request, a bad
 * request or an ignored line, and parse_size reads a size field by itself. The tests take these
 * steps separately, each on data of its own. Results are compared by equality, and PrintTo makes a
 * mismatch readable.
 */
#include "request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pictor {

// Readable failure messages for parse outcomes.
void PrintTo(const ParsedLine& parsed, std::ostream* os) {
    // GoogleTest finds this overload by argument-dependent lookup, so it has to stay in pictor
    // itself, outside the unnamed namespace below.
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
    // Becomes the suffix of the generated test's name, so it must be unique and hold only letters,
    // digits and underscores.
    const char* name;
    std::string line;
    ParsedLine expected;
};

class ParseRequestLine : public testing::TestWithParam<LineCase> {};

TEST_P(ParseRequestLine, GivesExpectedOutcome) {
    EXPECT_EQ(parse_request_line(GetParam().line), GetParam().expected);
}

// Trimming comes before splitting and touches only the ends of the line: "\t\ta\tb\t1" has three
// fields, while "a\tb\t" loses its last tab and has two. Spaces next to an inner tab belong to the
// field. Adjacent tabs enclose an empty field, so "a\t\t\t5" has four and is refused. Malformed
// UTF-8 makes the line ignored, not bad, even with three fields.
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
    // A field that does not parse gives 128. One leading sign is allowed, and leading zeros do not
    // mean octal, so 0064 gives 64. Both ends of the signed 64-bit range are kept, and one step
    // beyond either gives 128. Zero and negative sizes pass through unchanged.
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
    EXPECT_EQ(buffer.next_line(), InputLine{"first"});
    // Without a line feed "sec" is no line yet; it waits in the buffer for the next append.
    EXPECT_EQ(buffer.next_line(), std::nullopt);
    buffer.append("ond\n\nthird\nunfinished");
    EXPECT_EQ(buffer.next_line(), InputLine{"second"});
    // An empty line is a result of its own, distinct from nullopt.
    EXPECT_EQ(buffer.next_line(), InputLine{""});
    EXPECT_EQ(buffer.next_line(), InputLine{"third"});
    EXPECT_EQ(buffer.next_line(), std::nullopt);
    buffer.append(" still\n");
    EXPECT_EQ(buffer.next_line(), InputLine{"unfinished still"});
    EXPECT_EQ(buffer.next_line(), std::nullopt);
}

TEST(LineBuffer, KeepsALongLineWhole) {
    LineBuffer buffer;
    const std::string long_line(20000, 'x');
    // Five appends, the last of 3616 bytes, since substr stops at the end. Expecting the whole
    // line back needs max_line_bytes to be at least 20000.
    for (std::size_t i = 0; i < long_line.size(); i += 4096) {
        buffer.append(std::string_view(long_line).substr(i, 4096));
        EXPECT_EQ(buffer.next_line(), std::nullopt);
    }
    buffer.append("\n");
    EXPECT_EQ(buffer.next_line(), InputLine{long_line});
}

// The longest kept line is returned whole; one byte more and only its
// beginning is kept, whether it arrives in small chunks or in one piece.
TEST(LineBuffer, CutsLinesLongerThanTheLimit) {
    const std::string longest(max_line_bytes, 'a');
    const std::string longer = std::string(max_line_bytes, 'b') + "c";
    for (const std::size_t chunk : {std::size_t{4096}, std::size_t{1}, std::size_t{1} << 20}) {
        SCOPED_TRACE(chunk);
        LineBuffer buffer;
        const std::string input = longest + "\n" + longer + "\nnext\n";
        std::vector<InputLine> lines;
        for (std::size_t i = 0; i < input.size(); i += chunk) {
            // One chunk may complete several lines, so the buffer is drained after each append.
            buffer.append(std::string_view(input).substr(i, chunk));
            while (auto line = buffer.next_line()) lines.push_back(*line);
        }
        EXPECT_EQ(lines, (std::vector<InputLine>{{longest, false},
                                                 {std::string(max_line_bytes, 'b'), true},
                                                 {"next", false}}));
    }
}

// A line without end keeps the buffer bounded while megabytes stream in; the
// lines after its line feed come out in order, after the cut line.
TEST(LineBuffer, DropsTheRestOfAnOverlongLineWithinBoundedMemory) {
    LineBuffer buffer;
    const std::string block(4096, 'z');
    for (int i = 0; i < 4096; ++i) {  // 16 MiB
        buffer.append(block);
        ASSERT_EQ(buffer.next_line(), std::nullopt);
    }
    // The line feed releases the cut line, and the two z before it are dropped with the excess.
    // "last" has no line feed, so it stays pending.
    buffer.append("zz\nafter\nlast");
    EXPECT_EQ(buffer.next_line(), (InputLine{std::string(max_line_bytes, 'z'), true}));
    EXPECT_EQ(buffer.next_line(), InputLine{"after"});
    EXPECT_EQ(buffer.next_line(), std::nullopt);
}

TEST(ParseInputLine, RefusesACutLineWithItsKeptBeginning) {
    const std::string euro = "\xe2\x82\xac";
    // The cut falls after the first byte of a three-byte character.
    std::string cut_in_character = "  a\tb\t" + std::string(max_line_bytes - 7, 'x') + euro;
    // The prefix takes 6 bytes and the x run max_line_bytes - 7, so just one byte of the euro sign
    // still fits.
    cut_in_character.resize(max_line_bytes);
    // Skips the two leading spaces and leaves out the stray byte of the broken character:
    // max_line_bytes - 3 bytes remain.
    const std::string kept = cut_in_character.substr(2, max_line_bytes - 2 - 1);
    EXPECT_EQ(parse_input_line({cut_in_character, true}), ParsedLine{BadRequest{kept}});
    // Three fields in the kept part do not make it a request.
    EXPECT_EQ(parse_input_line({"a\tb\t16", true}), ParsedLine{BadRequest{"a\tb\t16"}});
    EXPECT_EQ(parse_input_line({"a\tb\t16", false}), ParsedLine{(IconRequest{"a", "b", 16})});
    EXPECT_EQ(parse_input_line({std::string(100, ' '), true}), ParsedLine{IgnoredLine{}});
    // A character broken by the cut is dropped, but bad bytes at the start still make the line
    // ignored.
    EXPECT_EQ(parse_input_line({"\xff\xfe" + std::string(100, 'x'), true}), ParsedLine{IgnoredLine{}});
}

}  // namespace
}  // namespace pictor
