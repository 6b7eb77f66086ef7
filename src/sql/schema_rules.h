// Rules for SQL that changes or describes the shards' schema rather than the application's rows:
// the SQL of an application schema migration, and the stored definitions of a shard's tables and
// indexes. Both parse the full SQLite dialect; the common subset does not apply.
#pragma once

#include <string_view>

#include "common/error.h"

namespace velkoro::sql {

// Refuses migration SQL that moves rows, drops tables or creates triggers: any INSERT, REPLACE,
// UPDATE or DELETE (with or without a WITH in front), CREATE TABLE ... AS, DROP TABLE and CREATE
// TRIGGER give FailedPrecondition "authoritative-catalog schema migrations cannot move rows, drop
// tables, or create triggers". Parse failures are returned unchanged. Every other statement
// passes.
Result<void> check_authoritative_migration_sql(std::string_view sql);

// Refuses a stored table or index definition that calls a connection-local counter function
// (changes, total_changes, last_insert_rowid) anywhere in its expressions:
// FailedPrecondition "persistent SQLite schema expressions cannot use connection-local counter
// functions". A text that does not parse gives FailedPrecondition "persistent SQLite schema SQL
// could not be validated for stateless write reuse" with the parse error as source. Rows of
// sqlite_schema without SQL (automatic indexes) are the caller's to skip.
Result<void> check_persistent_schema_sql(std::string_view sql);

// True exactly for "changes", "total_changes" and "last_insert_rowid" in any ASCII case, compared
// over the whole name (no trimming).
bool is_connection_local_counter_function(std::string_view name) noexcept;

}  // namespace velkoro::sql
