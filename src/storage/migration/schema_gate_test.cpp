/*
 * Exercises the schema gate only through its public functions, plus one test hook that forces a
 * state. gate_in reaches each state the way production code would, and admit turns an admission
 * into an optional guard so a test can end it at a chosen moment. The tests cover admission
 * counting, gate lifetime through the guards, the refusal table, blocking and task quiesce waits,
 * a lost-wakeup stress run, fallback restoration, publishing, sticky integrity failure and the
 * timing of the retried close. Tests whose waits have no time limit run under a Watchdog.
 */
#include "storage/migration/schema_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/deadline.h"
#include "platform/runtime/race.h"
#include "platform/testing/test_watchdog.h"

namespace velkoro::storage {

// Sets the state directly, to reach states no sequence of public calls produces.
struct SchemaGateTestAccess {
  // Takes the gate's mutex like every gate operation, so the write is ordered with calls made on
  // other threads.
  static void set_state(SchemaGate& gate, SchemaGateState state) {
    std::lock_guard<std::mutex> lock(gate.mutex_);
    gate.state_ = state;
  }
};

namespace {

using namespace std::chrono_literals;

// Compares the kind and the exact diagnostic text; on a kind mismatch the diagnostic is printed to
// explain it.
void expect_error(const EngineError& error, ErrorKind kind, const std::string& text) {
  EXPECT_EQ(error.kind(), kind) << error.diagnostic();
  EXPECT_EQ(error.diagnostic(), text);
}

// A gate brought to `state` through the public operations; `holder` keeps a closed gate closed.
struct GateInState {
  SharedSchemaGate gate;
  std::optional<SchemaMigrationGuard> holder;
};

// For ResumeRequired the guard is dropped at the end of its case block, and the unpublished
// release restores the fallback that require_resume_on_failure set. For MigrationInProgress the
// guard must outlive this function, or its drop would put the state back to Open.
GateInState gate_in(SchemaGateState state) {
  GateInState out{SchemaGate::create(), std::nullopt};
  switch (state) {
    case SchemaGateState::Open:
      break;
    case SchemaGateState::MigrationInProgress: {
      auto guard = close_schema_gate(out.gate);
      EXPECT_TRUE(guard.has_value());
      out.holder.emplace(std::move(*guard));
      break;
    }
    case SchemaGateState::ResumeRequired: {
      auto guard = close_schema_gate(out.gate);
      EXPECT_TRUE(guard.has_value());
      guard->require_resume_on_failure();
      break;  // the drop restores the fallback, ResumeRequired
    }
    case SchemaGateState::IntegrityFailed:
      mark_schema_gate_failed(*out.gate);
      break;
  }
  return out;
}

// One admission as an optional, so a test can drop it with reset().
std::optional<SchemaOperationGuard> admit(const SharedSchemaGate& gate) {
  // A refusal is recorded as a non-fatal failure and yields nullopt, so the caller's ASSERT_TRUE
  // stops the test.
  auto guard = enter_schema_gate(gate);
  if (!guard) {
    ADD_FAILURE() << guard.error().diagnostic();
    return std::nullopt;
  }
  return std::optional<SchemaOperationGuard>(std::move(*guard));
}

TEST(SchemaGate, CountsAdmissionsAndReleasesEachOnce) {
  SharedSchemaGate gate = SchemaGate::create();
  EXPECT_EQ(gate->state(), SchemaGateState::Open);
  auto first = admit(gate);
  auto second = admit(gate);
  auto third = admit(gate);
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(gate->active(), 3u);

  // A moved guard stands for the same single admission.
  SchemaOperationGuard moved = std::move(*first);
  EXPECT_EQ(gate->active(), 3u);
  // The guard is taken by value and dropped when the call returns, so the count goes from 3 to 2
  // before the next check.
  release_schema_operation(std::move(moved));
  EXPECT_EQ(gate->active(), 2u);
  first.reset();  // the moved-from husk releases nothing
  EXPECT_EQ(gate->active(), 2u);

  // Move assignment releases the admission it overwrites.
  *second = std::move(*third);
  // The assignment released the admission that second held (2 to 1) and took third's gate, leaving
  // third empty.
  EXPECT_EQ(gate->active(), 1u);
  // second now carries the former third admission, so this reset gives 0 and resetting the empty
  // third changes nothing.
  second.reset();
  third.reset();
  EXPECT_EQ(gate->active(), 0u);
}

// The guard holds its own shared_ptr, so the gate survives the caller's reset; the weak_ptr
// expires only when the guard, its last owner, is dropped.
TEST(SchemaGate, GuardOutlivesEveryOtherHolderOfTheGate) {
  SharedSchemaGate gate = SchemaGate::create();
  auto guard = admit(gate);
  ASSERT_TRUE(guard);
  std::weak_ptr<SchemaGate> weak = gate;
  gate.reset();
  EXPECT_FALSE(weak.expired());
  guard.reset();
  EXPECT_TRUE(weak.expired());
}

// In each row a nullptr text means the call must succeed, and the kind beside it is then unused. A
// successful close must record the state it found as its fallback.
TEST(SchemaGate, RefusesAtOnceByState) {
  struct Case {
    SchemaGateState state;
    ErrorKind admit_kind;
    const char* admit_text;  // nullptr: admitted
    ErrorKind close_kind;
    const char* close_text;  // nullptr: closed
  };
  const Case cases[] = {
      {SchemaGateState::Open, ErrorKind::Internal, nullptr, ErrorKind::Internal, nullptr},
      {SchemaGateState::MigrationInProgress, ErrorKind::Busy, "an application-schema migration is in progress",
       ErrorKind::Busy, "an application-schema migration is already in progress"},
      {SchemaGateState::ResumeRequired, ErrorKind::FailedPrecondition,
       "a partial application-schema migration must be resumed", ErrorKind::Internal, nullptr},
      {SchemaGateState::IntegrityFailed, ErrorKind::DataCorruption, "database integrity verification failed",
       ErrorKind::DataCorruption, "database integrity verification failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.state));
    // in keeps the MigrationInProgress holder alive for the whole iteration, so that gate stays
    // closed while both calls are tried.
    GateInState in = gate_in(c.state);
    SharedSchemaGate gate = in.gate;
    ASSERT_EQ(gate->state(), c.state);
    {
      // The admission is dropped at the end of this block, so the count is back at 0 before the
      // close is tried.
      auto admitted = enter_schema_gate(gate);
      if (c.admit_text == nullptr) {
        EXPECT_TRUE(admitted.has_value());
        EXPECT_EQ(gate->active(), 1u);
      } else {
        ASSERT_FALSE(admitted.has_value());
        expect_error(admitted.error(), c.admit_kind, c.admit_text);
        EXPECT_EQ(gate->active(), 0u);
      }
    }
    // closed is declared after in, so it is destroyed first, and its unpublished drop restores the
    // fallback.
    auto closed = close_schema_gate(gate);
    if (c.close_text == nullptr) {
      ASSERT_TRUE(closed.has_value());
      EXPECT_EQ(closed->fallback(), c.state);
      EXPECT_EQ(gate->state(), SchemaGateState::MigrationInProgress);
    } else {
      ASSERT_FALSE(closed.has_value());
      expect_error(closed.error(), c.close_kind, c.close_text);
      EXPECT_EQ(gate->state(), c.state);
    }
  }
}

TEST(SchemaGate, AdmissionsBeforeTheCloseKeepRunningAndTheBlockingWaitEndsWithTheLast) {
  platform::testing::Watchdog watchdog(60s, "the schema gate quiesce wait");
  SharedSchemaGate gate = SchemaGate::create();
  auto running_a = admit(gate);
  auto running_b = admit(gate);
  ASSERT_TRUE(running_a && running_b);
  // Closing does not wait: both earlier admissions stay counted, and only new ones are refused.
  auto closed = close_schema_gate(gate);
  ASSERT_TRUE(closed);
  EXPECT_EQ(gate->active(), 2u);

  auto late = enter_schema_gate(gate);
  ASSERT_FALSE(late);
  expect_error(late.error(), ErrorKind::Busy, "an application-schema migration is in progress");

  std::atomic<bool> returned{false};
  // The thread blocks on the gate's condition variable until the count reaches 0.
  std::thread waiter([&] {
    wait_schema_quiesce(*gate);
    returned = true;
  });
  running_a.reset();
  // One admission is still running: the waiter must still be waiting. (A short look only
  // catches a wrong early return; it cannot make a correct run fail.)
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(returned.load());
  // This release takes the count from 1 to 0, and release_one's notify_all wakes the waiter so
  // join can return.
  running_b.reset();
  waiter.join();
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(gate->active(), 0u);
  // The count is 0, so publishing succeeds and the guard is marked published.
  EXPECT_TRUE(reopen_schema_gate(std::move(*closed)).has_value());
  EXPECT_EQ(gate->state(), SchemaGateState::Open);
}

TEST(SchemaGate, TaskWaitRegistersBeforeLookingAndIsSignalledByTheLastRelease) {
  SharedSchemaGate gate = SchemaGate::create();
  auto running = admit(gate);
  ASSERT_TRUE(running);
  WaitSchemaQuiesced wait = wait_schema_quiesced(gate);
  platform::Waiter waiter;
  // poll arms the watch, then reads a count of 1, so it returns nullopt.
  EXPECT_FALSE(wait.poll(waiter).has_value());
  // Released after the look: the registration made before it still wakes the waiter, so this
  // wait returns at once instead of sleeping forever.
  std::thread releaser([&] { running.reset(); });
  // The join finishes the release before wait() is called, so the wait can return only through the
  // watch armed by the first poll.
  releaser.join();
  waiter.wait();
  // The second poll arms the watch again and now reads 0.
  EXPECT_TRUE(wait.poll(waiter).has_value());
  wait.unwatch();
}

TEST(SchemaGate, TaskWaitLosesToAnInterruption) {
  SharedSchemaGate gate = SchemaGate::create();
  auto running = admit(gate);
  ASSERT_TRUE(running);
  WaitSchemaQuiesced wait = wait_schema_quiesced(gate);
  platform::SleepUntil soon(platform::Clock::now() + 5ms);
  // With one admission still running, the step is never ready, so the 5 ms sleep wins the race.
  auto outcome = platform::race(wait, soon);
  EXPECT_FALSE(outcome.step_won());
  // A quiesced gate wins over an interruption that is ready at the same moment.
  running.reset();
  platform::SleepUntil now(platform::Clock::now());
  EXPECT_TRUE(platform::race(wait, now).step_won());
}

// Each round admits one operation, hands its release to another thread and waits for the
// quiesce at once, so the release races the waiter's registration, its look and its sleep.
TEST(SchemaGate, NoWakeUpIsLostWhenReleasesRaceTheWaiters) {
  // Half the rounds use the task wait and half the blocking wait, so both paths meet the race.
  constexpr int kRounds = 10'000;
  platform::testing::Watchdog watchdog(120s, "the schema gate release race");
  SharedSchemaGate gate = SchemaGate::create();

  // One releaser thread for all rounds, fed through a slot.
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<SchemaOperationGuard> slot;
  bool stop = false;
  // The thread exits only when stop is set and the slot is empty, so every guard handed over is
  // released before the join.
  std::thread releaser([&] {
    for (;;) {
      std::optional<SchemaOperationGuard> guard;
      {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return slot.has_value() || stop; });
        if (stop && !slot) return;
        // Moving from an optional leaves it engaged with an empty guard, so the reset is needed or
        // the wait predicate would pass again at once.
        guard = std::move(slot);
        slot.reset();
      }
      // The release runs outside the test's mutex, so the gate's wake-up cannot block on the
      // handover lock.
      guard.reset();
    }
  });
  auto hand_over = [&](SchemaOperationGuard guard) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      slot.emplace(std::move(guard));
    }
    cv.notify_one();
  };

  for (int round = 0; round < kRounds; ++round) {
    auto guard = admit(gate);
    ASSERT_TRUE(guard);
    hand_over(std::move(*guard));
    if (round % 2 == 0) {
      platform::block_on(wait_schema_quiesced(gate));
    } else {
      wait_schema_quiesce(*gate);
    }
    // After either wait returns, the count must already be 0; a lost wake-up shows up as a hang
    // caught by the watchdog.
    ASSERT_EQ(gate->active(), 0u);
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    // stop is set under the mutex so that the releaser's predicate sees it when it is notified.
    stop = true;
  }
  cv.notify_one();
  releaser.join();
}

