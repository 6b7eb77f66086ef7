/*
 * Checks the SQL tokenizer, parser, tree walker and renderer, using SQLite itself as the reference
 * wherever it can. Token tests feed single tokens and malformed text to tokenize and compare the
 * keyword table with SQLite's own list. Tree tests parse multi-statement text and inspect node
 * fields and walk order. A seeded random expression generator checks two things: the parser must
 * accept exactly the expressions SQLite prepares, and a fully parenthesised rendering must give
 * the same quote() result, which pins down precedence. A final sweep puts every SQLite keyword
 * into name positions and compares acceptance with SQLite.
 */
#include "platform/sql/sql_parser.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "platform/sql/sql_render.h"
#include "platform/sql/sql_token.h"
#include "platform/sql/sql_walk.h"

namespace velkoro::platform::sql {
namespace {

// ------------------------------------------------------------------------------------------------
// Tokens

struct TokenCase {
  // Each case is the whole input and must produce exactly one token with the expected kind,
  // keyword and quote style.
  const char* text;
  TokenKind kind;
  Keyword keyword;
  QuoteStyle quote;
};

TEST(SqlTokenizer, ReadsEveryTokenForm) {
  const TokenCase cases[] = {
      {"select", TokenKind::Word, Keyword::Select, QuoteStyle::None},
      {"Key", TokenKind::Word, Keyword::Key, QuoteStyle::None},
      {"interval", TokenKind::Word, Keyword::None, QuoteStyle::None},
      {"\"a\"\"b\"", TokenKind::QuotedIdentifier, Keyword::None, QuoteStyle::Double},
      {"[a b]", TokenKind::QuotedIdentifier, Keyword::None, QuoteStyle::Bracket},
      {"`a``b`", TokenKind::QuotedIdentifier, Keyword::None, QuoteStyle::Backtick},
      {"'it''s'", TokenKind::String, Keyword::None, QuoteStyle::Single},
      {"x'0aFF'", TokenKind::Blob, Keyword::None, QuoteStyle::None},
      {"X''", TokenKind::Blob, Keyword::None, QuoteStyle::None},
      {"123", TokenKind::Number, Keyword::None, QuoteStyle::None},
      {"1.5e-3", TokenKind::Number, Keyword::None, QuoteStyle::None},
      {".5", TokenKind::Number, Keyword::None, QuoteStyle::None},
      {"1.", TokenKind::Number, Keyword::None, QuoteStyle::None},
      {"0x1F", TokenKind::Number, Keyword::None, QuoteStyle::None},
      {"?", TokenKind::Placeholder, Keyword::None, QuoteStyle::None},
      {"?12", TokenKind::Placeholder, Keyword::None, QuoteStyle::None},
      {":name", TokenKind::Placeholder, Keyword::None, QuoteStyle::None},
      {"@name", TokenKind::Placeholder, Keyword::None, QuoteStyle::None},
      {"$a::b(c)", TokenKind::Placeholder, Keyword::None, QuoteStyle::None},
      {"$$x$$", TokenKind::Placeholder, Keyword::None, QuoteStyle::None},
      {"#x", TokenKind::Placeholder, Keyword::None, QuoteStyle::None},
      {"-- comment", TokenKind::Whitespace, Keyword::None, QuoteStyle::None},
      {"/* open comment", TokenKind::Whitespace, Keyword::None, QuoteStyle::None},
      {"->>", TokenKind::DoubleArrow, Keyword::None, QuoteStyle::None},
      {"<>", TokenKind::LessGreater, Keyword::None, QuoteStyle::None},
      {"==", TokenKind::EqualEqual, Keyword::None, QuoteStyle::None},
      {"||", TokenKind::Concat, Keyword::None, QuoteStyle::None},
  };
  // A line comment and an unterminated block comment are each expected to read as a single
  // whitespace token that runs to the end of the input.
  for (const TokenCase& c : cases) {
    std::vector<Token> tokens;
    TokenizeError error;
    ASSERT_TRUE(tokenize(c.text, tokens, error)) << c.text << ": " << error.message;
    ASSERT_EQ(tokens.size(), 1u) << c.text;
    EXPECT_EQ(tokens[0].kind, c.kind) << c.text;
    EXPECT_EQ(tokens[0].keyword, c.keyword) << c.text;
    EXPECT_EQ(tokens[0].quote, c.quote) << c.text;
    // The end offset must equal the byte length of the input, so the token has to consume every
    // character, quotes and sigils included.
    EXPECT_EQ(tokens[0].end, std::string_view(c.text).size()) << c.text;
  }
}

// The cases cover digits run into letters or underscores, "0x" and "1e" with no digits, blobs of
// odd length or with non-hex digits, unclosed quotes of each style, and lone operators or sigils.
TEST(SqlTokenizer, RefusesMalformedTokens) {
  for (const char* text : {"1L", "0x", "1e", "1_000", "x'abc'", "x'zz'", "'open", "\"open", "[open", "`open", "!",
                           "^", "$", ":", "@", "?a(b"}) {
    std::vector<Token> tokens;
    TokenizeError error;
    // "?a(b" is listed with the refused inputs but checked the other way, because it splits into
    // valid tokens.
    if (std::string_view(text) == "?a(b") {
      EXPECT_TRUE(tokenize(text, tokens, error)) << text;  // "?" then a name: not a variable
      continue;
    }
    EXPECT_FALSE(tokenize(text, tokens, error)) << text;
  }
}

// The counts must match, and each SQLite keyword must round-trip through lookup_keyword and
// keyword_text, so distinct SQLite words map to distinct Keyword values.
TEST(SqlTokenizer, KeywordTableMatchesSqlite) {
  ASSERT_EQ(sqlite3_keyword_count(), kKeywordCount);
  for (int i = 0; i < sqlite3_keyword_count(); ++i) {
    const char* name = nullptr;
    int length = 0;
    sqlite3_keyword_name(i, &name, &length);
    std::string_view word(name, static_cast<std::size_t>(length));
    Keyword k = lookup_keyword(word);
    ASSERT_NE(k, Keyword::None) << word;
    EXPECT_EQ(keyword_text(k), word);
  }
}

TEST(SqlTokenizer, PlaceholderSpansCountCharactersAndLines) {
  // "é" is two bytes but one column.
  auto parsed = parse("SELECT 'é', ?\n  , :x");
  ASSERT_TRUE(parsed);
  std::vector<SourceSpan> spans;
  // Returning Continue on every expression makes the walk visit all of them, so both placeholders
  // are collected in source order.
  walk_expressions(parsed->operator[](0), [&](const Expr& e, std::uint32_t) {
    if (e.kind == ExprKind::Placeholder) spans.push_back(e.as<PlaceholderExpr>().span);
    return WalkAction::Continue;
  });
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].start_line, 1u);
  EXPECT_EQ(spans[0].start_column, 13u);
  EXPECT_EQ(spans[0].end_column, 14u);
  EXPECT_EQ(spans[0].begin_offset, 13u);
  EXPECT_EQ(spans[1].start_line, 2u);
  EXPECT_EQ(spans[1].start_column, 5u);
  EXPECT_EQ(spans[1].end_line, 2u);
  EXPECT_EQ(spans[1].end_column, 7u);
}

