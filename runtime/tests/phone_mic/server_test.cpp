// The phone listener: enabling, pairing, authentication and the close codes, driven by the test phone
// client over TLS on 127.0.0.1; and how much of a refused request's body it reads.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <thread>

#include "fakes/phone_client.hpp"
#include "fakes/raw_tls_client.hpp"
#include "phone_mic/phone_listener.hpp"
#include "platform/sim/discovery.hpp"

namespace kiv::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The real listener of a phone-microphone state on its own runtime; event lines go to `events`.
class PhoneServer : public ::testing::Test, public PhoneListener {
protected:
    // A failed pairing is recorded with EXPECT because ASSERT cannot be used in a function that
    // returns a value. The caller then goes on with an empty code.
    std::string pairing_code() {
        auto r = mic->create_pairing(std::nullopt);
        EXPECT_TRUE(r);
        return r ? r->code : "";
    }
    // Pairs a phone and lists it in the configuration, as the shell does.
    PhoneClient::Paired pair_and_list(PhoneClient& phone) {
        // The phone has to pair first, since its id and key come out of the pairing. The enable
        // call then passes a list holding this phone alone, so a phone listed before it is dropped
        // from the configuration.
        auto p = phone.pair(pairing_code());
        enable(json::array({{{"deviceId", p.device_id}, {"name", "Test Phone"}, {"key", p.key_b64}}}));
        return p;
    }
};

TEST_F(PhoneServer, EnablePairAndAuthenticate) {
    auto report = enable();
    ASSERT_TRUE(report["listening"]);
    std::string fp = report["fingerprint"];
    std::uint16_t port = report["port"];
    EXPECT_EQ(fp.size(), 64u);
    // 64 lower-case hex digits are 32 bytes. The advertised `fp` and the client's pin are compared
    // as text, so the letter case matters.
    EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(report["addresses"], json::array({"192.168.1.20"}));
    struct stat st {};
    ASSERT_EQ(::stat((std::filesystem::path(state.path()) / "phone-mic-key.pem").c_str(), &st), 0);
    // The mask 0777 removes the file type bits from st_mode. What remains must be exactly owner
    // read and write, with nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto regs = kiv::platform::sim::discovery_live_registrations();
    ASSERT_EQ(regs.size(), 1u);
    EXPECT_EQ(regs[0].regtype, "_kiv-mic._tcp");
    EXPECT_EQ(regs[0].port, port);
    // The advertisement carries only the first 16 of the 64 fingerprint digits; a client that
    // connects is given the full one.
    EXPECT_EQ(regs[0].txt, (std::vector<std::pair<std::string, std::string>>{{"v", "1"}, {"id", "desk-1"}, {"fp", fp.substr(0, 16)}}));
    auto started = wait_event("phone-mic-listener");
    ASSERT_TRUE(started);
    EXPECT_EQ((*started)["port"], port);

    // A client that expects another fingerprint than the listener's must not get a connection,
    // although the port is right.
    EXPECT_TRUE(phone_connect_fails(port, std::string(64, '0')));

    std::string code = pairing_code();
    // The code is typed in lower case with two spaces on either side, and pairing must still
    // succeed. The unchanged `code` is kept for the second attempt further down.
    std::string typed = "  " + code + "  ";
    for (auto& c : typed) c = static_cast<char>(std::tolower(c));
    PhoneClient phone(port, fp);
    EXPECT_EQ(phone.hello()["desktopName"], "My Mac");
    // 44 characters is the length of 32 bytes in padded base64.
    EXPECT_EQ(phone.hello()["nonce"].get<std::string>().size(), 44u);
    auto p = phone.pair(typed);
    EXPECT_EQ(p.ready["deviceName"], "Test Phone");
    auto paired = wait_event("phone-mic-paired");
    ASSERT_TRUE(paired);
    // The comparison is made inside EXPECT_TRUE because EXPECT_EQ would print both keys when it
    // fails.
    EXPECT_TRUE((*paired)["key"] == p.key_b64) << "the key in the event line differs from the key the phone received";
    EXPECT_EQ((*paired)["deviceId"], p.device_id);

    // The same code no longer pairs.
    PhoneClient again(port, fp);
    // The greeting is taken off the connection first, so that the next message to expect is the
    // error. The code is sent in its exact form here, so the refusal comes from its earlier use
    // and not from its spelling.
    again.hello();
    again.send_json(json{{"type", "pair"}, {"code", code}});
    auto err = again.expect("error");
    EXPECT_EQ(err["code"], "pair_code_invalid");
    EXPECT_EQ(again.wait_closed(), std::optional<std::uint16_t>(4401));

    // Listed by the shell, the phone reconnects and authenticates; the older connection is replaced.
    enable(json::array({{{"deviceId", p.device_id}, {"name", "Test Phone"}, {"key", p.key_b64}}}));
    // `phone` is still open from the pairing, so this login is the second live connection of the
    // same device. The newer one wins and the older one gets an error message before its close
    // code 4409.
    PhoneClient second(port, fp);
    auto ready = second.auth(p.device_id, p.key_b64);
    EXPECT_EQ(ready["deviceName"], "Test Phone");
    EXPECT_EQ(phone.expect("error")["code"], "replaced");
    EXPECT_EQ(phone.wait_closed(), std::optional<std::uint16_t>(4409));
    auto now_status = status();
    EXPECT_EQ(now_status["devices"][0]["connected"], true);

    // Revoked by the configuration.
    enable(json::array());
    // The empty list acts on the live connection as well as on later ones. The reconnect below
    // presents the right key and is still told device_revoked, so a revoked phone can tell this
    // from a wrong key.
    EXPECT_EQ(second.expect("error")["code"], "device_revoked");
    EXPECT_EQ(second.wait_closed(), std::optional<std::uint16_t>(4403));
    PhoneClient revoked(port, fp);
    revoked.send_auth(p.device_id, p.key_b64);
    EXPECT_EQ(revoked.expect("error")["code"], "device_revoked");
    EXPECT_EQ(revoked.wait_closed(), std::optional<std::uint16_t>(4403));
}

