// The watch API on the real listener, driven by the test watch over HTTPS from 127.0.0.x: connect through
// the parent phone, the token check, the event feed, the watchdog and the capture upload into a session's
// frame sink.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <limits>
#include <thread>

#include "fakes/device_auth.hpp"
#include "fakes/watch_client.hpp"
#include "phone_mic/phone_listener.hpp"
#include "phone_mic/state.hpp"

namespace kiv::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The listener's device list and the watch's identity both use this key. A grant made by the test
// watch therefore verifies against the listed phone.
const std::vector<std::uint8_t> kPhoneKey(32, 7);

// Whole seconds with the fraction cut off, the unit of the grant times and of serverTime.
std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// What a session's frame sink received.
struct Received {
    // Guards `frames`, which the sink fills while the test reads. The methods below lock it
    // themselves, so they must not be called while the caller holds it.
    std::mutex mu;
    std::vector<phone_mic::PhoneFrame> frames;

    // The returned function owns a shared pointer to this object, so frames that come after the
    // test has let go of it still have a place to go. Callers pass the owner in, as in
    // got->sink(got).
    phone_mic::FrameSink sink(const std::shared_ptr<Received>& self) {
        return [self](phone_mic::PhoneFrame f) {
            std::lock_guard lk(self->mu);
            self->frames.push_back(std::move(f));
        };
    }
    std::size_t count() {
        std::lock_guard lk(mu);
        return frames.size();
    }
    // The test PCM frame index a frame carries (its first sample encodes it), -1 for anything else.
    int pcm_index(std::size_t i) {
        std::lock_guard lk(mu);
        // The first sample of frame k is (3200 * k - 8192) / 32768. Frame 2 begins with -1792 /
        // 32768, which gives -1792 + 8192 = 6400 and so 2. A silent frame gives 8192, which 3200
        // does not divide, hence -1. Both the frame and its first sample must exist.
        int first = static_cast<int>(std::lround(frames.at(i).samples[0] * 32768.0f)) + 8192;
        return first % 3200 == 0 ? first / 3200 : -1;
    }
};

// Built before the listener, whose clocks read them.
struct TestClocks {
    // Seconds added to the Unix clock.
    std::shared_ptr<std::atomic<std::int64_t>> offset = std::make_shared<std::atomic<std::int64_t>>(0);
    // A monotonic clock that moves only when the test moves it, for the fixtures that install it.
    std::shared_ptr<std::atomic<Clock::rep>> mono =
        std::make_shared<std::atomic<Clock::rep>>(Clock::now().time_since_epoch().count());

    // `mono` holds ticks of Clock::duration, the type of `d`, so the count can be added without
    // conversion.
    void advance(Clock::duration d) const { *mono += d.count(); }
};

// Changes a fixture makes to the default test options.
using Tuning = std::function<void(phone_mic::Options&, const TestClocks&)>;

// The clock function keeps its own shared pointer to the offset, so a test can move the time of a
// listener that is already running. `tune` comes last and can override what was set before it.
// Without a tuning that installs it, `mono` has no effect.
phone_mic::Options test_options(const TestClocks& clocks, const Tuning& tune) {
    phone_mic::Options o;
    o.now = [offset = clocks.offset] { return unix_now() + offset->load(); };
    if (tune) tune(o, clocks);
    return o;
}

// The order of the bases matters. C++ constructs them as listed, and the argument for
// PhoneListener already reads the shared pointers in TestClocks. With PhoneListener listed first,
// test_options would copy pointers that do not exist yet.
class WatchServer : public ::testing::Test, protected TestClocks, public PhoneListener {
protected:
    explicit WatchServer(const Tuning& tune = nullptr) : PhoneListener(test_options(*this, tune)) {
        // The listener is running with one known phone before a test body begins. The port and
        // fingerprint are taken from its report because every client needs both.
        auto report = enable(devices());
        port = report["port"];
        fingerprint = report["fingerprint"];
    }

    // With `with_phone` false the list is empty. Passing that to enable takes the parent phone
    // away, and its watches with it.
    static json devices(bool with_phone = true) {
        json list = json::array();
        if (with_phone) list.push_back({{"deviceId", "phone-1"}, {"name", "Phone"}, {"key", device_auth::base64(kPhoneKey)}});
        return list;
    }

