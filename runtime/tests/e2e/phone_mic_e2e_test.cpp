// Phones and watches as the microphone of the built kiv-runtime. A phone pairs with a code and streams a
// session's audio; a watch pairs through its phone's key, connects, reports availability, follows its
// event feed and uploads a session's audio. Both end up in the archive; idle, disconnected and revoked
// watches lose their connection.
#include <gtest/gtest.h>

#include <thread>

#include "e2e/phone_mic_fixture.hpp"
#include "fakes/phone_client.hpp"

namespace kiv::test {
namespace {

using namespace phone_e2e;

TEST_F(PhoneMicBinary, WatchSessionUploadsOutOfOrderChunksIntoTheArchive) {
    auto w = watch();
    auto connected = w->connect();
    ASSERT_EQ(connected.status, 200) << connected.body;
    auto paired = event_line("phone-mic-paired");
    ASSERT_TRUE(paired);
    EXPECT_EQ((*paired)["kind"], "watch");
    EXPECT_EQ((*paired)["parentDeviceId"], "phone-1");
    EXPECT_EQ((*paired)["key"], proto::b64_encode(w->key()));
    ASSERT_EQ(w->availability(true).status, 200);
    EXPECT_TRUE(event_line("phone-mic-device", 3s, [](const json& e) { return e["available"] == true; }));

    ASSERT_EQ(w->open_stream(), 200);
    w->auto_ack(true);
    auto started = start_session("watch-1");
    std::string capture_id = w->expect_event("capture_request")["captureId"];
    auto reply = started.get();
    ASSERT_EQ(reply.status, 200) << reply.body;
    auto session = json::parse(reply.body);
    const std::string sid = session["sessionId"];
    EXPECT_EQ(session["phoneCaptureId"], capture_id);
    EXPECT_EQ(w->expect_event("session_state")["phase"], "recording");

    // Chunks 1, 2 and 0, each of three 200 ms Opus frames of a tone, the last one marked final.
    auto body = [&](std::uint32_t chunk) {
        std::string out;
        for (std::uint32_t f = 0; f < 3; ++f) out += w->opus_body(chunk * 3 + f);
        return out;
    };
    const std::string c0 = body(0), c1 = body(1), c2 = body(2);
    EXPECT_EQ(w->chunk(capture_id, "1", "0", "opus", "desktop", c1).body, R"({"completed":false,"nextExpectedSeq":0,"ok":true})");
    EXPECT_EQ(w->chunk(capture_id, "2", "1", "opus", "desktop", c2).body, R"({"completed":false,"nextExpectedSeq":0,"ok":true})");
    EXPECT_EQ(w->chunk(capture_id, "0", "0", "opus", "desktop", c0).body, R"({"completed":true,"nextExpectedSeq":3,"ok":true})");
    auto stop_event = event_line("phone-mic-capture-stop");
    ASSERT_TRUE(stop_event);
    EXPECT_EQ((*stop_event)["sessionId"], sid);

    auto stopped = post("/sessions/" + sid + "/stop");
    ASSERT_EQ(stopped.status, 200) << stopped.body;
    EXPECT_EQ(json::parse(stopped.body)["audioActivityDetected"], true);
    EXPECT_EQ(w->expect_event("session_state")["phase"], "transcribing");

    // Nine frames of 200 ms: 1.8 s of the tone.
    auto pcm = archived_audio(sid);
    EXPECT_GT(pcm.size(), 48000u * 17 / 10);
    EXPECT_LT(pcm.size(), 48000u * 21 / 10);
    EXPECT_GT(middle_rms(pcm), 0.1);
}

TEST_F(PhoneMicBinary, PairedPhoneStreamsASessionIntoTheArchive) {
    auto code = post("/phone-mic/pairing");
    ASSERT_EQ(code.status, 200) << code.body;
    PhoneClient phone(listener_port_, fingerprint_);
    auto paired = phone.pair(json::parse(code.body)["code"].get<std::string>());
    auto announced = event_line("phone-mic-paired");
    ASSERT_TRUE(announced);
    EXPECT_EQ((*announced)["key"], paired.key_b64);
    configure(true, json::array({{{"deviceId", paired.device_id}, {"name", "Test Phone"}, {"key", paired.key_b64}}}));
    phone.auto_capture(PhoneClient::Codec::Opus);

    auto reply = start_session(paired.device_id).get();
    ASSERT_EQ(reply.status, 200) << reply.body;
    const std::string sid = json::parse(reply.body)["sessionId"];
    EXPECT_EQ(phone.expect("session_state")["phase"], "recording");
    std::this_thread::sleep_for(1200ms);
    auto stopped = post("/sessions/" + sid + "/stop");
    ASSERT_EQ(stopped.status, 200) << stopped.body;
    EXPECT_EQ(json::parse(stopped.body)["audioActivityDetected"], true);
    EXPECT_EQ(phone.expect("capture_stop")["captureId"], json::parse(reply.body)["phoneCaptureId"]);
    EXPECT_EQ(phone.expect("session_state")["phase"], "transcribing");

    // About as much audio as the phone sent in real time before it answered the stop.
    auto pcm = archived_audio(sid);
    EXPECT_GT(pcm.size(), 48000u);
    EXPECT_LT(pcm.size(), 48000u * 3);
    EXPECT_GT(middle_rms(pcm), 0.1);
}

TEST_F(PhoneMicBinary, IdleWatchTimesOutAndItsSessionIsCancelled) {
    auto w = watch();
    ASSERT_EQ(w->connect().status, 200);
    ASSERT_EQ(w->availability(true).status, 200);
    ASSERT_EQ(w->open_stream(), 200);
    w->auto_ack(true);
    auto started = start_session("watch-1");
    auto reply = started.get();
    ASSERT_EQ(reply.status, 200) << reply.body;
    const std::string sid = json::parse(reply.body)["sessionId"];
    const std::string capture_id = json::parse(reply.body)["phoneCaptureId"];
    ASSERT_EQ(w->chunk(capture_id, "0", "0", "opus", "desktop", w->opus_body(0)).status, 200);

    auto t0 = Clock::now();
    w->go_idle();
    auto lost = event_line("phone-mic-capture-lost", 16s);
    ASSERT_TRUE(lost);
    auto idle_for = Clock::now() - t0;
    EXPECT_GE(idle_for, 11s);
    EXPECT_LT(idle_for, 15s);
    EXPECT_EQ(*lost, (json{{"event", "phone-mic-capture-lost"}, {"captureId", capture_id}, {"deviceId", "watch-1"},
                           {"reason", "timeout"}, {"sessionId", sid}}));
    EXPECT_TRUE(proc_->wait_stderr("[kiv-runtime][phone-mic] device watch-1 disconnected (timeout)", 2s));
    EXPECT_TRUE(proc_->wait_stderr("[kiv-runtime][phone-mic] cancelling session " + sid + ": phone lost", 3s));
    auto stop = post("/sessions/" + sid + "/stop");
    EXPECT_EQ(stop.status, 404) << stop.body;
    auto stale = w->poll(0, 0);
    EXPECT_EQ(stale.status, 401);
    EXPECT_EQ(stale.error(), "unauthorized");
}

TEST_F(PhoneMicBinary, DisconnectAndRevocationEndTheToken) {
    auto w = watch();
    ASSERT_EQ(w->connect().status, 200);
    const std::string first = w->token();
    EXPECT_EQ(w->disconnect().body, R"({"ok":true})");
    auto stale = w->poll(0, 0);
    EXPECT_EQ(stale.status, 401);
    EXPECT_EQ(stale.error(), "unauthorized");
    EXPECT_TRUE(stale.json["serverTime"].is_number_integer());

    ASSERT_EQ(w->connect().status, 200);
    EXPECT_NE(w->token(), first);
    ASSERT_EQ(w->open_stream(), 200);
    configure(false);  // the shell's list no longer holds the parent phone
    EXPECT_EQ(w->expect_event("device_revoked")["seq"], 1);
    auto revoked = w->poll(0, 0);
    EXPECT_EQ(revoked.status, 401);
    EXPECT_EQ(revoked.error(), "device_revoked");
    auto again = w->connect();
    EXPECT_EQ(again.status, 403);
    EXPECT_EQ(again.error(), "device_revoked");
}

TEST_F(PhoneMicBinary, LongPollAnswersAtOnceAndTheStreamKeepsAlive) {
    auto w = watch();
    ASSERT_EQ(w->connect().status, 200);
    ASSERT_EQ(w->availability(true).status, 200);
    EXPECT_EQ(w->poll(0, 0).body, R"({"events":[]})");

    // A waiting poll returns with the capture request as soon as a session asks for one.
    auto started = start_session("watch-1");
    auto t0 = Clock::now();
    auto first = w->poll(0, 20);
    EXPECT_LT(Clock::now() - t0, 3s);
    ASSERT_EQ(first.json["events"].size(), 1u) << first.body;
    EXPECT_EQ(first.json["events"][0]["type"], "capture_request");
    const std::string capture_id = first.json["events"][0]["captureId"];
    EXPECT_EQ(w->ack(capture_id).body, R"({"ok":true})");
    ASSERT_EQ(started.get().status, 200);

    // The session's "recording" arrived between two reads: the next poll answers at once.
    std::this_thread::sleep_for(300ms);
    t0 = Clock::now();
    auto next = w->poll(1, 20);
    EXPECT_LT(Clock::now() - t0, 1s);
    ASSERT_EQ(next.json["events"].size(), 1u) << next.body;
    EXPECT_EQ(next.json["events"][0]["phase"], "recording");

    // The stream replays from its cursor, then pings after 5 s of silence.
    ASSERT_EQ(w->open_stream(1), 200);
    auto item = w->next_stream_item();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->id, "2");
    auto silence = w->wait_ping();
    EXPECT_GE(silence, 4500ms);
    EXPECT_LT(silence, 6500ms);
}

}  // namespace
}  // namespace kiv::test
