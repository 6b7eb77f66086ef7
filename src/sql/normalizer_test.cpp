/*
 * Exercises normalize_statements on SQLite-dialect text, mostly through a helper that runs
 * parse_sql, then check_common_subset, then normalization. Table-driven tests cover numbering,
 * error kinds and messages, retained text around comments, line breaks and multi-byte or malformed
 * UTF-8, and exact-span ordinal lookup. Other tests hand-edit the checked metadata, either
 * reordering it or breaking it. The last test compares against SQLite itself on seeded random
 * statements, using one in-memory database for all rounds.
 */
#include "sql/normalizer.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "sql/parse.h"
#include "sql/subset.h"
#include "sql/test_assertions.h"

namespace velkoro::sql {
namespace {

// Passes along the first failing stage's own error unchanged, so error tests see the kind and
// message of whichever stage refused the text.
Result<NormalizedSql> normalize(const std::string& text) {
  auto parsed = parse_sql(text, SqlDialect::SQLite);
  if (!parsed) return fail(std::move(parsed.error()));
  auto checked = check_common_subset(std::move(*parsed));
  if (!checked) return fail(std::move(checked.error()));
  return normalize_statements(std::move(*checked));
}

// Gives assertion messages either the retained text or the error kind code with its diagnostic.
std::string describe(const Result<NormalizedSql>& result) {
  if (result) return "ok: " + result->retained_sql;
  return std::string(error_kind_code(result.error().kind())) + ": " + result.error().diagnostic();
}

// `numbers` lists the expected number of each placeholder in text order; `count` is the expected
// parameter_count.
struct NumberingCase {
  const char* sql;
  std::vector<std::uint64_t> numbers;
  std::uint64_t count;
  const char* retained;
};

TEST(PlaceholderNumbering, FollowsSqlitesRule) {
  // For "SELECT ?2, ?", ?2 raises highest to 2 and the bare ? takes 3, so the count is 3. In
  // "SELECT ?, ?1" both get 1 and the count stays 1. "?007" reads as 7 and is rewritten without
  // its zeros.
  const NumberingCase cases[] = {
      {"SELECT ?, ?", {1, 2}, 2, "SELECT ?1, ?2"},
      {"SELECT ?2, ?", {2, 3}, 3, "SELECT ?2, ?3"},
      {"SELECT ?, ?1", {1, 1}, 1, "SELECT ?1, ?1"},
      {"SELECT ?3, ?", {3, 4}, 4, "SELECT ?3, ?4"},
      {"SELECT ?5", {5}, 5, "SELECT ?5"},
      {"SELECT ?007", {7}, 7, "SELECT ?7"},
      {"SELECT ?32766", {32766}, 32766, "SELECT ?32766"},
      {"SELECT 1", {}, 0, "SELECT 1"},
      {"SELECT ? , ?", {1, 2}, 2, "SELECT ?1 , ?2"},
      // Numbered by position in the text, whatever order the check met them in: the LIMIT values
      // are collected before nothing else here, but the WHERE placeholder comes first.
      {"SELECT a FROM t WHERE a = ? ORDER BY a LIMIT ? OFFSET ?", {1, 2, 3}, 3,
       "SELECT a FROM t WHERE a = ?1 ORDER BY a LIMIT ?2 OFFSET ?3"},
      {"SELECT a FROM t LIMIT ?, ?", {1, 2}, 2, "SELECT a FROM t LIMIT ?1, ?2"},
      {"INSERT INTO t (a, b) VALUES (?, ?2), (?, ?)", {1, 2, 3, 4}, 4,
       "INSERT INTO t (a, b) VALUES (?1, ?2), (?3, ?4)"},
  };
  // Every case is a single statement, so only the first parameter set is checked.
  for (const NumberingCase& c : cases) {
    auto result = normalize(c.sql);
    ASSERT_TRUE(result.has_value()) << c.sql << " -> " << describe(result);
    ASSERT_EQ(result->statement_parameters.size(), 1u);
    EXPECT_EQ(result->statement_parameters[0].numbers, c.numbers) << c.sql;
    EXPECT_EQ(result->statement_parameters[0].parameter_count, c.count) << c.sql;
    EXPECT_EQ(result->retained_sql, c.retained) << c.sql;
  }
}

TEST(PlaceholderNumbering, EveryStatementStartsAfresh) {
  // The highest number is reset for each statement, so the second bare ? is again 1, not 2.
  auto result = normalize("SELECT ?; SELECT ?");
  ASSERT_TRUE(result.has_value()) << describe(result);
  ASSERT_EQ(result->statement_parameters.size(), 2u);
  for (const StatementParameters& parameters : result->statement_parameters) {
    EXPECT_EQ(parameters.numbers, std::vector<std::uint64_t>{1});
    EXPECT_EQ(parameters.parameter_count, 1u);
  }
  EXPECT_EQ(result->retained_sql, "SELECT ?1; SELECT ?1");
  EXPECT_EQ(result->placeholder_slots.size(), 2u);
}

// `message` is the exact diagnostic expected, with 1-based statement and placeholder positions.
struct NumberingError {
  const char* sql;
  ErrorKind kind;
  const char* message;
};

TEST(PlaceholderNumbering, RefusesNamedMalformedAndOutOfRangePlaceholders) {
  // In "?32766, ?" the first sets highest to the limit, so the bare ? fails as placeholder 2. The
  // 20-digit number stops being read once it passes 32766 and never wraps a uint64. "?00" has only
  // digits but reads as 0, so it is malformed. "$1" counts as named because of its leading '$'.
  // "#name" is none of "$", ":" or "@", so it falls to invalid syntax.
  const NumberingError cases[] = {
      {"SELECT ?32767", ErrorKind::LimitExceeded,
       "statement 1 placeholder 1 exceeds the normalized SQL parameter limit of 32766"},
      {"SELECT 1, ?99999999999999999999", ErrorKind::LimitExceeded,
       "statement 1 placeholder 1 exceeds the normalized SQL parameter limit of 32766"},
      {"SELECT ?32766, ?", ErrorKind::LimitExceeded,
       "statement 1 placeholder 2 exceeds the normalized SQL parameter limit of 32766"},
      {"SELECT ?0", ErrorKind::InvalidQuery,
       "statement 1 placeholder 1 is not valid SQLite positional parameter syntax"},
      {"SELECT ?, ?00", ErrorKind::InvalidQuery,
       "statement 1 placeholder 2 is not valid SQLite positional parameter syntax"},
      {"SELECT :name", ErrorKind::Unsupported,
       "statement 1 placeholder 1 uses a named SQLite parameter; only positional parameters are supported"},
      {"SELECT 1; SELECT ?, @name", ErrorKind::Unsupported,
       "statement 2 placeholder 2 uses a named SQLite parameter; only positional parameters are supported"},
      {"SELECT $name", ErrorKind::Unsupported,
       "statement 1 placeholder 1 uses a named SQLite parameter; only positional parameters are supported"},
      {"SELECT $1", ErrorKind::Unsupported,
       "statement 1 placeholder 1 uses a named SQLite parameter; only positional parameters are supported"},
      {"SELECT #name", ErrorKind::InvalidQuery,
       "statement 1 placeholder 1 is not valid SQLite positional parameter syntax"},
  };
  // fails_with checks both the error kind and the exact diagnostic.
  for (const NumberingError& c : cases)
    EXPECT_TRUE(testing::fails_with(normalize(c.sql), c.kind, c.message)) << c.sql;
}

TEST(PlaceholderNumbering, RetainedTextKeepsCommentsLinesAndMultiByteText) {
  auto two_lines = normalize("SELECT ? -- x\n, ?");
  ASSERT_TRUE(two_lines.has_value()) << describe(two_lines);
  EXPECT_EQ(two_lines->retained_sql, "SELECT ?1 -- x\n, ?2");

  // Question marks inside the block comment, the string and quoted-identifier literals, and the
  // line comments must neither be counted nor rewritten; a "\r" before the line feed counts as one
  // column.
  const std::string accepted =
      "/* é ünïcødé ? not a placeholder */ SELECT 'ß?', \"ü?\" , ?  -- ? in a comment\r\n"
      "\t,  'жж' = 'x', ?3 ,\n"
      "'日本語', ?  ;  -- trailing ?";
  auto result = normalize(accepted);
  ASSERT_TRUE(result.has_value()) << describe(result);
  EXPECT_EQ(result->retained_sql,
            "/* é ünïcødé ? not a placeholder */ SELECT 'ß?', \"ü?\" , ?1  -- ? in a comment\r\n"
            "\t,  'жж' = 'x', ?3 ,\n"
            "'日本語', ?4  ;  -- trailing ?");
  EXPECT_EQ(result->statement_parameters[0].numbers, (std::vector<std::uint64_t>{1, 3, 4}));
  // Columns count characters: '日本語', is 6 characters, so the placeholder on line 3 starts at 8.
  const auto& slots = result->placeholder_slots[0];
  ASSERT_EQ(slots.size(), 3u);
  EXPECT_EQ(slots[2].start_line, 3u);
  EXPECT_EQ(slots[2].start_column, 8u);
  // The end column is one past the single "?" character.
  EXPECT_EQ(slots[2].end_column, 9u);
}

// Bytes that continue no character share the column of what precedes them; the copy still cuts
// each placeholder out exactly.
TEST(PlaceholderNumbering, MalformedUtf8AfterAPlaceholderKeepsItsBytes) {
  // The lone 0xb8 bytes start no character, so they share the column of the "7" before them.
  // Positions cannot show where ?007 ends, but the byte offsets cut it exactly; the bare ? after
  // ?7 becomes 8.
  auto result = normalize("SELECT ?007\xb8\xb8, ? x\xb8");
  ASSERT_TRUE(result.has_value()) << describe(result);
  EXPECT_EQ(result->retained_sql, "SELECT ?7\xb8\xb8, ?8 x\xb8");
}

TEST(PlaceholderNumbering, OrdinalLooksUpExactSpans) {
  // ?2 then a bare ? gives the second slot number 3.
  auto result = normalize("SELECT a FROM t WHERE a = ?2 OR a = ?");
  ASSERT_TRUE(result.has_value()) << describe(result);
  const auto& slots = result->placeholder_slots;
  const PlaceholderSlot& second = slots[0][1];
  SourceSpan span;
  span.start_line = second.start_line;
  span.start_column = second.start_column;
  span.end_line = second.end_line;
  span.end_column = second.end_column;
  EXPECT_EQ(placeholder_ordinal(slots, 0, span), std::optional<std::uint64_t>(3));
  SourceSpan off_by_one = span;
  // All four positions must match, so a span one column longer finds nothing.
  off_by_one.end_column += 1;
  EXPECT_EQ(placeholder_ordinal(slots, 0, off_by_one), std::nullopt);
  // Statement index 1 is past the end of the one-statement slot list.
  EXPECT_EQ(placeholder_ordinal(slots, 1, span), std::nullopt);
  auto none = normalize("SELECT 1");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(placeholder_ordinal(none->placeholder_slots, 0, span), std::nullopt);
}

// Numbers follow the placeholders' places in the text, not the order the subset walk met them in.
TEST(PlaceholderNumbering, NumbersByPositionWhateverTheOrderOfTheOccurrences) {
  auto parsed = parse_sql("SELECT ?, ?5,\n ? FROM t WHERE a = ? LIMIT ?", SqlDialect::SQLite);
  ASSERT_TRUE(testing::succeeded(parsed));
  auto checked = check_common_subset(std::move(*parsed));
  ASSERT_TRUE(testing::succeeded(checked));
  // Reversing the occurrences forces normalize_statements to sort them. Without that sort,
  // numbering would start from the LIMIT ? and the numbers would not be 1, 5, 6, 7, 8.
  std::reverse(checked->placeholders[0].begin(), checked->placeholders[0].end());
  auto result = normalize_statements(std::move(*checked));
  ASSERT_TRUE(testing::succeeded(result));
  EXPECT_EQ(result->statement_parameters[0].numbers, (std::vector<std::uint64_t>{1, 5, 6, 7, 8}));
  EXPECT_EQ(result->statement_parameters[0].parameter_count, 8u);
  EXPECT_EQ(result->retained_sql, "SELECT ?1, ?5,\n ?6 FROM t WHERE a = ?7 LIMIT ?8");
}

// Metadata that does not describe the text is an internal error, never a guess.
TEST(PlaceholderNumbering, RefusesMetadataThatDoesNotMatchTheText) {
  // Uses EXPECT rather than ASSERT because the lambda must return a CheckedSql.
  auto make = [](const std::string& text) {
    auto parsed = parse_sql(text, SqlDialect::SQLite);
    EXPECT_TRUE(parsed.has_value());
    auto checked = check_common_subset(std::move(*parsed));
    EXPECT_TRUE(checked.has_value());
    return std::move(*checked);
  };
  // An ASSERT failure here only returns from this lambda; the test itself goes on.
  auto expect_mismatch = [](Result<NormalizedSql> result) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ErrorKind::Internal);
    EXPECT_EQ(result.error().diagnostic(), "placeholder metadata does not match the retained SQL text");
  };

