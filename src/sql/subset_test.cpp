#include "sql/subset.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/mod.h"

namespace velkoro::sql {
namespace {

Result<CheckedSql> check(const std::string& text) {
  auto parsed = parse_sql(text, SqlDialect::SQLite);
  if (!parsed) return fail(std::move(parsed.error()));
  return check_common_subset(std::move(*parsed));
}

std::string describe(const Result<CheckedSql>& result) {
  if (result) return "accepted";
  return std::string(error_kind_code(result.error().kind())) + ": " + result.error().diagnostic();
}

TEST(CommonSubset, AcceptsTheSupportedForms) {
  const char* accepted[] = {
      "SELECT 1",
      "SELECT * FROM t",
      "SELECT t.* FROM t",
      "SELECT DISTINCT a FROM t",
      "SELECT ALL a AS x, b y, c 'z' FROM t AS u",
      "SELECT a FROM t u WHERE u.a = 1 AND (b <> 2 OR c != 3) AND NOT d >= 4",
      "SELECT a + b * c / d % e - -f FROM t WHERE a < 1 OR a <= 2 OR a > 3 OR a == 4",
      "SELECT a FROM t WHERE a IS NULL OR b IS NOT NULL OR c ISNULL OR d NOTNULL OR e NOT NULL",
      "SELECT a FROM t WHERE a IS TRUE OR b IS NOT FALSE",
      "SELECT a FROM t WHERE a IN (1, 2) AND b NOT IN (?) AND c BETWEEN 1 AND 2 AND d NOT BETWEEN ? AND ?",
      "SELECT a FROM t WHERE a LIKE 'x%' AND b NOT LIKE ?",
      "SELECT CASE WHEN a THEN 1 ELSE 2 END, CASE a WHEN 1 THEN 'x' END FROM t",
      "SELECT 1.5, .5, 1e3, 0x1F, 'text', TRUE, FALSE, NULL",
      "SELECT COUNT(*) FROM t",
      "SELECT SUM(DISTINCT a), avg(a), Min(a + 1), MAX(a) FROM t GROUP BY b HAVING COUNT(a) > 1",
      "SELECT a FROM t ORDER BY a ASC, b DESC, SUM(c)",
      "SELECT a FROM t LIMIT ?, ?",
      "SELECT a FROM t LIMIT 10 OFFSET 20",
      "SELECT a FROM t LIMIT ?1",
      "SELECT a FROM \"t\" WHERE \"a\" = [b] AND `c` = 1",
      "SELECT key, offset, replace FROM t WHERE key = 1",
      "INSERT INTO t (a, b) VALUES (1, ?), (?, 'x')",
      "INSERT INTO t (a) VALUES (-1 + ?)",
      "UPDATE t SET a = ?, b = b + 1 WHERE id = ?",
      "UPDATE t AS u SET a = 1",
      "DELETE FROM t WHERE id = ?",
      "DELETE FROM t",
      "CREATE TABLE t (a INTEGER DEFAULT -1)",
      "CREATE TABLE IF NOT EXISTS t (a TEXT)",
      "CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT)",
      "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT NOT NULL UNIQUE, w REAL NULL)",
      "CREATE TABLE t (a INTEGER CONSTRAINT pk PRIMARY KEY, b TEXT CONSTRAINT u UNIQUE)",
      "CREATE TABLE t (a INTEGER CHECK (a > 0 AND b IS NOT NULL), b VARCHAR(10), "
      "CONSTRAINT c CHECK (a < 10), PRIMARY KEY (a, b DESC), UNIQUE (b))",
      "CREATE TABLE t (a TEXT DEFAULT 'x', b REAL DEFAULT (+1.5), c INTEGER DEFAULT ((-(2))), "
      "d INTEGER DEFAULT TRUE, e INTEGER DEFAULT NULL, f INTEGER DEFAULT 0x10)",
      "CREATE TABLE t (a UNSIGNED BIG INT, b DOUBLE PRECISION, c DECIMAL(10, 2))",
      "CREATE INDEX i ON t (a)",
      "CREATE UNIQUE INDEX IF NOT EXISTS i ON t (a DESC, b ASC)",
      "BEGIN",
      "BEGIN TRANSACTION",
      "COMMIT",
      "COMMIT TRANSACTION",
      "ROLLBACK",
      "ROLLBACK TRANSACTION",
      "SELECT 1; SELECT 2;",
      "",
      "-- only a comment",
  };
  for (const char* text : accepted) {
    auto result = check(text);
    EXPECT_TRUE(result.has_value()) << text << " -> " << describe(result);
  }
}

struct RefusalCase {
  const char* sql;
  const char* reason;
  int statement = 1;
};

TEST(CommonSubset, RefusesEachUnsupportedFeatureWithItsReason) {
  const RefusalCase cases[] = {
      {"DROP TABLE t", "statement type"},
      {"ALTER TABLE t ADD COLUMN c TEXT", "statement type"},
      {"CREATE VIEW v AS SELECT 1", "statement type"},
      {"PRAGMA user_version", "statement type"},
      {"SAVEPOINT s", "statement type"},
      {"RELEASE s", "statement type"},
      {"EXPLAIN SELECT 1", "statement type"},
      {"CREATE TRIGGER g AFTER INSERT ON t BEGIN DELETE FROM u; END", "statement type"},
      {"WITH c AS (SELECT 1) SELECT * FROM c", "common table expressions"},
      {"WITH c AS (SELECT 1) INSERT INTO t (a) VALUES (1)", "common table expressions"},
      {"WITH c AS (SELECT 1) UPDATE t SET a = 1", "common table expressions"},
      {"WITH c AS (SELECT 1) DELETE FROM t", "common table expressions"},
      {"SELECT 1 UNION SELECT 2", "set operations, VALUES, or nested queries"},
      {"SELECT 1 EXCEPT SELECT 2", "set operations, VALUES, or nested queries"},
      {"VALUES (1), (2)", "set operations, VALUES, or nested queries"},
      {"SELECT a FROM t WINDOW w AS (ORDER BY a)", "SELECT modifiers"},
      {"SELECT a FROM t, u", "multiple FROM tables"},
      {"SELECT a FROM t JOIN u ON t.a = u.a", "joins"},
      {"SELECT a FROM t LEFT JOIN u USING (a)", "joins"},
      {"SELECT a FROM (t JOIN u)", "joins"},
      {"SELECT a FROM (SELECT 1 AS a)", "derived tables or table functions"},
      {"SELECT * FROM json_each('[]')", "derived tables or table functions"},
      {"SELECT a FROM main.t", "qualified table names"},
      {"SELECT a FROM t INDEXED BY i", "table reference options"},
      {"SELECT a FROM t NOT INDEXED", "table reference options"},
      {"SELECT a FROM t ORDER BY a NULLS FIRST", "ORDER BY options"},
      {"SELECT a FROM t LIMIT -1", "LIMIT or OFFSET value"},
      {"SELECT a FROM t LIMIT 1 + 1", "LIMIT or OFFSET value"},
      {"SELECT a FROM t LIMIT 1.5", "LIMIT or OFFSET value"},
      {"SELECT a FROM t LIMIT 0x10", "LIMIT or OFFSET value"},
      {"SELECT a FROM t LIMIT 1 OFFSET (?)", "LIMIT or OFFSET value"},
      {"INSERT OR REPLACE INTO t (a) VALUES (1)", "INSERT modifiers"},
      {"REPLACE INTO t (a) VALUES (1)", "INSERT modifiers"},
      {"INSERT INTO t (a) VALUES (1) ON CONFLICT DO NOTHING", "INSERT modifiers"},
      {"INSERT INTO t (a) VALUES (1) RETURNING a", "INSERT modifiers"},
      {"INSERT INTO t AS x (a) VALUES (1)", "INSERT modifiers"},
      {"INSERT INTO main.t (a) VALUES (1)", "qualified table names"},
      {"INSERT INTO t VALUES (1)", "INSERT without an explicit column list"},
      {"INSERT INTO t (a, A) VALUES (1, 2)", "duplicate INSERT columns"},
      {"INSERT INTO t (a, \"A\") VALUES (1, 2)", "duplicate INSERT columns"},
      {"INSERT INTO t (a) DEFAULT VALUES", "INSERT without VALUES"},
      {"INSERT INTO t (a) SELECT 1 LIMIT 1", "INSERT source query clauses"},
      {"INSERT INTO t (a) WITH c AS (SELECT 1) SELECT * FROM c", "INSERT source query clauses"},
      {"INSERT INTO t (a) SELECT 1", "INSERT sources other than VALUES"},
      {"INSERT INTO t (a) VALUES (1) UNION SELECT 2", "INSERT sources other than VALUES"},
      {"INSERT INTO t (a) VALUES (1), (2, 3)", "INSERT row width mismatch"},
      {"INSERT INTO t (a, b) VALUES (1)", "INSERT row width mismatch"},
      {"UPDATE OR IGNORE t SET a = 1", "UPDATE modifiers"},
      {"UPDATE t SET a = 1 FROM u", "UPDATE modifiers"},
      {"UPDATE t SET a = 1 RETURNING a", "UPDATE modifiers"},
      {"UPDATE main.t SET a = 1", "qualified table names"},
      {"UPDATE t INDEXED BY i SET a = 1", "table reference options"},
      {"UPDATE t SET (a, b) = (1, 2)", "tuple UPDATE assignments"},
      {"UPDATE t SET a = 1, A = 2", "duplicate UPDATE assignment targets"},
      {"DELETE FROM t RETURNING a", "DELETE modifiers"},
      {"DELETE FROM main.t", "qualified table names"},
      {"CREATE TEMP TABLE t (a TEXT)", "CREATE TABLE modifiers"},
      {"CREATE TEMPORARY TABLE t (a TEXT)", "CREATE TABLE modifiers"},
      {"CREATE TABLE u AS SELECT 1", "CREATE TABLE source or lifecycle clauses"},
      {"CREATE TABLE t (a TEXT) STRICT", "SQLite-specific CREATE TABLE options"},
      {"CREATE TABLE t (a TEXT PRIMARY KEY) WITHOUT ROWID", "SQLite-specific CREATE TABLE options"},
      {"CREATE TABLE main.t (a TEXT)", "qualified table names"},
      {"CREATE TABLE t (id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT)", "generated-key declaration"},
      {"CREATE TABLE t (a INTEGER, c INTEGER GENERATED ALWAYS AS (a + 1))", "generated-key declaration"},
      {"CREATE TABLE t (a)", "columns without an explicit type"},
      {"CREATE TABLE t (a TEXT CONSTRAINT n NOT NULL)", "named NULL or DEFAULT column options"},
      {"CREATE TABLE t (a TEXT CONSTRAINT n DEFAULT 'x')", "named NULL or DEFAULT column options"},
      {"CREATE TABLE t (a TEXT COLLATE NOCASE)", "column option"},
      {"CREATE TABLE t (a INTEGER REFERENCES u (b))", "column option"},
      {"CREATE TABLE t (a TEXT NOT NULL ON CONFLICT IGNORE)", "column option"},
      {"CREATE TABLE t (a TEXT UNIQUE ON CONFLICT REPLACE)", "column option"},
      {"CREATE TABLE t (a INTEGER DEFAULT (1 + 1))", "DEFAULT expressions other than literals"},
      {"CREATE TABLE t (a INTEGER DEFAULT abc)", "DEFAULT expressions other than literals"},
      {"CREATE TABLE t (a TEXT DEFAULT -'x')", "DEFAULT expressions other than literals"},
      {"CREATE TABLE t (a INTEGER DEFAULT (- -1))", "DEFAULT expressions other than literals"},
      {"CREATE TABLE t (a TEXT DEFAULT CURRENT_TIMESTAMP)", "DEFAULT expressions other than literals"},
      {"CREATE TABLE t (a INTEGER DEFAULT (?))", "placeholders in schema expressions"},
      {"CREATE TABLE t (a BLOB DEFAULT X'00')", "literal form"},
      {"CREATE TABLE t (a TEXT DEFAULT \"x\")", "literal form"},
      {"CREATE TABLE t (a TEXT PRIMARY KEY DESC)", "PRIMARY KEY options"},
      {"CREATE TABLE t (a TEXT, PRIMARY KEY (a) ON CONFLICT ROLLBACK)", "PRIMARY KEY options"},
      {"CREATE TABLE t (a TEXT, UNIQUE (a) ON CONFLICT IGNORE)", "UNIQUE constraint options"},
      {"CREATE TABLE t (a TEXT, CHECK (a > ?))", "placeholders in schema expressions"},
      {"CREATE TABLE t (a TEXT CHECK (length(a) > 1))", "expression form"},
      {"CREATE TABLE t (a TEXT, FOREIGN KEY (a) REFERENCES u (b))", "foreign keys"},
      {"CREATE TABLE t (a TEXT, UNIQUE (a + 1))", "expression indexes"},
      {"CREATE TABLE t (a TEXT, PRIMARY KEY (a COLLATE NOCASE))", "expression indexes"},
      {"CREATE INDEX i ON t (a NULLS FIRST)", "index column options"},
      {"CREATE INDEX i ON t (lower(a))", "expression indexes"},
      {"CREATE INDEX i ON t (a COLLATE NOCASE)", "expression indexes"},
      {"CREATE INDEX main.i ON t (a)", "qualified index names"},
      {"CREATE INDEX i ON t (a) WHERE a > 0", "CREATE INDEX options"},
      {"BEGIN IMMEDIATE", "transaction modes or procedural blocks"},
      {"BEGIN DEFERRED TRANSACTION", "transaction modes or procedural blocks"},
      {"BEGIN TRANSACTION named", "transaction modes or procedural blocks"},
      {"END", "COMMIT modifiers"},
      {"COMMIT TRANSACTION named", "COMMIT modifiers"},
      {"ROLLBACK TRANSACTION named", "ROLLBACK modifiers or savepoints"},
      {"UPDATE t SET (a) = (1)", "tuple UPDATE assignments"},
      {"UPDATE t SET a = 1 ORDER BY a LIMIT 1", "UPDATE modifiers"},
      {"DELETE FROM t ORDER BY a LIMIT 1", "DELETE modifiers"},
      {"END TRANSACTION", "COMMIT modifiers"},
      {"ROLLBACK TO s", "ROLLBACK modifiers or savepoints"},
      {"ROLLBACK TRANSACTION TO SAVEPOINT s", "ROLLBACK modifiers or savepoints"},
      {"SELECT a || b FROM t", "expression form"},
      {"SELECT a & 1 FROM t", "expression form"},
      {"SELECT ~a FROM t", "expression form"},
      {"SELECT a -> '$.x' FROM t", "expression form"},
      {"SELECT a FROM t WHERE a IS b", "expression form"},
      {"SELECT a FROM t WHERE a IS DISTINCT FROM b", "expression form"},
      {"SELECT a FROM t WHERE a IN (SELECT b FROM u)", "expression form"},
      {"SELECT a FROM t WHERE a IN ()", "expression form"},
      {"SELECT a FROM t WHERE a IN u", "expression form"},
      {"SELECT a FROM t WHERE EXISTS (SELECT 1)", "expression form"},
      {"SELECT (SELECT 1)", "expression form"},
      {"SELECT CAST(a AS TEXT) FROM t", "expression form"},
      {"SELECT a COLLATE NOCASE FROM t", "expression form"},
      {"SELECT a FROM t WHERE a LIKE 'x' ESCAPE '!'", "expression form"},
      {"SELECT a FROM t WHERE a GLOB 'x*'", "expression form"},
      {"SELECT a FROM t WHERE (a, b) = (1, 2)", "expression form"},
      {"SELECT main.t.a FROM t", "expression form"},
      {"SELECT a FROM t WHERE max(a) > 1", "expression form"},
      {"INSERT INTO t (a) VALUES (b)", "expression form"},
      {"INSERT INTO t (a) VALUES (COUNT(*))", "expression form"},
      {"SELECT X'00'", "literal form"},
      {"SELECT \"count\"(a) FROM t", "quoted or ODBC aggregate functions"},
      {"SELECT lower(a) FROM t", "scalar or unknown functions"},
      {"SELECT CURRENT_TIMESTAMP", "scalar or unknown functions"},
      {"SELECT COUNT(a) FILTER (WHERE a > 1) FROM t", "aggregate function modifiers"},
      {"SELECT SUM(a) OVER () FROM t", "aggregate function modifiers"},
      {"SELECT COUNT() FROM t", "aggregate function arguments"},
      {"SELECT MAX(a, b) FROM t", "aggregate function arguments"},
      {"SELECT SUM(*) FROM t", "aggregate wildcard arguments"},
      {"SELECT COUNT(SUM(a)) FROM t", "expression form"},
      {"SELECT 1; SELECT 2; DROP TABLE t", "statement type", 3},
      {"BEGIN; SELECT a FROM t, u; COMMIT", "multiple FROM tables", 2},
  };
  for (const RefusalCase& c : cases) {
    auto result = check(c.sql);
    ASSERT_FALSE(result.has_value()) << c.sql;
    EXPECT_EQ(result.error().kind(), ErrorKind::Unsupported) << c.sql;
    EXPECT_EQ(result.error().diagnostic(),
              "statement " + std::to_string(c.statement) + " is outside the common SQL subset: " + c.reason)
        << c.sql;
  }
}

// Forms that a SQLite-dialect parser cannot read reach the caller as syntax errors, before the
// subset check sees them.
TEST(CommonSubset, NonSqliteFormsAreSyntaxErrors) {
  const char* texts[] = {
      "SELECT s.t.* FROM s.t",
      "SELECT COUNT(DISTINCT *) FROM t",
      "BEGIN WORK",
      "START TRANSACTION",
      "SELECT a FROM t LIMIT ALL",
      "SELECT a FROM t OFFSET 1",
      "CREATE TABLE t (id INTEGER AUTOINCREMENT PRIMARY KEY)",
      "TRUNCATE t",
      "SELECT a FROM t AS x(a)",
      "SELECT * EXCLUDE (a) FROM t",
      "CREATE TABLE t (a INTEGER DEFAULT ?)",
      "INSERT INTO t (a) VALUES (1) ORDER BY 1",
  };
  for (const char* text : texts) {
    auto parsed = parse_sql(text, SqlDialect::SQLite);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error().kind(), ErrorKind::InvalidQuery) << text;
    EXPECT_EQ(parsed.error().diagnostic(), "SQL is not valid SQLite syntax") << text;
  }
}

std::string or_chain(int terms) {
  std::string sql = "SELECT a FROM t WHERE ";
  for (int i = 0; i < terms; ++i) {
    if (i > 0) sql += " OR ";
    sql += "x = " + std::to_string(i);
  }
  return sql;
}

TEST(CommonSubset, ExpressionDepthLimitIs128) {
  auto accepted = check(or_chain(127));
  EXPECT_TRUE(accepted.has_value()) << describe(accepted);

  auto refused = check(or_chain(128));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::LimitExceeded);
  EXPECT_EQ(refused.error().diagnostic(),
            "statement 1 exceeds the common SQL expression depth limit of 128");