// ------------------------------------------------------------------------------------------------
// Tree shapes the later stages inspect

TEST(SqlParser, KeepsTheClausesLaterStagesInspect) {
  // Five statements share one string, separated by semicolons, and the last has no trailing
  // semicolon.
  auto parsed = parse(
      "CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, \"V\" TEXT CONSTRAINT nn NOT NULL DEFAULT -1);"
      "SELECT a FROM t LIMIT 2, 3;"
      "INSERT INTO s.t (a, [b]) VALUES (1, ?), (2, ?) ON CONFLICT DO NOTHING;"
      "SELECT * FROM a LEFT OUTER JOIN b USING (x), c;"
      "UPDATE t SET (a, b) = (1, 2) WHERE a IS NOT TRUE");
  ASSERT_TRUE(parsed) << parsed.error().describe();
  ASSERT_EQ(parsed->size(), 5u);

  const auto& create = (*parsed)[0].as<CreateTableStatement>();
  ASSERT_EQ(create.columns.size(), 2u);
  const ColumnDef& id = *create.columns[0];
  ASSERT_EQ(id.constraints.size(), 2u);
  EXPECT_EQ(id.constraints[0].kind, ColumnConstraintKind::PrimaryKey);
  EXPECT_EQ(id.constraints[1].kind, ColumnConstraintKind::Autoincrement);
  // AUTOINCREMENT is kept as its own constraint, covering one token, separate from the PRIMARY KEY
  // before it.
  EXPECT_EQ(id.constraints[1].token_count, 1u);
  ASSERT_NE(id.type, nullptr);
  EXPECT_EQ(id.type->words.size(), 1u);
  const ColumnDef& v = *create.columns[1];
  EXPECT_EQ(v.name.text, "V");
  EXPECT_EQ(v.name.quote, QuoteStyle::Double);
  EXPECT_EQ(v.constraints[0].name.text, "nn");
  // "DEFAULT -1" is recorded as a signed default rather than as a general expression.
  EXPECT_EQ(v.constraints[1].default_form, DefaultForm::Signed);

  const Select& select = *(*parsed)[1].as<SelectStatement>().query;
  ASSERT_NE(select.limit, nullptr);
  // In the comma form the first number is the offset and the second the limit, as the next two
  // checks confirm.
  EXPECT_EQ(select.limit->form, LimitForm::Comma);
  EXPECT_EQ(select.limit->offset->as<LiteralExpr>().text, "2");
  EXPECT_EQ(select.limit->limit->as<LiteralExpr>().text, "3");

  const auto& insert = (*parsed)[2].as<InsertStatement>();
  // "s.t" gives a two-part name, and "[b]" below keeps its bracket quote style.
  EXPECT_EQ(insert.table.part_count(), 2);
  EXPECT_EQ(insert.source, InsertSourceKind::Values);
  EXPECT_EQ(insert.rows.size(), 2u);
  EXPECT_EQ(insert.columns[1].quote, QuoteStyle::Bracket);
  ASSERT_EQ(insert.upserts.size(), 1u);
  EXPECT_TRUE(insert.upserts[0].do_nothing);

  const SelectCore& core = *(*parsed)[3].as<SelectStatement>().query->first;
  ASSERT_EQ(core.from->items.size(), 3u);
  // "LEFT OUTER" sets both bits in one flag word, and the item after the plain comma records that
  // it was joined by a comma.
  EXPECT_EQ(core.from->items[1].join_flags, kJoinLeft | kJoinOuter);
  EXPECT_EQ(core.from->items[1].constraint, JoinConstraintKind::Using);
  EXPECT_TRUE(core.from->items[2].comma);
  EXPECT_TRUE(core.from->has_join());

  const auto& update = (*parsed)[4].as<UpdateStatement>();
  EXPECT_TRUE(update.set[0].parenthesized);
  EXPECT_EQ(update.set[0].columns.size(), 2u);
  // "a IS NOT TRUE" becomes a single boolean test node, not an IS NOT comparison against TRUE.
  EXPECT_EQ(update.where->kind, ExprKind::BoolTest);
}

