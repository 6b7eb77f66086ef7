/*
 * Builds the texts of the access layer's own failures and maps any SqliteFailure to an ErrorKind,
 * and from there to an EngineError. sqlite_error_kind first checks two special cases: an
 * interruption in either of its forms, and a full disk that SQLite reported as an I/O or open
 * failure. Only after that does it switch on the result code's primary byte or on the failure's
 * condition. The `internal` flag turns the kinds that would blame a client statement into Internal
 * or DataCorruption. read_failure_kind and is_failed_read_corruption then let readers of stored
 * state tell a read that failed apart from a verdict that the state is corrupt.
 */
#include "platform/sqlite/sqlite_error.h"

#include <sqlite3.h>

#include <cerrno>

#include "common/format.h"

namespace velkoro::platform {

// --- The access layer's failures -------------------------------------------------------------

std::string SqliteFailure::text() const {
  // A condition failure's message is its whole text; only result-code failures get the extra forms
  // below.
  if (condition_ != Condition::ResultCode) return message_;
  // With no message the code itself is named, as its extended value in decimal followed by
  // SQLite's generic description: SQLITE_BUSY with "" gives "Error code 5: " plus sqlite3_errstr's
  // text for it.
  if (message_.empty()) {
    return strformat("Error code {}: {}", extended_code_, sqlite3_errstr(extended_code_));
  }
  // SQL and offset are appended only when both are present: "near \"SELEC\": syntax error" with
  // "SELEC 1" and offset 0 becomes "near \"SELEC\": syntax error in SELEC 1 at offset 0"; with
  // either one missing, the message stands alone.
  if (sql_ && offset_) return strformat("{} in {} at offset {}", message_, *sql_, *offset_);
  return message_;
}

// Each named constructor below picks one Condition and builds the message that text() returns
// unchanged, so the wording here is exactly the diagnostic that map_sqlite_error reports.
SqliteFailure SqliteFailure::conversion_failure(std::string_view type_name, std::size_t index,
                                                std::string_view cause) {
  return from_condition(Condition::ConversionError,
                        strformat("Conversion error from type {} at index: {}, {}", type_name,
                                  index, cause));
}

SqliteFailure SqliteFailure::invalid_column_type(std::string_view type_name, std::size_t index,
                                                 std::string_view name) {
  return from_condition(Condition::InvalidColumnType,
                        strformat("Invalid column type {} at index: {}, name: {}", type_name,
                                  index, name));
}

// The index comes first in the arguments but last in the text: (0, -5) gives "Integer -5 out of
// range at index 0".
SqliteFailure SqliteFailure::integral_value_out_of_range(std::size_t index, std::int64_t value) {
  return from_condition(Condition::IntegralValueOutOfRange,
                        strformat("Integer {} out of range at index {}", value, index));
}

// The cause comes first and the index is appended, so (3, "invalid utf-8 sequence ...") reads
// "invalid utf-8 sequence ... at index 3".
SqliteFailure SqliteFailure::utf8_error(std::size_t index, std::string_view cause) {
  return from_condition(Condition::Utf8Error, strformat("{} at index {}", cause, index));
}

// The cause is kept as given, with no prefix; to_sql_conversion below does the same.
SqliteFailure SqliteFailure::nul_error(std::string_view cause) {
  return from_condition(Condition::NulError, std::string(cause));
}

SqliteFailure SqliteFailure::execute_returned_results() {
  return from_condition(Condition::ExecuteReturnedResults,
                        "Execute returned results - did you mean to call query?");
}

SqliteFailure SqliteFailure::not_read_only() {
  return from_condition(Condition::NotReadOnly, "Query is not read-only");
}

SqliteFailure SqliteFailure::multiple_statement() {
  return from_condition(Condition::MultipleStatement, "Multiple statements provided");
}

SqliteFailure SqliteFailure::invalid_parameter_name(std::string_view name) {
  return from_condition(Condition::InvalidParameterName,
                        strformat("Invalid parameter name: {}", name));
}

SqliteFailure SqliteFailure::invalid_parameter_count(std::size_t given, std::size_t needed) {
  return from_condition(
      Condition::InvalidParameterCount,
      strformat("Wrong number of parameters passed to query. Got {}, needed {}", given, needed));
}

SqliteFailure SqliteFailure::to_sql_conversion(std::string_view cause) {
  return from_condition(Condition::ToSqlConversion, std::string(cause));
}

SqliteFailure SqliteFailure::invalid_path(std::string_view path) {
  return from_condition(Condition::InvalidPath, strformat("Invalid path: {}", path));
}

SqliteFailure SqliteFailure::query_returned_no_rows() {
  return from_condition(Condition::QueryReturnedNoRows, "Query returned no rows");
}

SqliteFailure SqliteFailure::query_returned_more_than_one_row() {
  return from_condition(Condition::QueryReturnedMoreThanOneRow, "Query returned more than one row");
}

SqliteFailure SqliteFailure::invalid_column_index(std::size_t index) {
  return from_condition(Condition::InvalidColumnIndex, strformat("Invalid column index: {}", index));
}

SqliteFailure SqliteFailure::invalid_column_name(std::string_view name) {
  return from_condition(Condition::InvalidColumnName, strformat("Invalid column name: {}", name));
}

SqliteFailure SqliteFailure::statement_changed_rows(std::size_t changed) {
  return from_condition(Condition::StatementChangedRows, strformat("Query changed {} rows", changed));
}

SqliteFailure SqliteFailure::invalid_database_index(std::size_t index) {
  return from_condition(Condition::InvalidDatabaseIndex,
                        strformat("Invalid database index: {}", index));
}

SqliteFailure SqliteFailure::single_threaded() {
  return from_condition(Condition::SingleThreaded,
                        "SQLite was compiled or configured for single-threaded use only");
}

SqliteFailure SqliteFailure::unwinding_panic() {
  return from_condition(Condition::UnwindingPanic, "unwinding panic");
}

// --- The mapping -----------------------------------------------------------------------------

namespace {

// A constraint failure of the application's own SQL, by its extended code.
ErrorKind constraint_kind(int extended_code) noexcept {
  // Reached only for client SQL, because result_code_kind turns every constraint failure into
  // Internal when `internal` is set.
  switch (extended_code) {
    case SQLITE_CONSTRAINT_CHECK:
      return ErrorKind::CheckViolation;
    case SQLITE_CONSTRAINT_FOREIGNKEY:
      return ErrorKind::ForeignKeyViolation;
    case SQLITE_CONSTRAINT_NOTNULL:
      return ErrorKind::NotNullViolation;
    case SQLITE_CONSTRAINT_PRIMARYKEY:
    case SQLITE_CONSTRAINT_UNIQUE:
    case SQLITE_CONSTRAINT_ROWID:
      return ErrorKind::UniqueViolation;
    // A STRICT table that rejects a value of the wrong column type reports this code, and it maps
    // to a type mismatch rather than a generic constraint violation.
    case SQLITE_CONSTRAINT_DATATYPE:
      return ErrorKind::TypeMismatch;
    default:  // COMMITHOOK, FUNCTION, TRIGGER, VTAB, PINNED, plain CONSTRAINT and any newer code
      return ErrorKind::ConstraintViolation;
  }
}

ErrorKind result_code_kind(int extended_code, bool internal) noexcept {
  // The switch goes by the primary code (the low 8 bits), so every extended code takes its
  // primary's kind, e.g. SQLITE_BUSY_TIMEOUT goes with SQLITE_BUSY; only constraint failures look
  // at the extended code.
  switch (extended_code & 0xff) {
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return ErrorKind::PermissionDenied;
    case SQLITE_ABORT:
    case SQLITE_INTERRUPT:
      return ErrorKind::Cancelled;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    // SQLITE_SCHEMA is reported with the same kind as lock contention.
    case SQLITE_SCHEMA:
      return ErrorKind::Busy;
    case SQLITE_NOMEM:
      return ErrorKind::OutOfMemory;
    case SQLITE_READONLY:
      return ErrorKind::ReadOnly;
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
      return ErrorKind::StorageUnavailable;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return ErrorKind::DataCorruption;
    case SQLITE_FULL:
      return ErrorKind::StorageFull;
    case SQLITE_TOOBIG:
      return ErrorKind::LimitExceeded;
    case SQLITE_NOLFS:
      return ErrorKind::Unsupported;
    case SQLITE_INTERNAL:
    case SQLITE_NOTFOUND:
    case SQLITE_MISUSE:
      return ErrorKind::Internal;
    // From here on the kind depends on `internal`: a code that would blame a client's statement or
    // value means the system's own statement, or its stored state, is wrong.
    case SQLITE_MISMATCH:
      return internal ? ErrorKind::DataCorruption : ErrorKind::TypeMismatch;
    case SQLITE_RANGE:
      return internal ? ErrorKind::Internal : ErrorKind::InvalidArgument;
    case SQLITE_CONSTRAINT:
      return internal ? ErrorKind::Internal : constraint_kind(extended_code);
    // Every other primary code, including SQLITE_ERROR, SQLITE_FORMAT, SQLITE_EMPTY,
    // SQLITE_NOTICE, SQLITE_WARNING, SQLITE_ROW, SQLITE_DONE and unknown ones, lands here.
    default:
      return internal ? ErrorKind::Internal : ErrorKind::InvalidQuery;
  }
}

ErrorKind condition_kind(SqliteFailure::Condition condition, bool internal) noexcept {
  using C = SqliteFailure::Condition;
  switch (condition) {
    case C::ResultCode:  // handled by result_code_kind
      return ErrorKind::Internal;
    // A stored value that the application reads back wrongly is the client's mismatch; in the
    // system's own state it means the state is damaged.
    case C::ConversionError:
    case C::InvalidColumnType:
      return internal ? ErrorKind::DataCorruption : ErrorKind::TypeMismatch;
    case C::IntegralValueOutOfRange:
      return internal ? ErrorKind::DataCorruption : ErrorKind::NumericOutOfRange;
    case C::Utf8Error:
      return internal ? ErrorKind::DataCorruption : ErrorKind::InvalidTextEncoding;
    case C::NulError:
    case C::ExecuteReturnedResults:
    case C::NotReadOnly:
    case C::MultipleStatement:
      return internal ? ErrorKind::Internal : ErrorKind::InvalidQuery;
    case C::InvalidParameterName:
    case C::InvalidParameterCount:
    case C::ToSqlConversion:
      return internal ? ErrorKind::Internal : ErrorKind::InvalidArgument;
    // A bad path gets the same kind in both modes.
    case C::InvalidPath:
      return ErrorKind::FailedPrecondition;
    // These conditions are Internal in both modes.
    case C::QueryReturnedNoRows:
    case C::QueryReturnedMoreThanOneRow:
    case C::InvalidColumnIndex:
    case C::InvalidColumnName:
    case C::StatementChangedRows:
    case C::InvalidDatabaseIndex:
    case C::SingleThreaded:
    case C::UnwindingPanic:
      return ErrorKind::Internal;
  }
  // Reached only when `condition` holds a value outside the enumerators; it keeps the function
  // total.
  return ErrorKind::Internal;
}

// A full disk (or quota) that SQLite reports as an I/O failure: when it cannot create or grow a
// file other than through a write of its own pages (the shared-memory file of a WAL database,
// for one), it says "disk I/O error" while the operating system said ENOSPC or EDQUOT.
bool is_out_of_space(const SqliteFailure& failure) noexcept {
  // A condition failure carries no result code or error number that matters here, so it is never a
  // full disk.
  if (failure.condition() != SqliteFailure::Condition::ResultCode) return false;
  const int primary = failure.primary_code();
  // SQLITE_FULL is already StorageFull by its code, so only IOERR and CANTOPEN need the error
  // number; any other code keeps its kind even with ENOSPC left over, so SQLITE_BUSY with ENOSPC
  // stays Busy.
  if (primary != SQLITE_IOERR && primary != SQLITE_CANTOPEN) return false;
  return failure.system_errno() == ENOSPC || failure.system_errno() == EDQUOT;
}

}  // namespace

// The second form compares message() exactly with sqlite3_errstr(SQLITE_INTERRUPT). A longer text
// such as "interrupted by the user" does not match, nor does the same text under another primary
// code. Appended SQL does not change message(), so a compile failure still matches.
bool is_sqlite_interruption(const SqliteFailure& failure) noexcept {
  if (failure.condition() != SqliteFailure::Condition::ResultCode) return false;
  if (failure.primary_code() == SQLITE_INTERRUPT) return true;
  return failure.primary_code() == SQLITE_ERROR && failure.message() == sqlite3_errstr(SQLITE_INTERRUPT);
}

ErrorKind sqlite_error_kind(const SqliteFailure& failure, bool internal) noexcept {
  // Both special cases come before the code switch, which would otherwise make the generic-code
  // interruption InvalidQuery or Internal and make the disguised full disk StorageUnavailable.
  if (is_sqlite_interruption(failure)) return ErrorKind::Cancelled;
  if (is_out_of_space(failure)) return ErrorKind::StorageFull;
  if (failure.condition() == SqliteFailure::Condition::ResultCode) {
    return result_code_kind(failure.extended_code(), internal);
  }
  return condition_kind(failure.condition(), internal);
}

// The diagnostic is taken before the failure is moved into the source, so text() still reads an
// intact object.
EngineError map_sqlite_error(SqliteFailure failure, bool internal) {
  ErrorKind kind = sqlite_error_kind(failure, internal);
  std::string diagnostic = failure.text();
  return EngineError(kind, std::move(diagnostic),
                     std::make_unique<SqliteFailure>(std::move(failure)));
}

EngineError map_internal_sqlite_error(SqliteFailure failure) {
  return map_sqlite_error(std::move(failure), true);
}

// Kinds that say the storage could not be reached or that the work was stopped pass through
// unchanged; anything else from a read of stored state means the state was not as expected.
ErrorKind read_failure_kind(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::PermissionDenied:
    case ErrorKind::ReadOnly:
    case ErrorKind::Busy:
    case ErrorKind::Cancelled:
    case ErrorKind::StorageFull:
    case ErrorKind::OutOfMemory:
    case ErrorKind::StorageUnavailable:
      return kind;
    default:
      return ErrorKind::DataCorruption;
  }
}

bool is_failed_read_corruption(const EngineError& error) noexcept {
  // Only DataCorruption can be a failed read: a Busy or Cancelled read keeps its kind through
  // read_failure_kind and is rejected here.
  if (error.kind() != ErrorKind::DataCorruption) return false;
  const ErrorSource* source = error.source();
  while (const auto* wrapped = dynamic_cast<const EngineErrorSource*>(source)) source = wrapped->inner().source();
  const auto* failure = dynamic_cast<const SqliteFailure*>(source);
  // The loop above has unwrapped nested EngineErrorSource layers, for instance a storage_error
  // around a storage_error around a mapped error. The innermost source counts as a failed read
  // only when it is a result code that internal mode would not itself call corruption;
  // SQLITE_NOTFOUND, which maps to Internal, qualifies, while SQLITE_CORRUPT does not.
  return failure != nullptr && failure->condition() == SqliteFailure::Condition::ResultCode &&
         sqlite_error_kind(*failure, true) != ErrorKind::DataCorruption;
}

}  // namespace velkoro::platform
