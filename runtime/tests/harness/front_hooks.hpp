// Session hooks of a test server on a `front::TlsFront`: every request goes to the router, or, with
// `upgrade_all`, every request is taken for the WebSocket upgrade.
#pragma once

#include <optional>
#include <string>

#include "support/tls_front.hpp"

namespace kiv::test {

class FrontTestHooks final : public front::SessionHooks {
public:
    explicit FrontTestHooks(bool upgrade_all = false) : upgrade_all_(upgrade_all) {}

    const std::string& peer() const override { return peer_; }
    std::optional<front::Timeout> head_timeout(front::Timeout usual) override { return usual; }
    http::Intercept before_route(const http::Request&) override { return http::Intercept{upgrade_all_, std::nullopt}; }
    void before_handler(const http::Request&) override {}
    void after_handler(const http::Response*) override {}

private:
    bool upgrade_all_;
    std::string peer_ = "127.0.0.1";
};

}  // namespace kiv::test
