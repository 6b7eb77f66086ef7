#include "storage/pool/authorizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sqlite3.h>

#include "platform/sqlite/sqlite_error.h"
#include "platform/testing/scratch_database_test.h"

namespace velkoro::storage {
namespace {

using platform::Connection;
using platform::Statement;
using platform::testing::ScratchDatabaseTest;

// A table whose name is not valid UTF-8, to make SQLite hand the authorizer such an argument.
const std::string kNonUtf8Table = "\"t\xff\"";

class AuthorizerTest : public ScratchDatabaseTest {
 protected:
  const char* schema_sql() const override { return schema_.c_str(); }

  // A second connection to the fixture's file with its schema loaded, as a shard connection's
  // is after its verification. (On a connection that has not read its schema yet, SQLite reports
  // a denied DDL statement as SQLITE_SCHEMA instead of SQLITE_AUTH.)
  Connection open_again() {
    auto opened = Connection::open(dir_.file("test.sqlite"), SQLITE_OPEN_READWRITE);
    EXPECT_TRUE(opened) << opened.error().text();
    EXPECT_TRUE(opened->exec("SELECT count(*) FROM sqlite_schema"));
    return std::move(*opened);
  }
  AuthorizedConnection pooled() {
    auto installed = install_statement_authorizer(open_again());
    EXPECT_TRUE(installed) << installed.error().diagnostic();
    return std::move(*installed);
  }
  // True when `sql` compiles on `db`; a failure must be the authorizer's refusal.
  static bool compiles(sqlite3* db, const std::string& sql) {
    auto statement = Statement::prepare(db, sql);
    if (statement) return true;
    EXPECT_EQ(statement.error().primary_code(), SQLITE_AUTH) << sql << ": " << statement.error().text();
    return false;
  }

