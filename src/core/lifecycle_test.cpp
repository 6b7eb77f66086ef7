/*
 * Tests the lifecycle's rules for admission, draining and shutdown, and how begin_operation builds
 * a context. LifecycleTestAccess writes the private counter directly, so the exhausted and
 * zero-count edges can be reached without creating that many leases. TestEngine gives each test a
 * new lifecycle, a configuration with the chosen request timeout and an uncancelled shutdown
 * token. Many tests read active_operations after a failure or at the end of a scope to show that
 * each lease is released exactly where expected.
 */
#include "core/lifecycle.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "platform/runtime/deadline.h"
#include "platform/runtime/fault.h"
#include "platform/runtime/race.h"

namespace velkoro::core {

struct LifecycleTestAccess {
  // As a friend of EngineLifecycle, it sets the count under the same lock that the real code
  // takes.
  static void set_active(EngineLifecycle& lifecycle, std::uint64_t count) {
    std::lock_guard<std::mutex> lock(lifecycle.mutex_);
    lifecycle.active_operations_ = count;
  }
};

namespace {

using namespace std::chrono_literals;
using platform::Clock;

struct TestEngine {
  SharedLifecycle lifecycle = EngineLifecycle::create();
  EngineConfig config;
  SharedToken shutdown = new_cancellation_token();

  // The default 30 s timeout is the one the deadline tests compare against; passing nullopt leaves
  // no configured timeout.
  explicit TestEngine(std::optional<Duration> request_timeout = Duration::from_secs(30))
      : config(*set_request_timeout(*new_engine_config(2, 8), request_timeout)) {}
  AdmissionSources sources() const { return AdmissionSources{lifecycle, config, shutdown}; }
};

RequestOptions with_deadline(std::optional<Instant> deadline) {
  RequestOptions options = new_request_options();
  options.deadline = deadline;
  return options;
}

TEST(Lifecycle, AdmissionIsRefusedOnceDrainingOrStopped) {
  TestEngine engine;
  EXPECT_EQ(engine.lifecycle->state(), EngineState::Running);
  auto lease = admit_operation(engine.lifecycle);
  ASSERT_TRUE(lease);
  EXPECT_EQ(begin_draining(*engine.lifecycle), EngineState::Draining);
  // A second begin_draining changes nothing and still reports Draining.
  EXPECT_EQ(begin_draining(*engine.lifecycle), EngineState::Draining);
  // The first pass is refused while draining; finish_shutdown then stops the engine, so the second
  // pass is refused while stopped with the same message, and the second finish_shutdown only
  // records Forced again.
  for (int stage = 0; stage < 2; ++stage) {
    auto refused = begin_operation(engine.sources(), new_request_options());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::ShuttingDown);
    EXPECT_EQ(refused.error().diagnostic(), "the engine is draining and no longer accepts operations");
    finish_shutdown(*engine.lifecycle, CloseOutcome::Forced);
  }
  // Draining a stopped engine leaves it Stopped.
  EXPECT_EQ(begin_draining(*engine.lifecycle), EngineState::Stopped);
  EXPECT_EQ(close_outcome(*engine.lifecycle), CloseOutcome::Forced);
  EXPECT_EQ(engine.lifecycle->active_operations(), 1u);  // the admitted operation runs on
}

TEST(Lifecycle, CounterExhaustionAndReleaseAtZero) {
  TestEngine engine;
  // With the counter at its maximum, admission refuses instead of incrementing past it.
  LifecycleTestAccess::set_active(*engine.lifecycle, std::numeric_limits<std::uint64_t>::max());
  auto refused = admit_operation(engine.lifecycle);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::ShuttingDown);
  EXPECT_EQ(refused.error().diagnostic(), "the engine operation counter is exhausted");

  LifecycleTestAccess::set_active(*engine.lifecycle, 0);
  auto lease = admit_operation(engine.lifecycle);
  ASSERT_TRUE(lease);
  // Zeroing the count while the lease is alive makes its release find 0, which exercises the clamp
  // in release_one.
  LifecycleTestAccess::set_active(*engine.lifecycle, 0);
  release_operation(std::move(*lease));  // stops at 0 rather than wrapping
  EXPECT_EQ(engine.lifecycle->active_operations(), 0u);
}

