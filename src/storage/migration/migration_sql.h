// Running the SQL of an application schema migration on one shard, and the guard that proves it
// left the system's reserved "velkoro" namespace alone. The caller owns the transaction: inside
// its BEGIN IMMEDIATE it takes a snapshot of the reserved objects, runs the migration SQL, and
// checks the namespace against the snapshot; it then rolls back (a trial run) or commits (the
// stamping of the shard). Nothing here rolls back or commits.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "platform/sqlite/sqlite.h"

namespace velkoro::storage {

// One row of the shard's sqlite_schema whose name or table name is reserved.
struct ReservedSchemaObject {
  std::string type;
  std::string name;
  std::string tbl_name;
  std::optional<std::string> sql;  // null for objects SQLite creates itself (autoindexes)
  bool operator==(const ReservedSchemaObject&) const = default;
};

// The reserved objects of one shard at one moment, in the snapshot query's order.
using ReservedNamespaceSnapshot = std::vector<ReservedSchemaObject>;

// Runs `sql` as one batch on `connection`: its statements are prepared and run one after another
// in text order until the text is exhausted or one fails. The migration authorizer is installed
// for the batch and removed afterwards on every path, so the SQL can neither touch the reserved
// namespace, another schema, nor the connection's state (BEGIN, COMMIT, SAVEPOINT, ATTACH and
// the like are refused, which keeps the caller's transaction intact). A failure is mapped as a
// user statement's: refused is PermissionDenied, not preparable InvalidQuery, a constraint its
// constraint kind, a lock held too long Busy.
Result<void> run_migration_sql(platform::Connection& connection, std::string_view sql);

// The reserved objects of the connection's main schema.
Result<ReservedNamespaceSnapshot> snapshot_reserved_namespace(platform::Connection& connection);

// Takes a new snapshot and compares it with `before` row by row; any difference is
// PermissionDenied "schema migration attempted to change the reserved Velkoro namespace".
Result<void> check_reserved_namespace(const ReservedNamespaceSnapshot& before, platform::Connection& connection);

}  // namespace velkoro::storage
