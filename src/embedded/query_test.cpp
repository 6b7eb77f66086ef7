// Execute and query with a table in the catalog: the catalog plan chooses the shard (the
// session key plays no part), and each routing refusal comes with its kind and message before
// any shard is touched. Also the row limit of a one-shard read at its edge.
#include "embedded/query.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include <sqlite3.h>

#include "embedded/execute.h"
#include "embedded/operation_test_fixture.h"
#include "platform/sqlite/sqlite.h"

namespace velkoro::embedded {
namespace {

using testing::expect_error;
using testing::holdings;
using testing::Holdings;

class CatalogRoadTest : public testing::OperationTest {
 protected:
  // Inserts user `id` through the catalog plan and returns the shard it went to.
  ShardId insert_user(const EmbeddedSession& session, std::int64_t id) {
    auto inserted = execute_statement(session, "INSERT INTO users (id, name) VALUES (?1, ?2)",
                                      {SqlValue::int64(id), SqlValue::text("user " + std::to_string(id))},
                                      core::new_request_options());
    EXPECT_TRUE(inserted) << inserted.error().diagnostic();
    if (!inserted) return 0;
    EXPECT_EQ(inserted->rows_affected, 1u);
    return inserted->shard;
  }
};

// The ids stored in shard `shard`'s file, read without the engine.
std::vector<std::int64_t> ids_in_shard_file(const std::filesystem::path& data_dir, ShardId shard) {
  char name[16];
  std::snprintf(name, sizeof name, "%04u.sqlite", static_cast<unsigned>(shard));
  auto connection = platform::Connection::open((data_dir / "shards" / name).string(), SQLITE_OPEN_READONLY);
  EXPECT_TRUE(connection);
  std::vector<std::int64_t> ids;
  auto statement = platform::Statement::prepare(*connection, "SELECT id FROM users ORDER BY id");
  EXPECT_TRUE(statement);
  while (true) {
    auto row = statement->step();
    if (!row || !*row) break;
    ids.push_back(statement->column_int64(0));
  }
  return ids;
}

TEST_F(CatalogRoadTest, RowsGoToTheShardOfTheirKeyAndNowhereElse) {
  open_with_users(4);
  // Execute needs no session key when the catalog plans the statement.
  EmbeddedSession writer = open_session(database());
  std::map<ShardId, std::vector<std::int64_t>> expected;
  std::vector<ShardId> shard_of(40);
  for (std::int64_t id = 1; id < 40; ++id) {
    shard_of[id] = insert_user(writer, id);
    expected[shard_of[id]].push_back(id);
  }
  for (ShardId shard = 0; shard < 4; ++shard) {
    EXPECT_FALSE(expected[shard].empty()) << "shard " << shard;
    EXPECT_EQ(ids_in_shard_file(dir_.path(), shard), expected[shard]) << "shard " << shard;
  }

  // A read constrained to one id goes to that id's shard and finds its row there.
  for (std::int64_t id = 1; id < 40; ++id) {
    EmbeddedSession reader = session_keyed(key_for_shard(shard_of[id]));
    auto read = run_query(reader, "SELECT id, name FROM users WHERE id = ?1", {SqlValue::int64(id)},
                          core::new_request_options());
    ASSERT_TRUE(read) << read.error().diagnostic();
    EXPECT_EQ(read->shard, shard_of[id]);
    ASSERT_EQ(read->result.rows.size(), 1u);
    EXPECT_EQ(read->result.rows[0][0].as_int64(), id);
  }

  auto updated = execute_statement(writer, "UPDATE users SET name = 'x' WHERE id = ?1", {SqlValue::int64(7)},
                                   core::new_request_options());
  ASSERT_TRUE(updated) << updated.error().diagnostic();
  EXPECT_EQ(updated->shard, shard_of[7]);
  EXPECT_EQ(updated->rows_affected, 1u);
  auto missing = execute_statement(writer, "UPDATE users SET name = 'x' WHERE id = ?1", {SqlValue::int64(1000)},
                                   core::new_request_options());
  ASSERT_TRUE(missing) << missing.error().diagnostic();
  EXPECT_EQ(missing->rows_affected, 0u);

  // A session keyed to another shard changes nothing: the statement's own key chooses the shard
  // of a write and of a read alike.
  const ShardId other = static_cast<ShardId>((shard_of[7] + 1) % 4);
  EmbeddedSession elsewhere = session_keyed(key_for_shard(other));
  auto renamed = execute_statement(elsewhere, "UPDATE users SET name = 'y' WHERE id = 7", {}, core::new_request_options());
  ASSERT_TRUE(renamed) << renamed.error().diagnostic();
  EXPECT_EQ(renamed->shard, shard_of[7]);
  EXPECT_EQ(renamed->rows_affected, 1u);
  auto reread = run_query(elsewhere, "SELECT name FROM users WHERE id = 7", {}, core::new_request_options());
  ASSERT_TRUE(reread) << reread.error().diagnostic();
  EXPECT_EQ(reread->shard, shard_of[7]);
  ASSERT_EQ(reread->result.rows.size(), 1u);
  EXPECT_EQ(reread->result.rows[0][0].as_text(), "y");
}

TEST_F(CatalogRoadTest, RoutingRefusalsComeBeforeAnyShardIsTouched) {
  open_with_users(4);
  EmbeddedSession writer = open_session(database());
  // Two ids on different shards, for the statement that spans shards.
  std::int64_t a = 1, b = 2;
  const ShardId shard_a = insert_user(writer, a);
  while (insert_user(writer, b) == shard_a) ++b;
  // The statements below name id 1; the session's key routes elsewhere, which must not matter.
  EmbeddedSession session = session_keyed(key_for_shard(static_cast<ShardId>((shard_a + 1) % 4)));

  struct Case {
    bool query;
    std::string sql;
    ErrorKind kind;
    std::string message;
    bool keyless = false;
  };
  const std::string one_statement = "catalog-routed raw SQL must contain exactly one top-level statement";
  const std::string wrong_class = "raw statement behavior does not match the requested operation";
  const std::string dedicated = "schema and session statements require a dedicated engine operation";
  const Case cases[] = {
      {false, "SELECT 1", ErrorKind::InvalidQuery, wrong_class},
      {false, "SELECT name FROM users WHERE id = 1", ErrorKind::InvalidQuery, wrong_class},
      {false, "BEGIN", ErrorKind::Unsupported, dedicated},
      {false, "CREATE TABLE more (x INTEGER)", ErrorKind::Unsupported, dedicated},
      {false, "", ErrorKind::InvalidArgument, one_statement},
      {false, "UPDATE users SET name = 'a' WHERE id = 1; UPDATE users SET name = 'b' WHERE id = 2",
       ErrorKind::InvalidArgument, one_statement},
      {false, "INSERT INTO users (name) VALUES ('generated')", ErrorKind::Unsupported,
       "generated-key INSERT requires the experimental-vtab feature"},
      // No session key stands in for the statement's own: the planner wants one it can infer.
      {false, "UPDATE users SET name = 'all'", ErrorKind::InvalidArgument,
       "sharded write requires an inferred or explicit routing key"},
      // Keys on two shards: the planner refuses it before the raw routing check would.
      {false, "DELETE FROM users WHERE id = " + std::to_string(a) + " OR id = " + std::to_string(b),
       ErrorKind::InvalidQuery, "sharded write targets more than one physical shard", true},
      {false, "SELEC 1", ErrorKind::InvalidQuery, "SQL is not valid SQLite syntax"},
      {true, "DELETE FROM users WHERE id = 1", ErrorKind::InvalidQuery, wrong_class},
      {true, "BEGIN", ErrorKind::Unsupported, dedicated},
      {true, "SELECT 1; SELECT 2", ErrorKind::InvalidArgument, one_statement},
      {true, "SELECT name FROM users", ErrorKind::Unsupported,
       "raw sharded statement requires a finite single-shard key constraint"},
  };
  const Holdings idle = holdings(engine());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    if (c.query) {
      expect_error(run_query(session, c.sql, {}, core::new_request_options()), c.kind, c.message);
    } else {
      expect_error(execute_statement(c.keyless ? writer : session, c.sql, {}, core::new_request_options()), c.kind,
                   c.message);
    }
    EXPECT_EQ(holdings(engine()), idle);
  }
  // The query road asks for the session key before it reads the text, catalog or not.
  EmbeddedSession keyless = open_session(database());
  expect_error(run_query(keyless, "SELECT name FROM users WHERE id = 1", {}, core::new_request_options()),
               ErrorKind::InvalidArgument, "the session has no routing key");
  expect_error(run_query(keyless, "SELEC", {}, core::new_request_options()), ErrorKind::InvalidArgument,
               "the session has no routing key");
  // The execute road does not need one when the catalog plans the statement.
  auto planned = execute_statement(keyless, "UPDATE users SET name = 'k' WHERE id = ?1", {SqlValue::int64(a)},
                                   core::new_request_options());
  ASSERT_TRUE(planned) << planned.error().diagnostic();
  EXPECT_EQ(planned->shard, shard_a);
  // A read of no table goes to shard 0 whatever the key.
  EmbeddedSession elsewhere = session_keyed(key_for_shard(3));
  auto constant = run_query(elsewhere, "SELECT 1", {}, core::new_request_options());
  ASSERT_TRUE(constant) << constant.error().diagnostic();
  EXPECT_EQ(constant->shard, 0);
}

TEST_F(CatalogRoadTest, RowLimitPassesAtItsValueAndFailsOneAbove) {
  core::EngineConfig config = testing::default_config();
  config.set_result_limits(core::ResultLimits{5, 1 << 20});
  open(2, config);
  EmbeddedSession session = session_keyed("k");
  auto rows = [](int n) {
    return "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " + std::to_string(n) +
           ") SELECT x FROM c";
  };
  auto five = run_query(session, rows(5), {}, core::new_request_options());
  ASSERT_TRUE(five) << five.error().diagnostic();
  EXPECT_EQ(five->result.rows.size(), 5u);
  expect_error(run_query(session, rows(6), {}, core::new_request_options()), ErrorKind::LimitExceeded,
               "query result exceeds the configured row limit");
}

}  // namespace
}  // namespace velkoro::embedded
