// Registered callbacks of the simulated desktop (property listeners, activation observers, event taps).
// Callbacks run outside every lock of the world, in registration order, on the thread that caused the
// notification. An exception escaping a callback is logged and ends that call only. remove() and
// clear() wait until no other thread is still running a removed callback, so that its owner may free
// what it captured as soon as the removal has returned; a callback may remove itself.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace kiv::platform::sim {

namespace internal {
void log_callback_panic(std::string_view what);
// How often the calling thread is currently inside the entry `key` (nested calls count).
int active_calls_on_this_thread(const void* key, int delta);
}  // namespace internal

template <typename Key, typename Fn>
class CallbackList {
public:
    std::uint64_t add(Key key, Fn fn) {
        std::lock_guard lock(mu_);
        auto e = std::make_shared<Entry>();
        e->id = next_id_++;
        e->key = std::move(key);
        e->fn = std::move(fn);
        entries_.push_back(std::move(e));
        return entries_.back()->id;
    }

    // False when no callback has that id.
    bool remove(std::uint64_t id) {
        std::unique_lock lock(mu_);
        auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e->id == id; });
        if (it == entries_.end()) return false;
        auto entry = *it;
        entries_.erase(it);
        entry->removed = true;
        wait_idle(lock, *entry);
        return true;
    }

    void clear() {
        std::unique_lock lock(mu_);
        auto entries = std::move(entries_);
        entries_.clear();
        for (auto& e : entries) e->removed = true;
        for (auto& e : entries) wait_idle(lock, *e);
    }

    // Calls `call(fn)` for every callback whose key satisfies `match`, in registration order, until a
    // call answers false. A callback removed meanwhile is skipped.
    template <typename Match, typename Call>
    void invoke(Match match, Call call) {
        std::vector<std::shared_ptr<Entry>> chosen;
        {
            std::lock_guard lock(mu_);
            for (const auto& e : entries_)
                if (match(e->key)) chosen.push_back(e);
        }
        for (const auto& e : chosen) {
            {
                std::lock_guard lock(mu_);
                if (e->removed) continue;
                ++e->in_flight;
            }
            internal::active_calls_on_this_thread(e.get(), +1);
            bool go_on = true;
            try {
                go_on = call(e->fn);
            } catch (const std::exception& ex) {
                internal::log_callback_panic(ex.what());
            } catch (...) {
                internal::log_callback_panic("unknown exception");
            }
            internal::active_calls_on_this_thread(e.get(), -1);
            {
                std::lock_guard lock(mu_);
                --e->in_flight;
            }
            cv_.notify_all();
            if (!go_on) break;
        }
    }

    std::size_t size() const {
        std::lock_guard lock(mu_);
        return entries_.size();
    }

private:
    struct Entry {
        std::uint64_t id = 0;
        Key key{};
        Fn fn;
        int in_flight = 0;
        bool removed = false;
    };

    void wait_idle(std::unique_lock<std::mutex>& lock, Entry& e) {
        const int own = internal::active_calls_on_this_thread(&e, 0);
        cv_.wait(lock, [&] { return e.in_flight <= own; });
    }

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::shared_ptr<Entry>> entries_;
    std::uint64_t next_id_ = 1;
};

}  // namespace kiv::platform::sim
