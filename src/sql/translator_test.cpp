#include "sql/translator.h"

#include <gtest/gtest.h>

#include <string>

#include "sql/mod.h"
#include "sql/subset.h"

namespace velkoro::sql {
namespace {

Result<TranslatedSql> translate(const std::string& text) {
  auto parsed = parse_sql(text, SqlDialect::SQLite);
  if (!parsed) return fail(std::move(parsed.error()));
  auto checked = check_common_subset(std::move(*parsed));
  if (!checked) return fail(std::move(checked.error()));
  auto normalized = normalize_statements(std::move(*checked));
  if (!normalized) return fail(std::move(normalized.error()));
  return translate_to_sqlite(std::move(*normalized), true);
}

TEST(Translation, ShardTextIsTheRetainedTextByteForByte) {
  const std::string text = "  select  A , \"b\" FROM [t] -- note ?\n WHERE a = ? /* ? */ AND b = ?;  ";
  auto translated = translate(text);
  ASSERT_TRUE(translated.has_value()) << translated.error().diagnostic();
  EXPECT_EQ(translated->shard_sql,
            "  select  A , \"b\" FROM [t] -- note ?\n WHERE a = ?1 /* ? */ AND b = ?2;  ");
  EXPECT_EQ(translated->shard_sql, translated->normalized.retained_sql);
  EXPECT_TRUE(translated->strict);
  EXPECT_TRUE(translated->generated_keys.empty());

  auto spaced = translate("SELECT ? , ?");
  ASSERT_TRUE(spaced.has_value());
  EXPECT_EQ(spaced->shard_sql, "SELECT ?1 , ?2");
}

TEST(Translation, ReportsGeneratedKeyColumnsInStatementOrder) {
  auto translated = translate(
      "CREATE TABLE a (x TEXT); CREATE TABLE \"B\" (\"Id\" INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT)");
  ASSERT_TRUE(translated.has_value()) << translated.error().diagnostic();
  ASSERT_EQ(translated->generated_keys.size(), 1u);
  EXPECT_EQ(translated->generated_keys[0].table_name, "B");
  EXPECT_EQ(translated->generated_keys[0].column_name, "Id");
  EXPECT_EQ(translated->generated_keys[0].statement_index, 1u);
}

TEST(Translation, InvalidDeclarationsThatSlipPastTheCheckAreInternal) {
  // Bypass the subset check, which refuses this statement first on every road.
  auto parsed = parse_sql("CREATE TABLE t (id BIGINT PRIMARY KEY AUTOINCREMENT)", SqlDialect::SQLite);
  ASSERT_TRUE(parsed.has_value());
  CheckedSql checked{std::move(*parsed), {{}}};
  auto normalized = normalize_statements(std::move(checked));
  ASSERT_TRUE(normalized.has_value());
  auto translated = translate_to_sqlite(std::move(*normalized), true);
  ASSERT_FALSE(translated.has_value());
  EXPECT_EQ(translated.error().kind(), ErrorKind::Internal);
  EXPECT_EQ(translated.error().diagnostic(),
            "validated generated-key DDL does not match its retained AST intent");
}

TEST(Translation, RequiresSqliteSource) {
  auto parsed = parse_sql("SELECT 1", SqlDialect::SQLite);
  ASSERT_TRUE(parsed.has_value());
  parsed->dialect = SqlDialect::PostgreSQL;
  CheckedSql checked{std::move(*parsed), {{}}};
  auto normalized = normalize_statements(std::move(checked));
  ASSERT_TRUE(normalized.has_value());
  auto translated = translate_to_sqlite(std::move(*normalized), true);
  ASSERT_FALSE(translated.has_value());
  EXPECT_EQ(translated.error().kind(), ErrorKind::InvalidArgument);
  EXPECT_EQ(translated.error().diagnostic(), "strict SQLite translation requires SQLite source SQL");
}

}  // namespace
}  // namespace velkoro::sql
