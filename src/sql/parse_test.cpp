/*
 * Table-driven tests of parse_sql at and around each of its limits, plus checks of statement
 * spans, tree lifetime and dialect naming in messages. Helpers build texts of an exact byte size
 * or of repeated pieces. Each FailureCase or SuccessCase row runs through parse_sql in the SQLite
 * dialect, and the test checks the error kind, the diagnostic text and whether a ParserErrorSource
 * is attached. Failures found before parsing (size, NUL, statement count) carry no source, while
 * tokenizer and parser failures do.
 */
#include "sql/parse.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/sql/sql_render.h"

namespace velkoro::sql {
namespace {

namespace ps = platform::sql;

// These match the diagnostics documented in parse.h for the SQLite dialect and the limits 65536,
// 256 and 32.
constexpr const char* kSyntax = "SQL is not valid SQLite syntax";
constexpr const char* kRecursion = "SQLite SQL exceeds the parser recursion limit of 32";
constexpr const char* kSize = "SQL text exceeds the 65536-byte parser limit";
constexpr const char* kStatements = "SQL text exceeds the 256-statement parser limit";
constexpr const char* kNul = "SQL text contains a NUL byte";

// A SELECT padded with a comment of multi-byte characters to exactly `bytes` bytes.
std::string select_of_size(std::size_t bytes) {
  // The opener takes 11 bytes and the closer 2. Whole 3-byte characters are added while one still
  // fits, then single x bytes fill the rest. For example, with 20 bytes the text grows to 14 and
  // then 17 bytes, gets one x to reach 18, and returns 20 with the closer. Any request below 13
  // still returns 13 bytes.
  std::string text = "SELECT 1 /*";
  const std::string tail = "*/";
  while (text.size() + tail.size() + 3 <= bytes) text += "\xE2\x82\xAC";  // U+20AC, 3 bytes
  while (text.size() + tail.size() < bytes) text += "x";
  return text + tail;
}

// `sep` goes only between pieces, so repeat("a", 3, ",") gives "a,a,a"; n of 0 or less gives an
// empty string.
std::string repeat(const std::string& piece, int n, const std::string& sep = "") {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += sep;
    out += piece;
  }
  return out;
}

struct FailureCase {
  const char* name;
  std::string text;
  ErrorKind kind;
  const char* message;
  // True when the error must carry a ParserErrorSource, that is, when parsing itself failed.
  bool has_source;
};

TEST(ParseSql, RefusesTextsOutsideTheLimits) {
  std::string nul_in_string = "SELECT 'a";
  nul_in_string += '\0';
  nul_in_string += "b'";
  std::string nul_in_comment = "SELECT 1 -- x";
  nul_in_comment += '\0';
  std::string oversized_with_nul = select_of_size(65537);
  // Index 10 is inside the comment opener, so the NUL sits early in a text that is one byte too
  // long; the size error must still win.
  oversized_with_nul[10] = '\0';
  std::string oversized_bad = select_of_size(65537);
  // The replacement has the same length, so the text stays at 65537 bytes while its first keyword
  // is invalid.
  oversized_bad.replace(0, 6, "SELEKT");
  // The 300-statement case has one malformed statement and expects a syntax error, showing that
  // the count is never checked after a failed parse. The nesting cases use 40 levels to pass the
  // limit of 32 through parentheses, subqueries and prefix operators.
  const FailureCase cases[] = {
      {"one byte over the size limit", select_of_size(65537), ErrorKind::LimitExceeded, kSize, false},
      {"size is checked before the NUL byte", oversized_with_nul, ErrorKind::LimitExceeded, kSize, false},
      {"size is checked before the syntax", oversized_bad, ErrorKind::LimitExceeded, kSize, false},
      {"NUL inside a string", nul_in_string, ErrorKind::InvalidQuery, kNul, false},
      {"NUL inside a comment", nul_in_comment, ErrorKind::InvalidQuery, kNul, false},
      {"257 statements", repeat("SELECT 1", 257, ";"), ErrorKind::LimitExceeded, kStatements, false},
      {"300 statements with one malformed", repeat("SELECT 1", 150, ";") + ";SELECT FROM;" + repeat("SELECT 1", 149, ";"),
       ErrorKind::InvalidQuery, kSyntax, true},
      {"33 INTERVAL keywords", "SELECT " + repeat("INTERVAL", 33, " "), ErrorKind::LimitExceeded, kRecursion, true},
      {"33 INTERVAL keywords across comments and lines", "SELECT " + repeat("interval", 33, " /* c */\n -- d\n"),
       ErrorKind::LimitExceeded, kRecursion, true},
      {"40 nested parentheses", "SELECT " + repeat("(", 40) + "1" + repeat(")", 40), ErrorKind::LimitExceeded,
       kRecursion, true},
      {"40 nested subqueries", repeat("SELECT (", 40) + "1" + repeat(")", 40), ErrorKind::LimitExceeded, kRecursion,
       true},
      {"40 prefix operators", "SELECT " + repeat("- ", 40) + "1", ErrorKind::LimitExceeded, kRecursion, true},
      {"40 NOT operators", "SELECT " + repeat("NOT ", 40) + "1", ErrorKind::LimitExceeded, kRecursion, true},
      {"unterminated string", "SELECT 'abc", ErrorKind::InvalidQuery, kSyntax, true},
      {"unterminated identifier", "SELECT \"abc", ErrorKind::InvalidQuery, kSyntax, true},
      {"unknown character", "SELECT ^", ErrorKind::InvalidQuery, kSyntax, true},
      {"syntax error", "SELECT FROM t", ErrorKind::InvalidQuery, kSyntax, true},
      {"another dialect", "SELECT TOP 1 a FROM t", ErrorKind::InvalidQuery, kSyntax, true},
  };
  for (const FailureCase& c : cases) {
    auto parsed = parse_sql(c.text, SqlDialect::SQLite);
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_EQ(parsed.error().kind(), c.kind) << c.name;
    EXPECT_EQ(parsed.error().diagnostic(), c.message) << c.name;
    // Only errors built by parse_error_to_error carry a source; limit and NUL checks made before
    // parsing have none.
    EXPECT_EQ(parsed.error().source() != nullptr, c.has_source) << c.name;
    if (c.has_source) {
      EXPECT_NE(parsed.error().source_as<ParserErrorSource>(), nullptr) << c.name;
    }
  }
}

struct SuccessCase {
  const char* name;
  std::string text;
  std::size_t statements;
};

TEST(ParseSql, AcceptsTextsWithinTheLimits) {
  // Empty text, blanks, comments alone, an unclosed block comment and bare semicolons all parse to
  // zero statements; 65536 bytes is the largest size accepted.
  const SuccessCase cases[] = {
      {"exactly 65536 bytes of multi-byte text", select_of_size(65536), 1},
      {"empty text", "", 0},
      {"only blanks", " \n\t ", 0},
      {"only comments", "-- a comment\n/* another */", 0},
      {"an unterminated block comment", "/* open", 0},
      {"only semicolons", ";;", 0},
      {"256 statements", repeat("SELECT 1", 256, ";"), 256},
      {"32 INTERVAL keywords", "SELECT " + repeat("INTERVAL", 32, " ") + " FROM t", 0},
      {"quoted INTERVAL breaks the run", "SELECT " + repeat("INTERVAL", 20, " ") + " \"INTERVAL\" " +
                                              repeat("INTERVAL", 20, " "), 0},
      {"another token breaks the run", "SELECT " + repeat("INTERVAL", 20, " ") + ", " + repeat("INTERVAL", 20, " "), 0},
      {"20 nested parentheses", "SELECT " + repeat("(", 20) + "1" + repeat(")", 20), 1},
      {"a trailing semicolon", "SELECT 1;", 1},
  };
  for (const SuccessCase& c : cases) {
    auto parsed = parse_sql(c.text, SqlDialect::SQLite);
    // A count of 0 together with an INTERVAL in the text marks the rows that must fail with a
    // syntax error rather than a recursion error.
    if (c.statements == 0 && c.text.find("INTERVAL") != std::string::npos) {
      // INTERVAL is no SQLite keyword: these texts pass the pre-scan and then fail as syntax.
      ASSERT_FALSE(parsed) << c.name;
      EXPECT_EQ(parsed.error().diagnostic(), kSyntax) << c.name;
      continue;
    }
    ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().diagnostic();
    EXPECT_EQ(parsed->statements.size(), c.statements) << c.name;
    // The stored text must equal the input byte for byte, including the multi-byte padding.
    EXPECT_EQ(parsed->sql, c.text) << c.name;
    EXPECT_EQ(parsed->dialect, SqlDialect::SQLite) << c.name;
  }
}

TEST(ParseSql, KeepsEachStatementsSpan) {
  // Leading blanks, the blanks before each ';', and the line comment must all fall outside the
  // spans, and the ';' inside 'a;b' must not end a statement.
  const std::string text = "  SELECT 1 ; -- x\n INSERT INTO t (a) VALUES (?) ;SELECT 'a;b'";
  auto parsed = parse_sql(text, SqlDialect::SQLite);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->statements.size(), 3u);
  EXPECT_EQ(ps::statement_text(parsed->sql, parsed->statements[0]), "SELECT 1");
  EXPECT_EQ(ps::statement_text(parsed->sql, parsed->statements[1]), "INSERT INTO t (a) VALUES (?)");
  EXPECT_EQ(ps::statement_text(parsed->sql, parsed->statements[2]), "SELECT 'a;b'");
}

