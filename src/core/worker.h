// Interruption races and blocking work: every wait of an operation is raced against its
// request token, the engine's shutdown token and its deadline; SQLite work runs as blocking
// jobs admitted by the engine's worker permits and is awaited without ever being abandoned.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "common/error.h"
#include "core/control.h"
#include "core/lifecycle.h"
#include "platform/runtime/join_handle.h"
#include "platform/runtime/notify.h"
#include "platform/runtime/race.h"
#include "platform/runtime/semaphore.h"

namespace velkoro::core {

// The engine's pool of worker permits: at most `capacity` SQLite jobs of one engine run at once.
struct BlockingPool {
  std::shared_ptr<platform::Semaphore> permits;
  std::uint64_t capacity = 0;  // shard count × connections per shard, 1 to 512
};

// A pool of `capacity` permits; capacity 0 is an internal fault.
BlockingPool new_blocking_pool(std::uint64_t capacity);

// One permit of the pool; given back when released or destroyed, on any thread.
using WorkerPermit = platform::SemaphorePermit;

// The wait for a token to be cancelled: a race step that registers on the token's notification
// before it reads the flag, so a cancel in between is never lost.
class WaitCancelled {
 public:
  struct Cancelled {};
  explicit WaitCancelled(SharedToken token) noexcept : token_(std::move(token)) {}
  WaitCancelled(const WaitCancelled&) = delete;
  WaitCancelled& operator=(const WaitCancelled&) = delete;

  std::optional<Cancelled> poll(platform::Waiter& waiter) {
    watch_.arm(token_->notify(), waiter);
    if (token_->cancelled()) return Cancelled{};
    return std::nullopt;
  }
  void unwatch() noexcept { watch_.disarm(); }

 private:
  SharedToken token_;
  platform::Notify::Watch watch_;
};

// Blocks until `token` is cancelled.
void wait_cancelled(const SharedToken& token);

// The interruption of an operation: a race step of three branches, the request token cancelled
// (0), the shutdown token cancelled (1) and the deadline reached (2, only with a deadline). Every
// examination starts at a branch drawn at random and goes on in order, wrapping round; the first
// branch found complete decides. Without a deadline it never completes by time.
class WaitInterrupt {
 public:
  WaitInterrupt(std::optional<Instant> deadline, SharedToken request_token, SharedToken shutdown_token) noexcept
      : deadline_(deadline), request_(std::move(request_token)), shutdown_(std::move(shutdown_token)) {}
  WaitInterrupt(const WaitInterrupt&) = delete;
  WaitInterrupt& operator=(const WaitInterrupt&) = delete;

  std::optional<InterruptReason> poll(platform::Waiter& waiter);
  void unwatch() noexcept {
    request_.unwatch();
    shutdown_.unwatch();
  }

 private:
  std::optional<InterruptReason> poll_branch(std::uint32_t branch, platform::Waiter& waiter);

  std::optional<Instant> deadline_;
  WaitCancelled request_;
  WaitCancelled shutdown_;
};

inline WaitInterrupt wait_interrupt(std::optional<Instant> deadline, SharedToken request_token,
                                    SharedToken shutdown_token) {
  return WaitInterrupt(deadline, std::move(request_token), std::move(shutdown_token));
}

// The interruption of an operation context: its deadline, request token and shutdown token.
inline WaitInterrupt wait_interrupt(const OperationContext& context) {
  return WaitInterrupt(context.deadline, context.request_token, context.shutdown_token);
}

// Races `step` against `interrupt`: the step is examined first, so a ready step wins over a
// simultaneous interruption.
template <platform::RaceStep Step>
auto race_interrupt(Step& step, WaitInterrupt& interrupt) {
  return platform::race(step, interrupt);
}

// The error of work that never ran because the system gave no thread for it (a limit on the
// process's threads): Internal "no thread could be started to run the request", with the
// failure as its source. It is reported at once; nothing waits for a thread.
EngineError no_thread_error(TaskJoinFailure failure);

namespace worker_detail {

// What run_controlled returns for a step output: a Result stays itself, anything else is wrapped.
template <class Out>
struct Controlled {
  using type = Result<Out>;
  static type wrap(Out&& out) { return type(std::move(out)); }
};
template <class T>
struct Controlled<Result<T>> {
  using type = Result<T>;
  static type wrap(Result<T>&& out) { return std::move(out); }
};

EngineError join_failure_error(TaskJoinFailure failure);

}  // namespace worker_detail

// Races `step` against the context's interruption. The step's output (success or its own error)
// is returned unchanged; when the interruption wins, the context's control is fired with the
// reason and the reason's error is returned.
template <platform::RaceStep Step>
typename worker_detail::Controlled<platform::StepOutput<Step>>::type run_controlled(OperationContext& context,
                                                                                    Step& step) {
  using Out = worker_detail::Controlled<platform::StepOutput<Step>>;
  WaitInterrupt interrupt = wait_interrupt(context);
  auto outcome = race_interrupt(step, interrupt);
  if (outcome.step) return Out::wrap(std::move(*outcome.step));
  const InterruptReason reason = *outcome.interrupt;
  context.control->fire_interrupt(reason);
  return std::unexpected(interrupted_error(reason));
}

// The awaited acquire of one worker permit (a race step). A closed semaphore gives Internal
// "blocking engine pool closed unexpectedly" with the semaphore's failure as the source.
class AcquireWorkerPermit {
 public:
  explicit AcquireWorkerPermit(const BlockingPool& pool) : acquire_(pool.permits->acquire()) {}
  std::optional<Result<WorkerPermit>> poll(platform::Waiter& waiter);
  void unwatch() noexcept { acquire_.unwatch(); }

 private:
  platform::Semaphore::Acquire acquire_;
};

inline AcquireWorkerPermit acquire_worker_permit(const BlockingPool& pool) { return AcquireWorkerPermit(pool); }

// Awaits a blocking job started for `context`. The join is raced against the context's
// interruption; when the interruption wins, the control is fired (interrupting the job's SQLite
// statement) and the same job is then awaited without any race, so this returns only after the
// job has ended. A job that failed to join gives Internal "blocking engine task failed" with the
// join failure as the source; otherwise the job's own result is returned.
template <class T>
Result<T> await_blocking_job(OperationContext& context, platform::JoinHandle<Result<T>> job) {
  WaitInterrupt interrupt = wait_interrupt(context);
  auto outcome = race_interrupt(job, interrupt);
  std::optional<platform::JoinResult<Result<T>>> joined;
  if (outcome.step) {
    joined = std::move(outcome.step);
  } else {
    context.control->fire_interrupt(*outcome.interrupt);
    joined.emplace(platform::block_on(job));
  }
  if (!joined->has_value()) return std::unexpected(worker_detail::join_failure_error(std::move(joined->error())));
  return std::move(**joined);
}

}  // namespace velkoro::core
