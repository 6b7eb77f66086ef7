// Cancellation tokens, request options and the request control: how a request's limits and its
// interruption travel from the caller down to the SQLite statement that runs for it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/error.h"
#include "core/config.h"
#include "platform/runtime/deadline.h"
#include "platform/runtime/notify.h"

namespace velkoro::core {

using Instant = platform::Instant;

// A shared cancelled flag with a wake-up notification. Lock-free to cancel and to read.
class CancellationToken {
 public:
  CancellationToken() = default;
  CancellationToken(const CancellationToken&) = delete;
  CancellationToken& operator=(const CancellationToken&) = delete;

  // Sets the flag; only the call that changed it wakes the waiters registered at that moment and
  // returns true. Any thread.
  bool cancel() noexcept {
    if (cancelled_.exchange(true, std::memory_order_acq_rel)) return false;
    notify_.notify_waiters();
    return true;
  }
  bool cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }

  // The wake-up list; waiters register on it before they read the flag.
  platform::Notify& notify() noexcept { return notify_; }

 private:
  std::atomic<bool> cancelled_{false};
  platform::Notify notify_;
};

using SharedToken = std::shared_ptr<CancellationToken>;

// A token that is not cancelled and has no waiters.
SharedToken new_cancellation_token();

// A request's limits and interruption, built once per call and consumed by the operation.
struct RequestOptions {
  std::optional<ResultLimits> result_limits;  // per-request override (the smaller one applies)
  std::optional<Instant> deadline;            // the request's own deadline
  SharedToken cancellation;                   // the request's token
};

// No limits override, no deadline, a fresh private token.
RequestOptions new_request_options();
// The options with `token` in place of their token.
RequestOptions with_cancellation(RequestOptions options, SharedToken token);
// The options with the deadline now plus `timeout`, replacing any earlier deadline. Fails with
// InvalidArgument "request timeout must be greater than zero" for a zero duration and
// "request timeout is too large for the monotonic clock" when the instant is not representable.
Result<RequestOptions> with_timeout(RequestOptions options, Duration timeout);

// Why an operation was interrupted. Stored in a byte, 2 means none.
enum class InterruptReason : std::uint8_t { Cancelled = 0, Deadline = 1 };
inline constexpr std::uint8_t kNoInterruptReason = 2;

// DeadlineExceeded "the request deadline elapsed" or Cancelled "the request was cancelled before
// the operation completed", without a source.
EngineError interrupted_error(InterruptReason reason);

// The error of work that failed while `outcome` may have been recorded on its control. Without
// an outcome the error stands. With one the failure is the interruption, interrupted_error of
// the outcome, unless it is a DataCorruption verdict on stored state that was read in full,
// which stands so that its caller records the degradation. A DataCorruption that is only a read
// cut short with an SQLite code the read did not expect (platform::is_failed_read_corruption) is
// the interruption too: it judged nothing.
EngineError interrupted_failure(EngineError error, std::optional<InterruptReason> outcome);

// The interrupt callback that controlled SQLite work installs: no arguments, no result, must not
// throw; it may run on any thread. It must not disarm or complete its own control (those wait
// for the callback to return).
using InterruptCallback = std::function<void()>;
using SharedInterruptCallback = std::shared_ptr<const InterruptCallback>;

// Wraps a callable into a shared interrupt callback.
template <class F>
SharedInterruptCallback make_interrupt_callback(F&& callable) {
  return std::make_shared<const InterruptCallback>(std::forward<F>(callable));
}

// An interrupt callback that cancels `token` (ignoring whether it was the first cancel).
SharedInterruptCallback cancel_token_callback(SharedToken token);

// The armed state of a control.
enum class ArmedState : std::uint8_t { Idle = 0, Armed = 1, Completed = 2 };

// One per operation, shared by reference count. Records the first interruption of the
// operation and interrupts the SQLite work that runs under it. No operation on it fails.
class RequestControl {
 public:
  explicit RequestControl(std::optional<Instant> deadline) noexcept : deadline_(deadline) {}
  RequestControl(const RequestControl&) = delete;
  RequestControl& operator=(const RequestControl&) = delete;

  static std::shared_ptr<RequestControl> create(std::optional<Instant> deadline) {
    return std::make_shared<RequestControl>(deadline);
  }

  // Records `reason` and invokes the installed callback (outside the lock), at most once per
  // control; false when a reason was already recorded or the control is completed.
  bool fire_interrupt(InterruptReason reason) noexcept;

