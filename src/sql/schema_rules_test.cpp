/*
 * Exercises the three schema rules from the caller's side. It covers migration statements that
 * must pass or be refused, parser failures passed through unchanged, the counter-name test, and
 * the counter refusal in every place a stored definition holds an expression. It ends with a run
 * that builds a real SQLite database and feeds each stored definition back through the
 * persistent-schema check. Outcomes are checked through the shared succeeded and fails_with
 * helpers, which take the expected error kind and diagnostic text.
 */
#include "sql/schema_rules.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/testing/scratch_database_test.h"
#include "sql/test_assertions.h"

namespace velkoro::sql {
namespace {

using testing::fails_with;
using testing::succeeded;

// Expected diagnostics, written out in full; they must stay equal to the texts the header promises
// for each refusal.
const char kMigrationRefusal[] =
    "authoritative-catalog schema migrations cannot move rows, drop tables, or create triggers";
const char kCounterRefusal[] =
    "persistent SQLite schema expressions cannot use connection-local counter functions";

TEST(MigrationRules, AcceptsSchemaChangesAndRefusesRowMovesDropsAndTriggers) {
  const char* accepted[] = {
      "ALTER TABLE t ADD COLUMN c TEXT; CREATE INDEX i ON t (c)",
      "DROP INDEX i",
      "DROP VIEW IF EXISTS v",
      "DROP TRIGGER g",
      "CREATE TABLE u (a INTEGER PRIMARY KEY, b TEXT) STRICT",
      "CREATE VIEW v AS SELECT * FROM t",
      "ALTER TABLE t RENAME TO u; ALTER TABLE u RENAME COLUMN a TO b; ALTER TABLE u DROP COLUMN b",
      "CREATE VIRTUAL TABLE f USING fts5(a, b)",
      "SELECT 1",
      "PRAGMA user_version",
      "",
  };
  for (const char* sql : accepted) EXPECT_TRUE(succeeded(check_authoritative_migration_sql(sql))) << sql;
  // The last entry pairs an accepted CREATE INDEX with a DELETE, so one refused statement anywhere
  // in a multi-statement text refuses all of it. The WITH-prefixed entries show that a leading
  // common table expression does not hide the row move behind it.
  const char* refused[] = {
      "CREATE TABLE u AS SELECT * FROM t",
      "DROP TABLE IF EXISTS t",
      "DROP TABLE t",
      "CREATE TRIGGER g AFTER INSERT ON t BEGIN SELECT 1; END",
      "CREATE TEMP TRIGGER g BEFORE DELETE ON t BEGIN DELETE FROM u; END",
      "DELETE FROM t",
      "INSERT INTO t (a) VALUES (1)",
      "REPLACE INTO t (a) VALUES (1)",
      "INSERT INTO t DEFAULT VALUES",
      "UPDATE t SET a = 1",
      "WITH c AS (SELECT 1) INSERT INTO t (a) SELECT * FROM c",
      "WITH c AS (SELECT 1) UPDATE t SET a = 1",
      "WITH c AS (SELECT 1) DELETE FROM t",
      "CREATE INDEX i ON t (a); DELETE FROM t",
  };
  for (const char* sql : refused)
    EXPECT_TRUE(fails_with(check_authoritative_migration_sql(sql), ErrorKind::FailedPrecondition, kMigrationRefusal))
        << sql;
}

TEST(MigrationRules, ParseFailuresPassThroughUnchanged) {
  // "SELECT 1;" is 9 bytes, so with 65536 spaces the text is 65545 bytes, past the parser limit.
  // The LimitExceeded error must come back as it is, not turned into the migration refusal.
  std::string oversized = "SELECT 1;" + std::string(65536, ' ');
  EXPECT_TRUE(fails_with(check_authoritative_migration_sql(oversized), ErrorKind::LimitExceeded,
                         "SQL text exceeds the 65536-byte parser limit"));

  // Forms of other dialects do not parse as SQLite: refused, as a syntax error.
  for (const char* sql : {"TRUNCATE t", "DROP TABLE a, b", "DROP TEMPORARY TABLE t", "MERGE INTO t USING u ON 1"})
    EXPECT_TRUE(fails_with(check_authoritative_migration_sql(sql), ErrorKind::InvalidQuery,
                           "SQL is not valid SQLite syntax"))
        << sql;
}

// The comparison covers the whole name in any ASCII case. A surrounding space, or a spelling that
// is one part shorter or longer, is no counter, which keeps a column named changes_count or
// last_insert_row out of the refusal.
TEST(PersistentSchema, CounterFunctionNames) {
  for (const char* name : {"changes", "CHANGES", "Total_Changes", "last_insert_rowid", "LAST_INSERT_ROWID"})
    EXPECT_TRUE(is_connection_local_counter_function(name)) << name;
  for (const char* name : {"changes_count", "last_insert_row", " changes", "changes ", "total_change", ""})
    EXPECT_FALSE(is_connection_local_counter_function(name)) << name;
}

// Each counter function, however spelled, in each place a stored definition holds an expression.
TEST(PersistentSchema, RefusesCounterFunctionsInEveryExpressionPosition) {
  // A double-quoted function name is expected to count like the bare one. With thirteen positions
  // and three spellings, the nested loop below runs 39 cases.
  const char* calls[] = {"changes()", "TOTAL_CHANGES()", "\"last_insert_rowid\"()"};
  // `@` stands for the call.
  const char* positions[] = {
      "CREATE TABLE t (a INTEGER DEFAULT (@))",
      "CREATE TABLE t (a INTEGER CHECK (a < @))",
      "CREATE TABLE t (a INTEGER, CHECK (a <> @))",
      "CREATE TABLE t (a INTEGER, b INTEGER GENERATED ALWAYS AS (a + @) VIRTUAL)",
      "CREATE TABLE t (a INTEGER, b INTEGER AS (coalesce(a, @)) STORED)",
      "ALTER TABLE t ADD COLUMN c INTEGER DEFAULT (@)",
      "CREATE INDEX i ON t (a + @)",
      "CREATE INDEX i ON t (a) WHERE a > @",
      "CREATE INDEX i ON t (a) WHERE a IN (SELECT @)",
      "CREATE TABLE t (a INTEGER CHECK (a > (SELECT max(x) FROM u WHERE y = @)))",
      "CREATE TABLE t (a INTEGER CHECK (CASE WHEN a THEN 1 ELSE abs(-@) END))",
      "CREATE VIEW v AS SELECT @ AS c",
      "CREATE TRIGGER g AFTER INSERT ON t BEGIN UPDATE u SET n = @; END",
  };
  for (const char* position : positions) {
    for (const char* call : calls) {
      std::string sql = position;
      // Swaps the single @ marker for the call, e.g. "CREATE INDEX i ON t (a + @)" becomes "CREATE
      // INDEX i ON t (a + changes())".
      sql.replace(sql.find('@'), 1, call);
      auto result = check_persistent_schema_sql(sql);
      EXPECT_TRUE(fails_with(result, ErrorKind::FailedPrecondition, kCounterRefusal)) << sql;
      // error() is read only on a refused result. A counter refusal carries no wrapped source,
      // unlike the parse failure tested next.
      if (!result) {
        EXPECT_EQ(result.error().source(), nullptr) << sql;
      }
    }
  }
}

TEST(PersistentSchema, AcceptsLookalikesAndReportsParseFailuresWithTheirSource) {
  // Names that only resemble the counters, a column really named changes, and a string literal
  // holding "changes()" must all pass, since only calls of the exact names are refused.
  const char* accepted[] = {
      "CREATE TABLE t (changes INTEGER DEFAULT (changes_count()), last_insert_row TEXT)",
      "CREATE TABLE t (a INTEGER DEFAULT (last_insert_row()), b INTEGER AS (total_change(a)))",
      "CREATE INDEX i ON t (changes)",
      "CREATE TABLE t (a INTEGER CHECK (a > 'changes()'))",
  };
  for (const char* sql : accepted) EXPECT_TRUE(succeeded(check_persistent_schema_sql(sql))) << sql;

  // The missing closing parenthesis makes the text unparsable. The check reports it as
  // FailedPrecondition and keeps the parser's own InvalidQuery error as its source.
  auto broken = check_persistent_schema_sql("CREATE TABLE t (a INTEGER");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind(), ErrorKind::FailedPrecondition);
  EXPECT_EQ(broken.error().diagnostic(),
            "persistent SQLite schema SQL could not be validated for stateless write reuse");
  const auto* source = broken.error().source_as<EngineErrorSource>();
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->inner().kind(), ErrorKind::InvalidQuery);
  EXPECT_EQ(source->inner().diagnostic(), "SQL is not valid SQLite syntax");
}

