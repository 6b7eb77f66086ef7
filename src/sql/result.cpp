/*
 * Builds result sets in which every row has one value per column, reports mismatches and limit
 * breaches as EngineErrors, and measures a value's logical size for the read limits.
 * build_result_set scans the rows in order and returns the first mismatch as a
 * ResultSetShapeError, which shape_error can attach as the source of an EngineError.
 */
#include "sql/result.h"

#include <memory>
#include <string>
#include <utility>

#include "common/format.h"

namespace velkoro::sql {

std::string ResultSetShapeError::text() const {
  // Arguments follow the message's order: row index, values found, columns expected.
  return strformat("row {} has {} values but the result set has {} columns", row_index_, actual_,
                   expected_);
}

EngineError shape_error(ErrorKind kind, std::string_view message, ResultSetShapeError failure) {
  return EngineError(kind, std::string(message), std::make_unique<ResultSetShapeError>(failure));
}

ResultColumn new_result_column(std::string_view name) {
  return ResultColumn{std::string(name), ColumnType::Unknown};
}

std::expected<ResultSet, ResultSetShapeError> build_result_set(std::vector<ResultColumn> columns,
                                                               std::vector<Row> rows) {
  const std::size_t width = columns.size();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The index is 0-based and only the first bad row is reported; no rows at all always succeeds.
    if (rows[i].size() != width) {
      return std::unexpected(ResultSetShapeError(i, rows[i].size(), width));
    }
  }
  return ResultSet{std::move(columns), std::move(rows)};
}

EngineError row_limit_exceeded() {
  return EngineError(ErrorKind::LimitExceeded, "query result exceeds the configured row limit");
}

EngineError byte_limit_exceeded() {
  return EngineError(ErrorKind::LimitExceeded, "query result exceeds the configured logical byte limit");
}

// For example, Text "abc" measures 9 + 3 = 12, an Int64 measures 17 and a Null measures 9.
std::uint64_t logical_value_size(const SqlValue& value) noexcept {
  using Tag = SqlValue::Tag;
  switch (value.tag()) {
    case Tag::Null: return kValueBaseBytes;
    case Tag::Boolean:
    case Tag::Int64:
    case Tag::UInt64:
    case Tag::Float64: return kValueBaseBytes + 8;
    case Tag::Decimal: return kValueBaseBytes + value.as_decimal().size();
    case Tag::Text: return kValueBaseBytes + value.as_text().size();
    case Tag::NonUtf8Text: return kValueBaseBytes + value.as_non_utf8_text().size();
    case Tag::Binary: return kValueBaseBytes + value.as_binary().size();
  }
  // Reached only for a tag outside the listed enumerators, which is measured like a Null.
  return kValueBaseBytes;
}

}  // namespace velkoro::sql
