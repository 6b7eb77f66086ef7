#include "storage/migration/migration_sql.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sqlite3.h>

#include "platform/testing/scratch_database_test.h"

namespace velkoro::storage {
namespace {

using platform::Connection;
using platform::Statement;

constexpr const char* kNamespaceText = "schema migration attempted to change the reserved Velkoro namespace";

// A database standing in for a shard: an application table and one reserved table with an
// autoindex (whose sql is NULL in sqlite_schema).
class MigrationSqlTest : public platform::testing::ScratchDatabaseTest {
 protected:
  const char* schema_sql() const override {
    return "CREATE TABLE velkoro_shard_metadata(singleton INTEGER PRIMARY KEY, layout_id BLOB UNIQUE);"
           "CREATE TABLE accounts(id INTEGER PRIMARY KEY, name TEXT);";
  }
  Connection& db() { return *db_; }

  void exec_ok(std::string_view sql) {
    auto done = db().exec(sql);
    ASSERT_TRUE(done) << done.error().text();
  }
  bool in_transaction() { return sqlite3_get_autocommit(db().handle()) == 0; }

  // Every row of sqlite_schema, for whole-schema comparisons.
  std::vector<std::string> schema_picture() {
    std::vector<std::string> rows;
    auto statement = Statement::prepare(db(), "SELECT type || '|' || name || '|' || tbl_name || '|' || "
                                              "coalesce(sql, '<null>') FROM sqlite_schema ORDER BY 1");
    EXPECT_TRUE(statement);
    while (true) {
      auto row = statement->step();
      EXPECT_TRUE(row);
      if (!row || !*row) break;
      rows.emplace_back(statement->column_text(0));
    }
    return rows;
  }

  // The whole guarded sequence a caller runs inside its transaction.
  Result<void> guarded_run(std::string_view sql) {
    auto before = snapshot_reserved_namespace(db());
    if (!before) return fail(std::move(before.error()));
    if (auto ran = run_migration_sql(db(), sql); !ran) return ran;
    return check_reserved_namespace(*before, db());
  }
};

TEST_F(MigrationSqlTest, SnapshotHoldsOnlyReservedObjects) {
  auto snapshot = snapshot_reserved_namespace(db());
  ASSERT_TRUE(snapshot) << snapshot.error().diagnostic();
  ASSERT_EQ(snapshot->size(), 2u);
  // ORDER BY type, name, tbl_name: the autoindex ("index") before the table.
  EXPECT_EQ((*snapshot)[0].type, "index");
  EXPECT_EQ((*snapshot)[0].tbl_name, "velkoro_shard_metadata");
  EXPECT_FALSE((*snapshot)[0].sql.has_value());
  EXPECT_EQ((*snapshot)[1].name, "velkoro_shard_metadata");
  ASSERT_TRUE((*snapshot)[1].sql.has_value());
}

TEST_F(MigrationSqlTest, ApplicationChangesPass) {
  exec_ok("BEGIN IMMEDIATE");
  auto ran = guarded_run(
      "CREATE TABLE orders(id INTEGER PRIMARY KEY, account INTEGER NOT NULL);"
      "CREATE INDEX orders_account ON orders(account);"
      "ALTER TABLE accounts ADD COLUMN email TEXT;"
      "PRAGMA quick_check(1);");
  ASSERT_TRUE(ran) << ran.error().diagnostic();
  EXPECT_TRUE(in_transaction());
  exec_ok("COMMIT");
  EXPECT_EQ(schema_picture().size(), 5u);
}

// Each of these is refused by the authorizer or by the guard; the caller's rollback then leaves
// the schema as it was.
TEST_F(MigrationSqlTest, ReservedNamespaceAndConnectionStateAreRefused) {
  const char* cases[] = {
      "CREATE TABLE velkoro_x(a)",
      "CREATE TABLE VELKORO_X(a)",
      "CREATE TABLE Velkoro(a)",
      "CREATE INDEX velkoro_idx ON accounts(name)",
      "CREATE INDEX meta_idx ON velkoro_shard_metadata(layout_id)",
      "DROP TABLE velkoro_shard_metadata",
      "INSERT INTO velkoro_shard_metadata VALUES (2, x'00')",
      "ALTER TABLE accounts RENAME TO velkoro_accounts",
      "CREATE TABLE temp.t(a)",
      "CREATE TEMP TABLE t(a)",
      "PRAGMA user_version = 9",
      "PRAGMA journal_mode",
      "PRAGMA foreign_keys = OFF",
      // Nothing in the batch may end or split the caller's transaction, nor reach another file.
      "COMMIT",
      "END",
      "ROLLBACK",
      "BEGIN",
      "SAVEPOINT s",
      "RELEASE s",
      "CREATE TABLE ok1(a); COMMIT; CREATE TABLE ok2(a)",
      "ATTACH DATABASE ':memory:' AS other",
      "DETACH DATABASE other",
  };
  const std::vector<std::string> before = schema_picture();
  for (const char* sql : cases) {
    SCOPED_TRACE(sql);
    exec_ok("BEGIN IMMEDIATE");
    auto ran = guarded_run(sql);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().kind(), ErrorKind::PermissionDenied) << ran.error().diagnostic();
    EXPECT_TRUE(in_transaction()) << "the batch ended the caller's transaction";
    exec_ok("ROLLBACK");
    EXPECT_EQ(schema_picture(), before);
  }
}

TEST_F(MigrationSqlTest, GuardNamesTheNamespaceChange) {
  // Each change is made directly (no authorizer), as one that slipped past it would be: a new,
  // renamed, altered or dropped reserved object is found.
  for (const char* change : {"CREATE TABLE velkoro_y(a)", "ALTER TABLE accounts RENAME TO velkoro_accounts",
                             "ALTER TABLE velkoro_shard_metadata ADD COLUMN extra TEXT",
                             "DROP TABLE velkoro_shard_metadata"}) {
    SCOPED_TRACE(change);
    exec_ok("BEGIN IMMEDIATE");
    auto before = snapshot_reserved_namespace(db());
    ASSERT_TRUE(before);
    exec_ok(change);
    auto checked = check_reserved_namespace(*before, db());
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind(), ErrorKind::PermissionDenied);
    EXPECT_EQ(checked.error().diagnostic(), kNamespaceText);
    exec_ok("ROLLBACK");
  }
}

