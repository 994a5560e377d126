// Stand-in for the system's script runner (`osascript`). `install` writes a small executable named
// `osascript` into a directory that tests put first on PATH; the runtime starts it as it would start the
// real program (its own child-process code, argument vector, pipes, time-out, kill). The stand-in logs
// every script it is given and answers by the configured outcome:
//   ok         the focus script asks the simulated desktop (through a FIFO served by a thread of this
//              model) to bring the application with the script's bundle identifier to the front; it
//              prints "ok" when that application runs (activated after `activate_delay`), else
//              "not-found", as System Events would;
//   not-found  prints "not-found";
//   hang       never ends (until killed);
//   fail       prints an error on standard error and exits with status 1;
//   garbage    prints a text that is neither answer.
// Without an installed stand-in (and no real `osascript` on PATH) starting the program fails.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/error.hpp"
#include "support/mutex.hpp"

namespace kiv::platform::sim {

class ScriptRunnerModel {
public:
    ScriptRunnerModel() = default;
    ScriptRunnerModel(const ScriptRunnerModel&) = delete;
    ScriptRunnerModel& operator=(const ScriptRunnerModel&) = delete;
    ~ScriptRunnerModel();

    // Writes the stand-in into `dir` and starts serving its requests; replaces an earlier installation.
    Status install(const std::filesystem::path& dir, std::string outcome = "ok",
                   std::chrono::milliseconds activate_delay = std::chrono::milliseconds(0));
    // "ok", "not-found", "hang", "fail" or "garbage".
    Status set_outcome(const std::string& outcome, std::chrono::milliseconds activate_delay);
    // The scripts the stand-in was started with ("-e" argument), oldest first.
    std::vector<std::string> calls() const;
    // Stops serving and removes the installed files.
    void reset();
    nlohmann::ordered_json to_json() const;

private:
    struct Installed {
        std::filesystem::path dir;
        std::filesystem::path state;
        std::string outcome;
        std::chrono::milliseconds delay{0};
        int fifo = -1;
        std::thread server;
    };
    void stop(Installed& inst);
    void serve(std::filesystem::path state, int fifo);

    mutable Mutex<std::unique_ptr<Installed>> installed_;
};

// The process-wide stand-in of the simulated desktop (reset with the accessibility model).
ScriptRunnerModel& script_runner_model();

}  // namespace kiv::platform::sim
