// The mapping of SQLite failures to error kinds. The SQL front end and the manifest and shard
// stores use the same mapping, so one SQLite failure is reported with one kind whoever met it.
#pragma once

#include "common/error.h"
#include "platform/sqlite/sqlite_failure.h"

namespace velkoro::platform {

// True when `failure` reports an interrupted statement: SQLITE_INTERRUPT, or SQLite's generic
// error code with its "interrupted" message, which is how an interruption surfaces while the
// table of a table-valued PRAGMA function (pragma_table_xinfo, pragma_foreign_key_check, ...) is
// being set up while the statement is prepared.
bool is_sqlite_interruption(const SqliteFailure& failure) noexcept;

// The kind of an SQLite failure; an interruption in any form is Cancelled. `internal` is false
// only for the application's own SQL (its statements, queries, result rows and schema
// migrations); every statement the system issues on the manifest or shard metadata passes true,
// which turns the kinds that would blame a client statement into Internal or DataCorruption.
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

// True when `error` is DataCorruption only because read_failure_kind turned an SQLite code that
// the read did not expect into DataCorruption: its chain of sources ends in an SQLite result code
// that is not itself a corruption (SQLITE_CORRUPT, SQLITE_NOTADB). Such a read never finished, so
// it judged nothing about the stored state; a corruption found in content that was read (a
// missing row, a wrong type, a failed check) is not one.
bool is_failed_read_corruption(const EngineError& error) noexcept;

}  // namespace velkoro::platform