TEST(Lifecycle, ForcedFlagAndOutcome) {
  TestEngine engine;
  EXPECT_FALSE(was_forced(*engine.lifecycle));
  EXPECT_FALSE(close_outcome(*engine.lifecycle));
  mark_forced(*engine.lifecycle);
  EXPECT_TRUE(was_forced(*engine.lifecycle));
  finish_shutdown(*engine.lifecycle, CloseOutcome::Graceful);
  EXPECT_EQ(engine.lifecycle->state(), EngineState::Stopped);
  EXPECT_EQ(close_outcome(*engine.lifecycle), CloseOutcome::Graceful);
}

TEST(Lifecycle, WaitDrainedEndsWhenTheLastLeaseGoes) {
  TestEngine engine;
  {
    auto drained = wait_drained(engine.lifecycle);
    platform::block_on(drained);  // nothing active: at once
  }
  // Two live leases hold the count at 2; the polls below must not report drained until both are
  // gone.
  auto a = admit_operation(engine.lifecycle);
  auto b = admit_operation(engine.lifecycle);
  auto drained = wait_drained(engine.lifecycle);
  platform::Waiter waiter;
  EXPECT_FALSE(drained.poll(waiter).has_value());  // watching while two are active
  { LifecycleLease gone = std::move(*a); }
  EXPECT_FALSE(drained.poll(waiter).has_value());  // one is still active
  // The last lease is released on another thread while this one blocks, so the wake-up has to
  // cross threads to end block_on.
  std::thread releaser([b = std::move(*b)]() mutable { LifecycleLease gone = std::move(b); });
  platform::block_on(drained);
  EXPECT_EQ(engine.lifecycle->active_operations(), 0u);
  releaser.join();

  // Bounded by a timer, as closing does: the count is examined before the timer.
  auto c = admit_operation(engine.lifecycle);
  auto bounded = wait_drained(engine.lifecycle);
  platform::SleepUntil grace(Clock::now() + 5ms);
  // With c still held the count never reaches 0, so the 5 ms timer wins and the drain step does
  // not.
  EXPECT_FALSE(platform::race(bounded, grace).step_won());
}

TEST(BeginOperation, AlreadyInterruptedRequestsLeaveNoTrace) {
  struct Case {
    const char* name;
    bool cancel_request;
    bool cancel_shutdown;
    bool deadline_passed;
    ErrorKind kind;
  };
  // The third case has a cancelled token and a passed deadline together and expects Cancelled,
  // which pins the order of the checks.
  const Case cases[] = {
      {"request token cancelled", true, false, false, ErrorKind::Cancelled},
      {"shutdown token cancelled", false, true, false, ErrorKind::Cancelled},
      {"cancelled and deadline passed", true, false, true, ErrorKind::Cancelled},
      {"deadline passed", false, false, true, ErrorKind::DeadlineExceeded},
  };
  for (const Case& c : cases) {
    TestEngine engine;
    // A deadline 1 ms in the past fails the deadline check at once; nullopt combined with the 30 s
    // timeout gives a future deadline.
    RequestOptions options = with_deadline(c.deadline_passed ? std::optional<Instant>(Clock::now() - 1ms) : std::nullopt);
    if (c.cancel_request) options.cancellation->cancel();
    if (c.cancel_shutdown) engine.shutdown->cancel();
    auto result = begin_operation(engine.sources(), std::move(options));
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind(), c.kind) << c.name;
    // A count of zero after each failure shows that the refused context gave its lease back.
    EXPECT_EQ(engine.lifecycle->active_operations(), 0u) << c.name;
  }
}

TEST(BeginOperation, EffectiveDeadlineIsTheEarlierOne) {
  {
    // With neither a configured timeout nor a request deadline, both the context and its control
    // have no deadline.
    TestEngine engine(std::nullopt);
    auto context = begin_operation(engine.sources(), new_request_options());
    ASSERT_TRUE(context);
    EXPECT_FALSE(context->deadline);
    EXPECT_FALSE(context->control->deadline());
  }
  {
    TestEngine engine(Duration::from_secs(30));
    auto context = begin_operation(engine.sources(), with_deadline(Clock::now() + 3600s));
    ASSERT_TRUE(context);
    ASSERT_TRUE(context->deadline);
    // Adding 31 s to now leaves 1 s of slack over the 30 s timeout for the time begin_operation
    // itself takes.
    EXPECT_LT(*context->deadline, Clock::now() + 31s);  // the configured timeout wins
    EXPECT_EQ(context->control->deadline(), context->deadline);
  }
  {
    TestEngine engine(Duration::from_secs(30));
    const Instant requested = Clock::now() + 10s;
    auto context = begin_operation(engine.sources(), with_deadline(requested));
    ASSERT_TRUE(context);
    // A 10 s request deadline comes before now plus 30 s, so it is kept exactly.
    EXPECT_EQ(context->deadline, requested);
  }
  {
    TestEngine engine(std::nullopt);
    const Instant requested = Clock::now() + 10s;
    auto context = begin_operation(engine.sources(), with_deadline(requested));
    // With no configured timeout the request's deadline passes through unchanged.
    EXPECT_EQ(context->deadline, requested);
  }
}