TEST(SqlWalk, VisitsInSourceOrderAndStopsEarly) {
  // The scalar subquery's "?2" sits between "?1" and the FROM clause, so source order requires
  // descending into it before reaching WHERE.
  auto parsed = parse("SELECT a + ?1, (SELECT ?2) FROM t WHERE b IN (?3, f(?4)) ORDER BY ?5");
  ASSERT_TRUE(parsed);
  std::vector<std::string> seen;
  walk_expressions((*parsed)[0], [&](const Expr& e, std::uint32_t) {
    if (e.kind == ExprKind::Placeholder) seen.emplace_back(e.as<PlaceholderExpr>().text);
    return WalkAction::Continue;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"?1", "?2", "?3", "?4", "?5"}));

  int visited = 0;
  // walk returns false when the callback stops it, and the node that stopped it is counted among
  // the visits.
  bool finished = walk((*parsed)[0], [&](const WalkFrame& f) {
    ++visited;
    return f.node->node_kind == NodeKind::Expr && static_cast<const Expr*>(f.node)->kind == ExprKind::Placeholder
               ? WalkAction::Stop
               : WalkAction::Continue;
  });
  EXPECT_FALSE(finished);
  EXPECT_EQ(visited, 6);  // statement, query, core, a + ?1, a, ?1

  std::uint32_t deepest = 0;
  auto nested = parse("SELECT ((1 + 2))");
  ASSERT_TRUE(nested);
  // The outermost expression has depth 1, so the literal inside two parentheses and "+" reaches 4.
  walk_expressions((*nested)[0], [&](const Expr&, std::uint32_t depth) {
    deepest = std::max(deepest, depth);
    return WalkAction::Continue;
  });
  EXPECT_EQ(deepest, 4u);  // paren, paren, +, literal
}

// ------------------------------------------------------------------------------------------------
// Precedence: SQLite evaluates the text and its fully parenthesised rendering alike.

class ExpressionGenerator {
 public:
  // A fixed seed makes mt19937 produce the same expressions on every run, so a failure can be
  // reproduced.
  explicit ExpressionGenerator(std::uint32_t seed) : rng_(seed) {}

