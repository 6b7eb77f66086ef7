/*
 * Exercises the statement runners against the fixture's database, whose table t holds ids 1 to 3.
 * The checks cover exact logical byte and row limits, one statement per text, the read-only and
 * RETURNING refusals, the named-parameter refusal, per-statement change counts and client error
 * kinds. The scatter tests share one accumulator across repeated calls, or across threads on
 * separate read-only connections. They show that batched charging still refuses the same row a
 * single read would refuse. ResultSetTest checks row-width validation and the logical-size
 * arithmetic directly.
 */
#include "sql/execution.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "common/format.h"
#include "platform/sqlite/sqlite_error.h"
#include "platform/testing/scratch_database_test.h"
#include "sql/result.h"

namespace velkoro::sql {
namespace {

// Limits too high to be reached here, so each case exercises only the limit it sets itself.
constexpr std::uint64_t kManyRows = 1'000'000;
constexpr std::uint64_t kManyBytes = 1ULL << 40;

class ExecutionTest : public platform::testing::ScratchDatabaseTest {
 protected:
  const char* schema_sql() const override {
    return "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"
           "INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c');";
  }

  // Counts through query_sql itself; tests that write use it to show that a refused statement
  // changed nothing.
  std::int64_t count_rows() {
    auto result = query_sql(*db_, "SELECT count(*) FROM t", {}, kManyRows, kManyBytes);
    EXPECT_TRUE(result);
    return result->rows[0][0].as_int64();
  }
};

TEST_F(ExecutionTest, ByteLimitIsExactAtTheBoundary) {
  struct Case {
    std::string sql;
    std::uint64_t exact;  // the logical size of the whole result
  };
  // Sizes follow the code: base 16, each column 9 plus its name length (written 1 + 8 + 1 in the
  // first case), each row 8 plus its values (INTEGER or REAL 17, NULL 9, TEXT or BLOB 9 plus
  // bytes); so "SELECT 1 AS a" is 16 + 10 + 8 + 17 = 51.
  const std::vector<Case> cases = {
      {"SELECT 1 AS a", 16 + (1 + 8 + 1) + 8 + 17},
      {"SELECT NULL AS a", 16 + 10 + 8 + 9},
      {"SELECT 'abc' AS a", 16 + 10 + 8 + 12},
      {"SELECT 2.5 AS a", 16 + 10 + 8 + 17},
      {"SELECT X'0102' AS a", 16 + 10 + 8 + 11},
      {"SELECT 1 AS a WHERE 0", 16 + 10},
      {"SELECT id, v AS value FROM t", 16 + (9 + 2) + (9 + 5) + 3 * (8 + 17 + 10)},
  };
  // The last case is 16 + 11 for "id" + 14 for "value" + 3 rows of 8 + 17 + 10 = 146; a result
  // with no rows pays only for its base and columns.
  for (const Case& c : cases) {
    // Accepted at exactly the size and refused one byte below, so the limit is inclusive.
    auto at = query_sql(*db_, c.sql, {}, kManyRows, c.exact);
    EXPECT_TRUE(at) << c.sql << ": " << (at ? "" : at.error().diagnostic());
    auto below = query_sql(*db_, c.sql, {}, kManyRows, c.exact - 1);
    ASSERT_FALSE(below) << c.sql;
    EXPECT_EQ(below.error().kind(), ErrorKind::LimitExceeded);
    EXPECT_EQ(below.error().diagnostic(), "query result exceeds the configured logical byte limit");
  }
  // Below the 16-byte base nothing runs at all, not even a statement without rows.
  auto tiny = query_sql(*db_, "SELECT 1 WHERE 0", {}, kManyRows, 15);
  ASSERT_FALSE(tiny);
  EXPECT_EQ(tiny.error().diagnostic(), "query result exceeds the configured logical byte limit");
}

TEST_F(ExecutionTest, RowLimitBoundaries) {
  struct Case {
    std::string sql;
    std::uint64_t max_rows;
    bool ok;
  };
  // The admit callback runs only when a row arrives and refuses once accepted >= max_rows, so 0
  // allows an empty result, and exactly max_rows rows get through.
  const std::vector<Case> cases = {
      {"SELECT id FROM t WHERE id > 10", 0, true},  // no row: max_rows 0 is fine
      {"SELECT id FROM t WHERE id = 1", 0, false},  // the first row is refused
      {"SELECT id FROM t", 3, true},                // exactly max_rows
      {"SELECT id FROM t", 2, false},               // one more than max_rows
      {"SELECT id FROM t", 4, true},
  };
  for (const Case& c : cases) {
    auto result = query_sql(*db_, c.sql, {}, c.max_rows, kManyBytes);
    EXPECT_EQ(result.has_value(), c.ok) << c.sql << " max_rows " << c.max_rows;
    if (!c.ok && !result) {
      EXPECT_EQ(result.error().kind(), ErrorKind::LimitExceeded);
      EXPECT_EQ(result.error().diagnostic(), "query result exceeds the configured row limit");
    }
  }
}

TEST_F(ExecutionTest, QueryReturnsColumnsAndRowsInOrder) {
  // The single bound value filters out id 1; columns carry the alias "key" and the bare "v", each
  // typed Unknown.
  auto result = query_sql(*db_, "SELECT id AS key, v FROM t WHERE id >= ? ORDER BY id",
                          std::vector<SqlValue>{SqlValue::int64(2)}, kManyRows, kManyBytes);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->columns.size(), 2u);
  EXPECT_EQ(result->columns[0], (ResultColumn{"key", ColumnType::Unknown}));
  EXPECT_EQ(result->columns[1], (ResultColumn{"v", ColumnType::Unknown}));
  const std::vector<Row> expected = {{SqlValue::int64(2), SqlValue::text("b")},
                                     {SqlValue::int64(3), SqlValue::text("c")}};
  EXPECT_EQ(result->rows, expected);
}

TEST_F(ExecutionTest, OnlyOneStatementPerText) {
  struct Case {
    std::string sql;
    bool ok;
  };
  // Trailing comments, whitespace and empty statements after the first are accepted; only a second
  // real statement fails.
  const std::vector<Case> cases = {
      {"SELECT 1; SELECT 2", false},
      {"SELECT 1; -- done", true},
      {"SELECT 1; /* done */  ", true},
      {"SELECT 1;;", true},
  };
  for (const Case& c : cases) {
    auto result = query_sql(*db_, c.sql, {}, kManyRows, kManyBytes);
    EXPECT_EQ(result.has_value(), c.ok) << c.sql;
    if (!c.ok && !result) {
      EXPECT_EQ(result.error().kind(), ErrorKind::InvalidQuery);
      EXPECT_EQ(result.error().diagnostic(), "Multiple statements provided");
    }
  }
  // A second write in the text is refused before anything runs.
  auto two_writes = execute_sql(*db_, "DELETE FROM t; DELETE FROM t", {});
  ASSERT_FALSE(two_writes);
  EXPECT_EQ(two_writes.error().diagnostic(), "Multiple statements provided");
  // Still three rows: neither DELETE ran.
  EXPECT_EQ(count_rows(), 3);
}

TEST_F(ExecutionTest, QueryRefusesWritingStatementsBeforeBindingOrStepping) {
  // Even with the wrong number of parameters the read-only rule is reported first.
  for (std::string_view sql : {"INSERT INTO t(v) VALUES (?)", "DELETE FROM t", "CREATE TABLE u(x)",
                               "UPDATE t SET v = 'z' RETURNING id"}) {
    auto result = query_sql(*db_, sql, std::vector<SqlValue>{SqlValue::int64(1), SqlValue::int64(2)},
                            kManyRows, kManyBytes);
    ASSERT_FALSE(result) << sql;
    EXPECT_EQ(result.error().kind(), ErrorKind::InvalidQuery);
    EXPECT_EQ(result.error().diagnostic(), "query statements must be read-only");
  }
  // Three rows remain, so neither the DELETE nor the RETURNING UPDATE was stepped.
  EXPECT_EQ(count_rows(), 3);
}

// Named parameters bind by their order of first appearance, not by name, so they are refused
// on every call with the front end's own refusal, before anything is bound or run; "?" and
// "?NNN" stay. The refusal names the parameter by its number.
TEST_F(ExecutionTest, NamedParametersAreRefusedBeforeTheStatementRuns) {
  struct Case {
    std::string sql;
    std::size_t params;
    int refused;  // the number of the named parameter, 0 when the statement runs
  };
  // In ":b + :a" SQLite numbers :b first, so placeholder 1 is refused; in "?1, :v" parameter 1 is
  // named "?1" and passes the '?' test, so :v, number 2, is refused. The last case has prefix
  // characters only inside a literal, so the name scan runs but finds one unnamed "?".
  const std::vector<Case> cases = {
      {"INSERT INTO t(id, v) VALUES (:b + :a, 'n')", 2, 1},
      {"INSERT INTO t(id, v) VALUES (@id, 'n')", 1, 1},
      {"INSERT INTO t(id, v) VALUES ($id, 'n')", 1, 1},
      {"INSERT INTO t(id, v) VALUES (?1, :v)", 2, 2},
      {"INSERT INTO t(id, v) VALUES (?, ?)", 2, 0},
      {"INSERT INTO t(id, v) VALUES (?2, ?1)", 2, 0},
      {"INSERT INTO t(id, v) VALUES (?, ':a @b $c')", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    std::vector<SqlValue> params;
    // Values start at 10, so any row a running case inserts ("?2, ?1" inserts id 11) is removed by
    // the cleanup below.
    for (std::size_t i = 0; i < c.params; ++i) params.push_back(SqlValue::int64(10 + static_cast<std::int64_t>(i)));
    auto executed = execute_sql(*db_, c.sql, params);
    if (c.refused == 0) {
      ASSERT_TRUE(executed) << executed.error().diagnostic();
      ASSERT_TRUE(db_->exec("DELETE FROM t WHERE id >= 10"));
      continue;
    }
    ASSERT_FALSE(executed);
    EXPECT_EQ(executed.error().kind(), ErrorKind::Unsupported);
    EXPECT_EQ(executed.error().diagnostic(),
              "statement 1 placeholder " + std::to_string(c.refused) +
                  " uses a named SQLite parameter; only positional parameters are supported");
    EXPECT_EQ(count_rows(), 3);
  }
  // The same refusal applies on the read path through prepare_read, and below for a scatter part.
  for (std::string_view sql : {"SELECT :a", "SELECT ?1, @b"}) {
    auto read = query_sql(*db_, sql, std::vector<SqlValue>{SqlValue::int64(1), SqlValue::int64(2)}, kManyRows,
                          kManyBytes);
    ASSERT_FALSE(read) << sql;
    EXPECT_EQ(read.error().kind(), ErrorKind::Unsupported) << sql;
  }
  auto scatter = query_scatter_shard(*db_, "SELECT id FROM t WHERE id = :id", std::vector<SqlValue>{SqlValue::int64(1)},
                                     new_scatter_accumulator(kManyRows, kManyBytes));
  ASSERT_FALSE(scatter);
  EXPECT_EQ(scatter.error().kind(), ErrorKind::Unsupported);
}

// A write with RETURNING must be refused before it runs: stepping it first would commit the
// change and then report a failure, so a caller that retried would write twice.
TEST_F(ExecutionTest, ExecuteRefusesStatementsWithResultsBeforeTheyRun) {
  struct Case {
    std::string sql;
    std::int64_t rows_after;
  };
  // The three writes have result columns and are refused before stepping; the SELECT is read-only,
  // so it is stepped and refused when its first row arrives.
  const std::vector<Case> cases = {
      {"INSERT INTO t(v) VALUES ('d') RETURNING id", 3},
      {"DELETE FROM t RETURNING id", 3},
      {"UPDATE t SET v = 'z' WHERE id = 1 RETURNING v", 3},
      {"SELECT * FROM t", 3},
  };
  for (const Case& c : cases) {
    auto result = execute_sql(*db_, c.sql, {});
    ASSERT_FALSE(result) << c.sql;
    EXPECT_EQ(result.error().kind(), ErrorKind::InvalidQuery);
    EXPECT_EQ(result.error().diagnostic(), "Execute returned results - did you mean to call query?");
    EXPECT_EQ(count_rows(), c.rows_after) << c.sql;
  }
  // Row 1 still holds 'a', so the UPDATE with RETURNING never ran.
  auto unchanged = query_sql(*db_, "SELECT v FROM t WHERE id = 1", {}, kManyRows, kManyBytes);
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->rows[0][0], SqlValue::text("a"));
}

// The count is that of this statement alone; a statement that changed nothing reports 0 even
// right after a write that changed rows.
TEST_F(ExecutionTest, RowsAffectedCountsOnlyThisStatement) {
  // The trigger adds two audit rows per insert into t; they must not show in the insert's count.
  ASSERT_TRUE(db_->exec("CREATE TABLE audit(x); CREATE TRIGGER t_ins AFTER INSERT ON t "
                        "BEGIN INSERT INTO audit VALUES (new.id); INSERT INTO audit VALUES (new.id); END;"));
  struct Case {
    std::string sql;
    std::uint64_t affected;
  };
  // A zero result comes from total_changes not moving, so CREATE INDEX right after a 3-row UPDATE
  // reports 0, not 3; the INSERT takes id 4, which the next DELETE removes, and then ids 2 and 3
  // go.
  const std::vector<Case> cases = {
      {"UPDATE t SET v = 'x'", 3},
      {"CREATE INDEX t_v ON t(v)", 0},
      {"UPDATE t SET v = 'w' WHERE id = 1", 1},
      {"SELECT v FROM t WHERE id = 99", 0},  // a read that delivers no row changes nothing
      {"UPDATE t SET v = 'y' WHERE id = 99", 0},
      {"INSERT INTO t(v) VALUES ('d')", 1},  // the trigger's rows are not counted
      {"DELETE FROM t WHERE id = 4", 1},
      {"DELETE FROM t WHERE id > 1", 2},
      {"CREATE TABLE other(x)", 0},
      {"PRAGMA user_version = 7", 0},
      {"DROP INDEX t_v", 0},
  };
  for (const Case& c : cases) {
    auto result = execute_sql(*db_, c.sql, {});
    ASSERT_TRUE(result) << c.sql << ": " << result.error().diagnostic();
    EXPECT_EQ(*result, c.affected) << c.sql;
  }
}

TEST_F(ExecutionTest, SqliteFailuresGetClientKinds) {
  struct Case {
    std::string sql;
    ErrorKind kind;
  };
  // Table c has one column that can fail NOT NULL, UNIQUE or CHECK; the first case reuses t's id
  // 1.
  ASSERT_TRUE(db_->exec("CREATE TABLE c(id INTEGER PRIMARY KEY, n TEXT NOT NULL UNIQUE CHECK (n <> 'bad'))"));
  const std::vector<Case> cases = {
      {"INSERT INTO t VALUES (1, 'again')", ErrorKind::UniqueViolation},
      {"INSERT INTO c(n) VALUES (NULL)", ErrorKind::NotNullViolation},
      {"INSERT INTO c(n) VALUES ('bad')", ErrorKind::CheckViolation},
      {"INSERT INTO nowhere VALUES (1)", ErrorKind::InvalidQuery},
      {"INSRT INTO t VALUES (1)", ErrorKind::InvalidQuery},
  };
  for (const Case& c : cases) {
    auto result = execute_sql(*db_, c.sql, {});
    ASSERT_FALSE(result) << c.sql;
    EXPECT_EQ(result.error().kind(), c.kind) << c.sql << ": " << result.error().diagnostic();
    // Each mapped error keeps the SQLite failure as its source.
    EXPECT_NE(result.error().source_as<platform::SqliteFailure>(), nullptr);
  }
  auto syntax = query_sql(*db_, "SELECT * FRM t", {}, kManyRows, kManyBytes);
  ASSERT_FALSE(syntax);
  // The message carries the statement text and the byte offset of FRM, 9.
  EXPECT_EQ(syntax.error().diagnostic(), "near \"FRM\": syntax error in SELECT * FRM t at offset 9");
}

TEST_F(ExecutionTest, ScatterShardRefusesWritesAndChecksColumnsAgainstTheFirstShard) {
  ScatterAccumulator accumulator = new_scatter_accumulator(kManyRows, kManyBytes);
  // Refused in prepare_read before the shared state is touched, so no columns are recorded; the
  // first successful part below sets them.
  auto write = query_scatter_shard(*db_, "DELETE FROM t", {}, accumulator);
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().diagnostic(), "query statements must be read-only");
  EXPECT_EQ(count_rows(), 3);

