// The phone-microphone state without sockets: connections are fake outbound queues.
#include <gtest/gtest.h>

#include <thread>

#include "fakes/device_auth.hpp"
#include "phone_mic/protocol.hpp"
#include "phone_mic/state.hpp"

namespace kiv::phone_mic {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Stands in for a socket: the test reads what the registry queued for the phone. The kick counter
// is shared with the callback given to the registry, so it stays valid when this object is moved
// or destroyed first.
struct FakeConn {
    rt::mpsc::Receiver<Outbound> rx;
    std::uint64_t id = 0;
    std::shared_ptr<std::atomic<int>> kicks = std::make_shared<std::atomic<int>>(0);

    // Everything queued so far: texts parsed, closes as {"close": code}.
    std::vector<json> drain() {
        // Reading empties the queue, so each check sees just what was sent since the previous one.
        std::vector<json> out;
        while (auto o = rx.try_recv()) {
            if (o->kind == Outbound::Kind::Text)
                out.push_back(json::parse(o->text));
            else
                out.push_back(json{{"close", o->code}});
        }
        return out;
    }
    std::vector<std::string> types() {
        std::vector<std::string> t;
        for (auto& m : drain()) t.push_back(m.contains("close") ? "close:" + m["close"].dump() : m.value("type", "?"));
        return t;
    }
};

// Gives each test a fresh microphone state and collects its events under a mutex, because
// time-outs raise them from runtime threads. Tests call the state's handlers directly, in the role
// of the connection code.
class PhoneRegistry : public ::testing::Test {
protected:
    PhoneRegistry() {
        runtime = std::move(*rt::Runtime::build(2));
        Options o;
        // Short time-outs let tests wait them out. The first bounds the wait for a phone to answer
        // a capture request, the second how long a capture started by the phone waits to be
        // claimed.
        o.phone_start_timeout = 300ms;
        o.bind_timeout = 300ms;
        o.pair_grace = 30s;
        mic.emplace(PhoneMic::with_options(SessionCancellations{}, o, [this](const json& v) {
            std::lock_guard lk(mu);
            events.push_back(v);
        }));
        // Receives the session id of a capture lost while streaming, the signal to cancel that
        // session.
        lost = mic->take_lost_rx();
    }
    Shared& s() { return *mic->shared(); }

    std::string key_b64 = protocol::b64_encode(protocol::Bytes(32, 3));

    // The list replaces the previous one as a whole: a known device left out of it is revoked.
    void set_devices(std::vector<DeviceInput> devices, std::vector<std::string> revoked_watches = {}) {
        ConfigInput c;
        c.desktopId = "desk";
        c.desktopName = "Desk";
        c.devices = std::move(devices);
        c.revokedWatchIds = std::move(revoked_watches);
        s().apply_devices(c);
    }
    DeviceInput phone(std::string id) { return DeviceInput{std::move(id), DeviceKind::Phone, std::nullopt, "P", key_b64}; }

    // Registers a connection and discards the ready message, so tests begin with an empty queue.
    // The device must already be in the list, or registration is refused.
    FakeConn connect(const std::string& device) {
        auto [tx, rx] = rt::mpsc::unbounded_channel<Outbound>();
        FakeConn c{std::move(rx)};
        auto kicks = c.kicks;
        auto id = s().register_conn(device, tx, [kicks] { ++*kicks; }, {json{{"type", "ready"}}});
        EXPECT_TRUE(id);
        c.id = id.value_or(0);
        c.drain();
        return c;
    }
    std::vector<json> take_events() {
        // Hands over the collected events and leaves the list empty, so the next check starts
        // afresh.
        std::lock_guard lk(mu);
        return std::exchange(events, {});
    }
    std::vector<std::string> event_names() {
        std::vector<std::string> n;
        for (auto& e : take_events()) n.push_back(e["event"]);
        return n;
    }
    template <typename T>
    T run(boost::asio::awaitable<T> a) {
        return runtime->block_on(std::move(a));
    }

