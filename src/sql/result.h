// Result sets and their logical size: the construction that checks every row's width, and the
// byte accounting that the row and byte limits of a read are measured in.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/types.h"

namespace velkoro::sql {

// Logical sizes, in bytes: the result itself, each column (plus its name's length), each row,
// and each value (plus its payload: 8 for a number, the byte length of a text or blob).
inline constexpr std::uint64_t kResultBaseBytes = 16;
inline constexpr std::uint64_t kColumnBaseBytes = 1 + 8;
inline constexpr std::uint64_t kRowBytes = 8;
inline constexpr std::uint64_t kValueBaseBytes = 9;

// A decoded row whose value count differs from the result set's column count.
class ResultSetShapeError final : public ErrorSource {
 public:
  ResultSetShapeError(std::uint64_t row_index, std::uint64_t actual, std::uint64_t expected) noexcept
      : row_index_(row_index), actual_(actual), expected_(expected) {}

  // 0-based index of the offending row.
  std::uint64_t row_index() const noexcept { return row_index_; }
  // Number of values in that row.
  std::uint64_t actual() const noexcept { return actual_; }
  // Number of columns of the result set.
  std::uint64_t expected() const noexcept { return expected_; }
  // "row {row_index} has {actual} values but the result set has {expected} columns"
  std::string text() const override;

 private:
  std::uint64_t row_index_;
  std::uint64_t actual_;
  std::uint64_t expected_;
};

// An EngineError whose source is the shape failure.
EngineError shape_error(ErrorKind kind, std::string_view message, ResultSetShapeError failure);

// A column named `name` (copied) of type "unknown".
ResultColumn new_result_column(std::string_view name);

// The result set of `columns` and `rows` when every row holds exactly one value per column;
// otherwise the shape failure of the first row that does not (both inputs are released).
std::expected<ResultSet, ResultSetShapeError> build_result_set(std::vector<ResultColumn> columns,
                                                               std::vector<Row> rows);

// LimitExceeded, "query result exceeds the configured row limit".
EngineError row_limit_exceeded();
// LimitExceeded, "query result exceeds the configured logical byte limit".
EngineError byte_limit_exceeded();

// The logical size of a column: 1 + 8 + the byte length of its name.
inline std::uint64_t logical_column_size(std::string_view name) noexcept {
  return kColumnBaseBytes + name.size();
}
// The logical size of a value: 9 + its payload (Null 0; Boolean, Int64, UInt64, Float64 8;
// Decimal, Text, NonUtf8Text, Binary their byte length).
std::uint64_t logical_value_size(const SqlValue& value) noexcept;
// Adds `amount` to `total` unless the sum would overflow 64 bits or pass `limit` (a sum equal
// to the limit is accepted); returns false, leaving `total` as it was, when it would.
inline bool add_within_limit(std::uint64_t& total, std::uint64_t amount, std::uint64_t limit) noexcept {
  std::uint64_t sum;
  if (__builtin_add_overflow(total, amount, &sum) || sum > limit) return false;
  total = sum;
  return true;
}
// Adds the logical size of every column in `columns` to `total` the same way; returns false when
// one would pass `limit` (the caller then ends the read, so `total` is left as it stands).
inline bool add_columns_within_limit(std::uint64_t& total, const std::vector<ResultColumn>& columns,
                                     std::uint64_t limit) noexcept {
  for (const ResultColumn& column : columns)
    if (!add_within_limit(total, logical_column_size(column.name), limit)) return false;
  return true;
}

}  // namespace velkoro::sql
