/*
 * Checks shard-key inference case by case against a fixed catalog of five tables: one sharded on
 * each key type (Int64, Text, Binary) and two with no key. Each case translates SQL text, infers
 * for one statement and compares the kind, the exact key-value list, the table and the key type,
 * or the exact error kind and diagnostic. Separate tests cover statement indexes and database
 * lookup in a two-statement batch, and the value and identifier helpers the header exposes.
 */
#include "sql/inference.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/front_test_util.h"
#include "sql/test_catalog_test.h"

namespace velkoro::sql {
namespace {

using K = InferenceKind;

using testing::kTestDatabaseId;
using testing::TestCatalog;
using testing::translate;

// Tables with std::nullopt for the key are unsharded; t (id 1), s (id 2) and b (id 5) are sharded
// on k as Int64, Text and Binary.
TestCatalog test_catalog() {
  return TestCatalog({
      {5, "b", {{"k", ShardKeyType::Binary}}},
      {4, "c", std::nullopt},
      {3, "g", std::nullopt},
      {2, "s", {{"k", ShardKeyType::Text}}},
      {1, "t", {{"k", ShardKeyType::Int64}}},
  });
}

// Translation errors are returned unchanged, so a case that fails to parse reports the
// translator's error rather than an inference one.
Result<ShardKeyInference> infer(const std::string& text, std::vector<SqlValue> params = {},
                                std::uint64_t index = 0) {
  // Built once on the first call and shared by every case that goes through this helper.
  static const TestCatalog catalog = test_catalog();
  auto translated = translate(text);
  if (!translated) return fail(std::move(translated.error()));
  return infer_shard_key(catalog, kTestDatabaseId, *translated, index, params);
}

// Shorthands for expected values in the case tables.
ShardKeyValue I(std::int64_t v) { return ShardKeyValue::int64(v); }
ShardKeyValue T(std::string v) { return ShardKeyValue::text(std::move(v)); }

// params bind in number order; values is the exact expected key_values list.
struct Case {
  std::string sql;
  std::vector<SqlValue> params;
  K kind;
  std::vector<ShardKeyValue> values;
};

TEST(ShardKeyInference, WhereClausesAndInsertRows) {
  // Expected lists are compared in order. An OR keeps first-occurrence order without duplicates (k
  // = 1 OR k = 2 OR k = 1 gives 1, 2), an AND keeps its left side's order (the (3, 2) and (2, 3)
  // lists give 3, 2), and numbered placeholders follow the text, so ?2 OR ?1 with params 1, 2
  // gives 2, 1. A NULL comparison never matches, so it empties its conjunct and drops out of an
  // OR.
  const std::vector<Case> cases = {
      {"DELETE FROM t WHERE k = 5", {}, K::SingleKey, {I(5)}},
      {"DELETE FROM t WHERE 5 = k", {}, K::SingleKey, {I(5)}},
      {"DELETE FROM t WHERE (k = 5)", {}, K::SingleKey, {I(5)}},
      {"DELETE FROM t WHERE ((k)) = ((5))", {}, K::SingleKey, {I(5)}},
      {"SELECT * FROM t WHERE k = 1 OR k = 2 OR k = 1", {}, K::MultipleKeys, {I(1), I(2)}},
      {"SELECT * FROM t WHERE k = 1 AND k = 2", {}, K::EmptyKeySet, {}},
      {"SELECT * FROM t WHERE k = 1 AND v = 3", {}, K::SingleKey, {I(1)}},
      {"SELECT * FROM t WHERE v = 3 AND k = 1", {}, K::SingleKey, {I(1)}},
      {"SELECT * FROM t WHERE k = 1 OR v = 3", {}, K::Unconstrained, {}},
      {"SELECT * FROM t WHERE (k = 1 OR k = 2) AND (k = 2 OR k = 3)", {}, K::SingleKey, {I(2)}},
      {"SELECT * FROM t WHERE (k = 3 OR k = 2) AND (k = 2 OR k = 3)", {}, K::MultipleKeys, {I(3), I(2)}},
      {"SELECT * FROM t WHERE k IN (1, 2)", {}, K::Unconstrained, {}},
      {"SELECT * FROM t WHERE k > 1", {}, K::Unconstrained, {}},
      {"SELECT * FROM t WHERE k = v", {}, K::Unconstrained, {}},
      {"SELECT * FROM t WHERE NOT k = 1", {}, K::Unconstrained, {}},
      {"SELECT * FROM t WHERE k = NULL", {}, K::EmptyKeySet, {}},
      {"SELECT * FROM t WHERE k = ?", {SqlValue::null()}, K::EmptyKeySet, {}},
      {"SELECT * FROM t WHERE k = NULL OR k = 4", {}, K::SingleKey, {I(4)}},
      {"SELECT * FROM t", {}, K::Unconstrained, {}},
      {"SELECT * FROM t WHERE k = -9223372036854775808", {}, K::SingleKey, {I(INT64_MIN)}},
      {"SELECT * FROM t WHERE k = 9223372036854775807", {}, K::SingleKey, {I(INT64_MAX)}},
      {"SELECT * FROM t WHERE k = - - 5", {}, K::SingleKey, {I(5)}},
      {"SELECT * FROM t WHERE k = -(+(-(7)))", {}, K::SingleKey, {I(7)}},
      {"SELECT * FROM t WHERE k = 007", {}, K::SingleKey, {I(7)}},
      {"SELECT * FROM t WHERE k = -?", {SqlValue::int64(1)}, K::Unconstrained, {}},
      {"SELECT * FROM t WHERE k = ?", {SqlValue::int64(-3)}, K::SingleKey, {I(-3)}},
      {"SELECT * FROM t WHERE k = ?", {SqlValue::uint64(9223372036854775807ull)}, K::SingleKey, {I(INT64_MAX)}},
      {"SELECT * FROM t WHERE k = ?2 OR k = ?1", {SqlValue::int64(1), SqlValue::int64(2)}, K::MultipleKeys,
       {I(2), I(1)}},
      {"SELECT * FROM t WHERE k = k + 1", {}, K::Unconstrained, {}},
      {"SELECT * FROM s WHERE k = '5'", {}, K::SingleKey, {T("5")}},
      {"SELECT * FROM s WHERE k = ?", {SqlValue::text("x")}, K::SingleKey, {T("x")}},
      {"SELECT * FROM s WHERE k = -'5'", {}, K::Unconstrained, {}},
      {"SELECT * FROM b WHERE k = ?", {SqlValue::binary({1, 2})}, K::SingleKey, {ShardKeyValue::binary({1, 2})}},
      {"SELECT 1", {}, K::NoTable, {}},
      {"BEGIN", {}, K::NoTable, {}},
      {"CREATE TABLE x (a INTEGER)", {}, K::NoTable, {}},
      {"SELECT * FROM g WHERE k = 1", {}, K::UnshardedTable, {}},
      {"UPDATE c SET v = 1", {}, K::UnshardedTable, {}},
      // Aliases: with an alias only the alias qualifies the key column.
      {"SELECT * FROM t AS x WHERE t.k = 1", {}, K::Unconstrained, {}},
      {"SELECT * FROM t AS x WHERE x.k = 1", {}, K::SingleKey, {I(1)}},
      {"SELECT * FROM t AS x WHERE X.K = 1", {}, K::SingleKey, {I(1)}},
      {"SELECT * FROM t AS \"X\" WHERE x.k = 1", {}, K::Unconstrained, {}},
      {"SELECT * FROM t WHERE T.k = 1", {}, K::SingleKey, {I(1)}},
      {"SELECT * FROM T WHERE t.k = 1", {}, K::SingleKey, {I(1)}},
      {"SELECT * FROM t WHERE \"t\".\"k\" = 1", {}, K::SingleKey, {I(1)}},
      {"SELECT * FROM t WHERE K = 1", {}, K::SingleKey, {I(1)}},
      {"SELECT * FROM t WHERE \"K\" = 1", {}, K::Unconstrained, {}},
      {"SELECT * FROM t WHERE other.k = 1", {}, K::Unconstrained, {}},
      {"UPDATE t SET v = 1 WHERE k = 9", {}, K::SingleKey, {I(9)}},
      {"UPDATE t AS u SET v = 1 WHERE u.k = 9", {}, K::SingleKey, {I(9)}},
      // INSERT: one value per row, duplicates kept.
      {"INSERT INTO t (k, v) VALUES (1, 'a'), (1, 'b'), (1, 'c')", {}, K::SingleKey, {I(1), I(1), I(1)}},
      {"INSERT INTO t (k, v) VALUES (1, 'a'), (2, 'b')", {}, K::MultipleKeys, {I(1), I(2)}},
      {"INSERT INTO t (v, K) VALUES ('a', 3)", {}, K::SingleKey, {I(3)}},
      {"INSERT INTO t (v) VALUES ('a')", {}, K::Unconstrained, {}},
      {"INSERT INTO t (v, \"K\") VALUES ('a', 3)", {}, K::Unconstrained, {}},
      {"INSERT INTO t (k) VALUES (1), (1 + 1)", {}, K::Unconstrained, {}},
      {"INSERT INTO s (k) VALUES (?)", {SqlValue::text("é")}, K::SingleKey, {T("é")}},
      {"INSERT INTO g (k) VALUES (1)", {}, K::UnshardedTable, {}},
      // A rowid alias listed besides the key may overwrite it: SQLite keeps the later of the two.
      {"INSERT INTO t (k, rowid) VALUES (1, 2)", {}, K::Unconstrained, {}},
      {"INSERT INTO t (OID, k) VALUES (2, 1)", {}, K::Unconstrained, {}},
      {"INSERT INTO s (k, \"_ROWID_\") VALUES ('a', 2)", {}, K::Unconstrained, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto inference = infer(c.sql, c.params);
    ASSERT_TRUE(inference.has_value()) << inference.error().diagnostic();
    EXPECT_EQ(inference->inference_kind, c.kind);
    // Exact vector equality, so order and INSERT duplicates count.
    EXPECT_EQ(inference->key_values, c.values);
    // table_id must be present for every kind except NoTable; the key type is checked here only
    // for kinds without a sharded table.
    bool sharded = c.kind != K::NoTable && c.kind != K::UnshardedTable;
    EXPECT_EQ(inference->table_id.has_value(), c.kind != K::NoTable);
    if (!sharded) {
      EXPECT_EQ(inference->key_type, ShardKeyTypeOrNone::None);
    }
  }
}

// Checks the ids and key types reported, which the case table leaves unchecked for sharded kinds.
TEST(ShardKeyInference, ReportsTableAndKeyType) {
  auto text = infer("SELECT * FROM s WHERE k = 'a'");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->table_id, 2u);
  EXPECT_EQ(text->key_type, ShardKeyTypeOrNone::Text);
  auto global = infer("SELECT * FROM g");
  ASSERT_TRUE(global.has_value());
  EXPECT_EQ(global->table_id, 3u);
  EXPECT_EQ(global->key_type, ShardKeyTypeOrNone::None);
  EXPECT_EQ(global->inference_kind, K::UnshardedTable);
}

// message is compared with the whole diagnostic text.
struct ErrorCase {
  std::string sql;
  std::vector<SqlValue> params;
  ErrorKind kind;
  std::string message;
};

// Diagnostics number statements from 1, so statement index 0 is reported as statement 1; every
// error must carry no source error.
TEST(ShardKeyInference, Errors) {
  const std::string mismatch = "statement 1 has a shard-key value incompatible with its catalog type";
  const std::string range = "statement 1 has a shard-key integer outside the signed 64-bit range";
  const std::string absent = "SQL statement references a table absent from the selected logical database";
  // 9223372036854775808 is one past INT64_MAX and fails as out of range, while
  // -9223372036854775808 is accepted in the case table above. Real, exponent and hex literals are
  // type mismatches for an Int64 key even when integral, and a later row's bad literal or NULL
  // still fails after an earlier row has left the key unconstrained or valid.
  const std::vector<ErrorCase> cases = {
      {"SELECT * FROM t WHERE k = 9223372036854775808", {}, ErrorKind::NumericOutOfRange, range},
      {"SELECT * FROM t WHERE k = -99999999999999999999", {}, ErrorKind::NumericOutOfRange, range},
      {"SELECT * FROM t WHERE k = ?", {SqlValue::uint64(9223372036854775808ull)}, ErrorKind::NumericOutOfRange, range},
      {"SELECT * FROM t WHERE k = 1.0", {}, ErrorKind::TypeMismatch, mismatch},
      {"SELECT * FROM t WHERE k = 1e3", {}, ErrorKind::TypeMismatch, mismatch},
      {"SELECT * FROM t WHERE k = 0x10", {}, ErrorKind::TypeMismatch, mismatch},
      {"SELECT * FROM t WHERE k = '5'", {}, ErrorKind::TypeMismatch, mismatch},
      {"SELECT * FROM t WHERE k = TRUE", {}, ErrorKind::TypeMismatch, mismatch},
      {"SELECT * FROM t WHERE k = ?", {SqlValue::text("5")}, ErrorKind::TypeMismatch, mismatch},
      {"SELECT * FROM t WHERE k = ?", {SqlValue::float64(5)}, ErrorKind::TypeMismatch, mismatch},
      {"SELECT * FROM t WHERE k = ?", {SqlValue::boolean(true)}, ErrorKind::TypeMismatch, mismatch},
      {"SELECT * FROM t WHERE k = ?", {SqlValue::decimal("5")}, ErrorKind::TypeMismatch, mismatch},
      {"SELECT * FROM s WHERE k = 5", {}, ErrorKind::TypeMismatch, mismatch},
      {"SELECT * FROM s WHERE k = ?", {SqlValue::binary({1})}, ErrorKind::TypeMismatch, mismatch},
      {"SELECT * FROM s WHERE k = ?", {SqlValue::non_utf8_text({0xff})}, ErrorKind::InvalidTextEncoding,
       "statement 1 binds non-UTF-8 text to its shard key"},
      {"SELECT * FROM b WHERE k = ?", {SqlValue::text("x")}, ErrorKind::TypeMismatch, mismatch},
      {"SELECT * FROM b WHERE k = 'x'", {}, ErrorKind::TypeMismatch, mismatch},
      // An error in the OR's right side is reported even though the left is unconstrained.
      {"SELECT * FROM t WHERE v = 1 OR k = 'x'", {}, ErrorKind::TypeMismatch, mismatch},
      {"INSERT INTO t (k) VALUES (1), (NULL)", {}, ErrorKind::NotNullViolation,
       "statement 1 supplies NULL for its non-null shard key"},
      {"INSERT INTO t (k) VALUES (?)", {SqlValue::null()}, ErrorKind::NotNullViolation,
       "statement 1 supplies NULL for its non-null shard key"},
      {"INSERT INTO t (k) VALUES (1 + 1), ('x')", {}, ErrorKind::TypeMismatch, mismatch},
      {"INSERT INTO t (k, rowid) VALUES (NULL, 1)", {}, ErrorKind::NotNullViolation,
       "statement 1 supplies NULL for its non-null shard key"},
      {"SELECT * FROM missing", {}, ErrorKind::InvalidQuery, absent},
      {"SELECT * FROM \"T\"", {}, ErrorKind::InvalidQuery, absent},
      {"SELECT * FROM velkoro_x", {}, ErrorKind::InvalidQuery, absent},
      {"INSERT INTO missing (k) VALUES (1)", {}, ErrorKind::InvalidQuery, absent},
      {"SELECT * FROM t WHERE k = ? AND v = ? AND w = ?", {SqlValue::int64(1), SqlValue::int64(2)},
       ErrorKind::InvalidArgument, "statement 1 requires exactly 3 bound parameters for shard-key inference"},
      // The parameter count is checked before any table lookup.
      {"SELECT * FROM missing WHERE k = ?", {}, ErrorKind::InvalidArgument,
       "statement 1 requires exactly 1 bound parameters for shard-key inference"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.sql);
    auto inference = infer(c.sql, c.params);
    ASSERT_FALSE(inference.has_value());
    EXPECT_EQ(inference.error().kind(), c.kind);
    EXPECT_EQ(inference.error().diagnostic(), c.message);
    EXPECT_EQ(inference.error().source(), nullptr);
  }
}

// The batch holds two statements: index 1 is the second, reported as statement 2, and index 2 is
// past the end.
TEST(ShardKeyInference, StatementIndexAndDatabase) {
  const TestCatalog catalog = test_catalog();
  auto translated = translate("SELECT * FROM t WHERE k = 1; SELECT * FROM t WHERE k = ?");
  ASSERT_TRUE(translated.has_value());
  std::vector<SqlValue> one = {SqlValue::int64(4)};
  auto second = infer_shard_key(catalog, kTestDatabaseId, *translated, 1, one);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->key_values, std::vector<ShardKeyValue>{I(4)});
  // The second statement has one placeholder, so an empty span fails the count check.
  auto count = infer_shard_key(catalog, kTestDatabaseId, *translated, 1, {});
  ASSERT_FALSE(count.has_value());
  EXPECT_EQ(count.error().diagnostic(), "statement 2 requires exactly 1 bound parameters for shard-key inference");
  auto outside = infer_shard_key(catalog, kTestDatabaseId, *translated, 2, {});
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().kind(), ErrorKind::InvalidArgument);
  EXPECT_EQ(outside.error().diagnostic(), "SQL statement index is outside the normalized batch");
  // Statement 0 needs no parameters, so the empty span is the right count and only the unknown
  // database 99 can fail.
  auto database = infer_shard_key(catalog, 99, *translated, 0, {});
  ASSERT_FALSE(database.has_value());
  EXPECT_EQ(database.error().kind(), ErrorKind::InvalidArgument);
  EXPECT_EQ(database.error().diagnostic(), "selected logical database does not exist");
}

