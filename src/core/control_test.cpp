/*
 * Tests cancellation tokens, request options and RequestControl. It checks that only a token's
 * first cancel reports true and that this cancel wakes every registered waiter, that timeouts are
 * checked and replace earlier deadlines, and that the first fire wins and runs the callback once.
 * It also covers which calls record a passed deadline, how completion picks the reported result,
 * and that disarm waits out a callback that is already running. The threaded cases order their
 * events with polling loops on atomics rather than fixed sleeps.
 */
#include "core/control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <thread>

#include "core/worker.h"
#include "platform/sqlite/sqlite_error.h"

namespace velkoro::core {
namespace {

using namespace std::chrono_literals;
using platform::Clock;

TEST(CancellationToken, CancelIsTrueOnceAndWakesWaitersOnce) {
  SharedToken token = new_cancellation_token();
  EXPECT_FALSE(token->cancelled());
  std::atomic<int> watching{0};
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    // Each waiter polls once, which registers it on the token's notify list, before counting
    // itself as watching; the cancel that follows must wake all four.
    waiters.emplace_back([&] {
      // The wait of wait_cancelled, watching the token before the cancel comes.
      WaitCancelled wait(token);
      platform::Waiter waiter;
      EXPECT_FALSE(wait.poll(waiter).has_value());
      watching.fetch_add(1);
      platform::block_on(wait);
      woken.fetch_add(1);
    });
  }
  while (watching.load() < 4) std::this_thread::yield();
  EXPECT_EQ(woken.load(), 0);
  // Only the call that changes the flag returns true; later calls return false and notify no one.
  EXPECT_TRUE(token->cancel());
  EXPECT_FALSE(token->cancel());
  EXPECT_FALSE(token->cancel());
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 4);
  EXPECT_TRUE(token->cancelled());
  wait_cancelled(token);  // already cancelled: returns at once
}

TEST(CancellationToken, CancelTokenCallbackCancelsAndIgnoresRepeats) {
  SharedToken token = new_cancellation_token();
  // The callback holds its own reference to the token; calling it a second time cancels again and
  // is ignored.
  SharedInterruptCallback callback = cancel_token_callback(token);
  (*callback)();
  EXPECT_TRUE(token->cancelled());
  (*callback)();
  EXPECT_TRUE(token->cancelled());
}

