// Dictation sessions in process: start, stop, cancel, release and levels over the simulated audio
// hardware, with recognition against the fake recognition service.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "fakes/fake_asr_server.hpp"
#include "harness/runtime_process.hpp"
#include "platform/sim/world.hpp"
#include "sessions/internal.hpp"
#include "sessions/routes.hpp"
#include "sessions/sessions.hpp"
#include "support/json_out.hpp"
#include "support/runtime.hpp"
#include "harness/stderr_capture.hpp"

namespace kiv::sessions {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace sim = platform::sim;
using routes::ErrorReply;
using test::Action;
using test::FakeAsrServer;
using test::Script;

// A session outcome as the session routes answer it: the value, or the status and body of the error.
template <class T>
using Answer = std::expected<T, ErrorReply>;

// Turns a session outcome into what a route caller would get, so tests can compare status and body
// instead of internal error values. The outcome is taken by value because its result is moved out,
// so the caller must not use it afterwards.
template <class T>
Answer<T> answer(Outcome<T> outcome) {
    if (!outcome) return std::unexpected(routes::error_reply(outcome.error()));
    return std::move(*outcome);
}

// The one simulated microphone these tests work on. After a reset of the world it has to exist
// again under this name, since both the fixture and the failure table assert that a source can be
// set on it.
constexpr const char* kMic = "BuiltInMicrophoneDevice";

// Gives each test fresh simulated hardware, a four-thread runtime, a temporary home and a recorder
// for event lines. Tests drive the session functions through `run`, then check three places where
// a session leaves traces: the session map, the cancellation registry and the recordings
// directory. Some clean-up goes on after an answer, so such checks poll with `eventually` or wait
// for the registry.
class SessionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The world is shared by the tests in the process, so removed devices or injected failures
        // from an earlier test would otherwise still be in force here.
        sim::world().reset();
        sim::AudioSource tone;
        tone.kind = sim::AudioSource::Kind::Tone;
        // The tone has to be clearly above silence: the level meter and `audioActivityDetected`
        // are both checked against it.
        tone.amplitude = 0.5f;
        ASSERT_TRUE(sim::world().audio().set_source(kMic, tone));
        // Lines can arrive from runtime threads while the test thread counts them, hence the lock.
        // The lambda keeps `this`, so the sink must be taken off before the fixture goes.
        set_event_line_sink([this](std::string_view line) {
            std::lock_guard lk(mu_);
            lines_.emplace_back(line);
        });
        auto r = rt::Runtime::build(4);
        ASSERT_TRUE(r);
        runtime_ = std::move(*r);
        SessionCancellations cancellations;
        phone_mic::Options opts;
        opts.advertise = false;
        st_.emplace(State{std::make_shared<Mutex<SessionMap>>(), cancellations, InputPool::make_default(), home_.path(),
                          phone_mic::PhoneMic::with_options(cancellations, opts, [](const nlohmann::json&) {})});
        // Prepares an input ahead of the first start. Sessions on the "default" device use this
        // prepared input; those on "input-0" build their own stream.
        st_->input_pool.refill();
    }

    void TearDown() override {
        // The runtime goes first so that its work no longer reports lines when the sink is
        // removed. It can't be left to the destructor: members die in reverse order, so `mu_` and
        // `lines_` would be gone while the runtime still lived.
        runtime_.reset();
        set_event_line_sink(nullptr);
    }

    // For operations that don't yield an Outcome, such as a cancel, a release, a timeout or the
    // join of a spawned task. The result comes back as it is.
    template <class T>
    T run(boost::asio::awaitable<T> op) {
        return runtime_->block_on(std::move(op));
    }

    // Chosen over the plain overload when the operation yields an Outcome, because its parameter
    // is the more specialised one. Joining a spawned start or stop doesn't come through here, as
    // the Outcome is then nested in the join result, and those tests call `answer` themselves.
    template <class T>
    Answer<T> run(boost::asio::awaitable<Outcome<T>> op) {
        return answer(runtime_->block_on(std::move(op)));
    }

    // A start request without recognition; a session begun from it stops with engine "none". Tests
    // that want recognition set `online_asr` on the result.
    StartSessionInput input(std::string device = "default") {
        StartSessionInput in;
        in.mode = "dictation";
        in.audio_device_id = std::move(device);
        return in;
    }

    // Points recognition at the given fake service. The server must outlive the session, since the
    // session connects to its address.
    online_asr::OnlineAsrStartInput asr(const FakeAsrServer& server) {
        online_asr::OnlineAsrStartInput a;
        a.session_token = "tok";
        a.ws_url = server.url();
        return a;
    }

    // Counts recorded events by name. An empty `sid` matches every session, which lets a test
    // prove that no session at all wrote the event. A line without a `sid` field counts as having
    // an empty one, and a line that isn't JSON makes the parse throw and fails the test.
    std::size_t count_events(const std::string& name, const std::string& sid) {
        std::lock_guard lk(mu_);
        std::size_t n = 0;
        for (const auto& l : lines_) {
            auto j = nlohmann::json::parse(l);
            if (j["event"] == name && (sid.empty() || j.value("sid", "") == sid)) ++n;
        }
        return n;
    }

    fs::path recordings() const { return fs::path(home_.path()) / "recordings"; }

    // Names of everything in the recordings directory, temporary files included, so a leftover
    // shows up in a comparison. Directory order is unspecified, hence the sort. A directory that
    // was never created counts as empty.
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        if (!fs::exists(recordings())) return out;
        for (const auto& e : fs::directory_iterator(recordings())) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    // The map lock is held for the lookup only; the answer can be out of date as soon as it is
    // returned if other tasks are at work on the map.
    bool in_map(const std::string& id) {
        auto map = state().sessions->lock();
        return map->contains(id);
    }

    // Waits up to `d` for `pred`.
    template <class P>
    bool eventually(P pred, std::chrono::milliseconds d = 5s) {
        auto end = std::chrono::steady_clock::now() + d;
        while (std::chrono::steady_clock::now() < end) {
            if (pred()) return true;
            std::this_thread::sleep_for(10ms);
        }
        // One last try after the deadline: the condition may have come true during the final
        // sleep, and a zero wait still gets one check.
        return pred();
    }

    // Declared first so that it is destroyed last: the state below keeps its path, and recordings
    // are written under it.
    test::TempDir home_;
    // Optional because it can only be built in SetUp, once the hardware is reset and the sink is
    // in place.
    std::optional<State> st_;
    State& state() { return *st_; }
    std::unique_ptr<rt::Runtime> runtime_;
    // Guards `lines_`, which the event sink fills from other threads.
    std::mutex mu_;
    std::vector<std::string> lines_;
};