TEST(ShardKeyInference, ValueEqualityAndHelpers) {
  EXPECT_NE(I(7), T("7"));
  EXPECT_NE(T("7"), ShardKeyValue::binary({'7'}));
  // I(1) twice and T("1") count as 2 distinct values, because kind is part of equality.
  EXPECT_EQ(count_distinct_key_values(std::vector<ShardKeyValue>{I(1), I(1), T("1")}), 2u);
  std::vector<ShardKeyValue> many;
  // 0 to 99 taken mod 30 gives each of 0 to 29 at least three times, so 30 distinct values.
  for (int i = 0; i < 100; ++i) many.push_back(I(i % 30));
  EXPECT_EQ(count_distinct_key_values(many), 30u);
  // Of 3, 1, 2 only 3 and 2 occur in the right list, and they keep the left order 3, 2 even though
  // the right has 2 first.
  EXPECT_EQ(retain_common_key_values(std::vector<ShardKeyValue>{I(3), I(1), I(2)}, std::vector<ShardKeyValue>{I(2), I(3)}),
            (std::vector<ShardKeyValue>{I(3), I(2)}));
  platform::sql::Identifier unquoted{"Orders", platform::sql::QuoteStyle::None, 0, 6};
  platform::sql::Identifier quoted{"Orders", platform::sql::QuoteStyle::Double, 0, 8};
  // An unquoted name folds to lower case; the quoted one is kept as Orders, which the catalog rule
  // refuses.
  EXPECT_EQ(normalize_table_identifier(unquoted), std::optional<std::string>("orders"));
  EXPECT_EQ(normalize_table_identifier(quoted), std::nullopt);
  // Only ASCII letters fold.
  EXPECT_FALSE(ascii_iequal("\xc3\x89", "\xc3\xa9"));
  // Digits and underscores compare as they are; only letter case differs here.
  EXPECT_TRUE(ascii_iequal("Key_1", "kEY_1"));
}

}  // namespace
}  // namespace velkoro::sql
