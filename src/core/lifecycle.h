// The engine's lifecycle and the admission of operations: a count of operations in flight,
// the engine's state, and the operation context that every SQL-running operation starts from.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include "common/error.h"
#include "common/types.h"
#include "core/config.h"
#include "core/control.h"
#include "platform/runtime/notify.h"

namespace velkoro::core {

// How a close ended. AlreadyClosed is made by the binding only.
enum class CloseOutcome : std::uint8_t { Graceful = 0, Forced = 1, AlreadyClosed = 2 };

class LifecycleLease;
class WaitDrained;

// One per engine, shared by reference count between the engine and every lease; created
// running, with no operations, no close outcome and the forced flag clear.
class EngineLifecycle {
 public:
  EngineLifecycle() = default;
  EngineLifecycle(const EngineLifecycle&) = delete;
  EngineLifecycle& operator=(const EngineLifecycle&) = delete;

  static std::shared_ptr<EngineLifecycle> create() { return std::make_shared<EngineLifecycle>(); }

  // The state, read under the lock.
  EngineState state() const;
  // The number of live leases.
  std::uint64_t active_operations() const;

 private:
  friend class LifecycleLease;
  friend class WaitDrained;
  friend struct LifecycleTestAccess;
  friend Result<LifecycleLease> admit_operation(const std::shared_ptr<EngineLifecycle>& lifecycle);
  friend EngineState begin_draining(EngineLifecycle& lifecycle);
  friend void finish_shutdown(EngineLifecycle& lifecycle, CloseOutcome outcome);
  friend void mark_forced(EngineLifecycle& lifecycle);
  friend bool was_forced(const EngineLifecycle& lifecycle);
  friend std::optional<CloseOutcome> close_outcome(const EngineLifecycle& lifecycle);

  void release_one() noexcept;

  mutable std::mutex mutex_;
  std::uint64_t active_operations_ = 0;
  EngineState state_ = EngineState::Running;
  std::optional<CloseOutcome> close_outcome_;
  bool forced_ = false;
  // Woken when draining begins, when the last lease goes and when the engine stops.
  platform::Notify notify_;
};

using SharedLifecycle = std::shared_ptr<EngineLifecycle>;

// The proof that one operation was admitted. Move-only; released exactly once, by whoever holds
// it at the end, on any thread (release_operation).
class LifecycleLease {
 public:
  LifecycleLease(LifecycleLease&& other) noexcept = default;
  LifecycleLease& operator=(LifecycleLease&& other) noexcept {
    if (this != &other) {
      release();
      lifecycle_ = std::move(other.lifecycle_);
    }
    return *this;
  }
  LifecycleLease(const LifecycleLease&) = delete;
  LifecycleLease& operator=(const LifecycleLease&) = delete;
  ~LifecycleLease() { release(); }

 private:
  friend Result<LifecycleLease> admit_operation(const std::shared_ptr<EngineLifecycle>& lifecycle);
  explicit LifecycleLease(SharedLifecycle lifecycle) noexcept : lifecycle_(std::move(lifecycle)) {}
  void release() noexcept {
    if (lifecycle_ == nullptr) return;
    SharedLifecycle lifecycle = std::move(lifecycle_);
    lifecycle->release_one();
  }
  SharedLifecycle lifecycle_;
};

// A lease, or ShuttingDown "the engine is draining and no longer accepts operations" (draining or
// stopped) / "the engine operation counter is exhausted".
Result<LifecycleLease> admit_operation(const SharedLifecycle& lifecycle);
// Gives the lease back: one fewer active operation (never below 0); at 0 the waiters are woken.
void release_operation(LifecycleLease lease);
// A running engine becomes draining and the waiters are woken; other states stay. Returns the
// state after the call.
EngineState begin_draining(EngineLifecycle& lifecycle);
// The engine becomes stopped with `outcome` recorded; the waiters are woken.
void finish_shutdown(EngineLifecycle& lifecycle, CloseOutcome outcome);
void mark_forced(EngineLifecycle& lifecycle);
bool was_forced(const EngineLifecycle& lifecycle);
std::optional<CloseOutcome> close_outcome(const EngineLifecycle& lifecycle);

// The wait until no operation is active: a race step (no time limit of its own) that registers
// on the lifecycle's notification before it looks at the count.
class WaitDrained {
 public:
  struct Drained {};
  explicit WaitDrained(SharedLifecycle lifecycle) noexcept : lifecycle_(std::move(lifecycle)) {}
  WaitDrained(const WaitDrained&) = delete;
  WaitDrained& operator=(const WaitDrained&) = delete;

  std::optional<Drained> poll(platform::Waiter& waiter);
  void unwatch() noexcept { watch_.disarm(); }

 private:
  SharedLifecycle lifecycle_;
  platform::Notify::Watch watch_;
};

inline WaitDrained wait_drained(SharedLifecycle lifecycle) { return WaitDrained(std::move(lifecycle)); }

// Everything an admitted operation reads, fixed once by begin_operation. Move-only. Releasing it
// releases, in this order: the lease if still present, the control reference, the request token,
// the shutdown token and finally the cancel guard (which fires cancelled if still set).
struct OperationContext {
  ResultLimits result_limits;
  CancelOnDrop cancel_guard;
  SharedToken shutdown_token;
  SharedToken request_token;
  SharedControl control;
  std::optional<LifecycleLease> lease;
  std::optional<Instant> deadline;
};

// What begin_operation needs of the engine.
struct AdmissionSources {
  const SharedLifecycle& lifecycle;
  const EngineConfig& config;
  const SharedToken& shutdown_token;
};

// Admits an operation and builds its context: the lease, the effective deadline (the earlier of
// the request's and now plus the configured request timeout), the effective result limits (the
// smaller of the configuration's and the request's override, field by field) and a new control.
// Fails with the admission refusal, or with Cancelled / DeadlineExceeded when the request token
// or the shutdown token is already cancelled (tested first) or the deadline already passed; a
// failure gives the lease back.
Result<OperationContext> begin_operation(const AdmissionSources& engine, RequestOptions options);

// Either token cancelled: fires cancelled, fails Cancelled; else a passed deadline: fires
// deadline, fails DeadlineExceeded; else success. The context stays as it is.
Result<void> check_interrupted(OperationContext& context);

// Moves the lease out of the context; a second move is an internal fault.
LifecycleLease take_lifecycle_lease(OperationContext& context);

}  // namespace velkoro::core
