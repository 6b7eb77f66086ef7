/*
 * Keeps the engine's state and its count of operations in flight under one mutex, and turns each
 * admission into a move-only lease whose destruction calls release_one. begin_operation admits
 * first, then derives the deadline and result limits from the configuration and the request,
 * builds the context, and checks for an interruption already present; failing that check drops the
 * context and with it the lease. Changes of state and the count reaching zero are announced
 * through notify_ after the lock is released. WaitDrained arms its watch before it reads the
 * count.
 */
#include "core/lifecycle.h"

#include <algorithm>

#include "platform/runtime/fault.h"

namespace velkoro::core {

EngineState EngineLifecycle::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

std::uint64_t EngineLifecycle::active_operations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return active_operations_;
}

void EngineLifecycle::release_one() noexcept {
  bool drained = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A release that finds the count already at 0 leaves it at 0; wrapping to the maximum would
    // make every later admission fail as exhausted.
    if (active_operations_ > 0) --active_operations_;
    drained = active_operations_ == 0;
  }
  if (drained) notify_.notify_waiters();
}

// The state is checked before the counter, so a draining engine whose counter is also exhausted
// reports draining. The check, the increment and the lease are all made under one lock, so
// begin_draining cannot come between them.
Result<LifecycleLease> admit_operation(const SharedLifecycle& lifecycle) {
  std::lock_guard<std::mutex> lock(lifecycle->mutex_);
  if (lifecycle->state_ != EngineState::Running) {
    return fail(ErrorKind::ShuttingDown, "the engine is draining and no longer accepts operations");
  }
  if (lifecycle->active_operations_ == std::numeric_limits<std::uint64_t>::max()) {
    return fail(ErrorKind::ShuttingDown, "the engine operation counter is exhausted");
  }
  ++lifecycle->active_operations_;
  return LifecycleLease(lifecycle);
}

// The lease is moved into the by-value parameter, and its destructor releases it when this
// function returns; nothing else is needed.
void release_operation(LifecycleLease lease) { (void)lease; }

// Only Running changes, so a repeated call, or one after finish_shutdown, wakes no one and returns
// Draining or Stopped unchanged.
EngineState begin_draining(EngineLifecycle& lifecycle) {
  EngineState after;
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(lifecycle.mutex_);
    if (lifecycle.state_ == EngineState::Running) {
      lifecycle.state_ = EngineState::Draining;
      changed = true;
    }
    after = lifecycle.state_;
  }
  if (changed) lifecycle.notify_.notify_waiters();
  return after;
}

// Sets Stopped from any state, even Running, and replaces any earlier outcome; the forced flag is
// left as it is.
void finish_shutdown(EngineLifecycle& lifecycle, CloseOutcome outcome) {
  {
    std::lock_guard<std::mutex> lock(lifecycle.mutex_);
    lifecycle.state_ = EngineState::Stopped;
    lifecycle.close_outcome_ = outcome;
  }
  lifecycle.notify_.notify_waiters();
}

void mark_forced(EngineLifecycle& lifecycle) {
  std::lock_guard<std::mutex> lock(lifecycle.mutex_);
  lifecycle.forced_ = true;
}

bool was_forced(const EngineLifecycle& lifecycle) {
  std::lock_guard<std::mutex> lock(lifecycle.mutex_);
  return lifecycle.forced_;
}

std::optional<CloseOutcome> close_outcome(const EngineLifecycle& lifecycle) {
  std::lock_guard<std::mutex> lock(lifecycle.mutex_);
  return lifecycle.close_outcome_;
}

// Arming before the lock closes the gap in which the last lease could be released after the count
// was read but before the watch existed, which would lose the wake-up; a nonzero count leaves the
// caller to wait on the watch and poll again.
std::optional<WaitDrained::Drained> WaitDrained::poll(platform::Waiter& waiter) {
  watch_.arm(lifecycle_->notify_, waiter);  // register before looking
  std::lock_guard<std::mutex> lock(lifecycle_->mutex_);
  if (lifecycle_->active_operations_ == 0) return Drained{};
  return std::nullopt;
}