  auto first = query_scatter_shard(*db_, "SELECT id, v FROM t", {}, accumulator);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->rows.size(), 3u);
  // Same column count with a different name fails, and so does a different count below.
  auto renamed = query_scatter_shard(*db_, "SELECT id, v AS w FROM t", {}, accumulator);
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().kind(), ErrorKind::Internal);
  EXPECT_EQ(renamed.error().diagnostic(), "scatter query returned inconsistent column metadata");
  auto narrower = query_scatter_shard(*db_, "SELECT id FROM t", {}, accumulator);
  ASSERT_FALSE(narrower);
  EXPECT_EQ(narrower.error().diagnostic(), "scatter query returned inconsistent column metadata");
}

TEST_F(ExecutionTest, ScatterShardsShareTheLimits) {
  // Three parts of two rows each against one shared accumulator: the sixth row is the limit.
  struct Case {
    std::uint64_t max_rows;
    int failing_part;  // -1 when all succeed
  };
  // Each part reads two rows; with max_rows 5, parts 0 and 1 reach 4, and part 2 takes row 5 and
  // is refused on its second; with 3, part 1's second row fails; with 0, the very first row does.
  for (const Case& c : std::vector<Case>{{6, -1}, {5, 2}, {4, 2}, {3, 1}, {0, 0}}) {
    ScatterAccumulator accumulator = new_scatter_accumulator(c.max_rows, kManyBytes);
    for (int part = 0; part < 3; ++part) {
      auto result = query_scatter_shard(*db_, "SELECT id FROM t WHERE id <= 2", {}, accumulator);
      EXPECT_EQ(result.has_value(), part != c.failing_part) << c.max_rows << " part " << part;
      if (!result) {
        EXPECT_EQ(result.error().diagnostic(), "query result exceeds the configured row limit");
        break;
      }
    }
  }
  // The base and the columns are counted once, by the first part; then every row counts.
  const std::uint64_t exact = 16 + (9 + 2) + 3 * 2 * (8 + 17);
  // exact is 16 + 11 for column id + six rows of 25 = 177; at exact - 1 only part 2's last row
  // passes the limit, and the loop keeps going, so exactly one part fails.
  for (std::uint64_t max_bytes : {exact, exact - 1}) {
    ScatterAccumulator accumulator = new_scatter_accumulator(kManyRows, max_bytes);
    int failures = 0;
    for (int part = 0; part < 3; ++part) {
      auto result = query_scatter_shard(*db_, "SELECT id FROM t WHERE id <= 2", {}, accumulator);
      if (!result) {
        ++failures;
        EXPECT_EQ(result.error().diagnostic(), "query result exceeds the configured logical byte limit");
      }
    }
    EXPECT_EQ(failures, max_bytes == exact ? 0 : 1) << max_bytes;
  }
  // A 15-byte limit cannot hold the 16-byte base, so the first part fails without a row.
  ScatterAccumulator tiny = new_scatter_accumulator(kManyRows, 15);
  EXPECT_FALSE(query_scatter_shard(*db_, "SELECT 1 WHERE 0", {}, tiny));
}

