/*
 * Parses SQL text into a list of statements within fixed limits and turns every failure into the
 * system's error type. parse_sql checks the byte size first, then looks for NUL bytes, then calls
 * tokenize_and_parse and finally checks the statement count. tokenize_and_parse tokenizes once,
 * rejects long runs of INTERVAL words and passes the same tokens to the parser with the same
 * recursion limit. parse_error_to_error turns a parser failure into LimitExceeded or InvalidQuery
 * and keeps the parser error as its source. dialect_name supplies the dialect word for those
 * messages.
 */
#include "sql/parse.h"

#include <cstring>
#include <new>
#include <vector>

#include "common/ascii.h"
#include "common/format.h"
#include "platform/sql/sql_token.h"

namespace velkoro::sql {

namespace ps = platform::sql;

std::string_view dialect_name(SqlDialect dialect) noexcept {
  switch (dialect) {
    case SqlDialect::SQLite: return "SQLite";
    case SqlDialect::PostgreSQL: return "PostgreSQL";
    case SqlDialect::MySQL: return "MySQL";
  }
  // Reached only for a value outside the three enumerators, for example one cast from an integer;
  // such a value is named as SQLite.
  return "SQLite";
}

namespace {

// The token's slice of the source is compared case-insensitively, so "interval" also counts; only
// Word tokens qualify.
bool is_interval_word(std::string_view source, const ps::Token& token) {
  return token.kind == ps::TokenKind::Word &&
         equal_ignoring_ascii_case(source.substr(token.begin, token.end - token.begin), "INTERVAL");
}

}  // namespace

std::expected<ps::StatementList, ps::ParseError> tokenize_and_parse(SqlDialect /*dialect*/,
                                                                    std::string_view text) {
  std::vector<ps::Token> tokens;
  // A capacity hint of roughly one token per four bytes plus slack; for example, 100 bytes
  // reserves 33.
  tokens.reserve(text.size() / 4 + 8);
  ps::TokenizeError tokenize_error;
  if (!ps::tokenize(text, tokens, tokenize_error))
    return std::unexpected(ps::ParseError::from_tokenize(std::move(tokenize_error)));
  // A run of INTERVAL keywords nests one level per keyword in some dialects; the run is bounded
  // like the parser's nesting, whatever the dialect.
  int run = 0;
  for (const ps::Token& token : tokens) {
    // Whitespace neither counts toward the run nor breaks it, so "INTERVAL  INTERVAL" is a run of
    // 2.
    if (token.kind == ps::TokenKind::Whitespace) continue;
    if (!is_interval_word(text, token)) {
      run = 0;
      continue;
    }
    // 32 in a row pass and the 33rd fails; the error points at that 33rd token.
    if (++run > kParserRecursionLimit)
      return std::unexpected(ps::ParseError::at(ps::ParseErrorKind::RecursionLimit, "recursion limit exceeded", token));
  }
  return ps::parse_tokens(text, tokens, kParserRecursionLimit);
}

EngineError parse_error_to_error(SqlDialect dialect, ps::ParseError error) {
  ErrorKind kind = ErrorKind::InvalidQuery;
  std::string message;
  if (error.kind == ps::ParseErrorKind::RecursionLimit) {
    kind = ErrorKind::LimitExceeded;
    message = strformat("{} SQL exceeds the parser recursion limit of {}", dialect_name(dialect),
                        kParserRecursionLimit);
  } else {
    message = strformat("SQL is not valid {} syntax", dialect_name(dialect));
  }
  return EngineError(kind, std::move(message), std::make_unique<ParserErrorSource>(std::move(error)));
}

Result<ParsedSql> parse_sql(std::string_view text, SqlDialect dialect) {
  // Size is tested before anything else, so an oversized text is never scanned or tokenized, even
  // if it also holds a NUL or bad syntax; 65536 bytes pass and 65537 fail.
  if (text.size() > kMaxSqlBytes)
    return fail(ErrorKind::LimitExceeded, strformat("SQL text exceeds the {}-byte parser limit", kMaxSqlBytes));
  // A NUL anywhere, inside a string literal or a comment too, is refused before tokenizing; the
  // empty check keeps memchr away from an empty view's data pointer.
  if (!text.empty() && std::memchr(text.data(), '\0', text.size()) != nullptr)
    return fail(ErrorKind::InvalidQuery, "SQL text contains a NUL byte");
  std::expected<ps::StatementList, ps::ParseError> statements;
  // Only allocation failure is caught here; any other exception propagates to the caller.
  try {
    statements = tokenize_and_parse(dialect, text);
  } catch (const std::bad_alloc&) {
    return fail(ErrorKind::OutOfMemory, "out of memory while parsing SQL");
  }
  if (!statements) return fail(parse_error_to_error(dialect, std::move(statements.error())));
  // This is counted only after a full parse succeeds, so a syntax error anywhere is reported ahead
  // of an excess of statements.
  if (statements->size() > kMaxStatements)
    return fail(ErrorKind::LimitExceeded,
                strformat("SQL text exceeds the {}-statement parser limit", kMaxStatements));
  ParsedSql parsed;
  parsed.sql.assign(text);
  parsed.statements = std::move(*statements);
  parsed.dialect = dialect;
  return parsed;
}

}  // namespace velkoro::sql
