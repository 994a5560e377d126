// Phones and watches as the microphone of the built kiv-runtime. A phone pairs with a code and streams a
// session's audio; a watch pairs through its phone's key, connects, reports availability, follows its
// event feed and uploads a session's audio. Both end up in the archive; idle, disconnected and revoked
// watches lose their connection.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
#include <stdexcept>
#include <thread>

#include "e2e/phone_mic_fixture.hpp"
#include "fakes/phone_client.hpp"
#include "harness/sim_socket.hpp"

namespace kiv::test {
namespace {

using namespace phone_e2e;

// Follows a watch from its first connection to the archived recording. The steps build on one
// another: the connection announces the pairing, availability is reported before a session asks
// for the watch, and the event stream is open before the session starts, so the capture request
// can be read from it.
TEST_F(PhoneMicBinary, WatchSessionUploadsOutOfOrderChunksIntoTheArchive) {
    auto w = watch();
    auto connected = w->connect();
    ASSERT_EQ(connected.status, 200) << connected.body;
    auto paired = event_line("phone-mic-paired");
    ASSERT_TRUE(paired);
    EXPECT_EQ((*paired)["kind"], "watch");
    EXPECT_EQ((*paired)["parentDeviceId"], "phone-1");
    // The key on the event line has to equal the key the watch itself holds, in base64; phone-1
    // appears only as the parent.
    EXPECT_EQ((*paired)["key"], device_auth::base64(w->key()));
    ASSERT_EQ(w->availability(true).status, 200);
    EXPECT_TRUE(event_line("phone-mic-device", 3s, [](const json& e) { return e["available"] == true; }));

    ASSERT_EQ(w->open_stream(), 200);
    // Switched on before the session starts. The start waits for an answer to its capture request,
    // so without an acknowledgement the get() below would not bring a 200.
    w->auto_ack(true);
    // The start runs as a future because its reply depends on the watch. The capture request is
    // read from the stream first, and its id is later compared with the phoneCaptureId in the
    // reply.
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
        // Chunk 0 carries frames 0 to 2, chunk 1 frames 3 to 5 and chunk 2 frames 6 to 8, so the
        // tone runs on across chunk borders once the chunks are put in order.
        for (std::uint32_t f = 0; f < 3; ++f) out += w->opus_body(chunk * 3 + f);
        return out;
    };
    // The bodies are built in playing order, which asks for frames 0 to 8 in ascending order
    // although the upload below starts with chunk 1.
    const std::string c0 = body(0), c1 = body(1), c2 = body(2);
    // Chunk 0 is missing, so the next expected number stays 0 even though chunk 1 was accepted.
    // The bodies are compared as exact text, which also fixes the set of fields.
    EXPECT_EQ(w->chunk(capture_id, "1", "0", "opus", "desktop", c1).body, R"({"completed":false,"nextExpectedSeq":0,"ok":true})");
    // The final mark on chunk 2 does not complete the upload while there is a gap before it: the
    // answer still names 0 as the next chunk.
    EXPECT_EQ(w->chunk(capture_id, "2", "1", "opus", "desktop", c2).body, R"({"completed":false,"nextExpectedSeq":0,"ok":true})");
    // Chunk 0 closes the gap. Now 0, 1 and 2 are all there, the next number would be 3, and the
    // final mark seen earlier takes effect.
    EXPECT_EQ(w->chunk(capture_id, "0", "0", "opus", "desktop", c0).body, R"({"completed":true,"nextExpectedSeq":3,"ok":true})");
    // The completed upload ends the capture by itself: this event comes before anyone has asked
    // the session to stop.
    auto stop_event = event_line("phone-mic-capture-stop");
    ASSERT_TRUE(stop_event);
    EXPECT_EQ((*stop_event)["sessionId"], sid);

    auto stopped = post("/sessions/" + sid + "/stop");
    ASSERT_EQ(stopped.status, 200) << stopped.body;
    EXPECT_EQ(json::parse(stopped.body)["audioActivityDetected"], true);
    EXPECT_EQ(w->expect_event("session_state")["phase"], "transcribing");

    // Nine frames of 200 ms: 1.8 s of the tone.
    auto pcm = archived_audio(sid);
    // The limits are 1.7 s and 2.1 s at 48000 samples a second: 81600 and 100800 samples around
    // the nominal 86400. The multiplication has to come first, since 17 / 10 alone is 1 in integer
    // arithmetic.
    EXPECT_GT(pcm.size(), 48000u * 17 / 10);
    EXPECT_LT(pcm.size(), 48000u * 21 / 10);
    // Silence of the right length would pass the two size checks; the level shows that the tone
    // itself arrived.
    EXPECT_GT(middle_rms(pcm), 0.1);
}

// Pairs a phone, lists it in the configuration and records from it in real time. Unlike the watch
// upload, the length of the audio depends on how long the session runs, so its limits are wide.
TEST_F(PhoneMicBinary, PairedPhoneStreamsASessionIntoTheArchive) {
    auto code = post("/phone-mic/pairing");
    ASSERT_EQ(code.status, 200) << code.body;
    PhoneClient phone(listener_port_, fingerprint_);
    auto paired = phone.pair(json::parse(code.body)["code"].get<std::string>());
    auto announced = event_line("phone-mic-paired");
    ASSERT_TRUE(announced);
    // The shell learns the key from this event and the phone from its own reply. Both must be the
    // same, because the shell hands the key back in the configuration below.
    EXPECT_EQ((*announced)["key"], paired.key_b64);
    configure(true, json::array({{{"deviceId", paired.device_id}, {"name", "Test Phone"}, {"key", paired.key_b64}}}));
    // From here on the client answers capture requests and stops by itself, which is why the start
    // below can be awaited directly with get().
    phone.auto_capture(PhoneClient::Codec::Opus);

    auto reply = start_session(paired.device_id).get();
    ASSERT_EQ(reply.status, 200) << reply.body;
    const std::string sid = json::parse(reply.body)["sessionId"];
    EXPECT_EQ(phone.expect("session_state")["phase"], "recording");
    std::this_thread::sleep_for(1200ms);
    auto stopped = post("/sessions/" + sid + "/stop");
    ASSERT_EQ(stopped.status, 200) << stopped.body;
    EXPECT_EQ(json::parse(stopped.body)["audioActivityDetected"], true);
    // The phone hears of the end in this order: first the request to stop its capture, then the
    // session's move to transcribing.
    EXPECT_EQ(phone.expect("capture_stop")["captureId"], json::parse(reply.body)["phoneCaptureId"]);
    EXPECT_EQ(phone.expect("session_state")["phase"], "transcribing");

    // About as much audio as the phone sent in real time before it answered the stop.
    auto pcm = archived_audio(sid);
    // At least 1 s must survive of the 1.2 s waited above. The upper limit of 3 s leaves room for
    // the time the start and stop calls take.
    EXPECT_GT(pcm.size(), 48000u);
    EXPECT_LT(pcm.size(), 48000u * 3);
    EXPECT_GT(middle_rms(pcm), 0.1);
}

// A watch that goes quiet in the middle of an upload loses its connection, and the session that
// was recording from it is cancelled with the reason "timeout".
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
    // The chunk is not marked final, so the capture is still open when the watch falls silent. A
    // completed upload would leave no capture to lose.
    ASSERT_EQ(w->chunk(capture_id, "0", "0", "opus", "desktop", w->opus_body(0)).status, 200);

