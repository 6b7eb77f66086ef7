// SQL parsing and the parser limits: the entry point of every SQL text into the system.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/sql/sql_ast.h"
#include "platform/sql/sql_parser.h"

namespace velkoro::sql {

// The source dialect of a text. Every caller passes SQLite; the dialect travels with the parsed
// text for translation and for the messages that name it.
enum class SqlDialect : std::uint8_t {
  SQLite = 0,
  PostgreSQL = 1,
  MySQL = 2,
};

// "SQLite", "PostgreSQL" or "MySQL".
std::string_view dialect_name(SqlDialect dialect) noexcept;

// Limits of the front end.
inline constexpr std::size_t kMaxSqlBytes = 65536;
inline constexpr std::size_t kMaxStatements = 256;
inline constexpr int kParserRecursionLimit = 32;

// The result of a successful parse; owned by the caller, move-only.
struct ParsedSql {
  std::string sql;                          // the text exactly as given
  platform::sql::StatementList statements;  // top-level statements in text order, 0 to 256
  SqlDialect dialect = SqlDialect::SQLite;
};

// The parser's own error, kept as the source of the EngineError that reports it.
class ParserErrorSource final : public ErrorSource {
 public:
  explicit ParserErrorSource(platform::sql::ParseError error) : error_(std::move(error)) {}
  std::string text() const override { return error_.describe(); }
  const platform::sql::ParseError& error() const noexcept { return error_; }

 private:
  platform::sql::ParseError error_;
};

// Parses `text` in `dialect` within the parser limits:
// - over 65536 bytes: LimitExceeded, "SQL text exceeds the 65536-byte parser limit";
// - a NUL byte anywhere: InvalidQuery, "SQL text contains a NUL byte";
// - a tokenizer or syntax error: InvalidQuery, "SQL is not valid SQLite syntax";
// - nesting past 32, or more than 32 INTERVAL keywords in a row: LimitExceeded,
//   "SQLite SQL exceeds the parser recursion limit of 32";
// - more than 256 statements: LimitExceeded, "SQL text exceeds the 256-statement parser limit".
// Pure; safe on any thread.
Result<ParsedSql> parse_sql(std::string_view text, SqlDialect dialect);

// Tokenizes `text` once, runs the INTERVAL pre-scan over the tokens and parses them with the
// recursion limit 32.
std::expected<platform::sql::StatementList, platform::sql::ParseError> tokenize_and_parse(
    SqlDialect dialect, std::string_view text);

// The system's error for a parser error; the parser error becomes the source.
EngineError parse_error_to_error(SqlDialect dialect, platform::sql::ParseError error);

}  // namespace velkoro::sql