    std::unique_ptr<rt::Runtime> runtime;
    std::optional<PhoneMic> mic;
    std::optional<rt::mpsc::Receiver<std::string>> lost;
    std::mutex mu;
    std::vector<json> events;
};

struct Frames {
    std::mutex mu;
    std::vector<float> firsts;
};
// The sink shares ownership of the record, so frames may still arrive after the test has let go of
// its own reference.
FrameSink counting_sink(std::shared_ptr<Frames> f) {
    return [f](PhoneFrame fr) {
        std::lock_guard lk(f->mu);
        f->firsts.push_back(fr.samples[0]);
    };
}
// Empty input is padded to a silent frame; the number in its first sample then identifies it in
// the sink's record.
PhoneFrame tagged(int tag) {
    PhoneFrame f = frame_from_pcm16({});
    f.samples[0] = static_cast<float>(tag);
    return f;
}

// Answers the first capture_request on `c` with `answer` (a start or a cancel).
boost::asio::awaitable<std::expected<Reservation, StartReply>> reserve_and_answer(
    PhoneMic mic, FakeConn* c, std::string device, std::function<void(const std::string&)> answer) {
    // The reservation does not finish until the phone answers, so it runs as its own task while
    // this coroutine plays the phone.
    auto task = rt::spawn(mic.reserve_capture(device, std::nullopt));
    // Polls up to 100 times at 5 ms, at least 500 ms if no request appears, which exceeds the 300
    // ms start time-out. Other messages drained on the way are lost to the caller.
    for (int i = 0; i < 100; ++i) {
        bool found = false;
        for (auto& m : c->drain())
            if (m.value("type", "") == "capture_request") {
                answer(m["captureId"]);
                found = true;
            }
        if (found) break;
        co_await rt::sleep(5ms);
    }
    auto r = co_await task.join();
    co_return std::move(*r);
}

TEST_F(PhoneRegistry, RequestedCaptureFromReservationToDone) {
    set_devices({phone("p1")});
    FakeConn c = connect("p1");
    take_events();
    auto res = run(reserve_and_answer(*mic, &c, "p1", [&](const std::string& id) { s().on_start("p1", c.id, id, Codec::Pcm16); }));
    ASSERT_TRUE(res) << static_cast<int>(res.error());
    std::string cap = res->capture_id();
    s().deliver_frame("p1", c.id, cap, tagged(1));  // queued before the bind
    auto frames = std::make_shared<Frames>();
    // Binding attaches the session and its sink; the frame queued before it is delivered ahead of
    // later ones.
    auto bound = std::move(*res).bind("sess-1", counting_sink(frames));
    ASSERT_TRUE(bound);
    EXPECT_EQ(c.types(), std::vector<std::string>{"session_state"});
    s().deliver_frame("p1", c.id, cap, tagged(2));
    s().deliver_frame("p1", c.id + 99, cap, tagged(3));  // stale connection id: dropped
    PhoneCapture pc = std::move(*bound);
    // Stop handshake: the phone answers "stop".
    run([](PhoneCapture& pc, Shared& s, FakeConn& c, std::string cap) -> boost::asio::awaitable<void> {
        // The phone's answer has to come from a second task, because finish waits for it.
        // Everything is passed as a parameter instead of captured: the lambda object is gone after
        // this statement, while its coroutine, which owns copies of its parameters, runs on.
        auto stopper = rt::spawn([](Shared& s, FakeConn& c, std::string cap) -> boost::asio::awaitable<void> {
            for (int i = 0; i < 100; ++i) {
                auto m = co_await c.rx.recv();
                if (m && m->text.find("capture_stop") != std::string::npos) break;
            }
            s.on_stop("p1", c.id, cap);
        }(s, c, cap));
        co_await pc.finish(1500ms);
        // The task holds references to the connection and the state, so it is joined before they
        // can go out of scope.
        co_await stopper.join();
    }(pc, s(), c, cap));
    EXPECT_TRUE(pc.is_done());
    auto after = c.drain();
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.back()["phase"], "transcribing");
    // Frame 1 came before the bind and frame 2 after it; frame 3 carried a stale connection id and
    // is absent.
    EXPECT_EQ(frames->firsts, (std::vector<float>{1, 2}));
    // The final phase ends the capture's entry, so a second forward finds nothing and answers
    // false.
    EXPECT_TRUE(mic->forward_session_state(cap, "done", std::nullopt));
    EXPECT_FALSE(mic->forward_session_state(cap, "done", std::nullopt));
    // A capture requested by the desktop raises no capture event, unlike one the phone starts
    // itself.
    EXPECT_TRUE(event_names().empty());
}

