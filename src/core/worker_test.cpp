/*
 * Tests for the worker layer: how run_controlled races a step against the request deadline, the
 * request token and the engine shutdown token, and how the race reports a win or an interruption.
 * It also checks that interrupted permit and mutex waits leave both where they were, that the
 * blocking pool refuses to run closed or at zero capacity, and that await_blocking_job reports a
 * job's result, its failure or its interruption. TestEngine holds what begin_operation needs and
 * hands out admitted contexts. ReadyStep and LaterStep are the smallest steps with poll and
 * unwatch. The BlockingJobs fixture makes a runtime current so that spawn_blocking has a pool.
 */
#include "core/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "platform/runtime/async_mutex.h"
#include "platform/runtime/deadline.h"
#include "platform/runtime/fault.h"
#include "platform/runtime/runtime.h"

namespace velkoro::core {
namespace {

using namespace std::chrono_literals;
using platform::Clock;

// Holds the three admission sources. Cancelling `shutdown` reaches every context this engine
// admitted, which the closing test relies on. The config has no request timeout, so only a
// deadline given here or a token can end a wait.
struct TestEngine {
  SharedLifecycle lifecycle = EngineLifecycle::create();
  EngineConfig config = *set_request_timeout(*new_engine_config(1, 1), std::nullopt);
  SharedToken shutdown = new_cancellation_token();

  // An admitted operation whose control and context carry `deadline`. The deadline is given
  // after admission, so an operation whose short deadline a loaded machine lets pass before it
  // begins still reaches the wait under test.
  OperationContext begin(std::optional<Instant> deadline = std::nullopt, SharedToken token = nullptr) {
    RequestOptions options = new_request_options();
    if (token) options.cancellation = std::move(token);
    auto admitted = begin_operation(AdmissionSources{lifecycle, config, shutdown}, std::move(options));
    EXPECT_TRUE(admitted);
    OperationContext context = std::move(*admitted);
    // Replaces the control that admission built with one that carries `deadline`. The cancel guard
    // is rebuilt on the new control so that it watches the control the test waits on.
    context.control = RequestControl::create(deadline);
    context.cancel_guard = CancelOnDrop(context.control);
    context.deadline = deadline;
    return context;
  }
};

// A step that is ready from the start.
struct ReadyStep {
  // Returns 7 on every poll and never registers a wake time.
  std::optional<Result<int>> poll(platform::Waiter&) { return Result<int>(7); }
  void unwatch() noexcept {}
};

// A step that becomes ready at a given instant.
struct LaterStep {
  Instant at;
  std::optional<Result<int>> poll(platform::Waiter& waiter) {
    if (Clock::now() >= at) return Result<int>(9);
    // Without this wake request the waiter would have no reason to poll again, and the race could
    // sleep past `at`.
    waiter.wake_no_later_than(at);
    return std::nullopt;
  }
  void unwatch() noexcept {}
};

// Nothing can interrupt this wait, so the race ends only when the step becomes ready after about
// 30 ms, gives 9, and the control is not marked interrupted.
TEST(WaitInterrupt, NoDeadlineAndNoCancelNeverEndsTheRaceByItself) {
  TestEngine engine;
  OperationContext context = engine.begin();
  LaterStep step{Clock::now() + 30ms};
  Result<int> result = run_controlled(context, step);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 9);
  EXPECT_FALSE(context.control->is_interrupted());
}

TEST(WaitInterrupt, ReadyStepBeatsAnAlreadyCancelledToken) {
  TestEngine engine;
  OperationContext context = engine.begin();
  // Both tokens are cancelled before any wait. A ready step still wins 100 times out of 100, so
  // readiness is checked before the interrupt. Only a step that is not ready, the one-hour
  // LaterStep, is cut short with Cancelled.
  context.request_token->cancel();
  engine.shutdown->cancel();
  for (int i = 0; i < 100; ++i) {
    ReadyStep step;
    Result<int> result = run_controlled(context, step);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, 7);
  }
  EXPECT_FALSE(context.control->is_interrupted());
  LaterStep later{Clock::now() + 1h};
  Result<int> interrupted = run_controlled(context, later);
  ASSERT_FALSE(interrupted);
  EXPECT_EQ(interrupted.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(interrupted.error().diagnostic(), "the request was cancelled before the operation completed");
  EXPECT_EQ(context.control->interrupt_reason(), InterruptReason::Cancelled);
}

TEST(WaitInterrupt, CancelledTokenAndPassedDeadlineGiveEitherReason) {
  int cancelled = 0;
  int deadline = 0;
  SharedToken request = new_cancellation_token();
  request->cancel();
  SharedToken shutdown = new_cancellation_token();
  const Instant passed = Clock::now() - 1ms;
  for (int trial = 0; trial < 1000; ++trial) {
    // Both interrupts are already due on every trial, so the NeverStep can never win and only the
    // reason varies.
    WaitInterrupt interrupt = wait_interrupt(passed, request, shutdown);
    platform::NeverStep never;
    auto outcome = race_interrupt(never, interrupt);
    ASSERT_TRUE(outcome.interrupt);
    (*outcome.interrupt == InterruptReason::Cancelled ? cancelled : deadline) += 1;
  }
  // The start is drawn from three branches: one gives cancelled, two give the deadline.
  EXPECT_GT(cancelled, 200);
  // With one branch in three giving Cancelled, about 333 and 667 of the 1000 trials are expected,
  // which leaves wide margins for the bounds of 200 and 500.
  EXPECT_GT(deadline, 500);
}

TEST(WaitInterrupt, ClosingTheEngineEndsEveryWaitWithCancelled) {
  TestEngine engine;
  std::vector<std::thread> waiters;
  std::atomic<int> cancelled{0};
  std::vector<OperationContext> contexts;
  // One-hour deadlines keep the deadline out of the race, so only the shutdown token can end these
  // waits.
  for (int i = 0; i < 4; ++i) contexts.push_back(engine.begin(Clock::now() + 1h));
  for (auto& context : contexts) {
    // Each thread captures a reference into `contexts`. The vector is filled before any thread
    // starts and does not grow afterwards, so the references stay valid.
    waiters.emplace_back([&] {
      platform::NeverStep never;
      auto result = run_controlled(context, never);
      if (!result && result.error().kind() == ErrorKind::Cancelled) cancelled.fetch_add(1);
    });
  }
  std::this_thread::sleep_for(5ms);
  // A waiter that starts after this cancel still ends with Cancelled, as the previous test shows
  // for a step that is not ready.
  engine.shutdown->cancel();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(cancelled.load(), 4);
  for (auto& context : contexts) EXPECT_EQ(context.control->interrupt_reason(), InterruptReason::Cancelled);
}

TEST(WaitInterrupt, DeadlineEndsTheWait) {
  TestEngine engine;
  // The 10 ms deadline ends a wait on a step that is never ready, with DeadlineExceeded and its
  // fixed diagnostic.
  OperationContext context = engine.begin(Clock::now() + 10ms);
  platform::NeverStep never;
  auto result = run_controlled(context, never);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::DeadlineExceeded);
  EXPECT_EQ(result.error().diagnostic(), "the request deadline elapsed");
}

