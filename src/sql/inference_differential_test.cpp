// Soundness of shard-key inference against SQLite itself: for random WHERE clauses over a table
// that holds many keys, every row SQLite selects must have its key among the inferred values
// whenever inference claims a finite key set.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "platform/sqlite/sqlite.h"
#include "sql/execution.h"
#include "sql/front_test_util.h"
#include "sql/inference.h"
#include "sql/test_catalog_test.h"

namespace velkoro::sql {
namespace {

// Builds random WHERE text that mixes atoms inference can bound (key equal to a literal, a sign
// chain, a placeholder or NULL) with atoms it must leave unconstrained (IN, BETWEEN, ranges, NOT,
// <>, other columns, LIKE), joined by AND and OR.
class WhereGenerator {
 public:
  explicit WhereGenerator(std::uint64_t seed) : random_(seed) {}

  // A random condition; the parameters its placeholders take are appended to `params`.
  std::string condition(int depth, std::vector<SqlValue>& params) {
    // Each level stops with one chance in three, and depth 0 always stops, so condition(4) yields
    // at most 2^4 = 16 atoms. Unparenthesized joins leave grouping to SQL precedence, AND before
    // OR, which inference must follow just as SQLite does.
    if (depth <= 0 || pick(3) == 0) return atom(params);
    std::string left = condition(depth - 1, params);
    std::string right = condition(depth - 1, params);
    std::string joined = left + (pick(2) == 0 ? " AND " : " OR ") + right;
    return pick(2) == 0 ? "(" + joined + ")" : joined;
  }

 private:
  int pick(int n) { return static_cast<int>(random_() % static_cast<std::uint64_t>(n)); }
  // Key literals run from -10 to 10, inside the table's -12 to 12, so rows keyed ±11 and ±12 are
  // only matched by atoms that leave the key unconstrained.
  std::string key_value() { return std::to_string(pick(21) - 10); }
  std::string key_column() {
    switch (pick(5)) {
      case 0: return "t.k";
      case 1: return "K";
      case 2: return "(k)";
      default: return "k";
    }
  }

  std::string atom(std::vector<SqlValue>& params) {
    switch (pick(16)) {
      case 0:
      case 1:
      case 2:
        return key_column() + " = " + key_value();
      case 3:
        return key_value() + " = " + key_column();
      // For v < 0 this writes -|v|; otherwise +v or - -v, whose two minuses cancel, so every
      // spelling still denotes v.
      case 4: {
        int v = pick(21) - 10;
        // A sign chain around the magnitude.
        std::string text = std::to_string(v < 0 ? -v : v);
        return "k = " + std::string(v < 0 ? "-" : (pick(2) ? "+" : "- -")) + text;
      }
      // Parameters are appended as placeholders are written, left subtree before right, so params
      // follows the order of the unnumbered ? marks; one in five is NULL.
      case 5:
        params.push_back(pick(5) == 0 ? SqlValue::null() : SqlValue::int64(pick(21) - 10));
        return "k = ?";
      case 6:
        return "k = NULL";
      case 7:
        return "v = " + std::to_string(pick(5));
      case 8:
        return "v > " + std::to_string(pick(5));
      case 9:
        return "k IN (" + key_value() + ", " + key_value() + ")";
      case 10:
        return "k BETWEEN " + key_value() + " AND " + key_value();
      case 11:
        return "w LIKE '" + std::string(1, static_cast<char>('a' + pick(3))) + "%'";
      case 12:
        return "k > " + key_value();
      case 13:
        return "k = v";
      case 14:
        return "NOT k = " + key_value();
      default:
        return "k <> " + key_value();
    }
  }

  std::mt19937_64 random_;
};

TEST(ShardKeyInferenceDifferential, FiniteKeySetsCoverEverySelectedRow) {
  auto connection = platform::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(connection.has_value());
  ASSERT_TRUE(connection->exec("CREATE TABLE t (k INTEGER, v INTEGER, w TEXT)").has_value());
  // Three rows per key from -12 to 12, 75 in all, with the comma skipped only before the first.
  // C++ % keeps the sign of k + copy, so v runs from -4 to 4, while w is always one of 'a' to 'd'
  // followed by x.
  std::string rows = "INSERT INTO t (k, v, w) VALUES ";
  for (int k = -12; k <= 12; ++k)
    for (int copy = 0; copy < 3; ++copy)
      rows += (k == -12 && copy == 0 ? "" : ",") + std::string("(") + std::to_string(k) + ", " +
              std::to_string((k + copy) % 5) + ", '" + static_cast<char>('a' + (k + 12 + copy) % 4) + "x')";
  ASSERT_TRUE(connection->exec(rows).has_value());

  const testing::TestCatalog catalog({{1, "t", {{"k", ShardKeyType::Int64}}}});

  // The fixed seed makes every run check the same 3000 conditions.
  WhereGenerator generator(0x5eed1107);
  int finite = 0, non_empty = 0;
  for (int i = 0; i < 3000; ++i) {
    std::vector<SqlValue> params;
    std::string where = generator.condition(4, params);
    std::string text = "SELECT k FROM t WHERE " + where;
    SCOPED_TRACE(text);
    auto translated = testing::translate(text);
    ASSERT_TRUE(translated.has_value()) << translated.error().diagnostic();
    auto inference = infer_shard_key(catalog, testing::kTestDatabaseId, *translated, 0, params);
    ASSERT_TRUE(inference.has_value()) << inference.error().diagnostic();
    // An unconstrained answer claims no key set, so there is nothing to check against SQLite.
    if (inference->inference_kind == InferenceKind::Unconstrained) continue;
    ++finite;
    // SQLite runs the translated shard SQL with the same parameters, so the rows compared come
    // from the statement inference read.
    auto selected = query_sql(*connection, translated->shard_sql, params, 100000, 1u << 30);
    ASSERT_TRUE(selected.has_value()) << selected.error().diagnostic();
    if (!selected->rows.empty()) ++non_empty;
    for (const Row& row : selected->rows) {
      ASSERT_EQ(row[0].tag(), SqlValue::Tag::Int64);
      EXPECT_NE(std::find(inference->key_values.begin(), inference->key_values.end(),
                          ShardKeyValue::int64(row[0].as_int64())),
                inference->key_values.end())
          << "row key " << row[0].as_int64() << " is outside the inferred set";
    }
    if (inference->inference_kind == InferenceKind::EmptyKeySet) {
      EXPECT_TRUE(selected->rows.empty());
    }
  }
  // The generator must exercise finite answers, and answers that select rows, often enough.
  EXPECT_GE(finite, 1000);
  EXPECT_GE(non_empty, 300);
}

}  // namespace
}  // namespace velkoro::sql
