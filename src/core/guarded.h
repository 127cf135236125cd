// A value behind its own blocking lock that remembers a failure inside the lock.
//
// C++ mutexes do not mark themselves when the holder fails, so the guard does it: a lock released
// while an exception unwinds through its holder poisons the value, and every later lock reports
// that (and still gives access). Callers decide what poisoning means for them.
#pragma once

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace kavro {

template <class T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T initial) : value_(std::move(initial)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    class Lock {
    public:
        explicit Lock(Guarded& owner)
            : owner_(&owner), lock_(owner.mutex_), unwinding_(std::uncaught_exceptions()) {}
        Lock(Lock&&) = delete;
        ~Lock() {
            if (std::uncaught_exceptions() > unwinding_) owner_->poisoned_ = true;
        }
        bool poisoned() const { return owner_->poisoned_; }
        T& operator*() { return owner_->value_; }
        T* operator->() { return &owner_->value_; }

    private:
        Guarded* owner_;
        std::lock_guard<std::mutex> lock_;
        int unwinding_;
    };

    Lock lock() { return Lock(*this); }

    // A copy of the value, or no value when the lock is poisoned.
    std::optional<T> copy() {
        Lock l(*this);
        if (l.poisoned()) return std::nullopt;
        return *l;
    }
    // Replaces the value; false (and nothing changed) when the lock is poisoned.
    bool store(T value) {
        Lock l(*this);
        if (l.poisoned()) return false;
        *l = std::move(value);
        return true;
    }

private:
    std::mutex mutex_;
    T value_{};
    bool poisoned_ = false;
};

}  // namespace kavro
