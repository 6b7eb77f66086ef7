/*
 * Tests merge_scatter_results on hand-built per-shard results and on a real scatter read. The unit
 * tests fix the output order by shard, the Internal errors for duplicate shards and mismatched
 * columns, the exact row and byte limits with the byte accounting spelled out term by term, and
 * the wrapped shape error for rows of the wrong width. ScatterReadTest creates three SQLite shard
 * files, runs one query on them from four threads sharing a scatter accumulator, and then merges
 * the parts, checking that the limits bind across all shards together.
 */
#include "core/scatter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "platform/sqlite/sqlite.h"
#include "platform/testing/scratch_database_test.h"
#include "sql/execution.h"
#include "sql/result.h"

namespace velkoro::core {
namespace {

// Limits large enough that they never bind in the tests that are not about limits.
constexpr std::uint64_t kManyRows = 1'000'000;
constexpr std::uint64_t kManyBytes = 1ULL << 40;

// Builds a one-column result whose rows are the given int64 values; the type parameter lets a test
// create a metadata mismatch.
ResultSet one_column(std::string name, std::vector<std::int64_t> values,
                     ColumnType type = ColumnType::Unknown) {
  ResultSet result;
  result.columns.push_back(ResultColumn{std::move(name), type});
  for (std::int64_t v : values) result.rows.push_back({SqlValue::int64(v)});
  return result;
}

// Reads column 0 of every row as int64, so it fits only results whose first column holds int64
// values.
std::vector<std::int64_t> first_column(const ResultSet& result) {
  std::vector<std::int64_t> values;
  for (const Row& row : result.rows) values.push_back(row[0].as_int64());
  return values;
}

// The shards arrive as 3, 0, 2. The merge sorts them by shard id, so shard 0's row comes first and
// each shard keeps its own row order.
TEST(ScatterMergeTest, RowsComeOutInShardOrder) {
  std::vector<std::pair<ShardId, ResultSet>> results;
  results.emplace_back(3, one_column("a", {30, 31}));
  results.emplace_back(0, one_column("a", {1}));
  results.emplace_back(2, one_column("a", {20, 21, 22}));
  auto merged = merge_scatter_results(std::move(results), kManyRows, kManyBytes);
  ASSERT_TRUE(merged) << merged.error().diagnostic();
  EXPECT_EQ(merged->columns, (std::vector<ResultColumn>{{"a", ColumnType::Unknown}}));
  EXPECT_EQ(first_column(*merged), (std::vector<std::int64_t>{1, 20, 21, 22, 30, 31}));
}

TEST(ScatterMergeTest, InconsistentPartsAreInternalErrors) {
  struct Case {
    std::vector<std::pair<ShardId, ResultSet>> results;
    std::string message;
  };
  std::vector<Case> cases;
  {
    // Duplicates are checked before columns, so the repeated shard 1 is reported even though all
    // the columns agree.
    Case c{{}, "scatter query returned more than one result for shard 1"};
    c.results.emplace_back(1, one_column("a", {1}));
    c.results.emplace_back(0, one_column("a", {2}));
    c.results.emplace_back(1, one_column("a", {3}));
    cases.push_back(std::move(c));
  }
  {
    // Columns are compared against the lowest shard after sorting, so shard 2 is named against
    // shard 0 whatever the input order.
    Case c{{}, "scatter query returned column metadata on shard 2 that differs from shard 0"};
    c.results.emplace_back(2, one_column("b", {1}));
    c.results.emplace_back(0, one_column("a", {2}));
    cases.push_back(std::move(c));
  }
  {
    // Same name, different type: the type alone is enough to differ.
    Case c{{}, "scatter query returned column metadata on shard 2 that differs from shard 0"};
    c.results.emplace_back(2, one_column("a", {1}, ColumnType::Int64));
    c.results.emplace_back(0, one_column("a", {2}));
    cases.push_back(std::move(c));
  }
  {
    // The lowest shard is 1 here; the extra column makes shard 5 differ in count even though it
    // has no rows.
    Case c{{}, "scatter query returned column metadata on shard 5 that differs from shard 1"};
    ResultSet wider = one_column("a", {});
    wider.columns.push_back(ResultColumn{"b", ColumnType::Unknown});
    c.results.emplace_back(5, std::move(wider));
    c.results.emplace_back(1, one_column("a", {2}));
    cases.push_back(std::move(c));
  }
  for (Case& c : cases) {
    auto merged = merge_scatter_results(std::move(c.results), kManyRows, kManyBytes);
    ASSERT_FALSE(merged) << c.message;
    EXPECT_EQ(merged.error().kind(), ErrorKind::Internal);
    EXPECT_EQ(merged.error().diagnostic(), c.message);
  }
}

TEST(ScatterMergeTest, LimitsAreExactAtTheBoundary) {
  auto three_shards = [] {
    std::vector<std::pair<ShardId, ResultSet>> results;
    results.emplace_back(1, one_column("id", {1, 2}));
    results.emplace_back(0, one_column("id", {3}));
    results.emplace_back(2, one_column("id", {4, 5, 6}));
    return results;
  };
  // The accounting, term by term: a base of 16, then 9 plus the name length for column id, then
  // per row 8 plus 17 for its int64 value. In all, 16 + 11 + 6 * 25 = 177.
  const std::uint64_t exact_bytes = 16 + (9 + 2) + 6 * (8 + 17);
  struct Case {
    std::uint64_t max_rows;
    std::uint64_t max_bytes;
    const char* error;  // nullptr when the merge succeeds
  };
  // Exact limits pass and one row or one byte less fails. A max_rows of 0 fails at the first row,
  // and a max_bytes of 15 fails before any row because it is below the base alone.
  const std::vector<Case> cases = {
      {6, exact_bytes, nullptr},
      {5, exact_bytes, "query result exceeds the configured row limit"},
      {0, exact_bytes, "query result exceeds the configured row limit"},
      {6, exact_bytes - 1, "query result exceeds the configured logical byte limit"},
      {6, 15, "query result exceeds the configured logical byte limit"},
  };
  for (const Case& c : cases) {
    auto merged = merge_scatter_results(three_shards(), c.max_rows, c.max_bytes);
    EXPECT_EQ(merged.has_value(), c.error == nullptr) << c.max_rows << "/" << c.max_bytes;
    if (!merged && c.error != nullptr) {
      EXPECT_EQ(merged.error().kind(), ErrorKind::LimitExceeded);
      EXPECT_EQ(merged.error().diagnostic(), c.error);
    }
  }

  // No results at all: the base alone.
  auto below = merge_scatter_results({}, 0, 15);
  // With no parts only the base is charged, so 15 is refused and 16 yields a result with no
  // columns and no rows.
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error().diagnostic(), "query result exceeds the configured logical byte limit");
  auto empty = merge_scatter_results({}, 0, 16);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->columns.empty());
  EXPECT_TRUE(empty->rows.empty());