namespace {

// The earlier of the request's deadline and now plus the configured timeout; an unrepresentable
// sum counts as none.
std::optional<Instant> effective_deadline(const EngineConfig& config, std::optional<Instant> requested,
                                          Instant now) {
  // With a 30 s timeout at now T, a request deadline of T+3600 s gives T+30 s, while one of T+10 s
  // is kept; with no timeout the request's deadline, or none, passes through.
  const std::optional<Duration> timeout = config.request_timeout();
  if (!timeout) return requested;
  const std::optional<Instant> computed = platform::checked_add(now, timeout->seconds, timeout->nanos);
  if (!requested) return computed;
  if (!computed) return requested;
  return std::min(*requested, *computed);
}

// Configured {10000, 16777216} with requested {20000, 1024} gives {10000, 1024}, taking the
// smaller value field by field.
ResultLimits effective_limits(const EngineConfig& config, const std::optional<ResultLimits>& requested) {
  ResultLimits limits = config.result_limits();
  if (requested) {
    limits.max_rows = std::min(limits.max_rows, requested->max_rows);
    limits.max_bytes = std::min(limits.max_bytes, requested->max_bytes);
  }
  auto validated = new_result_limits(limits.max_rows, limits.max_bytes);
  // The minimum of two valid limits is expected to validate again, so a failure here is an
  // internal fault rather than an error result.
  if (!validated) platform::internal_fault("the minimum of validated result limits is valid");
  return *validated;
}

// The interruption a context already has, in the order request token, shutdown token,
// deadline; the reason is fired on the control.
Result<void> interruption_now(OperationContext& context) {
  // Cancellation is tested before the deadline, so a request that is both cancelled and past its
  // deadline reports Cancelled.
  if (context.request_token->cancelled() || context.shutdown_token->cancelled()) {
    context.control->fire_interrupt(InterruptReason::Cancelled);
    return std::unexpected(interrupted_error(InterruptReason::Cancelled));
  }
  if (platform::deadline_passed(context.deadline)) {
    context.control->fire_interrupt(InterruptReason::Deadline);
    return std::unexpected(interrupted_error(InterruptReason::Deadline));
  }
  return {};
}

}  // namespace

Result<OperationContext> begin_operation(const AdmissionSources& engine, RequestOptions options) {
  // Admission comes first, so a draining or stopped engine refuses before any deadline or limit is
  // worked out.
  auto lease = VK_TRY(admit_operation(engine.lifecycle));
  const Instant now = platform::Clock::now();
  const std::optional<Instant> deadline = effective_deadline(engine.config, options.deadline, now);
  const ResultLimits limits = effective_limits(engine.config, options.result_limits);
  SharedControl control = RequestControl::create(deadline);
  // A request without its own token gets a new one, so request_token in the context is never null.
  if (options.cancellation == nullptr) options.cancellation = new_cancellation_token();
  OperationContext context{
      .result_limits = limits,
      .cancel_guard = CancelOnDrop(control),
      .shutdown_token = engine.shutdown_token,
      .request_token = std::move(options.cancellation),
      .control = std::move(control),
      .lease = std::move(lease),
      .deadline = deadline,
  };
  // The check runs after the context is built, so an early return destroys it, releasing the lease
  // and letting the cancel guard run, and the active count returns to its value before the call.
  if (auto interrupted = interruption_now(context); !interrupted) {
    return std::unexpected(std::move(interrupted.error()));  // the context goes, and its lease
  }
  return context;
}

Result<void> check_interrupted(OperationContext& context) { return interruption_now(context); }

LifecycleLease take_lifecycle_lease(OperationContext& context) {
  // The optional is reset after the move, so a second take finds it empty and faults, and the
  // context no longer gives the lease back when destroyed.
  if (!context.lease) platform::internal_fault("an operation moves its lifecycle lease only once");
  LifecycleLease lease = std::move(*context.lease);
  context.lease.reset();
  return lease;
}

}  // namespace velkoro::core