TEST(RequestOptions, TimeoutsAreCheckedAndReplaceEarlierDeadlines) {
  RequestOptions options = new_request_options();
  EXPECT_FALSE(options.deadline);
  EXPECT_FALSE(options.result_limits);
  ASSERT_NE(options.cancellation, nullptr);
  EXPECT_FALSE(options.cancellation->cancelled());

  struct Case {
    Duration timeout;
    const char* error;  // nullptr: accepted
  };
  // Zero is the only small value refused, and 1 ns passes; from_millis of UINT64_MAX, the largest
  // seconds with 999999999 ns, and 9300000000 s are all expected to overflow the monotonic clock
  // when added to now.
  const Case cases[] = {
      {Duration{0, 0}, "request timeout must be greater than zero"},
      {Duration{0, 1}, nullptr},
      {Duration::from_millis(1), nullptr},
      {Duration::from_millis(std::numeric_limits<std::uint64_t>::max()), "request timeout is too large for the monotonic clock"},
      {Duration{std::numeric_limits<std::uint64_t>::max(), 999'999'999}, "request timeout is too large for the monotonic clock"},
      {Duration{9'300'000'000ull, 0}, "request timeout is too large for the monotonic clock"},
  };
  for (const Case& c : cases) {
    auto result = with_timeout(new_request_options(), c.timeout);
    if (c.error == nullptr) {
      EXPECT_TRUE(result.has_value()) << c.timeout.seconds;
    } else {
      ASSERT_FALSE(result.has_value()) << c.timeout.seconds;
      EXPECT_EQ(result.error().kind(), ErrorKind::InvalidArgument);
      EXPECT_EQ(result.error().diagnostic(), c.error);
      EXPECT_EQ(result.error().source(), nullptr);
    }
  }

  auto first = with_timeout(new_request_options(), Duration::from_secs(3600));
  ASSERT_TRUE(first);
  auto second = with_timeout(std::move(*first), Duration::from_secs(7200));
  ASSERT_TRUE(second);
  // Had the first deadline (now + 3600 s) been kept, this comparison with now + 3601 s would fail.
  EXPECT_GT(*second->deadline, Clock::now() + 3601s);  // replaced, not the earlier one kept

  SharedToken mine = new_cancellation_token();
  RequestOptions replaced = with_cancellation(new_request_options(), mine);
  EXPECT_EQ(replaced.cancellation, mine);
}

TEST(RequestControl, InterruptedErrorsHaveFixedKindsAndTexts) {
  EngineError deadline = interrupted_error(InterruptReason::Deadline);
  EXPECT_EQ(deadline.kind(), ErrorKind::DeadlineExceeded);
  EXPECT_EQ(deadline.diagnostic(), "the request deadline elapsed");
  EngineError cancelled = interrupted_error(InterruptReason::Cancelled);
  EXPECT_EQ(cancelled.kind(), ErrorKind::Cancelled);
  EXPECT_EQ(cancelled.diagnostic(), "the request was cancelled before the operation completed");
  EXPECT_EQ(cancelled.source(), nullptr);
}

TEST(RequestControl, FirstFireWinsAndInvokesTheCallbackOnce) {
  for (InterruptReason second : {InterruptReason::Cancelled, InterruptReason::Deadline}) {
    auto control = RequestControl::create(std::nullopt);
    std::atomic<int> calls{0};
    // arm_control returns nullopt when the work may start.
    EXPECT_FALSE(control->arm_control(make_interrupt_callback([&] { calls.fetch_add(1); })));
    EXPECT_EQ(control->armed_state(), ArmedState::Armed);
    EXPECT_TRUE(control->fire_interrupt(InterruptReason::Cancelled));
    // The second fire, of either reason, returns false and does not call the callback again, so
    // the recorded reason stays Cancelled.
    EXPECT_FALSE(control->fire_interrupt(second));
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(control->interrupt_reason(), InterruptReason::Cancelled);
    // Disarming returns the recorded reason and moves Armed back to Idle.
    EXPECT_EQ(control->disarm_control(), InterruptReason::Cancelled);
    EXPECT_EQ(control->armed_state(), ArmedState::Idle);
  }
}

TEST(RequestControl, FireWhileIdleRecordsAndLaterArmRefuses) {
  auto control = RequestControl::create(std::nullopt);
  EXPECT_FALSE(control->is_interrupted());
  // A fire with no callback installed still records the reason and returns true.
  EXPECT_TRUE(control->fire_interrupt(InterruptReason::Deadline));
  bool invoked = false;
  auto callback = make_interrupt_callback([&] { invoked = true; });
  std::weak_ptr<const InterruptCallback> watch = callback;
  EXPECT_EQ(control->arm_control(std::move(callback)), InterruptReason::Deadline);
  EXPECT_FALSE(invoked);
  // The expired weak pointer shows that the control kept no reference to the refused callback.
  EXPECT_TRUE(watch.expired());  // released, not installed
  EXPECT_EQ(control->armed_state(), ArmedState::Idle);
  EXPECT_TRUE(control->is_interrupted());
}

TEST(RequestControl, PassedDeadlineIsRecordedByArmAndChecks) {
  {
    // A deadline already 1 ms in the past.
    auto control = RequestControl::create(Clock::now() - 1ms);
    EXPECT_EQ(control->arm_control(make_interrupt_callback([] {})), InterruptReason::Deadline);
  }
  {
    auto control = RequestControl::create(Clock::now() - 1ms);
    EXPECT_TRUE(control->is_interrupted());
    EXPECT_EQ(control->interrupt_reason(), InterruptReason::Deadline);
  }
  {
    // An armed control whose deadline passes interrupts its work from the check itself.
    // The control must be armed before its deadline; a loaded machine may be slower than a
    // short margin, so longer ones are tried until one is met.
    SharedControl control;
    std::atomic<int> calls{0};
    // The first margin that arm_control meets before the deadline ends the loop; a refused arm
    // drops that control and tries the next, longer margin.
    for (auto margin : {2ms, 50ms, 500ms, 5000ms}) {
      control = RequestControl::create(Clock::now() + margin);
      if (!control->arm_control(make_interrupt_callback([&] { calls.fetch_add(1); }))) break;
      control.reset();
    }
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(calls.load(), 0);
    while (!control->is_interrupted()) std::this_thread::sleep_for(100us);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(control->disarm_control(), InterruptReason::Deadline);
  }
  {
    // fire, disarm and complete do not consult the clock.
    auto control = RequestControl::create(Clock::now() - 1ms);
    // The deadline has passed, but disarm does not check it, so nothing is recorded and the Busy
    // error below stands.
    EXPECT_FALSE(control->disarm_control().has_value());
    Result<int> failed = fail(ErrorKind::Busy, "database is locked");
    Result<int> result = control->complete_control(std::move(failed));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::Busy);
    EXPECT_EQ(result.error().diagnostic(), "database is locked");
  }
}

TEST(RequestControl, CompleteDecidesTheReportedResult) {
  {
    auto control = RequestControl::create(std::nullopt);
    control->fire_interrupt(InterruptReason::Cancelled);
    Result<int> result = control->complete_control(Result<int>(5));
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, 5);
  }
  {
    auto control = RequestControl::create(std::nullopt);
    control->fire_interrupt(InterruptReason::Deadline);
    // An error carrying a source is replaced whole: the reported DeadlineExceeded has no source.
    Result<void> failed(std::unexpect, ErrorKind::Cancelled, "interrupted",
                        std::make_unique<EngineErrorSource>(new_engine_error(ErrorKind::Internal, "x")));
    Result<void> result = control->complete_control(std::move(failed));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::DeadlineExceeded);
    EXPECT_EQ(result.error().diagnostic(), "the request deadline elapsed");
    EXPECT_EQ(result.error().source(), nullptr);
    // A second application changes nothing; a fire after completion does nothing.
    Result<void> again = control->complete_control(std::move(result));
    EXPECT_EQ(again.error().kind(), ErrorKind::DeadlineExceeded);
  }
  {
    auto control = RequestControl::create(std::nullopt);
    bool invoked = false;
    control->arm_control(make_interrupt_callback([&] { invoked = true; }));
    EXPECT_TRUE(control->complete_control(Result<int>(1)).has_value());
    EXPECT_EQ(control->armed_state(), ArmedState::Completed);
    EXPECT_FALSE(control->fire_interrupt(InterruptReason::Cancelled));
    EXPECT_FALSE(invoked);
    // Because the fire after completion was refused, nothing was recorded.
    EXPECT_FALSE(control->is_interrupted());
    // A completed control stays completed when disarmed.
    control->disarm_control();
    EXPECT_EQ(control->armed_state(), ArmedState::Completed);
  }
}

