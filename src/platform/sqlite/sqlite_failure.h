// A failure of the SQLite access layer: an SQLite result code with its message, or a condition
// that the layer detects itself. Kept whole as the source of the mapped EngineError.
#pragma once

#include <cstdint>
#include <optional>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"

namespace velkoro::platform {

class SqliteFailure final : public ErrorSource {
 public:
  // What went wrong. ResultCode carries SQLite's extended result code; every other condition is
  // detected by the access layer itself and carries no code.
  enum class Condition : std::uint8_t {
    ResultCode,
    ConversionError,          // a stored value could not be converted to the requested type
    InvalidColumnType,        // a column holds another type than the one requested
    IntegralValueOutOfRange,  // a stored integer does not fit the requested integer type
    Utf8Error,                // a stored text is not valid UTF-8
    NulError,                 // the SQL text contains a NUL byte
    ExecuteReturnedResults,   // a statement meant to change data returned rows
    NotReadOnly,              // a statement meant to be read-only is not
    MultipleStatement,        // more than one statement where one is required
    InvalidParameterName,
    InvalidParameterCount,
    ToSqlConversion,          // a value could not be converted for binding
    InvalidPath,
    QueryReturnedNoRows,
    QueryReturnedMoreThanOneRow,
    InvalidColumnIndex,
    InvalidColumnName,
    StatementChangedRows,
    InvalidDatabaseIndex,
    SingleThreaded,
    UnwindingPanic,
  };

  // A failure with an SQLite extended result code. `message` is SQLite's message (may be empty);
  // `sql` and `offset` are set for a statement that failed to compile at a known offset.
  static SqliteFailure from_code(int extended_code, std::string message,
                                 std::optional<std::string> sql = std::nullopt,
                                 std::optional<int> offset = std::nullopt) {
    SqliteFailure f(Condition::ResultCode, std::move(message));
    f.extended_code_ = extended_code;
    f.sql_ = std::move(sql);
    f.offset_ = offset;
    return f;
  }
  // A failure the access layer detects itself; `detail` is the full diagnostic text
  // (for example "Multiple statements provided").
  static SqliteFailure from_condition(Condition condition, std::string detail) {
    return SqliteFailure(condition, std::move(detail));
  }

  // The access layer's own conditions with their fixed diagnostics (defined in platform/sqlite/sqlite_error.cpp).
  // "Conversion error from type {type_name} at index: {index}, {cause}"
  static SqliteFailure conversion_failure(std::string_view type_name, std::size_t index,
                                          std::string_view cause);
  // "Invalid column type {type_name} at index: {index}, name: {name}"
  static SqliteFailure invalid_column_type(std::string_view type_name, std::size_t index,
                                           std::string_view name);
  // "Integer {value} out of range at index {index}"
  static SqliteFailure integral_value_out_of_range(std::size_t index, std::int64_t value);
  // "{cause} at index {index}" (cause: the UTF-8 failure's text)
  static SqliteFailure utf8_error(std::size_t index, std::string_view cause);
  // The NUL failure's own text.
  static SqliteFailure nul_error(std::string_view cause);
  // "Execute returned results - did you mean to call query?"
  static SqliteFailure execute_returned_results();
  // "Query is not read-only"
  static SqliteFailure not_read_only();
  // "Multiple statements provided"
  static SqliteFailure multiple_statement();
  // "Invalid parameter name: {name}"
  static SqliteFailure invalid_parameter_name(std::string_view name);
  // "Wrong number of parameters passed to query. Got {given}, needed {needed}"
  static SqliteFailure invalid_parameter_count(std::size_t given, std::size_t needed);
  // The binding-conversion failure's own text.
  static SqliteFailure to_sql_conversion(std::string_view cause);
  // "Invalid path: {path}"
  static SqliteFailure invalid_path(std::string_view path);
  // "Query returned no rows"
  static SqliteFailure query_returned_no_rows();
  // "Query returned more than one row"
  static SqliteFailure query_returned_more_than_one_row();
  // "Invalid column index: {index}"
  static SqliteFailure invalid_column_index(std::size_t index);
  // "Invalid column name: {name}"
  static SqliteFailure invalid_column_name(std::string_view name);
  // "Query changed {changed} rows"
  static SqliteFailure statement_changed_rows(std::size_t changed);
  // "Invalid database index: {index}"
  static SqliteFailure invalid_database_index(std::size_t index);
  // "SQLite was compiled or configured for single-threaded use only"
  static SqliteFailure single_threaded();
  // "unwinding panic"
  static SqliteFailure unwinding_panic();

  Condition condition() const noexcept { return condition_; }
  int extended_code() const noexcept { return extended_code_; }
  int primary_code() const noexcept { return extended_code_ & 0xff; }
  const std::string& message() const noexcept { return message_; }
  const std::optional<std::string>& sql() const noexcept { return sql_; }
  const std::optional<int>& offset() const noexcept { return offset_; }
  // The operating system's error number behind an I/O failure (an IOERR or CANTOPEN code), as
  // SQLite recorded it when the failure happened (sqlite3_system_errno); 0 when unknown.
  int system_errno() const noexcept { return system_errno_; }
  void set_system_errno(int number) noexcept { system_errno_ = number; }

  // The diagnostic: SQLite's message; "{message} in {sql} at offset {offset}" for a compile
  // failure with a known offset; "Error code {code}: {description}" without a message; the
  // layer's own text for a detected condition.
  std::string text() const override;

 private:
  SqliteFailure(Condition condition, std::string message)
      : condition_(condition), message_(std::move(message)) {}

  Condition condition_;
  int extended_code_ = 0;
  std::string message_;
  std::optional<std::string> sql_;
  std::optional<int> offset_;
  int system_errno_ = 0;
};

}  // namespace velkoro::platform
