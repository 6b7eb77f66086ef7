/*
 * Splits SQL text into tokens in one forward pass. scan_token looks only at the bytes from the
 * current position and returns the token's length, kind, quoting and whether it is illegal.
 * tokenize stores each result as a Token with byte offsets and line/column positions, and looks up
 * the keyword for bare words. Keyword lookup and the fallback test use tables built at compile
 * time from kKeywordTexts, whose order must follow the Keyword enum.
 */
#include "platform/sql/sql_token.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace velkoro::platform::sql {

namespace {

// Indexed by Keyword value, so the order must match the enum entry for entry. Slot 0 is the empty
// text for None, which the hash builder skips.
constexpr std::array<std::string_view, static_cast<std::size_t>(Keyword::Count_)> kKeywordTexts = {
    "",
    "ABORT", "ACTION", "ADD", "AFTER", "ALL", "ALTER", "ALWAYS", "ANALYZE", "AND", "AS", "ASC",
    "ATTACH", "AUTOINCREMENT", "BEFORE", "BEGIN", "BETWEEN", "BY", "CASCADE", "CASE", "CAST",
    "CHECK", "COLLATE", "COLUMN", "COMMIT", "CONFLICT", "CONSTRAINT", "CREATE", "CROSS", "CURRENT",
    "CURRENT_DATE", "CURRENT_TIME", "CURRENT_TIMESTAMP", "DATABASE", "DEFAULT", "DEFERRABLE",
    "DEFERRED", "DELETE", "DESC", "DETACH", "DISTINCT", "DO", "DROP", "EACH", "ELSE", "END",
    "ESCAPE", "EXCEPT", "EXCLUDE", "EXCLUSIVE", "EXISTS", "EXPLAIN", "FAIL", "FILTER", "FIRST",
    "FOLLOWING", "FOR", "FOREIGN", "FROM", "FULL", "GENERATED", "GLOB", "GROUP", "GROUPS",
    "HAVING", "IF", "IGNORE", "IMMEDIATE", "IN", "INDEX", "INDEXED", "INITIALLY", "INNER",
    "INSERT", "INSTEAD", "INTERSECT", "INTO", "IS", "ISNULL", "JOIN", "KEY", "LAST", "LEFT",
    "LIKE", "LIMIT", "MATCH", "MATERIALIZED", "NATURAL", "NO", "NOT", "NOTHING", "NOTNULL", "NULL",
    "NULLS", "OF", "OFFSET", "ON", "OR", "ORDER", "OTHERS", "OUTER", "OVER", "PARTITION", "PLAN",
    "PRAGMA", "PRECEDING", "PRIMARY", "QUERY", "RAISE", "RANGE", "RECURSIVE", "REFERENCES",
    "REGEXP", "REINDEX", "RELEASE", "RENAME", "REPLACE", "RESTRICT", "RETURNING", "RIGHT",
    "ROLLBACK", "ROW", "ROWS", "SAVEPOINT", "SELECT", "SET", "TABLE", "TEMP", "TEMPORARY", "THEN",
    "TIES", "TO", "TRANSACTION", "TRIGGER", "UNBOUNDED", "UNION", "UNIQUE", "UPDATE", "USING",
    "VACUUM", "VALUES", "VIEW", "VIRTUAL", "WHEN", "WHERE", "WINDOW", "WITH", "WITHOUT",
};

// The keywords that fall back to a plain name when the grammar cannot use them as keywords.
constexpr Keyword kFallbackKeywords[] = {
    Keyword::Abort, Keyword::Action, Keyword::After, Keyword::Analyze, Keyword::Asc,
    Keyword::Attach, Keyword::Before, Keyword::Begin, Keyword::By, Keyword::Cascade,
    Keyword::Cast, Keyword::Column, Keyword::Conflict, Keyword::Database, Keyword::Deferred,
    Keyword::Desc, Keyword::Detach, Keyword::Do, Keyword::Each, Keyword::End, Keyword::Exclusive,
    Keyword::Explain, Keyword::Fail, Keyword::For, Keyword::Ignore, Keyword::Immediate,
    Keyword::Initially, Keyword::Instead, Keyword::Like, Keyword::Glob, Keyword::Regexp,
    Keyword::Match, Keyword::No, Keyword::Plan, Keyword::Query, Keyword::Key, Keyword::Of,
    Keyword::Offset, Keyword::Pragma, Keyword::Raise, Keyword::Recursive, Keyword::Release,
    Keyword::Replace, Keyword::Restrict, Keyword::Row, Keyword::Rows, Keyword::Rollback,
    Keyword::Savepoint, Keyword::Temp, Keyword::Temporary, Keyword::Trigger, Keyword::Vacuum, Keyword::View,
    Keyword::Virtual, Keyword::With, Keyword::Without, Keyword::Nulls, Keyword::First,
    Keyword::Last, Keyword::Current, Keyword::Following, Keyword::Partition, Keyword::Preceding,
    Keyword::Range, Keyword::Unbounded, Keyword::Exclude, Keyword::Groups, Keyword::Others,
    Keyword::Ties, Keyword::Generated, Keyword::Always, Keyword::Materialized, Keyword::Reindex,
    Keyword::Rename, Keyword::CurrentDate, Keyword::CurrentTime, Keyword::CurrentTimestamp,
    Keyword::If,
};

struct FallbackTable {
  std::array<bool, static_cast<std::size_t>(Keyword::Count_)> flags{};
  constexpr FallbackTable() {
    // Marks each listed keyword by its enum index, so keyword_falls_back_to_name is a single array
    // read.
    for (Keyword k : kFallbackKeywords) flags[static_cast<std::size_t>(k)] = true;
  }
};
constexpr FallbackTable kFallback;

// Keyword lookup: an open-addressing hash over the upper-cased word.
struct KeywordHash {
  // A power of two, so masking with kSlots - 1 replaces a modulo. With 147 keywords the table is
  // under a third full, so every probe chain reaches an empty slot.
  static constexpr std::size_t kSlots = 512;
  // Each slot holds a keyword index, and 0 means empty. This works because None is never inserted,
  // and it needs Count_ to stay at or below 256.
  std::array<std::uint8_t, kSlots> slots{};

