// A recursive-descent parser for SQLite's SQL dialect.
//
// Nesting (expressions inside expressions, queries inside expressions, prefix operators) is
// charged to a counter bounded by a recursion limit, so the stack a parse needs is bounded
// whatever the input. Left-associative chains of binary operators are parsed with an explicit
// operator stack and cost nothing against the limit: a 30,000-term `a + b + ...` parses on a
// small thread stack.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sql/sql_ast.h"
#include "platform/sql/sql_token.h"

namespace velkoro::platform::sql {

enum class ParseErrorKind : std::uint8_t {
  Tokenize,        // the text does not split into tokens
  Syntax,          // the tokens do not form statements
  RecursionLimit,  // nesting went past the recursion limit
};

// The parser's own error: what failed and where.
struct ParseError {
  ParseErrorKind kind = ParseErrorKind::Syntax;
  std::string message;        // e.g. `near "FROM": syntax error`, "recursion limit exceeded"
  std::uint32_t offset = 0;   // byte offset of the offending token
  std::uint32_t line = 0;     // 1-based; 0 when unknown
  std::uint32_t column = 0;

  // "<message> at line L, column C".
  std::string describe() const;

  // The error of `kind` at the start of `token`.
  static ParseError at(ParseErrorKind kind, std::string message, const Token& token);
  // A tokenizer failure as the parser's error.
  static ParseError from_tokenize(TokenizeError error);
};

inline constexpr int kDefaultRecursionLimit = 32;

// Parses every statement of `text` from its tokens (as made by `tokenize` over the same text,
// whitespace included). Empty statements (lone semicolons) are skipped.
std::expected<StatementList, ParseError> parse_tokens(std::string_view text,
                                                      std::span<const Token> tokens,
                                                      int recursion_limit = kDefaultRecursionLimit);

// Tokenizes and parses `text`.
std::expected<StatementList, ParseError> parse(std::string_view text,
                                               int recursion_limit = kDefaultRecursionLimit);

// A single expression with the arena that owns it (for tests and tools).
struct ParsedExpr {
  std::unique_ptr<SqlArena> arena;
  const Expr* expr = nullptr;
};

// Parses `text` as exactly one expression.
std::expected<ParsedExpr, ParseError> parse_expression(std::string_view text,
                                                       int recursion_limit = kDefaultRecursionLimit);

}  // namespace velkoro::platform::sql