TEST(WorkerPermits, InterruptedWaitsLeaveEveryPermitWhereItWas) {
  TestEngine engine;
  // Both permits of a two-permit pool are taken here, so the acquire below has to wait.
  BlockingPool pool = new_blocking_pool(2);
  EXPECT_EQ(pool.capacity, 2u);
  auto a = pool.permits->try_acquire();
  auto b = pool.permits->try_acquire();
  ASSERT_TRUE(a && b);
  {
    // A third job waits for a permit and is interrupted while waiting.
    OperationContext context = engine.begin(Clock::now() + 5ms);
    auto acquire = acquire_worker_permit(pool);
    Result<WorkerPermit> permit = run_controlled(context, acquire);
    ASSERT_FALSE(permit);
    EXPECT_EQ(permit.error().kind(), ErrorKind::DeadlineExceeded);
  }
  // The interrupted wait took nothing: both permits are still held by `a` and `b`.
  EXPECT_EQ(pool.permits->available_permits(), 0u);
  a->release();
  EXPECT_EQ(pool.permits->available_permits(), 1u);
  {
    OperationContext context = engine.begin();
    auto acquire = acquire_worker_permit(pool);
    Result<WorkerPermit> permit = run_controlled(context, acquire);
    ASSERT_TRUE(permit);
  }
  // The permit won after `a` came back goes back when the scope ends, so one permit is free again.
  EXPECT_EQ(pool.permits->available_permits(), 1u);

  // The same for the mutex.
  auto mutex = platform::AsyncMutex<>::create();
  // `held` keeps the mutex locked, so lock() waits until the token is cancelled after 5 ms.
  auto held = mutex->try_lock();
  {
    SharedToken token = new_cancellation_token();
    OperationContext context = engine.begin(std::nullopt, token);
    std::thread canceller([token] {
      std::this_thread::sleep_for(5ms);
      token->cancel();
    });
    auto lock = mutex->lock();
    auto guard = run_controlled(context, lock);
    ASSERT_FALSE(guard);
    EXPECT_EQ(guard.error().kind(), ErrorKind::Cancelled);
    canceller.join();
  }
  held->release();
  // The cancelled waiter never took the lock: once `held` lets go, the mutex is free.
  EXPECT_FALSE(mutex->is_locked());
}

TEST(WorkerPermits, ClosedPoolAndZeroCapacity) {
  BlockingPool pool = new_blocking_pool(1);
  pool.permits->close();
  auto acquire = acquire_worker_permit(pool);
  // Runs without an operation context. A closed semaphore becomes an Internal error whose source
  // is the SemaphoreClosed.
  Result<WorkerPermit> permit = platform::block_on(acquire);
  ASSERT_FALSE(permit);
  EXPECT_EQ(permit.error().kind(), ErrorKind::Internal);
  EXPECT_EQ(permit.error().diagnostic(), "blocking engine pool closed unexpectedly");
  ASSERT_NE(permit.error().source_as<platform::SemaphoreClosed>(), nullptr);
  // A pool of zero capacity is refused with an InternalFault exception, not with an error result.
  EXPECT_THROW(new_blocking_pool(0), platform::InternalFault);
}