    // Only builds the client; no request is sent to connect it. `source` chooses the loopback
    // address the client comes from, which matters because challenges and blocks are kept for each
    // address.
    std::unique_ptr<WatchClient> watch(const std::string& id = "watch-1", const std::string& source = "127.0.0.1",
                                       const std::string& parent = "phone-1") {
        return std::make_unique<WatchClient>(port, fingerprint, WatchClient::Identity{id, parent, kPhoneKey}, source);
    }
    // A failed connect is recorded but does not stop the test, since ASSERT cannot be used in a
    // function that returns a value. The client comes back without a working token in that case.
    std::unique_ptr<WatchClient> connected(const std::string& id = "watch-1", const std::string& source = "127.0.0.1") {
        auto w = watch(id, source);
        auto r = w->connect();
        EXPECT_EQ(r.status, 200) << r.body;
        return w;
    }
    // The lock on the shared state lives until the end of the return expression, so the lookup
    // runs under it.
    bool challenge_pending(const std::string& nonce) { return mic->shared()->lock()->challenges.contains(nonce); }
    // Connect of `w` answering `nonce`, with a fresh grant.
    static WatchClient::Reply answer(WatchClient& w, const std::string& nonce) {
        // The nonce is a parameter so that a test can answer an old challenge or one given to
        // another client. The grant is made anew, so a refusal points to the nonce.
        return w.request("POST", "/v1/watch/connect", {{"Content-Type", "application/json"}},
                         w.connect_body(nonce, w.fresh_grant()).dump());
    }
    // Queues messages for the watch as the capture coordination does.
    void push_events(const std::string& device_id, int n) {
        // The lock is held for the whole loop, which puts the n messages into the log as one run.
        // The device must be connected, because at() throws for an unknown id. `n` counts from 0
        // and the sequence numbers from 1, so in a new log n 6 has seq 7.
        auto in = mic->shared()->lock();
        for (int i = 0; i < n; ++i) in->conns.at(device_id).send(json{{"type", "session_state"}, {"n", i}});
    }
    // reserve_capture waits for the watch to acknowledge, and the test thread plays the watch, so
    // the wait needs a thread of its own. The future of std::async also blocks in its destructor,
    // so a test has to answer the request before it leaves.
    std::future<std::expected<phone_mic::Reservation, phone_mic::StartReply>> reserve(const std::string& device_id) {
        return std::async(std::launch::async, [this, device_id] {
            return runtime->block_on(mic->reserve_capture(device_id, std::nullopt));
        });
    }
    // An empty result means that the device is not listed at all, which is different from being
    // listed with connected false.
    std::optional<json> device_status(const std::string& id) {
        json st = status();
        for (const auto& d : st["devices"])
            if (d["deviceId"] == id) return d;
        return std::nullopt;
    }
    // Waits until the device's status satisfies `pred`.
    template <typename Pred>
    bool wait_status(const std::string& id, Pred pred, std::chrono::milliseconds within) {
        // Looks every 50 ms until the deadline. A device that is missing from the status does not
        // satisfy any predicate, so this cannot be used to wait for its removal.
        auto until = Clock::now() + within;
        while (Clock::now() < until) {
            auto d = device_status(id);
            if (d && pred(*d)) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    std::uint16_t port = 0;
    std::string fingerprint;
};

class WatchIdle : public WatchServer {
protected:
    // The short timeout lets a test see a connection go idle within a few seconds of real time.
    WatchIdle() : WatchServer([](phone_mic::Options& o, const TestClocks&) { o.watch_idle_timeout = 1500ms; }) {}
};

// Challenges age on the test's own monotonic clock; a long poll waits 300 ms by default and 2 s at most.
class WatchTimed : public WatchServer {
protected:
    WatchTimed()
        : WatchServer([](phone_mic::Options& o, const TestClocks& clocks) {
              // This clock stands still between calls to advance, so a challenge has exactly the
              // age the test gives it, however slow the machine is. The poll waits are not driven
              // by it: the tests measure those in real time.
              o.mono_now = [mono = clocks.mono] { return Clock::time_point(Clock::duration(mono->load())); };
              o.poll_wait_default = 300ms;
              o.poll_wait_cap = 2s;
          }) {}
};

// Checks the whole shape of an error reply. A 401 has exactly two members, the error and an
// integer serverTime, by which a watch can compare its clock. Any other status has the error
// alone, so an added member fails the check.
void expect_error(const WatchClient::Reply& r, int status, const std::string& code, const std::string& what) {
    EXPECT_EQ(r.status, status) << what << ": " << r.body;
    EXPECT_EQ(r.error(), code) << what << ": " << r.body;
    if (status == 401) {
        EXPECT_TRUE(r.json.contains("serverTime") && r.json["serverTime"].is_number_integer()) << what << ": " << r.body;
        EXPECT_EQ(r.json.size(), 2u) << what << ": " << r.body;
    } else {
        EXPECT_EQ(r.json.size(), 1u) << what << ": " << r.body;
    }
    EXPECT_EQ(r.header("content-type").value_or(""), "application/json") << what;
}

TEST_F(WatchServer, WatchConnectsThroughItsParentPhoneAndReportsAvailability) {
    auto w = watch();
    auto ch = w->challenge();
    ASSERT_EQ(ch.status, 200) << ch.body;
    EXPECT_EQ(ch.json["desktopId"], "desk-1");
    EXPECT_EQ(ch.json["desktopName"], "My Mac");
    EXPECT_EQ(ch.json["v"], 1);
    // The listener and the test read the clock at different moments, so 5 seconds of difference
    // are allowed.
    EXPECT_NEAR(ch.json["serverTime"].get<double>(), static_cast<double>(unix_now()), 5);
    std::string nonce = ch.json["nonce"];
    EXPECT_EQ(nonce.size(), 44u);
    EXPECT_EQ(ch.json.size(), 5u);

    // The body is kept as text so that the identical request can be sent again below. Its nonce is
    // then the only thing that has become invalid.
    std::string body = w->connect_body(nonce, w->fresh_grant()).dump();
    auto r = w->request("POST", "/v1/watch/connect", {{"Content-Type", "application/json"}}, body);
    ASSERT_EQ(r.status, 200) << r.body;
    std::string token = r.json["sessionToken"];
    EXPECT_EQ(token.size(), 44u);
    // nextEventSeq is 0 because nothing has been logged for this watch yet. The text comparison
    // also shows that the reply has no further member.
    EXPECT_EQ(r.body, R"({"desktopName":"My Mac","nextEventSeq":0,"sessionToken":")" + token + "\"}");
    w->set_token(token);

    auto paired = wait_event("phone-mic-paired");
    ASSERT_TRUE(paired);
    // The whole event is compared, so a missing or additional member fails. The key in it must be
    // the watch's own and not that of its parent phone.
    EXPECT_EQ(*paired, (json{{"event", "phone-mic-paired"}, {"kind", "watch"}, {"parentDeviceId", "phone-1"},
                             {"deviceId", "watch-1"}, {"name", "Test Watch"}, {"model", "Watch7,1"},
                             {"key", device_auth::base64(w->key())}}));
    auto device = wait_event("phone-mic-device");
    ASSERT_TRUE(device);
    EXPECT_EQ((*device)["connected"], true);
    // A connect alone does not make the watch available; it has to report that in a request of its
    // own, which brings the second device event below.
    EXPECT_EQ((*device)["available"], false);
    EXPECT_EQ((*device)["parentDeviceId"], "phone-1");

    // A nonce answers one connect only.
    expect_error(w->request("POST", "/v1/watch/connect", {{"Content-Type", "application/json"}}, body), 401,
                 "auth_failed", "second use of a nonce");

    auto avail = w->availability(true);
    EXPECT_EQ(avail.status, 200);
    EXPECT_EQ(avail.body, R"({"ok":true})");
    device = wait_event("phone-mic-device");
    ASSERT_TRUE(device);
    EXPECT_EQ((*device)["available"], true);
    auto st = device_status("watch-1");
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, (json{{"deviceId", "watch-1"}, {"kind", "watch"}, {"parentDeviceId", "phone-1"},
                         {"connected", true}, {"available", true}, {"capturing", false}}));

    // A later connect replaces the connection (no second pairing event) and kills the old token.
    auto second = w->connect();
    ASSERT_EQ(second.status, 200) << second.body;
    // The client has taken over the new token by itself, so the old one has to be passed
    // explicitly in the next request.
    EXPECT_NE(w->token(), token);
    EXPECT_EQ(events_named("phone-mic-paired").size(), 1u);
    // With wait=0 the route would answer at once even for a live token, so the test cannot hang
    // here.
    WatchClient::Reply stale = w->request("GET", "/v1/watch/events?wait=0", {{"Authorization", "Bearer " + token}});
    expect_error(stale, 401, "unauthorized", "replaced token");

    // A disconnect ends the session token.
    EXPECT_EQ(w->disconnect().body, R"({"ok":true})");
    // The client still sends its token, which the disconnect has ended. The watch stays listed in
    // the status, only no longer connected.
    expect_error(w->poll(0, 0), 401, "unauthorized", "after disconnect");
    EXPECT_EQ((*device_status("watch-1"))["connected"], false);
}

