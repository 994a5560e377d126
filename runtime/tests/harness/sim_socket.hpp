// Test harness: a client of the simulated desktop's control socket (KIV_SIM_CONTROL): one JSON request
// line out, one JSON reply line back. Failures throw std::runtime_error, which fails the calling test.
#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

namespace kiv::test {

class SimSocket {
public:
    // Connects to the socket at `path`, retrying until it exists or `wait` has passed.
    explicit SimSocket(const std::string& path, std::chrono::milliseconds wait = std::chrono::seconds(5));
    ~SimSocket();
    SimSocket(const SimSocket&) = delete;
    SimSocket& operator=(const SimSocket&) = delete;

    // Sends the request and answers the whole reply ({"ok":...}).
    nlohmann::json request(const nlohmann::json& req);
    // Sends the request and answers the reply; throws when it is not {"ok":true,...}.
    nlohmann::json call(const nlohmann::json& req);

private:
    int fd_ = -1;
    std::string buf_;
};

}  // namespace kiv::test
