// Conversion of values between the engine's SqlValue and SQLite, without loss in either
// direction: a value SQLite could not hold exactly is refused before any statement is prepared.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/types.h"
#include "platform/sqlite/sqlite.h"

namespace velkoro::sql {

// A parameter in the form SQLite binds it. Text and blob payloads are views into the SqlValue
// it was converted from, which must outlive it; SQLite copies them when they are bound.
class SqliteValue {
 public:
  enum class Kind : std::uint8_t { Null, Integer, Real, Text, Blob };

  static SqliteValue null() noexcept { return SqliteValue(Kind::Null); }
  static SqliteValue integer(std::int64_t v) noexcept {
    SqliteValue s(Kind::Integer);
    s.integer_ = v;
    return s;
  }
  static SqliteValue real(double v) noexcept {
    SqliteValue s(Kind::Real);
    s.real_ = v;
    return s;
  }
  static SqliteValue text(std::string_view v) noexcept {
    SqliteValue s(Kind::Text);
    s.bytes_ = v;
    return s;
  }
  static SqliteValue blob(std::span<const std::uint8_t> v) noexcept {
    SqliteValue s(Kind::Blob);
    s.bytes_ = std::string_view(reinterpret_cast<const char*>(v.data()), v.size());
    return s;
  }

  Kind kind() const noexcept { return kind_; }
  // Accessors; each requires the matching kind.
  std::int64_t as_integer() const noexcept { return integer_; }
  double as_real() const noexcept { return real_; }
  std::string_view as_text() const noexcept { return bytes_; }
  std::span<const std::uint8_t> as_blob() const noexcept {
    return {reinterpret_cast<const std::uint8_t*>(bytes_.data()), bytes_.size()};
  }

  bool operator==(const SqliteValue& other) const noexcept;

 private:
  explicit SqliteValue(Kind kind) noexcept : kind_(kind) {}
  Kind kind_;
  std::int64_t integer_ = 0;
  double real_ = 0.0;
  std::string_view bytes_;  // the text or the blob's bytes
};

// The binding of one parameter: Null as NULL, Boolean as INTEGER 0 or 1, Int64 as INTEGER,
// UInt64 as INTEGER up to 9223372036854775807, Float64 as REAL (infinities and negative zero
// included), Text as TEXT, Binary as BLOB. Refused: a larger UInt64 (NumericOutOfRange), NaN
// and Decimal (Unsupported), NonUtf8Text (InvalidTextEncoding).
Result<SqliteValue> to_sqlite_value(const SqlValue& value);
Result<SqliteValue> to_sqlite_value(const SqlValue&& value) = delete;  // would dangle

// Converts the parameters in order; the first refusal is the result.
Result<std::vector<SqliteValue>> to_sqlite_params(std::span<const SqlValue> values);

// Binds `params` to parameters 1 to n of `statement`. The count must equal the statement's
// parameter count (InvalidArgument "Wrong number of parameters passed to query. Got {given},
// needed {expected}"); a failed bind is mapped as the client's own statement.
Result<void> bind_sqlite_params(platform::Statement& statement, std::span<const SqliteValue> params);

// The value of column `index` of the statement's current row: NULL as Null, INTEGER as Int64,
// REAL as Float64, TEXT as Text when it is valid UTF-8 and as NonUtf8Text (the same bytes)
// otherwise, BLOB as Binary. Text and bytes are copied out of SQLite.
SqlValue from_sqlite_value(const platform::Statement& statement, int index);
// As above, for a value whose storage class the caller has already read.
SqlValue from_sqlite_value(const platform::Statement& statement, int index, platform::StorageClass storage);

// Unsupported, "NaN has no lossless SQLite binding because SQLite converts it to NULL".
EngineError nan_binding_error();

}  // namespace velkoro::sql
