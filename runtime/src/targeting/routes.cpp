#include "targeting/routes.hpp"

#include "support/http_json.hpp"

namespace kiv::targeting::routes {

namespace {
// Screen coordinates of POST /targets/point.
struct ProbeTargetAtPointInput {
    double x = 0;
    double y = 0;
};
}  // namespace

}  // namespace kiv::targeting::routes

template <>
struct kiv::json_in::Describe<kiv::targeting::routes::ProbeTargetAtPointInput> {
    using T = kiv::targeting::routes::ProbeTargetAtPointInput;
    static constexpr auto fields = std::make_tuple(field("x", &T::x), field("y", &T::y));
};

namespace kiv::targeting::routes {

// Not built yet: answered 501 until this module lands.
boost::asio::awaitable<http::Response> active_target(AppState, http::Request) {
    co_return http::Response::text(501, "not implemented");
}

boost::asio::awaitable<http::Response> target_at_point(AppState, http::Request req) {
    auto input = http::json_body<ProbeTargetAtPointInput>(req);
    if (!input) co_return std::move(input.error());
    co_return http::Response::text(501, "not implemented");
}

}  // namespace kiv::targeting::routes
