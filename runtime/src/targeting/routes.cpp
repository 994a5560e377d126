#include "targeting/routes.hpp"

#include "support/http_json.hpp"
#include "support/json_out.hpp"
#include "targeting/macos.hpp"

namespace kiv::targeting::routes {

namespace {
// Screen coordinates of POST /targets/point, in the window list's global display space (points).
struct ProbeTargetAtPointInput {
    double x = 0;
    double y = 0;
};

http::Response target_reply(const TargetInfo& target) {
    return http::Response::json(200, reply_text(insert_target_state(target)));
}
}  // namespace

}  // namespace kiv::targeting::routes

template <>
struct kiv::json_in::Describe<kiv::targeting::routes::ProbeTargetAtPointInput> {
    using T = kiv::targeting::routes::ProbeTargetAtPointInput;
    static constexpr std::string_view name = "ProbeTargetAtPointInput";
    static constexpr auto fields = std::make_tuple(field("x", &T::x), field("y", &T::y));
};

namespace kiv::targeting::routes {

// The short Accessibility and window-list reads run inside the handler.
boost::asio::awaitable<http::Response> active_target(AppState, http::Request) {
    co_return target_reply(macos::get_active_target());
}

boost::asio::awaitable<http::Response> target_at_point(AppState, http::Request req) {
    auto input = http::json_body<ProbeTargetAtPointInput>(req);
    if (!input) co_return std::move(input.error());
    co_return target_reply(macos::get_target_at_point(input->x, input->y));
}

}  // namespace kiv::targeting::routes