    // Taken before the watch goes idle, so the measured span includes the whole silence. The
    // accepted range is 11 to 15 s, far longer than the 2.5 to 5 s of a silent phone.
    auto t0 = Clock::now();
    w->go_idle();
    auto idle_for = expect_lost_and_cancelled(sid, capture_id, "watch-1", "timeout", 16s) - t0;
    EXPECT_GE(idle_for, 11s);
    EXPECT_LT(idle_for, 15s);
    EXPECT_TRUE(proc_->wait_stderr("[kiv-runtime][phone-mic] device watch-1 disconnected (timeout)", 2s));
    // The timeout ends the token as well. The error is "unauthorized" and not "device_revoked",
    // because the watch is still permitted to connect again.
    auto stale = w->poll(0, 0);
    EXPECT_EQ(stale.status, 401);
    EXPECT_EQ(stale.error(), "unauthorized");
}

// Sets the two ways a token ends side by side. After a disconnect the watch may connect again and
// gets a new token; after a revocation its token and any new attempt are both answered with
// "device_revoked".
TEST_F(PhoneMicBinary, DisconnectAndRevocationEndTheToken) {
    auto w = watch();
    ASSERT_EQ(w->connect().status, 200);
    const std::string first = w->token();
    EXPECT_EQ(w->disconnect().body, R"({"ok":true})");
    auto stale = w->poll(0, 0);
    EXPECT_EQ(stale.status, 401);
    EXPECT_EQ(stale.error(), "unauthorized");
    // Even a refused request reports the server's time.
    EXPECT_TRUE(stale.json["serverTime"].is_number_integer());

    ASSERT_EQ(w->connect().status, 200);
    // A new connection must not revive the old token, so the two are compared.
    EXPECT_NE(w->token(), first);
    ASSERT_EQ(w->open_stream(), 200);
    configure(false);  // the shell's list no longer holds the parent phone
    // Nothing else has been put into this watch's feed, so the revocation carries sequence number
    // 1.
    EXPECT_EQ(w->expect_event("device_revoked")["seq"], 1);
    auto revoked = w->poll(0, 0);
    EXPECT_EQ(revoked.status, 401);
    EXPECT_EQ(revoked.error(), "device_revoked");
    // A revoked watch is refused with 403 when it connects, while its old token above got 401.
    auto again = w->connect();
    EXPECT_EQ(again.status, 403);
    EXPECT_EQ(again.error(), "device_revoked");
}

// Reads one event feed in both ways, by long poll and by stream. Both take the number of the last
// event already seen as their cursor, so event 1 is the capture request and event 2 the
// "recording" state.
TEST_F(PhoneMicBinary, LongPollAnswersAtOnceAndTheStreamKeepsAlive) {
    auto w = watch();
    ASSERT_EQ(w->connect().status, 200);
    ASSERT_EQ(w->availability(true).status, 200);
    // A wait of 0 returns an empty list at once instead of holding the request open.
    EXPECT_EQ(w->poll(0, 0).body, R"({"events":[]})");

    // A waiting poll returns with the capture request as soon as a session asks for one.
    auto started = start_session("watch-1");
    auto t0 = Clock::now();
    auto first = w->poll(0, 20);
    // The poll was allowed to wait 20 s. Returning within 3 s shows that the event ended the wait
    // and not its expiry.
    EXPECT_LT(Clock::now() - t0, 3s);
    ASSERT_EQ(first.json["events"].size(), 1u) << first.body;
    EXPECT_EQ(first.json["events"][0]["type"], "capture_request");
    const std::string capture_id = first.json["events"][0]["captureId"];
    // No automatic acknowledgement is switched on here, so the capture is acknowledged by hand. It
    // must happen before started.get(), which waits for a reply that depends on it.
    EXPECT_EQ(w->ack(capture_id).body, R"({"ok":true})");
    ASSERT_EQ(started.get().status, 200);

    // The session's "recording" arrived between two reads: the next poll answers at once.
    std::this_thread::sleep_for(300ms);
    t0 = Clock::now();
    // Cursor 1 leaves out the capture request already read, so exactly one event, number 2, comes
    // back.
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
    // The range from 4.5 to 6.5 s allows for timer and scheduling delay around the 5 s.
    EXPECT_GE(silence, 4500ms);
    EXPECT_LT(silence, 6500ms);
}

