#include "storage/shard/shard_connection.h"

#include <string_view>

#include <sqlite3.h>

#include "common/format.h"
#include "platform/os/os.h"
#include "platform/sqlite/sqlite_error.h"
#include "storage/shard/shard_directory.h"

namespace velkoro::storage {

using platform::internal_sqlite_failure;

namespace {

namespace fs = std::filesystem;

// resolve_shard_path, the open with `flags`, then the cell-size check. `failure_pattern` names
// the path the caller passed, not the resolved one.
Result<platform::Connection> open_with_flags(const fs::path& path, int flags, std::string_view failure_pattern,
                                             platform::WalOpening wal = platform::WalOpening::Default) {
  // A failed path resolution is returned as it is, with its own diagnostic, not the open pattern.
  auto resolved = VK_TRY(resolve_shard_path(path));
  // The access layer adds no-follow, no-mutex and extended result codes to every open.
  auto connection = platform::Connection::open(resolved.native(), flags, wal);
  if (!connection) {
    // The wrapper keeps the mapped error's kind and carries the error itself as source; a missing
    // file, for example, comes out as StorageUnavailable.
    EngineError inner = platform::map_internal_sqlite_error(std::move(connection.error()));
    ErrorKind kind = inner.kind();
    return std::unexpected(
        storage_error(kind, strformat(failure_pattern, platform::display_path(path)), std::move(inner)));
  }
  // Done before returning, so no connection leaves this helper without cell-size checks.
  if (auto checked = enable_shard_cell_size_checks(*connection); !checked) {
    return std::unexpected(std::move(checked.error()));  // the connection closes as it goes
  }
  return std::move(*connection);
}

}  // namespace

Result<platform::Connection> open_shard_connection(const fs::path& path, platform::WalOpening wal) {
  // Without SQLITE_OPEN_CREATE, a missing shard fails instead of being created empty.
  return open_with_flags(path, SQLITE_OPEN_READWRITE, "failed to open shard {}", wal);
}

Result<platform::Connection> create_shard_connection(const fs::path& path) {
  return open_with_flags(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "failed to create shard {}");
}

Result<void> set_shard_busy_timeout(platform::Connection& connection) {
  int rc = sqlite3_busy_timeout(connection.handle(), kShardBusyTimeoutMs);
  if (rc != SQLITE_OK) return internal_sqlite_failure(platform::failure_from_code(connection.handle(), rc));
  return {};
}

Result<void> enable_shard_cell_size_checks(platform::Connection& connection) {
  if (auto set = connection.exec("PRAGMA cell_size_check = ON"); !set) {
    return internal_sqlite_failure(std::move(set.error()));
  }
  auto statement = platform::Statement::prepare(connection, "PRAGMA cell_size_check");
  if (!statement) return internal_sqlite_failure(std::move(statement.error()));
  // The setting is read back, so a set that succeeds without taking effect is still caught: any
  // value other than 1 fails.
  auto value = platform::query_integer_value(*statement);
  if (!value) return internal_sqlite_failure(std::move(value.error()));
  if (*value != 1) return fail(ErrorKind::FailedPrecondition, "SQLite did not enable required shard cell-size checks");
  return {};
}

Result<void> require_writable_shard(platform::Connection& connection) {
  // sqlite3_db_readonly gives 1 for read-only, 0 for read-write, and -1 when "main" is not a
  // database of the connection.
  int readonly = sqlite3_db_readonly(connection.handle(), "main");
  if (readonly < 0) return internal_sqlite_failure(platform::SqliteFailure::invalid_database_index(0));
  if (readonly == 1) return fail(ErrorKind::ReadOnly, "required shard opened read-only");
  return {};
}

Result<void> apply_shard_durability_pragmas(platform::Connection& connection) {
  if (auto sync = connection.exec("PRAGMA synchronous = FULL"); !sync) {
    return internal_sqlite_failure(std::move(sync.error()));
  }
  if (auto fk = connection.exec("PRAGMA foreign_keys = ON"); !fk) return internal_sqlite_failure(std::move(fk.error()));
  return {};
}

}  // namespace velkoro::storage
