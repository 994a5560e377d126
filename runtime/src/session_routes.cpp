/*
 * Answers its route handlers with a fixed 501 text, using neither the state nor the request, and
 * runs one background task that logs the session ids arriving on the phone microphone's lost
 * channel.
 */
#include "session_routes.hpp"

#include "support/log.hpp"

namespace kiv::session_routes {

// Not built yet: answered 501 until this module lands.
boost::asio::awaitable<http::Response> devices(AppState, http::Request) { co_return http::Response::text(501, "not implemented"); }
boost::asio::awaitable<http::Response> start_session(AppState, http::Request) { co_return http::Response::text(501, "not implemented"); }
boost::asio::awaitable<http::Response> stop_session(AppState, http::Request) { co_return http::Response::text(501, "not implemented"); }
boost::asio::awaitable<http::Response> release_capture(AppState, http::Request) { co_return http::Response::text(501, "not implemented"); }
boost::asio::awaitable<http::Response> cancel_session(AppState, http::Request) { co_return http::Response::text(501, "not implemented"); }
boost::asio::awaitable<http::Response> session_levels(AppState, http::Request) { co_return http::Response::text(501, "not implemented"); }
boost::asio::awaitable<http::Response> mute_system_audio(AppState, http::Request) { co_return http::Response::text(501, "not implemented"); }
boost::asio::awaitable<http::Response> restore_system_audio(AppState, http::Request) { co_return http::Response::text(501, "not implemented"); }

// Takes the receiver out of the phone microphone state and hands it to a detached task, so the
// caller returns without waiting for any id. When there is no receiver to take, no task is
// started.
void spawn_phone_lost_canceller(const AppState& state) {
    auto rx = state.phone_mic.take_lost_rx();
    if (!rx) return;
    // The receiver is passed as a parameter, not captured, because the coroutine frame owns its
    // parameters, while the lambda object is gone once this statement ends.
    rt::spawn_detached(
        [](rt::mpsc::Receiver<std::string> rx) -> boost::asio::awaitable<void> {
            while (auto id = co_await rx.recv()) log_area("phone-mic", "cancelling session {}: phone lost", *id);
        }(std::move(*rx)),
        "phone-lost canceller");
}

}  // namespace kiv::session_routes