// A part charges its rows to the shared totals in batches, but never steps a row beyond the one
// that takes a total past its limit: the rows it steps are counted by an application function.
TEST_F(ExecutionTest, AScatterPartStopsAtTheRowThatPassesALimit) {
  std::uint64_t stepped = 0;
  // Runs once per produced row, counting into the user-data variable and returning its argument
  // unchanged.
  auto count_row = [](sqlite3_context* context, int, sqlite3_value** argv) {
    ++*static_cast<std::uint64_t*>(sqlite3_user_data(context));
    sqlite3_result_value(context, argv[0]);
  };
  ASSERT_EQ(sqlite3_create_function(db_->handle(), "counted", 1, SQLITE_UTF8, &stepped, count_row, nullptr, nullptr),
            SQLITE_OK);
  // Yields 1..n through counted, so stepped records how many rows SQLite produced.
  auto rows_up_to = [](int n) {
    return strformat("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < {}) "
                     "SELECT counted(x) AS x FROM n",
                     n);
  };
  // One integer column x: each row is 8 + 17, and the base is 16 plus the column at 9 + 1.
  constexpr std::uint64_t kRowBytes = 8 + 17;  // one integer column
  constexpr std::uint64_t kBaseBytes = 16 + (9 + 1);
  struct Case {
    const char* name;
    std::uint64_t max_rows;
    std::uint64_t max_bytes;
    int earlier_rows;     // rows another part charged first
    std::uint64_t steps;  // rows this part steps: up to the one refused
    const char* message;
  };
  // With 10 rows left, a part pends up to 10, and the 11th makes max_rows - seen_rows <
  // pending_count, so it charges at once and is refused at step 11. After an earlier part charged
  // 4, six remain and the 7th triggers the charge. The byte cases work alike, 150 bytes left after
  // the earlier part's 26 + 100 holding six rows of 25.
  const Case cases[] = {
      {"row limit", 10, kManyBytes, 0, 11, "query result exceeds the configured row limit"},
      {"row limit shared with an earlier part", 10, kManyBytes, 4, 7, "query result exceeds the configured row limit"},
      {"byte limit", kManyRows, kBaseBytes + 10 * kRowBytes, 0, 11,
       "query result exceeds the configured logical byte limit"},
      {"byte limit shared with an earlier part", kManyRows, kBaseBytes + 10 * kRowBytes, 4, 7,
       "query result exceeds the configured logical byte limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScatterAccumulator accumulator = new_scatter_accumulator(c.max_rows, c.max_bytes);
    if (c.earlier_rows > 0) {
      ASSERT_TRUE(query_scatter_shard(*db_, rows_up_to(c.earlier_rows), {}, accumulator));
    }
    // Reset after the earlier part so that only this part's steps are counted.
    stepped = 0;
    // 300 rows exceeds either limit, so only the early charge stops the part from stepping them
    // all.
    auto refused = query_scatter_shard(*db_, rows_up_to(300), {}, accumulator);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().diagnostic(), c.message);
    EXPECT_EQ(stepped, c.steps);
  }
}

