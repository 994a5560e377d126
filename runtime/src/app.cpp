#include "app.hpp"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "archive_recovery.hpp"
#include "auth.hpp"
#include "event_pumps.hpp"
#include "foreground_app/macos.hpp"
#include "hotkey/macos_tap.hpp"
#include "hotkey/registry.hpp"
#include "online_asr/channel.hpp"
#include "online_asr/warm.hpp"
#include "paste/macos.hpp"
#include "platform/accessibility.hpp"
#include "platform/platform.hpp"
#include "routes.hpp"
#include "sessions/sessions.hpp"
#include "support/http_server.hpp"
#include "support/json_out.hpp"
#include "support/log.hpp"
#include "system_audio.hpp"

namespace kiv::app {

namespace asio = boost::asio;

Result<std::filesystem::path> resolve_data_root() {
    std::filesystem::path home;
    if (const char* h = std::getenv("HOME"); h && *h) {
        home = h;
    } else {
        std::vector<char> buf(16384);
        passwd pw{};
        passwd* found = nullptr;
        if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
            *found->pw_dir)
            home = found->pw_dir;
    }
    if (home.empty()) return fail("missing local data dir");
    return home / "Library" / "Application Support" / "kiv";
}

namespace {

Status create_data_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(ec.message());
    return {};
}

// The server's shutdown signal; once it fires, every live session's recording is kept by a task of its
// own, stored in `keeping` for the shutdown tail to wait for.
asio::awaitable<void> shutdown_then_keep_recordings(std::shared_ptr<parent_watch::Shutdown> shutdown, bool enabled,
                                                    sessions::State state,
                                                    std::shared_ptr<rt::JoinHandle<void>> keeping) {
    co_await parent_watch::shutdown_signal(shutdown, enabled);
    *keeping = rt::spawn(sessions::keep_recordings_at_shutdown(std::move(state)));
}

}  // namespace

struct Ready {
    MainOptions options;
    std::shared_ptr<parent_watch::Shutdown> shutdown;
    bool watch_enabled;
    std::filesystem::path data_root;
    rt::mpsc::Receiver<hotkey::HotkeyEvent> hotkey_rx;
    rt::mpsc::Receiver<hotkey::HotkeyRecordedEvent> recorded_rx;
    rt::mpsc::Receiver<hotkey::KeyboardObservedEvent> keyboard_rx;
    InputPool input_pool;
    input_pool::PendingWatcher device_watcher;
    phone_mic::PhoneMic phone_mic;
    std::shared_ptr<Mutex<std::unique_ptr<hotkey::UnifiedTapHandle>>> tap;
    AppState state;
    http::Server server;
};

Result<std::shared_ptr<Ready>> start_until_ready(MainOptions options, asio::any_io_executor executor) {
    // The platform implementation the build linked comes up first.
    KIV_TRY_VOID(platform::start());

    // 3. The shutdown state (the parent watch itself starts after the ready line).
    auto shutdown = options.shutdown ? options.shutdown : std::make_shared<parent_watch::Shutdown>();
    bool watch_enabled = options.parent_watch.value_or(parent_watch::parent_watch_enabled());

    // 4-5. Data directory.
    KIV_TRY(std::filesystem::path data_root, resolve_data_root());
    KIV_TRY_VOID(create_data_dir(data_root));

    // 6. Hotkey registry.
    auto hotkeys = std::make_shared<Mutex<hotkey::Registry>>(std::in_place);

    // 7. The three event channels (their pumps start after the ready line; what is sent meanwhile waits
    // in the channels).
    auto [hotkey_tx, hotkey_rx] = rt::mpsc::unbounded_channel<hotkey::HotkeyEvent>();
    auto [recorded_tx, recorded_rx] = rt::mpsc::unbounded_channel<hotkey::HotkeyRecordedEvent>();
    auto [keyboard_tx, keyboard_rx] = rt::mpsc::unbounded_channel<hotkey::KeyboardObservedEvent>();

    // 8-11. Sessions, cancellations, input pool, phone microphone, tap slot, AppState.
    SessionCancellations cancellations;
    auto session_map = std::make_shared<Mutex<SessionMap>>();
    InputPool input_pool = InputPool::make_default();
    phone_mic::PhoneMic phone_mic = phone_mic::PhoneMic::with_session_registry(cancellations);
    auto tap = std::make_shared<Mutex<std::unique_ptr<hotkey::UnifiedTapHandle>>>();
    AppState state{{session_map, cancellations, input_pool, data_root, phone_mic},
                   {hotkeys, hotkey_tx, tap, recorded_tx, keyboard_tx}};

    // 14. Without a token every request is refused (the routes are built once the line is out).
    if (!options.token) log_line("KIV_RUNTIME_TOKEN is not set; the control API answers 401 to every request");

    // 12. The device watcher's observer, from before the ready line: a device plugged or unplugged once
    // the line is out is reported (its thread starts after the line; what it misses meanwhile waits).
    input_pool::PendingWatcher device_watcher = input_pool.watch_changes();

    // 18. Listener on loopback with an ephemeral port.
    KIV_TRY(http::Server server, http::Server::bind(executor, "127.0.0.1", 0));

    // 19. The ready line. Connections wait in the listen queue until `serve` accepts them, so everything
    // run_after_ready starts before it is running before the first request is read.
    write_event_line(nlohmann::json{{"event", "runtime-ready"}, {"port", server.port()}, {"version", "1.0.0"}});

    return std::make_shared<Ready>(Ready{std::move(options), std::move(shutdown), watch_enabled, std::move(data_root),
                                         std::move(hotkey_rx), std::move(recorded_rx), std::move(keyboard_rx),
                                         std::move(input_pool), std::move(device_watcher), std::move(phone_mic), std::move(tap), std::move(state),
                                         std::move(server)});
}