  // Builds a flat chain of one term and 0 to 5 operators, so the parser's precedence alone decides
  // the grouping. Values 0 to 28 index the 29 entries of kOps, 29 adds BETWEEN ... AND and 30 adds
  // LIKE or NOT GLOB.
  std::string expr(int depth) {
    std::string out = term(depth);
    int ops = pick(0, 5);
    for (int i = 0; i < ops; ++i) {
      int which = pick(0, 30);
      if (which == 29) {
        out += pick(0, 1) ? " BETWEEN " : " NOT BETWEEN ";
        out += term(depth) + " AND " + term(depth);
      } else if (which == 30) {
        out += pick(0, 1) ? " LIKE " : " NOT GLOB ";
        out += term(depth);
      } else {
        // AND, OR, "+", "*" and "=" appear twice, so they are drawn twice as often as the other
        // operators.
        static const char* const kOps[] = {"+", "-", "*", "/", "%", "<<", ">>", "&", "|", "<", "<=", ">", ">=",
                                           "=", "==", "!=", "<>", "IS", "IS NOT", "AND", "OR", "||",
                                           "IS DISTINCT FROM", "IS NOT DISTINCT FROM", "AND", "OR", "+", "*", "="};
        out += std::string(" ") + kOps[which] + " " + term(depth);
      }
    }
    return out;
  }

 private:
  // Both bounds are inclusive, as with std::uniform_int_distribution.
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  std::string term(int depth) {
    std::string out;
    // One term in seven gets one or two prefix operators, which may stack, as in "- NOT 3".
    int prefixes = pick(0, 6) == 0 ? pick(1, 2) : 0;
    for (int i = 0; i < prefixes; ++i) {
      static const char* const kPrefix[] = {"- ", "+ ", "~ ", "NOT "};
      out += kPrefix[pick(0, 3)];
    }
    int kind = pick(0, 12);
    // Nesting happens only while depth is positive, so expr(2) is at most two levels deep. At
    // depth 0, kinds 0 and 1 fall through to a digit.
    if (kind == 0 && depth > 0) {
      out += "(" + expr(depth - 1) + ")";
    } else if (kind == 1 && depth > 0) {
      out += "CASE WHEN " + expr(depth - 1) + " THEN " + term(depth - 1) + " ELSE " + term(depth - 1) + " END";
    } else if (kind == 2) {
      out += "NULL";
    } else {
      out += std::to_string(pick(0, 9));
    }
    // Seven of the fifteen values add a postfix test or COLLATE to the term, and the rest add
    // nothing.
    switch (pick(0, 14)) {
      case 0: out += " ISNULL"; break;
      case 1: out += " NOTNULL"; break;
      case 2: out += " NOT NULL"; break;
      case 3: out += " IS NULL"; break;
      case 4: out += " IN (1, 2, 3)"; break;
      case 5: out += " NOT IN (0)"; break;
      case 6: out += " COLLATE NOCASE"; break;
      default: break;
    }
    return out;
  }

  std::mt19937 rng_;
};