TEST_F(ExecutionTest, ConcurrentScatterPartsKeepTheLimitsExact) {
  // Four parts of 300 rows each on their own connections and threads: parts charge their rows a
  // few at a time, so the limits must still fall on the exact row whatever the interleaving.
  constexpr int kParts = 4;
  constexpr std::uint64_t kPartRows = 300;
  const std::string sql =
      "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 300) SELECT x FROM n";
  const std::uint64_t total_rows = kParts * kPartRows;
  // 16 + 10 + 1200 rows of 25 = 30026 bytes.
  const std::uint64_t exact_bytes = 16 + (9 + 1) + total_rows * (8 + 17);
  std::vector<platform::Connection> connections;
  for (int part = 0; part < kParts; ++part) {
    // Each thread gets its own read-only connection to the fixture's database file.
    auto opened = platform::Connection::open(dir_.file("test.sqlite"), SQLITE_OPEN_READONLY);
    ASSERT_TRUE(opened);
    connections.push_back(std::move(*opened));
  }
  struct Case {
    std::uint64_t max_rows;
    std::uint64_t max_bytes;
    const char* failure;  // nullptr when every part succeeds
  };
  // 607 rows or 10008 bytes stop partway through some part; which part fails depends on timing, so
  // only at least one failure is checked.
  const std::vector<Case> cases = {
      {total_rows, exact_bytes, nullptr},
      {total_rows - 1, exact_bytes, "query result exceeds the configured row limit"},
      {total_rows / 2 + 7, kManyBytes, "query result exceeds the configured row limit"},
      {kManyRows, exact_bytes - 1, "query result exceeds the configured logical byte limit"},
      {kManyRows, exact_bytes / 3, "query result exceeds the configured logical byte limit"},
  };
  for (const Case& c : cases) {
    // Several rounds per case give different interleavings a chance to occur.
    for (int round = 0; round < 5; ++round) {
      ScatterAccumulator accumulator = new_scatter_accumulator(c.max_rows, c.max_bytes);
      std::vector<std::optional<Result<ResultSet>>> slots(kParts);
      std::vector<std::thread> threads;
      for (int part = 0; part < kParts; ++part) {
        // All threads pass the same accumulator, and each writes only its own slot.
        threads.emplace_back([&, part] { slots[part].emplace(query_scatter_shard(connections[part], sql, {}, accumulator)); });
      }
      for (std::thread& thread : threads) thread.join();
      std::uint64_t rows = 0;
      int failures = 0;
      for (const std::optional<Result<ResultSet>>& slot : slots) {
        ASSERT_TRUE(slot.has_value());
        const Result<ResultSet>& result = *slot;
        // A part that succeeds has all 300 of its rows, never a partial result.
        if (result) {
          EXPECT_EQ(result->rows.size(), kPartRows);
          rows += result->rows.size();
        } else {
          ++failures;
          // When every part should succeed, any failure is compared with "" and fails the test.
          EXPECT_EQ(result.error().diagnostic(), c.failure == nullptr ? "" : c.failure);
        }
      }
      if (c.failure == nullptr) {
        EXPECT_EQ(failures, 0) << c.max_rows << " " << c.max_bytes;
        EXPECT_EQ(rows, total_rows);
      } else {
        EXPECT_GE(failures, 1) << c.max_rows << " " << c.max_bytes;
      }
    }
  }
}

