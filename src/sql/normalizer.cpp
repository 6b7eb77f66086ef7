#include "sql/normalizer.h"

#include <algorithm>
#include <string_view>
#include <tuple>
#include <utility>

#include "common/format.h"
#include "platform/sql_token.h"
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

EngineError invalid_placeholder_error(std::size_t statement_index, std::size_t placeholder_index) {
  return new_engine_error(
      ErrorKind::InvalidQuery,
      strformat("statement {} placeholder {} is not valid SQLite positional parameter syntax",
                statement_index + 1, placeholder_index + 1));
}

EngineError named_placeholder_error(std::size_t statement_index, std::size_t placeholder_index) {
  return new_engine_error(
      ErrorKind::Unsupported,
      strformat("statement {} placeholder {} uses a named SQLite parameter; only positional "
                "parameters are supported",
                statement_index + 1, placeholder_index + 1));
}

// The number a placeholder text gives, following SQLite: "?" takes the next number after the
// highest so far, "?N" takes N.
Result<std::uint64_t> placeholder_number(std::string_view text, std::uint64_t highest,
                                         std::size_t statement_index,
                                         std::size_t placeholder_index) {
  if (text == "?") {
    if (highest >= kMaxParameterNumber) return fail(parameter_limit_error(statement_index, placeholder_index));
    return highest + 1;
  }
  if (text.size() > 1 && text[0] == '?') {
    std::uint64_t value = 0;
    for (std::size_t i = 1; i < text.size(); ++i) {
      char c = text[i];
      if (c < '0' || c > '9') return fail(invalid_placeholder_error(statement_index, placeholder_index));
    }
    // Read digit by digit and stop as soon as the value passes the limit, so that a digit string
    // of any length is safe.
    for (std::size_t i = 1; i < text.size(); ++i) {
      value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
      if (value > kMaxParameterNumber)
        return fail(parameter_limit_error(statement_index, placeholder_index));
    }
    if (value == 0) return fail(invalid_placeholder_error(statement_index, placeholder_index));
    return value;
  }
  if (!text.empty() && (text[0] == '$' || text[0] == ':' || text[0] == '@'))
    return fail(named_placeholder_error(statement_index, placeholder_index));
  return fail(invalid_placeholder_error(statement_index, placeholder_index));
}

// One end of a placeholder: the byte offset the parser recorded and the line and column it gave.
struct Mark {
  std::size_t offset;
  Position position;
};

// Checks, in one pass over `text`, that each mark's line and column is the position of its byte
// offset. Positions follow the parser's counting: a line feed starts a new line at column 1, any
// other character (a carriage return too) moves one column on, and the bytes of one UTF-8
// character share one column. `marks` must be sorted by offset.
bool positions_match(std::string_view text, const std::vector<Mark>& marks) {
  Position here{1, 1};
  std::size_t i = 0;
  for (const Mark& mark : marks) {
    if (mark.offset > text.size()) return false;
    for (; i < mark.offset; ++i) {
      unsigned char byte = static_cast<unsigned char>(text[i]);
      if (byte == '\n') {
        ++here.line;
        here.column = 1;
      } else if ((byte & 0xC0) != 0x80) {
        ++here.column;
      }
    }
    if (mark.position != here) return false;
  }
  return true;
}

// The number of placeholder tokens in the text of one statement, counted by the tokenizer
// independently of any tree walk; nothing when the text does not tokenize.
std::optional<std::size_t> count_placeholder_tokens(std::string_view text) {
  // Every placeholder token begins with one of these bytes; most statements hold none of them
  // outside placeholders, and a text without any needs no tokenizing.
  if (text.find_first_of("?:@$#") == std::string_view::npos) return 0;
  std::vector<platform::sql::Token> tokens;
  platform::sql::TokenizeError error;
  if (!platform::sql::tokenize(text, tokens, error)) return std::nullopt;
  std::size_t count = 0;
  for (const platform::sql::Token& token : tokens)
    if (token.kind == platform::sql::TokenKind::Placeholder) ++count;
  return count;
}

// A placeholder of the batch with its statement and position within the statement.
struct NumberedPlaceholder {
  const PlaceholderOccurrence* occurrence;
  std::uint64_t number;
};