TEST_F(PhoneServer, GreetingFailuresAndListenerStop) {
    auto report = enable();
    std::uint16_t port = report["port"];
    std::string fp = report["fingerprint"];
    {
        PhoneClient c(port, fp);
        c.hello();
        // The code "X" is not valid either, yet the answer names the version. The version is
        // therefore checked before the code.
        c.send_json(json{{"type", "pair"}, {"code", "X"}, {"v", 2}});
        EXPECT_EQ(c.expect("error")["code"], "unsupported_version");
        EXPECT_EQ(c.wait_closed(), std::optional<std::uint16_t>(4426));
    }
    {
        PhoneClient c(port, fp);
        c.hello();
        // Before a phone has paired or logged in, a binary message is refused as bad_message.
        c.send_binary({1, 2, 3});
        EXPECT_EQ(c.expect("error")["code"], "bad_message");
        EXPECT_EQ(c.wait_closed(), std::optional<std::uint16_t>(4400));
    }
    PhoneClient phone(port, fp);
    auto p = pair_and_list(phone);
    // The phone stays in the list while the listener is switched off. Its close code is therefore
    // that of a stopping listener, 1001, and not 4403 for a revoked device.
    config(json{{"enabled", false}, {"devices", {{{"deviceId", p.device_id}, {"key", p.key_b64}}}}});
    EXPECT_EQ(phone.wait_closed(), std::optional<std::uint16_t>(1001));
    // Events of one name are handed out in order, so the one for the start has to be taken before
    // the one for the stop. The second enable inside pair_and_list adds no listener event between
    // them.
    auto stopped = wait_event("phone-mic-listener");  // started
    stopped = wait_event("phone-mic-listener");
    ASSERT_TRUE(stopped);
    EXPECT_EQ((*stopped)["listening"], false);
    EXPECT_TRUE(kiv::platform::sim::discovery_live_registrations().empty());
    EXPECT_FALSE(mic->create_pairing(std::nullopt));
}

