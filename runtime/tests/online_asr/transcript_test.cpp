/*
 * Checks the text and JSON helpers of online recognition by their exact results, without opening a
 * connection. The groups follow a session's data: a start request is read and validated, the
 * upgrade request and start frame are built from it, partial and final texts are merged, and a
 * close code becomes an error. Frames are compared as whole strings, so member order and left-out
 * members count as much as values. Some tests change one object step by step, and their later
 * expectations depend on the lines above them.
 */
#include <gtest/gtest.h>

#include "online_asr/bridge.hpp"
#include "online_asr/engine.hpp"
#include "online_asr/transcript.hpp"
#include "online_asr/uplink.hpp"
#include "support/json_in.hpp"
#include "support/json_out.hpp"

namespace kiv::online_asr {
namespace {

// One row: the close code and reason that go in, then the error expected out. An empty
// want_category means that the error must carry no category at all.
struct CloseCase {
    std::uint16_t code;
    std::string reason;
    std::string want_code;
    std::string want_message;
    std::optional<std::string> want_category;
};

// An empty reason takes the default text of its code; any other reason becomes the message
// unchanged, outer spaces included. Code 4403 stands for several errors, so there the reason also
// picks the error code, ignoring case and surrounding spaces: "Your Polish Quota ran out" gives
// polish_quota_exhausted, while "something" falls through to quota_exhausted. Codes without an
// entry, such as 4999 and 1001, give "unknown" without a category.
TEST(CloseCodeToError, Table) {
    const std::vector<CloseCase> cases = {
        {4401, "", "session_token_expired", "Session token expired or invalid", "auth"},
        {4401, "expired", "session_token_expired", "expired", "auth"},
        {4403, "  EMAIL_NOT_VERIFIED  ", "email_not_verified", "  EMAIL_NOT_VERIFIED  ", "auth"},
        {4403, "Email not verified.", "email_not_verified", "Email not verified.", "auth"},
        {4403, "Daily polish quota is exhausted.", "polish_quota_exhausted", "Daily polish quota is exhausted.", "quota"},
        {4403, " Monthly polish quota is exhausted. ", "polish_quota_exhausted", " Monthly polish quota is exhausted. ", "quota"},
        {4403, "ASR session exceeded maximum length.", "asr_session_max_length", "ASR session exceeded maximum length.", "quota"},
        {4403, "Weekly voice word quota is exhausted.", "voice_words_quota_exhausted", "Weekly voice word quota is exhausted.", "quota"},
        {4403, "ASR session reached quota window boundary.", "asr_quota_window_boundary", "ASR session reached quota window boundary.", "config"},
        {4403, "Your Polish Quota ran out", "polish_quota_exhausted", "Your Polish Quota ran out", "quota"},
        {4403, "ASR quota exhausted.", "asr_quota_exhausted", "ASR quota exhausted.", "quota"},
        {4403, "Monthly ASR quota is exhausted.", "asr_quota_exhausted", "Monthly ASR quota is exhausted.", "quota"},
        {4403, "Daily ASR quota is exhausted.", "asr_quota_exhausted", "Daily ASR quota is exhausted.", "quota"},
        {4403, "", "quota_exhausted", "ASR quota exhausted or session timed out", "quota"},
        {4403, "something", "quota_exhausted", "something", "quota"},
        {4408, "", "protocol_error", "Audio frame format error", "config"},
        {4409, "", "concurrent_limit", "Concurrent session limit exceeded", "rate-limit"},
        {4410, "", "warm_expired", "Warm ASR session expired", "connection"},
        {1011, "", "server_error", "Server internal error", "upstream"},
        {4999, "", "unknown", "Unknown WebSocket close", std::nullopt},
        {1001, "going", "unknown", "going", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.code << " '" << c.reason << "'");
        auto e = close_code_to_error(c.code, c.reason);
        EXPECT_EQ(e.code, c.want_code);
        EXPECT_EQ(e.message, c.want_message);
        EXPECT_EQ(e.category, c.want_category);
        // A close frame carries only a code and a reason, so there is nothing to put into details.
        EXPECT_FALSE(e.details);
    }
}

// The result is the part of the partial that the committed text does not cover yet: "hello " is a
// full prefix of "hello world", which leaves "world".
TEST(Transcript, PartialText) {
    EXPECT_EQ(build_partial_text("", "hel"), "hel");
    EXPECT_EQ(build_partial_text("hello ", "hello world"), "world");
    // Large overlap without a prefix match: the common head is cut.
    EXPECT_EQ(build_partial_text("hello.", "hello world"), " world");
    // With no common head nothing may be cut, so the whole partial comes back.
    EXPECT_EQ(build_partial_text("abc", "xyz"), "xyz");
    // The é takes two bytes in UTF-8, so the cut must come after six bytes, not five, to leave "
    // wörld" intact.
    EXPECT_EQ(build_partial_text("héllo", "héllo wörld"), " wörld");
}

// The final text is merged into the committed text in place. A final that extends the committed
// text replaces it, one that is already its beginning changes nothing, and an unrelated one is
// appended. A final that is only the tail of the partial brings in the whole partial, as long as
// that fits the committed text.
TEST(Transcript, MergeFinal) {
    struct Case {
        std::string committed, partial, final_text, want;
    };
    const std::vector<Case> cases = {
        {"", "hello big world", "world", "hello big world"},
        {"", "", "abc", "abc"},
        {"abc", "", "abcd", "abcd"},
        {"abcd", "", "ab", "abcd"},
        {"abc", "", "xyz", "abcxyz"},
        {"", "hello", "hello", "hello"},
        // Short tail of a partial that does not match the committed text: appended.
        {"zzzz", "hello big world", "world", "zzzzworld"},
    };
    for (const auto& c : cases) {
        // The merge writes to its first argument, so each row works on a copy and the failure
        // message can still print the original.
        std::string committed = c.committed;
        merge_final_text(committed, c.partial, c.final_text);
        EXPECT_EQ(committed, c.want) << c.committed << " | " << c.partial << " | " << c.final_text;
    }
}

// In each case here the result is one of the two inputs, never a join of both; an empty side loses
// to the other.
TEST(Transcript, ResolveFinal) {
    EXPECT_EQ(resolve_final_text("", "p"), "p");
    EXPECT_EQ(resolve_final_text("c", ""), "c");
    EXPECT_EQ(resolve_final_text("ab", "ab cd"), "ab cd");
    // The second text wins even though it does not begin with the first: "world" is its tail.
    EXPECT_EQ(resolve_final_text("world", "hello big world"), "hello big world");
    EXPECT_EQ(resolve_final_text("abcdef", "abc"), "abcdef");
    // Both second texts are longer than "abcd", but length alone does not decide. "abcX yz" shares
    // three of the four leading bytes and wins; "xyzzy" shares none, so the first text stays.
    EXPECT_EQ(resolve_final_text("abcd", "abcX yz"), "abcX yz");
    EXPECT_EQ(resolve_final_text("abcd", "xyzzy"), "abcd");
}

TEST(Transcript, PolishNormalisation) {
    EXPECT_EQ(normalize_polish_error_code(std::string(" x "), "m"), "x");
    EXPECT_EQ(normalize_polish_error_code(std::string(" "), "m"), "polish_error");
    EXPECT_EQ(normalize_polish_error_code(std::nullopt, "m"), "polish_error");
    // The message overrides a usable code: the known sentence is found even behind the "oops: " in
    // front of it.
    EXPECT_EQ(normalize_polish_error_code(std::string("x"),
                                          "oops: No effective speech content was detected in the transcript."),
              "polish_no_effective_content");
    EXPECT_EQ(normalize_polish_error_category("polish_no_effective_content", std::nullopt), "config");
    // A category that was given wins over the one derived from the code, after trimming. A blank
    // one counts as missing.
    EXPECT_EQ(normalize_polish_error_category("polish_no_effective_content", std::string(" quota ")), "quota");
    EXPECT_EQ(normalize_polish_error_category("x", std::string("  ")), std::nullopt);
}

// A chunk may end in the middle of a UTF-8 character. The buffer returns the complete part and
// puts the held bytes in front of the next push: C3 waits, then A9 completes the é.
TEST(Transcript, PolishBufferHoldsAnIncompleteSequence) {
    PolishStreamBuffer b;
    EXPECT_EQ(b.push("caf\xC3"), "caf");
    EXPECT_EQ(b.push("\xA9 ok"), "\xC3\xA9 ok");
    EXPECT_EQ(b.push(""), "");
    // Two of the three bytes of the euro sign are still incomplete, so nothing comes out until AC
    // arrives.
    EXPECT_EQ(b.push("\xE2\x82"), "");
    EXPECT_EQ(b.push("\xAC"), "\xE2\x82\xAC");
}

// Missing optionals are left out, not written as null. The outer members keep the order code,
// message, category, details, while details is a plain nlohmann::json object, which sorts its
// keys: b, a becomes a, b.
TEST(OnlineAsrError, JsonFormKeepsItsMemberOrder) {
    OnlineAsrError e{"c", "m", std::nullopt, std::nullopt};
    EXPECT_EQ(reply_text(e.to_json()), R"({"code":"c","message":"m"})");
    e.category = "quota";
    e.details = nlohmann::json{{"b", 1}, {"a", 2}};
    EXPECT_EQ(reply_text(e.to_json()), R"({"code":"c","message":"m","category":"quota","details":{"a":2,"b":1}})");
}

TEST(StartFrame, Forms) {
    EXPECT_EQ(build_start_frame("auto", false, false, std::nullopt, std::nullopt, std::nullopt),
              R"({"itn":true,"lang":"auto","punctuate":true,"ready_event":false,"type":"start","voiceUi":"desktop_hud"})");
    EXPECT_EQ(build_start_frame("en", true, true, std::string("s1"), CaretContext{"a", "b"}, std::string("  hud  "), true),
              R"({"codec":"opus","cursorContext":{"after":"b","before":"a"},"itn":true,"lang":"en","packet_ms":20,"punctuate":true,"ready_event":true,"scene_id":"s1","type":"start","voiceUi":"hud","warm":false})");
    // A blank voice name counts as missing and gives desktop_hud, while "  hud  " above is
    // trimmed.
    EXPECT_EQ(build_start_frame("en", false, false, std::nullopt, std::nullopt, std::string("   ")),
              R"({"itn":true,"lang":"en","punctuate":true,"ready_event":false,"type":"start","voiceUi":"desktop_hud"})");
}

// Each refusal changes one argument of the accepted call. A 200 ms frame is ten of the 20 ms
// packets named in the start frame; 30 ms is no whole number of them, and 0 is refused as well.
TEST(StartFrame, OpusOnlyForSupportedFormats) {
    EXPECT_TRUE(opus_uplink_possible(true, 16000, 1, 200));
    EXPECT_FALSE(opus_uplink_possible(false, 16000, 1, 200));
    EXPECT_FALSE(opus_uplink_possible(true, 44100, 1, 200));
    EXPECT_FALSE(opus_uplink_possible(true, 16000, 3, 200));
    EXPECT_FALSE(opus_uplink_possible(true, 16000, 1, 30));
    EXPECT_FALSE(opus_uplink_possible(true, 16000, 1, 0));
}

TEST(StopFrame, Forms) {
    StopChunk stop;
    EXPECT_EQ(build_stop_frame(stop, std::nullopt), R"({"output_mode":"correction","type":"stop"})");
    EXPECT_EQ(build_stop_frame(stop, CaretContext{"x", "y"}),
              R"({"cursorContext":{"after":"y","before":"x"},"output_mode":"correction","type":"stop"})");
    // An identifier of spaces only drops the whole app_context, even with a name and platform
    // present.
    stop.app_context = AppContextPayload{"   ", "n", "p"};
    EXPECT_EQ(build_stop_frame(stop, std::nullopt), R"({"output_mode":"correction","type":"stop"})");
    stop.app_context = AppContextPayload{" com.app ", "", "macos"};
    // Empty values are not treated alike: output_mode and profession are sent as empty strings,
    // while punctuation_mode is left out.
    stop.output_mode = "";
    stop.profession = "";
    stop.punctuation_mode = "";
    stop.target_language = "de";
    stop.skip_polish = true;
    // Selected text of spaces only is left out; reference text with content is sent with its outer
    // spaces.
    stop.context.selected_text = "  ";
    stop.context.reference_text = " ref ";
    stop.context.client_local_date = "2026-01-01";
    stop.context.client_timezone = "Europe/Berlin";
    EXPECT_EQ(build_stop_frame(stop, std::nullopt),
              R"({"app_context":{"identifier":" com.app ","name":"","platform":"macos"},"clientLocalDate":"2026-01-01","clientTimezone":"Europe/Berlin","output_mode":"","profession":"","referenceText":" ref ","skipPolish":true,"targetLanguage":"de","type":"stop"})");
}

TEST(StartInput, ReadsTheRequestBody) {
    auto in = json_in::read<OnlineAsrStartInput>(R"({"sessionToken":"t","wsUrl":"u","voice_ui":"v","language":null})");
    ASSERT_TRUE(in);
    EXPECT_EQ(in->voice_ui, "v");
    EXPECT_FALSE(in->language);
    EXPECT_EQ(in->sample_rate, 16000u);
    EXPECT_EQ(in->frame_ms, 200u);
    EXPECT_FALSE(in->server_ready_timeout_ms);

    auto missing = json_in::read<OnlineAsrStartInput>(R"({"wsUrl":"u"})");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message.find("sessionToken"), std::string::npos);
    // Null is refused here, although the optional language above accepts it.
    EXPECT_FALSE(json_in::read<OnlineAsrStartInput>(R"({"sessionToken":"t","wsUrl":"u","channel":null})"));
    // An array is read by position. Two elements are too few; with three, the remaining members
    // take their defaults.
    EXPECT_FALSE(json_in::read<OnlineAsrStartInput>(R"(["en","t"])"));
    EXPECT_TRUE(json_in::read<OnlineAsrStartInput>(R"(["en","t","u"])"));
}

TEST(StartInput, LanguageAndFrameSize) {
    EXPECT_EQ(normalize_language("EN"), "auto");
    EXPECT_EQ(normalize_language("yue"), "yue");
    EXPECT_EQ(normalize_language("fil"), "fil");
    OnlineAsrStartInput in;
    EXPECT_TRUE(validate_start_input(in));
    in.frame_ms = 0;
    EXPECT_FALSE(validate_start_input(in));
    // The frame length is valid again, so the refusal comes from the pair: 1 ms at 100 Hz is a
    // tenth of a sample.
    in.frame_ms = 1;
    in.sample_rate = 100;
    EXPECT_FALSE(validate_start_input(in));
}

TEST(UpgradeRequest, HeadersInOrderAndSafeForms) {
    auto r = build_upgrade_request("wss://asr.example.com:8443/v1/asr?x=1", "tok");
    ASSERT_TRUE(r);
    std::vector<std::string> names;
    for (const auto& [k, v] : r->headers) names.push_back(k);
    EXPECT_EQ(names, (std::vector<std::string>{"Authorization", "Host", "Connection", "Upgrade", "Sec-WebSocket-Version",
                                               "Sec-WebSocket-Key"}));
    EXPECT_EQ(r->headers[0].second, "Bearer tok");
    // The Host header carries the name without the port 8443.
    EXPECT_EQ(r->headers[1].second, "asr.example.com");

    // No host: the default host setting.
    auto no_host = build_upgrade_request("not a url", "tok");
    ASSERT_TRUE(no_host);
    EXPECT_EQ(no_host->headers[1].second, default_host());

    // Line breaks and other control characters must not reach a header. The null byte is built by
    // count because a literal would end at it.
    for (std::string bad : {std::string("a\nb"), std::string("a\rb"), std::string("a\x7f"), std::string(1, '\0')}) {
        auto e = build_upgrade_request("wss://h/x", bad);
        ASSERT_FALSE(e);
        // The error must not repeat the token.
        EXPECT_EQ(e.error().message().find(bad), std::string::npos);
    }
    // Tab is the one control character that a header value may contain.
    EXPECT_TRUE(build_upgrade_request("wss://h/x", "tab\there"));
    EXPECT_FALSE(build_upgrade_request("ws://asr.example.com/x", "tok"));
    EXPECT_TRUE(build_upgrade_request("ws://127.0.0.2:1/x", "tok"));
    EXPECT_TRUE(build_upgrade_request("ws://[::1]:1/x", "tok"));
    EXPECT_TRUE(build_upgrade_request("ws://LocalHost:1/x", "tok"));
}

// The capacity is 8000 ms divided by the frame length, rounded up: 8000 / 30 = 266.7 gives 267,
// and 10000 ms still gives 1. A length of 0 counts as 1 ms, which avoids a division by zero.
TEST(PreRoll, EightSecondsOfFrames) {
    EXPECT_EQ(pre_roll_capacity(200), 40u);
    EXPECT_EQ(pre_roll_capacity(0), 8000u);
    EXPECT_EQ(pre_roll_capacity(30), 267u);
    EXPECT_EQ(pre_roll_capacity(10000), 1u);
}

}  // namespace
}  // namespace kiv::online_asr
