// What a watch sends, read without state: chunk headers and bodies, the reassembly window, the event-feed
// query, ids and the connect body.
#include <gtest/gtest.h>

#include "phone_mic/watch_wire.hpp"

namespace kiv::phone_mic::watch {
namespace {

// Each size becomes a two-byte big-endian length followed by that many 'x' bytes: 6400 is 0x1900,
// so it gives the bytes 0x19 and 0x00 and then 6400 of payload. The prefix keeps only 16 bits, so
// 65535 is the largest size whose prefix still matches its payload.
std::string frames(std::initializer_list<std::size_t> sizes) {
    std::string out;
    for (std::size_t n : sizes) {
        out.push_back(static_cast<char>(n >> 8));
        out.push_back(static_cast<char>(n & 0xff));
        out.append(n, 'x');
    }
    return out;
}

// The defaults are headers the parser accepts, so a caller varies only what it is testing. The
// parameters run seq, body, codec, final, origin, while ChunkHeaders takes seq, final, codec,
// origin; both use the same optional string type, so a swapped pair would still compile. The body
// moves into a shared string because the parsed frames point into it.
std::expected<Chunk, std::string_view> parse(std::optional<std::string_view> seq, std::string body,
                                             std::optional<std::string_view> codec = "pcm_s16le",
                                             std::optional<std::string_view> final = "0",
                                             std::optional<std::string_view> origin = "watch") {
    return parse_chunk(ChunkHeaders{seq, final, codec, origin}, std::make_shared<const std::string>(std::move(body)));
}

// A leading plus and leading zeros are allowed in seq, so "+7" and "007" both read as 7. The
// highest number accepted is 4294967294, one below the 32-bit maximum. The codec and origin are
// matched by case and exact word: "OPUS" and "phone" are refused.
TEST(WatchChunk, HeadersAreReadStrictlyAndInOrder) {
    const std::string pcm = frames({6400});
    struct Case {
        std::optional<std::string_view> seq, final, codec, origin;
        std::string body;
        std::string_view want;  // empty: accepted
        std::uint32_t seq_value = 0;
    };
    // Rows that expect an error leave out the last field, which then stays 0 and is not looked at.
    const std::vector<Case> cases = {
        {"0", "0", "pcm_s16le", "watch", pcm, "", 0},
        {"+7", "1", "pcm_s16le", "desktop", pcm, "", 7},
        {"007", "0", "pcm_s16le", "watch", pcm, "", 7},
        {"4294967294", "0", "pcm_s16le", "watch", pcm, "", 4294967294u},
        {"4294967295", "0", "pcm_s16le", "watch", pcm, "invalid_seq"},
        {"-1", "0", "pcm_s16le", "watch", pcm, "invalid_seq"},
        {"1.0", "0", "pcm_s16le", "watch", pcm, "invalid_seq"},
        {"", "0", "pcm_s16le", "watch", pcm, "invalid_seq"},
        {"+", "0", "pcm_s16le", "watch", pcm, "invalid_seq"},
        {"++1", "0", "pcm_s16le", "watch", pcm, "invalid_seq"},
        {std::nullopt, "0", "pcm_s16le", "watch", pcm, "invalid_seq"},
        {"1\x80", "0", "pcm_s16le", "watch", pcm, "invalid_seq"},
        // The first bad header decides, in the order seq, final, codec, origin.
        {"x", "true", "OPUS", "phone", pcm, "invalid_seq"},
        {"1", "true", "OPUS", "phone", pcm, "invalid_final"},
        {"1", std::nullopt, "opus", "watch", pcm, "invalid_final"},
        {"1", "1", "OPUS", "phone", pcm, "invalid_codec"},
        {"1", "1", std::nullopt, "watch", pcm, "invalid_codec"},
        {"1", "1", "opus", "phone", pcm, "invalid_origin"},
        {"1", "1", "opus", std::nullopt, pcm, "invalid_origin"},
        // Headers before the body.
        {"1", "2", "opus", "watch", "", "invalid_final"},
    };
    for (const auto& c : cases) {
        auto r = parse_chunk(ChunkHeaders{c.seq, c.final, c.codec, c.origin}, std::make_shared<const std::string>(c.body));
        std::string label = std::string(c.seq.value_or("<none>")) + " " + std::string(c.final.value_or("<none>")) + " " +
                            std::string(c.codec.value_or("<none>")) + " " + std::string(c.origin.value_or("<none>"));
        if (c.want.empty()) {
            // The streamed message is evaluated only when the assertion fails, so error() is not
            // called on a result that holds a chunk.
            ASSERT_TRUE(r) << label << ": " << r.error();
            EXPECT_EQ(r->seq, c.seq_value) << label;
        } else {
            ASSERT_FALSE(r) << label;
            EXPECT_EQ(r.error(), c.want) << label;
        }
    }
}

// A PCM frame passes at 6400 bytes and is refused one byte shorter or longer, with an error of its
// own. Opus frames of 1 and of 65535 bytes both pass, but a zero length does not. An empty body
// and a fourth frame are refused as invalid_frames.
TEST(WatchChunk, BodySplitsIntoOneToThreeFrames) {
    struct Case {
        std::string body;
        std::string_view codec;
        std::string_view want;
        std::size_t frame_count = 0;
    };
    // The zero-length row gives its string an explicit size of 2. Built from the literal alone it
    // would stop at the first zero byte and repeat the empty-body case.
    const std::vector<Case> cases = {
        {frames({6400}), "pcm_s16le", "", 1},
        {frames({6400, 6400, 6400}), "pcm_s16le", "", 3},
        {frames({6400, 6399}), "pcm_s16le", "invalid_pcm_frame"},
        {frames({6401}), "pcm_s16le", "invalid_pcm_frame"},
        {frames({6400, 6400, 6400, 6400}), "pcm_s16le", "invalid_frames"},
        {"", "pcm_s16le", "invalid_frames"},
        {"", "opus", "invalid_frames"},
        {frames({10}) + "\x01", "opus", "invalid_frames"},  // a dangling length byte
        {std::string("\x00\x00", 2), "opus", "invalid_frames"},
        {frames({65535, 65535, 65535}), "opus", "", 3},
        {frames({1}), "opus", "", 1},
    };
    for (const auto& c : cases) {
        auto r = parse("3", c.body, c.codec);
        if (c.want.empty()) {
            ASSERT_TRUE(r) << c.body.size() << ": " << r.error();
            EXPECT_EQ(r->frames.size(), c.frame_count);
        } else {
            ASSERT_FALSE(r) << c.body.size();
            EXPECT_EQ(r.error(), c.want) << c.body.size();
        }
    }
    // Frames are views into the body the chunk keeps.
    auto r = parse("0", frames({6400, 6400}));
    ASSERT_TRUE(r);
    // The second frame starts after the first length (2), the first payload (6400) and its own
    // length (2), at offset 6404. Equal addresses show that nothing was copied, so the frames are
    // valid only as long as the body is held.
    EXPECT_EQ(reinterpret_cast<const char*>(r->frames[1].data()), r->body->data() + 2 + 6400 + 2);
}

// Queues chunk `seq` (marked final or not); "deliver" lists the sequence numbers delivered as a result.
struct WireStep {
    std::uint32_t seq;
    bool final;
    std::string_view want;                 // empty: accepted
    std::vector<std::uint32_t> delivered;  // in order
};

// Runs the steps in order against one Upload, so each step's result depends on those before it.
// For the steps 1, 2, 0 the first two deliver nothing because 0 is missing; queueing 0 then
// returns chunk 0, and advance() gives 1 and 2. A failed assertion leaves only this function, so
// the caller's later runs still take place.
void run_wire_steps(const std::vector<WireStep>& steps, const std::string& name) {
    Upload up;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const WireStep& s = steps[i];
        Chunk c;
        c.seq = s.seq;
        c.final = s.final;
        // Kept to show that a refused chunk does not move the position of the upload.
        auto before = up.next_expected;
        auto q = up.queue(std::move(c));
        std::string where = name + " step " + std::to_string(i);
        if (!s.want.empty()) {
            ASSERT_FALSE(q) << where;
            EXPECT_EQ(q.error(), s.want) << where;
            EXPECT_EQ(up.next_expected, before) << where;
            continue;
        }
        ASSERT_TRUE(q) << where << ": " << q.error();
        std::vector<std::uint32_t> got;
        // queue() hands back at most the first deliverable chunk, and each later one comes from
        // advance(). The loop must run until advance() returns nothing, or chunks already waiting
        // would be missed in this step.
        for (std::optional<Chunk> ready = std::move(*q); ready; ready = up.advance()) got.push_back(ready->seq);
        EXPECT_EQ(got, s.delivered) << where;
    }
}

// The window covers 64 numbers starting at the next one expected. At the start that is 0 to 63, so
// 64 is refused; once 0 is delivered it is 1 to 64, so 64 is accepted and 65 is refused. A
// repeated chunk is accepted without being delivered again, whether the first copy was delivered
// or is still waiting.
TEST(WatchUpload, ChunksAreDeliveredInSequenceWithinTheWindow) {
    run_wire_steps({{1, false, "", {}}, {2, true, "", {}}, {0, false, "", {0, 1, 2}}}, "out of order");
    run_wire_steps({{0, false, "", {0}}, {0, false, "", {}}, {1, false, "", {1}}}, "repeat");
    run_wire_steps({{3, false, "", {}}, {3, false, "", {}}, {0, false, "", {0}}}, "repeat while waiting");
    run_wire_steps({{63, false, "", {}}, {64, false, "seq_out_of_window", {}}}, "window");
    run_wire_steps({{0, false, "", {0}}, {64, false, "", {}}, {65, false, "seq_out_of_window", {}}}, "window moves");
}

// Once 5 is known as the final chunk, a higher number or a different final one is refused, while
// gaps below it can still be filled and the same final chunk may be sent again.
TEST(WatchUpload, FinalChunkBoundsTheCapture) {
    run_wire_steps({{5, true, "", {}}, {6, false, "invalid_final_seq", {}}, {3, true, "invalid_final_seq", {}}, {3, false, "", {}},
         {5, true, "", {}}},
        "after a final 5");
    // The rule also holds the other way round: 7 is already waiting, so 5 can no longer be the
    // last.
    run_wire_steps({{7, false, "", {}}, {5, true, "invalid_final_seq", {}}}, "final below a waiting chunk");
    Upload up;
    Chunk last;
    last.seq = 0;
    last.final = true;
    auto q = up.queue(std::move(last));
    // The first test is that the chunk was accepted, the second that it is ready for delivery at
    // once.
    ASSERT_TRUE(q && *q);
    // Handing out the final chunk does not complete the upload. Only the advance() after it, which
    // finds nothing more, does, so a caller must make that call before asking complete().
    EXPECT_FALSE(up.complete());
    EXPECT_FALSE(up.advance());
    EXPECT_TRUE(up.complete());
    EXPECT_EQ(up.next_expected, 1u);
}

// Both kinds of id must be 1 to 128 characters long. Capture ids refuse dots, spaces, slashes and
// non-ASCII letters; device ids accept spaces and accented letters but refuse '|' and control
// characters.
TEST(WatchWire, CaptureAndDeviceIds) {
    EXPECT_TRUE(valid_capture_id(std::string(128, 'a')));
    EXPECT_TRUE(valid_capture_id("Ab-9_z"));
    for (std::string bad : {std::string(129, 'a'), std::string(""), std::string("a.b"), std::string("a b"),
                            std::string("a/b"), std::string("\xc3\xa9")})
        EXPECT_FALSE(valid_capture_id(bad)) << bad;

    EXPECT_TRUE(valid_watch_device_id(std::string(128, 'w')));
    EXPECT_TRUE(valid_watch_device_id("montre \xc3\xa9t\xc3\xa9"));
    // The last two are control characters that a check for bytes below 0x20 would miss: 0x7f, and
    // U+0085, which is the two bytes c2 85 in UTF-8.
    for (std::string bad : {std::string(129, 'w'), std::string(""), std::string("a|b"), std::string("a\nb"),
                            std::string("a\x7f"), std::string("a\xc2\x85")})
        EXPECT_FALSE(valid_watch_device_id(bad)) << bad;
}

// Unknown keys are ignored. A key that is absent leaves its value empty, which differs from an
// explicit 0.
TEST(WatchWire, EventFeedQuery) {
    auto c = read_cursor("after=5&wait=0&other=x");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->after, 5);
    EXPECT_EQ(c->wait, 0u);
    c = read_cursor("");
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->after);
    EXPECT_FALSE(c->wait);
    // The value is percent-decoded before it is read as a number: %2B becomes '+', and "+25" reads
    // as 25. The cursor accepts the lowest 64-bit value.
    c = read_cursor("after=-9223372036854775808&wait=%2B25");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->after, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(c->wait, 25u);
    // The last entry is one above the largest signed 64-bit value, so it must be refused and not
    // wrapped or clamped.
    for (const char* bad : {"after=1&after=2", "after=x", "wait=-1", "after=", "wait=1.5", "after=9223372036854775808"})
        EXPECT_FALSE(read_cursor(bad)) << bad;
}

