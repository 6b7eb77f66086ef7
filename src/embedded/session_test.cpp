/*
 * Tests the session operations and lock_session against an engine that has no shards and no
 * storage. The tests cover id numbering across engines, routing-key changes, what closing refuses
 * and clears, and how a lock wait ends. They also cover the lock's reach: only operations of the
 * same session wait on it, and it keeps working while the engine drains. Some tests take the
 * session lock directly with block_on, either to inspect or fill the registry or to keep a session
 * busy.
 */
#include "embedded/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "core/control.h"
#include "core/lifecycle.h"
#include "embedded/engine.h"
#include "embedded/engine_test_fixture.h"

namespace velkoro::embedded {
namespace {

using testing::expect_error;

// An engine without storage: sessions only read its id, its configuration and its lifecycle.
EmbeddedDatabase bare_database() {
  // An empty shard_pools list and a null storage_root are enough, since nothing here touches
  // storage. Each call takes the next engine id, so two calls in a row differ by one.
  auto engine = std::make_shared<Engine>(Engine{
      .shard_pools = {},
      .engine_config = testing::default_config(),
      .storage_root = nullptr,
      .blocking_pool = core::new_blocking_pool(4),
      .lifecycle = core::EngineLifecycle::create(),
      .shutdown_token = core::new_cancellation_token(),
      .close_lock = platform::AsyncMutex<>::create(),
      .engine_id = next_engine_id(),
  });
  return EmbeddedDatabase{.path = "bare", .engine = std::move(engine)};
}

// Begins an operation on the engine, optionally with request options such as a timeout, and fails
// the test if admission is refused.
core::OperationContext begin(const Engine& engine, core::RequestOptions options = core::new_request_options()) {
  Result<core::OperationContext> context = core::begin_operation(admission_sources(engine), std::move(options));
  EXPECT_TRUE(context);
  return std::move(*context);
}

// fetch_add returns the value before the increment, so a fresh counter yields 1, 2, 3.
TEST(IdCounter, StartsAtOneAndNeverRepeats) {
  IdCounter counter;
  EXPECT_EQ(counter.next(), 1u);
  EXPECT_EQ(counter.next(), 2u);
  EXPECT_EQ(counter.next(), 3u);
}

// The sessions come from first, second, then first again, yet their ids are consecutive. The
// counter is shared by every engine, while each session keeps its own engine's id.
TEST(Session, IdsIncreaseAcrossDatabasesAndCarryTheirEngine) {
  EmbeddedDatabase first = bare_database();
  EmbeddedDatabase second = bare_database();
  EXPECT_EQ(second.engine->engine_id, first.engine->engine_id + 1);
  EmbeddedSession a = open_session(first);
  EmbeddedSession b = open_session(second);
  EmbeddedSession c = open_session(first);
  EXPECT_EQ(b.session->id, a.session->id + 1);
  EXPECT_EQ(c.session->id, b.session->id + 1);
  EXPECT_EQ(a.session->engine_id, first.engine->engine_id);
  EXPECT_EQ(b.session->engine_id, second.engine->engine_id);
  EXPECT_EQ(a.path, "bare");
  EXPECT_EQ(a.engine, first.engine);
  // The lock is taken directly to read the registry, which holds the id and limits new_session
  // gave it and both counters at 1.
  SessionLock lock = platform::block_on(a.session->state->lock());
  EXPECT_EQ(lock->statements.session_id, a.session->id);
  EXPECT_EQ(lock->statements.limits, first.engine->engine_config.session_limits());
  EXPECT_EQ(lock->statements.next_statement_id, 1u);
  EXPECT_EQ(lock->statements.next_portal_id, 1u);
}

TEST(Session, RoutingKeyIsSetReplacedAndCleared) {
  EmbeddedDatabase database = bare_database();
  EmbeddedSession session = open_session(database);
  EXPECT_EQ(get_routing_key(session), std::nullopt);
  EXPECT_FALSE(get_session_state(session));
  ASSERT_TRUE(set_session_routing_key(session, "a"));
  EXPECT_EQ(get_routing_key(session), "a");
  // An empty key is a value of its own, returned as "" rather than as none.
  ASSERT_TRUE(set_session_routing_key(session, ""));
  EXPECT_EQ(get_routing_key(session), "");
  ASSERT_TRUE(clear_session_routing_key(session));
  EXPECT_EQ(get_routing_key(session), std::nullopt);
  // Clearing when there is no key still succeeds.
  EXPECT_TRUE(clear_session_routing_key(session));
}

TEST(Session, ClosedSessionRefusesChangesAndStatementsButClosesAgain) {
  EmbeddedDatabase database = bare_database();
  EmbeddedSession session = open_session(database);
  ASSERT_TRUE(set_session_routing_key(session, "k"));
  {
    // The registry is filled by hand, since no operation fills it, so the test can observe close
    // clearing it.
    SessionLock lock = platform::block_on(session.session->state->lock());
    lock->statements.prepared_statements.emplace(1, "SELECT 1");
    lock->statements.retained_bound_value_bytes = 8;
  }
  close_session(session);
  EXPECT_TRUE(get_session_state(session));
  EXPECT_EQ(get_routing_key(session), std::nullopt);
  expect_error(set_session_routing_key(session, "x"), ErrorKind::FailedPrecondition, "the session is closed");
  expect_error(clear_session_routing_key(session), ErrorKind::FailedPrecondition, "the session is closed");
  {
    SessionLock lock = platform::block_on(session.session->state->lock());
    EXPECT_TRUE(lock->statements.prepared_statements.empty());
    EXPECT_EQ(lock->statements.retained_bound_value_bytes, 0u);
    EXPECT_EQ(require_routing_key(*lock).error().diagnostic(), "the session has no routing key");
  }
  core::OperationContext context = begin(*database.engine);
  // The lock is won and then refused because the session is closed. The check on the next line
  // shows the guard was released.
  expect_error(lock_session(context, *database.engine, *session.session), ErrorKind::FailedPrecondition,
               "the session is closed");
  EXPECT_FALSE(session.session->state->is_locked());
  // Closing an already closed session succeeds and leaves it closed.
  close_session(session);
  EXPECT_TRUE(get_session_state(session));
}

TEST(Session, LockRefusesASessionOfAnotherEngineWithoutWaiting) {
  EmbeddedDatabase mine = bare_database();
  EmbeddedDatabase other = bare_database();
  EmbeddedSession session = open_session(mine);
  // The lock is held, so lock_session would hang if it waited. It can return only because the
  // engine check comes first.
  SessionLock held = platform::block_on(session.session->state->lock());  // a wait would hang
  core::OperationContext context = begin(*other.engine);
  expect_error(lock_session(context, *other.engine, *session.session), ErrorKind::FailedPrecondition,
               "the session belongs to a different engine");
}

TEST(Session, LockWaitEndsAtTheDeadlineAndHoldsNothing) {
  EmbeddedDatabase database = bare_database();
  EmbeddedSession session = open_session(database);
  core::OperationContext first = begin(*database.engine);
  Result<SessionLock> held = lock_session(first, *database.engine, *session.session);
  ASSERT_TRUE(held);

  // With a 50 ms timeout the deadline wins the race against the held lock. The control records
  // Deadline as its reason.
  Result<core::RequestOptions> timed = core::with_timeout(core::new_request_options(), core::Duration::from_millis(50));
  ASSERT_TRUE(timed);
  core::OperationContext second = begin(*database.engine, std::move(*timed));
  expect_error(lock_session(second, *database.engine, *session.session), ErrorKind::DeadlineExceeded,
               "the request deadline elapsed");
  EXPECT_EQ(second.control->interrupt_reason(), core::InterruptReason::Deadline);

  // Once the first holder releases, a new operation takes the lock at once, so the timed-out wait
  // left nothing held.
  held->release();
  core::OperationContext third = begin(*database.engine);
  EXPECT_TRUE(lock_session(third, *database.engine, *session.session));
}

TEST(Session, SessionOperationsWaitForAStatementOfTheSameSessionOnly) {
  EmbeddedDatabase database = bare_database();
  EmbeddedSession busy = open_session(database);
  EmbeddedSession other = open_session(database);
  core::OperationContext context = begin(*database.engine);
  Result<SessionLock> held = lock_session(context, *database.engine, *busy.session);
  ASSERT_TRUE(held);

  std::atomic<bool> answered{false};
  // get_session_state blocks on busy's lock while the statement lock is held.
  std::future<bool> state = std::async(std::launch::async, [&] {
    bool closed = get_session_state(busy);
    answered = true;
    return closed;
  });
  // Another session never waits for this one.
  ASSERT_TRUE(set_session_routing_key(other, "free"));
  EXPECT_EQ(get_routing_key(other), "free");
  EXPECT_FALSE(answered.load());
  held->release();
  // The release lets the pending call finish. It reports false because busy was never closed.
  ASSERT_EQ(state.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "session state never answered";
  EXPECT_FALSE(state.get());
}

TEST(Session, SessionOperationsKeepWorkingOnADrainingEngine) {
  EmbeddedDatabase database = bare_database();
  EmbeddedSession session = open_session(database);
  // Session operations take no lifecycle lease, so a draining engine does not refuse them.
  core::begin_draining(*database.engine->lifecycle);
  EXPECT_EQ(session_database_state(session), EngineState::Draining);
  EXPECT_EQ(database_state(database), EngineState::Draining);
  EXPECT_TRUE(set_session_routing_key(session, "k"));
  EXPECT_EQ(get_routing_key(session), "k");
  close_session(session);
  EXPECT_TRUE(get_session_state(session));
}

}  // namespace
}  // namespace velkoro::embedded
