// Dictation sessions through the built kiv-runtime on a simulated desktop driven over its control socket.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <nlohmann/json.hpp>
#include <opus/opusfile.h>

#include "codec/ogg_opus_reader.hpp"
#include "fakes/fake_asr_server.hpp"
#include "harness/http_client.hpp"
#include "harness/runtime_process.hpp"
#include "harness/sim_socket.hpp"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The same value goes to the runtime through runtime_options and into the bearer header of the
// requests below, so the two cannot drift apart.
constexpr const char* kToken = "e2e-token";
constexpr const char* kMic = "BuiltInMicrophoneDevice";

// A published recording as libopusfile sees it: the length the stream declares (48 kHz samples after
// the pre-skip) and the decoded first channel.
struct OpusfileDecode {
    // Opening and reading are recorded apart: a stream that breaks midway leaves opened true,
    // read_ok false and pcm holding what was decoded up to that point.
    bool opened = false;
    bool read_ok = false;
    int channels = 0;
    std::int64_t declared = -1;
    std::vector<float> pcm;
};

// Decodes the stream with a second, independent decoder, so an error shared by the project's own
// writer and reader would still show. A failed open returns the defaults, with declared at -1.
OpusfileDecode decode_with_opusfile(const std::vector<std::uint8_t>& bytes) {
    OpusfileDecode d;
    int err = 0;
    ::OggOpusFile* of = op_open_memory(bytes.data(), bytes.size(), &err);
    if (!of) return d;
    d.opened = true;
    d.channels = op_channel_count(of, -1);
    // The link argument -1 means the whole stream here, whereas for op_channel_count it means the
    // current link.
    d.declared = op_pcm_total(of, -1);
    // 5760 samples are 120 ms at 48 kHz, the longest Opus packet, with room for eight interleaved
    // channels.
    std::vector<opus_int16> buf(5760 * 8);
    for (;;) {
        const int n = op_read(of, buf.data(), static_cast<int>(buf.size()), nullptr);
        // A negative result includes a hole in the page sequence, so a stream with lost pages
        // leaves the loop without read_ok being set.
        if (n < 0) break;
        if (n == 0) {
            d.read_ok = true;
            break;
        }
        // op_read returns samples per channel, so i * channels steps to the first channel of each
        // interleaved group. The division scales to [-1, 1): 16384 becomes 0.5.
        for (int i = 0; i < n; ++i) d.pcm.push_back(buf[static_cast<std::size_t>(i * d.channels)] / 32768.0f);
    }
    op_free(of);
    return d;
}

// Least-squares fit of a sine of `freq` Hz over pcm[from, to): its amplitude and the RMS of what is
// left after subtracting it.
struct SineFit {
    double amplitude = 0;
    double residual_rms = 0;
};

// Projects the range onto a sine and a cosine of the same frequency, so the phase of the tone need
// not be known. This equals the least-squares solution over whole periods and comes very close
// over many of them. The range must not be empty, because its length is a divisor.
SineFit fit_sine(const std::vector<float>& pcm, double freq, double rate, std::size_t from, std::size_t to) {
    const double w = 2.0 * M_PI * freq / rate;
    double a = 0, b = 0;
    const double n = static_cast<double>(to - from);
    for (std::size_t i = from; i < to; ++i) {
        a += pcm[i] * std::sin(w * static_cast<double>(i));
        b += pcm[i] * std::cos(w * static_cast<double>(i));
    }
    // Over whole periods sin² averages 1/2, so a sine of amplitude A sums to A * n / 2. With A =
    // 0.5 and n = 48000 the sum is 12000, and 2 / 48000 of it gives 0.5 back.
    a *= 2.0 / n;
    b *= 2.0 / n;
    double e = 0;
    for (std::size_t i = from; i < to; ++i) {
        const double r = pcm[i] - (a * std::sin(w * static_cast<double>(i)) + b * std::cos(w * static_cast<double>(i)));
        e += r * r;
    }
    return {std::sqrt(a * a + b * b), std::sqrt(e / n)};
}

