// A wake-all notification: every waiter registered at the moment of notify_waiters() is woken.
#pragma once

#include <mutex>

#include "platform/runtime/waiter.h"

namespace velkoro::platform {

// Waiters register (Notify::Watch::arm) before they look at the condition they wait for, and
// only then sleep; a notify_waiters() between the look and the sleep therefore still wakes them.
// Waiters that register after a notify_waiters() are not woken by it. Registration allocates
// nothing: the watch is a node of an intrusive list.
class Notify {
 public:
  class Watch;

  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;
  ~Notify();

  // Wakes every waiter registered now. Any thread; never blocks beyond the short list lock.
  void notify_waiters() noexcept;

 private:
  std::mutex mutex_;
  Watch* head_ = nullptr;
};

// One registration on one Notify. Stays registered (and keeps signalling its waiter at every
// notify_waiters) until disarmed or destroyed. Not movable: the Notify links to it.
class Notify::Watch {
 public:
  Watch() = default;
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch() { disarm(); }

  // Registers `waiter` on `notify`; does nothing when already registered there. The notify must
  // outlive the registration.
  void arm(Notify& notify, Waiter& waiter) noexcept;
  // Unregisters; after it returns the notify no longer touches the waiter.
  void disarm() noexcept;
  bool armed() const noexcept { return notify_ != nullptr; }

 private:
  friend class Notify;
  Notify* notify_ = nullptr;
  Waiter* waiter_ = nullptr;
  Watch* prev_ = nullptr;
  Watch* next_ = nullptr;
};

}  // namespace velkoro::platform
