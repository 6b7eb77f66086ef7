#include "sql/normalizer.h"

#include <algorithm>
#include <string_view>
#include <tuple>
#include <utility>

#include "common/format.h"
#include "sql/subset.h"

namespace velkoro::sql {

namespace {

// A line and column of the source text.
struct Position {
  std::uint64_t line = 0;
  std::uint64_t column = 0;
  bool operator==(const Position&) const = default;
  auto operator<=>(const Position&) const = default;
};

Position span_start(const SourceSpan& span) { return {span.start_line, span.start_column}; }
Position span_end(const SourceSpan& span) { return {span.end_line, span.end_column}; }

// Where a placeholder stands, for the messages that name it.
struct PlaceholderPlace {
  SqlDialect dialect;
  std::size_t statement_index;
  std::size_t placeholder_index;
};

EngineError invalid_placeholder_error(const PlaceholderPlace& place) {
  return new_engine_error(
      ErrorKind::InvalidQuery,
      strformat("statement {} placeholder {} is not valid {} positional parameter syntax",
                place.statement_index + 1, place.placeholder_index + 1, dialect_name(place.dialect)));
}

// The number a placeholder text gives, following SQLite: "?" takes the next number after the
// highest so far, "?N" takes N.
Result<std::uint64_t> placeholder_number(std::string_view text, std::uint64_t highest,
                                         const PlaceholderPlace& place) {
  const std::size_t statement_index = place.statement_index;
  const std::size_t placeholder_index = place.placeholder_index;
  if (text == "?") {
    if (highest >= kMaxParameterNumber) return fail(parameter_limit_error(statement_index, placeholder_index));
    return highest + 1;
  }
  if (text.size() > 1 && text[0] == '?') {
    std::uint64_t value = 0;
    for (std::size_t i = 1; i < text.size(); ++i) {
      char c = text[i];
      if (c < '0' || c > '9') return fail(invalid_placeholder_error(place));
    }
    // Read digit by digit and stop as soon as the value passes the limit, so that a digit string
    // of any length is safe.
    for (std::size_t i = 1; i < text.size(); ++i) {
      value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
      if (value > kMaxParameterNumber)
        return fail(parameter_limit_error(statement_index, placeholder_index));
    }
    if (value == 0) return fail(invalid_placeholder_error(place));
    return value;
  }
  if (!text.empty() && (text[0] == '$' || text[0] == ':' || text[0] == '@'))
    return fail(named_placeholder_error(place.dialect, place.statement_index, place.placeholder_index));
  return fail(invalid_placeholder_error(place));
}

bool is_id_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || c >= 0x80;
}

// The number of placeholder tokens in the text of one statement, found by a scan of its own that
// follows the tokenizer's rules only as far as they decide where a placeholder can start: strings,
// quoted identifiers and comments hide what they contain, words and numbers are runs of name
// characters (so a "$" inside a name starts nothing), and "?", "$", "@", ":" and "#" outside them
// each start one placeholder. Independent of the parser's tree, it cross-checks the subset walk.
// Returns nothing for a text that cannot have tokenized (an unterminated literal).
std::optional<std::size_t> count_placeholder_tokens(std::string_view text) {
  std::size_t count = 0;
  const std::size_t n = text.size();
  std::size_t i = 0;
  // Skips a quoted literal or identifier opened at `i` and closed by `close`; a doubled `close`
  // stands for itself unless the quotes are brackets.
  auto skip_quoted = [&](char close, bool doubling) {
    for (++i; i < n; ++i) {
      if (text[i] != close) continue;
      if (doubling && i + 1 < n && text[i + 1] == close) {
        ++i;
        continue;
      }
      ++i;
      return true;
    }
    return false;
  };
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\'':
      case '"':
      case '`':
        if (!skip_quoted(static_cast<char>(c), true)) return std::nullopt;
        break;
      case '[':
        if (!skip_quoted(']', false)) return std::nullopt;
        break;
      case '-':
        if (i + 1 < n && text[i + 1] == '-') {
          std::size_t line_end = text.find('\n', i);
          i = line_end == std::string_view::npos ? n : line_end;
        } else {
          ++i;
        }
        break;
      case '/':
        if (i + 1 < n && text[i + 1] == '*') {
          std::size_t close = text.find("*/", i + 2);
          i = close == std::string_view::npos ? n : close + 2;
        } else {
          ++i;
        }
        break;
      case '?':
        ++count;
        for (++i; i < n && text[i] >= '0' && text[i] <= '9'; ++i) {
        }
        break;
      case '$':
      case '@':
      case ':':
      case '#': {
        // A named placeholder: name characters, with "::" separators and one "(...)" suffix.
        ++count;
        std::size_t name = 0;
        for (++i; i < n;) {
          unsigned char d = static_cast<unsigned char>(text[i]);
          if (is_id_char(d)) {
            ++name;
            ++i;
          } else if (d == '(' && name > 0) {
            for (++i; i < n && text[i] != ')' && text[i] != ' ' && text[i] != '\t' && text[i] != '\n' &&
                      text[i] != '\f' && text[i] != '\r';
                 ++i) {
            }
            if (i < n && text[i] == ')') ++i;
            break;
          } else if (d == ':' && i + 1 < n && text[i + 1] == ':') {
            i += 2;
          } else {
            break;
          }
        }
        break;
      }
      default:
        if (is_id_char(c)) {
          for (++i; i < n && is_id_char(static_cast<unsigned char>(text[i])); ++i) {
          }
        } else {
          ++i;
        }
        break;
    }
  }
  return count;
}

