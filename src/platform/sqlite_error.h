// The mapping of SQLite failures to error kinds. The SQL front end and the manifest and shard
// stores use the same mapping, so one SQLite failure is reported with one kind whoever met it.
#pragma once

#include "common/error.h"
#include "platform/sqlite_failure.h"

namespace velkoro::platform {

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
// map_internal_sqlite_error as the failure of a Result, for returning at once.
inline std::unexpected<EngineError> internal_sqlite_failure(SqliteFailure failure) {
  return std::unexpected(map_internal_sqlite_error(std::move(failure)));
}

// The kind to report for a failed read of stored state: the storage-level kinds
// (PermissionDenied, ReadOnly, Busy, Cancelled, StorageFull, OutOfMemory, StorageUnavailable)
// stay; everything else (a wrong type, a missing row, a violated constraint) is DataCorruption.
ErrorKind read_failure_kind(ErrorKind kind) noexcept;

}  // namespace velkoro::platform