// Builds a CHECK of 15001 additions with the counter call at the very end. The check must still
// reach the call and give the counter refusal, rather than failing another way on so long a chain.
TEST(PersistentSchema, DeepOperatorChainsDoNotExhaustTheStack) {
  std::string sql = "CREATE TABLE t (a INTEGER CHECK (a";
  for (int i = 0; i < 15000; ++i) sql += "+a";
  sql += " + changes()))";
  EXPECT_TRUE(fails_with(check_persistent_schema_sql(sql), ErrorKind::FailedPrecondition, kCounterRefusal));
}

// Checks definitions as SQLite itself stored them in sqlite_schema after running the DDL, not the
// text written here.
TEST(PersistentSchema, AcceptsEveryDefinitionOfARealSchema) {
  platform::testing::ScratchDir dir("velkoro-schema");
  std::string file = (dir.path() / "shard.sqlite").string();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  // Covers many column types, constraints, conflict clauses, generated columns, expression and
  // partial indexes, views with windows and a recursive CTE, triggers, an fts5 virtual table and a
  // table named "changes". None of them calls a counter function, so every stored definition must
  // be accepted.
  std::string ddl = R"sql(
    CREATE TABLE users (
      id INTEGER PRIMARY KEY AUTOINCREMENT,
      email TEXT NOT NULL UNIQUE COLLATE NOCASE,
      name TEXT DEFAULT 'anonymous' CHECK (length(name) < 200),
      age INTEGER CONSTRAINT adult CHECK (age >= 18) DEFAULT (18),
      score REAL DEFAULT -1.5,
      flags INTEGER DEFAULT 0x10 NOT NULL ON CONFLICT REPLACE,
      created TEXT DEFAULT CURRENT_TIMESTAMP,
      avatar BLOB DEFAULT X'00FF',
      note "quoted type" NULL,
      big UNSIGNED BIG INT,
      price DECIMAL(10, 2),
      country CHAR(2) DEFAULT "NL"
    );
    CREATE TABLE orders (
      order_id INTEGER,
      user_id INTEGER NOT NULL REFERENCES users (id) ON DELETE CASCADE ON UPDATE NO ACTION
        DEFERRABLE INITIALLY DEFERRED,
      total REAL CHECK (total >= 0),
      status TEXT CHECK (status IN ('new', 'paid', 'sent')) DEFAULT 'new',
      PRIMARY KEY (order_id DESC, user_id) ON CONFLICT ABORT,
      UNIQUE (user_id, status),
      CONSTRAINT positive CHECK (order_id > 0),
      FOREIGN KEY (user_id) REFERENCES users (id) MATCH SIMPLE
    ) WITHOUT ROWID;
    CREATE TABLE events (
      id INTEGER PRIMARY KEY,
      kind TEXT NOT NULL,
      payload ANY,
      at INTEGER NOT NULL DEFAULT (unixepoch())
    ) STRICT;
    CREATE TABLE items (
      id INTEGER PRIMARY KEY DESC,
      price REAL,
      qty INTEGER,
      total REAL GENERATED ALWAYS AS (price * qty) STORED,
      label TEXT AS (upper(substr(coalesce(NULL, 'x'), 1, 1)) || '-' || id) VIRTUAL,
      doc TEXT,
      tag TEXT AS (json_extract(doc, '$.tag'))
    );
    CREATE TABLE "Mixed Case" ([weird col] TEXT, `back tick` INTEGER, 'single' REAL);
    CREATE TABLE kv (k TEXT PRIMARY KEY, v ANY) WITHOUT ROWID, STRICT;
    CREATE TABLE loose (a, b DEFAULT 1, c);
    CREATE TABLE "changes" (changes INTEGER, last_insert_row TEXT);
    CREATE TABLE wide (id INTEGER PRIMARY KEY);
    CREATE INDEX users_by_name ON users (name COLLATE NOCASE DESC, age);
    CREATE UNIQUE INDEX users_email_lower ON users (lower(email));
    CREATE INDEX orders_open ON orders (user_id) WHERE status <> 'sent' AND total > 0;
    CREATE INDEX items_expr ON items (price * qty, abs(qty) + 1) WHERE qty IS NOT NULL;
    CREATE INDEX IF NOT EXISTS events_kind ON events (kind, at);
    CREATE INDEX items_json ON items (json_extract(doc, '$.a.b'));
    CREATE INDEX mixed ON "Mixed Case" ("weird col");
    CREATE VIEW big_orders AS
      SELECT u.name, o.total FROM users AS u JOIN orders o ON o.user_id = u.id
      WHERE o.total > (SELECT avg(total) FROM orders) ORDER BY o.total DESC LIMIT 10;
    CREATE TRIGGER orders_audit AFTER UPDATE OF status ON orders FOR EACH ROW
      WHEN new.status = 'sent'
      BEGIN
        INSERT INTO events (kind, payload, at) VALUES ('sent', new.order_id, 0);
        UPDATE users SET score = score + 1 WHERE id = new.user_id;
        DELETE FROM events WHERE at < -1;
        SELECT RAISE(IGNORE) WHERE new.total < 0;
      END;
    CREATE VIRTUAL TABLE docs USING fts5(title, body, tokenize = 'porter unicode61');
    CREATE TABLE ids (id INTEGER PRIMARY KEY AUTOINCREMENT, at TEXT);
    CREATE TABLE rules (
      a TEXT CHECK (a LIKE 'x%' ESCAPE '!' OR a GLOB '[a-z]*' OR a MATCH 'y' IS NULL),
      b INTEGER CHECK (b BETWEEN 1 AND 10 AND b NOT IN (3, 4) AND CAST(b AS TEXT) <> '5'),
      c TEXT CHECK (CASE c WHEN 'a' THEN 1 WHEN 'b' THEN 2 ELSE c IS NOT NULL END),
      d INTEGER CHECK (d & 1 = 0 AND d >> 2 < 100 AND ~d <> 0 AND -d <= 0),
      e TEXT CHECK (e -> '$.x' IS NOT NULL AND e ->> '$.y' <> '' AND e COLLATE BINARY = e)
    );
    CREATE UNIQUE INDEX rules_partial ON rules (a, b) WHERE c IS NOT NULL AND d NOTNULL;
    CREATE VIEW ranked AS
      SELECT a, row_number() OVER (PARTITION BY b ORDER BY d ROWS BETWEEN 1 PRECEDING AND CURRENT ROW) AS n,
             count(*) FILTER (WHERE d > 0) OVER w AS m
      FROM rules WINDOW w AS (ORDER BY a);
    CREATE VIEW cte_view (x, y) AS
      WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 5)
      SELECT n, (SELECT count(*) FROM ids WHERE id = n) FROM r;
    CREATE TABLE refs (
      id INTEGER PRIMARY KEY,
      parent INTEGER REFERENCES refs ON DELETE SET NULL,
      owner TEXT REFERENCES users (email) ON UPDATE CASCADE NOT DEFERRABLE
    );
    CREATE INDEX refs_parent ON refs (parent) WHERE parent IS NOT NULL;
    CREATE TRIGGER refs_guard BEFORE INSERT ON refs
      BEGIN SELECT RAISE(ABORT, 'no self reference') WHERE new.parent = new.id; END;
  )sql";
  // Adds 50 columns to wide, cycling on i % 3. For example, i = 3 gives a TEXT with DEFAULT 'x', i
  // = 4 gives "ALTER TABLE wide ADD COLUMN c4 INTEGER CHECK (c4 > 0);", and i = 5 gives a plain
  // REAL. SQLite rewrites the stored CREATE TABLE of wide each time, so its row becomes one long
  // definition.
  for (int i = 0; i < 50; ++i)
    ddl += "ALTER TABLE wide ADD COLUMN c" + std::to_string(i) +
           (i % 3 == 0 ? " TEXT DEFAULT 'x'" : i % 3 == 1 ? " INTEGER CHECK (c" + std::to_string(i) + " > 0)" : " REAL") +
           ";";
  char* message = nullptr;
  // sqlite3_exec runs the whole script. On failure, message holds SQLite's error text, which is
  // printed when it was set.
  ASSERT_EQ(sqlite3_exec(db, ddl.c_str(), nullptr, nullptr, &message), SQLITE_OK)
      << (message != nullptr ? message : "");

  sqlite3_stmt* rows = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT type, name, sql FROM sqlite_schema ORDER BY rowid", -1, &rows, nullptr),
            SQLITE_OK);
  int checked = 0;
  int skipped = 0;
  while (sqlite3_step(rows) == SQLITE_ROW) {
    std::string type = reinterpret_cast<const char*>(sqlite3_column_text(rows, 0));
    std::string name = reinterpret_cast<const char*>(sqlite3_column_text(rows, 1));
    // The header leaves rows without SQL to the caller, and this loop is such a caller.
    if (sqlite3_column_type(rows, 2) == SQLITE_NULL) {
      ++skipped;  // automatic indexes carry no SQL
      continue;
    }
    std::string sql = reinterpret_cast<const char*>(sqlite3_column_text(rows, 2));
    auto result = check_persistent_schema_sql(sql);
    // The streamed text is built only when the expectation fails, so error() is read only on a
    // refused result. It shows the definition, the diagnostic and, when present, the source's
    // text.
    EXPECT_TRUE(result.has_value()) << type << " " << name << ": " << sql << " -> "
                                    << result.error().diagnostic() << " ("
                                    << (result.error().source() ? result.error().source()->text() : "") << ")";
    ++checked;
  }
  sqlite3_finalize(rows);
  sqlite3_close(db);
  // At least 30 checked rows shows the loop really saw the schema. At least one skipped row shows
  // that automatic indexes existed and were left out rather than checked.
  EXPECT_GE(checked, 30);
  EXPECT_GT(skipped, 0);
}

}  // namespace
}  // namespace velkoro::sql
