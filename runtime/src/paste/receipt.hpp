// The read receipt of one clipboard paste: what the promised pasteboard item's provider saw (when the
// text was read, relative to the moment Command-V was posted) and how the paste's transaction is being
// settled. Shared by the paste worker, the provider, the transaction and the settle thread; every change
// is made under the receipt's lock and followed by a notify-all. The rules here are pure: they take the
// state and the current instant.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>

namespace kiv::paste::receipt {

using Clock = std::chrono::steady_clock;

struct ReceiptState {
    Clock::time_point created_at;
    std::optional<Clock::time_point> sent_at;  // recorded just before the shortcut is posted
    std::optional<Clock::time_point> read_at;  // latest read of the text after sent_at
    bool early_read = false;                   // read while sent_at was not yet recorded
    bool finished = false;                     // the pasteboard let go of the provider
    bool settle_requested = false;
    bool closed = false;  // settle_pending_restore closed the transaction

    // The provider handed out the text at `now`.
    void note_read(Clock::time_point now);
    // Whether the settle thread may put the user's clipboard back now.
    bool should_settle_restore(Clock::time_point now) const;
};

enum class ObserveVerdict { ConfirmedRead, Unobservable, NotRead, OwnershipLost };

std::string_view verdict_name(ObserveVerdict v);

// The observation's test at one moment, in its order: a read, an early read, ownership lost, the end of
// the window reached; nothing while it must keep waiting.
std::optional<ObserveVerdict> observe(const ReceiptState& state, bool end_reached);

// The receipt with its lock and condition variable.
struct Receipt {
    explicit Receipt(Clock::time_point created) { state.created_at = created; }
    std::mutex mu;
    std::condition_variable changed;
    ReceiptState state;

    // Applies `change` under the lock, then wakes every waiter.
    template <typename F>
    void update(F change) {
        {
            std::lock_guard lock(mu);
            change(state);
        }
        changed.notify_all();
    }
};

}  // namespace kiv::paste::receipt
