/*
 * Tests for check_common_subset, each driven from SQL text through parse_sql with the SQLite
 * dialect and then the subset check. One table lists texts that must pass, and another pairs
 * refused texts with the exact reason that must follow the fixed refusal prefix. A third pins the
 * texts that never reach the check because the parser already rejects them. Further tests cover
 * the expression depth limit of 128, placeholder spans collected per statement, and the rule that
 * the first refusal ends the check. The refusal messages are compared as whole strings, so
 * rewording a reason in the checker means updating the matching case here.
 */
#include "sql/subset.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/parse.h"
#include "sql/test_assertions.h"

namespace velkoro::sql {
namespace {

// Runs the same two steps a client request goes through. A parse failure is passed on unchanged,
// so a syntax error reaches the caller with the parser's error kind and message. Only a successful
// parse is moved into the subset check, which takes the parsed batch by value.
Result<CheckedSql> check(const std::string& text) {
  auto parsed = parse_sql(text, SqlDialect::SQLite);
  if (!parsed) return fail(std::move(parsed.error()));
  return check_common_subset(std::move(*parsed));
}

using testing::fails_with;
using testing::succeeded;

// Each text here must pass the whole check. Some entries pin details that are easy to break: "key,
// offset, replace" are used as plain column names, "LIMIT ?, ?" and "LIMIT ?1" accept placeholders
// as LIMIT values, and "SELECT 1; SELECT 2;" allows a trailing semicolon after the last statement.
TEST(CommonSubset, AcceptsTheSupportedForms) {
  // Entries are checked independently, so one bad entry does not hide the others. Two adjacent
  // string literals in the CREATE TABLE entries join into a single statement text.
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
  // Streaming the text into the expectation names the entry that failed, because all entries share
  // this one loop.
  for (const char* text : accepted) EXPECT_TRUE(succeeded(check(text))) << text;
}

// One refused text, with the reason expected after the fixed prefix. The statement field is the
// index, counted from 1, of the statement that must be refused. It defaults to 1, so only
// multi-statement cases set it.
struct RefusalCase {
  const char* sql;
  const char* reason;
  int statement = 1;
};

// Every case must fail as Unsupported with an exact message. Several cases share a reason, so the
// same reason string is produced for different forms, for example every qualified name such as
// main.t, whatever the statement kind.
TEST(CommonSubset, RefusesEachUnsupportedFeatureWithItsReason) {
  // Cases whose statement is not 1 show the check walking statements in text order. In "SELECT 1;
  // SELECT 2; DROP TABLE t" the first two statements pass, and the refusal names statement 3. In
  // "BEGIN; SELECT a FROM t, u; COMMIT" the refusal stops at statement 2.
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
      {"SELECT a FROM (t JOIN u)", "derived tables or table functions"},
      {"SELECT a FROM (t)", "derived tables or table functions"},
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
      {"CREATE TABLE t (a TEXT PRIMARY KEY DEFERRABLE INITIALLY DEFERRED)", "column option"},
      {"CREATE TABLE t (a TEXT NOT DEFERRABLE, b TEXT)", "column option"},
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
      {"CREATE TABLE t (a INTEGER, PRIMARY KEY (a AUTOINCREMENT))", "PRIMARY KEY options"},
      {"CREATE TABLE t (a TEXT NULL ON CONFLICT FAIL)", "column option"},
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
  // The message is rebuilt from the case. For statement 3 with reason "statement type", it becomes
  // "statement 3 is outside the common SQL subset: statement type".
  for (const RefusalCase& c : cases) {
    std::string message =
        "statement " + std::to_string(c.statement) + " is outside the common SQL subset: " + c.reason;
    EXPECT_TRUE(fails_with(check(c.sql), ErrorKind::Unsupported, message)) << c.sql;
  }
}

// The other refusal reasons name forms that SQLite's grammar cannot express: they reach the caller
// as syntax errors, before the subset check sees them. One text per such reason.
TEST(CommonSubset, NonSqliteFormsAreSyntaxErrors) {
  // A text that SQLite's grammar rejects, tagged with the subset reason it would meet if it were
  // parsed.
  struct Case {
    const char* sql;
    // The reason is never compared. It only appears in the failure output, to show which checker
    // branch the text stands for.
    const char* reason;  // what the text would be refused as, were it parsed
  };
  const Case cases[] = {
      {"SELECT a FROM t FOR UPDATE", "query suffix clauses"},
      {"SELECT a FROM t FETCH FIRST 1 ROWS ONLY", "query suffix clauses"},
      {"SELECT TOP 1 a FROM t", "SELECT modifiers"},
      {"SELECT a FROM t QUALIFY a > 1", "SELECT modifiers"},
      {"SELECT DISTINCT ON (a) a FROM t", "DISTINCT ON"},
      {"SELECT FROM t", "SELECT without a projection"},
      {"SELECT * EXCLUDE (a) FROM t", "projection aliases or wildcard modifiers"},
      {"SELECT a AS (x, y) FROM t", "projection aliases or wildcard modifiers"},
      {"SELECT s.t.* FROM s.t", "qualified wildcard prefixes"},
      {"SELECT a FROM t GROUP BY ALL", "GROUP BY modifiers"},
      {"SELECT a FROM t GROUP BY a WITH ROLLUP", "GROUP BY modifiers"},
      {"SELECT a FROM t ORDER BY a WITH FILL INTERPOLATE (a)", "ORDER BY interpolation"},
      {"SELECT a FROM t ORDER BY ALL", "ORDER BY ALL"},
      {"SELECT a FROM t LIMIT ALL", "LIMIT ALL"},
      {"SELECT a FROM t OFFSET 1", "LIMIT ALL"},
      {"SELECT a FROM t LIMIT 1 BY a", "LIMIT BY"},
      {"SELECT a FROM t AS x(a)", "table alias options"},
      {"INSERT t (a) VALUES (1)", "INSERT modifiers"},
      {"INSERT INTO FUNCTION f() (a) VALUES (1)", "INSERT targets other than a named table"},
      {"INSERT INTO t (t.a) VALUES (1)", "qualified INSERT columns"},
      {"INSERT INTO t (a) VALUES (1) ORDER BY 1", "INSERT source query clauses"},
      {"INSERT INTO t (a) VALUES ROW(1)", "VALUES modifiers or empty VALUES"},
      {"INSERT INTO t (a) VALUES", "VALUES modifiers or empty VALUES"},
      {"UPDATE t SET WHERE a = 1", "UPDATE without assignments"},
      {"UPDATE t SET t.a = 1", "qualified UPDATE assignment targets"},
      {"DELETE t", "DELETE without FROM"},
      {"DELETE FROM t, u", "DELETE with multiple tables"},
      {"DELETE FROM t USING u", "DELETE modifiers"},
      {"CREATE OR REPLACE TABLE t (a TEXT)", "CREATE TABLE modifiers"},
      {"CREATE TABLE t (a TEXT) STORED AS PARQUET", "CREATE TABLE storage options"},
      {"CREATE TABLE t (a TEXT) ON COMMIT DROP", "CREATE TABLE source or lifecycle clauses"},
      {"CREATE TABLE t (a TEXT) PARTITION BY (a)", "CREATE TABLE partitioning or inheritance"},
      {"CREATE TABLE t (a TEXT) COPY GRANTS", "vendor-specific CREATE TABLE options"},
      {"CREATE TABLE t ()", "CREATE TABLE without columns"},
      {"CREATE TABLE t (id INTEGER AUTOINCREMENT PRIMARY KEY)", "generated-key declaration"},
      {"CREATE TABLE t (a INTEGER DEFAULT ?)", "placeholders in schema expressions"},
      {"CREATE TABLE t (a TEXT PRIMARY KEY USING BTREE)", "PRIMARY KEY options"},
      {"CREATE TABLE t (a TEXT, PRIMARY KEY ())", "PRIMARY KEY without columns"},
      {"CREATE TABLE t (a TEXT UNIQUE KEY)", "UNIQUE constraint options"},
      {"CREATE TABLE t (a TEXT, UNIQUE ())", "UNIQUE constraint without columns"},
      {"CREATE TABLE t (a TEXT CHECK (a > 0) NOT ENFORCED)", "CHECK enforcement modifiers"},
      {"CREATE TABLE t (a TEXT, INDEX i (a))", "table constraint"},
      {"CREATE INDEX ON t (a)", "unnamed indexes"},
      {"CREATE INDEX i ON s.t (a)", "qualified table names"},
      {"CREATE INDEX i ON t ()", "indexes without columns"},
      {"CREATE INDEX i ON t USING btree (a)", "CREATE INDEX options"},
      {"CREATE INDEX i ON t (a) INCLUDE (b)", "CREATE INDEX options"},
      {"CREATE INDEX i ON t (a text_pattern_ops)", "index column options"},
      {"START TRANSACTION", "START TRANSACTION"},
      {"BEGIN WORK", "accepted, as BEGIN"},
      {"BEGIN TRAN", "BEGIN TRAN"},
      {"BEGIN READ ONLY", "transaction modes or procedural blocks"},
      {"COMMIT AND CHAIN", "COMMIT modifiers"},
      {"ROLLBACK AND CHAIN", "ROLLBACK modifiers or savepoints"},
      {"SELECT a <=> b FROM t", "expression form"},
      {"SELECT a FROM t WHERE a ILIKE 'x'", "expression form"},
      {"SELECT main.max(a) FROM t", "qualified aggregate functions"},
      {"SELECT {fn max(a)} FROM t", "quoted or ODBC aggregate functions"},
      {"SELECT max(a) WITHIN GROUP (ORDER BY a) FROM t", "aggregate function modifiers"},
      {"SELECT max(a) IGNORE NULLS FROM t", "aggregate function modifiers"},
      {"SELECT count(a ORDER BY a) FROM t", "aggregate function arguments"},
      {"SELECT max(SELECT a FROM t)", "aggregate function arguments"},
      {"SELECT max(x => a) FROM t", "named aggregate arguments"},
      {"SELECT COUNT(DISTINCT *) FROM t", "aggregate wildcard arguments"},
      {"SELECT COUNT(t.*) FROM t", "aggregate wildcard arguments"},
      {"SELECT 1L", "literal form"},
      {"TRUNCATE t", "statement type"},
  };
  // Only parse_sql is called here, never the subset check, so these cases pin parser behavior.
  // Each must fail as InvalidQuery with the single fixed message. If the parser starts accepting
  // one of these texts, the case fails, and that text then reaches the subset check instead.
  for (const Case& c : cases) {
    EXPECT_TRUE(fails_with(parse_sql(c.sql, SqlDialect::SQLite), ErrorKind::InvalidQuery,
                           "SQL is not valid SQLite syntax"))
        << c.sql << " (" << c.reason << ")";
  }
}

// Builds a WHERE clause of equality terms joined by OR. For example, or_chain(3) gives "SELECT a
// FROM t WHERE x = 0 OR x = 1 OR x = 2". Suppose the parser nests OR to the left. Then n terms
// make n-1 OR levels, one equality level and one operand level, which is n+1 levels in all.
std::string or_chain(int terms) {
  std::string sql = "SELECT a FROM t WHERE ";
  // A non-positive count adds no terms and leaves the text ending in "WHERE ".
  for (int i = 0; i < terms; ++i) {
    // The separator goes only between terms, so the text never starts or ends with OR.
    if (i > 0) sql += " OR ";
    sql += "x = " + std::to_string(i);
  }
  return sql;
}

// The limit check runs separately for each statement and reports LimitExceeded rather than
// Unsupported. The header text names the limit 128 inside the message itself.
TEST(CommonSubset, ExpressionDepthLimitIs128) {
  // 127 terms is the longest OR chain that passes. Under the left-nested reading, it reaches level
  // 128 exactly, which is still inside the limit.
  EXPECT_TRUE(succeeded(check(or_chain(127))));

  // One more term reaches level 129 and is refused. The statement number in the message is 1
  // because the batch has a single statement.
  EXPECT_TRUE(fails_with(check(or_chain(128)), ErrorKind::LimitExceeded,
                         "statement 1 exceeds the common SQL expression depth limit of 128"));

  // The same bound holds on a right-leaning chain, which the check follows in its loop.
  std::string nested = "SELECT a FROM t WHERE ";
  // 20 NOT levels above "a = 1" stay far below the limit. This case only checks that the
  // right-leaning path accepts, not where that path's limit falls.
  for (int i = 0; i < 20; ++i) nested += "NOT ";
  nested += "a = 1";
  // Only success is required here, via has_value, with no message comparison.
  EXPECT_TRUE(check(nested).has_value());

  // A long chain deep inside the second statement names that statement.
  EXPECT_TRUE(fails_with(check("SELECT 1; " + or_chain(200)), ErrorKind::LimitExceeded,
                         "statement 2 exceeds the common SQL expression depth limit of 128"));
}

// Placeholders are collected in every accepted clause, including LIMIT. Each keeps its text
// exactly as written, so "?2", "?" and ":n" are not numbered or merged at this stage. Lines and
// columns count from 1 over the whole batch text, not from the start of each statement.
TEST(CommonSubset, CollectsPlaceholdersWithTheirSpans) {
  auto checked = check("SELECT a FROM t\nWHERE b = ?2 AND c IN (?, :n)\nLIMIT ?, ?;\nSELECT ?");
  ASSERT_TRUE(succeeded(checked));
  // The outer vector has one list per statement, even when a statement has no placeholders.
  ASSERT_EQ(checked->placeholders.size(), 2u);
  const auto& first = checked->placeholders[0];
  // Five placeholders, in walk order, which here matches text order: WHERE first, then LIMIT.
  ASSERT_EQ(first.size(), 5u);
  EXPECT_EQ(first[0].text, "?2");
  EXPECT_EQ(first[0].span.start_line, 2u);
  EXPECT_EQ(first[0].span.start_column, 11u);
  EXPECT_EQ(first[0].span.end_line, 2u);
  // The end column is 13 for a two-character token that starts at 11, so the end is one past the
  // last character.
  EXPECT_EQ(first[0].span.end_column, 13u);
  EXPECT_EQ(first[1].text, "?");
  // A named placeholder is recorded the same way as a positional one.
  EXPECT_EQ(first[2].text, ":n");
  EXPECT_EQ(first[3].span.start_line, 3u);
  EXPECT_EQ(first[3].span.start_column, 7u);
  // The second LIMIT placeholder follows ", " and so sits at column 10.
  EXPECT_EQ(first[4].span.start_column, 10u);
  ASSERT_EQ(checked->placeholders[1].size(), 1u);
  EXPECT_EQ(checked->placeholders[1][0].span.start_line, 4u);
  EXPECT_EQ(checked->placeholders[1][0].span.start_column, 8u);
}

// The first refusal returns at once, so the error names statement 1 and its schema-placeholder
// reason. If the walk went on, the DROP in statement 2 would instead be refused as "statement
// type".
TEST(CommonSubset, RefusalInASchemaContextStopsBeforeLaterStatements) {
  // The check of statement 1 fails; statement 2 (also refused) is never reached.
  EXPECT_TRUE(fails_with(check("CREATE TABLE t (a TEXT CHECK (a <> ?)); DROP TABLE t"), ErrorKind::Unsupported,
                         "statement 1 is outside the common SQL subset: placeholders in schema expressions"));
}

}  // namespace
}  // namespace velkoro::sql
