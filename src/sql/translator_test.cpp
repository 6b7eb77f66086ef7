/*
 * Tests the translation step through translate_sql_text. For batches no road can produce, they use
 * a local helper that skips the subset check. They pin that the shard text equals the normalised
 * text byte for byte, and that generated-key columns are listed with their statement index. They
 * also pin the exact kind and message of both refusals in translate_to_sqlite, and that the
 * front-end steps fail in their fixed order.
 */
#include "sql/translator.h"

#include <gtest/gtest.h>

#include <string>

#include "sql/parse.h"
#include "sql/subset.h"
#include "sql/test_assertions.h"

namespace velkoro::sql {
namespace {

using testing::fails_with;
using testing::succeeded;

TEST(Translation, ShardTextIsTheRetainedTextByteForByte) {
  // The question marks inside the line comment and the block comment stay bare. Only the two real
  // placeholders become ?1 and ?2, and the leading spaces, trailing spaces and semicolon all
  // survive.
  const std::string text = "  select  A , \"b\" FROM [t] -- note ?\n WHERE a = ? /* ? */ AND b = ?;  ";
  auto translated = translate_sql_text(text);
  ASSERT_TRUE(succeeded(translated));
  EXPECT_EQ(translated->shard_sql,
            "  select  A , \"b\" FROM [t] -- note ?\n WHERE a = ?1 /* ? */ AND b = ?2;  ");
  EXPECT_EQ(translated->shard_sql, translated->normalized.retained_sql);
  EXPECT_TRUE(translated->strict);
  EXPECT_TRUE(translated->generated_keys.empty());

  auto spaced = translate_sql_text("SELECT ? , ?");
  ASSERT_TRUE(succeeded(spaced));
  EXPECT_EQ(spaced->shard_sql, "SELECT ?1 , ?2");
}

TEST(Translation, ReportsGeneratedKeyColumnsInStatementOrder) {
  // Table a declares no generated key, so only the second statement is reported: index 1, with its
  // quoted names B and Id stored without their quotes.
  auto translated = translate_sql_text(
      "CREATE TABLE a (x TEXT); CREATE TABLE \"B\" (\"Id\" INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT)");
  ASSERT_TRUE(succeeded(translated));
  ASSERT_EQ(translated->generated_keys.size(), 1u);
  EXPECT_EQ(translated->generated_keys[0].table_name, "B");
  EXPECT_EQ(translated->generated_keys[0].column_name, "Id");
  EXPECT_EQ(translated->generated_keys[0].statement_index, 1u);
}

// Translates a parsed text without the subset check, as no road does: what the check would refuse
// first reaches the translation itself.
Result<TranslatedSql> translate_unchecked(ParsedSql parsed) {
  std::size_t statements = parsed.statements.size();
  // Builds the checked batch directly, with one empty occurrence list per statement, so
  // check_common_subset never runs.
  CheckedSql checked{std::move(parsed), std::vector<std::vector<PlaceholderOccurrence>>(statements)};
  auto normalized = normalize_statements(std::move(checked));
  // A normalisation error is passed on with its own kind and message.
  if (!normalized) return fail(std::move(normalized.error()));
  return translate_to_sqlite(std::move(*normalized), true);
}

TEST(Translation, InvalidDeclarationsThatSlipPastTheCheckAreInternal) {
  // BIGINT with AUTOINCREMENT is a declaration the subset check would refuse. Here it reaches
  // translate_to_sqlite, which reports it as Internal.
  auto parsed = parse_sql("CREATE TABLE t (id BIGINT PRIMARY KEY AUTOINCREMENT)", SqlDialect::SQLite);
  ASSERT_TRUE(succeeded(parsed));
  EXPECT_TRUE(fails_with(translate_unchecked(std::move(*parsed)), ErrorKind::Internal,
                         "validated generated-key DDL does not match its retained AST intent"));
}

TEST(Translation, RequiresSqliteSource) {
  auto parsed = parse_sql("SELECT 1", SqlDialect::SQLite);
  ASSERT_TRUE(succeeded(parsed));
  // translate_sql_text always parses as SQLite, so changing the dialect after parsing is how this
  // test hands translate_to_sqlite another source dialect.
  parsed->dialect = SqlDialect::PostgreSQL;
  EXPECT_TRUE(fails_with(translate_unchecked(std::move(*parsed)), ErrorKind::InvalidArgument,
                         "strict SQLite translation requires SQLite source SQL"));
}

// The front end of the roads: the statement-count rule sits between parsing and the subset check.
TEST(Translation, SqlTextRunsTheFrontEndStepsInOrder) {
  struct Case {
    const char* sql;
    ErrorKind kind;
    const char* message;
  };
  // The empty text and the comment-only text have zero statements, so both fail the one-statement
  // rule. The two-statement DROP batch also fails the count before the subset check could refuse
  // DROP.
  const Case cases[] = {
      {"SELECT 1; SELECT 2", ErrorKind::InvalidArgument, kRawSqlStatementCountMessage.data()},
      {"", ErrorKind::InvalidArgument, kRawSqlStatementCountMessage.data()},
      {"-- only a comment\n;", ErrorKind::InvalidArgument, kRawSqlStatementCountMessage.data()},
      // Parsing comes first, the subset check after the count.
      {"SELECT 1; SELECT", ErrorKind::InvalidQuery, "SQL is not valid SQLite syntax"},
      {"DROP TABLE t; DROP TABLE u", ErrorKind::InvalidArgument, kRawSqlStatementCountMessage.data()},
      {"DROP TABLE t", ErrorKind::Unsupported, "statement 1 is outside the common SQL subset: statement type"},
      {"SELECT :a", ErrorKind::Unsupported,
       "statement 1 placeholder 1 uses a named SQLite parameter; only positional parameters are supported"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(fails_with(translate_sql_text(c.sql, kRawSqlStatementCountMessage), c.kind, c.message))
        << c.sql;
  }
  EXPECT_TRUE(fails_with(translate_sql_text("SELECT 1; SELECT 2", kLogicalSqlStatementCountMessage),
                         ErrorKind::InvalidArgument, kLogicalSqlStatementCountMessage));

  auto one = translate_sql_text("SELECT a FROM t WHERE a = ?;", kRawSqlStatementCountMessage);
  ASSERT_TRUE(succeeded(one));
  EXPECT_EQ(one->shard_sql, "SELECT a FROM t WHERE a = ?1;");
  // The single placeholder of the only statement gives it a parameter count of 1.
  EXPECT_EQ(one->normalized.statement_parameters[0].parameter_count, 1u);
  // Without a count rule a batch of any length goes through.
  auto batch = translate_sql_text("SELECT ?; SELECT ?2");
  ASSERT_TRUE(succeeded(batch));
  // The bare ? becomes ?1 and the explicit ?2 is kept as written.
  EXPECT_EQ(batch->shard_sql, "SELECT ?1; SELECT ?2");
}

}  // namespace
}  // namespace velkoro::sql