// Gives each test its own temporary home, a freshly started runtime, an HTTP client for the API
// and a socket that changes the simulated hardware. Tests act through HTTP or the simulator, then
// check three outputs: the response, the event lines on the runtime's stdout and the files in the
// recordings directory. Event counts accumulate over a test, so expected numbers are totals and
// not increments.
class SessionsBinary : public ::testing::Test {
protected:
    // The order matters: add_env must run before the process is created with its options, and the
    // client needs the port that wait_ready returns. The fatal assertion stops here if there is no
    // port, and gtest then skips the test body.
    void SetUp() override {
        ProcessOptions o = runtime_options(home_, kToken);
        add_env(o);
        proc_ = std::make_unique<RuntimeProcess>(o);
        auto port = proc_->wait_ready();
        ASSERT_TRUE(port) << proc_->stderr_text();
        http_ = std::make_unique<HttpClient>(*port);
        sim_ = std::make_unique<SimSocket>(home_.path() + "/sim.sock");
    }

    // Hook for derived fixtures to extend the process options. It is called from SetUp, when the
    // object is fully constructed, so the override is the one that runs.
    virtual void add_env(ProcessOptions&) {}

    HttpResponse post(const std::string& path, const std::string& body = {}) {
        Headers h{{"Authorization", std::string("Bearer ") + kToken}};
        // The content type is sent only along with a body. A test that needs another type has to
        // call http_->request directly.
        if (!body.empty()) h.emplace_back("Content-Type", "application/json");
        return http_->request("POST", path, h, body);
    }
    HttpResponse get(const std::string& path) {
        return http_->request("GET", path, {{"Authorization", std::string("Bearer ") + kToken}});
    }

    // Returns the new session's id. The status check is non-fatal because gtest's ASSERT macros
    // need a void function, so a test that depends on the id asserts that it is not empty.
    std::string start(const std::string& device = "default") {
        auto r = post("/sessions/start", nlohmann::json{{"mode", "dictation"}, {"audioDeviceId", device}}.dump());
        EXPECT_EQ(r.status, 200) << r.body;
        return nlohmann::json::parse(r.body, nullptr, false).value("sessionId", "");
    }

    // Every event line read so far, after reading what arrives within `wait`.
    std::vector<nlohmann::json> event_lines(std::chrono::milliseconds wait = 300ms) {
        // Each line that arrives starts a new wait, so the loop ends only after a quiet period.
        // This is what lets a count of exactly one also rule out a late duplicate within that
        // time.
        while (proc_->next_stdout_line(wait)) {
        }
        std::vector<nlohmann::json> out;
        // Parsing without exceptions turns a line that is not JSON into a discarded value, which
        // the is_object checks of the callers skip.
        for (const auto& l : proc_->stdout_lines()) out.push_back(nlohmann::json::parse(l, nullptr, false));
        return out;
    }

    // Event lines naming `event` (for `sid` when given), after reading what arrives within `wait`.
    std::size_t events(const std::string& event, const std::string& sid, std::chrono::milliseconds wait = 300ms) {
        std::size_t n = 0;
        for (const auto& j : event_lines(wait))
            if (j.is_object() && j.value("event", "") == event && (sid.empty() || j.value("sid", "") == sid)) ++n;
        return n;
    }

    fs::path recordings() const { return fs::path(home_.path()) / "Library/Application Support/kiv/recordings"; }

    std::vector<std::string> files() const {
        std::vector<std::string> out;
        // A directory that was never created counts as having no recordings, since
        // directory_iterator would throw on it.
        if (!fs::exists(recordings())) return out;
        for (const auto& e : fs::directory_iterator(recordings())) out.push_back(e.path().filename().string());
        // Directory order is unspecified, so sorting makes comparison with an expected list
        // stable.
        std::sort(out.begin(), out.end());
        return out;
    }

    // Declared first and so destroyed last: the home directory outlives the process and the socket
    // that use it.
    TempDir home_;
    std::unique_ptr<RuntimeProcess> proc_;
    std::unique_ptr<HttpClient> http_;
    std::unique_ptr<SimSocket> sim_;
};