TEST_F(PhoneRegistry, ReservationFailuresByAnswer) {
    set_devices({phone("p1")});
    FakeConn c = connect("p1");
    // No answer: unavailable, and the phone is told to cancel.
    auto none = run(reserve_and_answer(*mic, &c, "p1", [](const std::string&) {}));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), StartReply::Unavailable);
    EXPECT_EQ(c.types(), std::vector<std::string>{"capture_cancel"});
    // The phone's reason decides the reply: background means stopped, busy stays busy, and no
    // reason is a plain cancel.
    struct Case {
        std::optional<std::string> reason;
        StartReply want;
    } cases[] = {{"background", StartReply::Stopped}, {"busy", StartReply::Busy}, {std::nullopt, StartReply::Cancelled}};
    // All rounds share one connection, so a failed reservation must leave the phone free for the
    // next.
    for (const auto& k : cases) {
        auto r = run(reserve_and_answer(*mic, &c, "p1", [&](const std::string& id) { s().on_cancel("p1", c.id, id, k.reason); }));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), k.want);
        EXPECT_TRUE(c.drain().empty());  // nothing further is sent
    }
    EXPECT_EQ(run(mic->reserve_capture("nobody", std::nullopt)).error(), StartReply::Unavailable);
    // Nobody answers on the phone's side here, so MicDenied comes from the reported availability
    // and not from a time-out.
    s().on_availability("p1", c.id, false, std::string("mic_denied"));
    EXPECT_EQ(run(mic->reserve_capture("p1", std::nullopt)).error(), StartReply::MicDenied);
}

// A capture the phone starts waits to be claimed by its id. It can be claimed once, and if nobody
// does so within the bind time-out it is reported lost.
TEST_F(PhoneRegistry, DeviceStartedCaptureIsAdoptedOnceOrTimesOut) {
    set_devices({phone("p1")});
    FakeConn c = connect("p1");
    take_events();
    s().on_start("p1", c.id, "dev-cap", Codec::Opus);
    EXPECT_EQ(event_names(), std::vector<std::string>{"phone-mic-capture-start"});
    s().on_start("p1", c.id, "other", Codec::Opus);  // busy: the first is untouched
    auto busy = c.drain();
    ASSERT_EQ(busy.size(), 1u);
    EXPECT_EQ(busy[0], (json{{"type", "capture_error"}, {"captureId", "other"}, {"code", "session_busy"}}));
    auto adopted = run(mic->reserve_capture("p1", std::string("dev-cap")));
    ASSERT_TRUE(adopted);
    // The id is already taken, so a second claim fails without disturbing the first.
    EXPECT_EQ(run(mic->reserve_capture("p1", std::string("dev-cap"))).error(), StartReply::Unavailable);
    auto bound = std::move(*adopted).bind("s1", [](PhoneFrame) {});
    ASSERT_TRUE(bound);
    EXPECT_EQ(c.types(), (std::vector<std::string>{"started", "session_state"}));
    // 400 ms is longer than the 300 ms bind time-out, so a timer still acting on a claimed capture
    // would show up in the queue.
    std::this_thread::sleep_for(400ms);  // the bind time-out leaves an adopted capture alone
    EXPECT_TRUE(c.drain().empty());
    bound->cancel_inner();
    EXPECT_EQ(c.types(), (std::vector<std::string>{"capture_cancel", "session_state"}));

    // Cancelling freed the phone, so this start is accepted; nobody claims it.
    s().on_start("p1", c.id, "late", Codec::Opus);
    take_events();
    std::this_thread::sleep_for(500ms);
    auto lost_ev = take_events();
    // Exactly one event tells the desktop, and the phone learns of it separately through
    // start_failed. After that the id can no longer be claimed.
    ASSERT_EQ(lost_ev.size(), 1u);
    EXPECT_EQ(lost_ev[0]["event"], "phone-mic-capture-lost");
    EXPECT_EQ(lost_ev[0]["reason"], "start_timeout");
    EXPECT_EQ(c.drain().back()["code"], "start_failed");
    EXPECT_EQ(run(mic->reserve_capture("p1", std::string("late"))).error(), StartReply::Unavailable);
}

