/*
 * Pastes by promising text to the pasteboard, sending the paste shortcut and watching whether the
 * promise is read. A paste runs on the worker: it publishes through the main thread, sends the
 * key, waits on the shared receipt and turns the verdict into a result. The provider writes reads
 * and loss of the item into that receipt, which the worker and the settle thread wait on. Each
 * published transaction sits in the coordinator until it is settled, and settling happens once,
 * whichever path gets there first. The generation number keeps a late settler from clearing a
 * newer transaction.
 */
#include "paste/macos.hpp"

#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

#include "macos_main.hpp"
#include "paste/shortcut.hpp"
#include "platform/pasteboard.hpp"
#include "support/display.hpp"
#include "support/log.hpp"

namespace kiv::paste::macos {

namespace pb = platform::pasteboard;
using namespace std::chrono_literals;
using receipt::ObserveVerdict;
using receipt::Receipt;

namespace {

constexpr auto kObserveWindow = 800ms;
constexpr auto kObserveSlice = 20ms;
constexpr auto kSettleSlice = 25ms;
constexpr auto kConfirmedPause = 40ms;
constexpr auto kUnobservablePause = 100ms;

bool main_loop_running() { return macos_main::RUNNING.load(std::memory_order_acquire); }

}  // namespace

// The data provider of the promised item: hands out the text when a reader asks for the string and
// records the moment; the pasteboard tells it when it let go of the item.
class KivPasteProvider final : public pb::DataProvider {
public:
    KivPasteProvider(std::string text, std::shared_ptr<Receipt> receipt)
        : text_(std::move(text)), receipt_(std::move(receipt)) {}

    std::optional<std::string> provide(std::string_view type) override {
        if (type != pb::kTypeString) return std::string();  // the marker types: empty data
        const auto now = Clock::now();
        receipt_->update([now](receipt::ReceiptState& s) { s.note_read(now); });
        return text_;
    }

