/*
 * Tests recognise_generated_key by parsing SQLite CREATE TABLE text and checking the outcome kind
 * and, for a declaration, every field of it. The helper parses the text and examines only its
 * first statement, which must be a CREATE TABLE; a parse failure or another statement kind is
 * recorded as a test failure. The cases cover the exact declaration shape (including quoted,
 * mixed-case names and a non-zero statement index), tables with no marker option, and near misses
 * that carry a marker but break one rule of the shape.
 */
#include "sql/generated.h"

#include <gtest/gtest.h>

#include <string>

#include "sql/parse.h"

namespace velkoro::sql {
namespace {

namespace ast = platform::sql;

GeneratedKeyOutcome recognise(const std::string& text, std::uint64_t statement_index = 0) {
  auto parsed = parse_sql(text, SqlDialect::SQLite);
  EXPECT_TRUE(parsed.has_value()) << text;
  // Returning before indexing the statements avoids reading an empty result; the default outcome
  // is NotDeclared, but the failed expectation above still marks the test as failed.
  if (!parsed) return {};
  const ast::Statement& statement = parsed->statements[0];
  EXPECT_EQ(statement.kind, ast::StatementKind::CreateTable) << text;
  return recognise_generated_key(SqlDialect::SQLite, statement_index,
                                 statement.as<ast::CreateTableStatement>());
}

TEST(GeneratedKey, RecognisesTheDeclaration) {
  GeneratedKeyOutcome outcome =
      recognise("CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT)");
  ASSERT_EQ(outcome.kind, GeneratedKeyOutcome::Kind::Declared);
  EXPECT_EQ(outcome.declaration.marker_option, std::optional<std::uint64_t>(1));
  EXPECT_EQ(outcome.declaration.table_name, "t");
  EXPECT_EQ(outcome.declaration.column_name, "id");
  EXPECT_EQ(outcome.declaration.statement_index, 0u);
  EXPECT_EQ(outcome.declaration.column_index, 0u);

  // Quoted names come back without their quotes and with case kept; the key is the second column,
  // so column_index is 1, and the passed index 4 is copied through unchanged.
  GeneratedKeyOutcome quoted =
      recognise("create table \"Orders\" (v TEXT, \"Order Id\" integer primary key autoincrement)", 4);
  ASSERT_EQ(quoted.kind, GeneratedKeyOutcome::Kind::Declared);
  EXPECT_EQ(quoted.declaration.table_name, "Orders");
  EXPECT_EQ(quoted.declaration.column_name, "Order Id");
  EXPECT_EQ(quoted.declaration.statement_index, 4u);
  EXPECT_EQ(quoted.declaration.column_index, 1u);
}

TEST(GeneratedKey, TablesWithoutAMarkerDeclareNothing) {
  // An INTEGER PRIMARY KEY without AUTOINCREMENT, a table with no key at all, and a table-level
  // primary key all carry no marker option, so nothing is declared.
  for (const char* text : {"CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)", "CREATE TABLE t (a TEXT, b INTEGER)",
                           "CREATE TABLE t (a TEXT, PRIMARY KEY (a))"}) {
    EXPECT_EQ(recognise(text).kind, GeneratedKeyOutcome::Kind::NotDeclared) << text;
  }
}

TEST(GeneratedKey, NearMissesAreInvalid) {
  // Each text carries a marker option (AUTOINCREMENT or a generated column) but breaks one rule:
  // another type word, a width, a quoted type, an extra option on either side, a named, ordered or
  // conflict-bearing key, IF NOT EXISTS, a schema, a second marker, a second primary key, or a
  // generated column anywhere in the table.
  const char* texts[] = {
      "CREATE TABLE t (id BIGINT PRIMARY KEY AUTOINCREMENT)",
      "CREATE TABLE t (id INT PRIMARY KEY AUTOINCREMENT)",
      "CREATE TABLE t (id INTEGER(8) PRIMARY KEY AUTOINCREMENT)",
      "CREATE TABLE t (id \"INTEGER\" PRIMARY KEY AUTOINCREMENT)",
      "CREATE TABLE t (id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT)",
      "CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL)",
      "CREATE TABLE t (id INTEGER CONSTRAINT pk PRIMARY KEY AUTOINCREMENT)",
      "CREATE TABLE t (id INTEGER PRIMARY KEY ASC AUTOINCREMENT)",
      "CREATE TABLE t (id INTEGER PRIMARY KEY DESC AUTOINCREMENT)",
      "CREATE TABLE t (id INTEGER PRIMARY KEY ON CONFLICT REPLACE AUTOINCREMENT)",
      "CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY AUTOINCREMENT)",
      "CREATE TABLE main.t (id INTEGER PRIMARY KEY AUTOINCREMENT)",
      "CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, j INTEGER PRIMARY KEY AUTOINCREMENT)",
      "CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, PRIMARY KEY (id))",
      "CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, k TEXT PRIMARY KEY)",
      "CREATE TABLE t (a INTEGER, c INTEGER GENERATED ALWAYS AS (a + 1))",
      "CREATE TABLE t (a INTEGER, c INTEGER AS (a + 1) STORED)",
      "CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, c INTEGER AS (id + 1))",
  };
  for (const char* text : texts) EXPECT_EQ(recognise(text).kind, GeneratedKeyOutcome::Kind::Invalid) << text;
}

}  // namespace
}  // namespace velkoro::sql