// Walks a text once, front to back, keeping the line and column of the current byte offset the
// way the parser counts them: a line feed starts a new line at column 1, any other character
// (a carriage return too) moves one column on, and the bytes of one UTF-8 character share one
// column.
class PositionCursor {
 public:
  explicit PositionCursor(std::string_view text) : text_(text) {}

  // Moves to `offset` (not before the current one, not past the end) and tells whether its
  // position is `expected`.
  bool reaches(std::size_t offset, Position expected) {
    if (offset < offset_ || offset > text_.size()) return false;
    for (; offset_ < offset; ++offset_) {
      unsigned char byte = static_cast<unsigned char>(text_[offset_]);
      if (byte == '\n') {
        ++here_.line;
        here_.column = 1;
      } else if ((byte & 0xC0) != 0x80) {
        ++here_.column;
      }
    }
    return here_ == expected;
  }

 private:
  std::string_view text_;
  std::size_t offset_ = 0;
  Position here_{1, 1};
};

void append_number(std::string& out, std::uint64_t number) {
  char digits[20];
  int length = 0;
  do {
    digits[length++] = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number != 0);
  while (length > 0) out.push_back(digits[--length]);
}

// Writes `text` with every placeholder replaced by "?" and its number. The placeholders of all
// statements, taken statement by statement in slot order, must stand in text order without
// overlapping. The parser gives each placeholder both its line and column positions and its byte
// offsets; the copy cuts at the offsets, and only where the text confirms that they name the same
// places as the positions (with malformed UTF-8 after a placeholder several offsets share one
// position, so positions alone cannot say where a placeholder ends).
Result<std::string> build_retained_sql(std::string_view text,
                                       const std::vector<std::vector<PlaceholderOccurrence>>& lists,
                                       const std::vector<std::vector<PlaceholderSlot>>& slots) {
  std::string out;
  out.reserve(text.size() + 8);
  PositionCursor cursor(text);
  std::size_t copied = 0;
  for (std::size_t s = 0; s < lists.size(); ++s) {
    for (std::size_t p = 0; p < lists[s].size(); ++p) {
      const PlaceholderOccurrence& occurrence = lists[s][p];
      const SourceSpan& span = occurrence.span;
      Position start = span_start(span);
      Position end = span_end(span);
      std::size_t begin_offset = span.begin_offset;
      std::size_t end_offset = span.end_offset;
      if (start.line == 0 || start.column == 0 || end.line == 0 || end.column == 0 || !(start < end) ||
          begin_offset < copied || end_offset <= begin_offset || !cursor.reaches(begin_offset, start) ||
          !cursor.reaches(end_offset, end) ||
          text.substr(begin_offset, end_offset - begin_offset) != occurrence.text)
        return fail(placeholder_metadata_mismatch());
      out.append(text.substr(copied, begin_offset - copied));
      out.push_back('?');
      append_number(out, slots[s][p].number);
      copied = end_offset;
    }
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace

EngineError named_placeholder_error(SqlDialect dialect, std::size_t statement_index, std::size_t placeholder_index) {
  return new_engine_error(ErrorKind::Unsupported,
                          strformat("statement {} placeholder {} uses a named {} parameter; only positional "
                                    "parameters are supported",
                                    statement_index + 1, placeholder_index + 1, dialect_name(dialect)));
}

EngineError parameter_limit_error(std::size_t statement_index, std::size_t placeholder_index) {
  return new_engine_error(
      ErrorKind::LimitExceeded,
      strformat("statement {} placeholder {} exceeds the normalized SQL parameter limit of {}",
                statement_index + 1, placeholder_index + 1, kMaxParameterNumber));
}

EngineError placeholder_metadata_mismatch() {
  return new_engine_error(ErrorKind::Internal,
                          "placeholder metadata does not match the retained SQL text");
}

Result<NormalizedSql> normalize_statements(CheckedSql checked) {
  const std::size_t statement_count = checked.parsed.statements.size();
  if (checked.placeholders.size() != statement_count) return fail(placeholder_metadata_mismatch());

  NormalizedSql out;
  out.statement_parameters.resize(statement_count);
  out.placeholder_slots.resize(statement_count);
  for (std::size_t s = 0; s < statement_count; ++s) {
    std::vector<PlaceholderOccurrence>& list = checked.placeholders[s];
    // The walk meets most placeholders in text order already.
    auto by_span = [](const PlaceholderOccurrence& a, const PlaceholderOccurrence& b) {
      return span_less(a.span, b.span);
    };
    if (!std::is_sorted(list.begin(), list.end(), by_span)) std::sort(list.begin(), list.end(), by_span);

    StatementParameters& parameters = out.statement_parameters[s];
    std::vector<PlaceholderSlot>& slots = out.placeholder_slots[s];
    parameters.numbers.reserve(list.size());
    slots.reserve(list.size());
    std::uint64_t highest = 0;
    for (std::size_t p = 0; p < list.size(); ++p) {
      const PlaceholderOccurrence& occurrence = list[p];
      auto number = VK_TRY(placeholder_number(occurrence.text, highest, {checked.parsed.dialect, s, p}));
      highest = std::max(highest, number);
      parameters.numbers.push_back(number);
      slots.push_back(PlaceholderSlot{occurrence.span.start_line, occurrence.span.start_column,
                                      occurrence.span.end_line, occurrence.span.end_column,
                                      number});
    }
    parameters.parameter_count = highest;

    // A placeholder that the subset walk did not report would keep its bare "?" in the shard
    // text and be numbered there by SQLite differently from here, so the occurrences must
    // account for every placeholder in the statement's text.
    std::string_view text =
        platform::sql::statement_text(checked.parsed.sql, checked.parsed.statements[s]);
    auto tokens = count_placeholder_tokens(text);
    if (!tokens || *tokens != list.size()) return fail(placeholder_metadata_mismatch());
  }

  auto retained = VK_TRY(build_retained_sql(checked.parsed.sql, checked.placeholders, out.placeholder_slots));
  out.retained_sql = std::move(retained);
  out.parsed = std::move(checked.parsed);
  out.placeholders = std::move(checked.placeholders);
  return out;
}

std::optional<std::uint64_t> placeholder_ordinal(
    const std::vector<std::vector<PlaceholderSlot>>& slots, std::size_t statement_index,
    const SourceSpan& span) {
  if (statement_index >= slots.size()) return std::nullopt;
  const std::vector<PlaceholderSlot>& list = slots[statement_index];
  auto key = [](const PlaceholderSlot& slot) {
    return std::tuple(slot.start_line, slot.start_column, slot.end_line, slot.end_column);
  };
  auto wanted = std::tuple(span.start_line, span.start_column, span.end_line, span.end_column);
  auto it = std::lower_bound(list.begin(), list.end(), wanted,
                             [&](const PlaceholderSlot& slot, const auto& value) { return key(slot) < value; });
  if (it == list.end() || key(*it) != wanted) return std::nullopt;
  return it->number;
}

}  // namespace velkoro::sql
