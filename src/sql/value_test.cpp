/*
 * Runs values through a scratch SQLite database with a one-table schema and checks the conversions
 * end to end. Each bindable kind is stored and read back, then echoed through SELECT ?. Non-UTF-8
 * text reads back as its bytes and is refused when bound again. Unbindable values are refused
 * before any text is prepared, and mismatched parameter counts are refused with their exact
 * message. The entry points used are execute_sql, query_sql and query_scatter_shard.
 */
#include "sql/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/testing/scratch_database_test.h"
#include "sql/execution.h"

namespace velkoro::sql {
namespace {

// Row and byte limits large enough that no query here reaches them.
constexpr std::uint64_t kManyRows = 1'000'000;
constexpr std::uint64_t kManyBytes = 1ULL << 40;

class ValueTest : public platform::testing::ScratchDatabaseTest {
 protected:
  // Column x has no declared type, so SQLite stores each value in the storage class it was bound
  // with. The result column's type is Unknown.
  const char* schema_sql() const override { return "CREATE TABLE v(id INTEGER PRIMARY KEY, x)"; }
};

// Float64 pairs compare by sign and value, so a -0.0 that came back as 0.0 fails the case. Every
// other tag uses SqlValue's own equality.
bool same_value(const SqlValue& a, const SqlValue& b) {
  // Bit-level for doubles, so that -0.0 and 0.0 differ.
  if (a.tag() == SqlValue::Tag::Float64 && b.tag() == SqlValue::Tag::Float64) {
    return std::signbit(a.as_float64()) == std::signbit(b.as_float64()) && a.as_float64() == b.as_float64();
  }
  return a == b;
}

TEST_F(ValueTest, EveryBindableKindRoundTripsThroughAStoredRow) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    SqlValue in;
    SqlValue out;  // what SQLite gives back
  };
  // Booleans come back as Int64 1 and 0, and the largest accepted UInt64 comes back as Int64 with
  // the same value.
  const std::vector<Case> cases = {
      {SqlValue::null(), SqlValue::null()},
      {SqlValue::boolean(true), SqlValue::int64(1)},
      {SqlValue::boolean(false), SqlValue::int64(0)},
      {SqlValue::int64(std::numeric_limits<std::int64_t>::min()), SqlValue::int64(std::numeric_limits<std::int64_t>::min())},
      {SqlValue::int64(std::numeric_limits<std::int64_t>::max()), SqlValue::int64(std::numeric_limits<std::int64_t>::max())},
      {SqlValue::uint64(0), SqlValue::int64(0)},
      {SqlValue::uint64(9223372036854775807ULL), SqlValue::int64(9223372036854775807LL)},
      {SqlValue::float64(1.5), SqlValue::float64(1.5)},
      {SqlValue::float64(inf), SqlValue::float64(inf)},
      {SqlValue::float64(-inf), SqlValue::float64(-inf)},
      {SqlValue::float64(-0.0), SqlValue::float64(-0.0)},
      {SqlValue::float64(std::numeric_limits<double>::denorm_min()), SqlValue::float64(std::numeric_limits<double>::denorm_min())},
      {SqlValue::text("h\xc3\xa9llo \xf0\x9f\x98\x80"), SqlValue::text("h\xc3\xa9llo \xf0\x9f\x98\x80")},
      {SqlValue::text(""), SqlValue::text("")},
      {SqlValue::text(std::string("a\0b", 3)), SqlValue::text(std::string("a\0b", 3))},
      {SqlValue::binary({0, 1, 254, 255}), SqlValue::binary({0, 1, 254, 255})},
      {SqlValue::binary({}), SqlValue::binary({})},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // The loop index is the row id, so each case reads back only its own row.
    std::vector<SqlValue> params = {SqlValue::int64(static_cast<std::int64_t>(i)), c.in};
    auto inserted = execute_sql(*db_, "INSERT INTO v(id, x) VALUES (?, ?)", params);
    ASSERT_TRUE(inserted) << i << ": " << inserted.error().diagnostic();
    // execute_sql reports the number of changed rows: 1 for one INSERT.
    EXPECT_EQ(*inserted, 1u);

    std::vector<SqlValue> key = {SqlValue::int64(static_cast<std::int64_t>(i))};
    auto read = query_sql(*db_, "SELECT x FROM v WHERE id = ?", key, kManyRows, kManyBytes);
    ASSERT_TRUE(read) << i << ": " << read.error().diagnostic();
    ASSERT_EQ(read->rows.size(), 1u);
    EXPECT_TRUE(same_value(read->rows[0][0], c.out)) << "case " << i;
    ASSERT_EQ(read->columns.size(), 1u);
    // Because x has no declared type, the column reads as Unknown whatever value it holds.
    EXPECT_EQ(read->columns[0].type, ColumnType::Unknown);

    // Directly bound and selected back: the same value without a table in between.
    std::vector<SqlValue> direct = {c.in};
    // The echo goes through a bound parameter only, so the same expected value must hold without a
    // stored row.
    auto echoed = query_sql(*db_, "SELECT ?", direct, kManyRows, kManyBytes);
    ASSERT_TRUE(echoed);
    EXPECT_TRUE(same_value(echoed->rows[0][0], c.out)) << "case " << i;
  }
}