// Follows one recording from device list to published file, then checks the file with both the
// project's reader and libopusfile: its length against the clock and its content against the tone.
TEST_F(SessionsBinary, DevicesStartLevelsStopPublishesTheToneAsOggOpus) {
    auto devices = get("/devices");
    EXPECT_EQ(devices.status, 200);
    auto list = nlohmann::json::parse(devices.body);
    ASSERT_TRUE(list.is_array());
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list[0]["id"], std::string("uid:") + kMic);
    EXPECT_EQ(list[0]["isDefault"], true);

    sim_->call({{"op", "set_audio_source"}, {"uid", kMic}, {"kind", "tone"}, {"frequency", 440}, {"amplitude", 0.5}});
    // t0 lies before the start request and started_at after its answer, so the capture's real
    // beginning falls between them. The stop is bracketed the same way.
    auto t0 = std::chrono::steady_clock::now();
    const std::string id = start();
    auto started_at = std::chrono::steady_clock::now();
    ASSERT_FALSE(id.empty());
    EXPECT_LT(started_at - t0, 1s);

    bool lit = false;
    // Polls for about a second, since levels appear only once audio has been processed. Index 15
    // is the last of the sixteen level entries.
    for (int i = 0; i < 50 && !lit; ++i) {
        std::this_thread::sleep_for(20ms);
        auto levels = nlohmann::json::parse(get("/sessions/" + id + "/levels").body);
        lit = levels["peak"].get<double>() > 0.0 && levels["levels"][15].get<double>() > 0.0;
    }
    EXPECT_TRUE(lit);
    std::this_thread::sleep_for(1s);

    auto stop_sent_at = std::chrono::steady_clock::now();
    auto stopped = post("/sessions/" + id + "/stop");
    auto stopped_at = std::chrono::steady_clock::now();
    ASSERT_EQ(stopped.status, 200) << stopped.body;
    auto r = nlohmann::json::parse(stopped.body);
    EXPECT_EQ(r["engine"], "none");
    EXPECT_EQ(r["audioActivityDetected"], true);
    EXPECT_EQ(events("capture-stopped", id), 1u);
    // Comparing the whole listing also proves that no temporary or second file was left beside the
    // recording.
    ASSERT_EQ(files(), std::vector<std::string>{id + ".ogg"});

    std::ifstream in(recordings() / (id + ".ogg"), std::ios::binary);
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    auto ogg = read_ogg_opus(bytes);
    ASSERT_TRUE(ogg.sync_ok);
    EXPECT_EQ(ogg.input_rate, 48000u);
    bool ok = false;
    auto pcm = decode_ogg_opus(ogg, 48000, ok);
    ASSERT_TRUE(ok);
    // A bit more than the second that was captured before the stop.
    EXPECT_GT(pcm.size(), 48000u);
    EXPECT_LT(pcm.size(), 48000u * 3);
    // The decoded audio is the tone: its RMS in the middle is close to 0.5 / sqrt(2).
    double e = 0;
    // The middle half leaves out the codec's start-up and the end padding. A sine of amplitude 0.5
    // has an RMS of about 0.354, so values from 0.304 to 0.404 pass.
    std::size_t from = pcm.size() / 4, to = pcm.size() * 3 / 4;
    for (std::size_t i = from; i < to; ++i) e += pcm[i] * pcm[i];
    EXPECT_NEAR(std::sqrt(e / static_cast<double>(to - from)), 0.5 / std::sqrt(2.0), 0.05);

    // The same file through libopusfile.
    auto of = decode_with_opusfile(bytes);
    ASSERT_TRUE(of.opened);
    ASSERT_TRUE(of.read_ok);
    EXPECT_EQ(of.channels, 1);
    EXPECT_EQ(of.declared, static_cast<std::int64_t>(of.pcm.size()));
    // Its length is the time the microphone ran: at least from the start's answer to the stop's request
    // and at most from the start's request to the stop's answer (48 samples per ms).
    auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    // The slack covers scheduling and buffering. If 1040 ms pass between the start's answer and
    // the stop's request, at least 940 ms, or 45120 samples, must be declared.
    const auto lo = ms(stop_sent_at - started_at) - 100;
    const auto hi = ms(stopped_at - t0) + 50;
    EXPECT_GE(of.declared, lo * 48) << of.declared / 48 << " ms";
    EXPECT_LE(of.declared, hi * 48) << of.declared / 48 << " ms";
    // Between the encoder's start-up and the final padding it is the 440 Hz tone at amplitude 0.5.
    ASSERT_GT(of.pcm.size(), 48000u);
    // Skips 100 ms at both ends. The size assertion above keeps the unsigned subtraction from
    // wrapping.
    auto fit = fit_sine(of.pcm, 440.0, 48000.0, 4800, of.pcm.size() - 4800);
    EXPECT_NEAR(fit.amplitude, 0.5, 0.03);
    // The amplitude alone could come out right with noise or dropouts present; those stay in the
    // residual, which must be far below the tone's own RMS of 0.354.
    EXPECT_LT(fit.residual_rms, 0.03);
}

