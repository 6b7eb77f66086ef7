// Execute on real data directories: routing by the session key while the catalog holds no
// table, the refusals before any shard is touched (transaction statements and named placeholders
// too, though the text is not parsed), and the interruption of a running statement (the call
// returns only once the statement has stopped and everything it took is back).
#include "embedded/execute.h"

#include <gtest/gtest.h>

#include "core/routing.h"
#include "embedded/logical_query.h"
#include "embedded/operation_test_fixture.h"
#include "embedded/query.h"

namespace velkoro::embedded {
namespace {

using testing::eventually;
using testing::expect_error;
using testing::get_within;
using testing::holdings;
using testing::Holdings;
using testing::kEndlessSelect;

// A statement that changes nothing and returns no row, so it runs on the execute road without a
// table.
constexpr const char* kQuietStatement = "WITH c(x) AS (SELECT 1) SELECT x FROM c WHERE x = 0";

class ExecuteTest : public testing::OperationTest {};

TEST_F(ExecuteTest, SessionKeyChoosesTheShardTheRoutingFunctionGives) {
  for (std::uint16_t shards : {2, 3, 7, 64}) {
    SCOPED_TRACE(shards);
    testing::TempDir dir;
    EmbeddedDatabase database = testing::open_ok(dir.path().string(), shards);
    EmbeddedSession session = open_session(database);
    const core::RoutingCatalog& routing = database.engine->storage_root->catalog->routing;
    std::vector<int> used(shards, 0);
    for (int i = 0; i < 1000; ++i) {
      const std::string key = "user-" + std::to_string(i * 7919);
      auto expected = core::route_key(routing, key);
      ASSERT_TRUE(expected);
      ASSERT_TRUE(set_session_routing_key(session, key));
      // Both roads, alternating, so the thousand keys cover both.
      if (i % 2 == 0) {
        auto executed = execute_statement(session, kQuietStatement, {}, core::new_request_options());
        ASSERT_TRUE(executed) << executed.error().diagnostic();
        EXPECT_EQ(executed->shard, *expected) << key;
        EXPECT_EQ(executed->rows_affected, 0u);
        EXPECT_FALSE(executed->generated_key);
      } else {
        auto read = run_query(session, "SELECT 1", {}, core::new_request_options());
        ASSERT_TRUE(read) << read.error().diagnostic();
        EXPECT_EQ(read->shard, *expected) << key;
      }
      ++used[*expected];
    }
    // The statement ran on the connection of that shard and of no other: with one session the
    // shards used hold an idle connection and the others none.
    for (ShardId shard = 0; shard < shards; ++shard) {
      EXPECT_EQ(testing::idle_connections(*database.engine, shard) > 0, used[shard] > 0) << "shard " << shard;
    }
    testing::close_ok(database);
  }
}

TEST_F(ExecuteTest, KeylessSessionIsRefusedWhateverTheText) {
  open(2);
  EmbeddedSession session = open_session(database());
  const Holdings before = holdings(engine());
  for (const char* text : {"SELECT 1", "this is not SQL at all", ""}) {
    SCOPED_TRACE(text);
    expect_error(execute_statement(session, text, {}, core::new_request_options()), ErrorKind::InvalidArgument,
                 "the session has no routing key");
    expect_error(run_query(session, text, {}, core::new_request_options()), ErrorKind::InvalidArgument,
                 "the session has no routing key");
  }
  EXPECT_EQ(holdings(engine()), before);
  close_session(session);
  expect_error(execute_statement(session, "SELECT 1", {}, core::new_request_options()), ErrorKind::FailedPrecondition,
               "the session is closed");
}

TEST_F(ExecuteTest, TextWithANulByteNeverReachesSqlite) {
  open(2);
  EmbeddedSession session = session_keyed("k");
  std::string text = std::string(kQuietStatement) + std::string("\0; SELECT 1", 11);
  expect_error(execute_statement(session, text, {}, core::new_request_options()), ErrorKind::InvalidQuery,
               "SQL text contains a NUL byte");
  expect_error(run_query(session, std::string("SELECT 1\0 x", 11), {}, core::new_request_options()),
               ErrorKind::InvalidQuery, "SQL text contains a NUL byte");
  // Nothing was checked out for it.
  for (ShardId shard = 0; shard < 2; ++shard) EXPECT_EQ(testing::idle_connections(engine(), shard), 0u);
}

TEST_F(ExecuteTest, ThirdRequestOnAFullShardIsBusyAtOnce) {
  open(2, *core::new_engine_config(1, 1));
  const std::string key0 = key_for_shard(0);
  EmbeddedSession first = session_keyed(key0);
  EmbeddedSession second = session_keyed(key0);
  EmbeddedSession third = session_keyed(key0);
  EmbeddedSession other = session_keyed(key_for_shard(1));
  const Holdings idle = holdings(engine());
  storage::ShardPool& pool0 = *engine().shard_pools[0];

  core::SharedToken token = core::new_cancellation_token();
  auto running = in_thread([&] { return run_query(first, kEndlessSelect, {}, testing::options_with(token)); });
  ASSERT_TRUE(eventually([&] { return pool0.connections->available_permits() == 0; }));
  auto waiting = in_thread([&] { return execute_statement(second, kQuietStatement, {}, core::new_request_options()); });
  ASSERT_TRUE(eventually([&] { return pool0.admission->available_permits() == 0; }));

  expect_error(execute_statement(third, kQuietStatement, {}, core::new_request_options()), ErrorKind::Busy,
               "shard 0 connection queue is full");
  expect_error(run_query(third, "SELECT 1", {}, core::new_request_options()), ErrorKind::Busy,
               "shard 0 connection queue is full");
  auto elsewhere = run_query(other, "SELECT 1", {}, core::new_request_options());
  ASSERT_TRUE(elsewhere) << elsewhere.error().diagnostic();
  EXPECT_EQ(elsewhere->shard, 1);

  token->cancel();
  expect_error(get_within(running, "the cancelled query"), ErrorKind::Cancelled,
               "the request was cancelled before the operation completed");
  auto queued = get_within(waiting, "the queued statement");
  ASSERT_TRUE(queued) << queued.error().diagnostic();
  EXPECT_EQ(queued->shard, 0);
  EXPECT_EQ(holdings(engine()), idle);
}

// A long statement on either road, interrupted by a token or by the request timeout: the call
// fails with the interruption's error only after the statement has stopped, a second call of the
// same session waits for it and then runs, and everything taken is back.
TEST_F(ExecuteTest, LongStatementIsInterruptedAndTheSessionWaitsForIt) {
  open(2);
  struct Case {
    const char* name;
    bool query_road;
    bool by_timeout;
  };
  for (const Case& c : {Case{"execute, token", false, false}, Case{"query, token", true, false},
                        Case{"execute, timeout", false, true}, Case{"query, timeout", true, true}}) {
    SCOPED_TRACE(c.name);
    EmbeddedSession session = session_keyed("k");
    const Holdings idle = holdings(engine());
    core::SharedToken token = core::new_cancellation_token();
    auto long_call = in_thread([&]() -> Result<ShardId> {
      core::RequestOptions options = c.by_timeout ? testing::options_with_timeout(std::chrono::milliseconds(300))
                                                  : testing::options_with(token);
      if (c.query_road) {
        auto read = run_query(session, kEndlessSelect, {}, std::move(options));
        if (!read) return std::unexpected(std::move(read.error()));
        return read->shard;
      }
      auto executed = execute_statement(session, kEndlessSelect, {}, std::move(options));
      if (!executed) return std::unexpected(std::move(executed.error()));
      return executed->shard;
    });
    // The statement runs: its connection and worker permits are taken.
    ASSERT_TRUE(eventually([&] { return holdings(engine()).worker_permits == idle.worker_permits - 1; }));
    auto second = in_thread([&] { return run_query(session, "SELECT 2", {}, core::new_request_options()); });
    // The second call holds its lease while it waits for the session lock.
    ASSERT_TRUE(eventually([&] { return engine().lifecycle->active_operations() == 2; }));
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);

    if (!c.by_timeout) token->cancel();
    Result<ShardId> interrupted = get_within(long_call, "the interrupted statement");
    if (c.by_timeout) {
      expect_error(interrupted, ErrorKind::DeadlineExceeded, "the request deadline elapsed");
    } else {
      expect_error(interrupted, ErrorKind::Cancelled, "the request was cancelled before the operation completed");
    }
    auto after = get_within(second, "the second call");
    ASSERT_TRUE(after) << after.error().diagnostic();
    ASSERT_EQ(after->result.rows.size(), 1u);
    EXPECT_EQ(after->result.rows[0][0].as_int64(), 2);
    EXPECT_EQ(holdings(engine()), idle);
    EXPECT_FALSE(session.session->state->is_locked());
  }
}

// On a database whose catalog holds no table the text goes to SQLite unparsed; what SQLite
// compiled still decides. A session keyed to shard 1 over a table made by migrate.
class UncataloguedTest : public ExecuteTest {
 protected:
  void SetUp() override {
    open(2);
    EmbeddedSession migrator = open_session(database());
    auto migrated = migrate_schema(migrator, "CREATE TABLE t (a INTEGER)", core::new_request_options());
    ASSERT_TRUE(migrated) << migrated.error().diagnostic();
    session_.emplace(session_keyed(key_for_shard(1)));
    // One idle connection on the session's shard.
    ASSERT_TRUE(execute_statement(*session_, "INSERT INTO t VALUES (0)", {}, core::new_request_options()));
    ASSERT_EQ(testing::idle_connections(engine(), 1), 1u);
  }
  std::int64_t count_rows() {
    auto read = run_query(*session_, "SELECT count(*) FROM t", {}, core::new_request_options());
    EXPECT_TRUE(read) << read.error().diagnostic();
    return read ? read->result.rows.at(0).at(0).as_int64() : -1;
  }
  std::optional<EmbeddedSession> session_;
};

// A transaction statement would run on a pooled connection that outlives the request (and is
// closed at its return for the changed state, taking the transaction with it): refused on the
// execute, query and logical roads before it runs, and the connection stays in the pool.
TEST_F(UncataloguedTest, TransactionStatementsAreRefusedAndNothingRuns) {
  const std::string dedicated = "schema and session statements require a dedicated engine operation";
  const Holdings idle = holdings(engine());
  for (const char* sql : {"BEGIN", "BEGIN IMMEDIATE", "COMMIT", "END", "ROLLBACK", "SAVEPOINT x", "RELEASE x",
                          "ROLLBACK TO x"}) {
    SCOPED_TRACE(sql);
    expect_error(execute_statement(*session_, sql, {}, core::new_request_options()), ErrorKind::Unsupported,
                 dedicated);
    expect_error(run_query(*session_, sql, {}, core::new_request_options()), ErrorKind::Unsupported, dedicated);
    expect_error(run_logical_query(*session_, sql, {}, core::new_request_options()), ErrorKind::Unsupported,
                 dedicated);
    EXPECT_EQ(holdings(engine()), idle);
    EXPECT_EQ(testing::idle_connections(engine(), 1), 1u);
  }
  // A user wrapping writes in BEGIN ... ROLLBACK is told at the first statement, not at the last.
  expect_error(execute_statement(*session_, "BEGIN", {}, core::new_request_options()), ErrorKind::Unsupported,
               dedicated);
  ASSERT_TRUE(execute_statement(*session_, "INSERT INTO t VALUES (1)", {}, core::new_request_options()));
  expect_error(execute_statement(*session_, "ROLLBACK", {}, core::new_request_options()), ErrorKind::Unsupported,
               dedicated);
  EXPECT_EQ(count_rows(), 2);
}

TEST_F(UncataloguedTest, NamedPlaceholdersAreRefusedAsTheFrontEndRefusesThem) {
  const std::string named = "statement 1 placeholder 1 uses a named SQLite parameter; only positional parameters "
                            "are supported";
  const std::vector<SqlValue> two = {SqlValue::int64(2), SqlValue::int64(3)};
  for (const char* sql : {"INSERT INTO t VALUES (:b + :a)", "INSERT INTO t VALUES (@b + @a)",
                          "INSERT INTO t VALUES ($b + $a)"}) {
    SCOPED_TRACE(sql);
    expect_error(execute_statement(*session_, sql, two, core::new_request_options()), ErrorKind::Unsupported, named);
  }
  expect_error(run_query(*session_, "SELECT :b - :a", two, core::new_request_options()), ErrorKind::Unsupported,
               named);
  EXPECT_EQ(count_rows(), 1);
  // Positional ones, numbered or not, still bind by position.
  auto numbered = execute_statement(*session_, "INSERT INTO t VALUES (?2 * 10 + ?1)", two, core::new_request_options());
  ASSERT_TRUE(numbered) << numbered.error().diagnostic();
  auto read = run_query(*session_, "SELECT max(a) FROM t WHERE a > ?", {SqlValue::int64(0)},
                        core::new_request_options());
  ASSERT_TRUE(read) << read.error().diagnostic();
  EXPECT_EQ(read->result.rows.at(0).at(0).as_int64(), 32);
}

TEST_F(ExecuteTest, CancelledBeforeStartTakesNothing) {
  open(2);
  EmbeddedSession session = session_keyed("k");
  const Holdings idle = holdings(engine());
  core::SharedToken token = core::new_cancellation_token();
  token->cancel();
  expect_error(execute_statement(session, kQuietStatement, {}, testing::options_with(token)), ErrorKind::Cancelled,
               "the request was cancelled before the operation completed");
  EXPECT_EQ(holdings(engine()), idle);
}

}  // namespace
}  // namespace velkoro::embedded