// The full life of a session without recognition: start, metering, stop, published archive.
// Optional fields are checked for absence as well as presence, because clients see a missing key
// and not a null.
TEST_F(SessionsTest, StartMeterStopPublishesTheArchive) {
    auto started = run(start_session(state(), input()));
    ASSERT_TRUE(started) << started.error().body;
    const std::string id = started->session_id;
    auto j = started->to_json();
    EXPECT_EQ(j["platform"], "macos");
    EXPECT_EQ(j["targetApp"], "Unknown App");
    EXPECT_EQ(j["state"], "recording");
    EXPECT_FALSE(j.contains("warmAdopted"));
    EXPECT_FALSE(j.contains("phoneCaptureId"));
    EXPECT_EQ(id.size(), 36u);
    EXPECT_TRUE(in_map(id));
    EXPECT_TRUE(state().cancellations.has_active_session());

    // A started session may not have delivered audio yet, so the first non-zero peak is polled for
    // and not expected at once.
    ASSERT_TRUE(eventually([&] { return session_levels(state(), id).peak > 0.0f; }));
    auto levels = session_levels(state(), id);
    // Index 15 is the last of the sixteen level entries. It must already show sound when the peak
    // has just risen.
    EXPECT_GT(levels.levels[15], 0.0f);
    std::this_thread::sleep_for(300ms);

    StopSessionInput stop_in;
    stop_in.language = "en";
    stop_in.app_context = AppContextPayload{"com.x", "X", "macos"};
    auto stopped = run(stop_session(state(), id, stop_in));
    ASSERT_TRUE(stopped) << stopped.error().body;
    auto r = stopped->to_json();
    EXPECT_EQ(r["engine"], "none");
    EXPECT_EQ(r["rawText"], "");
    EXPECT_EQ(r["language"], "en");
    EXPECT_EQ(r["segments"], nlohmann::ordered_json::array());
    EXPECT_EQ(r["focusSnapshot"], "focus-" + id);
    EXPECT_EQ(r["audioActivityDetected"], true);
    EXPECT_EQ(r["appContext"]["identifier"], "com.x");
    EXPECT_FALSE(r.contains("polishError"));
    // Looked up in the reply text because the digits matter here: comparing parsed numbers would
    // not show whether 0.95 is printed in its short form.
    EXPECT_EQ(reply_text(r).find(R"("confidence":0.95)") != std::string::npos, true);
    EXPECT_EQ(count_events("capture-stopped", id), 1u);
    EXPECT_EQ(files(), std::vector<std::string>{id + ".ogg"});
    EXPECT_FALSE(in_map(id));
    // No polling here: by the time the stop answers, the session must be out of both the map and
    // the registry, or a following start could still see it as active.
    EXPECT_FALSE(state().cancellations.has_active_session());

    // The id is gone for every route now.
    auto again = run(stop_session(state(), id, std::nullopt));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), (ErrorReply{404, "Unknown session " + id}));
}