TEST(WatchWire, ConnectAndCancelBodies) {
    const std::string full =
        R"({"v":1,"deviceId":"w","deviceKind":"watch","deviceName":"n","mac":"m","grant":null,"extra":1})";
    // The same text is accepted with true and refused with false, so the flag alone decides. An
    // unknown key and a null grant do no harm here, and deviceModel may be left out.
    auto r = read_connect(full, true);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->deviceModel);
    EXPECT_FALSE(read_connect(full, false));
    EXPECT_FALSE(read_connect(R"({"v":1,"v":1,"deviceId":"w","deviceKind":"watch","deviceName":"n","mac":"m"})", true));
    EXPECT_FALSE(read_connect(R"({"v":-1,"deviceId":"w","deviceKind":"watch","deviceName":"n","mac":"m"})", true));
    // The array form goes by position, so an absent value needs a null in its place. Dropping even
    // the trailing null leaves six entries and is refused.
    EXPECT_TRUE(read_connect(R"([1,"w","watch","n",null,"m",null])", true));
    EXPECT_FALSE(read_connect(R"([1,"w","watch","n",null,"m"])", true));

    // The outer optional tells whether the body was accepted, the inner one whether it gave a
    // reason. The expected value wraps an explicit empty inner optional, which means accepted
    // without a reason; an empty outer one would mean refused.
    EXPECT_EQ(read_cancel(""), std::optional<std::optional<std::string>>(std::optional<std::string>{}));
    EXPECT_EQ(read_cancel(" {\"reason\":\"busy\"} \n"), std::optional<std::optional<std::string>>("busy"));
    EXPECT_EQ(read_cancel("[\"hidden\"]"), std::optional<std::optional<std::string>>("hidden"));
    EXPECT_EQ(read_cancel("[null]"), std::optional<std::optional<std::string>>(std::optional<std::string>{}));
    // A body of one space is refused although an empty body is accepted, and space around a valid
    // object is allowed.
    for (const char* bad : {" ", "null", "\"busy\"", "{\"reason\":1}", "{\"reason\":\"a\",\"reason\":\"b\"}", "{"})
        EXPECT_FALSE(read_cancel(bad)) << bad;
}

}  // namespace
}  // namespace kiv::phone_mic::watch