TEST_F(WatchServer, ConnectChecksAnswerInTheirOrder) {
    // Read once for all rows. The expired grant ends exactly 300 seconds before this, the first
    // second that counts as expired, and it only gets older while the rows run.
    const std::int64_t now = unix_now();
    // A second watch of the same phone. Its grant is properly signed but names watch-2, so it must
    // not work for watch-1. The rows hold a reference to it, so it has to outlive them.
    auto other = watch("watch-2");
    // `edit` changes a body that is complete and valid, so what it changes is the reason for the
    // refusal. `content_type` defaults to JSON, and an empty one means that the header is left
    // out.
    struct Row {
        const char* name;
        std::function<void(json& body, WatchClient& w)> edit;
        int status;
        std::string code;
        std::string content_type = "application/json";
    };
    // A row with two faults shows which check comes first: a wrong version together with a wrong
    // kind answers unsupported_version. Faults of form give 400, and a grant or MAC that does not
    // hold gives 401. The id limit is 128 bytes, so 129 is the first refused length, and 86401
    // seconds is one more than a day.
    const std::vector<Row> rows = {
        {"plain text", [](json&, WatchClient&) {}, 400, "bad_message", "text/plain"},
        {"no content type", [](json&, WatchClient&) {}, 400, "bad_message", ""},
        {"version before kind", [](json& b, WatchClient&) { b["v"] = 2; b["deviceKind"] = "phone"; }, 400, "unsupported_version"},
        {"kind", [](json& b, WatchClient&) { b["deviceKind"] = "phone"; }, 400, "bad_message"},
        {"member missing", [](json& b, WatchClient&) { b.erase("deviceName"); }, 400, "bad_message"},
        {"id of 129 bytes", [](json& b, WatchClient&) { b["deviceId"] = std::string(129, 'w'); }, 400, "bad_message"},
        {"empty id", [](json& b, WatchClient&) { b["deviceId"] = ""; }, 400, "bad_message"},
        {"id with a bar", [](json& b, WatchClient&) { b["deviceId"] = "a|b"; }, 400, "bad_message"},
        {"id with a newline", [](json& b, WatchClient&) { b["deviceId"] = "a\nb"; }, 400, "bad_message"},
        {"body over 16384 bytes", [](json& b, WatchClient&) { b["deviceModel"] = std::string(17000, 'm'); }, 400, "bad_message"},
        {"no grant", [](json& b, WatchClient&) { b.erase("grant"); }, 401, "auth_failed"},
        {"grant of another watch", [&](json& b, WatchClient&) { b["grant"] = other->fresh_grant(); }, 401, "auth_failed"},
        {"parent unknown", [](json& b, WatchClient&) { b["grant"]["parentDeviceId"] = "phone-x"; }, 401, "auth_failed"},
        {"bad signature", [](json& b, WatchClient&) { b["grant"]["sig"] = device_auth::base64(device_auth::Bytes(32, 0)); }, 401, "auth_failed"},
        {"span over a day", [&](json& b, WatchClient& w) { b["grant"] = w.grant(now, now + 86401); }, 401, "auth_failed"},
        {"expired grant", [&](json& b, WatchClient& w) { b["grant"] = w.grant(now - 1000, now - 300); }, 401, "grant_expired"},
        {"grant from the future", [&](json& b, WatchClient& w) { b["grant"] = w.grant(now + 310, now + 1000); }, 401, "clock_skew"},
        {"MAC under the phone's key", [](json& b, WatchClient&) {
             b["mac"] = device_auth::mac(kPhoneKey, "x", "watch-1");
         }, 401, "auth_failed"},
        {"array of six", [](json& b, WatchClient&) {
             // The body may also be an array with the members by position. Six elements lack the
             // grant and count as malformed, whereas an object without its grant is refused with
             // 401.
             b = json::array({1, b["deviceId"], "watch", b["deviceName"], nullptr, b["mac"]});
         }, 400, "bad_message"},
        {"array of seven", [](json& b, WatchClient&) {
             // The seventh element is the grant. The model, fifth in the array, may be null, and
             // the connect succeeds.
             b = json::array({1, b["deviceId"], "watch", b["deviceName"], nullptr, b["mac"], b["grant"]});
         }, 200, ""},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        // Each row from its own address: the auth failures must not add up to a block.
        auto w = watch("watch-1", "127.0.0." + std::to_string(20 + i));
        auto ch = w->challenge();
        ASSERT_EQ(ch.status, 200) << row.name;
        // The body answers this row's own challenge before the edit is applied, so an old nonce
        // cannot be what a row fails on.
        json body = w->connect_body(ch.json["nonce"], w->fresh_grant());
        row.edit(body, *w);
        Headers h;
        if (!row.content_type.empty()) h.emplace_back("Content-Type", row.content_type);
        auto r = w->request("POST", "/v1/watch/connect", h, body.dump());
        if (row.status == 200)
            EXPECT_EQ(r.status, 200) << row.name << ": " << r.body;
        else
            expect_error(r, row.status, row.code, row.name);
    }
    // A structured-syntax JSON media type is JSON too, and an id of 128 bytes is fine.
    auto long_id = watch(std::string(128, 'w'), "127.0.0.45");
    auto ch = long_id->challenge();
    auto r = long_id->request("POST", "/v1/watch/connect", {{"Content-Type", "application/vnd.kiv+json; charset=utf-8"}},
                              long_id->connect_body(ch.json["nonce"], long_id->fresh_grant()).dump());
    EXPECT_EQ(r.status, 200) << r.body;
}

TEST_F(WatchServer, RevokedWatchIdIsRefusedBeforeAnyOtherCheck) {
    // The phone stays listed and only the watch id is passed as revoked, so the refusal below does
    // not come from a missing parent.
    enable(devices(), json::array({"watch-1"}));
    auto w = watch();
    auto ch = w->challenge();
    json body = w->connect_body(ch.json["nonce"], w->fresh_grant());
    // The MAC is broken and the grant is gone, and each of these alone would lead to another
    // error. The 403 shows that the revoked id is looked at before either.
    body["mac"] = "not a mac";
    body.erase("grant");
    expect_error(w->request("POST", "/v1/watch/connect", {{"Content-Type", "application/json"}}, body.dump()), 403,
                 "device_revoked", "revoked id");
}

TEST_F(WatchServer, ChallengesAreBoundToTheirAddressAndEachAddressKeepsItsNewest16) {
    auto here = watch("watch-1", "127.0.0.70");
    auto there = watch("watch-1", "127.0.0.71");
    // A challenge answered from another address does not count, and is not used up by the attempt.
    std::string nonce = here->challenge().json["nonce"];
    expect_error(answer(*there, nonce), 401, "auth_failed", "another address");

    // A peer asking in a loop only replaces its own challenges: the other watch's challenge stays.
    auto victim = watch("watch-2", "127.0.0.72");
    std::string pending = victim->challenge().json["nonce"];
    // `here` now has two challenges waiting, `nonce` and this one. The 300 requests that follow
    // must push out both.
    std::string second = here->challenge().json["nonce"];
    for (int i = 0; i < 300; ++i) ASSERT_EQ(here->challenge().status, 200) << i;
    // Of the 302 challenges `here` has asked for, 16 remain, and the other watch's single one
    // makes 17. Answering that one uses it up, which leaves 16 at the end.
    EXPECT_EQ(mic->shared()->lock()->challenges.size(), 17u);
    expect_error(answer(*here, nonce), 401, "auth_failed", "replaced challenge");
    expect_error(answer(*here, second), 401, "auth_failed", "replaced challenge");
    EXPECT_EQ(answer(*victim, pending).status, 200);
    EXPECT_EQ(mic->shared()->lock()->challenges.size(), 16u);
}

