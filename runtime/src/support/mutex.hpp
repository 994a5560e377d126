// A mutex that owns its data and is marked poisoned when an exception unwinds through a held guard.
// Callers decide what a poisoned lock means for them: check `poisoned()` on the guard.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace kiv {

template <typename T>
class Mutex {
public:
    class Guard {
    public:
        Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)), exc_(o.exc_), poisoned_(o.poisoned_) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { release(); }

        T& operator*() const { return m_->value_; }
        T* operator->() const { return &m_->value_; }
        // True when the lock was poisoned before this guard took it.
        bool poisoned() const { return poisoned_; }
        void unlock() { release(); }

    private:
        friend class Mutex;
        Guard(Mutex* m, bool locked_already) : m_(m), exc_(std::uncaught_exceptions()) {
            if (!locked_already) m_->mu_.lock();
            poisoned_ = m_->poisoned_.load(std::memory_order_relaxed);
        }
        void release() {
            if (!m_) return;
            if (std::uncaught_exceptions() > exc_) m_->poisoned_.store(true, std::memory_order_relaxed);
            m_->mu_.unlock();
            m_ = nullptr;
        }
        Mutex* m_;
        int exc_;
        bool poisoned_ = false;
    };

    Mutex() = default;
    explicit Mutex(T value) : value_(std::move(value)) {}
    template <typename... Args>
    explicit Mutex(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}

    Guard lock() { return Guard(this, false); }
    std::optional<Guard> try_lock() {
        if (!mu_.try_lock()) return std::nullopt;
        return Guard(this, true);
    }
    bool is_poisoned() const { return poisoned_.load(std::memory_order_relaxed); }

private:
    std::mutex mu_;
    std::atomic<bool> poisoned_{false};
    T value_{};
};

}  // namespace kiv