TEST(SchemaGate, ReleaseWakesBlockingAndTaskWaitersTogether) {
  platform::testing::Watchdog watchdog(60s, "the schema gate wake-up of all waiters");
  SharedSchemaGate gate = SchemaGate::create();
  auto running = admit(gate);
  ASSERT_TRUE(running);
  std::vector<std::thread> waiters;
  std::atomic<int> woken{0};
  // Two threads use the blocking wait and two the task wait. A thread that starts after the
  // release reads 0 at once, so all four return either way.
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] {
      if (i % 2 == 0) {
        wait_schema_quiesce(*gate);
      } else {
        platform::block_on(wait_schema_quiesced(gate));
      }
      ++woken;
    });
  }
  running.reset();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 4);
}

TEST(SchemaGate, UnpublishedMigrationGuardRestoresItsFallbackOnlyWhileMigrating) {
  struct Case {
    const char* name;
    SchemaGateState from;
    bool resume_on_failure;
    bool fail_meanwhile;
    SchemaGateState after_drop;
  };
  const Case cases[] = {
      {"closed from Open", SchemaGateState::Open, false, false, SchemaGateState::Open},
      {"closed from ResumeRequired", SchemaGateState::ResumeRequired, false, false, SchemaGateState::ResumeRequired},
      {"journaled before failing", SchemaGateState::Open, true, false, SchemaGateState::ResumeRequired},
      {"integrity failed meanwhile", SchemaGateState::Open, true, true, SchemaGateState::IntegrityFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The temporary GateInState is destroyed here; for these starting states it holds no guard,
    // and gate keeps the gate alive.
    SharedSchemaGate gate = gate_in(c.from).gate;
    {
      auto guard = close_schema_gate(gate);
      ASSERT_TRUE(guard);
      if (c.resume_on_failure) guard->require_resume_on_failure();
      // Once the state is IntegrityFailed it is no longer MigrationInProgress, so the drop below
      // leaves it failed instead of restoring the fallback.
      if (c.fail_meanwhile) mark_schema_gate_failed(*gate);
      release_schema_migration_guard(std::move(*guard));
      EXPECT_EQ(gate->state(), c.after_drop);
    }  // the moved-from guard changes nothing
    EXPECT_EQ(gate->state(), c.after_drop);
  }
}

TEST(SchemaGate, PublishedGuardLeavesTheGateOpenAndAReopenFailureFallsBack) {
  SharedSchemaGate gate = SchemaGate::create();
  {
    auto guard = close_schema_gate(gate);
    ASSERT_TRUE(guard);
    // Publishing sets published_, so the guard dropped inside reopen_schema_gate changes nothing
    // and the gate stays Open.
    ASSERT_TRUE(reopen_schema_gate(std::move(*guard)));
    EXPECT_EQ(gate->state(), SchemaGateState::Open);
  }
  EXPECT_EQ(gate->state(), SchemaGateState::Open);

  // Reopening over a running admission fails and the drop puts the fallback back.
  auto running = admit(gate);
  // The close succeeds even though an admission is running, and it takes Open as its fallback.
  auto guard = close_schema_gate(gate);
  ASSERT_TRUE(running && guard);
  guard->require_resume_on_failure();
  // The running admission makes the reopen fail; the guard is dropped unpublished, so the state
  // becomes the ResumeRequired fallback, while the admission is left counted at 1.
  auto reopened = reopen_schema_gate(std::move(*guard));
  ASSERT_FALSE(reopened);
  expect_error(reopened.error(), ErrorKind::Internal,
               "application-schema migration was published before operations quiesced");
  EXPECT_EQ(gate->state(), SchemaGateState::ResumeRequired);
  EXPECT_EQ(gate->active(), 1u);

  // A guard whose gate was reopened behind its back.
  auto again = close_schema_gate(gate);
  ASSERT_TRUE(again);
  SchemaGateTestAccess::set_state(*gate, SchemaGateState::Open);
  // Finding the state Open, the reopen reports lost ownership; the dropped guard sees no
  // MigrationInProgress and leaves the state Open.
  auto lost = reopen_schema_gate(std::move(*again));
  ASSERT_FALSE(lost);
  expect_error(lost.error(), ErrorKind::Internal, "application-schema migration guard lost exclusive ownership");
  EXPECT_EQ(gate->state(), SchemaGateState::Open);
}

TEST(SchemaGate, IntegrityFailureSticks) {
  SharedSchemaGate gate = SchemaGate::create();
  auto guard = close_schema_gate(gate);
  ASSERT_TRUE(guard);
  mark_schema_gate_failed(*gate);
  // The state is IntegrityFailed, so the reopen reports DataCorruption, and the unpublished drop
  // leaves the failure in place.
  auto reopened = reopen_schema_gate(std::move(*guard));
  ASSERT_FALSE(reopened);
  expect_error(reopened.error(), ErrorKind::DataCorruption, "database integrity verification failed");
  EXPECT_EQ(gate->state(), SchemaGateState::IntegrityFailed);

  auto admitted = enter_schema_gate(gate);
  ASSERT_FALSE(admitted);
  expect_error(admitted.error(), ErrorKind::DataCorruption, "database integrity verification failed");
  auto closed = enter_schema_migration_with_retry(gate);  // not retried: refused at once
  ASSERT_FALSE(closed);
  expect_error(closed.error(), ErrorKind::DataCorruption, "database integrity verification failed");
  // Marking a gate that has already failed is harmless: the state simply stays IntegrityFailed.
  mark_schema_gate_failed(*gate);
  EXPECT_EQ(gate->state(), SchemaGateState::IntegrityFailed);
}

TEST(SchemaGate, RetriedCloseWaitsForTheOtherMigrationAndGivesUpAfterItsLimit) {
  platform::testing::Watchdog watchdog(60s, "the schema gate retried close");
  SharedSchemaGate gate = SchemaGate::create();
  {
    auto first = close_schema_gate(gate);
    ASSERT_TRUE(first);
    // The finisher publishes the first migration after 30 ms. Until then, each retry gets Busy and
    // sleeps 1 ms, and the first attempt after that closes from Open.
    std::thread finisher([&] {
      std::this_thread::sleep_for(30ms);
      (void)reopen_schema_gate(std::move(*first));
    });
    auto second = enter_schema_migration_with_retry(gate);
    finisher.join();
    ASSERT_TRUE(second.has_value()) << second.error().diagnostic();
    // second is dropped unpublished at the end of this block, so its Open fallback is restored.
    EXPECT_EQ(second->fallback(), SchemaGateState::Open);
  }
  EXPECT_EQ(gate->state(), SchemaGateState::Open);

  // With a limit of 0 whole seconds the retry gives up once one whole second has passed.
  auto holder = close_schema_gate(gate);
  ASSERT_TRUE(holder);
  const auto start = std::chrono::steady_clock::now();
  // elapsed is truncated to whole seconds: at 999 ms it is 0 s, which is not above the 0 s limit,
  // so the loop keeps retrying; from 1000 ms it is 1 s, and the Busy refusal is returned.
  auto refused = close_schema_gate_with_retry(gate, 0s);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(refused);
  expect_error(refused.error(), ErrorKind::Busy, "an application-schema migration is already in progress");
  EXPECT_GE(elapsed, 1s);
  // The upper bound only allows for slow scheduling; the real return comes soon after 1 s.
  EXPECT_LT(elapsed, 10s);
}

}  // namespace
}  // namespace velkoro::storage