TEST_F(WatchServer, AFullTableGivesWayFromTheAddressThatHoldsTheMost) {
    auto victim = watch("watch-2", "127.0.0.72");
    std::string pending = victim->challenge().json["nonce"];
    std::vector<std::string> first_of;
    // 17 addresses with 16 challenges each, and the one of `victim`, would be 273. The table holds
    // 256, so 17 have to give way.
    for (int a = 0; a < 17; ++a) {
        auto w = watch("watch-1", "127.0.0." + std::to_string(100 + a));
        first_of.push_back(w->challenge().json["nonce"]);
        for (int i = 1; i < 16; ++i) ASSERT_EQ(w->challenge().status, 200) << a << "/" << i;
        EXPECT_LE(mic->shared()->lock()->challenges.size(), 256u);
    }
    EXPECT_EQ(mic->shared()->lock()->challenges.size(), 256u);
    // `victim` holds only one challenge, so it is spared although its challenge is the oldest of
    // all. Going by age alone would have dropped it first.
    EXPECT_TRUE(challenge_pending(pending));
    EXPECT_FALSE(challenge_pending(first_of.front()));  // the full addresses gave way, oldest first
    // The last address still has even its first challenge, since the older ones of other full
    // addresses were dropped before it.
    EXPECT_TRUE(challenge_pending(first_of.back()));
    EXPECT_EQ(answer(*victim, pending).status, 200);
}

TEST_F(WatchServer, AFullTableOfOneChallengePerAddressGivesWayOldestFirst) {
    // 256 addresses that sort after the watch's each hold one challenge: the table is full.
    std::vector<std::string> flood;
    auto ask_from = [&](int i) {
        auto w = watch("watch-x", "127.0." + std::to_string(2 + i / 200) + "." + std::to_string(1 + i % 200));
        auto ch = w->challenge();
        ASSERT_EQ(ch.status, 200) << i;
        flood.push_back(ch.json["nonce"]);
    };
    for (int i = 0; i < 256; ++i) ask_from(i);
    // This address sorts before those of the flood. If a tie between addresses were settled by
    // address order instead of age, this watch could be the one to lose its challenge.
    auto victim = watch("watch-2", "127.0.1.1");
    std::string pending = victim->challenge().json["nonce"];
    EXPECT_FALSE(challenge_pending(flood.front()));  // the oldest gave way to the watch's
    // The watch's challenge displaced flood[0], and these 44 requests displace flood[1] to
    // flood[44]. That makes flood[45] the oldest left, which the checks on both sides of that
    // border pin.
    for (int i = 256; i < 300; ++i) ask_from(i);
    EXPECT_EQ(mic->shared()->lock()->challenges.size(), 256u);
    EXPECT_TRUE(challenge_pending(pending));
    EXPECT_FALSE(challenge_pending(flood[44]));
    EXPECT_TRUE(challenge_pending(flood[45]));
    EXPECT_EQ(answer(*victim, pending).status, 200);
}

TEST_F(WatchTimed, ChallengeIsAnsweredOnlyWhileYoungerThanAMinute) {
    struct Row {
        const char* name;
        Clock::duration age;
        bool accepted;
    };
    // The limit is exclusive: one nanosecond under 60 s is accepted and exactly 60 s is refused. A
    // test clock that moves only by advance makes so fine a border testable.
    const std::vector<Row> rows = {
        {"fresh", 0s, true},
        {"a nanosecond short of a minute", 60s - 1ns, true},
        {"exactly a minute", 60s, false},
        {"ten minutes", 10min, false},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        // Each row from its own address, so that the refusals do not add up to a block.
        auto w = watch("watch-1", "127.0.0." + std::to_string(90 + i));
        auto ch = w->challenge();
        ASSERT_EQ(ch.status, 200) << row.name;
        std::string nonce = ch.json["nonce"];
        // Only the clock stands between the challenge and its answer. The grant goes by the Unix
        // clock, which does not move with this one, so it stays valid even in the ten-minute row.
        advance(row.age);
        auto r = answer(*w, nonce);
        if (row.accepted)
            EXPECT_EQ(r.status, 200) << row.name << ": " << r.body;
        else
            expect_error(r, 401, "auth_failed", row.name);
        // Used up when answered, purged when too old.
        EXPECT_FALSE(challenge_pending(nonce)) << row.name;
    }
}

TEST_F(WatchTimed, ExpiredChallengesArePurgedAndLeaveRoomUnderTheLimit) {
    // 16 addresses with 16 challenges each fill the table to its 256, all at the same moment of
    // the test clock.
    for (int a = 0; a < 16; ++a) {
        auto other = watch("watch-1", "127.0.0." + std::to_string(150 + a));
        for (int i = 0; i < 16; ++i) ASSERT_EQ(other->challenge().status, 200) << a << "/" << i;
    }
    auto w = watch("watch-1", "127.0.0.95");
    advance(30s);
    // The table is full and nothing in it is a minute old yet, so one of the older challenges is
    // dropped to make room and the size stays 256.
    std::string young = w->challenge().json["nonce"];
    EXPECT_EQ(mic->shared()->lock()->challenges.size(), 256u);
    // The older challenges turn a minute old: the next challenge drops them instead of the young one.
    advance(30s);
    std::string fresh = w->challenge().json["nonce"];
    // The remaining 255 older challenges are now exactly 60 s old and are purged. The young one is
    // 30 s old and stays, and together with the new one that makes 2.
    EXPECT_EQ(mic->shared()->lock()->challenges.size(), 2u);
    EXPECT_TRUE(challenge_pending(young));
    EXPECT_TRUE(challenge_pending(fresh));
    EXPECT_EQ(answer(*w, young).status, 200);
}

