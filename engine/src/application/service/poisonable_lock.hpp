#pragma once
// A mutex around a value that is marked poisoned when an exception leaves a
// guard's scope while the lock is held. The next taker is told once and
// carries on with the value as it was left.

#include <exception>
#include <mutex>

namespace service {

template <class T>
class PoisonableLock {
public:
    template <class... Args>
    explicit PoisonableLock(Args&&... args) : value_(std::forward<Args>(args)...) {}
    PoisonableLock(const PoisonableLock&) = delete;
    PoisonableLock& operator=(const PoisonableLock&) = delete;

    class Guard {
    public:
        Guard(Guard&& o) noexcept
            : owner_(o.owner_), lock_(std::move(o.lock_)), unwinding_(o.unwinding_), recovered_(o.recovered_) {
            o.owner_ = nullptr;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() {
            // Only a failure that began while the lock was held poisons it.
            if (owner_ != nullptr && lock_.owns_lock() && std::uncaught_exceptions() > unwinding_) owner_->poisoned_ = true;
        }
        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }
        // True when this take cleared a poisoned mark.
        bool recovered() const { return recovered_; }
        void unlock() { lock_.unlock(); }

    private:
        friend class PoisonableLock;
        explicit Guard(PoisonableLock& owner)
            : owner_(&owner), lock_(owner.mutex_), unwinding_(std::uncaught_exceptions()) {
            recovered_ = owner.poisoned_;
            owner.poisoned_ = false;
        }
        PoisonableLock* owner_;
        std::unique_lock<std::mutex> lock_;
        int unwinding_;
        bool recovered_ = false;
    };

    // Waits for the lock and clears a poisoned mark (see Guard::recovered).
    Guard lock() { return Guard(*this); }

private:
    std::mutex mutex_;
    bool poisoned_ = false;  // read and written only by the holder
    T value_;
};

}  // namespace service