    // Once this is recorded, settle_tx neither restores nor hands over the saved clipboard.
    void finished() override {
        receipt_->update([](receipt::ReceiptState& s) { s.finished = true; });
    }

private:
    std::string text_;
    std::shared_ptr<Receipt> receipt_;
};

TxRef PromiseEngine::take_active() {
    auto coord = coord_.lock();
    return std::exchange(coord->active, nullptr);
}

// A settler may finish after a newer paste has been installed. If generation 4 finishes while 5 is
// active, the numbers differ and 5 stays in the slot.
void PromiseEngine::clear_active_if_matches(std::uint64_t generation) {
    auto coord = coord_.lock();
    if (!coord->active) return;
    auto tx = coord->active->lock();
    if (tx.poisoned()) return;
    if (tx->generation == generation) {
        // The slot may hold the last reference, so the transaction is unlocked before the
        // reference is dropped; otherwise its mutex could be destroyed while still locked.
        tx.unlock();
        coord->active = nullptr;
    }
}

// Closes a transaction once; later calls find it settled and return empty. With restore the saved
// clipboard is written back. Without it the snapshot is returned for the next paste, provided the
// pasteboard still holds what this transaction published.
std::optional<pasteboard::PasteboardSnapshot> PromiseEngine::settle_tx(const TxRef& ref, bool restore) {
    std::optional<pasteboard::PasteboardSnapshot> saved;
    std::shared_ptr<KivPasteProvider> provider;
    bool finished = false;
    pasteboard::ChangeCount published = 0;
    {
        auto tx = ref->lock();
        if (tx->settled) return std::nullopt;
        tx->settled = true;
        tx->receipt->update([&](receipt::ReceiptState& s) {
            s.settle_requested = true;
            finished = s.finished;
        });
        saved = std::exchange(tx->saved, std::nullopt);
        // Snapshot and provider are moved out under the lock, while releasing the provider and
        // touching the pasteboard wait until the lock is free.
        provider = std::move(tx->provider);
        published = tx->change_count;
    }
    provider.reset();
    if (finished) return std::nullopt;  // another program owns the pasteboard now
    // Published at count 57 and now at 58 means something else was copied since. That newer
    // content stays, and the old snapshot is neither restored nor passed on.
    const bool unchanged = pasteboard::change_count() == published;
    if (restore) {
        if (unchanged && saved && !pasteboard::restore_snapshot(*saved))
            log_area("paste", "failed to restore macOS clipboard after paste");
        return std::nullopt;
    }
    if (!unchanged) return std::nullopt;
    return saved;  // handed over to the next paste
}

void PromiseEngine::settle_on_main(const TxRef& tx, bool restore) {
    auto self = shared_from_this();
    auto done = macos_main::run_sync([self, tx, restore] { (void)self->settle_tx(tx, restore); });
    // No main run loop any more: nothing else can touch the item, so settle here rather than drop the
    // user's clipboard.
    if (!done) (void)settle_tx(tx, restore);
}

std::optional<PromiseEngine::Published> PromiseEngine::publish_promise_on_main(
    std::string_view text, const std::shared_ptr<Receipt>& receipt) {
    // The previous transaction is taken over here, on the main thread where every publish runs, so two
    // pastes never both capture the pasteboard before either is installed.
    std::optional<pasteboard::PasteboardSnapshot> saved;
    // If the user had A, the first paste put up B and a second paste of C comes before the
    // restore, this yields A, where a fresh capture would save B. When nothing is owed, or the
    // pasteboard has changed since, the capture below supplies the snapshot.
    if (TxRef previous = take_active()) saved = settle_tx(previous, false);
    if (!saved) saved = pasteboard::capture(false);

    pasteboard::prepare_for_new_contents();
    auto provider = std::make_shared<KivPasteProvider>(std::string(text), receipt);
    pb::PasteboardItem item;
    bool ok = pb::set_data_provider(item, provider, {std::string(pb::kTypeString)});
    if (ok) {
        (void)pasteboard::add_marker_types(item);
        std::vector<pb::PasteboardItem> items;
        items.push_back(std::move(item));
        ok = pb::write_objects(std::move(items));
    }
    if (!ok) {
        // The pasteboard has already been prepared for new contents, so a failed publish has to
        // put the snapshot back itself.
        if (saved) (void)pasteboard::restore_snapshot(*saved);
        return std::nullopt;
    }
    // Read after the write, because settle_tx compares against it; an earlier value would make the
    // paste's own write look like a foreign change.
    const auto count = pasteboard::change_count();
    auto coord = coord_.lock();
    const auto generation = ++coord->last_generation;
    auto tx = std::make_shared<Mutex<ActiveTx>>(ActiveTx{receipt, std::move(saved), count, std::move(provider),
                                                         generation, false});
    coord->active = tx;
    return Published{std::move(tx), generation};
}

// Judges the receipt as if the window were over. A lost or unread promise is settled here, and
// unread is reported as an empty result; for the other verdicts the transaction stays open and the
// caller starts the settler.
std::optional<ObserveVerdict> PromiseEngine::final_check(const TxRef& ref) {
    std::shared_ptr<Receipt> r = ref->lock()->receipt;
    std::optional<ObserveVerdict> verdict;
    {
        std::lock_guard lock(r->mu);
        verdict = receipt::observe(r->state, true);
    }
    if (verdict == ObserveVerdict::OwnershipLost) {
        (void)settle_tx(ref, false);
    } else if (verdict == ObserveVerdict::NotRead) {
        (void)settle_tx(ref, true);  // the user's clipboard comes back now
        verdict.reset();
    }
    return verdict;
}

void PromiseEngine::wait_until_due(const TxRef& tx) {
    std::shared_ptr<Receipt> r = tx->lock()->receipt;
    // The wait gives up the receipt lock while sleeping, so the provider can still record reads.
    // It wakes in slices because the restore can fall due through time alone, with no change to
    // announce it.
    std::unique_lock lock(r->mu);
    while (!r->state.should_settle_restore(Clock::now())) r->changed.wait_for(lock, kSettleSlice);
}

void PromiseEngine::spawn_background_settler(const TxRef& tx, std::uint64_t generation) {
    auto self = shared_from_this();
    const bool started = options_.start_thread("kiv-mac-paste-settle", [self, tx, generation] {
        self->wait_until_due(tx);
        // Settling and clearing share one main-thread job, so a publish, which runs there too,
        // cannot fall between them. If a newer paste has already taken this transaction over, both
        // steps do nothing.
        const bool queued = macos_main::run_async([self, tx, generation] {
            (void)self->settle_tx(tx, true);
            self->clear_active_if_matches(generation);
        });
        if (!queued) {
            // The main run loop has ended (the runtime is quitting): give the clipboard back from here.
            (void)self->settle_tx(tx, true);
            self->clear_active_if_matches(generation);
        }
    });
    if (started) return;
    // Without a settle thread the worker waits for the restore itself and answers only once the
    // clipboard is back, so it is never left holding the pasted text.
    wait_until_due(tx);
    settle_on_main(tx, true);
    clear_active_if_matches(generation);
}

PasteResult PromiseEngine::eager_without_main_loop(std::string_view text, Clock::time_point deadline) {
    if (TxRef owed = take_active()) {
        owed->lock()->receipt->update([](receipt::ReceiptState& s) { s.closed = true; });
        (void)settle_tx(owed, true);
    }
    return options_.eager->paste_with(text, deadline);
}

PasteResult PromiseEngine::clipboard_paste(std::string_view text, Clock::time_point deadline) {
    // Held until this function returns, observation and pauses included. The background restore
    // happens outside it.
    auto section = pasteboard::try_begin_transaction(deadline);
    if (!section) {
        log_area("paste", "deadline passed before the keystroke; not pasting");
        return PasteResult::TooLate;
    }
    // Done before the publish captures the pasteboard, so that text left by an eager paste is not
    // saved as the user's clipboard.
    options_.eager->settle_with();
    if (!main_loop_running()) return eager_without_main_loop(text, deadline);

    const auto start = Clock::now();
    auto r = std::make_shared<Receipt>(start);
    auto self = shared_from_this();
    std::string owned(text);
    // The result has two layers: an empty outer one means the main thread did not run the job, an
    // empty inner one that the publish itself failed.
    auto published = macos_main::run_sync([self, owned, r] { return self->publish_promise_on_main(owned, r); });
    if (!published) return eager_without_main_loop(text, deadline);  // the main run loop stopped meanwhile
    if (!*published) return PasteResult::Failed;
    const TxRef tx = (*published)->tx;
    const std::uint64_t generation = (*published)->generation;
    const auto clipboard_time = Clock::now() - start;

    // Waiting for the main thread may have used up the time. The promise is already up, so it is
    // taken back before giving up.
    if (Clock::now() >= deadline) {
        settle_on_main(tx, true);
        clear_active_if_matches(generation);
        log_area("paste", "deadline passed before the keystroke; not pasting");
        return PasteResult::TooLate;
    }

    // Set before the key is sent, so a read that arrives while the shortcut is still being posted
    // finds the time in place.
    r->update([](receipt::ReceiptState& s) { s.sent_at = Clock::now(); });
    const auto shortcut_start = Clock::now();
    const bool sent = shortcut::macos::send_command_key(shortcut::macos::kPasteKey,
                                                          shortcut::macos::kPasteFallbackKeycode, deadline);
    const auto shortcut_time = Clock::now() - shortcut_start;
    if (!sent) {
        settle_on_main(tx, true);
        clear_active_if_matches(generation);
        log_area("paste", "delayed clipboard={} shortcut={} ok=false", fmt_duration(clipboard_time),
                 fmt_duration(shortcut_time));
        return PasteResult::Failed;
    }

    // Observation: the first of a read, an early read, ownership lost, or the end of the window.
    const auto observe_start = Clock::now();
    // With 300 ms left until the deadline the window is 300 ms, not 800.
    const auto end = std::min(observe_start + std::chrono::duration_cast<Clock::duration>(kObserveWindow), deadline);
    ObserveVerdict verdict;
    {
        std::unique_lock lock(r->mu);
        for (;;) {
            const auto now = Clock::now();
            if (auto v = receipt::observe(r->state, now >= end)) {
                verdict = *v;
                break;
            }
            // The sleep is cut to what remains of the window: with 12 ms left it waits 12, not 20.
            r->changed.wait_for(lock, std::min<Clock::duration>(end - now, kObserveSlice));
        }
    }
    const auto observe_time = Clock::now() - observe_start;

    PasteResult result = PasteResult::NotRead;
    auto confirmed = [&] {
        // The pause runs with the transaction lock held, so another paste cannot begin until it is
        // over.
        std::this_thread::sleep_for(kConfirmedPause);
        spawn_background_settler(tx, generation);
        return PasteResult::ConfirmedRead;
    };
    auto unobservable = [&] {
        std::this_thread::sleep_for(kUnobservablePause);
        spawn_background_settler(tx, generation);
        return PasteResult::SentUnobservable;
    };
    switch (verdict) {
        case ObserveVerdict::ConfirmedRead: result = confirmed(); break;
        case ObserveVerdict::Unobservable: result = unobservable(); break;
        case ObserveVerdict::OwnershipLost:
            // No restore here: what another program put on the pasteboard stays, and the snapshot
            // is dropped.
            settle_on_main(tx, false);
            clear_active_if_matches(generation);
            result = PasteResult::SentUnobservable;
            break;
        case ObserveVerdict::NotRead: {
            // On the main thread, where the provider answers: a read handled just before still counts.
            auto checked = macos_main::run_sync([self, tx] { return self->final_check(tx); });
            // An empty outer result means the check did not run on the main thread, so it is made
            // on this one.
            const auto last = checked ? *checked : final_check(tx);
            if (last == ObserveVerdict::ConfirmedRead) {
                result = confirmed();
            } else if (last == ObserveVerdict::Unobservable) {
                result = unobservable();
            } else if (last == ObserveVerdict::OwnershipLost) {
                clear_active_if_matches(generation);
                result = PasteResult::SentUnobservable;
            } else {
                // final_check has already restored the clipboard, which leaves the slot to be
                // cleared.
                clear_active_if_matches(generation);
                result = PasteResult::NotRead;
            }
            break;
        }
    }
    // The verdict logged is the one from the observation loop. After a late read it can say not
    // read while the result says confirmed.
    log_area("paste", "delayed clipboard={} shortcut={} observe={} total={} verdict={} result={}",
             fmt_duration(clipboard_time), fmt_duration(shortcut_time), fmt_duration(observe_time),
             fmt_duration(Clock::now() - start), receipt::verdict_name(verdict), result_name(result));
    return result;
}

void PromiseEngine::settle_pending_restore(const pasteboard::Transaction&) {
    if (TxRef owed = take_active()) {
        {
            // This lock ends with the block, before settle_on_main: settle_tx locks the same
            // transaction on the main thread while this thread waits, which would deadlock.
            auto tx = owed->lock();
            tx->receipt->update([](receipt::ReceiptState& s) { s.closed = true; });
        }
        settle_on_main(owed, true);
    }
    options_.eager->settle_with();
}

void PromiseEngine::settle_pending_restore() {
    auto section = pasteboard::begin_transaction();
    settle_pending_restore(section);
}

PromiseEngine& engine() {
    // Allocated and not freed, so static destruction at exit does not take the engine away from
    // detached settle threads.
    static auto* instance = new std::shared_ptr<PromiseEngine>(
        std::make_shared<PromiseEngine>(PromiseEngine::Options{eager().shared_from_this(), start_detached_thread}));
    return **instance;
}

PasteResult clipboard_paste(std::string_view text, Clock::time_point deadline) {
    return engine().clipboard_paste(text, deadline);
}
void settle_pending_restore() { engine().settle_pending_restore(); }
void settle_pending_restore(const pasteboard::Transaction& held) { engine().settle_pending_restore(held); }

}  // namespace kiv::paste::macos
