// The sessions at shutdown: every live session's capture stops, its archive is published and its
// recognition is closed before the process ends.
#include "sessions/internal.hpp"
#include "sessions/sessions.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"

namespace kiv::sessions {

namespace asio = boost::asio;

asio::awaitable<void> keep_recordings_at_shutdown(State state) {
    SessionMap live;
    with_session_map(state, "in shutdown", [&](SessionMap& map) {
        live.swap(map);
        for (auto& [id, session] : live) session->advance(Move::Stop);
    });
    std::vector<rt::JoinHandle<void>> tasks;
    tasks.reserve(live.size());
    for (auto& [id, session] : live)
        tasks.push_back(rt::spawn(close_session(std::move(session), state.input_pool, Ending::Shutdown)));
    for (auto& task : tasks) {
        auto joining = task.join();
        (void)co_await std::move(joining);
    }
}

}  // namespace kiv::sessions