TEST_F(WatchServer, RepeatedAuthFailuresBlockTheAddressForChallengeAndConnect) {
    auto bad = watch("watch-1", "127.0.0.60");
    // The fifth failure is still answered 401; the block takes effect with the request after it.
    for (int i = 0; i < 5; ++i) {
        auto ch = bad->challenge();
        ASSERT_EQ(ch.status, 200) << i;
        json body = bad->connect_body(ch.json["nonce"], bad->fresh_grant());
        // 32 bytes in base64, so the form is right and only the value is wrong. A malformed MAC
        // might be refused for another reason and not show the counting.
        body["mac"] = device_auth::base64(device_auth::Bytes(32, 1));
        expect_error(bad->request("POST", "/v1/watch/connect", {{"Content-Type", "application/json"}}, body.dump()), 401,
                     "auth_failed", "failure " + std::to_string(i));
    }
    expect_error(bad->challenge(), 429, "rate_limited", "challenge when blocked");
    // A blocked address gets no challenge, so the nonce is made up. The 429 shows that the block
    // is looked at before the nonce.
    auto still = bad->connect_body("nonce", bad->fresh_grant());
    expect_error(bad->request("POST", "/v1/watch/connect", {{"Content-Type", "application/json"}}, still.dump()), 429,
                 "rate_limited", "connect when blocked");
    // Another address is not blocked.
    EXPECT_EQ(watch("watch-1", "127.0.0.61")->connect().status, 200);

    // Expired grants and clock skew are not counted.
    auto late = watch("watch-2", "127.0.0.62");
    const std::int64_t now = unix_now();
    // Six tries are one more than the failures that blocked the other address. The valid connect
    // after them must still succeed from the same address.
    for (int i = 0; i < 6; ++i)
        expect_error(late->connect(late->grant(now - 1000, now - 400)), 401, "grant_expired", "expired");
    EXPECT_EQ(late->connect().status, 200);
}

TEST_F(WatchServer, EveryTokenRouteRefusesAnythingButALiveToken) {
    auto live = connected();
    // The capture cap-1 does not exist, yet the capture routes must answer for the token and not
    // for the missing capture.
    const std::vector<std::pair<std::string, std::string>> routes = {
        {"GET", "/v1/watch/events?wait=0"},           {"GET", "/v1/watch/events/stream"},
        {"POST", "/v1/watch/availability"},           {"POST", "/v1/watch/disconnect"},
        {"POST", "/v1/watch/captures/cap-1/chunk"},   {"POST", "/v1/watch/captures/cap-1/ack"},
        {"POST", "/v1/watch/captures/cap-1/cancel"},
    };
    // The scheme is case-sensitive, so "bearer" with the live token fails. The other entries cover
    // an empty token, a missing space, another scheme, an unknown token, and the live token with
    // one character added, so that a match on its beginning is not enough.
    const std::vector<std::optional<std::string>> credentials = {
        std::nullopt, "bearer " + live->token(), "Bearer ", "Bearer", "Basic " + live->token(), "Bearer nope",
        "Bearer " + live->token() + "x",
    };
    auto w = watch();
    for (const auto& [method, target] : routes)
        for (const auto& cred : credentials) {
            // The content type and the "{}" body are valid, so that the credentials are what the
            // answer is about. 7 routes times 7 credentials make 49 refusals from one address, and
            // they all stay 401 without turning into a block.
            Headers h{{"Content-Type", "application/json"}};
            if (cred) h.emplace_back("Authorization", *cred);
            expect_error(w->request(method, target, h, "{}"), 401, "unauthorized",
                         method + " " + target + " with " + cred.value_or("<none>"));
        }
    // The live token still works.
    EXPECT_EQ(live->poll(0, 0).body, R"({"events":[]})");
}

TEST_F(WatchServer, RoutingBodyLimitsAndPathErrors) {
    auto w = connected();
    // Errors of the routing itself have an empty body, unlike those of the routes, which answer
    // with a JSON error.
    auto empty_reply = [](const WatchClient::Reply& r, int status, const std::string& what) {
        EXPECT_EQ(r.status, status) << what;
        EXPECT_EQ(r.body, "") << what;
    };
    empty_reply(w->request("GET", "/v1/watch/challenge"), 405, "wrong method");
    empty_reply(w->request("POST", "/v1/watch/nothing"), 404, "unknown path");
    empty_reply(w->request("POST", "/v1/watch"), 404, "prefix without a slash");
    empty_reply(w->request("POST", "/v1/watch/captures//chunk"), 404, "empty capture id");
    // %FF decodes to a byte that is not valid UTF-8. The path segment cannot be read, so the
    // answer is a plain-text 400 and comes from no capture route.
    auto bad_segment = w->request("POST", "/v1/watch/captures/%FF/chunk");
    EXPECT_EQ(bad_segment.status, 400);
    EXPECT_EQ(bad_segment.header("content-type").value_or(""), "text/plain; charset=utf-8");

    // The capture id is checked after the token, on chunk and cancel but not on ack.
    const std::string pcm = WatchClient::pcm_body(0);
    // One id is a byte over the limit of 128, one has a dot, and one holds an encoded space. For
    // ack such an id is merely one that matches no capture, and that is answered ok.
    for (const std::string& id : {std::string(129, 'c'), std::string("a.b"), std::string("a%20b")}) {
        expect_error(w->chunk(id, "0", "0", "pcm_s16le", "watch", pcm), 400, "bad_message", "chunk " + id);
        expect_error(w->cancel(id), 400, "bad_message", "cancel " + id);
        EXPECT_EQ(w->ack(id).body, R"({"ok":true})") << id;
    }

    // Body limits: raw routes answer 413, a JSON route refuses the body as unreadable.
    std::string huge(3 * (2 + 65535) + 1, 'x');
    auto too_big = w->chunk("cap-1", "0", "0", "opus", "watch", huge);
    EXPECT_EQ(too_big.status, 413);
    // The body is one byte over the 16384 that a cancel may have. Here the answer is 413, whereas
    // the JSON route below reports bad_message for the same excess.
    EXPECT_EQ(w->cancel("cap-1", std::string(16385, ' ')).status, 413);
    auto big_json = w->authed("POST", "/v1/watch/availability", {{"Content-Type", "application/json"}},
                              R"({"available":true,"reason":")" + std::string(17000, 'r') + "\"}");
    expect_error(big_json, 400, "bad_message", "availability over the limit");
    expect_error(w->authed("POST", "/v1/watch/availability", {}, R"({"available":true})"), 400, "bad_message",
                 "availability without a JSON content type");
    // A chunk of exactly the limit is read (and refused for its frames, not its size).
    std::string at_limit(3 * (2 + 65535), '\xff');
    // The desktop never asked for cap-1, so the route refuses it with 404. That answer can only
    // come after a body of 196611 bytes has passed the size check.
    expect_error(w->chunk("cap-1", "0", "0", "opus", "desktop", at_limit), 404, "capture_not_found", "body at the limit");
    // The connection is still usable after all of this.
    EXPECT_EQ(w->poll(0, 0).status, 200);
}