  // The same bound holds on a right-leaning chain, which the check follows in its loop.
  std::string nested = "SELECT a FROM t WHERE ";
  for (int i = 0; i < 20; ++i) nested += "NOT ";
  nested += "a = 1";
  EXPECT_TRUE(check(nested).has_value());

  // A long chain deep inside the second statement names that statement.
  auto second = check("SELECT 1; " + or_chain(200));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().diagnostic(),
            "statement 2 exceeds the common SQL expression depth limit of 128");
}

TEST(CommonSubset, CollectsPlaceholdersWithTheirSpans) {
  auto checked = check("SELECT a FROM t\nWHERE b = ?2 AND c IN (?, :n)\nLIMIT ?, ?;\nSELECT ?");
  ASSERT_TRUE(checked.has_value()) << describe(checked);
  ASSERT_EQ(checked->placeholders.size(), 2u);
  const auto& first = checked->placeholders[0];
  ASSERT_EQ(first.size(), 5u);
  EXPECT_EQ(first[0].text, "?2");
  EXPECT_EQ(first[0].span.start_line, 2u);
  EXPECT_EQ(first[0].span.start_column, 11u);
  EXPECT_EQ(first[0].span.end_line, 2u);
  EXPECT_EQ(first[0].span.end_column, 13u);
  EXPECT_EQ(first[1].text, "?");
  EXPECT_EQ(first[2].text, ":n");
  EXPECT_EQ(first[3].span.start_line, 3u);
  EXPECT_EQ(first[3].span.start_column, 7u);
  EXPECT_EQ(first[4].span.start_column, 10u);
  ASSERT_EQ(checked->placeholders[1].size(), 1u);
  EXPECT_EQ(checked->placeholders[1][0].span.start_line, 4u);
  EXPECT_EQ(checked->placeholders[1][0].span.start_column, 8u);
}

TEST(CommonSubset, RefusalInASchemaContextStopsBeforeLaterStatements) {
  // The check of statement 1 fails; statement 2 (also refused) is never reached.
  auto result = check("CREATE TABLE t (a TEXT CHECK (a <> ?)); DROP TABLE t");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().diagnostic(),
            "statement 1 is outside the common SQL subset: placeholders in schema expressions");
}

}  // namespace
}  // namespace velkoro::sql