TEST_F(PhoneRegistry, LostStreamingCaptureCancelsItsSessionButAStoppingOneDoesNot) {
    set_devices({phone("p1")});
    // The second round closes the connection after a stop was requested. Both rounds use the same
    // device and session name, so the first must leave nothing behind.
    for (bool stopping : {false, true}) {
        FakeConn c = connect("p1");
        auto res = run(reserve_and_answer(*mic, &c, "p1", [&](const std::string& id) { s().on_start("p1", c.id, id, Codec::Opus); }));
        ASSERT_TRUE(res);
        auto bound = std::move(*res).bind("sess", [](PhoneFrame) {});
        ASSERT_TRUE(bound);
        std::optional<rt::oneshot::Receiver<bool>> ack;
        // Requests the stop directly on the capture, without running the handshake. The receiver
        // is declared outside the block so that it survives, while the lock ends with the block,
        // before connection_closed needs the state.
        if (stopping) {
            auto in = s().lock();
            ack = in->conns.at("p1").capture->request_stop();
        }
        take_events();
        c.drain();
        s().connection_closed("p1", c.id, "disconnected");
        auto names = event_names();
        auto sent = lost->try_recv();
        if (!stopping) {
            // The capture is reported lost before the device is reported gone, and the session id
            // goes out for cancelling.
            EXPECT_EQ(names, (std::vector<std::string>{"phone-mic-capture-lost", "phone-mic-device"}));
            EXPECT_EQ(sent, std::optional<std::string>("sess"));
        } else {
            // A stopping capture raises no loss and sends no session id; only the device event
            // remains.
            EXPECT_EQ(names, std::vector<std::string>{"phone-mic-device"});
            EXPECT_FALSE(sent);
        }
        EXPECT_EQ(c.types(), std::vector<std::string>{"close:1000"});
    }
}

TEST_F(PhoneRegistry, AReplacedFinishedCaptureLeavesTheCapturesTable) {
    set_devices({phone("p1")});
    FakeConn c = connect("p1");
    s().on_start("p1", c.id, "a", Codec::Opus);
    s().on_cancel("p1", c.id, "a", std::nullopt);  // unclaimed: dropped
    s().on_start("p1", c.id, "b", Codec::Opus);
    auto adopted = run(mic->reserve_capture("p1", std::string("b")));
    auto bound = std::move(*adopted).bind("s", [](PhoneFrame) {});
    // The finished capture stays in the table, because its session may still have states to
    // forward, until another start takes its place.
    s().on_stop("p1", c.id, "b");  // finished: Bound/Stopped
    s().on_start("p1", c.id, "c", Codec::Opus);  // replaces it
    EXPECT_EQ(s().lock()->captures.count("b"), 0u);
    // Forwarding for the replaced capture answers false and does not reach the new one.
    EXPECT_FALSE(mic->forward_session_state("b", "done", std::nullopt));
    // Only "c" is left, so the unclaimed and cancelled "a" was removed as well.
    EXPECT_EQ(s().lock()->captures.size(), 1u);
}

TEST_F(PhoneRegistry, NewerConnectionReplacesTheOlder) {
    set_devices({phone("p1")});
    FakeConn a = connect("p1");
    take_events();
    FakeConn b = connect("p1");
    // Connection ids count upwards, which lets the registry tell a late call of the old connection
    // from one of the new.
    EXPECT_EQ(b.id, a.id + 1);
    // The older phone is told why before the close, and its kick callback runs once to end the
    // connection itself.
    EXPECT_EQ(a.types(), (std::vector<std::string>{"error", "close:4409"}));
    EXPECT_EQ(*a.kicks, 1);
    auto ev = take_events();
    ASSERT_EQ(ev.size(), 2u);
    // The old connection is reported gone before the new one appears, so the last event a listener
    // sees is the true state.
    EXPECT_FALSE(ev[0]["connected"]);
    EXPECT_TRUE(ev[1]["connected"]);
    s().connection_closed("p1", a.id, "timeout");  // stale: nothing
    // The stale close named the older id. Had it been matched by device alone, it would have
    // removed the newer connection.
    EXPECT_TRUE(s().lock()->conns.contains("p1"));
}