  // Seeds with the length times a multiplier, then xors and multiplies per byte. Both table
  // building and lookup must pass upper-case text; the keyword texts already are upper case.
  static constexpr std::uint32_t hash(const char* upper, std::size_t n) {
    std::uint32_t h = static_cast<std::uint32_t>(n) * 2654435761u;
    for (std::size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(upper[i])) * 16777619u;
    return h;
  }
  constexpr KeywordHash() {
    for (std::size_t k = 1; k < kKeywordTexts.size(); ++k) {
      std::string_view text = kKeywordTexts[k];
      std::size_t slot = hash(text.data(), text.size()) & (kSlots - 1);
      while (slots[slot] != 0) slot = (slot + 1) & (kSlots - 1);
      slots[slot] = static_cast<std::uint8_t>(k);
    }
  }
};
constexpr KeywordHash kKeywordHash;

// Character classes.
inline bool is_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}
inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool is_xdigit(unsigned char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Characters that continue a name: letters, digits, '_', '$' and every byte of a multi-byte
// UTF-8 character.
inline bool is_id_char(unsigned char c) { return is_alpha(c) || is_digit(c) || c == '_' || c == '$' || c >= 0x80; }
// Digits and '$' cannot start a name: a leading digit begins a number, and a leading '$' begins a
// placeholder.
inline bool is_id_start(unsigned char c) { return is_alpha(c) || c == '_' || c >= 0x80; }

}  // namespace

std::string_view keyword_text(Keyword keyword) noexcept {
  auto index = static_cast<std::size_t>(keyword);
  // Returns an empty view for any value outside the table instead of reading past it.
  return index < kKeywordTexts.size() ? kKeywordTexts[index] : std::string_view{};
}

