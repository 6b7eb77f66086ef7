/*
 * Tests close_database on real temporary databases. The Operation helper holds an admitted
 * operation on its own thread, which ends either when the test releases it or when the engine
 * interrupts it. Together the tests cover an idle close, waiting within the grace, forcing after
 * one grace, timing out after two, concurrent closes, and draining without a close.
 */
#include "embedded/close.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "core/worker.h"
#include "embedded/engine_test_fixture.h"
#include "embedded/session.h"
#include "embedded/status.h"
#include "platform/runtime/race.h"

namespace velkoro::embedded {

using core::CloseOutcome;
namespace {

using testing::expect_error;
using testing::open_ok;
using testing::RuntimeScope;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

// Kept short so the forced and timed-out tests end after about one or two graces. They check
// elapsed time against kGrace and 2 × kGrace.
constexpr auto kGrace = std::chrono::milliseconds(200);

core::EngineConfig config_with_grace(std::chrono::milliseconds grace) {
  return *core::set_shutdown_grace(testing::default_config(), core::Duration::from_millis(grace.count()));
}

// An operation admitted on the engine that runs on its own thread until `ends` says so.
class Operation {
 public:
  enum class Ends { WhenReleased, WhenCancelled };

  // Admits the operation on the calling thread before the thread starts, so the engine counts it
  // as active from the constructor on.
  Operation(const Engine& engine, Ends ends) {
    Result<core::OperationContext> context =
        core::begin_operation(admission_sources(engine), core::new_request_options());
    EXPECT_TRUE(context);
    thread_ = std::thread([this, ends, context = std::move(*context)]() mutable {
      // The never-ending step loses only to an interruption, so this thread ends only on
      // cancellation and records why. The WhenReleased branch ignores cancellation and waits only
      // for release().
      if (ends == Ends::WhenCancelled) {
        platform::NeverStep never;
        core::WaitInterrupt interrupt = core::wait_interrupt(context);
        interrupted_ = core::race_interrupt(never, interrupt).interrupt;
      } else {
        release_.get_future().wait();
      }
      // Leaving the scope gives the lease back.
    });
  }
  // release() ends a WhenReleased thread. A WhenCancelled thread is not woken by it, so joining
  // here waits until the engine has interrupted that thread.
  ~Operation() {
    release();
    join();
  }
  void release() {
    // The flag keeps the promise from being set twice, which would throw.
    if (!released_) release_.set_value();
    released_ = true;
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  // Set only on the WhenCancelled path, and to be read only after join().
  std::optional<core::InterruptReason> interrupted_;

 private:
  std::promise<void> release_;
  bool released_ = false;
  std::thread thread_;
};

TEST(CloseDatabase, IdleCloseIsGracefulAndARepeatReturnsTheRecordedOutcome) {
  RuntimeScope runtime;
  TempDir dir;
  EmbeddedDatabase database = open_ok(dir.sub("db"));
  EmbeddedSession session = open_session(database);
  ASSERT_TRUE(set_session_routing_key(session, "k"));
  const auto start = Clock::now();
  EXPECT_EQ(close_database(database), CloseOutcome::Graceful);
  // Bounds the idle close well below the waits used elsewhere: with nothing active, the drain ends
  // at once.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(database_state(database), EngineState::Stopped);
  EXPECT_EQ(session_database_state(session), EngineState::Stopped);
  EXPECT_EQ(close_database(database), CloseOutcome::Graceful);
  expect_error(read_session_status(session), ErrorKind::ShuttingDown,
               "the engine is draining and no longer accepts operations");
  // The session operations go on working on a closed database.
  EXPECT_EQ(get_routing_key(session), "k");
  EXPECT_TRUE(clear_session_routing_key(session));
  EXPECT_FALSE(get_session_state(session));
  // After the close, every shard pool's idle list is empty.
  for (const auto& pool : database.engine->shard_pools) {
    auto idle = storage::lock_idle_connections(*pool);
    ASSERT_TRUE(idle);
    EXPECT_TRUE((*idle)->empty());
  }
}

TEST(CloseDatabase, WaitsForAnOperationThatEndsWithinTheGrace) {
  RuntimeScope runtime;
  TempDir dir;
  // A 20-second grace lets the close wait for the operation without ever reaching the forced path.
  EmbeddedDatabase database = open_ok(dir.sub("db"), 4, config_with_grace(std::chrono::seconds(20)));
  Operation operation(*database.engine, Operation::Ends::WhenReleased);
  std::future<Result<CloseOutcome>> closing = std::async(std::launch::async, [&] {
    platform::Runtime::EnterGuard enter = runtime.runtime().enter();
    return close_database(database);
  });
  // After 100 ms the close is still blocked, and the engine is draining.
  EXPECT_EQ(closing.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_EQ(database_state(database), EngineState::Draining);
  operation.release();
  ASSERT_EQ(closing.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  EXPECT_EQ(closing.get(), CloseOutcome::Graceful);
  // A drain within the grace never touches the shutdown token.
  EXPECT_FALSE(database.engine->shutdown_token->cancelled());
}

TEST(CloseDatabase, CancelsAnOperationThatOutlivesTheGraceAndReportsForced) {
  RuntimeScope runtime;
  TempDir dir;
  EmbeddedDatabase database = open_ok(dir.sub("db"), 4, config_with_grace(kGrace));
  Operation operation(*database.engine, Operation::Ends::WhenCancelled);
  const auto start = Clock::now();
  EXPECT_EQ(close_database(database), CloseOutcome::Forced);
  // At least one grace passed before the cancellation that forced the close.
  EXPECT_GE(Clock::now() - start, kGrace);
  EXPECT_TRUE(database.engine->shutdown_token->cancelled());
  EXPECT_EQ(database_state(database), EngineState::Stopped);
  operation.join();
  EXPECT_EQ(operation.interrupted_, core::InterruptReason::Cancelled);
}

TEST(CloseDatabase, TimesOutAfterTwoGracesAndALaterCloseReportsForced) {
  RuntimeScope runtime;
  TempDir dir;
  EmbeddedDatabase database = open_ok(dir.sub("db"), 4, config_with_grace(kGrace));
  {
    // The operation ignores cancellation, so both graces run out while it is still active.
    Operation stubborn(*database.engine, Operation::Ends::WhenReleased);
    const auto start = Clock::now();
    expect_error(close_database(database), ErrorKind::DeadlineExceeded,
                 "engine shutdown timed out while cancelled operations were cleaning up");
    EXPECT_GE(Clock::now() - start, 2 * kGrace);
    EXPECT_EQ(database_state(database), EngineState::Draining);
    // No outcome is recorded yet, while the forced mark set before cancelling stays.
    EXPECT_EQ(core::close_outcome(*database.engine->lifecycle), std::nullopt);
    EXPECT_TRUE(core::was_forced(*database.engine->lifecycle));
    // Still running: a second close times out again rather than report a stopped engine.
    expect_error(close_database(database), ErrorKind::DeadlineExceeded,
                 "engine shutdown timed out while cancelled operations were cleaning up");
    EXPECT_EQ(database_state(database), EngineState::Draining);
  }
  // Leaving the scope released and joined the operation. This close drains at once and reports
  // Forced, taken from the earlier mark.
  EXPECT_EQ(close_database(database), CloseOutcome::Forced);
  EXPECT_EQ(database_state(database), EngineState::Stopped);
  EXPECT_EQ(close_database(database), CloseOutcome::Forced);
}

TEST(CloseDatabase, ConcurrentClosesReturnTheSameOutcome) {
  RuntimeScope runtime;
  TempDir dir;
  EmbeddedDatabase database = open_ok(dir.sub("db"), 4, config_with_grace(kGrace));
  Operation operation(*database.engine, Operation::Ends::WhenCancelled);
  auto close_on_thread = [&] {
    platform::Runtime::EnterGuard enter = runtime.runtime().enter();
    return close_database(database);
  };
  // The two closes run one after the other on the close lock. Whichever runs second returns the
  // Forced outcome the first recorded.
  std::future<Result<CloseOutcome>> first = std::async(std::launch::async, close_on_thread);
  std::future<Result<CloseOutcome>> second = std::async(std::launch::async, close_on_thread);
  ASSERT_EQ(first.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  ASSERT_EQ(second.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  EXPECT_EQ(first.get(), CloseOutcome::Forced);
  EXPECT_EQ(second.get(), CloseOutcome::Forced);
}

TEST(CloseDatabase, DrainingWithoutCloseRefusesNewOperationsOnly) {
  RuntimeScope runtime;
  TempDir dir;
  EmbeddedDatabase database = open_ok(dir.sub("db"));
  EmbeddedSession session = open_session(database);
  begin_database_draining(database);
  EXPECT_EQ(session_database_state(session), EngineState::Draining);
  expect_error(read_session_status(session), ErrorKind::ShuttingDown,
               "the engine is draining and no longer accepts operations");
  EXPECT_EQ(core::close_outcome(*database.engine->lifecycle), std::nullopt);
  // With nothing running, a close after draining alone ends Graceful.
  EXPECT_EQ(close_database(database), CloseOutcome::Graceful);
}

}  // namespace
}  // namespace velkoro::embedded