TEST_F(PhoneRegistry, DeviceListRevokesReadmitsAndSkipsBadEntries) {
    // An undecodable key and a watch whose parent is not listed are skipped one by one; the valid
    // phone in the same list is still accepted.
    DeviceInput bad = phone("bad");
    bad.key = "not base64";
    DeviceInput orphan{"w1", DeviceKind::Watch, std::string("nobody"), "W", key_b64};
    set_devices({phone("p1"), bad, orphan});
    EXPECT_EQ(s().lock()->devices.size(), 1u);
    FakeConn c = connect("p1");
    // An empty list revokes the connected phone, which gets the reason first and then close code
    // 4403.
    set_devices({});
    auto sent = c.drain();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], (json{{"code", "device_revoked"}, {"type", "error"}}));
    EXPECT_EQ(sent[1], (json{{"close", 4403}}));
    EXPECT_TRUE(s().lock()->revoked.contains("p1"));
    auto [tx, rx] = rt::mpsc::unbounded_channel<Outbound>();
    // A revoked device cannot register again until a later list names it.
    EXPECT_FALSE(s().register_conn("p1", tx, [] {}, {}));
    set_devices({phone("p1")});
    EXPECT_FALSE(s().lock()->revoked.contains("p1"));
    auto status = mic->status();
    EXPECT_EQ(status["listening"], false);
    // Without a listener the port is present as null, while the error field is left out
    // altogether.
    EXPECT_EQ(status["port"], nullptr);
    EXPECT_FALSE(status.contains("error"));
    EXPECT_EQ(status["devices"][0]["deviceId"], "p1");
}

TEST_F(PhoneRegistry, PairingCodesAndRateLimit) {
    // No code is issued while nothing listens. The next line puts in an empty listener, which is
    // enough for codes without opening a socket.
    EXPECT_FALSE(mic->create_pairing(std::nullopt));
    s().lock()->listener.emplace();
    auto code = mic->create_pairing(std::nullopt);
    ASSERT_TRUE(code);
    EXPECT_EQ(code->code.size(), 8u);
    EXPECT_NEAR(static_cast<double>(code->expires_at - protocol::unix_now()), 300, 2);
    // The requested 100000 seconds are cut to 3600; without a request the lifetime is 300. The
    // tolerance of 2 absorbs clock ticks between the calls.
    EXPECT_NEAR(static_cast<double>(mic->create_pairing(100000)->expires_at - protocol::unix_now()), 3600, 2);
    code = mic->create_pairing(std::nullopt);
    // Surrounding spaces and lower case are added to show that a code typed by hand still matches.
    std::string typed = "  " + code->code + " ";
    for (auto& ch : typed) ch = static_cast<char>(std::tolower(ch));
    take_events();
    auto paired = s().try_pair("10.0.0.1", typed, "Phone", "Model");
    ASSERT_TRUE(paired);
    auto ev = take_events();
    ASSERT_EQ(ev.size(), 1u);
    // The event carries the same key the phone receives, in base64, so both ends share it from
    // here on.
    EXPECT_EQ(ev[0]["key"], protocol::b64_encode(paired->key));
    // A code works once. This second try is also the first failure counted against the address.
    EXPECT_EQ(s().try_pair("10.0.0.1", code->code, "P", "M").error(), "pair_code_invalid");
    // Authentication with the MAC over the nonce text.
    std::string nonce = protocol::b64_encode(protocol::random_bytes(32));
    EXPECT_EQ(*s().try_auth("10.0.0.1", paired->device_id, nonce, test::device_auth::mac(paired->key, nonce, paired->device_id)),
              "Phone");
    // Four more failures block the address (the invalid try above was the first).
    for (int i = 0; i < 3; ++i) EXPECT_EQ(s().try_pair("10.0.0.1", "WRONG", "P", "M").error(), "pair_code_invalid");
    // The fifth failure comes from authentication: pairing and authentication share one count per
    // address, 1 + 3 + 1.
    EXPECT_EQ(s().try_auth("10.0.0.1", paired->device_id, nonce, "AAAA").error(), "auth_failed");
    EXPECT_TRUE(s().is_rate_limited("10.0.0.1"));
    auto fresh = mic->create_pairing(std::nullopt);
    // A blocked address is refused even with a valid code, while other addresses are unaffected.
    EXPECT_EQ(s().try_pair("10.0.0.1", fresh->code, "P", "M").error(), "rate_limited");
    EXPECT_FALSE(s().is_rate_limited("10.0.0.2"));
    // An expired code: the next try with it is invalid.
    auto short_code = mic->create_pairing(0);
    // Expiry is kept in whole seconds, so waiting 1.1 seconds is sure to pass the next one.
    std::this_thread::sleep_for(1100ms);
    // Another address is used because the first is blocked. The expired code is removed by this
    // try, so the next one finds it unknown.
    EXPECT_EQ(s().try_pair("10.0.0.3", short_code->code, "P", "M").error(), "pair_code_expired");
    EXPECT_EQ(s().try_pair("10.0.0.3", short_code->code, "P", "M").error(), "pair_code_invalid");
}

}  // namespace
}  // namespace kiv::phone_mic