Keyword lookup_keyword(std::string_view word) noexcept {
  // The keywords run from 2 bytes ("AS") to 17 bytes ("CURRENT_TIMESTAMP"), so other lengths
  // cannot match. The upper bound also keeps the copy into `upper` in bounds.
  if (word.size() < 2 || word.size() > 17) return Keyword::None;
  char upper[17];
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    // Only ASCII a-z is upper-cased; any other byte is copied as is, so a word with non-ASCII
    // letters never matches.
    upper[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  }
  std::size_t slot = KeywordHash::hash(upper, word.size()) & (KeywordHash::kSlots - 1);
  // Probes from the home slot until an empty slot, comparing lengths before bytes.
  while (kKeywordHash.slots[slot] != 0) {
    std::string_view candidate = kKeywordTexts[kKeywordHash.slots[slot]];
    if (candidate.size() == word.size() && std::memcmp(candidate.data(), upper, word.size()) == 0)
      return static_cast<Keyword>(kKeywordHash.slots[slot]);
    slot = (slot + 1) & (KeywordHash::kSlots - 1);
  }
  return Keyword::None;
}

bool keyword_falls_back_to_name(Keyword keyword) noexcept {
  // No range check: the caller must pass a value below Count_. None is not in the list, so it
  // yields false.
  return kFallback.flags[static_cast<std::size_t>(keyword)];
}

