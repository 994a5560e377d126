// The general pasteboard as the paste engines and the selection read use it: an owned deep copy of its
// contents (a snapshot), writing such a copy back, its change count, plain and transient writes and a
// read of text, and the one process-wide transaction lock that every section replacing the user's
// clipboard for a moment holds. Every function may be called on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pasteboard.hpp"

namespace kiv::pasteboard {

struct PasteboardPayload {
    std::string type;  // type identifier as the pasteboard reports it
    std::string data;  // bytes
    friend bool operator==(const PasteboardPayload&, const PasteboardPayload&) = default;
};

// One item: a payload per type that yielded data, in the item's type order.
struct PasteboardItemSnapshot {
    std::vector<PasteboardPayload> payloads;
    friend bool operator==(const PasteboardItemSnapshot&, const PasteboardItemSnapshot&) = default;
};

// The items that yielded at least one payload, in pasteboard order. Plain copies only: it can move
// between threads and outlive changes of the pasteboard.
struct PasteboardSnapshot {
    std::vector<PasteboardItemSnapshot> items;
    friend bool operator==(const PasteboardSnapshot&, const PasteboardSnapshot&) = default;
};

using ChangeCount = std::int64_t;

// A deep copy of the pasteboard; nothing when it cannot list its items, or (strict) when any type of
// any item has no readable data. Without `strict` unreadable types and empty items are left out.
std::optional<PasteboardSnapshot> capture(bool strict);
// Writes the snapshot back in place of the current contents. The new items are built first; when that
// fails the pasteboard is left as it was and the answer is false. An empty snapshot clears the
// pasteboard (true).
bool restore_snapshot(const PasteboardSnapshot& snapshot);
// Clears the pasteboard and sets `text` as its plain string (no marker types).
bool write_text(std::string_view text);
// Replaces the contents with one item holding `text` as its plain string and empty data under the three
// marker types (transient, concealed, auto-generated), prepared for this host only where the pasteboard
// allows it: clipboard tools that follow the conventions neither record nor show it. False when the
// text could not be set (nothing written then) or the item could not be written.
bool write_transient_text(std::string_view text);
// Empties the pasteboard for new contents that stay on this host (clears it where that is not offered).
void prepare_for_new_contents();
// Sets empty data for the three marker types on an item being built; false when one is refused.
bool add_marker_types(platform::pasteboard::PasteboardItem& item);
// The plain string on the pasteboard; empty when it holds none.
std::string read_text();
ChangeCount change_count();

// Exclusive use of the pasteboard for a section that replaces the user's clipboard for a moment: a
// paste from its publish (or write) to the end of its observation, and the selection probe from its
// capture to its restore. A restore still owed when a paste's section ends is kept by the paste engine,
// and the next section settles it (or takes it over) first. The guard may be moved to and released on
// another thread. Never block on it on the main thread: a holder may be waiting for the main thread.
class Transaction {
public:
    Transaction(Transaction&& o) noexcept;
    Transaction& operator=(Transaction&& o) noexcept;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    // Ends the transaction early (the destructor does it otherwise).
    void release();
    bool held() const { return held_; }

private:
    friend Transaction begin_transaction();
    friend std::optional<Transaction> try_begin_transaction(std::chrono::steady_clock::time_point);
    Transaction() = default;
    bool held_ = false;
};

// Waits until no other transaction is open, then opens one.
Transaction begin_transaction();
// As above, but gives up at `deadline` (nothing then).
std::optional<Transaction> try_begin_transaction(std::chrono::steady_clock::time_point deadline);

}  // namespace kiv::pasteboard