// --- Phones ---

// The phone's messages in arrival order until `type` (included); throws when it does not come.
std::vector<json> messages_until(PhoneClient& phone, const std::string& type) {
    // Keeping the messages that came earlier lets the caller check what precedes the awaited one,
    // and not merely that it arrives.
    std::vector<json> seen;
    for (;;) {
        auto m = phone.next_message();
        if (!m) throw std::runtime_error("no \"" + type + "\" message");
        seen.push_back(*m);
        // A message without a "type" reads as an empty string here and is collected like the
        // others.
        if (m->value("type", "") == type) return seen;
    }
}

std::string lower_with_blanks(const std::string& code) {
    // Imitates a code typed by hand: "ABCD2345" becomes two blanks, "abcd2345", a blank and a tab.
    // Pairing has to accept it all the same.
    std::string typed = "  " + code + " \t";
    // std::tolower is undefined for negative values other than EOF, and char may be signed, hence
    // the cast to unsigned char first.
    for (auto& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return typed;
}

// Adds the steps that the phone tests share: asking for a pairing code, pairing and listing a
// phone, and collecting the answers to a refused pairing.
class PhoneBinary : public PhoneMicBinary {
protected:
    std::string pairing_code(std::optional<int> ttl = std::nullopt) {
        // Without a time to live the request has no body at all, so the runtime's own default
        // applies.
        auto r = ttl ? post("/phone-mic/pairing", json{{"ttlSeconds", *ttl}}.dump()) : post("/phone-mic/pairing");
        // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
        // function that returns a string.
        EXPECT_EQ(r.status, 200) << r.body;
        return json::parse(r.body, nullptr, false).value("code", "");
    }
    // Pairs a new phone and lists it in the shell's configuration next to phone-1.
    PhoneClient::Paired pair_and_list(PhoneClient& phone) {
        // Pairing comes first: the device id and key that the configuration needs exist only once
        // the phone is paired.
        auto p = phone.pair(pairing_code());
        configure(true, json::array({{{"deviceId", p.device_id}, {"name", "Test Phone"}, {"key", p.key_b64}}}));
        return p;
    }
    // Sends "pair" with `code` on a fresh connection: the error code and the close code it gets.
    std::pair<std::string, std::optional<std::uint16_t>> refused_pair(const std::string& code) {
        PhoneClient c(listener_port_, fingerprint_);
        // The greeting is read before the code is sent, so a failure to connect or to be greeted
        // shows up here and not as a wrong pairing answer.
        c.hello();
        c.send_json(json{{"type", "pair"}, {"code", code}});
        auto err = c.expect("error");
        // The error message is read before the close is awaited, matching the order in which the
        // runtime sends them.
        return {err.value("code", ""), c.wait_closed()};
    }
    // Lies below the test's own home directory, so the recordings found there belong to this
    // runtime.
    std::string archive_dir() const { return home_.path() + "/Library/Application Support/kiv/recordings"; }
};

TEST_F(PhoneBinary, EnabledListenerIsAdvertisedAndKeepsItsIdentity) {
    EXPECT_EQ(fingerprint_.size(), 64u);
    // The fingerprint is 64 lowercase hexadecimal digits; clients pin the certificate by this
    // text.
    EXPECT_EQ(fingerprint_.find_first_not_of("0123456789abcdef"), std::string::npos) << fingerprint_;
    struct stat st {};
    ASSERT_EQ(::stat((home_.path() + "/state/phone-mic-key.pem").c_str(), &st), 0);
    // The mask drops the file type bits of st_mode. What remains must be read and write for the
    // owner and nothing for anyone else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    SimSocket sim(home_.path() + "/sim.sock");
    auto regs = sim.call({{"op", "discovery_registrations"}})["registrations"];
    ASSERT_EQ(regs.size(), 1u) << regs.dump();
    EXPECT_EQ(regs[0]["type"], "_kiv-mic._tcp");
    EXPECT_EQ(regs[0]["port"], listener_port_);
    // The advertisement carries the first 16 of the 64 fingerprint digits. The comparison covers
    // the whole record, so an additional entry would fail it too.
    EXPECT_EQ(regs[0]["txt"], (json{{"v", "1"}, {"id", "desk-1"}, {"fp", fingerprint_.substr(0, 16)}}));
    auto started = event_line("phone-mic-listener");
    ASSERT_TRUE(started);
    EXPECT_EQ((*started)["port"], listener_port_);

    // A client pinning another certificate is refused; the listener goes on serving.
    EXPECT_TRUE(phone_connect_fails(listener_port_, std::string(64, '0')));
    // Stopped and started again, the listener presents the same identity, and the key file is still private.
    auto off = post("/phone-mic/config", json{{"enabled", false}, {"devices", json::array()}}.dump());
    ASSERT_EQ(off.status, 200) << off.body;
    EXPECT_EQ(json::parse(off.body)["listening"], false);
    // Stopping the listener also withdraws its advertisement, so phones do not find a service that
    // no longer answers.
    EXPECT_TRUE(sim.call({{"op", "discovery_registrations"}})["registrations"].empty());
    auto on = configure(true);
    ASSERT_EQ(on["listening"], true) << on.dump();
    EXPECT_EQ(on["fingerprint"], fingerprint_);
    // Checked again because the restart reads or handles the key file once more and must not
    // loosen its permissions.
    ASSERT_EQ(::stat((home_.path() + "/state/phone-mic-key.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The port comes from the new report, since a restarted listener need not get its former port
    // back; the fingerprint is the old one on purpose.
    PhoneClient phone(on["port"], fingerprint_);
    EXPECT_EQ(phone.hello()["desktopId"], "desk-1");
}

// The life of one paired phone, told in order because each stage needs the one before: pairing
// yields the id and key, listing makes them usable, a second connection replaces the first, and
// removal from the list revokes the phone.
TEST_F(PhoneBinary, PairAuthenticateReplaceAndRevoke) {
    const std::string code = pairing_code();
    ASSERT_EQ(code.size(), 8u);
    PhoneClient phone(listener_port_, fingerprint_);
    EXPECT_EQ(phone.hello()["desktopName"], "Desk");
    EXPECT_EQ(phone.hello()["v"], 1);
    phone.send_json(json{{"type", "pair"}, {"code", lower_with_blanks(code)}, {"deviceName", "Pocket"},
                         {"deviceModel", "iPhone15,2"}, {"v", 1}});
    auto seen = messages_until(phone, "ready");
    // Two messages in total means nothing came between sending the code and "ready" except
    // "paired".
    ASSERT_EQ(seen.size(), 2u) << "\"paired\" comes right before \"ready\"";
    ASSERT_EQ(seen[0]["type"], "paired");
    const std::string device_id = seen[0]["deviceId"], key = seen[0]["deviceKey"];
    EXPECT_EQ(seen[1]["deviceName"], "Pocket");
    EXPECT_EQ(seen[1]["revokedWatchIds"], json::array());

    auto announced = event_line("phone-mic-paired");
    ASSERT_TRUE(announced);
    // The whole object is compared, so a missing or an additional field fails as much as a wrong
    // value.
    EXPECT_EQ(*announced, (json{{"event", "phone-mic-paired"}, {"deviceId", device_id}, {"kind", "phone"},
                                {"name", "Pocket"}, {"model", "iPhone15,2"}, {"key", key}}));
    EXPECT_TRUE(proc_->wait_stderr("[kiv-runtime][phone-mic] paired device " + device_id + " (iPhone15,2)", 2s));
    EXPECT_TRUE(proc_->wait_stderr("[kiv-runtime][phone-mic] device " + device_id + " ready from 127.0.0.1", 2s));

    // The code paired one phone; it pairs no other.
    EXPECT_EQ(refused_pair(code), std::make_pair(std::string("pair_code_invalid"), std::optional<std::uint16_t>(4401)));

    // Listed by the shell, the phone authenticates on a new connection, which replaces the older one.
    configure(true, json::array({{{"deviceId", device_id}, {"name", "Test Phone"}, {"key", key}}}));
    PhoneClient second(listener_port_, fingerprint_);
    // Every connection tested here gets a nonce of its own; the forged login further down relies
    // on the two being different.
    EXPECT_NE(second.hello()["nonce"], phone.hello()["nonce"]);
    // The name now comes from the shell's list. At pairing the phone called itself "Pocket".
    EXPECT_EQ(second.auth(device_id, key)["deviceName"], "Test Phone");
    // The older connection is first told why and then closed with 4409, so the phone can tell
    // being replaced from being revoked.
    EXPECT_EQ(phone.expect("error")["code"], "replaced");
    EXPECT_EQ(phone.wait_closed(), std::optional<std::uint16_t>(4409));
    auto status = json::parse(http_->request("GET", "/phone-mic/status", {{"Authorization", std::string("Bearer ") + kToken}}).body);
    bool connected = false;
    for (const auto& d : status["devices"])
        if (d["deviceId"] == device_id) connected = d["connected"] == true;
    EXPECT_TRUE(connected) << status.dump();

    // Authenticating twice changes nothing: the second "auth" is a bad message and the connection stays.
    second.send_auth(device_id, key);
    EXPECT_EQ(second.expect("error")["code"], "bad_message");
    // Sent after the rejected "auth" to show that the connection still works: the runtime passes
    // the change on to the shell.
    second.send_json(json{{"type", "availability"}, {"available", false}, {"reason", "call"}});
    EXPECT_TRUE(event_line("phone-mic-device", 3s, [&](const json& e) {
        return e["deviceId"] == device_id && e["connected"] == true && e["available"] == false;
    }));
    EXPECT_FALSE(second.is_closed());

    // A MAC over another nonce is refused.
    {
        PhoneClient forged(listener_port_, fingerprint_);
        auto raw = device_auth::unbase64(key);
        ASSERT_TRUE(raw);
        forged.hello();
        // Key and device id are right and the nonce alone is foreign, taken from the first
        // connection. The refusal therefore shows that an answer recorded on one connection cannot
        // be used on another.
        forged.send_json(json{{"type", "auth"}, {"deviceId", device_id},
                              {"mac", device_auth::mac(*raw, phone.hello()["nonce"].get<std::string>(), device_id)}});
        EXPECT_EQ(forged.expect("error")["code"], "auth_failed");
        EXPECT_EQ(forged.wait_closed(), std::optional<std::uint16_t>(4401));
    }

    // Dropped from the shell's list: the live connection is revoked, and so is the next attempt.
    configure(true);
    EXPECT_EQ(second.expect("error")["code"], "device_revoked");
    EXPECT_EQ(second.wait_closed(), std::optional<std::uint16_t>(4403));
    PhoneClient again(listener_port_, fingerprint_);
    // The key would still be correct, yet the answer is "device_revoked" and 4403, not the
    // "auth_failed" and 4401 of a wrong MAC.
    again.send_auth(device_id, key);
    EXPECT_EQ(again.expect("error")["code"], "device_revoked");
    EXPECT_EQ(again.wait_closed(), std::optional<std::uint16_t>(4403));

    // The key went to the phone and to the shell's event line, nowhere else.
    EXPECT_EQ(proc_->stderr_text().find(key), std::string::npos);
}

// Counts failed pairings up to the block. The calls to refused_pair are numbers 1 to 5, so adding
// or removing one moves the point at which the address is blocked.
TEST_F(PhoneBinary, WrongAndExpiredCodesThenTheAddressIsBlocked) {
    EXPECT_EQ(refused_pair("ZZZZZZZZ"), std::make_pair(std::string("pair_code_invalid"), std::optional<std::uint16_t>(4401)));
    const std::string short_lived = pairing_code(0);  // a time to live of 0 lasts one second
    // Passes the one-second life of the code by 100 ms.
    std::this_thread::sleep_for(1100ms);
    EXPECT_EQ(refused_pair(short_lived), std::make_pair(std::string("pair_code_expired"), std::optional<std::uint16_t>(4401)));
    // The same code a second time: reporting it as expired also used it up, so it is now simply
    // unknown. This is failure number 3.
    EXPECT_EQ(refused_pair(short_lived), std::make_pair(std::string("pair_code_invalid"), std::optional<std::uint16_t>(4401)));
    EXPECT_EQ(refused_pair("ZZZZZZZZ").first, "pair_code_invalid");

    // The fifth failure within a minute still gets its own answer, and blocks the address.
    const std::string good = pairing_code();
    EXPECT_EQ(refused_pair("ZZZZZZZZ").first, "pair_code_invalid");
    PhoneClient blocked(listener_port_, fingerprint_);
    // Reads whatever comes first instead of asking for the greeting, because a blocked address
    // gets the error in its place.
    auto first = blocked.next_message();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, (json{{"code", "rate_limited"}, {"type", "error"}})) << "no hello for a blocked address";
    EXPECT_EQ(blocked.wait_closed(), std::optional<std::uint16_t>(4429));

    // The block is the address's alone: a phone elsewhere on the network pairs with the code meanwhile.
    PhoneClient elsewhere(listener_port_, fingerprint_, "/v1/mic", "127.0.0.2");
    EXPECT_FALSE(elsewhere.pair(good).device_id.empty());
    // A successful pairing elsewhere does not lift the block.
    PhoneClient still_blocked(listener_port_, fingerprint_);
    EXPECT_EQ(still_blocked.wait_closed(), std::optional<std::uint16_t>(4429));
}

// Stops the listener with two connections in different states, one authenticated and one merely
// greeted. Both must be closed with 1001.
TEST_F(PhoneBinary, ListenerStopClosesPhonesWithGoingAway) {
    PhoneClient phone(listener_port_, fingerprint_);
    auto p = pair_and_list(phone);
    PhoneClient greeting(listener_port_, fingerprint_);
    greeting.hello();  // still waiting for its first message
    // The shell keeps listing the phone; only the listener goes.
    auto off = post("/phone-mic/config",
                    json{{"enabled", false}, {"devices", {{{"deviceId", p.device_id}, {"key", p.key_b64}}}}}.dump());
    ASSERT_EQ(off.status, 200) << off.body;
    // The code is 1001, going away, and not the 4403 of a revocation, because the phone is still
    // in the list sent with the stop.
    EXPECT_EQ(phone.wait_closed(), std::optional<std::uint16_t>(1001));
    EXPECT_EQ(greeting.wait_closed(), std::optional<std::uint16_t>(1001));
    EXPECT_TRUE(event_line("phone-mic-listener", 3s, [](const json& e) { return e["listening"] == false; }));
    EXPECT_TRUE(proc_->wait_stderr("[kiv-runtime][phone-mic] listener on port " + std::to_string(listener_port_) + " stopped", 2s));
    SimSocket sim(home_.path() + "/sim.sock");
    EXPECT_TRUE(sim.call({{"op", "discovery_registrations"}})["registrations"].empty());
    // A code would be of no use while nothing listens, so the request is refused with 409.
    auto pairing = post("/phone-mic/pairing");
    EXPECT_EQ(pairing.status, 409);
    EXPECT_EQ(pairing.body, R"({"error":"not_listening"})");
}

// The counterpart of the idle watch for a phone: the connection stays open but carries nothing
// more, and the runtime has to notice by time alone.
TEST_F(PhoneBinary, SilentPhoneTimesOutAndItsSessionIsCancelled) {
    PhoneClient phone(listener_port_, fingerprint_);
    auto p = pair_and_list(phone);
    phone.auto_capture(PhoneClient::Codec::Pcm);
    auto reply = start_session(p.device_id).get();
    ASSERT_EQ(reply.status, 200) << reply.body;
    const std::string sid = json::parse(reply.body)["sessionId"];
    const std::string capture_id = json::parse(reply.body)["phoneCaptureId"];
    // Lets the capture stream for a moment, so the silence begins in the middle of a recording.
    std::this_thread::sleep_for(500ms);

    auto t0 = Clock::now();
    phone.go_silent();
    auto silent_for = expect_lost_and_cancelled(sid, capture_id, p.device_id, "timeout", 8s) - t0;
    // The loss is expected after 2.5 to 5 s, inside the 8 s allowed for waiting.
    EXPECT_GE(silent_for, 2500ms);
    EXPECT_LT(silent_for, 5s);
    EXPECT_TRUE(proc_->wait_stderr("[kiv-runtime][phone-mic] device " + p.device_id + " disconnected (timeout)", 2s));
    EXPECT_TRUE(event_line("phone-mic-device", 3s, [&](const json& e) {
        return e["deviceId"] == p.device_id && e["connected"] == false;
    }));
}

// A first session that ran to its end must not affect how the second one is treated: losing the
// phone cancels the second and leaves the first recording in place.
TEST_F(PhoneBinary, PhoneDroppingDuringASecondSessionCancelsThatSession) {
    PhoneClient phone(listener_port_, fingerprint_);
    auto p = pair_and_list(phone);
    phone.auto_capture(PhoneClient::Codec::Opus);

    // A first session runs to its end.
    auto first = start_session(p.device_id).get();
    ASSERT_EQ(first.status, 200) << first.body;
    const std::string sid1 = json::parse(first.body)["sessionId"];
    std::this_thread::sleep_for(700ms);
    ASSERT_EQ(post("/sessions/" + sid1 + "/stop").status, 200);
    // The shell reports the outcome of the first session, and "delivered" confirms that the phone
    // was there to receive it.
    auto done = post("/phone-mic/session-state",
                     json{{"captureId", json::parse(first.body)["phoneCaptureId"]}, {"phase", "done"}}.dump());
    EXPECT_EQ(done.body, R"({"delivered":true,"ok":true})");

    // The second one loses its phone while streaming.
    auto second = start_session(p.device_id).get();
    ASSERT_EQ(second.status, 200) << second.body;
    const std::string sid2 = json::parse(second.body)["sessionId"];
    const std::string capture2 = json::parse(second.body)["phoneCaptureId"];
    // State messages of the first session may still be queued in front, such as "transcribing" and
    // "done". They are skipped by their capture id until the second session's first state comes.
    for (;;) {
        auto state = phone.expect("session_state");
        if (state["captureId"] == capture2) {
            EXPECT_EQ(state["phase"], "recording");
            break;
        }
    }
    const auto frames_before = phone.frames_sent();
    std::this_thread::sleep_for(600ms);
    // At 200 ms a frame, 600 ms make three frames; two are enough, which leaves room for one that
    // is late.
    EXPECT_GE(phone.frames_sent(), frames_before + 2) << "the second capture streams";
    phone.vanish();
    // The reason is "disconnected" here, as the connection itself ends, where a phone that falls
    // silent gives "timeout".
    expect_lost_and_cancelled(sid2, capture2, p.device_id, "disconnected", 5s);

    // Nothing about the second capture precedes its loss on standard output, and the cancelled session
    // leaves no recording behind while the first one's stands.
    std::this_thread::sleep_for(300ms);
    proc_->next_stdout_line(100ms);
    bool lost_seen = false;
    for (const auto& l : proc_->stdout_lines()) {
        // Parsing without exceptions: a line that is not JSON gives a discarded value, fails
        // is_object() and is passed over.
        auto e = json::parse(l, nullptr, false);
        if (!e.is_object() || e.value("captureId", "") != capture2) continue;
        if (e["event"] == "phone-mic-capture-lost") {
            lost_seen = true;
        } else {
            // Lines about the second capture are acceptable after its loss. One found earlier
            // means the shell heard something else about it first.
            EXPECT_TRUE(lost_seen) << "before the loss: " << l;
        }
    }
    EXPECT_TRUE(fs::exists(fs::path(archive_dir()) / (sid1 + ".ogg")));
    // rfind with position 0 matches only at the start of the name, so a leftover of the second
    // session is found whatever its extension.
    for (const auto& f : fs::directory_iterator(archive_dir()))
        EXPECT_EQ(f.path().filename().string().rfind(sid2, 0), std::string::npos) << f.path();
}

// The same disappearance as in a cancelled session, but after the stop was requested. Then it
// counts as the end of the capture: the session succeeds with the audio that had arrived.
TEST_F(PhoneBinary, PhoneLostWhileItsCaptureStopsKeepsTheAudioReceived) {
    PhoneClient phone(listener_port_, fingerprint_);
    auto p = pair_and_list(phone);
    // Kept as a future because the phone answers by hand here. Calling get() at once would wait
    // for a "start" that has not been sent yet.
    auto started = start_session(p.device_id);
    const std::string capture_id = phone.expect("capture_request")["captureId"];
    phone.send_json(json{{"type", "start"}, {"captureId", capture_id}, {"codec", "opus"}});
    auto reply = started.get();
    ASSERT_EQ(reply.status, 200) << reply.body;
    const std::string sid = json::parse(reply.body)["sessionId"];
    for (std::uint32_t i = 0; i < 5; ++i) {  // one second of the tone, sent at once
        phone.send_binary(phone.opus_frame(i));
    }
    // Gives the five frames time to reach the runtime before the stop, since the length check
    // below expects them in the recording.
    std::this_thread::sleep_for(400ms);

    // The phone is asked to stop and disappears instead of answering.
    auto port = proc_->port();
    auto stopping = std::async(std::launch::async, [port, sid] {
        HttpClient c(port, "127.0.0.1", 30s);
        return c.request("POST", "/sessions/" + sid + "/stop", {{"Authorization", std::string("Bearer ") + kToken}});
    });
    EXPECT_EQ(phone.expect("capture_stop")["captureId"], capture_id);
    phone.vanish();
    auto stopped = stopping.get();
    ASSERT_EQ(stopped.status, 200) << stopped.body;
    EXPECT_EQ(json::parse(stopped.body)["audioActivityDetected"], true);
    // No loss may be announced and no cancellation logged, since the stop was already under way.
    EXPECT_FALSE(event_line("phone-mic-capture-lost", 500ms));
    EXPECT_FALSE(proc_->wait_stderr("cancelling session " + sid, 200ms));

    auto pcm = archived_audio(sid);
    // One second was sent; 0.9 to 1.2 s are accepted, that is 43200 to 57600 samples.
    EXPECT_GT(pcm.size(), 48000u * 9 / 10);
    EXPECT_LT(pcm.size(), 48000u * 12 / 10);
    EXPECT_GT(middle_rms(pcm), 0.1);
}

// Runs one phone through the possible answers to a capture request and compares the text that the
// session's start returns. The connection is reused, so each refusal must also leave the phone
// ready for the next request.
TEST_F(PhoneBinary, ThePhonesAnswerToACaptureRequestIsTheSessionStartsAnswer) {
    PhoneClient phone(listener_port_, fingerprint_);
    auto p = pair_and_list(phone);
    // The texts depend on the code or reason: "overheated" is not among the codes with an answer
    // of their own and becomes "phone_unavailable", while a cancel without a reason becomes
    // "phone_cancelled".
    struct Case {
        json answer;  // sent with the request's capture id; null sends nothing
        std::string body;
    } cases[] = {
        {{{"type", "capture_error"}, {"code", "mic_denied"}}, "phone_mic_denied"},
        {{{"type", "capture_error"}, {"code", "busy"}}, "phone_busy"},
        {{{"type", "capture_error"}, {"code", "overheated"}}, "phone_unavailable"},
        {{{"type", "cancel"}}, "phone_cancelled"},
        {{{"type", "cancel"}, {"reason", "hidden"}}, "phone_stopped"},
        {{{"type", "cancel"}, {"reason", "unavailable"}}, "phone_unavailable"},
        {nullptr, "phone_unavailable"},  // no answer within 2 s
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.dump());
        auto t0 = Clock::now();
        auto started = start_session(p.device_id);
        const std::string capture_id = phone.expect("capture_request")["captureId"];
        if (!c.answer.is_null()) {
            // The capture id is known only once the request has arrived, so it is added to a copy
            // and the table stays as it is.
            json answer = c.answer;
            answer["captureId"] = capture_id;
            phone.send_json(answer);
        }
        auto reply = started.get();
        EXPECT_EQ(reply.status, 409);
        EXPECT_EQ(reply.body, c.body);
        if (c.answer.is_null()) {
            // 100 ms less than the 2 s wait, for inexact timing. The runtime then withdraws the
            // request, so the phone does not begin a capture nobody wants.
            EXPECT_GE(Clock::now() - t0, 1900ms);
            EXPECT_EQ(phone.expect("capture_cancel")["captureId"], capture_id);
        }
    }

    // A malformed start is refused to the phone; a valid one then starts the session.
    auto started = start_session(p.device_id);
    const std::string capture_id = phone.expect("capture_request")["captureId"];
    // The codec name is case-sensitive: "OPUS" is refused where "opus" is accepted.
    phone.send_json(json{{"type", "start"}, {"captureId", capture_id}, {"codec", "OPUS"}});
    EXPECT_EQ(phone.expect("capture_error"), (json{{"captureId", capture_id}, {"code", "start_failed"}, {"type", "capture_error"}}));
    // Sent for the same capture id while the session's start is still pending; the refusal before
    // it did not end the request. The sample rate is given as text and is accepted in that form.
    phone.send_json(json{{"type", "start"}, {"captureId", capture_id}, {"codec", "pcm_s16le"}, {"sampleRate", "16000"}});
    auto reply = started.get();
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(json::parse(reply.body)["phoneCaptureId"], capture_id);
}

// Reverses the usual order: the phone starts capturing under an id of its own, and a session takes
// that capture over later by naming the id.
TEST_F(PhoneBinary, PhoneStartedCaptureIsAdoptedByASession) {
    PhoneClient phone(listener_port_, fingerprint_);
    auto p = pair_and_list(phone);
    phone.send_json(json{{"type", "start"}, {"captureId", "cap-own"}, {"codec", "opus"}});
    auto announced = event_line("phone-mic-capture-start");
    ASSERT_TRUE(announced);
    EXPECT_EQ(*announced, (json{{"event", "phone-mic-capture-start"}, {"captureId", "cap-own"}, {"deviceId", p.device_id}}));
    // Audio sent before the session adopts the capture waits for it.
    for (std::uint32_t i = 0; i < 3; ++i) phone.send_binary(phone.opus_frame(i));
    // The first two bytes, 0 and 3, give the length of the three that follow, which makes the five
    // bytes named in the log line. Sent after frames 0 to 2, it takes the fourth place.
    phone.send_binary({0, 3, 0xff, 0xfe, 0xfd});  // one length-prefixed packet that no decoder accepts
    std::this_thread::sleep_for(300ms);

    // Names both the phone and its capture. With an id given, the session adopts the running
    // capture, and the phone hears "started" instead of a capture request.
    auto reply = post("/sessions/start", json{{"mode", "dictation"}, {"audioDeviceId", "phone:" + p.device_id},
                                              {"phoneCaptureId", "cap-own"}}.dump());
    ASSERT_EQ(reply.status, 200) << reply.body;
    const std::string sid = json::parse(reply.body)["sessionId"];
    EXPECT_EQ(json::parse(reply.body)["phoneCaptureId"], "cap-own");
    EXPECT_EQ(phone.expect("started")["captureId"], "cap-own");
    EXPECT_TRUE(proc_->wait_stderr("[kiv-runtime][phone-mic] capture cap-own: undecodable Opus frame (5 bytes), using silence", 2s));
    for (std::uint32_t i = 3; i < 5; ++i) phone.send_binary(phone.opus_frame(i));
    // An error reported by the phone is logged and nothing more; the capture goes on, as the
    // successful stop below shows.
    phone.send_json(json{{"type", "error"}, {"code", "low_battery"}});
    EXPECT_TRUE(proc_->wait_stderr("[kiv-runtime][phone-mic] device " + p.device_id + " reported error low_battery", 2s));

    // The phone ends the capture itself; the session's stop then finds it stopped.
    phone.send_json(json{{"type", "stop"}, {"captureId", "cap-own"}});
    auto stop_event = event_line("phone-mic-capture-stop");
    ASSERT_TRUE(stop_event);
    EXPECT_EQ((*stop_event)["sessionId"], sid);
    auto stopped = post("/sessions/" + sid + "/stop");
    ASSERT_EQ(stopped.status, 200) << stopped.body;
    // Five frames of the tone and one of silence in their order: 1.2 s.
    auto pcm = archived_audio(sid);
    // Six frames of 200 ms make 1.2 s; 1.1 to 1.4 s are accepted.
    EXPECT_GT(pcm.size(), 48000u * 11 / 10);
    EXPECT_LT(pcm.size(), 48000u * 14 / 10);
    double silent = 0;
    // The fourth frame covers 0.6 to 0.8 s. Leaving out 20 ms at either edge, the loop sums
    // samples 29760 to 37439, 7680 in all, so a sum below 1.0 means an RMS under about 0.011. The
    // size check guards against a shorter recording.
    for (std::size_t i = 48000 * 62 / 100; i < 48000 * 78 / 100 && i < pcm.size(); ++i) silent += pcm[i] * pcm[i];
    EXPECT_LT(silent, 1.0) << "the undecodable frame is the fourth 200 ms";
    // A lower threshold than the 0.1 used for unbroken tones, because the silent frame lies near
    // the middle.
    EXPECT_GT(middle_rms(pcm), 0.05);

    // A capture the phone cancels before any session adopts it is announced with the phone's reason.
    phone.send_json(json{{"type", "start"}, {"captureId", "cap-two"}, {"codec", "pcm_s16le"}});
    // Waits until the capture has been announced, so the cancel that follows refers to one the
    // shell already knows.
    ASSERT_TRUE(event_line("phone-mic-capture-start", 3s, [](const json& e) { return e["captureId"] == "cap-two"; }));
    phone.send_json(json{{"type", "cancel"}, {"captureId", "cap-two"}, {"reason", "user"}});
    auto cancelled = event_line("phone-mic-capture-cancel");
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(*cancelled, (json{{"event", "phone-mic-capture-cancel"}, {"captureId", "cap-two"}, {"deviceId", p.device_id},
                                {"reason", "user"}}));
}

class PhoneShutdown : public PhoneBinary {
protected:
    // Set in the constructor because GoogleTest runs it before SetUp, so the setting is in place
    // when the runtime is started.
    PhoneShutdown() { parent_watch_ = true; }
};

TEST_F(PhoneShutdown, ClosesPhonesAndStopsTheListener) {
    PhoneClient phone(listener_port_, fingerprint_);
    pair_and_list(phone);
    // The end of standard input is the signal to shut down. The runtime must then close its
    // phones, stop the listener and exit with code 0 within 10 s.
    proc_->close_stdin();
    EXPECT_EQ(phone.wait_closed(), std::optional<std::uint16_t>(1001));
    EXPECT_EQ(proc_->wait_exit(10s), std::optional<int>(0)) << proc_->stderr_text();
    EXPECT_NE(proc_->stderr_text().find("[kiv-runtime][phone-mic] listener on port " + std::to_string(listener_port_) + " stopped"),
              std::string::npos);
}

// Two changes that must not disturb the listener: new network addresses, which only alter the
// report, and a new desktop name, which alters the advertisement while port, fingerprint and
// connected phones stay.
TEST_F(PhoneBinary, ReportedAddressesFollowTheMachineAndARenamedDesktopIsAdvertisedAgain) {
    SimSocket sim(home_.path() + "/sim.sock");
    auto status = [&] {
        return json::parse(http_->request("GET", "/phone-mic/status", {{"Authorization", std::string("Bearer ") + kToken}}).body);
    };
    EXPECT_EQ(status()["addresses"], json::array({"192.168.1.20"}));

    // A tunnel comes up and the Wi-Fi address changes: the next refresh, at most ten seconds later,
    // reports the physical interface's new address only.
    sim.call({{"op", "discovery_set_interfaces"},
              {"interfaces", {{{"name", "utun3"}, {"ipv4", "10.8.0.2"}}, {{"name", "en0"}, {"ipv4", "10.1.2.3"}}}}});
    const auto changed = Clock::now();
    json now;
    while (Clock::now() - changed < 12s) {
        now = status()["addresses"];
        // Stops at the first change of any kind. A report that briefly held the tunnel's address
        // would be caught by the comparison below instead of being polled past.
        if (now != json::array({"192.168.1.20"})) break;
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(now, json::array({"10.1.2.3"}));
    EXPECT_LT(Clock::now() - changed, 11s);
    // The periodic refresh only updates the addresses; the service stays registered once.
    auto regs = sim.call({{"op", "discovery_registrations"}, {"all", true}})["registrations"];
    EXPECT_EQ(regs.size(), 1u) << regs.dump();

    // The shell renames the desktop: the same state directory keeps the listener, which registers again.
    PhoneClient phone(listener_port_, fingerprint_);
    auto p = pair_and_list(phone);
    // The state directory is written with a trailing slash and must still count as the same one.
    auto body = json{{"enabled", true}, {"stateDir", home_.path() + "/state/"}, {"desktopId", "desk-1"},
                     {"desktopName", "Desk. Two"}, {"devices", {{{"deviceId", p.device_id}, {"key", p.key_b64}}}}};
    auto r = post("/phone-mic/config", body.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    auto report = json::parse(r.body);
    EXPECT_EQ(report["port"], listener_port_);
    EXPECT_EQ(report["fingerprint"], fingerprint_);
    EXPECT_EQ(report["addresses"], json::array({"10.1.2.3"}));
    regs = sim.call({{"op", "discovery_registrations"}})["registrations"];
    ASSERT_EQ(regs.size(), 1u) << regs.dump();
    // The dot in "Desk. Two" is replaced by a hyphen in the registered name; dots separate the
    // labels of a DNS name.
    EXPECT_EQ(regs[0]["name"], "Desk- Two");
    EXPECT_EQ(regs[0]["port"], listener_port_);
    EXPECT_FALSE(phone.is_closed()) << "keeping the listener keeps its phones";
}

}  // namespace
}  // namespace kiv::test