namespace {

// Length of the token at `z` (which holds `n` bytes), its kind, and whether it is illegal.
struct Scan {
  std::size_t length = 0;
  // The default kind is Whitespace, so the blank and comment cases only need to set the length.
  TokenKind kind = TokenKind::Whitespace;
  QuoteStyle quote = QuoteStyle::None;
  bool illegal = false;
  bool needs_unescape = false;
  const char* why = nullptr;
};

// Expects n >= 1 because z[0] is read directly. at() returns 0 past the end, and 0 matches no
// character tested here, so lookahead never reads beyond n.
Scan scan_token(const unsigned char* z, std::size_t n) {
  auto at = [&](std::size_t i) -> unsigned char { return i < n ? z[i] : 0; };
  Scan s;
  unsigned char c = z[0];
  auto single = [&](TokenKind kind) {
    s.length = 1;
    s.kind = kind;
    return s;
  };
  switch (c) {
    case ' ': case '\t': case '\n': case '\f': case '\r': {
      std::size_t i = 1;
      while (i < n && is_space(z[i])) ++i;
      s.length = i;
      return s;
    }
    case '-':
      if (at(1) == '-') {
        // A line comment stops before the newline; the newline then begins the next whitespace
        // token.
        std::size_t i = 2;
        while (i < n && z[i] != '\n') ++i;
        s.length = i;
        return s;
      }
      if (at(1) == '>') {
        // The longest match wins: "->>" is 3 bytes, "->" is 2.
        s.kind = at(2) == '>' ? TokenKind::DoubleArrow : TokenKind::Arrow;
        s.length = at(2) == '>' ? 3 : 2;
        return s;
      }
      return single(TokenKind::Minus);
    case '(': return single(TokenKind::LeftParen);
    case ')': return single(TokenKind::RightParen);
    case ';': return single(TokenKind::Semicolon);
    case '+': return single(TokenKind::Plus);
    case '*': return single(TokenKind::Star);
    case '%': return single(TokenKind::Percent);
    case ',': return single(TokenKind::Comma);
    case '&': return single(TokenKind::Ampersand);
    case '~': return single(TokenKind::Tilde);
    case '/':
      if (at(1) == '*') {
        // An unterminated comment runs to the end of the text; that is accepted.
        std::size_t i = 2;
        while (i < n && !(z[i] == '*' && at(i + 1) == '/')) ++i;
        s.length = i < n ? i + 2 : n;
        return s;
      }
      return single(TokenKind::Slash);
    case '=':
      s.kind = at(1) == '=' ? TokenKind::EqualEqual : TokenKind::Equal;
      s.length = at(1) == '=' ? 2 : 1;
      return s;
    case '<':
      if (at(1) == '=') { s.kind = TokenKind::LessEqual; s.length = 2; }
      else if (at(1) == '>') { s.kind = TokenKind::LessGreater; s.length = 2; }
      else if (at(1) == '<') { s.kind = TokenKind::ShiftLeft; s.length = 2; }
      else { s.kind = TokenKind::Less; s.length = 1; }
      return s;
    case '>':
      if (at(1) == '=') { s.kind = TokenKind::GreaterEqual; s.length = 2; }
      else if (at(1) == '>') { s.kind = TokenKind::ShiftRight; s.length = 2; }
      else { s.kind = TokenKind::Greater; s.length = 1; }
      return s;
    case '!':
      if (at(1) == '=') { s.kind = TokenKind::NotEqual; s.length = 2; return s; }
      // A '!' not followed by '=' starts no token.
      s.length = 1;
      s.illegal = true;
      s.why = "unexpected character";
      return s;
    case '|':
      if (at(1) == '|') { s.kind = TokenKind::Concat; s.length = 2; return s; }
      return single(TokenKind::Pipe);
    case '\'': case '"': case '`': {
      unsigned char delim = c;
      std::size_t i = 1;
      for (;;) {
        if (i >= n) {
          s.length = n;
          s.illegal = true;
          s.why = delim == '\'' ? "unterminated string" : "unterminated quoted identifier";
          return s;
        }
        if (z[i] == delim) {
          // A doubled delimiter stands for one literal delimiter. For 'it''s', the pair at offsets
          // 3-4 is skipped and the quote at 6 closes the string, giving length 7 and
          // needs_unescape set.
          if (at(i + 1) == delim) {
            s.needs_unescape = true;
            i += 2;
            continue;
          }
          break;
        }
        ++i;
      }
      s.length = i + 1;
      if (delim == '\'') {
        s.kind = TokenKind::String;
        s.quote = QuoteStyle::Single;
      } else {
        s.kind = TokenKind::QuotedIdentifier;
        s.quote = delim == '"' ? QuoteStyle::Double : QuoteStyle::Backtick;
      }
      return s;
    }
    case '[': {
      std::size_t i = 1;
      while (i < n && z[i] != ']') ++i;
      if (i >= n) {
        s.length = n;
        s.illegal = true;
        s.why = "unterminated bracketed identifier";
        return s;
      }
      s.length = i + 1;
      s.kind = TokenKind::QuotedIdentifier;
      s.quote = QuoteStyle::Bracket;
      return s;
    }
    case '?': {
      std::size_t i = 1;
      while (i < n && is_digit(z[i])) ++i;
      s.length = i;
      s.kind = TokenKind::Placeholder;
      return s;
    }
    case '$': case '@': case ':': case '#': {
      std::size_t i = 1;
      int name_chars = 0;
      s.kind = TokenKind::Placeholder;
      for (; i < n; ++i) {
        unsigned char ch = z[i];
        if (is_id_char(ch)) {
          ++name_chars;
        } else if (ch == '(' && name_chars > 0) {
          do {
            ++i;
          } while (i < n && !is_space(z[i]) && z[i] != ')');
          if (i < n && z[i] == ')') {
            ++i;
          } else {
            s.illegal = true;
            s.why = "malformed variable";
          }
          break;
        } else if (ch == ':' && at(i + 1) == ':') {
          ++i;
        } else {
          break;
        }
      }
      // A sigil with no name characters, such as a lone '@' or ':', is illegal.
      if (name_chars == 0) {
        s.illegal = true;
        s.why = "malformed variable";
      }
      s.length = i;
      return s;
    }
    default:
      break;
  }
  if (is_digit(c) || (c == '.' && is_digit(at(1)))) {
    s.kind = TokenKind::Number;
    // Hex needs at least one hex digit after "0x". Otherwise "0x" falls to the decimal path and
    // the 'x' makes it a malformed number.
    if (c == '0' && (at(1) == 'x' || at(1) == 'X') && is_xdigit(at(2))) {
      std::size_t i = 3;
      while (i < n && is_xdigit(z[i])) ++i;
      s.length = i;
      return s;
    }
    std::size_t i = 0;
    while (i < n && is_digit(z[i])) ++i;
    if (at(i) == '.') {
      ++i;
      while (i < n && is_digit(z[i])) ++i;
    }
    // The exponent is taken only when a digit follows, with an optional sign: "1.5e+3" has length
    // 6. In "1e" the 'e' is left over and is caught below.
    if ((at(i) == 'e' || at(i) == 'E') &&
        (is_digit(at(i + 1)) || ((at(i + 1) == '+' || at(i + 1) == '-') && is_digit(at(i + 2))))) {
      i += 2;
      while (i < n && is_digit(z[i])) ++i;
    }
    // Name characters glued to a number, as in "12abc", make the whole run illegal.
    while (i < n && is_id_char(z[i])) {
      s.illegal = true;
      s.why = "malformed number";
      ++i;
    }
    s.length = i;
    return s;
  }
  if (c == '.') return single(TokenKind::Dot);
  if ((c == 'x' || c == 'X') && at(1) == '\'') {
    std::size_t i = 2;
    while (i < n && is_xdigit(z[i])) ++i;
    s.kind = TokenKind::Blob;
    // i is 2 plus the digit count, so an odd i means an odd number of hex digits. For example,
    // x'AB' passes with length 5, while x'ABC' or a non-hex byte before the quote is illegal.
    if (at(i) != '\'' || (i % 2) != 0) {
      s.illegal = true;
      s.why = "malformed blob literal";
      while (i < n && z[i] != '\'') ++i;
    }
    if (i < n) ++i;
    s.length = i;
    return s;
  }
  // Bytes of 0x80 and above start and continue words, so UTF-8 names come out as Word tokens.
  if (is_id_start(c)) {
    std::size_t i = 1;
    while (i < n && is_id_char(z[i])) ++i;
    s.length = i;
    s.kind = TokenKind::Word;
    return s;
  }
  // Any other byte, such as a control character or '^', starts no token.
  s.length = 1;
  s.illegal = true;
  s.why = "unexpected character";
  return s;
}

}  // namespace

