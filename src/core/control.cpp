/*
 * Implements the request-option builders and the RequestControl state machine. A control records
 * at most one interrupt reason in an atomic byte that is written only under its mutex.
 * fire_interrupt copies the installed callback under the lock, runs it outside the lock and counts
 * the run in invoking_, while disarm_control and complete drop the callback and wait on
 * invocation_done_ until that count reaches zero. Work is expected to call arm_control before its
 * SQLite work, disarm_control after it, and complete once the result is decided.
 */
#include "core/control.h"

#include "platform/sqlite/sqlite_error.h"

namespace velkoro::core {

SharedToken new_cancellation_token() { return std::make_shared<CancellationToken>(); }

RequestOptions new_request_options() {
  // Each call gets its own token, so cancelling one request's options never reaches another's.
  return RequestOptions{std::nullopt, std::nullopt, new_cancellation_token()};
}

RequestOptions with_cancellation(RequestOptions options, SharedToken token) {
  options.cancellation = std::move(token);
  return options;
}

Result<RequestOptions> with_timeout(RequestOptions options, Duration timeout) {
  // Only an exact zero is rejected here; the configuration's 1 ms floor does not apply, so 1 ns is
  // accepted.
  if (timeout.seconds == 0 && timeout.nanos == 0) {
    return fail(ErrorKind::InvalidArgument, "request timeout must be greater than zero");
  }
  // checked_add yields nullopt when now plus the span cannot be represented, for example with
  // UINT64_MAX seconds, and that becomes the second InvalidArgument.
  const std::optional<Instant> deadline =
      platform::checked_add(platform::Clock::now(), timeout.seconds, timeout.nanos);
  if (!deadline) {
    return fail(ErrorKind::InvalidArgument, "request timeout is too large for the monotonic clock");
  }
  options.deadline = deadline;
  return options;
}

EngineError interrupted_error(InterruptReason reason) {
  if (reason == InterruptReason::Deadline) {
    return new_engine_error(ErrorKind::DeadlineExceeded, "the request deadline elapsed");
  }
  return new_engine_error(ErrorKind::Cancelled, "the request was cancelled before the operation completed");
}

EngineError interrupted_failure(EngineError error, std::optional<InterruptReason> outcome) {
  if (!outcome) return error;
  // A DataCorruption that is not a failed read keeps its own kind and diagnostic; a failed-read
  // corruption, like any other kind, falls through to the interruption.
  if (error.kind() == ErrorKind::DataCorruption && !platform::is_failed_read_corruption(error)) return error;
  return interrupted_error(*outcome);
}

SharedInterruptCallback cancel_token_callback(SharedToken token) {
  return make_interrupt_callback([token = std::move(token)] { token->cancel(); });
}

bool RequestControl::fire_interrupt(InterruptReason reason) noexcept {
  SharedInterruptCallback callback;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The relaxed load is enough because outcome_ is written only while this mutex is held, and
    // the mutex is held here.
    if (armed_ == ArmedState::Completed || outcome_.load(std::memory_order_relaxed) != kNoInterruptReason) {
      return false;
    }
    outcome_.store(static_cast<std::uint8_t>(reason), std::memory_order_release);
    // The copy keeps the callback alive during the call even if disarm moves callback_ away
    // meanwhile, and invoking_ makes disarm and complete wait for this call.
    callback = callback_;
    if (callback != nullptr) ++invoking_;
  }
  if (callback == nullptr) return true;
  // Invoked without the lock: the callback takes locks of its own (the connection's).
  if (*callback) (*callback)();
  // Released before the lock is retaken, so the callback's destructor never runs while mutex_ is
  // held.
  callback.reset();
  std::lock_guard<std::mutex> lock(mutex_);
  // Only the last of concurrent invocations wakes the waiters in release_callback.
  if (--invoking_ == 0) invocation_done_.notify_all();
  return true;
}

std::optional<InterruptReason> RequestControl::arm_control(SharedInterruptCallback callback) {
  // Runs before the lock, because check_deadline may call fire_interrupt, which takes mutex_
  // itself.
  check_deadline();
  SharedInterruptCallback previous;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (const auto reason = recorded()) {
      previous = std::move(callback);  // released below, never installed nor invoked
      return reason;
    }
    armed_ = ArmedState::Armed;
    // A callback already installed is moved into previous, so it is destroyed after the lock is
    // released.
    previous = std::exchange(callback_, std::move(callback));
  }
  return std::nullopt;
}

bool RequestControl::is_interrupted() noexcept {
  check_deadline();
  return outcome_.load(std::memory_order_acquire) != kNoInterruptReason;
}

std::optional<InterruptReason> RequestControl::interrupt_reason() noexcept {
  check_deadline();
  return recorded();
}

std::optional<InterruptReason> RequestControl::release_callback(std::unique_lock<std::mutex>& lock,
                                                                SharedInterruptCallback& released) noexcept {
  released = std::move(callback_);
  // The wait releases the lock while a fire runs the callback and retakes it once invoking_ is
  // zero; callback_ is already empty, so no new invocation can begin.
  invocation_done_.wait(lock, [this] { return invoking_ == 0; });
  return recorded();
}

std::optional<InterruptReason> RequestControl::disarm_control() noexcept {
  SharedInterruptCallback released;  // dropped after the lock
  std::unique_lock<std::mutex> lock(mutex_);
  // A Completed control stays Completed; only Armed goes back to Idle.
  if (armed_ == ArmedState::Armed) armed_ = ArmedState::Idle;
  return release_callback(lock, released);
}

std::optional<InterruptReason> RequestControl::complete() noexcept {
  SharedInterruptCallback released;  // dropped after the lock
  std::unique_lock<std::mutex> lock(mutex_);
  // Set before the wait, so a fire arriving during it is refused.
  armed_ = ArmedState::Completed;
  return release_callback(lock, released);
}

ArmedState RequestControl::armed_state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return armed_;
}

}  // namespace velkoro::core