TEST_F(SessionsBinary, CancelLeavesNoFilesAndUnknownIdsAnswerAsDocumented) {
    const std::string id = start();
    std::this_thread::sleep_for(200ms);
    auto c = post("/sessions/" + id + "/cancel");
    EXPECT_EQ(c.status, 200);
    EXPECT_EQ(c.body, R"({"ok":true})");
    EXPECT_EQ(events("capture-stopped", id), 1u);
    // Allows up to two seconds for the directory to empty, so the test does not depend on removal
    // being finished when the cancel is answered.
    for (int i = 0; i < 100 && !files().empty(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(files().empty());

    // A cancelled session is forgotten, so stopping it gets the same answer as an id that never
    // existed.
    auto stop = post("/sessions/" + id + "/stop");
    EXPECT_EQ(stop.status, 404);
    EXPECT_EQ(stop.body, "Unknown session " + id);
    // Releasing or reading levels for an unknown id gives a neutral body, unlike stop. The bodies
    // are compared as text, so key order and number format count too.
    EXPECT_EQ(post("/sessions/nope/release-capture").body, R"({"captureStopped":false,"ok":true,"released":false})");
    EXPECT_EQ(get("/sessions/nope/levels").body, R"({"levels":[0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0],"peak":0.0})");
}

TEST_F(SessionsBinary, FailedStartsAnswerTheirTexts) {
    auto phone = post("/sessions/start", R"({"mode":"m","audioDeviceId":"phone:"})");
    EXPECT_EQ(phone.status, 409);
    EXPECT_EQ(phone.body, "phone_unavailable");

    // Leaves out audioDeviceId, which the other two requests carry.
    auto missing = post("/sessions/start", R"({"mode":"m"})");
    EXPECT_EQ(missing.status, 422);

    // The device stays listed but delivers no audio, so the start has to notice the silence
    // itself.
    sim_->call({{"op", "set_input_device"}, {"uid", kMic}, {"dead", true}});
    auto dead = post("/sessions/start", R"({"mode":"m","audioDeviceId":"default"})");
    EXPECT_EQ(dead.status, 503);
    EXPECT_EQ(dead.body, "Microphone is not delivering audio; reconnect it or choose another input");
    // No capture began, so none may be reported as stopped. The empty id matches lines of any
    // session, as the failed starts returned no id to filter by.
    EXPECT_EQ(events("capture-stopped", ""), 0u);
}

TEST_F(SessionsBinary, StopWithAnotherContentTypeIsRefusedAndTheSessionKeepsRunning) {
    const std::string id = start();
    auto r = http_->request("POST", "/sessions/" + id + "/stop",
                            {{"Authorization", std::string("Bearer ") + kToken}, {"Content-Type", "text/plain"}}, "x");
    EXPECT_EQ(r.status, 415);
    // Success with the same id shows that the refused request did not end the session.
    auto ok = post("/sessions/" + id + "/stop", R"({"language":"de","appContext":{"identifier":"a"}})");
    ASSERT_EQ(ok.status, 200) << ok.body;
    auto j = nlohmann::json::parse(ok.body);
    EXPECT_EQ(j["language"], "de");
    // Only the identifier was sent; the absent name and platform come back as empty strings.
    EXPECT_EQ(j["appContext"], (nlohmann::json{{"identifier", "a"}, {"name", ""}, {"platform", ""}}));
}

TEST_F(SessionsBinary, UnpluggingADeviceWritesOneDevicesChangedLine) {
    auto changed = [&] { return events("audio-devices-changed", "", 50ms); };
    // Waits until the running total reaches `want`, then keeps listening and returns the final
    // total. The caller's equality check therefore fails both on a lost line and on a surplus one.
    auto settle_on = [&](std::size_t want) {
        for (int i = 0; i < 100 && changed() < want; ++i) std::this_thread::sleep_for(20ms);
        std::this_thread::sleep_for(700ms);  // later duplicates would show by now
        return changed();
    };
    // Baseline: starting up with devices present must not count as a change, or the totals below
    // would be off.
    EXPECT_EQ(changed(), 0u);
    // The default microphone, which the prepared input is built on.
    sim_->call({{"op", "remove_input_device"}, {"uid", kMic}});
    EXPECT_EQ(settle_on(1), 1u);
    EXPECT_TRUE(proc_->wait_stderr("[kiv-runtime][prepared-input] input route changed; rebuilding stopped input", 2s));
    // Plugging one in, and unplugging a device that is not in use.
    sim_->call({{"op", "add_input_device"}, {"uid", "USB-Mic-1"}, {"name", "USB Microphone"}});
    EXPECT_EQ(settle_on(2), 2u);
    sim_->call({{"op", "add_input_device"}, {"uid", "USB-Mic-2"}, {"name", "Other Microphone"}});
    EXPECT_EQ(settle_on(3), 3u);
    sim_->call({{"op", "remove_input_device"}, {"uid", "USB-Mic-2"}});
    EXPECT_EQ(settle_on(4), 4u);
    // The list follows.
    auto list = nlohmann::json::parse(get("/devices").body);
    // The built-in microphone and the second USB one were removed, which leaves the first USB one.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["id"], "uid:USB-Mic-1");
}

// Runs mute and restore as a round trip on a new output device for each case, with a possible
// change by the user or the hardware in between. Restore must undo only what mute did: if the
// volume was 0.4, was muted and then set to 0.2 by the user, it stays at 0.2.
TEST_F(SessionsBinary, MuteThenRestoreAndTheOutcomesWhenTheUserOrTheHardwareChanged) {
    struct Case {
        const char* name;
        // Selects the expected method: the mute switch where the device has one, otherwise the
        // volume.
        bool has_mute;
        double volume;
        std::vector<nlohmann::json> between;  // sim requests between mute and restore; "uid" is filled in
        const char* restored;
        // An empty optional means that the value is not checked, either because it does not apply
        // or because the device is gone.
        std::optional<bool> muted_after;
        std::optional<double> volume_after;
    };
    const Case cases[] = {
        {"mute switch", true, 0.5, {}, "restored", false, 0.5},
        {"mute switch, the user unmuted", true, 0.5, {{{"op", "set_output_device"}, {"muted", false}}}, "user_changed",
         false, 0.5},
        {"volume", false, 0.4, {}, "restored", std::nullopt, 0.4},
        {"volume, the user raised it", false, 0.4, {{{"op", "set_output_device"}, {"volume", 0.2}}}, "user_changed",
         std::nullopt, 0.2},
        {"device unplugged", true, 0.5, {{{"op", "remove_output_device"}}}, "device_missing", std::nullopt,
         std::nullopt},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh uid keeps devices left over from earlier cases out of the lookup at the end, and
        // makeDefault turns this one into the target of the mute.
        const std::string uid = "Out-" + std::to_string(++n);
        sim_->call({{"op", "add_output_device"}, {"uid", uid}, {"hasMute", c.has_mute}, {"volume", c.volume},
                    {"makeDefault", true}});

        auto muted = post("/system-audio/mute");
        ASSERT_EQ(muted.status, 200) << muted.body;
        // The caller holds this record and hands it back to restore. Only the volume method needs
        // a previous volume; the literal 0.4 must match the volume of the cases without a mute
        // switch.
        const std::string record =
            c.has_mute ? R"({"device_uid":")" + uid + R"(","method":"mute","previous_volume":null})"
                       : R"({"device_uid":")" + uid + R"(","method":"volume","previous_volume":0.4})";
        EXPECT_EQ(muted.body, R"({"result":"muted","record":)" + record + "}");
        // A second mute returns no record, so the already silenced state cannot replace the one to
        // go back to.
        EXPECT_EQ(post("/system-audio/mute").body, R"({"result":"already_muted"})");

        // Copied by value, because the cases are const and the uid is known only inside the loop.
        for (auto req : c.between) {
            req["uid"] = uid;
            sim_->call(req);
        }
        auto restored = post("/system-audio/restore", R"({"record":)" + record + "}");
        ASSERT_EQ(restored.status, 200) << restored.body;
        EXPECT_EQ(restored.body, std::string(R"({"result":")") + c.restored + R"("})");

        std::optional<nlohmann::json> device;
        // The result is read from the simulator and not from the runtime's own answer. Keeping it
        // in a named variable holds it alive while the loop below refers into it.
        const auto world = sim_->call({{"op", "state"}});
        for (const auto& d : world["state"]["outputDevices"])
            if (d["uid"] == uid) device = d;
        if (c.muted_after) {
            ASSERT_TRUE(device);
            EXPECT_EQ((*device)["muted"], *c.muted_after);
        }
        if (c.volume_after) {
            ASSERT_TRUE(device);
            EXPECT_NEAR((*device)["volume"].get<double>(), *c.volume_after, 1e-6);
        }
    }
}

// Sessions with recognition against the fake recognition service over TLS.
class SessionsWithRecognition : public SessionsBinary {
protected:
    // Makes the runtime's TLS client accept the fake server's certificate. server_ is already
    // constructed when SetUp calls this.
    void add_env(ProcessOptions& o) override { o.env["SSL_CERT_FILE"] = server_.pki()->ca_file.string(); }

    std::string start_with_recognition() {
        nlohmann::json body{{"mode", "dictation"},
                            {"audioDeviceId", "default"},
                            {"onlineAsr", {{"sessionToken", "tok"}, {"wsUrl", server_.url()}}}};
        auto r = post("/sessions/start", body.dump());
        EXPECT_EQ(r.status, 200) << r.body;
        auto j = nlohmann::json::parse(r.body, nullptr, false);
        // The default of true makes an answer without the field fail as well.
        EXPECT_EQ(j.value("warmAdopted", true), false);
        return j.value("sessionId", "");
    }

    // Blocks until the first connection has received a stop frame, and returns false if the wait
    // ends without one.
    bool service_saw_stop() {
        return server_
            .wait_for(0,
                      [](const FakeConnection& c) {
                          for (const auto& t : c.texts())
                              if (nlohmann::json::parse(t, nullptr, false).value("type", "") == "stop") return true;
                          return false;
                      })
            .has_value();
    }

    FakeAsrServer server_{true};
};

// Checks one recognised session from end to end: the cursor context in the start frame, every
// uplinked sample, the text returned by stop and the order of the event lines.
TEST_F(SessionsWithRecognition, SawtoothReachesTheServiceGapFreeAndTheStopReturnsItsText) {
    // A 16 kHz microphone, so the uplink sends the captured samples as they are.
    sim_->call({{"op", "set_input_device"}, {"uid", kMic}, {"sampleRate", 16000}});
    // Each sawtooth sample's value tells its position, so a lost, repeated or reordered sample
    // breaks the sequence where it happens.
    sim_->call({{"op", "set_audio_source"}, {"uid", kMic}, {"kind", "sawtooth"}});
    // The caret sits after "Hello" in the focused text area of the application in front.
    sim_->call({{"op", "ax_set_text"}, {"pid", 4242}, {"text", "Hello world"}, {"selection", {5, 0}}});
    Script script;
    // The final text is held back until the stop frame arrives, so the stop request has to wait
    // for the service to return it.
    script.actions = {Action::wait_text("start"),
                      Action::send(R"({"type":"session_started","session_id":"b-7"})"),
                      Action::send(R"({"type":"ready"})"),
                      Action::send(R"({"type":"partial","text":"hel"})"),
                      Action::wait_text("stop"),
                      Action::send(R"({"type":"final","text":"hello world"})"),
                      Action::send(R"({"type":"asr_done"})"),
                      Action::close(1000, "done")};
    server_.set_script(script);

    const std::string id = start_with_recognition();
    ASSERT_FALSE(id.empty());
    std::this_thread::sleep_for(1200ms);
    auto stopped = post("/sessions/" + id + "/stop");
    ASSERT_EQ(stopped.status, 200) << stopped.body;
    auto r = nlohmann::json::parse(stopped.body);
    EXPECT_EQ(r["rawText"], "hello world");
    EXPECT_EQ(r["finalText"], "hello world");
    EXPECT_EQ(r["engine"], "online-asr");
    EXPECT_EQ(r["audioActivityDetected"], true);
    EXPECT_EQ(files(), std::vector<std::string>{id + ".ogg"});

    auto c = server_.connection(0);
    ASSERT_TRUE(c);
    ASSERT_FALSE(c->texts().empty());
    auto start_frame = nlohmann::json::parse(c->texts()[0]);
    EXPECT_EQ(start_frame["type"], "start");
    // The selection starts at 5 with length 0, which splits "Hello world" into "Hello" and "
    // world".
    EXPECT_EQ(start_frame["cursorContext"], (nlohmann::json{{"after", " world"}, {"before", "Hello"}}));

    // PCM16 little-endian in 200 ms frames: sample n is n mod 32768 from n = 0 on, without a gap, until
    // the zeros that pad the last frame.
    const std::string bytes = c->binary_bytes();
    // 200 ms at 16 kHz are 3200 samples of two bytes, hence 6400 bytes a frame, and the last one
    // is padded to full size.
    ASSERT_EQ(bytes.size() % 6400, 0u);
    const std::size_t samples = bytes.size() / 2;
    auto at = [&](std::size_t i) {
        // Going through uint8_t stops a signed char from extending its sign into the other byte.
        return static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[2 * i]) |
                                         (static_cast<std::uint8_t>(bytes[2 * i + 1]) << 8));
    };
    std::size_t n = 0;
    while (n < samples && at(n) == static_cast<std::int16_t>(n % 32768)) ++n;
    EXPECT_GE(n, 16000u);  // more than a second
    // Padding must be shorter than one frame. For example, 19300 captured samples fill seven
    // frames, 22400 samples, and 19300 + 3200 is just above that.
    EXPECT_GT(n + 3200, samples) << "a mismatch at sample " << n << " of " << samples;
    for (std::size_t i = n; i < samples; ++i) ASSERT_EQ(at(i), 0) << "sample " << i;

    // The session's event lines, in order.
    std::vector<std::string> names;
    // Event lines carry the session id under either of two keys, so both are tried.
    for (const auto& j : event_lines())
        if (j.is_object() && (j.value("sid", "") == id || j.value("sessionId", "") == id))
            names.push_back(j.value("event", ""));
    // Returns the position of an event and also requires it to occur exactly once, since an order
    // between repeated lines would be ambiguous.
    auto pos = [&](const std::string& name) {
        auto it = std::find(names.begin(), names.end(), name);
        EXPECT_NE(it, names.end()) << name;
        EXPECT_EQ(std::count(names.begin(), names.end(), name), 1) << name;
        return it - names.begin();
    };
    // Without a server ready event the session is ready once its start frame is out.
    EXPECT_LT(pos("asr-ready"), pos("asr-partial"));
    EXPECT_LT(pos("asr-session-started"), pos("asr-partial"));
    EXPECT_LT(pos("first-frame-sent"), pos("stop-sent"));
    EXPECT_LT(pos("capture-stopped"), pos("stop-sent"));
    // "stop-sent" is written once the stop frame's write has completed; the service's final answer to that
    // frame can be read before then, so the two lines may come in either order. The final follows the
    // capture's end, which precedes the stop frame.
    EXPECT_LT(pos("capture-stopped"), pos("asr-final"));
    EXPECT_LT(pos("asr-final"), pos("asr-done"));
}

// Holds a stop open while the service stays silent, then cancels. The cancel must succeed at once
// and the waiting stop must be answered with a conflict.
TEST_F(SessionsWithRecognition, CancelWinsOverAStopThatWaitsForTheService) {
    Script script;
    // The script never sends a final, and wait_end keeps the connection up, so nothing but the
    // cancel can end the waiting stop.
    script.actions = {Action::wait_text("start"), Action::send(R"({"type":"ready"})"), Action::wait_end()};
    server_.set_script(script);
    const std::string id = start_with_recognition();
    ASSERT_FALSE(id.empty());
    std::this_thread::sleep_for(300ms);

    // A second client sends the stop without reading its answer, which leaves http_ free for the
    // cancel.
    HttpClient stopper(proc_->port());
    stopper.send("POST", "/sessions/" + id + "/stop", {{"Authorization", std::string("Bearer ") + kToken}});
    // Without this wait the cancel could overtake the stop, which would then find an unknown
    // session and get 404 instead of 409.
    ASSERT_TRUE(service_saw_stop());
    auto cancel = post("/sessions/" + id + "/cancel");
    EXPECT_EQ(cancel.status, 200);
    EXPECT_EQ(cancel.body, R"({"ok":true})");
    auto stop = stopper.read_response();
    EXPECT_EQ(stop.status, 409);
    EXPECT_EQ(stop.body, "Session cancelled");
    for (int i = 0; i < 100 && !files().empty(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(files().empty());
    // Both requests end the same capture, yet its end may be reported only once.
    EXPECT_EQ(events("capture-stopped", id), 1u);
}

}  // namespace
}  // namespace kiv::test