// Appends to `tokens` without clearing it. Scanning stops at the first illegal token, so the
// earlier tokens stay appended.
bool tokenize(std::string_view text, std::vector<Token>& tokens, TokenizeError& error) {
  const auto* z = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t pos = 0;
  std::uint32_t line = 1;
  std::uint32_t column = 1;
  while (pos < n) {
    Scan s = scan_token(z + pos, n - pos);
    if (s.illegal) {
      error.message = s.why != nullptr ? s.why : "unrecognized token";
      // The error points at the start of the bad token, for example the opening quote of an
      // unterminated string.
      error.offset = static_cast<std::uint32_t>(pos);
      error.line = line;
      error.column = column;
      return false;
    }
    Token& t = tokens.emplace_back();
    t.kind = s.kind;
    t.quote = s.quote;
    t.needs_unescape = s.needs_unescape;
    t.begin = static_cast<std::uint32_t>(pos);
    t.end = static_cast<std::uint32_t>(pos + s.length);
    t.line = line;
    t.column = column;
    // Only bare words get a keyword; quoted identifiers keep None even when their text spells one.
    if (s.kind == TokenKind::Word) t.keyword = lookup_keyword(text.substr(pos, s.length));
    // Advance the position over the token's characters (continuation bytes do not count).
    for (std::size_t i = pos; i < pos + s.length; ++i) {
      unsigned char ch = z[i];
      if (ch == '\n') {
        ++line;
        column = 1;
      } else if ((ch & 0xC0) != 0x80) {
        ++column;
      }
    }
    // Holds the position just after the token: "ab" starting at column 1 ends at column 3.
    t.end_line = line;
    t.end_column = column;
    pos += s.length;
  }
  return true;
}

}  // namespace velkoro::platform::sql
