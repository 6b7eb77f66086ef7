/*
 * Tests read_session_status on databases opened in a temporary directory. They cover the default
 * values, a configuration without a request timeout, refusals while a migration holds the schema
 * gate or after the session is closed, and a wait on a held session lock that ends at the request
 * timeout. Some tests also check that no operation stays active afterwards.
 */
#include "embedded/status.h"

#include <gtest/gtest.h>

#include "embedded/engine_test_fixture.h"
#include "embedded/session.h"
#include "storage/coordination/root_coordination.h"

namespace velkoro::embedded {
namespace {

using testing::expect_error;
using testing::open_ok;
using testing::RuntimeScope;
using testing::TempDir;

TEST(SessionStatus, ReportsTheConfigurationFixedAtOpen) {
  RuntimeScope runtime;
  TempDir dir;
  EmbeddedDatabase database = open_ok(dir.sub("db"));
  EmbeddedSession session = open_session(database);
  Result<SessionStatus> status = read_session_status(session);
  ASSERT_TRUE(status) << status.error().diagnostic();
  // These values also fit the custom case below: the blocking workers equal shards times
  // connections per shard (4×4=16 here, 2×3=6 there).
  const SessionStatus expected{
      .shards = 4,
      .max_blocking_workers = 16,
      .connections_per_shard = 4,
      .queue_capacity_per_shard = 32,
      .max_result_rows = 10000,
      .max_result_bytes = 16777216,
      .max_prepared_statements = 128,
      .max_portals = 128,
      .max_retained_bound_value_bytes = 16777216,
      .request_timeout = core::Duration::from_millis(30000),
      .shutdown_grace = core::Duration::from_millis(30000),
  };
  EXPECT_EQ(*status, expected);
  // A second call must equal the first, because the values are fixed at open.
  EXPECT_EQ(read_session_status(session), expected);
  EXPECT_EQ(database.engine->lifecycle->active_operations(), 0u);
  testing::close_ok(database);
}

TEST(SessionStatus, WithoutARequestTimeoutReportsNone) {
  RuntimeScope runtime;
  TempDir dir;
  core::EngineConfig config = *core::set_request_timeout(*core::new_engine_config(3, 7), std::nullopt);
  EmbeddedDatabase database = open_ok(dir.sub("db"), 2, config);
  Result<SessionStatus> status = read_session_status(open_session(database));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->shards, 2u);
  EXPECT_EQ(status->max_blocking_workers, 6u);
  EXPECT_EQ(status->connections_per_shard, 3u);
  EXPECT_EQ(status->queue_capacity_per_shard, 7u);
  EXPECT_EQ(status->request_timeout, std::nullopt);
  testing::close_ok(database);
}

TEST(SessionStatus, RefusesAtOnceWhileAMigrationHoldsTheGateAndOnAClosedSession) {
  RuntimeScope runtime;
  TempDir dir;
  EmbeddedDatabase database = open_ok(dir.sub("db"));
  EmbeddedSession session = open_session(database);
  {
    // The hold lives only in this block, so the gate reopens before the next call, which then
    // succeeds.
    auto hold = storage::enter_schema_migration(*database.engine->storage_root);
    ASSERT_TRUE(hold);
    expect_error(read_session_status(session), ErrorKind::Busy, "an application-schema migration is in progress");
  }
  EXPECT_TRUE(read_session_status(session));
  close_session(session);
  // After close_session the schema gate still admits the call, and the session lock gives the
  // refusal.
  expect_error(read_session_status(session), ErrorKind::FailedPrecondition, "the session is closed");
  EXPECT_EQ(database.engine->lifecycle->active_operations(), 0u);
  testing::close_ok(database);
}

TEST(SessionStatus, WaitsForTheSessionLockUntilTheRequestTimeout) {
  RuntimeScope runtime;
  TempDir dir;
  core::EngineConfig config =
      *core::set_request_timeout(testing::default_config(), core::Duration::from_millis(100));
  EmbeddedDatabase database = open_ok(dir.sub("db"), 4, config);
  EmbeddedSession session = open_session(database);
  // The test holds the session's own lock, so the status read waits until its 100 ms request
  // timeout and fails with DeadlineExceeded. Once the lock is released, the read succeeds.
  SessionLock held = platform::block_on(session.session->state->lock());
  expect_error(read_session_status(session), ErrorKind::DeadlineExceeded, "the request deadline elapsed");
  held.release();
  EXPECT_TRUE(read_session_status(session));
  testing::close_ok(database);
}

}  // namespace
}  // namespace velkoro::embedded