TEST_F(WatchServer, LongPollAndStreamFollowTheEventLog) {
    auto w = connected();
    EXPECT_EQ(w->poll(0, 0).body, R"({"events":[]})");

    // 70 events without a reader: the log keeps the newest 64.
    push_events("watch-1", 70);
    auto all = w->poll(0, 0);
    ASSERT_EQ(all.json["events"].size(), 64u);
    // The log holds 64 of the 70, so 1 to 6 are gone. A reader can tell from the first number that
    // it missed something.
    EXPECT_EQ(all.json["events"][0]["seq"], 7);
    EXPECT_EQ(all.json["events"][63]["seq"], 70);
    EXPECT_EQ(all.json["events"][0], (json{{"n", 6}, {"seq", 7}, {"type", "session_state"}}));

    // An event that arrived between two reads is returned at once.
    push_events("watch-1", 1);
    auto t0 = Clock::now();
    // The poll may wait 20 s but has to return within one, because the event with seq 71 is
    // already in the log, past the cursor 70.
    auto between = w->poll(70, 20);
    EXPECT_LT(Clock::now() - t0, 1s);
    ASSERT_EQ(between.json["events"].size(), 1u);
    EXPECT_EQ(between.json["events"][0]["seq"], 71);

    // A waiting poll ends as soon as an event comes; one with nothing new ends after its wait.
    auto poller = watch();
    poller->set_token(w->token());
    auto waiting = std::async(std::launch::async, [&] { return poller->poll(71, 20); });
    // The pause lets the poll begin to wait, so that this is the wake-up case and not the one
    // above. The time is taken after it and covers only the waking.
    std::this_thread::sleep_for(300ms);
    t0 = Clock::now();
    push_events("watch-1", 1);
    auto woke = waiting.get();
    EXPECT_LT(Clock::now() - t0, 1s);
    ASSERT_EQ(woke.json["events"].size(), 1u);
    EXPECT_EQ(woke.json["events"][0]["seq"], 72);
    t0 = Clock::now();
    EXPECT_EQ(w->poll(72, 1).body, R"({"events":[]})");
    // The lower bound shows that a poll without news really waits; an answer at once would make
    // watches ask in a loop.
    EXPECT_GE(Clock::now() - t0, 900ms);
    // The `after` parameter is given twice, so the query cannot be read. As with an unreadable
    // path, the answer is plain text.
    auto unreadable = w->authed("GET", "/v1/watch/events?after=1&after=2");
    EXPECT_EQ(unreadable.status, 400);
    EXPECT_EQ(unreadable.header("content-type").value_or(""), "text/plain; charset=utf-8");

    // The stream starts after its cursor, uses the sequence numbers as ids, and pings after 5 s of silence.
    ASSERT_EQ(w->open_stream(69), 200);
    for (std::uint64_t seq : {70u, 71u, 72u}) {
        auto item = w->next_stream_item();
        ASSERT_TRUE(item);
        ASSERT_EQ(item->kind, WatchClient::StreamItem::Kind::Event);
        EXPECT_EQ(item->id, std::to_string(seq));
        EXPECT_EQ(item->data["seq"], seq);
    }
    auto silence = w->wait_ping();
    EXPECT_GE(silence, 4500ms);
    EXPECT_LT(silence, 6500ms);
    // Two readers of one watch both get every event.
    auto both = std::async(std::launch::async, [&] { return poller->poll(72, 10); });
    std::this_thread::sleep_for(200ms);
    // One event has to reach both the waiting poll and the open stream. If reading took events out
    // of the log, one of the two would get nothing.
    push_events("watch-1", 1);
    auto item = w->next_stream_item();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->data["seq"], 73);
    EXPECT_EQ(both.get().json["events"][0]["seq"], 73);
}

TEST_F(WatchTimed, LongPollWaitsTheDefaultOrWhatItAsksForUpToTheCap) {
    auto w = connected();
    struct Row {
        const char* name;
        std::optional<std::uint64_t> wait;
        Clock::duration at_least;
        // The measured time must lie in a range, so that a row cannot pass with the wait of the
        // next one.
        Clock::duration below;  // with room for a loaded machine, yet short of the next row's wait
    };
    // The last row is the largest 64-bit value. It has to be cut to the cap of 2 s before it can
    // overflow as a duration or a deadline.
    const std::vector<Row> rows = {
        {"no wait: the default", std::nullopt, 300ms, 1s},
        {"a wait under the cap", 1, 1s, 2s},
        {"a wait over the cap", 60, 2s, 3500ms},
        {"the largest wait there is", std::numeric_limits<std::uint64_t>::max(), 2s, 3500ms},
    };
    for (const Row& row : rows) {
        auto t0 = Clock::now();
        // Nothing is ever logged for this watch, so the poll can only end by its wait running out.
        auto r = w->poll(0, row.wait);
        auto took = Clock::now() - t0;
        EXPECT_EQ(r.body, R"({"events":[]})") << row.name;
        EXPECT_GE(took, row.at_least) << row.name;
        EXPECT_LT(took, row.below) << row.name;
    }
}

TEST_F(WatchIdle, IdleConnectionIsClosedUnlessAFeedIsOpenOrRequestsKeepComing) {
    auto idle = connected("watch-1");
    auto streaming = connected("watch-2");
    auto busy = connected("watch-3");
    ASSERT_EQ(streaming->open_stream(), 200);
    // From here on this watch sends nothing and has no feed open, so it is the one that must be
    // closed. The other two stay alive for one reason each: an open stream and regular requests.
    idle->go_idle();
    // Requests that pass the token check restart the idle clock even when the route refuses them.
    auto until = Clock::now() + 3s;
    // Three seconds are twice the idle timeout of 1500 ms, and the requests come 400 ms apart,
    // well within it.
    while (Clock::now() < until) {
        EXPECT_EQ(busy->chunk("cap-1", "x", "0", "opus", "watch", "").error(), "invalid_seq");
        std::this_thread::sleep_for(400ms);
    }
    EXPECT_FALSE((*device_status("watch-1"))["connected"]);
    EXPECT_TRUE((*device_status("watch-2"))["connected"]);
    EXPECT_TRUE((*device_status("watch-3"))["connected"]);
    expect_error(idle->poll(0, 0), 401, "unauthorized", "token of the closed connection");
    // Device events of all three watches are mixed, so the whole list is searched for the one
    // wanted.
    bool saw_disconnect = false;
    for (const auto& e : events_named("phone-mic-device"))
        if (e["deviceId"] == "watch-1" && e["connected"] == false) saw_disconnect = true;
    EXPECT_TRUE(saw_disconnect);

    // Once its stream ends, the streaming watch goes idle too.
    streaming->close_stream();
    EXPECT_TRUE(wait_status("watch-2", [](const json& d) { return d["connected"] == false; }, 3s));
}

