/*
 * Parses SQLite-dialect SQL and checks that check_unchanged_scatter accepts row-local single-table
 * reads and otherwise reports the first broken rule. The table pairs each statement with its
 * expected reason, where an empty reason means the statement must pass, and it also pins the order
 * of checks for statements that break several rules. A second test builds a very long OR chain to
 * show that the expression walk handles great depth.
 */
#include "core/scatter_safety.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/parse.h"

namespace velkoro::core {
namespace {

// Parsed only: the check must hold the full tree to its rules by itself.
TEST(ScatterSafety, FirstBrokenRuleDecides) {
  // The reason is compared after the fixed error prefix; keeping it as the full text lets any
  // change of wording show up here.
  struct Case {
    std::string sql;
    std::string reason;  // empty: safe
  };
  // Word-for-word copies of the two shared reasons in scatter_safety.cpp.
  const std::string fn = "aggregate, window, and scalar functions need an explicit scatter policy";
  const std::string form = "subqueries and non-row-local expression forms are not supported";
  // The safe cases cover the accepted node kinds and both star forms: IN lists, LIKE and its
  // negation, BETWEEN, CASE, unary minus, ||, IS NULL, IS TRUE, parentheses and placeholders. The
  // refused cases cover every reason at least once.
  const std::vector<Case> cases = {
      {"SELECT id, v FROM t WHERE v > 3 AND id IN (1, 2, 3)", ""},
      {"SELECT * FROM t", ""},
      {"SELECT t.* FROM t AS t", ""},
      {"SELECT ALL v FROM t", ""},
      {"SELECT v FROM t WHERE v LIKE 'a%'", ""},
      {"SELECT v FROM t WHERE v NOT LIKE 'a%' AND v NOT BETWEEN 1 AND 2 AND v NOT IN (1)", ""},
      {"SELECT CASE v WHEN 1 THEN 'a' ELSE -v END, v || 'x', v IS NULL, v IS TRUE, NOT v FROM t", ""},
      {"SELECT v AS w FROM t WHERE (v = ?1)", ""},
      {"SELECT count(*) FROM t", fn},
      {"SELECT lower(v) FROM t", fn},
      {"SELECT v FROM t WHERE v = abs(-1)", fn},
      {"SELECT CASE WHEN v THEN max(v) END FROM t", fn},
      {"SELECT v FROM t ORDER BY v", "ORDER BY requires a global merge plan"},
      {"SELECT count(*) FROM t ORDER BY 1", "ORDER BY requires a global merge plan"},
      {"SELECT v FROM t LIMIT 5", "LIMIT, OFFSET, and FETCH require a global merge plan"},
      {"SELECT v FROM t LIMIT 5 OFFSET 1", "LIMIT, OFFSET, and FETCH require a global merge plan"},
      {"SELECT v FROM t LIMIT 1, 5", "LIMIT, OFFSET, and FETCH require a global merge plan"},
      {"SELECT DISTINCT v FROM t", "DISTINCT requires global duplicate elimination"},
      {"SELECT a.v FROM t a JOIN u b ON a.id = b.id", "joins require a distributed join plan"},
      {"SELECT v FROM t LEFT JOIN u", "joins require a distributed join plan"},
      {"SELECT v FROM t, u", "exactly one base table is required for a scatter read"},
      {"SELECT 1", "exactly one base table is required for a scatter read"},
      {"SELECT v FROM (SELECT v FROM t)", "derived tables, subqueries, and table functions are not row-local"},
      {"SELECT value FROM json_each('[1]')", "derived tables, subqueries, and table functions are not row-local"},
      {"SELECT v FROM t INDEXED BY i", "table reference options are not supported by unchanged scatter"},
      {"SELECT v FROM t NOT INDEXED", "table reference options are not supported by unchanged scatter"},
      {"SELECT v FROM t WHERE v IN (SELECT v FROM u)", form},
      {"SELECT v FROM t WHERE EXISTS (SELECT 1)", form},
      {"SELECT (SELECT 1) FROM t", form},
      {"SELECT CAST(v AS TEXT) FROM t", form},
      {"SELECT v COLLATE nocase FROM t", form},
      {"SELECT v FROM t WHERE v IS DISTINCT FROM 1", form},
      {"SELECT v FROM t WHERE v LIKE 'a!%' ESCAPE '!'", form},
      {"SELECT v FROM t WHERE v GLOB 'a*'", form},
      {"SELECT v FROM t WHERE v IN u", form},
      {"SELECT v FROM t WHERE (v, v) = (1, 1)", form},
      // The first refused sub-expression, depth first and left to right, decides.
      {"SELECT v FROM t WHERE CAST(v AS INT) = 1 OR count(v) = 1", form},
      {"SELECT v FROM t WHERE abs(v) = 1 OR v IN (SELECT 1)", fn},
      {"SELECT lower(v), (SELECT 1) FROM t", fn},
      {"SELECT v FROM t GROUP BY v", "GROUP BY requires global aggregation"},
      {"SELECT v FROM t GROUP BY v HAVING v > 1", "GROUP BY requires global aggregation"},
      {"SELECT v FROM t HAVING v > 1", "HAVING requires global aggregation"},
      {"SELECT v FROM t WINDOW w AS (ORDER BY v)", "SELECT modifiers are not row-local"},
      {"SELECT v FROM t UNION SELECT v FROM u", "set operations, nested queries, and VALUES require a merge plan"},
      {"VALUES (1)", "set operations, nested queries, and VALUES require a merge plan"},
      {"WITH x AS (SELECT 1) SELECT * FROM x", "common table expressions and subqueries require a merge plan"},
      {"SELECT v FROM t; SELECT v FROM t", "exactly one top-level statement is required"},
      {"DELETE FROM t", "only SELECT statements are supported"},
      {"INSERT INTO t (v) VALUES (1)", "only SELECT statements are supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    // Every case, refused ones included, must parse, so that each reaches the scatter check rather
    // than stopping in the parser.
    auto parsed = sql::parse_sql(c.sql, sql::SqlDialect::SQLite);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().diagnostic();
    auto checked = check_unchanged_scatter(parsed->statements);
    // For a safe case, the diagnostic is streamed only when the check fails.
    if (c.reason.empty()) {
      EXPECT_TRUE(checked.has_value()) << checked.error().diagnostic();
      continue;
    }
    // A refusal must be Unsupported, carrying the scatter_unsafe prefix followed by the case's
    // reason.
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().kind(), ErrorKind::Unsupported);
    EXPECT_EQ(checked.error().diagnostic(), "statement is not safe for unchanged scatter execution: " + c.reason);
  }
}

TEST(ScatterSafety, LongChainsUseNoMachineStack) {
  // A left-deep chain of thousands of operators, within the parser's text limit.
  std::string sql = "SELECT v FROM t WHERE v = 0";
  // 4999 more disjuncts give a left-deep tree about 5000 levels deep; i % 10 keeps each literal to
  // one digit.
  for (int i = 1; i < 5000; ++i) sql += " OR v = " + std::to_string(i % 10);
  // The refused call is appended last, so the walk must pass through the whole chain before it
  // finds it.
  std::string refused = sql + " OR lower(v) = 1";
  auto parsed = sql::parse_sql(sql, sql::SqlDialect::SQLite);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().diagnostic();
  // The chain without the call must pass, which shows the walk reaches its end.
  EXPECT_TRUE(check_unchanged_scatter(parsed->statements).has_value());
  auto last = sql::parse_sql(refused, sql::SqlDialect::SQLite);
  ASSERT_TRUE(last.has_value());
  auto checked = check_unchanged_scatter(last->statements);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().diagnostic(),
            "statement is not safe for unchanged scatter execution: aggregate, window, and scalar functions need an "
            "explicit scatter policy");
}

}  // namespace
}  // namespace velkoro::core