  // Installs `callback` before SQLite work starts (recording the deadline first if it has
  // passed). A returned reason means that the work must not start; the callback is then released
  // without being installed or invoked.
  std::optional<InterruptReason> arm_control(SharedInterruptCallback callback);

  // True once a reason is recorded; records the deadline first if it has passed. One clock read,
  // no lock unless the deadline has just passed, no allocation: it runs in SQLite's progress
  // handler.
  bool is_interrupted() noexcept;
  // The recorded reason (recording the deadline first if it has passed).
  std::optional<InterruptReason> interrupt_reason() noexcept;

  // Removes the callback after the SQLite work and returns the recorded reason. A fire that took
  // the callback just before is waited for, so once this returns the callback is neither running
  // nor invoked again (a late interrupt would hit the next statement run on the connection).
  std::optional<InterruptReason> disarm_control() noexcept;

  // Marks the control completed and decides the reported result: a success stands even after an
  // interruption; an error is replaced by interrupted_error of the recorded reason, if any. The
  // clock is not consulted. Applying it twice changes nothing.
  template <class T>
  Result<T> complete_control(Result<T> result) {
    const std::optional<InterruptReason> outcome = complete();
    if (result.has_value() || !outcome) return result;
    return std::unexpected(interrupted_error(*outcome));
  }

  // As complete_control, except that a DataCorruption verdict stands (interrupted_failure): the
  // work recorded it as a degradation of the database, and its own diagnostic must reach the
  // caller whatever interrupted the request meanwhile.
  template <class T>
  Result<T> complete_control_keeping_verdict(Result<T> result) {
    const std::optional<InterruptReason> outcome = complete();
    if (result.has_value() || !outcome) return result;
    return std::unexpected(interrupted_failure(std::move(result.error()), outcome));
  }

  // The operation's effective deadline, fixed at creation.
  const std::optional<Instant>& deadline() const noexcept { return deadline_; }
  ArmedState armed_state() const;

 private:
  // Deadline check: a passed deadline is recorded as the reason.
  void check_deadline() noexcept {
    if (deadline_ && outcome_.load(std::memory_order_acquire) == kNoInterruptReason &&
        platform::Clock::now() >= *deadline_) {
      fire_interrupt(InterruptReason::Deadline);
    }
  }
  std::optional<InterruptReason> recorded() const noexcept {
    const std::uint8_t value = outcome_.load(std::memory_order_acquire);
    if (value == kNoInterruptReason) return std::nullopt;
    return static_cast<InterruptReason>(value);
  }
  std::optional<InterruptReason> complete() noexcept;

  // Releases the installed callback, waiting out an invocation in progress; returns the reason.
  std::optional<InterruptReason> release_callback(std::unique_lock<std::mutex>& lock,
                                                  SharedInterruptCallback& released) noexcept;

  mutable std::mutex mutex_;
  std::condition_variable invocation_done_;
  std::uint32_t invoking_ = 0;        // callback invocations in progress, guarded by mutex_
  SharedInterruptCallback callback_;  // guarded by mutex_
  ArmedState armed_ = ArmedState::Idle;  // guarded by mutex_
  // Written once, under mutex_; read without it (the recorded reason never changes).
  std::atomic<std::uint8_t> outcome_{kNoInterruptReason};
  const std::optional<Instant> deadline_;
};

using SharedControl = std::shared_ptr<RequestControl>;

// Fires the reason cancelled on its control when released while still set; an operation clears
// it right after complete_control, so it fires only for abandoned work. Move-only.
class CancelOnDrop {
 public:
  CancelOnDrop() = default;
  explicit CancelOnDrop(SharedControl control) noexcept : control_(std::move(control)), set_(true) {}
  CancelOnDrop(CancelOnDrop&& other) noexcept
      : control_(std::move(other.control_)), set_(std::exchange(other.set_, false)) {}
  CancelOnDrop& operator=(CancelOnDrop&& other) noexcept {
    if (this != &other) {
      fire_cancel_on_drop();
      control_ = std::move(other.control_);
      set_ = std::exchange(other.set_, false);
    }
    return *this;
  }
  CancelOnDrop(const CancelOnDrop&) = delete;
  CancelOnDrop& operator=(const CancelOnDrop&) = delete;
  ~CancelOnDrop() { fire_cancel_on_drop(); }

  void clear() noexcept { set_ = false; }
  bool is_set() const noexcept { return set_; }

 private:
  void fire_cancel_on_drop() noexcept {
    if (set_ && control_ != nullptr) control_->fire_interrupt(InterruptReason::Cancelled);
    set_ = false;
  }
  SharedControl control_;
  bool set_ = false;
};

}  // namespace velkoro::core