TEST_F(WatchServer, GrantExpiryIsAnnouncedOnceAndOnlyWhileNoCaptureIsHeld) {
    const std::int64_t now = unix_now();
    auto w = watch("watch-1");
    // Both grants end at now + 100, so the two watches differ only in that the second one holds a
    // capture.
    ASSERT_EQ(w->connect(w->grant(now - 60, now + 100)).status, 200);
    auto holder = watch("watch-2", "127.0.0.2");
    ASSERT_EQ(holder->connect(holder->grant(now - 60, now + 100)).status, 200);
    ASSERT_EQ(w->availability(true).status, 200);
    // Chunk 0 is not the final one, so the capture stays open and is held from here on.
    ASSERT_EQ(holder->chunk("held", "0", "0", "pcm_s16le", "watch", WatchClient::pcm_body(0)).status, 200);
    ASSERT_EQ(w->open_stream(), 200);
    ASSERT_EQ(holder->open_stream(), 200);

    *offset = 100 + 300;
    auto notice = w->expect_event("grant_expired", 3s);
    EXPECT_EQ(notice["seq"], 1);
    // The watch stays connected after the notice and only loses its availability, so it can still
    // read its feed and reconnect with a new grant.
    EXPECT_TRUE(wait_status("watch-1", [](const json& d) { return d["available"] == false && d["connected"] == true; }, 2s));
    bool reported = false;
    for (const auto& e : events_named("phone-mic-device"))
        if (e["deviceId"] == "watch-1" && e["available"] == false && e["connected"] == true) reported = true;
    EXPECT_TRUE(reported);
    // Neither a second notice nor one for the watch that holds a capture, whose upload goes on.
    EXPECT_EQ(holder->chunk("held", "1", "0", "pcm_s16le", "watch", WatchClient::pcm_body(1)).status, 200);
    // Leaves time for a repeated or misplaced notice to arrive. The streams are then drained
    // without waiting, and anything but an event, such as a ping, is allowed.
    std::this_thread::sleep_for(2500ms);
    while (auto item = w->next_stream_item(0ms)) EXPECT_NE(item->kind, WatchClient::StreamItem::Kind::Event);
    while (auto item = holder->next_stream_item(0ms)) EXPECT_NE(item->kind, WatchClient::StreamItem::Kind::Event);
    // A new capture is refused.
    expect_error(w->chunk("fresh", "0", "0", "pcm_s16le", "watch", WatchClient::pcm_body(0)), 401, "grant_expired",
                 "new capture after the grant");
}

TEST_F(WatchServer, WatchStartedCaptureIsReassembledAndAdoptedBySession) {
    auto w = connected();
    // `frame` picks the test audio apart from `seq`, and pcm_index reads it back later to prove
    // the order.
    auto reply = [&](const char* seq, const char* final, std::uint32_t frame) {
        return w->chunk("cap-1", seq, final, "pcm_s16le", "watch", WatchClient::pcm_body(frame)).body;
    };
    // Chunk 1 comes before chunk 0. It is kept but cannot be counted yet, so the next expected
    // number stays 0.
    EXPECT_EQ(reply("1", "0", 1), R"({"completed":false,"nextExpectedSeq":0,"ok":true})");
    // The start is announced with the first chunk that arrives, even if that is not chunk 0,
    // because the session has to be set up while the watch is already sending.
    auto start = wait_event("phone-mic-capture-start");
    ASSERT_TRUE(start);
    EXPECT_EQ(*start, (json{{"event", "phone-mic-capture-start"}, {"captureId", "cap-1"}, {"deviceId", "watch-1"}}));
    // The final chunk does not complete the capture while chunk 0 is missing.
    EXPECT_EQ(reply("2", "1", 2), R"({"completed":false,"nextExpectedSeq":0,"ok":true})");
    // Chunk 0 closes the gap: 0, 1 and 2 are now in a row, so the number jumps to 3 and the
    // capture is complete.
    EXPECT_EQ(reply("0", "0", 0), R"({"completed":true,"nextExpectedSeq":3,"ok":true})");
    auto stop = wait_event("phone-mic-capture-stop");
    ASSERT_TRUE(stop);
    // No session has been bound to the capture yet, so there is no id to report. The stop event
    // after the bind carries it.
    EXPECT_FALSE(stop->contains("sessionId"));
    // Repeats are answered from the receipt.
    EXPECT_EQ(reply("0", "0", 0), R"({"completed":true,"nextExpectedSeq":3,"ok":true})");
    expect_error(w->chunk("cap-1", "3", "0", "pcm_s16le", "watch", WatchClient::pcm_body(3)), 409, "capture_completed",
                 "past the final chunk");

    // Passing the capture id adopts the capture the watch has already begun, instead of asking the
    // watch for a new one. This works although its upload is complete.
    auto reserved = runtime->block_on(mic->reserve_capture("watch-1", std::string("cap-1")));
    ASSERT_TRUE(reserved);
    auto got = std::make_shared<Received>();
    auto bound = std::move(*reserved).bind("session-1", got->sink(got));
    ASSERT_TRUE(bound);
    // The count is right without any wait, so bind hands the stored frames to the sink before it
    // returns.
    ASSERT_EQ(got->count(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(got->pcm_index(i), static_cast<int>(i));
    // The capture had ended before the session existed, so the stop is announced again, now with
    // the session id.
    stop = wait_event("phone-mic-capture-stop");
    ASSERT_TRUE(stop);
    EXPECT_EQ((*stop)["sessionId"], "session-1");
    auto events = w->poll(0, 0).json["events"];
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], (json{{"captureId", "cap-1"}, {"seq", 1}, {"type", "started"}}));
    EXPECT_EQ(events[1], (json{{"captureId", "cap-1"}, {"phase", "recording"}, {"seq", 2}, {"type", "session_state"}}));
}