// Writes `text` with every placeholder replaced by "?" and its number. `placeholders` is sorted by
// span over the whole batch.
Result<std::string> build_retained_sql(std::string_view text,
                                       const std::vector<NumberedPlaceholder>& placeholders) {
  if (placeholders.empty()) return std::string(text);
  // The parser gives each placeholder both its line and column positions and its byte offsets;
  // the copy uses the offsets, and only after the text has confirmed that they name the same
  // places. (With malformed UTF-8 after a placeholder several offsets share one position, so a
  // position alone cannot say where the placeholder ends.)
  std::vector<Mark> marks;
  marks.reserve(placeholders.size() * 2);
  for (const NumberedPlaceholder& p : placeholders) {
    const SourceSpan& span = p.occurrence->span;
    Position start = span_start(span);
    Position end = span_end(span);
    if (start.line == 0 || start.column == 0 || end.line == 0 || end.column == 0 || !(start < end))
      return fail(placeholder_metadata_mismatch());
    marks.push_back(Mark{span.begin_offset, start});
    marks.push_back(Mark{span.end_offset, end});
  }
  auto by_offset = [](const Mark& a, const Mark& b) { return a.offset < b.offset; };
  if (!std::is_sorted(marks.begin(), marks.end(), by_offset)) std::sort(marks.begin(), marks.end(), by_offset);
  if (!positions_match(text, marks)) return fail(placeholder_metadata_mismatch());

  std::string out;
  out.reserve(text.size() + placeholders.size() * 2);
  std::size_t copied = 0;
  for (const NumberedPlaceholder& p : placeholders) {
    std::size_t begin = p.occurrence->span.begin_offset;
    std::size_t end = p.occurrence->span.end_offset;
    if (begin < copied || end <= begin || end > text.size() ||
        text.substr(begin, end - begin) != p.occurrence->text)
      return fail(placeholder_metadata_mismatch());
    out.append(text.substr(copied, begin - copied));
    out.push_back('?');
    out.append(std::to_string(p.number));
    copied = end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace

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
  // A placeholder that the subset walk did not reach would keep its bare "?" in the shard text
  // and be numbered there by SQLite differently from here, so the occurrences of each statement
  // must account for every placeholder the parser saw in it.
  for (std::size_t s = 0; s < statement_count; ++s) {
    std::string_view text =
        platform::sql::statement_text(checked.parsed.sql, checked.parsed.statements[s]);
    auto tokens = count_placeholder_tokens(text);
    if (!tokens || *tokens != checked.placeholders[s].size())
      return fail(placeholder_metadata_mismatch());
  }

  NormalizedSql out;
  out.statement_parameters.resize(statement_count);
  out.placeholder_slots.resize(statement_count);
  std::size_t total = 0;
  for (auto& list : checked.placeholders) {
    // The walk meets most placeholders in text order already.
    auto by_span = [](const PlaceholderOccurrence& a, const PlaceholderOccurrence& b) {
      return span_less(a.span, b.span);
    };
    if (!std::is_sorted(list.begin(), list.end(), by_span)) std::sort(list.begin(), list.end(), by_span);
    total += list.size();
  }

  std::vector<NumberedPlaceholder> all;
  all.reserve(total);
  for (std::size_t s = 0; s < statement_count; ++s) {
    const auto& list = checked.placeholders[s];
    StatementParameters& parameters = out.statement_parameters[s];
    std::vector<PlaceholderSlot>& slots = out.placeholder_slots[s];
    parameters.numbers.reserve(list.size());
    slots.reserve(list.size());
    std::uint64_t highest = 0;
    for (std::size_t p = 0; p < list.size(); ++p) {
      const PlaceholderOccurrence& occurrence = list[p];
      auto number = placeholder_number(occurrence.text, highest, s, p);
      if (!number) return fail(std::move(number.error()));
      highest = std::max(highest, *number);
      parameters.numbers.push_back(*number);
      slots.push_back(PlaceholderSlot{occurrence.span.start_line, occurrence.span.start_column,
                                      occurrence.span.end_line, occurrence.span.end_column,
                                      *number});
      all.push_back(NumberedPlaceholder{&occurrence, *number});
    }
    parameters.parameter_count = highest;
  }

  // Statements stand in text order, so the per-statement orders usually make a batch order
  // already; sorting again costs nothing then and keeps the copy honest otherwise.
  auto by_span = [](const NumberedPlaceholder& a, const NumberedPlaceholder& b) {
    return span_less(a.occurrence->span, b.occurrence->span);
  };
  if (!std::is_sorted(all.begin(), all.end(), by_span)) std::sort(all.begin(), all.end(), by_span);
  auto retained = build_retained_sql(checked.parsed.sql, all);
  if (!retained) return fail(std::move(retained.error()));

  out.retained_sql = std::move(*retained);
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