  CheckedSql missing_list = make("SELECT ?");
  // The list count no longer equals the statement count, which is refused before any numbering.
  missing_list.placeholders.clear();
  expect_mismatch(normalize_statements(std::move(missing_list)));

  // A placeholder that the walk did not report would reach the shard as a bare "?".
  CheckedSql dropped = make("SELECT ?, ?");
  // Numbering the remaining "?" succeeds, but the token scan finds two placeholders against one
  // occurrence.
  dropped.placeholders[0].pop_back();
  expect_mismatch(normalize_statements(std::move(dropped)));

  CheckedSql wrong_text = make("SELECT ?");
  // "?1" numbers without trouble, but the byte slice at the span's offsets is "?", which differs
  // from the recorded text.
  wrong_text.placeholders[0][0].text = "?1";
  expect_mismatch(normalize_statements(std::move(wrong_text)));

  CheckedSql no_location = make("SELECT ?");
  // A span that does not locate the placeholder fails the position checks before any text is
  // copied.
  no_location.placeholders[0][0].span = SourceSpan{};
  expect_mismatch(normalize_statements(std::move(no_location)));

  CheckedSql past_end = make("SELECT ?");
  // The offsets are unchanged, so the cursor reaches them at column 8, not column 30.
  past_end.placeholders[0][0].span.start_column = 30;
  past_end.placeholders[0][0].span.end_column = 31;
  expect_mismatch(normalize_statements(std::move(past_end)));

