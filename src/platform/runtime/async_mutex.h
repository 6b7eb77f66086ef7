// A first-come-first-served mutex over a value, whose owned guard may travel to and be released
// on another thread.
#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "platform/runtime/semaphore.h"

namespace velkoro::platform {

// Shared by reference count (create()). Built on a one-permit semaphore: lockers are served in
// arrival order and an abandoned lock wait leaves the mutex as it was. The mutex is never closed,
// so locking cannot fail.
template <class T = std::monostate>
class AsyncMutex : public std::enable_shared_from_this<AsyncMutex<T>> {
 public:
  class Guard;
  class Lock;

  static std::shared_ptr<AsyncMutex> create(T value = T()) {
    return std::shared_ptr<AsyncMutex>(new AsyncMutex(std::move(value)));
  }

  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Takes the lock without waiting, or nullopt while someone holds or awaits it.
  std::optional<Guard> try_lock() {
    auto permit = gate_->try_acquire();
    if (!permit) return std::nullopt;
    return Guard(this->shared_from_this(), std::move(*permit));
  }

  // The awaited lock: a step to race (or block_on) that yields the owned guard.
  Lock lock() { return Lock(this->shared_from_this()); }

  // True while a guard is held or handed to a waiter.
  bool is_locked() const noexcept { return gate_->available_permits() == 0; }

 private:
  explicit AsyncMutex(T value) : gate_(Semaphore::create(1)), value_(std::move(value)) {}

  std::shared_ptr<Semaphore> gate_;
  T value_;
};

// The owned hold of the lock: keeps its own reference to the mutex, gives access to the value
// and unlocks when destroyed or released, on any thread. Move-only.
template <class T>
class AsyncMutex<T>::Guard {
 public:
  Guard(Guard&&) noexcept = default;
  Guard& operator=(Guard&&) noexcept = default;
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  // The permit member unlocks first, then the reference to the mutex goes.
  ~Guard() = default;

  T& operator*() const noexcept { return mutex_->value_; }
  T* operator->() const noexcept { return &mutex_->value_; }
  // Unlocks now; the guard is empty afterwards.
  void release() noexcept {
    permit_.release();
    mutex_.reset();
  }
  bool held() const noexcept { return permit_.held(); }

 private:
  friend class AsyncMutex;
  Guard(std::shared_ptr<AsyncMutex> mutex, SemaphorePermit permit) noexcept
      : mutex_(std::move(mutex)), permit_(std::move(permit)) {}
  std::shared_ptr<AsyncMutex> mutex_;
  SemaphorePermit permit_;  // declared last: released before the mutex reference
};

// The awaited lock (see AsyncMutex::lock). Not movable while it may be queued.
template <class T>
class AsyncMutex<T>::Lock {
 public:
  std::optional<Guard> poll(Waiter& waiter) {
    auto out = acquire_.poll(waiter);
    if (!out) return std::nullopt;
    // The gate is never closed, so the acquire always yields a permit.
    return Guard(mutex_, std::move(**out));
  }
  void unwatch() noexcept { acquire_.unwatch(); }

 private:
  friend class AsyncMutex;
  explicit Lock(std::shared_ptr<AsyncMutex> mutex) : mutex_(std::move(mutex)), acquire_(mutex_->gate_->acquire()) {}
  std::shared_ptr<AsyncMutex> mutex_;
  Semaphore::Acquire acquire_;
};

}  // namespace velkoro::platform
