// A mutual-exclusion lock around a value, with a poisoned mark: a holder that leaves the lock
// while an exception unwinds through it (an internal fault in the middle of an update) marks it,
// and from then on every ordinary acquisition refuses, since the value may be half-changed.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace velkoro::platform {

// The text that every "... is poisoned: {}" message carries.
inline constexpr std::string_view kPoisonedLockText = "poisoned lock: another task failed inside";

template <class T>
class PoisonMutex {
 public:
  class Guard;

  PoisonMutex() = default;
  explicit PoisonMutex(T value) : value_(std::move(value)) {}
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  // Locks and returns the guard; nullopt (nothing held) when the lock is poisoned.
  std::optional<Guard> lock() {
    Guard guard(*this);
    if (poisoned_.load(std::memory_order_acquire)) return std::nullopt;
    return std::optional<Guard>(std::move(guard));
  }

  // Locks whether or not the lock is poisoned.
  Guard lock_ignoring_poison() { return Guard(*this); }

  // Whether a holder has failed inside. The mark is never cleared.
  bool is_poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

// The held lock. Move-only; unlocks when destroyed (or by unlock()), marking the lock poisoned
// when that happens while an exception that started after the locking is unwinding.
template <class T>
class PoisonMutex<T>::Guard {
 public:
  Guard(Guard&& other) noexcept
      : owner_(std::exchange(other.owner_, nullptr)), exceptions_at_lock_(other.exceptions_at_lock_) {}
  Guard& operator=(Guard&& other) noexcept {
    if (this != &other) {
      unlock();
      owner_ = std::exchange(other.owner_, nullptr);
      exceptions_at_lock_ = other.exceptions_at_lock_;
    }
    return *this;
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  ~Guard() { unlock(); }

  T& operator*() const noexcept { return owner_->value_; }
  T* operator->() const noexcept { return &owner_->value_; }

  // Releases the lock now; an empty guard does nothing.
  void unlock() noexcept {
    if (owner_ == nullptr) return;
    if (std::uncaught_exceptions() > exceptions_at_lock_) owner_->poisoned_.store(true, std::memory_order_release);
    owner_->mutex_.unlock();
    owner_ = nullptr;
  }

  bool holds() const noexcept { return owner_ != nullptr; }

 private:
  friend class PoisonMutex<T>;
  explicit Guard(PoisonMutex<T>& owner) : owner_(&owner), exceptions_at_lock_(std::uncaught_exceptions()) {
    owner.mutex_.lock();
  }

  PoisonMutex<T>* owner_;
  int exceptions_at_lock_;
};

}  // namespace velkoro::platform
