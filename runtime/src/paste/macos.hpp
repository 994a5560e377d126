// The promise paste: instead of writing the text, the engine publishes a pasteboard item whose string is
// provided lazily by a provider of its own, which records when (and whether) somebody read it. It posts
// Command-V, watches for the read, and puts the user's previous clipboard back once the target has had
// the text long enough; a paste that follows before that takes the saved clipboard over, so the user's
// real clipboard is the one that comes back in the end.
//
// Threads: the worker that calls `clipboard_paste` (publish request, shortcut, observation); the main
// thread (publish, provider callbacks, settles, final check); one "kiv-mac-paste-settle" thread per
// confirmed or unobservable paste. Lock order: the coordinator, a transaction, its receipt; no lock is
// held while waiting for the main thread. Without a running main run loop the eager paste (paste/mod.hpp)
// is used instead, and what a main-thread job would have done is done on the calling thread.
//
// A paste and the selection probe hold the pasteboard transaction lock (pasteboard.hpp) while they
// replace the pasteboard's contents; a restore still owed afterwards lives in the coordinator (or the
// eager restore slot), and every later section settles it or takes it over first.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "paste/mod.hpp"
#include "paste/receipt.hpp"
#include "pasteboard.hpp"
#include "support/mutex.hpp"

namespace kiv::paste::macos {

class KivPasteProvider;

// One published paste.
struct ActiveTx {
    std::shared_ptr<receipt::Receipt> receipt;
    std::optional<pasteboard::PasteboardSnapshot> saved;  // the clipboard owed to the user
    pasteboard::ChangeCount change_count = 0;            // right after the publish
    std::shared_ptr<KivPasteProvider> provider;           // released on the main thread when settled
    std::uint64_t generation = 0;
    bool settled = false;
};
using TxRef = std::shared_ptr<Mutex<ActiveTx>>;

// The transaction whose clipboard is still owed to the user, and the generations handed out.
struct PendingCoordinator {
    std::uint64_t last_generation = 0;
    TxRef active;
};

// Made with std::make_shared: settle threads keep it alive.
class PromiseEngine : public std::enable_shared_from_this<PromiseEngine> {
public:
    struct Options {
        std::shared_ptr<EagerPaste> eager;  // the fallback and its restore slot
        ThreadStarter start_thread = start_detached_thread;
    };

    explicit PromiseEngine(Options options) : options_(std::move(options)) {}
    PromiseEngine(const PromiseEngine&) = delete;
    PromiseEngine& operator=(const PromiseEngine&) = delete;

    // Pastes `text` into the frontmost application (blocks the calling worker about a second at most).
    PasteResult clipboard_paste(std::string_view text, Clock::time_point deadline);
    // Puts a clipboard still owed from an earlier paste back now (waiting for the main thread), for a
    // caller that is about to use the pasteboard. The first form takes the transaction lock itself.
    void settle_pending_restore();
    void settle_pending_restore(const pasteboard::Transaction& held);

private:
    struct Published {
        TxRef tx;
        std::uint64_t generation;
    };
    std::optional<Published> publish_promise_on_main(std::string_view text,
                                                     const std::shared_ptr<receipt::Receipt>& receipt);
    std::optional<pasteboard::PasteboardSnapshot> settle_tx(const TxRef& tx, bool restore);
    // settle_tx on the main thread, waiting; on this thread when the main run loop does not run.
    void settle_on_main(const TxRef& tx, bool restore);
    std::optional<receipt::ObserveVerdict> final_check(const TxRef& tx);
    void spawn_background_settler(const TxRef& tx, std::uint64_t generation);
    // Waits on the receipt until the restore is due.
    void wait_until_due(const TxRef& tx);
    void clear_active_if_matches(std::uint64_t generation);
    TxRef take_active();
    // Without a main run loop: a clipboard still owed by the coordinator is given back on this thread
    // before the eager paste captures the pasteboard (whose promise could no longer be read).
    PasteResult eager_without_main_loop(std::string_view text, Clock::time_point deadline);

    Options options_;
    Mutex<PendingCoordinator> coord_;
};

// The process-wide engine (its coordinator is COORD; its eager paste is paste::eager()).
PromiseEngine& engine();
PasteResult clipboard_paste(std::string_view text, Clock::time_point deadline);
void settle_pending_restore();
void settle_pending_restore(const pasteboard::Transaction& held);

}  // namespace kiv::paste::macos
