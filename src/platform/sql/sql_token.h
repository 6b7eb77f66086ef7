// The tokenizer of SQLite's SQL dialect and its keyword table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sql/sql_ast.h"

namespace velkoro::platform::sql {

// SQLite's keywords. `None` marks a word that is no keyword.
enum class Keyword : std::uint8_t {
  None = 0,
  Abort, Action, Add, After, All, Alter, Always, Analyze, And, As, Asc, Attach, Autoincrement,
  Before, Begin, Between, By, Cascade, Case, Cast, Check, Collate, Column, Commit, Conflict,
  Constraint, Create, Cross, Current, CurrentDate, CurrentTime, CurrentTimestamp, Database,
  Default, Deferrable, Deferred, Delete, Desc, Detach, Distinct, Do, Drop, Each, Else, End,
  Escape, Except, Exclude, Exclusive, Exists, Explain, Fail, Filter, First, Following, For,
  Foreign, From, Full, Generated, Glob, Group, Groups, Having, If, Ignore, Immediate, In, Index,
  Indexed, Initially, Inner, Insert, Instead, Intersect, Into, Is, Isnull, Join, Key, Last, Left,
  Like, Limit, Match, Materialized, Natural, No, Not, Nothing, Notnull, Null, Nulls, Of, Offset,
  On, Or, Order, Others, Outer, Over, Partition, Plan, Pragma, Preceding, Primary, Query, Raise,
  Range, Recursive, References, Regexp, Reindex, Release, Rename, Replace, Restrict, Returning,
  Right, Rollback, Row, Rows, Savepoint, Select, Set, Table, Temp, Temporary, Then, Ties, To,
  Transaction, Trigger, Unbounded, Union, Unique, Update, Using, Vacuum, Values, View, Virtual,
  When, Where, Window, With, Without,
  Count_  // number of entries, not a keyword
};

// The number of SQLite keywords (147).
inline constexpr int kKeywordCount = static_cast<int>(Keyword::Count_) - 1;

// The upper-case spelling of a keyword ("" for None).
std::string_view keyword_text(Keyword keyword) noexcept;

// The keyword an unquoted word spells (ASCII case-insensitive), or None.
Keyword lookup_keyword(std::string_view word) noexcept;

// True for the keywords that SQLite reads as an ordinary name where the keyword itself cannot
// stand (`key`, `offset`, `replace`, `row`, ...).
bool keyword_falls_back_to_name(Keyword keyword) noexcept;

enum class TokenKind : std::uint8_t {
  Word,              // a bare word; `keyword` tells which keyword it spells
  QuotedIdentifier,  // "x", [x], `x`
  String,            // 'x'
  Blob,              // x'hex'
  Number,
  Placeholder,       // ?, ?NNN, :name, @name, $name, #name
  Whitespace,        // blanks, line breaks and comments
  Semicolon,
  LeftParen,
  RightParen,
  Comma,
  Dot,
  Plus,
  Minus,
  Star,
  Slash,
  Percent,
  Concat,        // ||
  Arrow,         // ->
  DoubleArrow,   // ->>
  ShiftLeft,     // <<
  ShiftRight,    // >>
  Ampersand,     // &
  Pipe,          // |
  Tilde,         // ~
  Less,
  LessEqual,
  Greater,
  GreaterEqual,
  Equal,         // =
  EqualEqual,    // ==
  NotEqual,      // !=
  LessGreater,   // <>
};

struct Token {
  TokenKind kind = TokenKind::Whitespace;
  Keyword keyword = Keyword::None;          // Word only
  QuoteStyle quote = QuoteStyle::None;      // QuotedIdentifier (and Single for String)
  bool needs_unescape = false;              // a doubled quote inside a quoted token
  std::uint32_t begin = 0;                  // byte offsets [begin, end)
  std::uint32_t end = 0;
  std::uint32_t line = 1;                   // 1-based line of the first character
  std::uint32_t column = 1;                 // 1-based column (in characters)
  std::uint32_t end_line = 1;               // position just after the last character
  std::uint32_t end_column = 1;
};

// A tokenizer failure: an unterminated literal, identifier or comment-free bracket, a malformed
// number or blob, or a character that starts no token.
struct TokenizeError {
  std::string message;
  std::uint32_t offset = 0;
  std::uint32_t line = 1;
  std::uint32_t column = 1;
};

// Splits `text` into tokens, whitespace and comments included. Returns false and fills `error`
// on a tokenizer failure (then `tokens` holds the tokens before the failure). Texts longer than
// 4 GiB are not supported (offsets are 32-bit).
bool tokenize(std::string_view text, std::vector<Token>& tokens, TokenizeError& error);

// The source text of a token.
inline std::string_view token_text(std::string_view source, const Token& token) {
  return source.substr(token.begin, token.end - token.begin);
}

}  // namespace velkoro::platform::sql
