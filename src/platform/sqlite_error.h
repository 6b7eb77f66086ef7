// Storage errors: the mapping of SQLite failures to error kinds and the small constructors that
// attach a storage-level cause to an EngineError. The SQL front end and the manifest store use
// the same mapping, so one SQLite failure is reported with one kind whoever met it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "storage/sqlite_failure.h"

namespace velkoro::storage {

// The engine-wide constructors, reachable under this namespace too, since storage code and its
// users build most of the errors that carry a storage-level cause.
using velkoro::conversion_error;
using velkoro::error_with_source;
using velkoro::io_error;
using velkoro::io_error_from_errno;
using velkoro::parse_int_error;
using velkoro::storage_error;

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

// The kind of an SQLite failure. `internal` is false only for the application's own SQL (its
// statements, queries, result rows and schema migrations); every statement the system issues on
// the manifest or shard metadata passes true, which turns the kinds that would blame a client
// statement into Internal or DataCorruption.
ErrorKind sqlite_error_kind(const SqliteFailure& failure, bool internal) noexcept;

// The EngineError of an SQLite failure: its kind by sqlite_error_kind, the failure's text as
// the diagnostic and the failure itself as the source. Never fails.
EngineError map_sqlite_error(SqliteFailure failure, bool internal);

// map_sqlite_error for a statement the system itself issued.
EngineError map_internal_sqlite_error(SqliteFailure failure);

// The kind to report for a failed read of stored state: the storage-level kinds
// (PermissionDenied, ReadOnly, Busy, Cancelled, StorageFull, OutOfMemory, StorageUnavailable)
// stay; everything else (a wrong type, a missing row, a violated constraint) is DataCorruption.
ErrorKind read_failure_kind(ErrorKind kind) noexcept;

}  // namespace velkoro::storage