TEST(BeginOperation, ResultLimitsTakeTheSmallerOfEachField) {
  TestEngine engine;
  struct Case {
    ResultLimits requested;
    ResultLimits expected;
  };
  // The configured limits are {10000, 16777216}, as the plain case shows; {50, 2^30} is cut to
  // {50, 16777216} and {20000, 1024} to {10000, 1024}.
  const Case cases[] = {
      {{50, 1u << 30}, {50, 16777216}},
      {{20000, 1024}, {10000, 1024}},
  };
  for (const Case& c : cases) {
    RequestOptions options = new_request_options();
    options.result_limits = c.requested;
    auto context = begin_operation(engine.sources(), std::move(options));
    ASSERT_TRUE(context);
    EXPECT_EQ(context->result_limits, c.expected);
  }
  auto plain = begin_operation(engine.sources(), new_request_options());
  EXPECT_EQ(plain->result_limits, (ResultLimits{10000, 16777216}));
}

TEST(BeginOperation, ContextHoldsTheLeaseUntilReleased) {
  TestEngine engine;
  auto context = begin_operation(engine.sources(), new_request_options());
  ASSERT_TRUE(context);
  EXPECT_EQ(engine.lifecycle->active_operations(), 1u);
  // A new context with no cancellation and a 30 s deadline is not interrupted.
  EXPECT_TRUE(check_interrupted(*context).has_value());
  {
    LifecycleLease lease = take_lifecycle_lease(*context);
    // The second take throws InternalFault; the count stays at 1 because the moved-out lease is
    // still alive in this scope.
    EXPECT_THROW(take_lifecycle_lease(*context), platform::InternalFault);
    EXPECT_EQ(engine.lifecycle->active_operations(), 1u);
  }
  // Leaving the scope destroys the taken lease, which is the only release.
  EXPECT_EQ(engine.lifecycle->active_operations(), 0u);
}

TEST(BeginOperation, CheckInterruptedSeesShutdownAndDeadline) {
  {
    TestEngine engine;
    auto context = begin_operation(engine.sources(), new_request_options());
    ASSERT_TRUE(context);
    // Cancelling the shared shutdown token after admission is enough for check_interrupted to see
    // it.
    engine.shutdown->cancel();
    auto checked = check_interrupted(*context);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind(), ErrorKind::Cancelled);
    EXPECT_EQ(checked.error().diagnostic(), "the request was cancelled before the operation completed");
    EXPECT_EQ(context->control->interrupt_reason(), InterruptReason::Cancelled);
    EXPECT_EQ(engine.lifecycle->active_operations(), 1u);  // the context stays as it is
  }
  {
    // The operation must begin before its deadline; a loaded machine may be slower than a short
    // margin, so longer ones are tried until one is met.
    TestEngine engine;
    std::optional<OperationContext> context;
    Instant deadline;
    for (auto margin : {5ms, 50ms, 500ms, 5000ms}) {
      deadline = Clock::now() + margin;
      if (auto begun = begin_operation(engine.sources(), with_deadline(deadline))) {
        context.emplace(std::move(*begun));
        break;
      }
    }
    ASSERT_TRUE(context);
    // Sleeping until the deadline makes the deadline check true, while no token is cancelled.
    std::this_thread::sleep_until(deadline);
    auto checked = check_interrupted(*context);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind(), ErrorKind::DeadlineExceeded);
    EXPECT_EQ(checked.error().diagnostic(), "the request deadline elapsed");
  }
}

TEST(BeginOperation, AbandonedContextFiresCancelled) {
  TestEngine engine;
  SharedControl control;
  {
    auto context = begin_operation(engine.sources(), new_request_options());
    ASSERT_TRUE(context);
    control = context->control;
  }
  EXPECT_EQ(control->interrupt_reason(), InterruptReason::Cancelled);
  {
    auto context = begin_operation(engine.sources(), new_request_options());
    control = context->control;
    context->control->complete_control(Result<int>(1));
    // Completing the control and clearing the guard before the drop leaves the control
    // uninterrupted.
    context->cancel_guard.clear();
  }
  EXPECT_FALSE(control->is_interrupted());
}

}  // namespace
}  // namespace velkoro::core