class Evaluator {
 public:
  // Each Evaluator owns one in-memory database and closes it on destruction.
  Evaluator() { sqlite3_open(":memory:", &db_); }
  ~Evaluator() { sqlite3_close(db_); }
  // quote(expr), or nullopt when SQLite does not accept the text.
  std::optional<std::string> eval(const std::string& expr) {
    // Wrapping the expression in quote() turns every result, NULL included, into text, so two
    // evaluations can be compared as strings.
    std::string sql = "SELECT quote(" + expr + ")";
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return std::nullopt;
    std::optional<std::string> out;
    // When step yields no row, for example on a runtime error, out stays empty, just as it does
    // when prepare fails.
    if (sqlite3_step(stmt) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Runs 3000 depth-2 expressions. The parser must accept and refuse the same texts SQLite does, and
// every accepted one is evaluated again from its fully parenthesised rendering.
TEST(SqlParser, GroupsOperatorsAsSqliteDoes) {
  Evaluator sqlite;
  ExpressionGenerator generator(20261214);
  int compared = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string text = generator.expr(2);
    auto parsed = parse_expression(text);
    std::optional<std::string> original = sqlite.eval(text);
    ASSERT_EQ(parsed.has_value(), original.has_value())
        << text << "\n  " << (parsed ? "parser accepted" : parsed.error().describe());
    if (!parsed) continue;
    RenderOptions grouped;
    grouped.parenthesize_all = true;
    std::string rendered = render_expr(*parsed->expr, grouped);
    std::optional<std::string> again = sqlite.eval(rendered);
    // If the parser grouped an operator differently from SQLite, the explicit parentheses would
    // change the value and this comparison would fail.
    ASSERT_TRUE(again.has_value()) << text << "\n  rendered: " << rendered;
    EXPECT_EQ(*original, *again) << text << "\n  rendered: " << rendered;
    ++compared;
  }
  // At least 2000 of the 3000 texts must be accepted, so the generator cannot drift into mostly
  // rejected input.
  EXPECT_GE(compared, 2000);
}

// ------------------------------------------------------------------------------------------------
// Keywords used as names: the parser accepts a keyword in a name position exactly when SQLite does.

TEST(SqlParser, KeywordsServeAsNamesWhereSqliteAllowsIt) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  const char* const kPositions[] = {
      "SELECT %s FROM k",
      "SELECT k.%s FROM k",
      "SELECT a FROM k WHERE %s = 1",
      "SELECT a AS %s FROM k",
      "SELECT a %s FROM k",
      "SELECT %s(a) FROM k",
      "SELECT a FROM k AS %s",
      "SELECT a FROM k %s",
      "CREATE TABLE n (%s INT)",
      "CREATE TABLE n (a %s)",
      "INSERT INTO k (%s) VALUES (1)",
      "UPDATE k SET %s = 1",
      "SELECT a FROM k ORDER BY %s",
      "CREATE INDEX %s ON k (a)",
      "WITH %s AS (SELECT 1) SELECT 2",
      "SELECT x.a FROM k AS x JOIN k AS y USING (%s)",
      "SELECT %s.a FROM k AS %s",
      "CREATE TABLE n (a INT, PRIMARY KEY (%s))",
      "CREATE TABLE n (a INT DEFAULT %s)",
      "CREATE TABLE n (a INT COLLATE %s)",
      "CREATE TABLE n (a INT REFERENCES %s (a))",
      "CREATE VIEW %s AS SELECT 1",
      "CREATE TRIGGER %s AFTER INSERT ON k BEGIN SELECT 1; END",
      "SELECT count(*) OVER %s FROM k WINDOW %s AS ()",
      "SELECT count(*) OVER (%s) FROM k WINDOW %s AS ()",
      "SELECT a FROM k INDEXED BY %s",
      "DROP TABLE IF EXISTS %s",
      "ALTER TABLE k RENAME COLUMN a TO %s",
      "SAVEPOINT %s",
      "PRAGMA %s",
      "PRAGMA k = %s",
      "SELECT CAST(a AS %s) FROM k",
      "SELECT a COLLATE %s FROM k",
      "INSERT INTO k AS %s (a) VALUES (1)",
      "UPDATE k AS %s SET a = 1",
      "SELECT a FROM k WHERE a IN %s",
      "SELECT * FROM %s.k",
      "SELECT a FROM k WHERE %s.k.a = 1",
  };
  int mismatches = 0;
  for (int i = 0; i < sqlite3_keyword_count(); ++i) {
    const char* name = nullptr;
    int length = 0;
    sqlite3_keyword_name(i, &name, &length);
    std::string word(name, static_cast<std::size_t>(length));
    // Table k is recreated with a column named by the quoted keyword, so a reference to that name
    // can resolve and prepare fails only for real reasons.
    std::string create = "DROP TABLE IF EXISTS k; CREATE TABLE k (a INT, \"" + word + "\" INT)";
    ASSERT_EQ(sqlite3_exec(db, create.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << word;
    for (const char* position : kPositions) {
      std::string text = position;
      // Some positions use the placeholder twice, so every occurrence is replaced, not just the
      // first.
      for (std::size_t at = text.find("%s"); at != std::string::npos; at = text.find("%s"))
        text.replace(at, 2, word);
      sqlite3_stmt* stmt = nullptr;
      int rc = sqlite3_prepare_v2(db, text.c_str(), -1, &stmt, nullptr);
      // sqlite3_finalize accepts a null statement, so this line is correct whether or not prepare
      // succeeded.
      sqlite3_finalize(stmt);
      std::string message = rc == SQLITE_OK ? "" : sqlite3_errmsg(db);
      // A prepare error other than a syntax or incomplete-input error comes after parsing, such as
      // an unknown name, so SQLite is counted as having parsed the text.
      bool sqlite_parses = rc == SQLITE_OK || (message.find("syntax error") == std::string::npos &&
                                               message.find("incomplete input") == std::string::npos);
      bool ours = parse(text).has_value();
      // Only the first 30 mismatches are reported in detail, but all are counted, and the final
      // check requires zero.
      if (ours != sqlite_parses && ++mismatches <= 30)
        ADD_FAILURE() << text << "\n  sqlite: " << (rc == SQLITE_OK ? "prepared" : message)
                      << "\n  parser: " << (ours ? "accepted" : "refused");
    }
  }
  sqlite3_close(db);
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace velkoro::platform::sql