TEST_F(MigrationSqlTest, FirstFailureEndsTheBatchAndTheAuthorizerIsRemoved) {
  struct Case {
    const char* sql;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"CREATE TABLE t1(a); CREATE TABLE t1(b); CREATE TABLE t2(a)", ErrorKind::InvalidQuery},
      {"CREATE TABLE t1(a); CREATE TABLE velkoro_t(b); CREATE TABLE t2(a)", ErrorKind::PermissionDenied},
      {"CREATE TABLE t1(a); this is not sql; CREATE TABLE t2(a)", ErrorKind::InvalidQuery},
      {"CREATE TABLE t1(a UNIQUE); INSERT INTO t1 VALUES (1); INSERT INTO t1 VALUES (1); CREATE TABLE t2(a)",
       ErrorKind::UniqueViolation},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    exec_ok("BEGIN IMMEDIATE");
    auto ran = run_migration_sql(db(), c.sql);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().kind(), c.kind) << ran.error().diagnostic();
    // The first statement ran inside the caller's transaction; nothing after the failure did.
    auto seen = Statement::prepare(db(), "SELECT (SELECT count(*) FROM sqlite_schema WHERE name = 't1') * 10 + "
                                         "(SELECT count(*) FROM sqlite_schema WHERE name = 't2')");
    ASSERT_TRUE(seen) << "the migration authorizer is still installed: " << seen.error().text();
    EXPECT_EQ(*platform::query_integer_value(*seen), 10);
    EXPECT_TRUE(in_transaction());
    // With the authorizer gone, what it refuses runs again.
    exec_ok("PRAGMA journal_mode");
    exec_ok("ROLLBACK");
  }
}

}  // namespace
}  // namespace velkoro::storage