  std::string schema_ =
      "CREATE TABLE velkoro_shard_metadata(singleton INTEGER PRIMARY KEY, layout_id BLOB, shard_id INTEGER);"
      "CREATE TABLE t(id INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT);"
      "INSERT INTO t(v) VALUES ('a');"
      "CREATE TABLE " + kNonUtf8Table + "(a);";
};

// Expected outcome of one statement on a pooled connection, outside and inside probe mode.
enum Effect : unsigned { kNone = 0, kSide = 1, kWrite = 2, kSideAndWrite = 3, kSideOrWrite = 4 };

struct StatementCase {
  std::string sql;
  bool allowed;      // compiles outside probe mode (and, without effects, in probe mode)
  unsigned seen;     // flags recorded outside probe mode
  unsigned denied;   // flags recorded when the probe refuses it (kSideOrWrite: either one)
  bool verified_allowed;  // compiles under authorize_verified_access
};

const std::vector<StatementCase>& statement_cases() {
  static const std::vector<StatementCase> cases = {
      {"SELECT v FROM t", true, kNone, kNone, true},
      {"CREATE TABLE p(a)", false, kNone, kNone, false},
      {"DROP TABLE t", false, kNone, kNone, false},
      {"CREATE INDEX t_v ON t(v)", false, kNone, kNone, false},
      {"ALTER TABLE t ADD COLUMN w", false, kNone, kNone, false},
      // SQLite also inserts into the temporary schema table, hence the write.
      {"CREATE TEMP TABLE tt(a)", true, kSideAndWrite, kSideOrWrite, true},
      {"CREATE TEMP TABLE Velkoro_x(a)", false, kNone, kNone, false},
      {"CREATE TEMP VIEW velkoro(a) AS SELECT 1", false, kNone, kNone, false},
      {"CREATE TEMP TRIGGER tr AFTER INSERT ON velkoro_shard_metadata BEGIN SELECT 1; END", false, kNone,
       kNone, false},
      {"SELECT shard_id FROM velkoro_shard_metadata", false, kNone, kNone, false},
      {"SELECT count(*) FROM VELKORO_Shard_Metadata", false, kNone, kNone, false},
      {"DELETE FROM velkoro_shard_metadata", false, kNone, kNone, false},
      {"ANALYZE velkoro_shard_metadata", false, kNone, kNone, false},
      {"PRAGMA user_version = 5", false, kNone, kNone, false},
      {"PRAGMA main.JOURNAL_MODE = delete", false, kNone, kNone, false},
      {"PRAGMA user_version", true, kSide, kSide, true},
      {"PRAGMA table_list", true, kNone, kNone, true},
      {"PRAGMA table_list(t)", true, kSide, kSide, true},
      {"PRAGMA foreign_keys = OFF", true, kSide, kSide, true},
      {"BEGIN", true, kSide, kSide, true},
      {"SAVEPOINT s", true, kSide, kSide, true},
      {"ATTACH ':memory:' AS other", true, kSide, kSide, true},
      {"INSERT INTO t(v) VALUES ('b')", true, kWrite, kWrite, true},
      {"UPDATE t SET v = 'c'", true, kWrite, kWrite, true},
      {"DELETE FROM t WHERE id = 1", true, kWrite, kWrite, true},
      // Moving an allocator by hand is refused on pooled connections only.
      {"UPDATE sqlite_sequence SET seq = 99 WHERE name = 't'", false, kNone, kNone, true},
      {"DELETE FROM SQLITE_SEQUENCE", false, kNone, kNone, true},
      {"INSERT INTO Sqlite_Sequence(name, seq) VALUES ('x', 1)", false, kNone, kNone, true},
      {"SELECT seq FROM sqlite_sequence", true, kNone, kNone, true},
      {"SELECT a FROM " + kNonUtf8Table, false, kNone, kNone, false},
  };
  return cases;
}

void expect_flags(const AuthorizerFlags& flags, bool probe, unsigned expected) {
  bool side = AuthorizerFlags::get(probe ? flags.side_effect_denied : flags.side_effect_seen);
  bool write = AuthorizerFlags::get(probe ? flags.write_denied : flags.write_seen);
  if (expected == kSideOrWrite) {
    EXPECT_TRUE(side || write);
  } else {
    EXPECT_EQ(side, (expected & kSide) != 0);
    EXPECT_EQ(write, (expected & kWrite) != 0);
  }
}

TEST_F(AuthorizerTest, StatementAuthorizerDecidesAndRecordsEffects) {
  for (const StatementCase& c : statement_cases()) {
    SCOPED_TRACE(c.sql);
    {
      AuthorizedConnection connection = pooled();
      EXPECT_EQ(compiles(connection.connection().handle(), c.sql), c.allowed);
      // A refused statement may have recorded the actions SQLite checked before the refused one
      // (a CREATE TABLE inserts into the schema table first); only compiled ones are exact.
      if (c.allowed) expect_flags(connection.flags(), false, c.seen);
      EXPECT_FALSE(AuthorizerFlags::get(connection.flags().side_effect_denied));
      EXPECT_FALSE(AuthorizerFlags::get(connection.flags().write_denied));
    }
    {
      AuthorizedConnection connection = pooled();
      AuthorizerFlags::set(connection.flags().probe);
      bool probe_allows = c.allowed && c.seen == kNone;
      EXPECT_EQ(compiles(connection.connection().handle(), c.sql), probe_allows);
      if (c.allowed) expect_flags(connection.flags(), true, c.denied);
      EXPECT_FALSE(AuthorizerFlags::get(connection.flags().side_effect_seen));
      EXPECT_FALSE(AuthorizerFlags::get(connection.flags().write_seen));
    }
  }
}

// While client SQL compiles, every transaction and savepoint statement is refused (and the
// refusal recorded); every other statement is decided as it is outside, and the system's own
// statements on the connection compile as before once the scope ends.
TEST_F(AuthorizerTest, ClientSqlMayNotControlTransactions) {
  const std::string session_statements[] = {"BEGIN", "BEGIN IMMEDIATE", "BEGIN EXCLUSIVE TRANSACTION", "COMMIT",
                                            "END TRANSACTION", "ROLLBACK", "SAVEPOINT s", "RELEASE s",
                                            "ROLLBACK TRANSACTION TO SAVEPOINT s"};
  for (const std::string& sql : session_statements) {
    SCOPED_TRACE(sql);
    AuthorizedConnection connection = pooled();
    {
      ClientSqlScope client(connection.flags());
      EXPECT_FALSE(compiles(connection.connection().handle(), sql));
      EXPECT_TRUE(client.refused_session_statement());
      EXPECT_FALSE(AuthorizerFlags::get(connection.flags().side_effect_seen));
    }
    EXPECT_FALSE(AuthorizerFlags::get(connection.flags().client_sql));
    EXPECT_TRUE(compiles(connection.connection().handle(), sql));
    // A new scope starts without the earlier refusal.
    ClientSqlScope again(connection.flags());
    EXPECT_FALSE(again.refused_session_statement());
  }
  for (const StatementCase& c : statement_cases()) {
    if (c.sql == "BEGIN" || c.sql == "SAVEPOINT s") continue;
    SCOPED_TRACE(c.sql);
    AuthorizedConnection connection = pooled();
    ClientSqlScope client(connection.flags());
    EXPECT_EQ(compiles(connection.connection().handle(), c.sql), c.allowed);
    EXPECT_FALSE(client.refused_session_statement());
  }
}

TEST_F(AuthorizerTest, VerifiedAuthorizerDeniesOnlyProtectedActions) {
  Connection connection = open_again();
  ASSERT_TRUE(install_verified_authorizer(connection));
  for (const StatementCase& c : statement_cases()) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(compiles(connection.handle(), c.sql), c.verified_allowed);
  }
}

TEST_F(AuthorizerTest, DenialMapsToPermissionDenied) {
  AuthorizedConnection connection = pooled();
  auto statement = Statement::prepare(connection.connection(), "SELECT * FROM velkoro_shard_metadata");
  ASSERT_FALSE(statement);
  EXPECT_EQ(platform::map_sqlite_error(std::move(statement.error()), false).kind(), ErrorKind::PermissionDenied);
}

TEST_F(AuthorizerTest, SequenceWritesDeniedOnPooledButAutoincrementKeepsWorking) {
  auto seq = [](Connection& c) {
    auto s = Statement::prepare(c, "SELECT seq FROM sqlite_sequence WHERE name = 't'");
    EXPECT_TRUE(s);
    return platform::query_integer_value(*s).value_or(-1);
  };
  AuthorizedConnection pooled_connection = pooled();
  Connection& pool_db = pooled_connection.connection();
  ASSERT_EQ(seq(pool_db), 1);
  // AUTOINCREMENT maintains sqlite_sequence without consulting the authorizer.
  ASSERT_TRUE(pool_db.exec("INSERT INTO t(v) VALUES ('b'); INSERT INTO t(v) VALUES ('c')"));
  EXPECT_EQ(seq(pool_db), 3);
  EXPECT_FALSE(pool_db.exec("UPDATE sqlite_sequence SET seq = 1000 WHERE name = 't'"));
  EXPECT_EQ(seq(pool_db), 3);

  // A verified connection seeds sequences at registration.
  Connection verified = open_again();
  ASSERT_TRUE(install_verified_authorizer(verified));
  ASSERT_TRUE(verified.exec("UPDATE sqlite_sequence SET seq = 1000 WHERE name = 't'"));
  EXPECT_EQ(seq(verified), 1000);
  // Installing the statement authorizer replaces the verified one.
  auto repooled = install_statement_authorizer(std::move(verified));
  ASSERT_TRUE(repooled);
  EXPECT_FALSE(repooled->connection().exec("UPDATE sqlite_sequence SET seq = 5 WHERE name = 't'"));
}

TEST_F(AuthorizerTest, FlagsFollowTheConnectionAcrossMoves) {
  AuthorizedConnection first = pooled();
  AuthorizedConnection moved = std::move(first);
  ASSERT_TRUE(compiles(moved.connection().handle(), "INSERT INTO t(v) VALUES ('x')"));
  EXPECT_TRUE(AuthorizerFlags::get(moved.flags().write_seen));
  AuthorizedConnection other = pooled();
  other = std::move(moved);  // the old connection of `other` closes before its flags go
  ASSERT_TRUE(compiles(other.connection().handle(), "BEGIN"));
  EXPECT_TRUE(AuthorizerFlags::get(other.flags().side_effect_seen));
  EXPECT_TRUE(AuthorizerFlags::get(other.flags().write_seen));
}

struct MigrationCase {
  std::string sql;
  bool allowed;
};

TEST_F(AuthorizerTest, MigrationAuthorizerKeepsDdlInMainAndOutOfTheReservedNamespace) {
  const MigrationCase cases[] = {
      {"CREATE TABLE o(id INTEGER PRIMARY KEY, t_id INTEGER)", true},
      {"CREATE INDEX t_v ON t(v)", true},
      {"CREATE TABLE temp.x(a)", false},
      {"CREATE TEMP TABLE x(a)", false},
      {"CREATE TABLE velkoro_x(a)", false},
      {"CREATE TABLE VELKORO(a)", false},
      {"CREATE TABLE velkorox(a)", true},
      {"CREATE INDEX m ON velkoro_shard_metadata(shard_id)", false},
      {"SELECT shard_id FROM velkoro_shard_metadata", false},
      {"SELECT count(*) FROM Velkoro_Shard_METADATA", false},
      {"PRAGMA quick_check(1)", true},
      {"PRAGMA main.quick_check(1)", true},
      {"PRAGMA foreign_keys = OFF", false},
      {"PRAGMA foreign_keys", true},
      {"PRAGMA journal_mode", false},
      {"PRAGMA user_version", false},
      // Judged only by the table being altered; the namespace guard catches the new name.
      {"ALTER TABLE t RENAME TO velkoro_t", true},
      {"ALTER TABLE velkoro_shard_metadata ADD COLUMN x", false},
      // SQLite's own upkeep of the temporary schema table during these is let through; the
      // application may still not touch the temp schema itself.
      {"ALTER TABLE t RENAME COLUMN v TO vv", true},
      {"SELECT name FROM temp.sqlite_master", true},
      {"CREATE VIEW temp.tv AS SELECT 1", false},
      {"BEGIN", false},
      {"COMMIT", false},
      {"SAVEPOINT s", false},
      {"ATTACH ':memory:' AS other", false},
      {"SELECT a FROM " + kNonUtf8Table, false},
  };
  Connection connection = open_again();
  ASSERT_EQ(set_migration_authorizer(connection.handle()), SQLITE_OK);
  for (const MigrationCase& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(compiles(connection.handle(), c.sql), c.allowed);
  }
  ASSERT_EQ(remove_authorizer(connection.handle()), SQLITE_OK);
  EXPECT_TRUE(compiles(connection.handle(), "BEGIN"));
}

// Actions real statements cannot produce: codes outside 1..33 and missing arguments are
// unknown, which is a side effect, unprotected for statements and protected in a migration.
TEST(AuthorizerDecodeTest, MalformedActionsAreUnknown) {
  const RawAuthorizerArgs cases[] = {
      {0, "t", nullptr, nullptr, nullptr},
      {34, "t", nullptr, nullptr, nullptr},
      {SQLITE_INSERT, nullptr, nullptr, "main", nullptr},
      {SQLITE_READ, "t", nullptr, "main", nullptr},
      {SQLITE_DELETE, "t", "x", "main", nullptr},
      {SQLITE_FUNCTION, nullptr, nullptr, nullptr, nullptr},
      {SQLITE_SAVEPOINT, "BEGIN", nullptr, nullptr, nullptr},
  };
  for (const RawAuthorizerArgs& raw : cases) {
    SCOPED_TRACE(raw.code);
    auto action = decode_authorizer_action(raw);
    ASSERT_TRUE(action);
    EXPECT_EQ(action->code, AuthorizerCode::Unknown);
    EXPECT_TRUE(is_side_effect_action(*action));
    EXPECT_FALSE(is_protected_statement_action(*action));
    EXPECT_TRUE(is_protected_migration_action(*action));
  }
  auto ok = decode_authorizer_action({SQLITE_DELETE, "t", nullptr, "main", nullptr});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->code, AuthorizerCode::Delete);
  auto function = decode_authorizer_action({SQLITE_FUNCTION, nullptr, "lower", nullptr, nullptr});
  ASSERT_TRUE(function);
  EXPECT_EQ(function->code, AuthorizerCode::Function);
  EXPECT_EQ(function->second, "lower");
}

