// Taking the lock over the native state of a binding object. The lock is the platform's poisoning
// mutex: a holder that failed while holding it leaves it poisoned, so that state a failure may
// have left half changed is never used again. Every native state also records the process it
// belongs to, and the lock is taken only there.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>

#include "error.h"
#include "platform/os/fork_generation.h"
#include "platform/runtime/poison_mutex.h"

namespace velkoro::python {

// The process that made a native state: for a database and its sessions, the one that opened
// the database. A forked child inherits the state's memory but not the threads it depends on:
// the database's runtime (which runs every operation and every deadline) is gone, and a lock that
// a parent thread held at the fork stays held for ever. So the state is used only in its own
// process; in a child it is neither used nor released (see abandon_inherited_state).
class OwningProcess {
 public:
  // The running process.
  OwningProcess() noexcept : fork_generation_(platform::fork_generation()) {}

  // True in the process that made it, false in a forked child: one comparison, no system call.
  bool is_current() const noexcept { return fork_generation_ == platform::fork_generation(); }

 private:
  std::uint64_t fork_generation_;
};

// The state that repr gives an object outside its owning process. repr still answers there
// (tracebacks with locals, %r logging and debuggers call it), from what was fixed when the object
// was made, since the lock over the rest is not taken in that process.
inline constexpr std::string_view kInheritedStateText = "inherited from another process";

// Success in the owning process; ForeignProcess anywhere else, before anything is touched.
inline BindingResult<void> require_owning_process(const OwningProcess& owner) {
  if (owner.is_current()) return {};
  return std::unexpected(BindingError(ForeignProcess{}));
}

// Takes `lock` of a native state owned by `owner`. In another process ForeignProcess, without
// touching the lock; a poisoned lock fails with InternalFailure "a native handle lock was
// poisoned" (every later call fails the same way).
template <class T>
BindingResult<typename platform::PoisonMutex<T>::Guard> lock_handle(const OwningProcess& owner,
                                                                    platform::PoisonMutex<T>& lock) {
  if (BindingResult<void> owned = require_owning_process(owner); !owned) {
    return std::unexpected(std::move(owned.error()));
  }
  std::optional<typename platform::PoisonMutex<T>::Guard> guard = lock.lock();
  if (!guard) return std::unexpected(release_poisoned_handle());
  return std::move(*guard);
}

}  // namespace velkoro::python