  // Values of every kind are measured by their payload.
  std::vector<std::pair<ShardId, ResultSet>> mixed;
  ResultSet kinds;
  kinds.columns = {{"v", ColumnType::Unknown}};
  kinds.rows = {{SqlValue::null()}, {SqlValue::boolean(true)}, {SqlValue::decimal("1.5")},
                {SqlValue::text("abc")}, {SqlValue::non_utf8_text({0xff})}, {SqlValue::binary({1, 2})}};
  mixed.emplace_back(0, std::move(kinds));
  // Column v costs 9 + 1 and each of the six rows costs 8. The values cost: null 9, the boolean
  // 17, 1.5 and abc 9 + 3 each, the one-byte non-UTF-8 text 10 and the two-byte binary 11. The
  // total is 145.
  const std::uint64_t mixed_bytes = 16 + 10 + 6 * 8 + 9 + 17 + 12 + 12 + 10 + 11;
  // A copy, because the first merge consumes its input and the one-byte-short case needs the same
  // rows.
  auto at = mixed;
  EXPECT_TRUE(merge_scatter_results(std::move(at), 6, mixed_bytes));
  EXPECT_FALSE(merge_scatter_results(std::move(mixed), 6, mixed_bytes - 1));
}

TEST(ScatterMergeTest, RowsOfTheWrongWidthAreAnInternalShapeError) {
  std::vector<std::pair<ShardId, ResultSet>> results;
  ResultSet bad;
  bad.columns = {{"a", ColumnType::Unknown}, {"b", ColumnType::Unknown}};
  // Two columns but a one-value row. The byte limits pass, so the mismatch is found only when the
  // merged result is built, and the error keeps the shape error as its source: row 0, 1 value, 2
  // expected.
  bad.rows = {{SqlValue::int64(1)}};
  results.emplace_back(0, std::move(bad));
  auto merged = merge_scatter_results(std::move(results), kManyRows, kManyBytes);
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error().kind(), ErrorKind::Internal);
  EXPECT_EQ(merged.error().diagnostic(), "scatter merge produced rows that do not match their column metadata");
  const auto* shape = merged.error().source_as<sql::ResultSetShapeError>();
  ASSERT_NE(shape, nullptr);
  EXPECT_EQ(shape->row_index(), 0u);
  EXPECT_EQ(shape->actual(), 1u);
  EXPECT_EQ(shape->expected(), 2u);
}

// A scatter read end to end: three real shard files, four threads pulling shard parts from one
// queue, one shared accumulator, then the merge.
class ScatterReadTest : public ::testing::Test {
 protected:
  static constexpr int kShards = 3;
  static constexpr int kThreads = 4;

