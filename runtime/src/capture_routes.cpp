/*
 * Answers the input-device request by awaiting the capture code's listing and sending it as JSON
 * with status 200.
 */
#include "capture_routes.hpp"

#include "capture.hpp"

namespace kiv::capture_routes {

boost::asio::awaitable<http::Response> devices(http::Request) {
    auto listing = capture::input_devices();
    const std::vector<capture::AudioDevice> listed = co_await std::move(listing);
    co_return http::Response::json(200, capture::devices_json(listed));
}

}  // namespace kiv::capture_routes
