/*
 * Builds the worker pool, blocks on cancellation and polls the three-branch interruption race and
 * the permit acquire. It also builds the errors for failed thread starts and joins.
 */
#include "core/worker.h"

#include "platform/runtime/fast_rand.h"
#include "platform/runtime/fault.h"

namespace velkoro::core {

BlockingPool new_blocking_pool(std::uint64_t capacity) {
  // A pool with zero permits could never admit a job, so it is a fault rather than an empty pool.
  if (capacity == 0) platform::internal_fault("blocking pool must have active capacity");
  return BlockingPool{platform::Semaphore::create(capacity), capacity};
}

void wait_cancelled(const SharedToken& token) {
  WaitCancelled wait(token);
  platform::block_on(wait);
}

std::optional<InterruptReason> WaitInterrupt::poll_branch(std::uint32_t branch, platform::Waiter& waiter) {
  switch (branch) {
    case 0:
      if (request_.poll(waiter)) return InterruptReason::Cancelled;
      return std::nullopt;
    case 1:
      // A shutdown also reports Cancelled, the same reason as a request cancel.
      if (shutdown_.poll(waiter)) return InterruptReason::Cancelled;
      return std::nullopt;
    default:
      if (!deadline_) return std::nullopt;  // the branch takes no part
      if (platform::Clock::now() >= *deadline_) return InterruptReason::Deadline;
      // Lets the waiter poll again once the deadline arrives, even if neither token is cancelled.
      waiter.wake_no_later_than(*deadline_);
      return std::nullopt;
  }
}

std::optional<InterruptReason> WaitInterrupt::poll(platform::Waiter& waiter) {
  // A random starting branch keeps one branch from always winning when several are complete at
  // once.
  const std::uint32_t start = platform::fast_rand_below(3);
  for (std::uint32_t i = 0; i < 3; ++i) {
    if (auto reason = poll_branch((start + i) % 3, waiter)) return reason;
  }
  return std::nullopt;
}

std::optional<Result<WorkerPermit>> AcquireWorkerPermit::poll(platform::Waiter& waiter) {
  auto out = acquire_.poll(waiter);
  if (!out) return std::nullopt;
  if (!out->has_value()) {
    return Result<WorkerPermit>(std::unexpect, ErrorKind::Internal, "blocking engine pool closed unexpectedly",
                                std::make_unique<platform::SemaphoreClosed>(out->error()));
  }
  return Result<WorkerPermit>(std::move(**out));
}

EngineError no_thread_error(TaskJoinFailure failure) {
  return error_with_source(ErrorKind::Internal, "no thread could be started to run the request", std::move(failure));
}

namespace worker_detail {

EngineError join_failure_error(TaskJoinFailure failure) {
  // A thread that never started gets its own message; any other join failure is a failed task.
  if (failure.no_thread()) return no_thread_error(std::move(failure));
  return error_with_source(ErrorKind::Internal, "blocking engine task failed", std::move(failure));
}

}  // namespace worker_detail

}  // namespace velkoro::core
