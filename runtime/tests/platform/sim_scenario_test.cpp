// Scenario files applied to the simulated desktop at start-up.
#include <cstdlib>
#include <fstream>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/apps.hpp"
#include "platform/audio.hpp"
#include "platform/sim/scenario.hpp"
#include "platform/sim/world.hpp"

namespace kiv::platform::sim {
namespace {

// Gives each test a freshly reset desktop and a temporary directory of its own, and undoes both
// afterwards along with the environment variable, which would otherwise carry over to later tests
// in the same process.
class SimScenarioTest : public ::testing::Test {
protected:
    void SetUp() override {
        world().reset();
        // Must be a writable array: mkdtemp replaces the X characters in place, and the finished
        // name is copied to dir_ only after it succeeded.
        char tmpl[] = "/tmp/kiv-scenario-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        ::unsetenv("KIV_SIM_SCENARIO");
        // The file goes before the directory, since rmdir removes only empty ones. Tests that
        // wrote no file make this call fail harmlessly; its result is not looked at.
        std::remove(file().c_str());
        ::rmdir(dir_.c_str());
        world().reset();
    }
    std::string file() const { return dir_ + "/scenario.json"; }
    // The stream is a temporary that is destroyed at the end of its statement, so the content is
    // flushed and the file closed before the path is returned to a loader.
    std::string write(const std::string& content) {
        std::ofstream(file(), std::ios::binary) << content;
        return file();
    }

    std::string dir_;
};

TEST_F(SimScenarioTest, AppliesEveryRequestInOrder) {
    const auto path = write(R"([
        {"op": "set_trust", "trusted": false},
        {"op": "add_input_device", "uid": "USB-1", "name": "USB Mic", "sampleRate": 44100, "channels": 2,
         "makeDefault": true},
        {"op": "focus_app", "bundleId": "com.apple.finder"},
        {"op": "set_pasteboard_text", "text": "kept"}
    ])");
    ASSERT_EQ(::setenv("KIV_SIM_SCENARIO", path.c_str(), 1), 0);
    const auto status = load_scenario_from_env();
    ASSERT_TRUE(status) << status.error().full();

    EXPECT_FALSE(world().accessibility().is_process_trusted());
    // The default input is the added microphone because its request sets makeDefault; the checks
    // below would otherwise read the built-in device.
    const auto mic = audio::default_input_device().value();
    EXPECT_EQ(audio::device_uid(mic).value(), "USB-1");
    EXPECT_EQ(audio::device_name(mic).value(), "USB Mic");
    EXPECT_EQ(audio::nominal_sample_rate(mic).value(), 44100.0);
    // One stream of two channels: the vector has a single element with the value 2, not two
    // elements.
    EXPECT_EQ(audio::stream_configuration(mic, audio::Scope::Input).value(), std::vector<std::uint32_t>{2});
    EXPECT_EQ(apps::frontmost_application()->bundle_identifier, "com.apple.finder");
    EXPECT_EQ(world().pasteboard().string_for_type(pasteboard::kTypeString), "kept");
}

// An unset variable and an empty one both mean "no scenario" and count as success. The state is
// compared once at the end and so covers both calls.
TEST_F(SimScenarioTest, WithoutTheVariableNothingChanges) {
    const auto before = world().state();
    ::unsetenv("KIV_SIM_SCENARIO");
    EXPECT_TRUE(load_scenario_from_env());
    ::setenv("KIV_SIM_SCENARIO", "", 1);
    EXPECT_TRUE(load_scenario_from_env());
    EXPECT_EQ(world().state(), before);
}

TEST_F(SimScenarioTest, BadFilesAreStartUpErrorsNamingTheFileAndRequest) {
    struct Case {
        const char* content;  // nullptr: no file
        std::string error;    // after "simulated desktop scenario <path>: "
    };
    // Requests are counted from 0: in the third row "ping" is request 0 and passes, so the unknown
    // "fly" is reported as request 1.
    const Case cases[] = {
        {nullptr, "cannot open: No such file or directory"},
        {R"({"op": "ping"})", "a scenario must be a JSON array of requests"},
        {R"([{"op": "ping"}, {"op": "fly"}])", "request 1: unknown op \"fly\""},
        {R"([{"op": "focus_app", "bundleId": "com.example.None"}])",
         "request 0: no running application with bundle id \"com.example.None\""},
        {R"([{"op": "add_input_device"}])", "request 0: add_input_device: missing member \"uid\""},
        {R"([{"op": "set_trust", "trusted": 1}])", "request 0: set_trust: member \"trusted\" must be a boolean"},
        {R"([42])", "request 0: request must be a JSON object"},
    };
    for (const auto& c : cases) {
        // Clears the previous row's file, so that a row with null content really finds none.
        std::remove(file().c_str());
        if (c.content) write(c.content);
        const auto status = load_scenario_file(file());
        ASSERT_FALSE(status) << c.error;
        EXPECT_EQ(status.error().full(), "simulated desktop scenario " + file() + ": " + c.error);
    }

    // Cut off before the closing brackets. The parser words this error itself, so only its
    // beginning is compared, unlike the full texts above.
    write("[{\"op\": \"ping\"");
    const auto truncated = load_scenario_file(file());
    ASSERT_FALSE(truncated);
    // message() gives the outermost text alone; the cause follows as the next entry of the chain.
    EXPECT_EQ(truncated.error().message(), "simulated desktop scenario " + file());
    EXPECT_EQ(truncated.error().chain().at(1).rfind("not valid JSON: [json.exception.parse_error.101]", 0), 0u)
        << truncated.error().full();
}

}  // namespace
}  // namespace kiv::platform::sim