  CheckedSql overlapping = make("SELECT ?, ?");
  // After sorting, the second span starts before the end of the text already copied, so the
  // overlap is refused.
  overlapping.placeholders[0][1].span = overlapping.placeholders[0][0].span;
  expect_mismatch(normalize_statements(std::move(overlapping)));
}

// ------------------------------------------------------------------------------------------------
// Differential check against SQLite: for generated statements, the parameter count and the number
// each placeholder gets must be SQLite's own.

class SqliteDatabase {
 public:
  // Table t holds one row (a = 1, b = 2), so every generated statement can return a row.
  SqliteDatabase() {
    EXPECT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db_,
                           "CREATE TABLE t (a INTEGER, b INTEGER, c TEXT);"
                           "INSERT INTO t VALUES (1, 2, 'x')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  ~SqliteDatabase() { sqlite3_close(db_); }
  sqlite3* get() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// Finalizes its statement when it goes out of scope, so a failed ASSERT leaks nothing.
struct Prepared {
  sqlite3_stmt* statement = nullptr;
  ~Prepared() { sqlite3_finalize(statement); }
};

// One placeholder in a random spelling: "?", or "?N" with N near the running numbers.
std::string random_placeholder(std::mt19937& random, int& highest) {
  // Half the picks are a bare ?, which takes highest + 1. The rest give N from 1 to highest + 4,
  // and a sixth of those have "00" in front to exercise leading zeros.
  int pick = static_cast<int>(random() % 10);
  if (pick < 5) {
    ++highest;
    return "?";
  }
  int number = 1 + static_cast<int>(random() % static_cast<unsigned>(highest + 4));
  if (number > highest) highest = number;
  std::string zeros = (random() % 6 == 0) ? "00" : "";
  return "?" + zeros + std::to_string(number);
}

// A random accepted statement whose select list shows the value of its placeholders, one per
// column, ahead of any other placeholder.
std::string random_statement(std::mt19937& random) {
  int highest = 0;
  int columns = 1 + static_cast<int>(random() % 6);
  std::string sql = (random() % 3 == 0) ? "select\n" : "SELECT ";
  for (int i = 0; i < columns; ++i) {
    if (i > 0) sql += (random() % 4 == 0) ? " ,\n  " : ", ";
    std::string p = random_placeholder(random, highest);
    switch (random() % 5) {
      case 0: sql += p; break;
      case 1: sql += "(" + p + ")"; break;
      case 2: sql += p + " + 0"; break;
      case 3: sql += "CASE WHEN 1 THEN " + p + " END"; break;
      default: sql += "-(-" + p + ") /* ? */"; break;
    }
  }
  sql += " FROM t";
  // The 'é?' literal and the "-- ?" comment add question marks that must not be counted.
  if (random() % 2 == 0) {
    // Always true, whatever is bound: the one row of t is read.
    sql += " WHERE a = 1 OR a = " + random_placeholder(random, highest) + " OR b IN (" +
           random_placeholder(random, highest) + ", 'é?') -- ?\n";
  }
  if (random() % 3 == 0) sql += " LIMIT " + random_placeholder(random, highest);
  return sql;
}

TEST(PlaceholderNumbering, MatchesSqliteOnGeneratedStatements) {
  SqliteDatabase db;
  // A fixed seed makes every failing statement reproducible.
  std::mt19937 random(20261214);
  int compared = 0;
  for (int round = 0; round < 600; ++round) {
    std::string sql = random_statement(random);
    auto normalized = normalize(sql);
    ASSERT_TRUE(normalized.has_value()) << sql << " -> " << describe(normalized);
    const StatementParameters& ours = normalized->statement_parameters[0];

    // Both the original and the retained text must prepare, and SQLite must count as many
    // parameters as parameter_count.
    Prepared original;
    ASSERT_EQ(sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &original.statement, nullptr), SQLITE_OK)
        << sql << ": " << sqlite3_errmsg(db.get());
    Prepared retained;
    ASSERT_EQ(sqlite3_prepare_v2(db.get(), normalized->retained_sql.c_str(), -1, &retained.statement,
                                 nullptr),
              SQLITE_OK)
        << normalized->retained_sql;
    int count = sqlite3_bind_parameter_count(original.statement);
    ASSERT_EQ(static_cast<std::uint64_t>(count), ours.parameter_count) << sql;
    ASSERT_EQ(sqlite3_bind_parameter_count(retained.statement), count) << normalized->retained_sql;

    // The retained text names every parameter it uses "?N" at index N.
    for (std::uint64_t number : ours.numbers) {
      // The name lookup must map "?N" back to index N, so the rewrite cannot shift any index.
      std::string name = "?" + std::to_string(number);
      EXPECT_EQ(sqlite3_bind_parameter_index(retained.statement, name.c_str()),
                static_cast<int>(number))
          << normalized->retained_sql;
      const char* bound_name = sqlite3_bind_parameter_name(retained.statement, static_cast<int>(number));
      ASSERT_NE(bound_name, nullptr);
      EXPECT_EQ(std::string(bound_name), name);
    }

    // Bind index i to 1000 + i in both texts (LIMIT takes a large count): the select list shows
    // each placeholder's value, so equal rows mean equal numbering, and the values are ours.
    for (int i = 1; i <= count; ++i) {
      sqlite3_bind_int64(original.statement, i, 1000 + i);
      sqlite3_bind_int64(retained.statement, i, 1000 + i);
    }
    // LIMIT is bound to at least 1001, so the one row of t is returned.
    ASSERT_EQ(sqlite3_step(original.statement), SQLITE_ROW) << sql;
    ASSERT_EQ(sqlite3_step(retained.statement), SQLITE_ROW) << normalized->retained_sql;
    int result_columns = sqlite3_column_count(original.statement);
    // There is one result column per select-list placeholder, so there are never more columns than
    // placeholders.
    ASSERT_LE(static_cast<std::size_t>(result_columns), ours.numbers.size());
    for (int j = 0; j < result_columns; ++j) {
      std::int64_t theirs = sqlite3_column_int64(original.statement, j);
      EXPECT_EQ(sqlite3_column_int64(retained.statement, j), theirs) << sql;
      // The select-list placeholders come first in text order, so column j shows the value bound
      // to numbers[j], which is 1000 + numbers[j].
      EXPECT_EQ(theirs, 1000 + static_cast<std::int64_t>(ours.numbers[j])) << sql;
    }
    ++compared;
  }
  // An ASSERT failure ends the test early, so reaching this line means all 600 rounds were
  // compared.
  EXPECT_GE(compared, 500);
}

}  // namespace
}  // namespace velkoro::sql
