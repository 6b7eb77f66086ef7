// Taking the lock over the native state of a binding object. The lock is the platform's poisoning
// mutex: a holder that failed while holding it leaves it poisoned, so that state a failure may
// have left half changed is never used again.
#pragma once

#include <expected>
#include <optional>
#include <utility>

#include "error.h"
#include "platform/runtime/poison_mutex.h"

namespace velkoro::python {

// Takes `lock`; a poisoned lock fails with InternalFailure "a native handle lock was poisoned"
// (every later call fails the same way).
template <class T>
BindingResult<typename platform::PoisonMutex<T>::Guard> lock_handle(platform::PoisonMutex<T>& lock) {
  std::optional<typename platform::PoisonMutex<T>::Guard> guard = lock.lock();
  if (!guard) return std::unexpected(release_poisoned_handle());
  return std::move(*guard);
}

}  // namespace velkoro::python