TEST_F(PhoneServer, SilentPhoneIsDroppedAfterTheReadTimeout) {
    auto report = enable();
    PhoneClient phone(report["port"], report["fingerprint"]);
    auto p = pair_and_list(phone);
    phone.go_silent();
    auto start = std::chrono::steady_clock::now();
    bool disconnected = false;
    // The status is read every 100 ms for up to 8 s, so the loop ends soon after the drop and a
    // listener that keeps the phone fails the check below.
    while (std::chrono::steady_clock::now() - start < 8s) {
        auto st = status();
        if (st["devices"][0]["connected"] == false) {
            disconnected = true;
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(disconnected);
    // The lower bound shows that the phone was dropped by a timeout: a disconnect seen at once
    // would also end the loop but fail here.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2500ms);
    // An idle phone that keeps answering pings stays connected.
    PhoneClient idle(report["port"], report["fingerprint"]);
    idle.auth(p.device_id, p.key_b64);
    // Four seconds is longer than the 2.5 s minimum above, so a listener that counted only
    // messages and not ping answers would have time to drop this phone.
    std::this_thread::sleep_for(4s);
    EXPECT_FALSE(idle.is_closed());
}

// Outside the watch API a request body is read and dropped up to the size of an audio chunk (three frames
// of 2 + 65535 bytes); a longer one ends the connection before it is read, whether its length is declared
// or its chunks grow past the limit.
TEST_F(PhoneServer, RequestBodiesOutsideTheWatchApiAreBounded) {
    auto report = enable();
    struct Case {
        const char* name;
        std::string framing;  // the header that frames the body
        std::string body;     // sent after the head
        bool answered;
    };
    // The limit is 3 * (2 + 65535) = 196611. The two refused lengths come with no body bytes, so
    // they must be refused from the header alone. The oversized chunk announces hex 30d41 = 200001
    // bytes but sends 1000, so the announced size has to be enough to end the connection.
    const Case cases[] = {
        {"a declared length at the limit", "Content-Length: 196611", std::string(196611, 'a'), true},
        {"a declared length one over the limit", "Content-Length: 196612", "", false},
        {"a declared length of 100 GB", "Content-Length: 100000000000", "", false},
        {"a chunk over the limit", "Transfer-Encoding: chunked", "30d41\r\n" + std::string(1000, 'a'), false},
        {"chunks within the limit", "Transfer-Encoding: chunked", "5\r\nhello\r\n0\r\n\r\n", true},
    };
    for (const auto& c : cases) {
        RawTlsClient client(report["port"], report["fingerprint"]);
        ASSERT_EQ(client.handshake(), "");
        client.write("POST /v1/mic HTTP/1.1\r\nHost: kiv-phone-mic\r\n" + c.framing + "\r\n\r\n" + c.body);
        if (c.answered) {
            EXPECT_EQ(client.read_response().status, 404) << c.name;
            // A second request on the same connection proves that the body was read to its end.
            // Bytes left over from it would be taken for the start of this request.
            client.write(raw_request("GET", "/"));
            EXPECT_EQ(client.read_response().status, 404) << c.name << ": the connection serves on";
            continue;
        }
        // A closed connection reaches the test as an exception from read_response. Its text is
        // checked because a timeout is no proof that the connection ended.
        try {
            auto r = client.read_response(1s);
            ADD_FAILURE() << c.name << ": answered " << r.status;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("connection ended"), std::string::npos) << c.name << ": " << e.what();
        }
    }
}

// A request head that is not HTTP/1.1, or one over the listener's 8 KiB, is answered 400 or 431 as the
// control API answers it, and the connection closes.
TEST_F(PhoneServer, MalformedRequestHeadsAreAnsweredAndTheConnectionCloses) {
    auto report = enable();
    struct Case {
        const char* name;
        std::string bytes;
        int status;
    };
    // The chunk size "zz" is only met while reading the body, after a valid head, and must give
    // the same 400. The last head has 9000 filler bytes, which is more than 8192.
    const Case cases[] = {
        {"garbage request line", "GARBAGE\r\n\r\n", 400},
        {"header without colon", "GET /v1/mic HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n", 400},
        {"bad chunk size on a watch route", "POST /v1/watch/challenge HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
        {"head over 8 KiB", "GET /v1/watch/events HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n", 431},
    };
    for (const auto& c : cases) {
        RawTlsClient client(report["port"], report["fingerprint"]);
        ASSERT_EQ(client.handshake(), "");
        client.write(c.bytes);
        // An exception is turned into a failure that names its case, so the remaining cases still
        // run.
        try {
            auto r = client.read_response(2s);
            EXPECT_EQ(r.status, c.status) << c.name;
            EXPECT_TRUE(r.connection_close()) << c.name;
            EXPECT_TRUE(client.wait_closed(3s)) << c.name;
        } catch (const std::exception& e) {
            ADD_FAILURE() << c.name << ": " << e.what();
        }
    }
}

// The frame sink fills these counters while the test thread reads them, hence the mutex. The sink
// holds a shared pointer to them, so they outlive the test body if a frame comes late.
struct ReceivedFrames {
    std::mutex mu;
    std::size_t count = 0;
    std::size_t encoded = 0;
    std::size_t audible = 0;
};

TEST_F(PhoneServer, PhoneCaptureFeedsTheSessionSinkAndALostPhoneCancelsIt) {
    auto report = enable();
    auto lost = mic->take_lost_rx();
    ASSERT_TRUE(lost);
    PhoneClient phone(report["port"], report["fingerprint"]);
    auto p = pair_and_list(phone);
    // The phone has to answer capture requests by itself, because reserve_capture below blocks the
    // test thread until the reservation is settled.
    phone.auto_capture(PhoneClient::Codec::Opus);

    auto reserved = runtime->block_on(mic->reserve_capture(p.device_id, std::nullopt));
    ASSERT_TRUE(reserved) << static_cast<int>(reserved.error());
    auto got = std::make_shared<ReceivedFrames>();
    auto bound = std::move(*reserved).bind("session-1", [got](phone_mic::PhoneFrame f) {
        std::lock_guard lk(got->mu);
        ++got->count;
        if (f.encoded) ++got->encoded;
        for (float v : f.samples)
            if (v != 0.0f) {
                // A frame counts once, at its first non-zero sample. When `audible` equals `count`
                // in the end, no frame was wholly silent.
                ++got->audible;
                break;
            }
    });
    ASSERT_TRUE(bound);
    std::this_thread::sleep_for(1100ms);
    // finish asks the phone to stop and waits no longer than the given time for the rest of the
    // audio.
    runtime->block_on(bound->finish(1500ms));
    EXPECT_EQ(phone.expect("session_state")["phase"], "recording");
    EXPECT_EQ(phone.expect("session_state")["phase"], "transcribing");
    {
        std::lock_guard lk(got->mu);
        EXPECT_GE(got->count, 4u);
        EXPECT_EQ(got->encoded, got->count);
        EXPECT_EQ(got->audible, got->count);
    }
    // The first pause lets frames that were under way arrive. Only the count after it is compared
    // with the count half a second later.
    std::this_thread::sleep_for(300ms);
    std::size_t after_stop = got->count;
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(got->count, after_stop);  // no frame reaches the session after the stop
    // The capture id can still be used after finish, so the outcome of the transcription reaches
    // the phone.
    EXPECT_TRUE(mic->forward_session_state(bound->capture_id(), "done", std::nullopt));

    // A second session whose phone drops: the session id goes out on the phone-lost queue.
    auto second = runtime->block_on(mic->reserve_capture(p.device_id, std::nullopt));
    ASSERT_TRUE(second);
    auto capture = std::move(*second).bind("session-2", [](phone_mic::PhoneFrame) {});
    ASSERT_TRUE(capture);
    // The phone gets time to begin sending, so that it vanishes in the middle of a running
    // capture.
    std::this_thread::sleep_for(300ms);
    phone.vanish();
    auto lost_event = wait_event("phone-mic-capture-lost");
    ASSERT_TRUE(lost_event);
    EXPECT_EQ((*lost_event)["sessionId"], "session-2");
    EXPECT_EQ((*lost_event)["reason"], "disconnected");
    // The result is nested: the outer level is empty on a timeout, the inner one when the queue
    // gives no value. Both are checked before the id is read.
    auto id = runtime->block_on(rt::with_timeout(1s, lost->recv()));
    ASSERT_TRUE(id && *id);
    EXPECT_EQ(**id, "session-2");
}

}  // namespace
}  // namespace kiv::test
