// A mutex around a value that is marked poisoned when an exception unwinds through a
// held guard, so that later users can tell the value may be half-updated.
#pragma once

#include <atomic>
#include <exception>
#include <expected>
#include <mutex>
#include <utility>
#include <variant>

namespace quillvane_support {

template <class T>
class PoisonableMutex {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)),
              lock_(std::move(other.lock_)),
              entry_exceptions_(other.entry_exceptions_) {}
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        ~Guard() {
            if (owner_ != nullptr && lock_.owns_lock() && std::uncaught_exceptions() > entry_exceptions_) {
                owner_->poisoned_.store(true, std::memory_order_release);
            }
        }
        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }
        T& get() const { return owner_->value_; }

    private:
        friend class PoisonableMutex;
        explicit Guard(PoisonableMutex* owner)
            : owner_(owner), lock_(owner->mutex_), entry_exceptions_(std::uncaught_exceptions()) {}
        PoisonableMutex* owner_;
        std::unique_lock<std::mutex> lock_;
        int entry_exceptions_;
    };

    // The lock was poisoned; the guard is still held and can be taken to use the value anyway.
    struct Poisoned {
        Guard guard;
        Guard into_inner() && { return std::move(guard); }
    };

    template <class... Args>
    explicit PoisonableMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
    PoisonableMutex(const PoisonableMutex&) = delete;
    PoisonableMutex& operator=(const PoisonableMutex&) = delete;

    // Blocks until the lock is held; an error when the value is poisoned.
    std::expected<Guard, Poisoned> lock() {
        Guard guard(this);
        if (poisoned_.load(std::memory_order_acquire)) {
            return std::unexpected(Poisoned{std::move(guard)});
        }
        return guard;
    }

    bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }
    void clear_poison() { poisoned_.store(false, std::memory_order_release); }

private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_;
};

// A poisonable lock that guards no value (for example the child-process spawn lock).
using PoisonableLock = PoisonableMutex<std::monostate>;

}  // namespace quillvane_support