// Walks a start through the ways it can fail and checks after each that nothing is left: no map
// entry, no tracked signal, no file, no leased input and no event line. A new failure path in the
// start belongs in this table.
TEST_F(SessionsTest, StartFailuresAnswerTheirStatusAndLeaveNothingBehind) {
    // `setup` may change the request, the simulated hardware or both. `body_prefix` is the whole
    // body when `exact` is true. Otherwise only the start is compared, because the rest is the
    // text of the underlying device error.
    struct Case {
        const char* name;
        std::function<void(StartSessionInput&)> setup;
        unsigned status;
        std::string body_prefix;
        bool exact;
    };
    test::TempDir other;
    // A plain file where a directory is needed: creating "plain/rec" beneath it has to fail, which
    // drives the archive case at the end of the table.
    std::ofstream(fs::path(other.path()) / "plain") << "x";
    // Cases that leave the device at "default" fail in the prepared input, those that set
    // "input-0" fail in a direct stream. The same fault can therefore appear twice with different
    // points, such as "unit.start" and "stream.play", which both answer "Failed to start audio
    // capture".
    const Case cases[] = {
        {"phone without a connection", [](StartSessionInput& in) { in.audio_device_id = "phone:"; }, 409,
         "phone_unavailable", true},
        {"prepared input fails", [](StartSessionInput&) { sim::world().audio().inject_failure({"unit.new"}); }, 400,
         "Audio device error: ", false},
        {"no input device at all",
         [](StartSessionInput& in) {
             in.audio_device_id = "input-0";
             ASSERT_TRUE(sim::world().audio().remove_input_device(kMic));
         },
         400, "Audio device error: No input device available.", false},
        {"config unreadable",
         [](StartSessionInput& in) {
             in.audio_device_id = "input-0";
             sim::world().audio().inject_failure({"stream.config"});
         },
         500, "Failed to get audio config: ", false},
        {"unsupported format",
         [](StartSessionInput& in) {
             in.audio_device_id = "input-0";
             sim::InputDeviceChange c;
             c.sample_format = sim::SimSampleFormat::I32;
             ASSERT_TRUE(sim::world().audio().change_input_device(kMic, c));
         },
         500, "Unsupported audio sample format: I32", true},
        {"stream build fails",
         [](StartSessionInput& in) {
             in.audio_device_id = "input-0";
             sim::world().audio().inject_failure({"stream.build"});
         },
         500, "Failed to build audio stream: ", false},
        {"stream play fails",
         [](StartSessionInput& in) {
             in.audio_device_id = "input-0";
             sim::world().audio().inject_failure({"stream.play"});
         },
         500, "Failed to start audio capture: ", false},
        {"prepared start fails", [](StartSessionInput&) { sim::world().audio().inject_failure({"unit.start"}); },
         500, "Failed to start audio capture: ", false},
        {"dead microphone",
         [](StartSessionInput&) {
             sim::InputDeviceChange c;
             c.dead = true;
             ASSERT_TRUE(sim::world().audio().change_input_device(kMic, c));
         },
         503, "Microphone is not delivering audio; reconnect it or choose another input", true},
        {"dead microphone on a direct stream",
         [](StartSessionInput& in) {
             in.audio_device_id = "input-0";
             sim::InputDeviceChange c;
             c.dead = true;
             ASSERT_TRUE(sim::world().audio().change_input_device(kMic, c));
         },
         503, "Microphone is not delivering audio; reconnect it or choose another input", true},
        {"device task crashes",
         [](StartSessionInput& in) {
             in.audio_device_id = "input-0";
             // With `panic` the device task itself breaks down instead of returning an error. The
             // start must turn that into a 500 that carries the panic text, not let it escape.
             sim::world().audio().inject_failure({.point = "stream.config", .panic = true});
         },
         500, "Audio device task failed: blocking task panicked: injected panic at stream.config", true},
        {"capture start task crashes on a direct stream",
         [](StartSessionInput& in) {
             in.audio_device_id = "input-0";
             sim::world().audio().inject_failure({.point = "stream.build", .panic = true});
         },
         500, "blocking task panicked: injected panic at stream.build", true},
        {"capture start task crashes on the prepared input",
         [](StartSessionInput&) { sim::world().audio().inject_failure({.point = "unit.start", .panic = true}); },
         500, "blocking task panicked: injected panic at unit.start", true},
        {"archive directory", [&](StartSessionInput& in) { in.recordings_dir = other.path() + "/plain/rec"; }, 500,
         "Failed to start recording archive: Failed to create recordings directory " + other.path() + "/plain/rec",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Failures are cleared before the setup runs, so the one that the setup injects is the
        // only one in force. An ASSERT inside a setup leaves just that lambda.
        sim::world().audio().clear_failures();
        auto in = input();
        c.setup(in);
        state().input_pool.invalidate();  // prepare again under the changed hardware
        auto r = run(start_session(state(), in));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().status, c.status);
        if (c.exact)
            EXPECT_EQ(r.error().body, c.body_prefix);
        else
            EXPECT_TRUE(r.error().body.starts_with(c.body_prefix)) << r.error().body;
        EXPECT_TRUE(state().sessions->lock()->empty());
        EXPECT_FALSE(state().cancellations.has_active_session());
        EXPECT_TRUE(state().cancellations.signals()->map.lock()->empty());
        // Polled, because the archive files of a failed start may be deleted shortly after the
        // answer.
        EXPECT_TRUE(eventually([&] { return files().empty(); })) << files().size();
        // The empty id counts events of all sessions: a start that failed never announced a
        // capture, so it must not announce its end either.
        EXPECT_EQ(count_events("capture-stopped", ""), 0u);
        // Back to the default hardware for the next case, once the failed start's lease is given back (its
        // release runs on a thread of its own).
        EXPECT_TRUE(eventually([&] { return !state().input_pool.status().leased; }));
        sim::world().audio().clear_failures();
        sim::world().reset();
        sim::AudioSource tone;
        tone.kind = sim::AudioSource::Kind::Tone;
        ASSERT_TRUE(sim::world().audio().set_source(kMic, tone));
        // The pool is emptied again after the reset, so the next case can't pick up an input
        // prepared under this case's hardware.
        state().input_pool.invalidate();
    }
}

