// The lock over the native state of a binding object: a mutual-exclusion lock that remembers a
// holder that failed while holding it ("poisoned"), so that state a failure may have left half
// changed is never used again.
#pragma once

#include <exception>
#include <expected>
#include <mutex>
#include <utility>

#include "error.h"

namespace velkoro::python {

template <class T>
class HandleLock {
 public:
  // The held lock. Releasing it while an exception unwinds through its holder poisons the lock.
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ == nullptr) return;
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
      owner_->mutex_.unlock();
    }

    T& operator*() const noexcept { return owner_->value_; }
    T* operator->() const noexcept { return &owner_->value_; }

   private:
    friend class HandleLock;
    explicit Guard(HandleLock* owner) noexcept
        : owner_(owner), exceptions_(std::uncaught_exceptions()) {}
    HandleLock* owner_;
    int exceptions_;  // exceptions in flight when the lock was taken
  };

  template <class... Args>
  explicit HandleLock(Args&&... args) : value_(std::forward<Args>(args)...) {}
  HandleLock(const HandleLock&) = delete;
  HandleLock& operator=(const HandleLock&) = delete;

  // Takes the lock; a poisoned lock is released again at once and the call fails with
  // InternalFailure "a native handle lock was poisoned" (every later call fails the same way).
  BindingResult<Guard> lock() {
    mutex_.lock();
    if (poisoned_) {
      mutex_.unlock();
      return std::unexpected(poisoned_handle_error());
    }
    return Guard(this);
  }

  // True once a holder failed while holding the lock.
  bool poisoned() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return poisoned_;
  }

 private:
  mutable std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
  T value_;                // guarded by mutex_
};

}  // namespace velkoro::python