asio::awaitable<Status> run_after_ready(std::shared_ptr<Ready> ready) {
    Ready& r = *ready;
    MainOptions& options = r.options;
    const auto& shutdown = r.shutdown;
    const std::filesystem::path& data_root = r.data_root;
    InputPool& input_pool = r.input_pool;
    phone_mic::PhoneMic& phone_mic = r.phone_mic;
    const auto& tap = r.tap;
    AppState& state = r.state;
    http::Server& server = r.server;

    // Start-up ran on one thread; the other workers start on the blocking pool while the rest starts here.
    rt::spawn_blocking_detached([] { rt::start_all_workers(); });

    // 12. The device watcher's thread, which checks what its observer has seen since before the line.
    if (auto started = r.device_watcher.start(); !started)
        log_area("prepared-input", "cannot start the device watcher: {:#}", started.error());

    // 1. Every Accessibility call of the process inherits this messaging time-out (the first call also
    // sets up the desktop's accessibility model, so none is made before the line).
    if (auto system_wide = platform::accessibility::create_system_wide())
        platform::accessibility::set_messaging_timeout(*system_wide, 2.0f);

    // 2. Foreground-application tracker: its first look-up and its observer are two calls on the main
    // thread, which is still starting the writer's and the waiter's threads beside start-up.
    foreground_app::macos::init();

    // 14-16. Routes behind the bearer check, then the open health route, ready before `serve` reads the
    // first request.
    auto router = routes::build_router(state, options.token);

    // The parent watch.
    if (!options.parent_watch)
        parent_watch::spawn_if_enabled(shutdown, options.parent_pid.value_or(parent_watch::current_parent_id()));

    // Recordings left by a crash or a forced exit: listed before any session can start a recording,
    // encoded in the background.
    std::vector<archive::Leftover> leftovers = archive::scan_leftovers(data_root / "recordings");
    for (auto& l : archive::scan_journal(archive::journal_path(data_root), data_root / "recordings"))
        leftovers.push_back(std::move(l));
    if (!leftovers.empty())
        rt::spawn_blocking_detached([leftovers = std::move(leftovers)] {
            for (const auto& l : leftovers) archive::recover_leftover(l);
        });

    // 7. The event pumps on the blocking pool, each owning its receiver.
    rt::spawn_blocking_detached(
        [rx = std::move(r.hotkey_rx)]() mutable { event_pumps::run_hotkey_pump(std::move(rx)); });
    rt::spawn_blocking_detached(
        [rx = std::move(r.recorded_rx)]() mutable { event_pumps::run_recorded_pump(std::move(rx)); });
    rt::spawn_blocking_detached(
        [rx = std::move(r.keyboard_rx)]() mutable { event_pumps::run_keyboard_pump(std::move(rx)); });

    // 12. Input preparation (the device watcher runs from before the ready line).
    input_pool.refill();

    // 13. Phone-lost canceller.
    sessions::spawn_phone_lost_canceller(state.sessions);

    // 17. System-audio warm-up.
    rt::spawn_blocking_detached([] { system_audio::warm_up(); });

    // 20. Serve until the shutdown signal. The live sessions' recordings are kept from the moment it
    // fires, while the server still finishes the requests in progress.
    auto keeping = std::make_shared<rt::JoinHandle<void>>();
    auto keep_at_shutdown = shutdown_then_keep_recordings(shutdown, r.watch_enabled, state.sessions, keeping);
    KIV_CO_TRY_VOID(co_await server.serve(router, std::move(keep_at_shutdown)));

    // 21. Shutdown tail. A clipboard still owed to the user by an insertion comes back first, while the
    // main run loop still runs (an insertion still in its pasteboard section gets a second to finish).
    {
        auto job = [] {
            if (auto section = pasteboard::try_begin_transaction(std::chrono::steady_clock::now() +
                                                                 std::chrono::seconds(1)))
                paste::macos::settle_pending_restore(*section);
        };
        auto work = rt::spawn_blocking(std::move(job));
        co_await std::move(work);
    }
    {
        // Sessions started by requests that were still running when the sweep began are kept here.
        auto sweep = sessions::keep_recordings_at_shutdown(state.sessions);
        co_await std::move(sweep);
        if (keeping->valid()) {
            auto kept = keeping->join();
            (void)co_await std::move(kept);
        }
    }
    co_await phone_mic.shutdown();
    online_asr::channel::close();
    online_asr::warm::discard();
    {
        auto slot = tap->lock();
        if (!slot.poisoned() && *slot) {
            std::unique_ptr<hotkey::UnifiedTapHandle> handle = std::move(*slot);
            slot.unlock();
            handle->stop();
            log_line("graceful shutdown: hotkey tap/hook stopped");
        }
    }
    platform::stop();
    co_return Status{};
}

asio::awaitable<Status> async_main(MainOptions options) {
    auto executor = co_await asio::this_coro::executor;
    auto ready = start_until_ready(std::move(options), std::move(executor));
    if (!ready) co_return fail(std::move(ready.error()));
    auto rest = run_after_ready(std::move(*ready));
    co_return co_await std::move(rest);
}

}  // namespace kiv::app