// Covers the destructor path: with no awaited close, dropping the session alone must unregister it
// and free the microphone.
TEST_F(SessionsTest, ASessionDroppedWithoutItsCloseEndsAtOnceAndKeepsItsRawCopy) {
    // What an owner that failed unexpectedly leaves: the session goes without an awaited close.
    auto started = run(start_session(state(), input()));
    ASSERT_TRUE(started);
    const std::string id = started->session_id;
    std::this_thread::sleep_for(200ms);
    std::shared_ptr<Session> session;
    {
        auto map = state().sessions->lock();
        // The pointer is moved out before the entry is erased, so the session is destroyed later
        // at `session.reset()` and not while the map lock is held.
        session = std::move((*map)[id]);
        map->erase(id);
    }
    ASSERT_TRUE(session);
    EXPECT_TRUE(state().cancellations.has_active_session());
    session.reset();
    // Checked without polling: unregistering has to happen within the drop itself. Giving back the
    // microphone and settling the files may take a little longer, so those checks wait.
    EXPECT_FALSE(state().cancellations.has_active_session());
    EXPECT_TRUE(state().cancellations.signals()->map.lock()->empty());
    // The microphone is free again, and the audio stays for the recovery at the next start.
    EXPECT_TRUE(eventually([&] { return !state().input_pool.status().leased; }));
    // Both raw files stay, the samples and their format. The list follows the sort order of
    // `files()`: after the shared ".pcm16." the "f" of "format" comes before the "t" of "tmp".
    EXPECT_TRUE(eventually([&] { return files() == std::vector<std::string>{id + ".pcm16.format.tmp", id + ".pcm16.tmp"}; }))
        << testing::PrintToString(files());
    EXPECT_GT(fs::file_size(recordings() / (id + ".pcm16.tmp")), 0u);
    // No event is written on this path; the line comes from the regular ends, such as stop, cancel
    // and release.
    EXPECT_EQ(count_events("capture-stopped", id), 0u);
}