  void SetUp() override {
    // Shard s holds ids 10*s+1 .. 10*s+rows[s]; the texts vary in length.
    const int rows[kShards] = {2, 3, 1};
    for (int s = 0; s < kShards; ++s) {
      auto db = platform::Connection::open(shard_path(s), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
      ASSERT_TRUE(db);
      ASSERT_TRUE(db->exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)"));
      for (int r = 1; r <= rows[s]; ++r) {
        int id = 10 * s + r;
        std::string v(static_cast<std::size_t>(id % 7), 'x');
        ASSERT_TRUE(db->exec("INSERT INTO t VALUES (" + std::to_string(id) + ", '" + v + "')"));
        expected_ids_.push_back(id);
        // Each row adds 8, then 17 for the id, then 9 plus the text length, as the merge counts
        // them. With the base and columns, exact_bytes_ ends at 37 + 6 * 34 + 18 = 259.
        exact_bytes_ += 8 + 17 + (9 + v.size());
      }
    }
  }
  std::string shard_path(int shard) const { return dir_.file(std::to_string(shard) + ".sqlite"); }

  struct Outcome {
    std::vector<std::pair<ShardId, ResultSet>> results;
    std::vector<EngineError> failures;
  };

  Outcome scatter(std::uint64_t max_rows, std::uint64_t max_bytes) {
    sql::ScatterAccumulator accumulator = sql::new_scatter_accumulator(max_rows, max_bytes);
    // Shards are handed out through this counter, so each shard is queried once by whichever
    // thread takes it; with four threads and three shards, at least one thread gets none.
    std::atomic<int> next{0};
    std::mutex mutex;
    Outcome outcome;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // Each thread captures the accumulator by value; the limit cases below expect all the parts
      // to count against one shared total.
      threads.emplace_back([&, accumulator] {
        for (int shard = next++; shard < kShards; shard = next++) {
          auto db = platform::Connection::open(shard_path(shard), SQLITE_OPEN_READONLY);
          // A shard that cannot be opened ends the whole process, since SetUp created every file.
          if (!db) std::abort();
          // ORDER BY id orders rows within one shard only; ids rise with the shard number, so the
          // merge's shard order yields expected_ids_.
          auto part = sql::query_scatter_shard(*db, "SELECT id, v FROM t ORDER BY id", {}, accumulator);
          // The lock serializes updates to outcome, while the queries themselves run in parallel
          // outside it.
          std::lock_guard lock(mutex);
          if (part) {
            outcome.results.emplace_back(static_cast<ShardId>(shard), std::move(*part));
          } else {
            outcome.failures.push_back(std::move(part.error()));
          }
        }
      });
    }
    for (auto& thread : threads) thread.join();
    return outcome;
  }

  platform::testing::ScratchDir dir_;
  std::vector<std::int64_t> expected_ids_;
  // Base 16, then 9 plus the name length for each of columns id and v.
  std::uint64_t exact_bytes_ = 16 + (9 + 2) + (9 + 1);
};

TEST_F(ScatterReadTest, LimitsHoldAcrossShardsAndTheMergeOrdersByShard) {
  const std::uint64_t total_rows = expected_ids_.size();
  // Repeated 25 times so that different thread interleavings are exercised.
  for (int round = 0; round < 25; ++round) {
    // Exactly at both limits: every part and the merge pass.
    Outcome at = scatter(total_rows, exact_bytes_);
    // At the exact totals no part may fail, and the merge must pass the same limits.
    ASSERT_TRUE(at.failures.empty()) << at.failures.front().diagnostic();
    ASSERT_EQ(at.results.size(), static_cast<std::size_t>(kShards));
    auto merged = merge_scatter_results(std::move(at.results), total_rows, exact_bytes_);
    ASSERT_TRUE(merged) << merged.error().diagnostic();
    EXPECT_EQ(first_column(*merged), expected_ids_);
    ASSERT_EQ(merged->columns.size(), 2u);
    EXPECT_EQ(merged->columns[1].name, "v");

    // One row or one byte less: exactly one part fails, whichever crossed the shared total.
    struct Case {
      std::uint64_t max_rows;
      std::uint64_t max_bytes;
      std::string message;
    };
    const std::vector<Case> cases = {
        {total_rows - 1, exact_bytes_, "query result exceeds the configured row limit"},
        {total_rows, exact_bytes_ - 1, "query result exceeds the configured logical byte limit"},
    };
    for (const Case& c : cases) {
      Outcome below = scatter(c.max_rows, c.max_bytes);
      // The one failure must be LimitExceeded with the right message, and the two other shards
      // still deliver their parts.
      ASSERT_EQ(below.failures.size(), 1u) << c.message;
      EXPECT_EQ(below.failures[0].kind(), ErrorKind::LimitExceeded);
      EXPECT_EQ(below.failures[0].diagnostic(), c.message);
      EXPECT_EQ(below.results.size(), static_cast<std::size_t>(kShards - 1));
    }
  }
}

}  // namespace
}  // namespace velkoro::core
