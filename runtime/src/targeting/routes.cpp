#include "targeting/routes.hpp"

#include "support/http_json.hpp"
#include "support/json_out.hpp"
#include "support/runtime.hpp"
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

// The Accessibility and window-list reads wait on the target application (up to the messaging time-out),
// so they run on the blocking pool and no runtime worker waits for a slow application.
boost::asio::awaitable<http::Response> active_target(http::Request) {
    auto read = rt::spawn_blocking([] { return macos::get_active_target(); });
    auto target = co_await std::move(read);
    co_return target_reply(target);
}

boost::asio::awaitable<http::Response> target_at_point(http::Request req) {
    auto input = http::json_body<ProbeTargetAtPointInput>(req);
    if (!input) co_return std::move(input.error());
    // The job is named first: g++ 12 destroys the captures of a lambda temporary in a co_await twice.
    auto job = [x = input->x, y = input->y] { return macos::get_target_at_point(x, y); };
    auto read = rt::spawn_blocking(std::move(job));
    auto target = co_await std::move(read);
    co_return target_reply(target);
}

}  // namespace kiv::targeting::routes