// The start only meets the broken map when it files the session, after the archive has been
// opened. It must undo that work itself, because no later stop or cancel could find the session.
TEST_F(SessionsTest, PoisonedSessionMapFailsTheStartAndDeletesTheArchive) {
    try {
        // The exception leaves the scope while the guard is held, and that is what marks the mutex
        // as poisoned.
        auto g = state().sessions->lock();
        throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(state().sessions->is_poisoned());
    auto r = run(start_session(state(), input()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 500u);
    EXPECT_TRUE(r.error().body.starts_with("Recording state lock poisoned: ")) << r.error().body;
    EXPECT_TRUE(files().empty());
    EXPECT_FALSE(state().cancellations.has_active_session());
}

// The event and the removal from the map are done when the cancel returns, while the files may
// still be on their way out. That is why the file check comes after the wait for clean-up.
TEST_F(SessionsTest, CancelReleasesAtOnceWritesCaptureStoppedOnceAndLeavesNoFiles) {
    auto started = run(start_session(state(), input()));
    ASSERT_TRUE(started);
    const std::string id = started->session_id;
    std::this_thread::sleep_for(200ms);
    run(cancel_session(state(), id));
    EXPECT_FALSE(in_map(id));
    EXPECT_EQ(count_events("capture-stopped", id), 1u);
    EXPECT_TRUE(run(rt::with_timeout(5s, state().cancellations.wait_for_cleanup())));
    EXPECT_TRUE(files().empty());
    EXPECT_FALSE(state().cancellations.has_active_session());
    // Unknown ids: nothing happens.
    run(cancel_session(state(), "nope"));
    EXPECT_EQ(count_events("capture-stopped", "nope"), 0u);
    // Levels of a session that is gone are sixteen zeros and a zero peak, not an error, so a meter
    // that polls a moment too long gets a normal reply.
    auto levels = session_levels(state(), id);
    EXPECT_EQ(levels.peak, 0.0f);
    EXPECT_EQ(reply_text(levels.to_json()), R"({"levels":[0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0],"peak":0.0})");
}

// `captureStopped` tells whether the session's capture is off, `released` whether this very call
// turned it off. Hence true/true for the first call, true/false for a repeat and false/false for
// an unknown id.
TEST_F(SessionsTest, ReleaseCaptureOnceThenStopAndCancelDoNotReleaseAgain) {
    auto started = run(start_session(state(), input()));
    ASSERT_TRUE(started);
    const std::string id = started->session_id;
    auto first = run(release_capture(state(), id));
    EXPECT_EQ(reply_text(first.to_json()), R"({"captureStopped":true,"ok":true,"released":true})");
    EXPECT_EQ(count_events("capture-stopped", id), 1u);
    auto second = run(release_capture(state(), id));
    EXPECT_EQ(reply_text(second.to_json()), R"({"captureStopped":true,"ok":true,"released":false})");
    auto unknown = run(release_capture(state(), "nope"));
    EXPECT_EQ(reply_text(unknown.to_json()), R"({"captureStopped":false,"ok":true,"released":false})");

    // A released session is still filed and can be stopped normally: it publishes its archive and
    // adds no second event line. Without a stop input the language falls back to "auto".
    auto stopped = run(stop_session(state(), id, std::nullopt));
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->language, "auto");
    EXPECT_FALSE(stopped->to_json().contains("appContext"));
    EXPECT_EQ(count_events("capture-stopped", id), 1u);
    EXPECT_EQ(files(), std::vector<std::string>{id + ".ogg"});

    // Cancel after release writes a second line.
    auto other = run(start_session(state(), input()));
    ASSERT_TRUE(other);
    run(release_capture(state(), other->session_id));
    run(cancel_session(state(), other->session_id));
    EXPECT_EQ(count_events("capture-stopped", other->session_id), 2u);
}

// Two releases race on the four-thread runtime. Whichever comes second must still report the
// capture as stopped, but not claim the release.
TEST_F(SessionsTest, ConcurrentReleasesReleaseOnce) {
    auto started = run(start_session(state(), input()));
    ASSERT_TRUE(started);
    const std::string id = started->session_id;
    auto a = rt::spawn(runtime_->executor(), release_capture(state(), id));
    auto b = rt::spawn(runtime_->executor(), release_capture(state(), id));
    auto ra = run(a.join());
    auto rb = run(b.join());
    ASSERT_TRUE(ra && rb);
    // Two unequal booleans mean that exactly one call released, without saying which.
    EXPECT_NE(ra->released, rb->released);
    EXPECT_TRUE(ra->capture_stopped && rb->capture_stopped);
    EXPECT_EQ(count_events("capture-stopped", id), 1u);
    run(cancel_session(state(), id));
}

// Builds a service script whose `tail` runs only after the client's stop message. The service
// first waits for the start message and answers ready, so no result can arrive before the stop
// asks for it.
Script final_after_stop(std::vector<Action> tail) {
    Script s;
    s.actions = {Action::wait_text("start"), Action::send(R"({"type":"ready"})"), Action::wait_text("stop")};
    for (auto& a : tail) s.actions.push_back(std::move(a));
    return s;
}

TEST_F(SessionsTest, StopWithRecognitionReturnsTheServiceText) {
    FakeAsrServer server;
    server.set_script(final_after_stop({Action::send(R"({"type":"final","text":"héllo world"})"),
                                        Action::send(R"({"type":"asr_done"})"), Action::close(1000, "done")}));
    auto in = input();
    in.online_asr = asr(server);
    auto started = run(start_session(state(), in));
    ASSERT_TRUE(started) << started.error().body;
    // With recognition on, both fields are present and false. A session without recognition leaves
    // `warmAdopted` out of its reply, as the first test checks.
    EXPECT_EQ(started->warm_adopted, false);
    EXPECT_EQ(started->warm_server_ready, false);
    // Gives the capture time to send audio, so that the service has binary messages to show at the
    // end.
    std::this_thread::sleep_for(300ms);
    auto stopped = run(stop_session(state(), started->session_id, std::nullopt));
    ASSERT_TRUE(stopped) << stopped.error().body;
    EXPECT_EQ(stopped->engine, "online-asr");
    EXPECT_EQ(stopped->raw_text, "héllo world");
    EXPECT_EQ(stopped->final_text, "héllo world");
    EXPECT_EQ(files(), std::vector<std::string>{started->session_id + ".ogg"});
    auto c = server.connection(0);
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->binaries().empty());
}