TEST_F(WatchServer, DesktopRequestedCaptureFeedsTheSessionUntilTheStopHandshake) {
    auto w = connected();
    ASSERT_EQ(w->availability(true).status, 200);
    // The stream has to be open before the reservation, because the capture request reaches this
    // watch through it.
    ASSERT_EQ(w->open_stream(), 200);
    auto pending = reserve("watch-1");
    std::string id = w->expect_event("capture_request")["captureId"];
    // The desktop has asked for this capture, but until the watch acknowledges it, a chunk for it
    // is treated like one for an unknown capture.
    expect_error(w->chunk(id, "0", "0", "pcm_s16le", "desktop", WatchClient::pcm_body(0)), 404, "capture_not_found",
                 "chunk before the ack");
    EXPECT_EQ(w->ack(id).body, R"({"ok":true})");
    auto reserved = pending.get();
    ASSERT_TRUE(reserved) << static_cast<int>(reserved.error());
    // A repeated ack is answered the same way, so a watch that missed the first answer can send it
    // again.
    EXPECT_EQ(w->ack(id).body, R"({"ok":true})");
    auto got = std::make_shared<Received>();
    auto bound = std::move(*reserved).bind("session-9", got->sink(got));
    ASSERT_TRUE(bound);
    EXPECT_EQ(w->expect_event("session_state")["phase"], "recording");
    EXPECT_TRUE((*device_status("watch-1"))["capturing"]);

    // The capture was requested by the desktop, so a chunk that claims to be started by the watch
    // contradicts it. It is refused and must not move the position, which the next chunk confirms
    // with 0.
    expect_error(w->chunk(id, "0", "0", "pcm_s16le", "watch", WatchClient::pcm_body(0)), 400, "capture_format_changed",
                 "origin of another capture");
    // The chunks come in reverse and with different codecs. The codec may change from chunk to
    // chunk within one capture, unlike the origin.
    EXPECT_EQ(w->chunk(id, "1", "0", "opus", "desktop", w->opus_body(1)).json["nextExpectedSeq"], 0);
    EXPECT_EQ(w->chunk(id, "0", "0", "pcm_s16le", "desktop", WatchClient::pcm_body(0)).json["nextExpectedSeq"], 2);
    // Both frames were delivered when chunk 0 came, and in the order of their numbers: the PCM
    // frame first, then the encoded one.
    ASSERT_EQ(got->count(), 2u);
    EXPECT_EQ(got->pcm_index(0), 0);
    {
        // The block ends the lock early, because count() further down takes the same mutex.
        std::lock_guard lk(got->mu);
        EXPECT_TRUE(got->frames[1].encoded);
        EXPECT_FALSE(got->frames[0].encoded);
    }

    // The session stops: the watch is asked to finish, sends its final chunk, and the stop completes.
    auto t0 = Clock::now();
    // finish waits for the final chunk, which this thread still has to send, so it must run on
    // another one.
    auto finishing = std::async(std::launch::async, [&] { runtime->block_on(bound->finish(1500ms)); });
    EXPECT_EQ(w->expect_event("capture_stop")["captureId"], id);
    auto last = w->chunk(id, "2", "1", "pcm_s16le", "desktop", WatchClient::pcm_body(2));
    // The final chunk is accepted after the stop was requested, so the end of the recording is not
    // lost. The session has received all three frames.
    EXPECT_EQ(last.body, R"({"completed":true,"nextExpectedSeq":3,"ok":true})");
    finishing.get();
    EXPECT_LT(Clock::now() - t0, 2s);
    EXPECT_EQ(got->count(), 3u);
    EXPECT_EQ(w->expect_event("session_state")["phase"], "transcribing");
    // The session is already stopped, yet its outcome can still be sent to the watch under the
    // capture id.
    EXPECT_TRUE(mic->forward_session_state(id, "done", std::nullopt));
    EXPECT_EQ(w->expect_event("session_state")["phase"], "done");
    // The completed receipt outlives the session's end.
    EXPECT_EQ(w->chunk(id, "2", "1", "pcm_s16le", "desktop", WatchClient::pcm_body(2)).json["completed"], true);
}

TEST_F(WatchServer, NewCapturesRespectTheWindowBusyDevicesAndCancellations) {
    auto w = connected();
    const std::string pcm = WatchClient::pcm_body(0);
    // The window is 64 chunks from the next expected one, so at the start 0 to 63 are allowed. The
    // refused chunk must leave nothing behind: the same id is accepted with 63 right after.
    expect_error(w->chunk("cap-w", "64", "0", "pcm_s16le", "watch", pcm), 409, "seq_out_of_window", "first chunk 64");
    EXPECT_EQ(w->chunk("cap-w", "63", "0", "pcm_s16le", "watch", pcm).body,
              R"({"completed":false,"nextExpectedSeq":0,"ok":true})");

    // While one capture is held, another is busy, and stays busy when repeated.
    expect_error(w->chunk("cap-b", "0", "0", "pcm_s16le", "watch", pcm), 409, "session_busy", "second capture");
    // The busy capture is reported both in the reply and once in the event log. cap-w has no event
    // there, as no session has taken it up.
    auto events = w->poll(0, 0).json["events"];
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (json{{"captureId", "cap-b"}, {"code", "session_busy"}, {"seq", 1}, {"type", "capture_error"}}));
    expect_error(w->chunk("cap-b", "0", "0", "pcm_s16le", "watch", pcm), 409, "session_busy", "repeat of the busy one");

    // Cancellations.
    expect_error(w->cancel("cap-w", "{\"reason\":"), 400, "bad_message", "unreadable cancel body");
    EXPECT_EQ(w->cancel("cap-w", R"({"reason":"busy"})").body, R"({"ok":true})");
    auto cancelled = wait_event("phone-mic-capture-cancel");
    ASSERT_TRUE(cancelled);
    // The reason given by the watch is passed on in the event.
    EXPECT_EQ(*cancelled, (json{{"event", "phone-mic-capture-cancel"}, {"captureId", "cap-w"}, {"deviceId", "watch-1"},
                                {"reason", "busy"}}));
    expect_error(w->chunk("cap-w", "0", "0", "pcm_s16le", "watch", pcm), 409, "capture_cancelled", "after cancel");
    // A cancel may overtake the first chunk of its capture. It is therefore recorded for an
    // unknown id too, and the chunk that comes later cannot start the capture.
    EXPECT_EQ(w->cancel("never-seen").body, R"({"ok":true})");
    expect_error(w->chunk("never-seen", "0", "0", "pcm_s16le", "watch", pcm), 409, "capture_cancelled", "cancelled unseen");
    // With nothing held any more, a new capture starts.
    EXPECT_EQ(w->chunk("cap-n", "0", "0", "pcm_s16le", "watch", pcm).status, 200);
}

TEST_F(WatchServer, RevokingTheParentPhoneEndsTheWatchAndItsFeeds) {
    auto w = connected();
    ASSERT_EQ(w->open_stream(), 200);
    // The poll and the stream wait at the same time, so that both kinds of feed are seen to end on
    // the revocation.
    auto poller = watch();
    poller->set_token(w->token());
    auto waiting = std::async(std::launch::async, [&] { return poller->poll(0, 20); });
    // The poll has to be waiting already, since the test is about waking it and not about finding
    // the event in the log.
    std::this_thread::sleep_for(300ms);
    auto t0 = Clock::now();
    enable(devices(false));  // the shell's list no longer has the phone
    auto polled = waiting.get();
    // The poll had asked for 20 s, so an answer within 2 s shows that the revocation woke it.
    EXPECT_LT(Clock::now() - t0, 2s);
    EXPECT_EQ(polled.body, R"({"events":[{"seq":1,"type":"device_revoked"}]})");
    EXPECT_EQ(w->expect_event("device_revoked")["seq"], 1);
    auto end = w->next_stream_item();
    ASSERT_TRUE(end);
    // The event comes before the end of the stream, so the watch learns why its feed stops.
    EXPECT_EQ(end->kind, WatchClient::StreamItem::Kind::End);
    // The token is remembered as revoked, so the answer is device_revoked and not the unauthorized
    // of a token that was replaced or ended. A new connect gets the same code, but with 403.
    expect_error(w->poll(0, 0), 401, "device_revoked", "token of the revoked watch");
    expect_error(w->connect(), 403, "device_revoked", "reconnect of the revoked watch");
    // The watch disappears from the status altogether, whereas one that disconnects stays listed
    // with connected false.
    EXPECT_FALSE(device_status("watch-1"));
}

}  // namespace
}  // namespace kiv::test
