// Replies and request bodies of the session routes: member order, float form, readers and aliases.
#include <gtest/gtest.h>

#include "sessions/types.hpp"
#include "support/json_in.hpp"
#include "support/json_out.hpp"

namespace kiv::sessions {
namespace {

// The peak is computed as 0.1f * 4.0f, which is the same float as 0.4f, and must print as 0.4.
// Widening it to double before printing would give 0.4000000059604645. Slots that are not set
// print as 0.0, so whole values keep their decimal part.
TEST(SessionReplies, LevelsUseTheShortestFormOfTheirFloats) {
    SessionLevels l;
    l.levels[0] = 0.4f;
    l.levels[15] = 1.0f;
    l.peak = 0.1f * 4.0f;
    EXPECT_EQ(reply_text(l.to_json()),
              R"({"levels":[0.4,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,1.0],"peak":0.4})");
}

TEST(SessionReplies, TranscriptionResultInDeclarationOrder) {
    TranscriptionResult r;
    r.session_id = "s";
    r.raw_text = r.final_text = "hi";
    r.language = "auto";
    r.latency_ms = 12;
    r.engine = "online-asr";
    r.focus_snapshot = "focus-s";
    r.audio_activity_detected = true;
    // The confidence of 0.95 is not set above, so it is the struct's default. An empty segment
    // list is still written as [], while the unset app context and polish error leave no trace.
    EXPECT_EQ(reply_text(r.to_json()),
              R"({"sessionId":"s","rawText":"hi","finalText":"hi","language":"auto","latencyMs":12,)"
              R"("engine":"online-asr","segments":[],"confidence":0.95,"focusSnapshot":"focus-s",)"
              R"("audioActivityDetected":true})");
    r.app_context = AppContextPayload{"id", "n", "p"};
    r.polish_error = online_asr::OnlineAsrError{"c", "m", std::nullopt, std::nullopt};
    EXPECT_TRUE(reply_text(r.to_json())
                    .ends_with(R"("appContext":{"identifier":"id","name":"n","platform":"p"},)"
                               R"("polishError":{"code":"c","message":"m"}})"));
}

TEST(SessionReplies, ErrorBodiesAreKeySorted) {
    EXPECT_EQ(error_body("timeout", "ASR result timeout"), R"({"error":{"code":"timeout","message":"ASR result timeout"}})");
    // The keys come out in alphabetical order, not in argument order: category precedes code
    // although it is passed third.
    EXPECT_EQ(error_body("c", "m", std::string("auth"), nlohmann::json{{"k", 1}}),
              R"({"error":{"category":"auth","code":"c","details":{"k":1},"message":"m"}})");
}

TEST(SessionReplies, DictationSessionLeavesOutAbsentMembers) {
    DictationSession d{"id", "2026-01-01T00:00:00Z", "default", "m", std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(reply_text(d.to_json()),
              R"({"sessionId":"id","startedAt":"2026-01-01T00:00:00Z","platform":"macos","targetApp":"Unknown App",)"
              R"("audioDeviceId":"default","mode":"m","state":"recording"})");
    // Presence decides, not truth: an optional holding false is still written.
    d.warm_adopted = true;
    d.warm_server_ready = false;
    d.phone_capture_id = "c";
    EXPECT_TRUE(reply_text(d.to_json()).ends_with(R"("warmAdopted":true,"warmServerReady":false,"phoneCaptureId":"c"})"));
}

TEST(SessionRequests, StopInputReadsAliasesArraysAndDefaults) {
    auto a = json_in::read<StopSessionInput>(
        R"({"app_context":{"name":"N"},"punctuation_mode":"p","selected_text":null,"client_timezone":"UTC"})");
    ASSERT_TRUE(a);
    // Members missing from the nested object read as empty strings.
    EXPECT_EQ(a->app_context, (AppContextPayload{"", "N", ""}));
    EXPECT_EQ(a->punctuation_mode, "p");
    EXPECT_FALSE(a->selected_text);
    EXPECT_FALSE(a->skip_polish);
    auto stop = stop_chunk_from(*a);
    // The body names no output mode, so the chunk falls back to "correction".
    EXPECT_EQ(stop.output_mode, "correction");
    EXPECT_EQ(stop.context.client_timezone, "UTC");

    // An array fills members by position, here language, output mode and skip flag, and may stop
    // early.
    auto arr = json_in::read<StopSessionInput>(R"(["de","raw",true])");
    ASSERT_TRUE(arr);
    EXPECT_EQ(arr->language, "de");
    EXPECT_EQ(stop_chunk_from(*arr).output_mode, "raw");
    EXPECT_TRUE(arr->skip_polish);

    // Null is accepted for the optional selected text above, but not for this plain flag.
    EXPECT_FALSE(json_in::read<StopSessionInput>(R"({"skipPolish":null})"));
    // Both spellings name one member, so giving both is refused as a duplicate.
    EXPECT_FALSE(json_in::read<StopSessionInput>(R"({"appContext":{},"app_context":{}})"));
    EXPECT_FALSE(json_in::read<StopSessionInput>(R"([1,2,3,4,5,6,7,8,9,10,11,12])"));
}

TEST(SessionRequests, StartInputNeedsModeAndDevice) {
    EXPECT_FALSE(json_in::read<StartSessionInput>(R"({"mode":"m"})"));
    // Positions three and four accept null, which lets the fifth be reached.
    auto ok = json_in::read<StartSessionInput>(R"(["m","uid:x",null,null,"/tmp/r"])");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->audio_device_id, "uid:x");
    EXPECT_EQ(ok->recordings_dir, "/tmp/r");
}

}  // namespace
}  // namespace kiv::sessions
