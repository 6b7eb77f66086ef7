// Placeholder numbering: every placeholder of an accepted batch gets its parameter number by
// SQLite's own rule, and the text that the shards run is written with every placeholder spelled
// "?N". Only positional placeholders ("?" and "?NNN") are accepted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/sql/sql_ast.h"
#include "sql/parse.h"

namespace velkoro::sql {

// Where a syntax element stands in the source text, as the parser reports it: 1-based lines and
// columns (columns count characters), the end being the position just after the element. Spans
// are ordered by start line, start column, end line, end column; the byte offsets the parser also
// records take no part in comparisons.
using SourceSpan = platform::sql::SourceSpan;

// Orders spans lexicographically by their four positions.
inline bool span_less(const SourceSpan& a, const SourceSpan& b) noexcept {
  if (a.start_line != b.start_line) return a.start_line < b.start_line;
  if (a.start_column != b.start_column) return a.start_column < b.start_column;
  if (a.end_line != b.end_line) return a.end_line < b.end_line;
  return a.end_column < b.end_column;
}

// True when the four positions of the spans are equal.
inline bool span_equal(const SourceSpan& a, const SourceSpan& b) noexcept {
  return a.start_line == b.start_line && a.start_column == b.start_column &&
         a.end_line == b.end_line && a.end_column == b.end_column;
}

// One placeholder met by the subset check: its text exactly as written ("?", "?7", ":name") and
// where it stands.
struct PlaceholderOccurrence {
  std::string text;
  SourceSpan span;
};

// The span of one placeholder and the parameter number given to it.
struct PlaceholderSlot {
  std::uint64_t start_line = 0;
  std::uint64_t start_column = 0;
  std::uint64_t end_line = 0;
  std::uint64_t end_column = 0;
  std::uint64_t number = 0;
};

// The parameters of one statement.
struct StatementParameters {
  // The parameter number of each placeholder, in text order.
  std::vector<std::uint64_t> numbers;
  // The number of values that must be bound: the highest placeholder number, 0 without any.
  std::uint64_t parameter_count = 0;
};

// A checked batch with numbered placeholders. Every per-statement list has one entry per
// statement of `parsed`, in statement order.
struct NormalizedSql {
  ParsedSql parsed;
  std::vector<std::vector<PlaceholderOccurrence>> placeholders;
  // The text with every placeholder written as "?" and its number; every other byte as given.
  std::string retained_sql;
  std::vector<StatementParameters> statement_parameters;
  // Per statement, the slots sorted by span.
  std::vector<std::vector<PlaceholderSlot>> placeholder_slots;
};

struct CheckedSql;

// The highest parameter number a statement may use (SQLite's variable limit less one, so that
// "?" after the highest number still fits the shard's connection).
inline constexpr std::uint64_t kMaxParameterNumber = 32766;

// Numbers the placeholders of every statement of `checked` and builds the retained text. Fails
// with LimitExceeded past parameter 32766, Unsupported for a named placeholder, InvalidQuery for
// a malformed one, and Internal when the placeholder metadata does not describe the text.
Result<NormalizedSql> normalize_statements(CheckedSql checked);

// The number of the placeholder of statement `statement_index` whose span equals `span` in all
// four positions; nothing when there is no such statement or placeholder.
std::optional<std::uint64_t> placeholder_ordinal(
    const std::vector<std::vector<PlaceholderSlot>>& slots, std::size_t statement_index,
    const SourceSpan& span);

// LimitExceeded "statement {s} placeholder {p} exceeds the normalized SQL parameter limit of
// 32766" for the 0-based statement and placeholder positions.
EngineError parameter_limit_error(std::size_t statement_index, std::size_t placeholder_index);

// Unsupported "statement {s} placeholder {p} uses a named {dialect} parameter; only positional
// parameters are supported" for the 0-based statement and placeholder positions.
EngineError named_placeholder_error(SqlDialect dialect, std::size_t statement_index, std::size_t placeholder_index);

// Internal "placeholder metadata does not match the retained SQL text".
EngineError placeholder_metadata_mismatch();

}  // namespace velkoro::sql