TEST(ResultSetTest, BuildChecksEveryRowsWidth) {
  std::vector<ResultColumn> columns = {new_result_column("a"), new_result_column("b")};
  EXPECT_EQ(columns[0].type, ColumnType::Unknown);
  auto good = build_result_set(columns, {{SqlValue::null(), SqlValue::int64(1)}});
  ASSERT_TRUE(good);
  // The second row has one value for two columns, so the error names row 1.
  auto bad = build_result_set(columns, {{SqlValue::null(), SqlValue::null()}, {SqlValue::null()}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().row_index(), 1u);
  EXPECT_EQ(bad.error().text(), "row 1 has 1 values but the result set has 2 columns");
}

TEST(ResultSetTest, LogicalSizesAndCheckedAdditions) {
  // NULL is 9, fixed-width numbers 17, decimal 9 plus its text ("1.25" gives 13), and text and
  // binary 9 plus their bytes.
  EXPECT_EQ(logical_value_size(SqlValue::null()), 9u);
  EXPECT_EQ(logical_value_size(SqlValue::boolean(true)), 17u);
  EXPECT_EQ(logical_value_size(SqlValue::uint64(5)), 17u);
  EXPECT_EQ(logical_value_size(SqlValue::decimal("1.25")), 13u);
  EXPECT_EQ(logical_value_size(SqlValue::text("abc")), 12u);
  EXPECT_EQ(logical_value_size(SqlValue::non_utf8_text({0xff})), 10u);
  EXPECT_EQ(logical_value_size(SqlValue::binary({1, 2})), 11u);

  // The add happens only when the sum stays at or below the limit; the refused 15 + 1 leaves total
  // unchanged.
  std::uint64_t total = 10;
  EXPECT_TRUE(add_within_limit(total, 5, 15));
  EXPECT_EQ(total, 15u);
  EXPECT_FALSE(add_within_limit(total, 1, 15));
  EXPECT_EQ(total, 15u);
  // ~0 - 1 plus 2 overflows and is refused; plus 1 lands exactly on the limit and is accepted.
  std::uint64_t huge = ~0ULL - 1;
  EXPECT_FALSE(add_within_limit(huge, 2, ~0ULL));  // overflow counts as past the limit
  EXPECT_TRUE(add_within_limit(huge, 1, ~0ULL));
}

}  // namespace
}  // namespace velkoro::sql