// The first case needs the stop to keep reading after `asr_done`, since the polish error only
// follows then. The second maps close code 4409 to a 502 with the code "concurrent_limit". Its
// body is compared as a prefix because more fields follow.
TEST_F(SessionsTest, StopOutcomesOfRecognition) {
    struct Case {
        const char* name;
        std::vector<Action> tail;
        bool ok;
        unsigned status;
        std::string body;
    };
    const Case cases[] = {
        {"polish error after asr_done is kept",
         {Action::send(R"({"type":"final","text":"hi"})"), Action::send(R"({"type":"asr_done"})"),
          Action::send(R"({"type":"polish_error","message":"m","code":"c1","details":{"k":1}})"),
          Action::close(1000, "")},
         true, 200, ""},
        {"service closes with an error code",
         {Action::close(4409, "")},
         false, 502, R"({"error":{"category":"rate-limit","code":"concurrent_limit",)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each case, so that neither script nor connection carries over.
        FakeAsrServer server;
        server.set_script(final_after_stop(c.tail));
        auto in = input();
        in.online_asr = asr(server);
        auto started = run(start_session(state(), in));
        ASSERT_TRUE(started) << started.error().body;
        auto stopped = run(stop_session(state(), started->session_id, std::nullopt));
        if (c.ok) {
            ASSERT_TRUE(stopped) << stopped.error().body;
            EXPECT_EQ(stopped->raw_text, "hi");
            ASSERT_TRUE(stopped->polish_error);
            EXPECT_EQ(reply_text(stopped->to_json()["polishError"]).find(R"("code":"c1")") != std::string::npos, true);
        } else {
            ASSERT_FALSE(stopped);
            EXPECT_EQ(stopped.error().status, c.status);
            EXPECT_TRUE(stopped.error().body.starts_with(c.body)) << stopped.error().body;
        }
        // The archive is published after a result, also after an error.
        EXPECT_TRUE(fs::exists(recordings() / (started->session_id + ".ogg")));
    }
}

// Reaches into the filed session to set up two broken states of the result channel. They must stay
// apart: a sender that is gone answers 502, a missing receiver answers 500.
TEST_F(SessionsTest, StopFailsWhenTheResultIsGoneOrTheReceiverWasTaken) {
    FakeAsrServer server;
    server.set_script(final_after_stop({Action::wait_end()}));
    {
        auto in = input();
        in.online_asr = asr(server);
        auto started = run(start_session(state(), in));
        ASSERT_TRUE(started);
        {
            // The engine is stopped and its outcome, if it still sends one, goes nowhere: the stop waits on a
            // channel whose sender is gone.
            auto map = state().sessions->lock();
            // The handle is changed under the map lock and before the stop is run, so the stop
            // finds the replaced channel when it takes the session.
            auto& handle = *(*map)[started->session_id]->recognition.handle();
            handle.abort();
            // `gone_tx` dies at the end of this block without sending, so the stop sees a closed
            // channel at once and does not run into its deadline.
            auto [gone_tx, gone_rx] = rt::oneshot::channel<online_asr::OnlineAsrResult>();
            handle.result_rx = std::move(gone_rx);
        }
        auto stopped = run(stop_session(state(), started->session_id, std::nullopt));
        ASSERT_FALSE(stopped);
        EXPECT_EQ(stopped.error(),
                  (ErrorReply{502, R"({"error":{"code":"channel_closed","message":"ASR result channel closed"}})"}));
    }
    {
        auto in = input();
        in.online_asr = asr(server);
        auto started = run(start_session(state(), in));
        ASSERT_TRUE(started);
        {
            // Here the receiver is taken away altogether, as if someone had already claimed the
            // result. The engine keeps running, and the archive must still be published.
            auto map = state().sessions->lock();
            (*map)[started->session_id]->recognition.handle()->result_rx.reset();
        }
        auto stopped = run(stop_session(state(), started->session_id, std::nullopt));
        ASSERT_FALSE(stopped);
        EXPECT_EQ(stopped.error(),
                  (ErrorReply{500, R"({"error":{"code":"internal_error","message":"ASR handle in invalid state"}})"}));
        EXPECT_TRUE(fs::exists(recordings() / (started->session_id + ".ogg")));
    }
}

TEST_F(SessionsTest, NoResultByTheDeadlineAnswers504AndStillPublishes) {
    FakeAsrServer server;
    server.set_script(final_after_stop({Action::wait_end()}));  // never answers the stop
    auto in = input();
    in.online_asr = asr(server);
    auto started = run(start_session(state(), in));
    ASSERT_TRUE(started) << started.error().body;
    const std::string id = started->session_id;
    // Shortened only after the start, since just the stop is under test. The setting is not tied
    // to this session, so it has to be put back.
    set_stop_deadline(800ms);
    auto t0 = std::chrono::steady_clock::now();
    auto stopped = run(stop_session(state(), id, std::nullopt));
    auto took = std::chrono::steady_clock::now() - t0;
    // Restored before the first assertion on the result: a failing ASSERT returns from the test,
    // and later tests would then run with 800 ms.
    set_stop_deadline(kStopDeadline);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), (ErrorReply{504, R"({"error":{"code":"timeout","message":"ASR result timeout"}})"}));
    // The deadline counts from the request, the capture drain included.
    EXPECT_GE(took, 800ms);
    // The upper bound lies far below the normal 30 seconds, which shows that the shortened
    // deadline was the one used.
    EXPECT_LT(took, 3s);
    {
        std::lock_guard lk(mu_);
        // The whole line is compared, keys in alphabetical order. It must appear exactly once, so
        // a timeout that is reported twice fails here too.
        const std::string want = R"({"code":0,"event":"ws-close","reason":"timeout","sid":")" + id + R"("})";
        EXPECT_EQ(std::count(lines_.begin(), lines_.end(), want), 1) << want;
    }
    EXPECT_EQ(files(), std::vector<std::string>{id + ".ogg"});
    // The recognition was aborted: the service sees its connection end.
    EXPECT_TRUE(server.wait_for(0, [](const test::FakeConnection& c) { return !c.ended.empty(); }));
    EXPECT_EQ(stop_deadline(), std::chrono::milliseconds(30000));
}