// With an interruption recorded, a failure is the interruption unless it is a corruption found in
// what was read: a read that failed with a code it did not expect judged nothing. Completing a
// control while keeping verdicts applies the same rule.
TEST(RequestControl, InterruptedFailureKeepsOnlyCorruptionVerdicts) {
  // A DataCorruption wrapping a mapped SQLite failure with code 1, which these cases expect
  // interrupted_failure to treat as a read cut short.
  auto failed_read = [] {
    EngineError mapped = platform::map_internal_sqlite_error(
        platform::SqliteFailure::from_code(1, "vtable constructor failed: pragma_table_xinfo"));
    return storage_error(ErrorKind::DataCorruption, "failed to inspect shard metadata columns", std::move(mapped));
  };
  struct Case {
    const char* name;
    std::function<EngineError()> error;
    std::optional<InterruptReason> outcome;
    ErrorKind reported;
  };
  const Case cases[] = {
      {"no outcome keeps a failed read", failed_read, std::nullopt, ErrorKind::DataCorruption},
      {"no outcome keeps any error", [] { return new_engine_error(ErrorKind::Busy, "locked"); }, std::nullopt,
       ErrorKind::Busy},
      {"a verdict stands", [] { return new_engine_error(ErrorKind::DataCorruption, "not STRICT"); },
       InterruptReason::Cancelled, ErrorKind::DataCorruption},
      {"a failed read is the interruption", failed_read, InterruptReason::Cancelled, ErrorKind::Cancelled},
      {"a failed read is the deadline", failed_read, InterruptReason::Deadline, ErrorKind::DeadlineExceeded},
      {"anything else is the interruption", [] { return new_engine_error(ErrorKind::Internal, "x"); },
       InterruptReason::Deadline, ErrorKind::DeadlineExceeded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is checked both directly and through complete_control_keeping_verdict, which must
    // report the same kind and leave the control Completed.
    EXPECT_EQ(interrupted_failure(c.error(), c.outcome).kind(), c.reported);
    auto control = RequestControl::create(std::nullopt);
    if (c.outcome) control->fire_interrupt(*c.outcome);
    Result<int> completed = control->complete_control_keeping_verdict(Result<int>(std::unexpected(c.error())));
    ASSERT_FALSE(completed);
    EXPECT_EQ(completed.error().kind(), c.reported);
    EXPECT_EQ(control->armed_state(), ArmedState::Completed);
  }
  auto control = RequestControl::create(std::nullopt);
  control->fire_interrupt(InterruptReason::Cancelled);
  // A success stands even with a recorded cancel.
  EXPECT_EQ(control->complete_control_keeping_verdict(Result<int>(3)).value(), 3);
}

// Once disarm returns, the callback is not running and never runs again: a fire that took the
// callback just before is waited for, so it cannot interrupt the connection's next statement.
TEST(RequestControl, DisarmWaitsForAnInvocationInProgress) {
  auto control = RequestControl::create(std::nullopt);
  std::atomic<bool> entered{false};
  std::atomic<bool> finished{false};
  control->arm_control(make_interrupt_callback([&] {
    entered.store(true);
    std::this_thread::sleep_for(20ms);
    finished.store(true);
  }));
  // The fire runs on another thread, so the callback is mid-sleep when disarm is called.
  std::thread firer([&] { control->fire_interrupt(InterruptReason::Cancelled); });
  while (!entered.load()) std::this_thread::yield();
  // Disarm must block until the 20 ms callback returns, so finished is already true when it comes
  // back.
  EXPECT_EQ(control->disarm_control(), InterruptReason::Cancelled);
  EXPECT_TRUE(finished.load());
  firer.join();
}

TEST(RequestControl, CancelOnDropFiresOnlyWhileSet) {
  {
    auto control = RequestControl::create(std::nullopt);
    { CancelOnDrop guard(control); }
    // The guard was set and never cleared, so leaving its scope fired Cancelled.
    EXPECT_EQ(control->interrupt_reason(), InterruptReason::Cancelled);
  }
  {
    auto control = RequestControl::create(std::nullopt);
    {
      CancelOnDrop guard(control);
      // Moving transfers the set flag and leaves the moved-from guard unset, so its destructor
      // fires nothing.
      CancelOnDrop moved(std::move(guard));
      moved.clear();
    }
    // After clear, neither guard fired on destruction.
    EXPECT_FALSE(control->is_interrupted());
  }
}

}  // namespace
}  // namespace velkoro::core
