#include "pasteboard.hpp"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "platform/pasteboard.hpp"

namespace kiv::pasteboard {

namespace pb = platform::pasteboard;

std::optional<PasteboardSnapshot> capture(bool strict) {
    auto items = pb::items();
    if (!items) return std::nullopt;
    PasteboardSnapshot snapshot;
    for (const auto& item : *items) {
        PasteboardItemSnapshot copy;
        for (const auto& type : item.types()) {
            auto data = item.data_for_type(type);
            if (!data) {
                if (strict) return std::nullopt;
                continue;
            }
            copy.payloads.push_back({type, std::move(*data)});
        }
        if (!copy.payloads.empty()) snapshot.items.push_back(std::move(copy));
    }
    return snapshot;
}

bool restore_snapshot(const PasteboardSnapshot& snapshot) {
    // Build every item before touching the pasteboard: a refused payload leaves the user's current
    // contents in place instead of an empty pasteboard.
    std::vector<pb::PasteboardItem> built;
    built.reserve(snapshot.items.size());
    for (const auto& item : snapshot.items) {
        pb::PasteboardItem fresh;
        for (const auto& p : item.payloads)
            if (!pb::set_data(fresh, p.type, p.data)) return false;
        built.push_back(std::move(fresh));
    }
    pb::clear_contents();
    if (built.empty()) return true;
    return pb::write_objects(std::move(built));
}

bool write_text(std::string_view text) {
    pb::clear_contents();
    return pb::set_string(text, pb::kTypeString);
}

std::string read_text() { return pb::string_for_type(pb::kTypeString).value_or(std::string()); }

ChangeCount change_count() { return pb::change_count(); }

namespace {

// The transaction lock is a flag under a mutex rather than a held mutex, so that the thread that ends a
// transaction need not be the one that began it.
struct TransactionLock {
    std::mutex mu;
    std::condition_variable cv;
    bool busy = false;
};

TransactionLock& lock_state() {
    static TransactionLock* l = new TransactionLock();  // process-wide, never destroyed
    return *l;
}

}  // namespace

Transaction::Transaction(Transaction&& o) noexcept : held_(std::exchange(o.held_, false)) {}

Transaction& Transaction::operator=(Transaction&& o) noexcept {
    if (this != &o) {
        release();
        held_ = std::exchange(o.held_, false);
    }
    return *this;
}

Transaction::~Transaction() { release(); }

void Transaction::release() {
    if (!held_) return;
    held_ = false;
    auto& l = lock_state();
    {
        std::lock_guard lk(l.mu);
        l.busy = false;
    }
    l.cv.notify_one();
}

Transaction begin_transaction() {
    auto& l = lock_state();
    std::unique_lock lk(l.mu);
    l.cv.wait(lk, [&] { return !l.busy; });
    l.busy = true;
    Transaction t;
    t.held_ = true;
    return t;
}

std::optional<Transaction> try_begin_transaction(std::chrono::steady_clock::time_point deadline) {
    auto& l = lock_state();
    std::unique_lock lk(l.mu);
    if (!l.cv.wait_until(lk, deadline, [&] { return !l.busy; })) return std::nullopt;
    l.busy = true;
    Transaction t;
    t.held_ = true;
    return t;
}

}  // namespace kiv::pasteboard