TEST_F(SessionsTest, FailedArchiveFinalisationStillAnswersTheResult) {
    auto started = run(start_session(state(), input()));
    ASSERT_TRUE(started) << started.error().body;
    const std::string id = started->session_id;
    // A non-empty directory where the recording is published makes the publication fail.
    fs::create_directories(recordings() / (id + ".ogg") / "keep");
    std::this_thread::sleep_for(200ms);
    // Captured around the stop only, because the failed publication is reported nowhere else: the
    // answer to the client stays a success.
    testing::internal::CaptureStderr();
    auto stopped = run(stop_session(state(), id, std::nullopt));
    const std::string err = kiv::test::captured_stderr();
    ASSERT_TRUE(stopped) << stopped.error().body;
    EXPECT_EQ(stopped->engine, "none");
    EXPECT_EQ(stopped->audio_activity_detected, true);
    EXPECT_NE(err.find("[kiv-runtime] failed to finalize session archive " + id + ": Publish completed Ogg archive: "),
              std::string::npos)
        << err;
    // The encoded file is gone; the raw copy stays for a later repair.
    EXPECT_TRUE(fs::is_directory(recordings() / (id + ".ogg")));
    EXPECT_FALSE(fs::exists(recordings() / (id + ".ogg.tmp")));
    EXPECT_TRUE(fs::exists(recordings() / (id + ".pcm16.tmp")));
    EXPECT_FALSE(state().cancellations.has_active_session());
}

