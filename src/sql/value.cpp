/*
 * Converts values between SqlValue and SQLite in both directions and binds converted values to a
 * prepared statement. to_sqlite_value refuses any value SQLite cannot hold exactly.
 * to_sqlite_params applies it in order and stops at the first refusal. bind_sqlite_params then
 * checks the count and binds each value at its 1-based position. The reverse path reads a column
 * by its storage class and keeps non-UTF-8 text apart from text.
 */
#include "sql/value.h"

#include <cmath>
#include <limits>
#include <utility>

#include "common/format.h"
#include "platform/sqlite/sqlite_error.h"

namespace velkoro::sql {

using platform::StorageClass;

bool SqliteValue::operator==(const SqliteValue& other) const noexcept {
  // Values of different kinds never compare equal, so INTEGER 1 and REAL 1.0 differ.
  if (kind_ != other.kind_) return false;
  switch (kind_) {
    case Kind::Null: return true;
    case Kind::Integer: return integer_ == other.integer_;
    // Bit-for-bit: negative zero must stay distinct from zero.
    case Kind::Real: return std::signbit(real_) == std::signbit(other.real_) && real_ == other.real_;
    case Kind::Text:
    case Kind::Blob: return bytes_ == other.bytes_;
  }
  // Reached only when kind_ holds a value outside the enum.
  return false;
}

EngineError nan_binding_error() {
  return EngineError(ErrorKind::Unsupported,
                     "NaN has no lossless SQLite binding because SQLite converts it to NULL");
}

Result<SqliteValue> to_sqlite_value(const SqlValue& value) {
  using Tag = SqlValue::Tag;
  switch (value.tag()) {
    case Tag::Null: return SqliteValue::null();
    case Tag::Boolean: return SqliteValue::integer(value.as_boolean() ? 1 : 0);
    case Tag::Int64: return SqliteValue::integer(value.as_int64());
    case Tag::UInt64: {
      std::uint64_t v = value.as_uint64();
      // The bound is 9223372036854775807, so 9223372036854775808 is the smallest refused value.
      // The refusal is NumericOutOfRange, built by conversion_error with a conversion failure as
      // its source.
      if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::unexpected(conversion_error(
            ErrorKind::NumericOutOfRange,
            strformat("unsigned integer {} exceeds SQLite INTEGER range", v)));
      }
      return SqliteValue::integer(static_cast<std::int64_t>(v));
    }
    case Tag::Float64: {
      double v = value.as_float64();
      // SQLite stores a bound NaN as NULL, which would silently lose the value.
      if (std::isnan(v)) return std::unexpected(nan_binding_error());
      // Infinities, negative zero and subnormals all pass through unchanged as REAL.
      return SqliteValue::real(v);
    }
    case Tag::Decimal:
      return fail(ErrorKind::Unsupported,
                  strformat("decimal value {} has no lossless SQLite binding", value.as_decimal()));
    // No bytes are copied here: the result views the text held by value, which is why value must
    // outlive it.
    case Tag::Text: return SqliteValue::text(value.as_text());
    case Tag::NonUtf8Text:
      return fail(ErrorKind::InvalidTextEncoding, "non-UTF-8 text has no lossless SQLite binding");
    case Tag::Binary: return SqliteValue::blob(value.as_binary());
  }
  return fail(ErrorKind::Internal, "SQL value carries an unknown tag");
}

Result<std::vector<SqliteValue>> to_sqlite_params(std::span<const SqlValue> values) {
  std::vector<SqliteValue> params;
  params.reserve(values.size());
  for (const SqlValue& value : values) {
    auto converted = VK_TRY(to_sqlite_value(value));
    // The collected params still view the caller's values, so values must stay alive until the
    // binding is done.
    params.push_back(converted);
  }
  return params;
}

Result<void> bind_sqlite_params(platform::Statement& statement, std::span<const SqliteValue> params) {
  const int expected = statement.parameter_count();
  // The count is checked before any bind, so a wrong count binds nothing. For example, two values
  // for SELECT ? fail with Got 2, needed 1. The statement's count follows its highest parameter
  // number, so SELECT ?3 needs 3.
  if (params.size() != static_cast<std::size_t>(expected)) {
    return std::unexpected(platform::map_sqlite_error(
        platform::SqliteFailure::invalid_parameter_count(params.size(), static_cast<std::size_t>(expected)),
        /*internal=*/false));
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    // SQLite parameter positions start at 1, so params[0] binds to ?1.
    const int index = static_cast<int>(i) + 1;
    const SqliteValue& param = params[i];
    platform::SqliteResult<void> bound;
    switch (param.kind()) {
      case SqliteValue::Kind::Null: bound = statement.bind_null(index); break;
      case SqliteValue::Kind::Integer: bound = statement.bind_int64(index, param.as_integer()); break;
      case SqliteValue::Kind::Real: bound = statement.bind_double(index, param.as_real()); break;
      case SqliteValue::Kind::Text: bound = statement.bind_text(index, param.as_text()); break;
      case SqliteValue::Kind::Blob: bound = statement.bind_blob(index, param.as_blob()); break;
    }
    // The first failed bind ends the loop, leaving the parameters before it bound. The false
    // argument maps the failure as the client's statement, not as an internal one.
    if (!bound) return std::unexpected(platform::map_sqlite_error(std::move(bound.error()), false));
  }
  return {};
}

SqlValue from_sqlite_value(const platform::Statement& statement, int index) {
  return from_sqlite_value(statement, index, statement.column_storage(index));
}

SqlValue from_sqlite_value(const platform::Statement& statement, int index, StorageClass storage) {
  switch (storage) {
    case StorageClass::Integer: return SqlValue::int64(statement.column_int64(index));
    case StorageClass::Real: return SqlValue::float64(statement.column_double(index));
    case StorageClass::Text: {
      std::string_view text = statement.column_text(index);
      // Text that is not valid UTF-8 keeps its exact bytes as NonUtf8Text. to_sqlite_value refuses
      // that tag, so such text cannot be bound again.
      if (platform::first_invalid_utf8(text)) {
        return SqlValue::non_utf8_text(Bytes(text.begin(), text.end()));
      }
      return SqlValue::text(std::string(text));
    }
    case StorageClass::Blob: {
      auto blob = statement.column_blob(index);
      return SqlValue::binary(Bytes(blob.begin(), blob.end()));
    }
    // NULL storage falls out of the switch to the Null result below.
    case StorageClass::Null: break;
  }
  return SqlValue::null();
}

}  // namespace velkoro::sql
