// The "[asr-debug]" lines written while KIV_ASR_DEBUG is on.
#include <gtest/gtest.h>

#include <cstdlib>

#include "harness/stderr_capture.hpp"
#include "online_asr/asr_test_util.hpp"
#include "online_asr/uplink.hpp"

namespace kiv::online_asr {
namespace {

using kiv::test::Action;
using kiv::test::FakeAsrServer;
using kiv::test::Script;
using kiv::test::StderrCapture;
using namespace kiv::online_asr::testing;

// Sets KIV_ASR_DEBUG (nullptr unsets it) and restores the previous value.
class DebugEnv {
public:
    // The old value is copied into a string before `set` runs, because a later `setenv` may
    // invalidate the pointer that `getenv` returned.
    explicit DebugEnv(const char* value) {
        if (const char* old = std::getenv("KIV_ASR_DEBUG")) old_ = old;
        set(value);
    }
    // An unset variable is kept as nullopt and goes back to unset, not to an empty string.
    ~DebugEnv() { set(old_ ? old_->c_str() : nullptr); }
    static void set(const char* value) {
        if (value) {
            ::setenv("KIV_ASR_DEBUG", value, 1);
        } else {
            ::unsetenv("KIV_ASR_DEBUG");
        }
    }

private:
    std::optional<std::string> old_;
};

TEST(AsrDebug, SwitchIsOneOrTrueInAnyCaseAndReadOnEveryCall) {
    // The " 1" row pins that the value is not trimmed before it is compared.
    const std::vector<std::pair<const char*, bool>> cases = {
        {nullptr, false}, {"", false},    {"0", false},   {"yes", false}, {" 1", false},
        {"1", true},      {"true", true}, {"TRUE", true}, {"tRuE", true},
    };
    // The static `set` calls in the loop save nothing, so this object is what puts the caller's
    // value back at the end.
    DebugEnv keep(nullptr);
    for (const auto& [value, on] : cases) {
        DebugEnv::set(value);
        EXPECT_EQ(debug_enabled(), on) << (value ? value : "(unset)");
    }
}

std::vector<std::string> run_session(rt::Runtime& rt, const StderrCapture& log) {
    FakeAsrServer server;
    Script sc;
    sc.actions = {Action::wait_text("start"), Action::send(R"({"type":"done"})"), Action::wait_text("stop"),
                  Action::send(R"({"type":"final","text":"x"})"), Action::close(1000, "")};
    server.set_script(sc);
    auto s = start_transport(config_for(server.url(), "D"), 16000, 1, std::nullopt, std::nullopt, false);
    feed_sawtooth(s.tap, 0, 3200);
    s.tap.blocking_send(StopChunk{});
    EXPECT_TRUE(outcome(rt, s.handle));
    // The lines are read after the outcome has arrived, so the whole exchange, including the final
    // sent after the stop, has had its chance to be logged.
    return log.lines_with("[asr-debug]");
}

TEST(AsrDebug, SessionWritesWhatGoesOutAndComesIn) {
    auto rt = make_runtime();
    EventCapture events;
    {
        DebugEnv on("1");
        StderrCapture log;
        auto lines = run_session(*rt, log);
        // The 3200 samples fed are 16-bit, which makes 6400 bytes. PCM goes out unencoded, so the
        // wire size and the pcm size are the same number.
        const std::vector<std::string> want = {
            R"([asr-debug] → start {"itn":true,"lang":"auto","punctuate":true,"ready_event":false,"type":"start","voiceUi":"desktop_hud"})",
            R"([asr-debug] ← {"type":"done"})",
            "[asr-debug] ignoring legacy `done` message; waiting for close",
            "[asr-debug] → audio 6400B (pcm 6400B)",
            R"([asr-debug] → stop {"output_mode":"correction","type":"stop"})",
            R"([asr-debug] ← {"type":"final","text":"x"})",
        };
        // The uplink and the downlink run as separate tasks: each line once, in any order.
        EXPECT_EQ(lines.size(), want.size());
        // With the sizes equal and each wanted line found exactly once, no extra line can hide in
        // the output.
        for (const auto& w : want) EXPECT_EQ(std::count(lines.begin(), lines.end(), w), 1) << w;
    }
    {
        DebugEnv off("0");
        StderrCapture log;
        EXPECT_TRUE(run_session(*rt, log).empty());
        // Without this check a capture that recorded nothing would also pass the emptiness check
        // above.
        EXPECT_FALSE(log.lines_with("online ASR: uplink codec=").empty());  // the capture works
    }
}

// Stores each message instead of writing it to a socket. The vector is shared because the sink
// itself moves into the sender task while the test still needs to read what was sent.
class RecordingSink final : public MessageSink {
public:
    explicit RecordingSink(std::shared_ptr<std::vector<ws::Message>> out) : out_(std::move(out)) {}
    boost::asio::awaitable<Status> send(ws::Message msg) override {
        out_->push_back(std::move(msg));
        co_return Status{};
    }

private:
    std::shared_ptr<std::vector<ws::Message>> out_;
};

TEST(AsrDebug, PingRequestIsWritten) {
    auto rt = make_runtime();
    StderrCapture log;
    auto sent = std::make_shared<std::vector<ws::Message>>();
    auto [uplink_tx, uplink_rx] = rt::mpsc::channel<UplinkMsg>(4);
    auto [ping_tx, ping_rx] = rt::mpsc::channel<PingRequest>(4);
    // The request is queued before the task exists, so it is already waiting when the sender first
    // looks.
    ASSERT_EQ(ping_tx.try_send(PingRequest{}), rt::mpsc::TrySend::Ok);
    auto task = rt::spawn(ws_sender_task(SenderTaskParams{"P", std::nullopt, true, false},
                                         std::make_unique<RecordingSink>(sent), std::move(uplink_rx),
                                         std::move(ping_rx), std::make_shared<UplinkShared>(), std::nullopt));
    // The uplink may end only after the ping is out; otherwise the closing path could win and the
    // ping might never be sent.
    ASSERT_TRUE(log.wait_for("[asr-debug] → ping"));
    // Assigning an empty sender drops the one held here, which closes the channel.
    uplink_tx = rt::mpsc::Sender<UplinkMsg>();  // the uplink ends: the sender cancels and ends
    ASSERT_TRUE(rt->block_on(task.join()));
    ASSERT_EQ(sent->size(), 2u);
    EXPECT_EQ((*sent)[0].data, R"({"type":"ping"})");
    EXPECT_EQ((*sent)[1].kind, ws::Message::Kind::Close);
    // The close frame reached the sink as the second message but adds no debug line.
    EXPECT_EQ(log.lines_with("[asr-debug]"), (std::vector<std::string>{"[asr-debug] → ping"}));
}

}  // namespace
}  // namespace kiv::online_asr