// A stop is left waiting for a service that never answers, and then the session is cancelled. The
// waiting stop must end with 409, and the audio must be deleted instead of published.
TEST_F(SessionsTest, CancelWinsOverAWaitingStop) {
    FakeAsrServer server;
    server.set_script(final_after_stop({Action::wait_end()}));  // never answers the stop
    auto in = input();
    in.online_asr = asr(server);
    auto started = run(start_session(state(), in));
    ASSERT_TRUE(started);
    const std::string id = started->session_id;
    auto stop = rt::spawn(runtime_->executor(), stop_session(state(), id, std::nullopt));
    // The cancel has to hit a stop that is already waiting for its result. Seeing the stop message
    // at the service proves that it got that far; a fixed sleep would not.
    ASSERT_TRUE(server.wait_for(0, [](const test::FakeConnection& c) {
        for (const auto& t : c.texts())
            if (t.find(R"("type":"stop")") != std::string::npos) return true;
        return false;
    }));
    EXPECT_FALSE(stop.is_finished());
    auto t0 = std::chrono::steady_clock::now();
    run(cancel_session(state(), id));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);  // the cancel does not wait for the stop
    auto r = run(stop.join());
    // Two layers: `r` tells whether the spawned task ran to its end, `*r` is the outcome of the
    // stop itself.
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(answer(std::move(*r)).error(), (ErrorReply{409, "Session cancelled"}));
    EXPECT_TRUE(files().empty());
    // Stop and cancel both end the capture here, yet only one line may be written.
    EXPECT_EQ(count_events("capture-stopped", id), 1u);
}

// Hits the gap between registering a session and filing it in the map. A cancel in that gap finds
// nothing to close, so the start itself has to notice the signal and wind the session down.
TEST_F(SessionsTest, SessionCancelledBeforeItIsFiledIsWoundDown) {
    // An earlier cancelled session whose clean-up is still running holds the next start in its wait.
    auto blocker = std::make_shared<std::optional<TrackedSession>>(state().cancellations.track("blocker"));
    // Cancelled but still held, the blocker counts as a pending clean-up, and the start below
    // waits for it until the handle is dropped.
    state().cancellations.cancel("blocker");
    FakeAsrServer server;
    server.set_script(final_after_stop({Action::wait_end()}));
    auto in = input();
    in.online_asr = asr(server);
    auto start = rt::spawn(runtime_->executor(), start_session(state(), in));
    std::string id;
    // The start hasn't answered, so its id is read from the registry, where it is entered before
    // the wait. The only key other than "blocker" is the new session.
    ASSERT_TRUE(eventually([&] {
        auto map = state().cancellations.signals()->map.lock();
        for (const auto& [k, v] : *map)
            if (k != "blocker") id = k;
        return !id.empty();
    }));
    run(cancel_session(state(), id));  // not filed yet: nothing in the map
    // Must come after the cancel. Let go earlier, the start could file its session first, and the
    // test would cover an ordinary cancel.
    blocker->reset();
    auto r = run(start.join());
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(answer(std::move(*r)).error(), (ErrorReply{409, "Session cancelled"}));
    EXPECT_FALSE(in_map(id));
    // The event is written once even though the session never reached the map.
    EXPECT_EQ(count_events("capture-stopped", id), 1u);
    // Later recognition starts do not wait for it forever.
    EXPECT_TRUE(run(rt::with_timeout(6s, state().cancellations.wait_for_cleanup())));
    EXPECT_TRUE(files().empty());
}

}  // namespace
}  // namespace kiv::sessions
