#include "paste/receipt.hpp"

namespace kiv::paste::receipt {

using namespace std::chrono_literals;

void ReceiptState::note_read(Clock::time_point now) {
    if (!sent_at || now < *sent_at)
        early_read = true;
    else
        read_at = now;
}

bool ReceiptState::should_settle_restore(Clock::time_point now) const {
    if (settle_requested || closed || finished) return true;
    // The target has had the text for a quarter of a second.
    if (read_at && now - *read_at >= 250ms) return true;
    // A clipboard tool read the promise first: the target's own read cannot be seen.
    if (!read_at && early_read && now - sent_at.value_or(created_at) >= 1s) return true;
    // Whole seconds since the paste began above 3.
    return std::chrono::duration_cast<std::chrono::seconds>(now - created_at) > 3s;
}

std::string_view verdict_name(ObserveVerdict v) {
    switch (v) {
        case ObserveVerdict::ConfirmedRead: return "ConfirmedRead";
        case ObserveVerdict::Unobservable: return "Unobservable";
        case ObserveVerdict::NotRead: return "NotRead";
        case ObserveVerdict::OwnershipLost: return "OwnershipLost";
    }
    return "NotRead";
}

std::optional<ObserveVerdict> observe(const ReceiptState& s, bool end_reached) {
    if (s.read_at) return ObserveVerdict::ConfirmedRead;
    if (s.early_read) return ObserveVerdict::Unobservable;
    if (s.finished) return ObserveVerdict::OwnershipLost;
    if (end_reached) return ObserveVerdict::NotRead;
    return std::nullopt;
}

}  // namespace kiv::paste::receipt