TEST_F(ValueTest, TextThatIsNotUtf8ReadsBackAsItsBytesAndCannotBeBoundAgain) {
  // CAST of the blob literal to TEXT stores bytes that are not valid UTF-8, since a 0xff byte
  // never occurs in UTF-8.
  ASSERT_TRUE(db_->exec("INSERT INTO v VALUES (1, CAST(X'61ff62' AS TEXT))"));
  auto read = query_sql(*db_, "SELECT x, typeof(x) FROM v", {}, kManyRows, kManyBytes);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->rows[0][0], SqlValue::non_utf8_text({0x61, 0xff, 0x62}));
  // typeof shows SQLite holds the value as text; only the engine's reading marks it NonUtf8Text.
  EXPECT_EQ(read->rows[0][1], SqlValue::text("text"));

  std::vector<SqlValue> again = {read->rows[0][0]};
  // Feeding the read value straight back as a parameter is refused during conversion.
  auto bound = query_sql(*db_, "SELECT ?", again, kManyRows, kManyBytes);
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().kind(), ErrorKind::InvalidTextEncoding);
  EXPECT_EQ(bound.error().diagnostic(), "non-UTF-8 text has no lossless SQLite binding");
}

TEST_F(ValueTest, UnbindableValuesAreRefusedBeforeTheTextIsPrepared) {
  struct Case {
    SqlValue value;
    ErrorKind kind;
    std::string message;
  };
  // The cases cover one past the INT64 maximum, the UInt64 maximum, a positive NaN and a negated
  // NaN, a decimal, and an overlong UTF-8 sequence.
  const std::vector<Case> cases = {
      {SqlValue::uint64(9223372036854775808ULL), ErrorKind::NumericOutOfRange,
       "unsigned integer 9223372036854775808 exceeds SQLite INTEGER range"},
      {SqlValue::uint64(std::numeric_limits<std::uint64_t>::max()), ErrorKind::NumericOutOfRange,
       "unsigned integer 18446744073709551615 exceeds SQLite INTEGER range"},
      {SqlValue::float64(std::nan("")), ErrorKind::Unsupported,
       "NaN has no lossless SQLite binding because SQLite converts it to NULL"},
      {SqlValue::float64(-std::numeric_limits<double>::quiet_NaN()), ErrorKind::Unsupported,
       "NaN has no lossless SQLite binding because SQLite converts it to NULL"},
      {SqlValue::decimal("1.10"), ErrorKind::Unsupported, "decimal value 1.10 has no lossless SQLite binding"},
      {SqlValue::non_utf8_text({0xc0, 0xaf}), ErrorKind::InvalidTextEncoding,
       "non-UTF-8 text has no lossless SQLite binding"},
  };
  // The text is not even SQL: a refusal that came after preparing would be a syntax error.
  const std::string broken_sql = "THIS IS NOT SQL ?";
  // The accumulator's row and byte limits match those given to query_sql.
  ScatterAccumulator accumulator = new_scatter_accumulator(kManyRows, kManyBytes);
  for (const Case& c : cases) {
    // A valid Int64 comes first, so each refusal happens at the second parameter, after one value
    // has already converted.
    std::vector<SqlValue> params = {SqlValue::int64(1), c.value};
    auto converted = to_sqlite_params(params);
    ASSERT_FALSE(converted);
    EXPECT_EQ(converted.error().kind(), c.kind);
    EXPECT_EQ(converted.error().diagnostic(), c.message);

    // Each entry point must return the conversion's own kind and message. A syntax error here
    // would mean the broken text had been prepared before the values were converted.
    auto executed = execute_sql(*db_, broken_sql, params);
    ASSERT_FALSE(executed);
    EXPECT_EQ(executed.error().kind(), c.kind) << c.message;
    EXPECT_EQ(executed.error().diagnostic(), c.message);

    auto queried = query_sql(*db_, broken_sql, params, kManyRows, kManyBytes);
    ASSERT_FALSE(queried);
    EXPECT_EQ(queried.error().diagnostic(), c.message);

    auto scattered = query_scatter_shard(*db_, broken_sql, params, accumulator);
    ASSERT_FALSE(scattered);
    EXPECT_EQ(scattered.error().diagnostic(), c.message);
  }
  // The integer refusal keeps the conversion failure as its source.
  const SqlValue too_large = SqlValue::uint64(9223372036854775808ULL);
  auto out_of_range = to_sqlite_value(too_large);
  ASSERT_FALSE(out_of_range);
  EXPECT_NE(out_of_range.error().source_as<IntConversionFailure>(), nullptr);

  // The first refusal in order is the one reported.
  std::vector<SqlValue> two = {SqlValue::decimal("2"), SqlValue::float64(std::nan(""))};
  auto first = to_sqlite_params(two);
  ASSERT_FALSE(first);
  // The decimal at position 0 is the reported refusal; the NaN after it is never reached.
  EXPECT_EQ(first.error().diagnostic(), "decimal value 2 has no lossless SQLite binding");
}

TEST_F(ValueTest, ParameterCountMustMatchTheStatement) {
  struct Case {
    std::string sql;
    std::size_t given;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"SELECT ?, ?", 1, "Wrong number of parameters passed to query. Got 1, needed 2"},
      {"SELECT ?", 2, "Wrong number of parameters passed to query. Got 2, needed 1"},
      {"SELECT 1", 1, "Wrong number of parameters passed to query. Got 1, needed 0"},
      {"SELECT ?3", 1, "Wrong number of parameters passed to query. Got 1, needed 3"},
  };
  for (const Case& c : cases) {
    // Each case passes given copies of Int64 1, so only the count differs between cases.
    std::vector<SqlValue> params(c.given, SqlValue::int64(1));
    auto result = query_sql(*db_, c.sql, params, kManyRows, kManyBytes);
    ASSERT_FALSE(result) << c.sql;
    // A count mismatch is InvalidArgument, the caller's error, not Internal.
    EXPECT_EQ(result.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(result.error().diagnostic(), c.message);
  }
}

}  // namespace
}  // namespace velkoro::sql