// runtime_ is declared before enter_, so it is built first and outlives the guard that makes it
// current.
class BlockingJobs : public ::testing::Test {
 protected:
  std::shared_ptr<platform::Runtime> runtime_ = platform::Runtime::create();
  platform::Runtime::EnterGuard enter_ = runtime_->enter();
  TestEngine engine_;
};

TEST_F(BlockingJobs, JobThatThrowsIsAnInternalFailureWithItsSource) {
  // Both an internal_fault and a plain exception thrown by the job come back as Internal,
  // "blocking engine task failed". Only the TaskJoinFailure text tells them apart.
  for (bool fault : {false, true}) {
    OperationContext context = engine_.begin();
    auto job = platform::spawn_blocking([fault]() -> Result<int> {
      if (fault) platform::internal_fault("a broken invariant");
      throw std::runtime_error("unexpected");
    });
    Result<int> result = await_blocking_job(context, std::move(job));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::Internal);
    EXPECT_EQ(result.error().diagnostic(), "blocking engine task failed");
    const auto* source = result.error().source_as<TaskJoinFailure>();
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->text(), fault ? "job ended in an internal fault: a broken invariant"
                                    : "job ended with an exception: unexpected");
  }
}

TEST_F(BlockingJobs, JobResultsPassThrough) {
  OperationContext context = engine_.begin();
  Result<int> ok = await_blocking_job(context, platform::spawn_blocking([]() -> Result<int> { return 3; }));
  EXPECT_EQ(*ok, 3);
  Result<void> err = await_blocking_job(
      context, platform::spawn_blocking([]() -> Result<void> { return fail(ErrorKind::Busy, "database is locked"); }));
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().kind(), ErrorKind::Busy);
}

// The job runs under the control: an interruption fires the control, whose armed callback
// stops the job's work; the operation then waits for the job and reports what it returned.
TEST_F(BlockingJobs, InterruptedAwaitWaitsForTheJobToEnd) {
  // The canceller thread cancels `token` after 10 ms in both rounds. In the deadline round the
  // context does not carry that token, so only the 10 ms deadline interrupts it.
  for (InterruptReason reason : {InterruptReason::Cancelled, InterruptReason::Deadline}) {
    SharedToken token = new_cancellation_token();
    OperationContext context = reason == InterruptReason::Deadline ? engine_.begin(Clock::now() + 10ms)
                                                                   : engine_.begin(std::nullopt, token);
    // The lease moves into the job, so the operation counts as active until the job has ended and
    // dropped it.
    LifecycleLease lease = take_lifecycle_lease(context);
    std::atomic<bool> job_ended{false};
    auto job = platform::spawn_blocking([control = context.control, lease = std::move(lease), &job_ended]() -> Result<int> {
      auto stop = std::make_shared<std::atomic<bool>>(false);
      if (!control->arm_control(make_interrupt_callback([stop] { stop->store(true); }))) {
        while (!stop->load()) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(10ms);  // cleaning up after the interrupt takes a while
        control->disarm_control();
      }
      // The job always hands over a Cancelled failure, yet the deadline round expects
      // DeadlineExceeded, so the kind reported follows the interrupt reason and not this value.
      Result<int> outcome = control->complete_control(Result<int>(fail(ErrorKind::Cancelled, "interrupted")));
      job_ended.store(true);
      return outcome;
    });
    std::thread canceller([token] {
      std::this_thread::sleep_for(10ms);
      token->cancel();
    });
    Result<int> result = await_blocking_job(context, std::move(job));
    EXPECT_TRUE(job_ended.load());
    // await_blocking_job returns only after the job ended and its lease was dropped, even though
    // the interrupt fired earlier.
    EXPECT_EQ(engine_.lifecycle->active_operations(), 0u);  // the job gave its lease back first
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(),
              reason == InterruptReason::Deadline ? ErrorKind::DeadlineExceeded : ErrorKind::Cancelled);
    canceller.join();
    // Clears the guard before the next round, as each operation does when it ends.
    context.cancel_guard.clear();
  }
}

TEST_F(BlockingJobs, JobThatSucceededBeforeTheInterruptKeepsItsResult) {
  SharedToken token = new_cancellation_token();
  OperationContext context = engine_.begin(std::nullopt, token);
  std::atomic<bool> may_return{false};
  auto job = platform::spawn_blocking([control = context.control, &may_return]() -> Result<int> {
    while (!may_return.load()) std::this_thread::sleep_for(1ms);
    return control->complete_control(Result<int>(11));  // finished before noticing anything
  });
  std::thread canceller([&] {
    // The token is cancelled before the job is allowed to return, so the job completes its control
    // after the interrupt arrived.
    token->cancel();
    may_return.store(true);
  });
  Result<int> result = await_blocking_job(context, std::move(job));
  canceller.join();
  ASSERT_TRUE(result);
  // A job that completes with success keeps its value, 11, even though the token was cancelled
  // first.
  EXPECT_EQ(*result, 11);
}

}  // namespace
}  // namespace velkoro::core