TEST(ParseSql, TreesOutliveTheCallersText) {
  // The text lives only inside the lambda, so the render below works on a tree whose source buffer
  // is gone and whose ParsedSql has been moved.
  Result<ParsedSql> parsed = [] {
    std::string text = "SELECT \"Col\", 'it''s' FROM t WHERE k = ?7";
    return parse_sql(text, SqlDialect::SQLite);
  }();
  ASSERT_TRUE(parsed);
  ParsedSql moved = std::move(*parsed);
  // Rendering must keep the quoted identifier, the doubled quote and the numbered parameter
  // exactly as written.
  EXPECT_EQ(ps::render_statement(moved.statements[0]), "SELECT \"Col\", 'it''s' FROM t WHERE k = ?7");
}

TEST(ParseSql, ErrorsNameTheDialect) {
  // ParseError values are built directly with only their kind set, so the non-SQLite dialect names
  // can be checked without parsing.
  ps::ParseError syntax;
  syntax.kind = ps::ParseErrorKind::Syntax;
  EXPECT_EQ(parse_error_to_error(SqlDialect::MySQL, syntax).diagnostic(), "SQL is not valid MySQL syntax");
  ps::ParseError deep;
  deep.kind = ps::ParseErrorKind::RecursionLimit;
  EngineError e = parse_error_to_error(SqlDialect::PostgreSQL, deep);
  EXPECT_EQ(e.kind(), ErrorKind::LimitExceeded);
  EXPECT_EQ(e.diagnostic(), "PostgreSQL SQL exceeds the parser recursion limit of 32");
  EXPECT_EQ(dialect_name(SqlDialect::SQLite), "SQLite");
}

}  // namespace
}  // namespace velkoro::sql