TEST(AuthorizerDecodeTest, NonUtf8InAnyArgumentIsDeniedByEveryCallback) {
  AuthorizerFlags flags;
  const char* bad = "\xc3(";
  const RawAuthorizerArgs cases[] = {
      {SQLITE_SELECT, bad, nullptr, nullptr, nullptr},
      {SQLITE_READ, "t", bad, "main", nullptr},
      {SQLITE_READ, "t", "c", bad, nullptr},
      {SQLITE_READ, "t", "c", "main", bad},
  };
  for (const RawAuthorizerArgs& raw : cases) {
    EXPECT_FALSE(decode_authorizer_action(raw));
    EXPECT_EQ(statement_authorizer_callback(&flags, raw.code, raw.first, raw.second, raw.database, raw.trigger),
              SQLITE_DENY);
    EXPECT_EQ(migration_authorizer_callback(nullptr, raw.code, raw.first, raw.second, raw.database, raw.trigger),
              SQLITE_DENY);
    EXPECT_EQ(verified_authorizer_callback(nullptr, raw.code, raw.first, raw.second, raw.database, raw.trigger),
              SQLITE_DENY);
  }
  EXPECT_FALSE(AuthorizerFlags::get(flags.side_effect_seen));
}

TEST(AuthorizerNamesTest, ReservedAndProtectedNames) {
  EXPECT_TRUE(is_shard_metadata_name("VELKORO_SHARD_METADATA"));
  EXPECT_FALSE(is_shard_metadata_name("velkoro_shard_metadata_"));
  EXPECT_TRUE(is_protected_pragma_name("Schema_Version"));
  EXPECT_FALSE(is_protected_pragma_name("table_list"));
}

}  // namespace
}  // namespace velkoro::storage
