// Test harness: the real start-up sequence and HTTP server of kiv-runtime in this process, on
// 127.0.0.1 with an ephemeral port, with its event lines captured.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness/runtime_process.hpp"
#include "support/error.hpp"

namespace kiv::parent_watch {
struct Shutdown;
}
namespace kiv::rt {
class Runtime;
}

namespace kiv::test {

inline constexpr const char* kTestToken = "test-token";

class AppFixture {
public:
    explicit AppFixture(std::optional<std::string> token = std::string(kTestToken));
    ~AppFixture();
    AppFixture(const AppFixture&) = delete;
    AppFixture& operator=(const AppFixture&) = delete;

    uint16_t port() const { return port_; }
    const std::string& home() const { return home_.path(); }
    const std::optional<std::string>& token() const { return token_; }

    // Event lines written so far, in order.
    std::vector<std::string> event_lines();
    // Waits for the first event line whose "event" is `name` after the lines already returned by it.
    std::optional<nlohmann::json> wait_event(const std::string& name,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // Triggers the graceful shutdown and waits for the start-up function to return.
    Status stop();

private:
    TempDir home_;
    std::optional<std::string> token_;
    std::shared_ptr<parent_watch::Shutdown> shutdown_;
    std::unique_ptr<rt::Runtime> runtime_;
    std::thread main_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    size_t consumed_ = 0;
    std::optional<Status> result_;
    uint16_t port_ = 0;
};

}  // namespace kiv::test
