/*
 * Opens and sets up SQLite connections to the manifest, and offers single-row query helpers over
 * them. An open first checks the path itself without following it (check_kind): it must be absent
 * or a regular file. resolve_manifest_path then requires a real parent directory and canonicalises
 * it, and open_resolved opens with fixed flags and checks again that a regular file is there.
 * prepare_manifest_connection sets the busy timeout, and apply_manifest_pragmas then turns on
 * cell-size checking, runs a one-error integrity check, and sets synchronous FULL and foreign
 * keys; WAL is a separate step. record_storage_degradation reuses these steps with a zero busy
 * timeout and swallows every failure.
 */
#include "storage/manifest/manifest_connection.h"

#include <sqlite3.h>

#include <memory>

#include "common/ascii.h"
#include "common/format.h"
#include "platform/os/os.h"
#include "platform/sqlite/sqlite_error.h"
#include "storage/coordination/root_coordination.h"
#include "storage/manifest/manifest_open.h"
#include "storage/manifest/manifest_state.h"
#include "storage/migration/schema_gate.h"
#include "storage/shard/schema_rows.h"

namespace velkoro::storage {

namespace {

using platform::Connection;
using platform::display_path;
using platform::SqliteFailure;
using platform::SqliteResult;
using platform::Statement;

// NOFOLLOW has SQLite refuse a symbolic link as the database file. EXRESCODE returns extended
// result codes. NOMUTEX selects multi-thread mode, so a single connection must not be used by two
// threads at once.
constexpr int kCreateFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX |
                             SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_EXRESCODE;
// The same flags without CREATE: opening a path with no file behind it fails instead of creating
// an empty manifest.
constexpr int kExistingFlags = kCreateFlags & ~SQLITE_OPEN_CREATE;

// Maps a raw SQLite failure of a statement this code issued itself to an EngineError through the
// platform mapping.
EngineError internal(SqliteFailure failure) { return platform::map_internal_sqlite_error(std::move(failure)); }

// Runs one pragma (or other statement) whose rows are not needed.
Result<void> exec_internal(Connection& connection, std::string_view sql) {
  if (auto done = connection.exec(sql); !done) return fail(internal(std::move(done.error())));
  return {};
}

// sqlite3_busy_timeout makes SQLite retry a locked database for up to `milliseconds`. A value of 0
// removes the busy handler, so a lock fails at once; record_storage_degradation relies on that.
Result<void> set_busy_timeout(Connection& connection, int milliseconds) {
  const int rc = sqlite3_busy_timeout(connection.handle(), milliseconds);
  if (rc != SQLITE_OK) return fail(internal(platform::failure_from_code(connection.handle(), rc)));
  return {};
}

// The kind check shared by check_manifest_path_kind and require_existing_manifest_file; an
// absent path is handed to `on_missing`.
template <class OnMissing>
Result<void> check_kind(const std::filesystem::path& path, OnMissing on_missing) {
  // link_status reports the path's own type without following a final link, so a link to a regular
  // file is still refused below.
  auto status = platform::link_status(path);
  if (!status) {
    if (platform::is_not_found(status.error())) return on_missing(std::move(status.error()));
    return fail(io_error(strformat("failed to inspect {}", display_path(path)), std::move(status.error())));
  }
  // Any other type is refused, including a symbolic link, a directory or a special file.
  if (status->type != platform::FileType::Regular) {
    return fail(ErrorKind::FailedPrecondition, strformat("manifest {} is not a real file", display_path(path)));
  }
  return {};
}

// Opens the resolved manifest path with `flags`; the file must exist afterwards.
Result<Connection> open_resolved(const std::filesystem::path& path, int flags) {
  // SQLite gets the canonical parent joined with the file name. For example,
  // above/data/manifest.sqlite opens as real/data/manifest.sqlite when above is a link to real.
  auto resolved = VK_TRY(resolve_manifest_path(path));
  auto connection = Connection::open(resolved.string(), flags);
  if (!connection) {
    // The mapped kind is kept, and the mapped error becomes the source under the "failed to open"
    // message.
    EngineError mapped = internal(std::move(connection.error()));
    const ErrorKind kind = mapped.kind();
    return fail(storage_error(kind, strformat("failed to open {}", display_path(path)), std::move(mapped)));
  }
  // A file that is not there now (or is not a regular file) was not the one just opened.
  VK_TRY(require_existing_manifest_file(path));
  return std::move(*connection);
}

// Prepares a single-row query with exactly `parameters` parameters, binding `bound` as ?1 when
// it takes one, and steps to its first row.
SqliteResult<Statement> first_row(Connection& connection, std::string_view sql, int parameters,
                                  std::string_view bound = {}) {
  // Statement preparation failures stay unmapped SqliteFailures, as do the other failures in this
  // helper; the public callers decide how to map them.
  auto statement = VK_TRY(Statement::prepare(connection, sql));
  // SQLite binds NULL to a parameter that was never bound. Checking the count turns a mismatch
  // between `sql` and the helper into a failure instead of a silent NULL. Only 0 or 1 parameters
  // are supported.
  if (statement.parameter_count() != parameters) {
    return std::unexpected(SqliteFailure::invalid_parameter_count(static_cast<std::size_t>(parameters),
                                                                  static_cast<std::size_t>(statement.parameter_count())));
  }
  if (parameters == 1) {
    VK_TRY(statement.bind_text(1, bound));
  }
  auto row = VK_TRY(statement.step());
  // A statement with no row fails with QueryReturnedNoRows. Otherwise the statement is returned
  // positioned on its first row, and later rows are never stepped.
  if (!row) return std::unexpected(SqliteFailure::query_returned_no_rows());
  return statement;
}

}  // namespace

Result<void> check_shard_count(std::uint16_t requested) {
  // Both bounds are inclusive: 2 and 64 pass, while 1 and 65 fail.
  if (requested < 2 || requested > 64) return fail(ErrorKind::InvalidArgument, "shard count must be between 2 and 64");
  return {};
}

Result<void> check_manifest_path_kind(const std::filesystem::path& path) {
  // Absence is accepted here, because the create and startup paths each decide what an absent
  // manifest means.
  return check_kind(path, [](IoFailure) -> Result<void> { return {}; });
}

Result<void> require_existing_manifest_file(const std::filesystem::path& path) {
  // Absence becomes DataCorruption, and the IoFailure is kept as its source for diagnostics.
  return check_kind(path, [&path](IoFailure failure) -> Result<void> {
    return fail(EngineError(ErrorKind::DataCorruption, strformat("required manifest {} is missing", display_path(path)),
                            std::make_unique<IoFailure>(std::move(failure))));
  });
}

Result<std::filesystem::path> resolve_manifest_path(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  // A bare "manifest.sqlite" has an empty parent_path. It is refused rather than resolved against
  // the working directory.
  if (parent.empty()) {
    return fail(ErrorKind::FailedPrecondition,
                strformat("manifest path {} has no parent directory", display_path(path)));
  }
  auto status = platform::link_status(parent);
  if (!status) {
    return fail(io_error(strformat("failed to inspect manifest directory {}", display_path(parent)),
                         std::move(status.error())));
  }
  // Only a directory itself will do: a link to one would let the manifest move with the link.
  if (status->type != platform::FileType::Directory) {
    return fail(ErrorKind::FailedPrecondition,
                strformat("manifest path {} is not a real directory", display_path(parent)));
  }
  const std::filesystem::path name = path.filename();
  // A path that ends in a separator, such as "real/", has an empty filename.
  if (name.empty()) {
    return fail(ErrorKind::FailedPrecondition, strformat("manifest path {} has no file name", display_path(path)));
  }
  // Links in components above the parent are resolved here. Only the parent itself was required
  // not to be a link.
  auto canonical = platform::canonical_path(parent);
  if (!canonical) {
    return fail(io_error(strformat("failed to resolve manifest directory {}", display_path(parent)),
                         std::move(canonical.error())));
  }
  return *canonical / name;
}

Result<Connection> create_manifest_connection(const std::filesystem::path& path) {
  // The kind check runs before the open, so the create flag never creates a file through a link or
  // tries to open a directory.
  VK_TRY(check_manifest_path_kind(path));
  return open_resolved(path, kCreateFlags);
}

Result<Connection> open_existing_manifest(const std::filesystem::path& path) {
  VK_TRY(require_existing_manifest_file(path));
  return open_resolved(path, kExistingFlags);
}

Result<void> prepare_manifest_connection(Connection& connection) {
  if (auto timeout = set_busy_timeout(connection, kManifestBusyTimeoutMs); !timeout) return timeout;
  return apply_manifest_pragmas(connection);
}

Result<void> apply_manifest_pragmas(Connection& connection) {
  if (auto set = exec_internal(connection, "PRAGMA cell_size_check = ON"); !set) return set;
  auto checking = query_integer_value(connection, "PRAGMA cell_size_check");
  if (!checking) return fail(internal(std::move(checking.error())));
  if (*checking != 1) return fail(ErrorKind::Internal, "SQLite did not enable manifest b-tree cell-size checking");

  // integrity_check(1) stops at the first problem. A sound database yields exactly one row, "ok",
  // so any other row count or text counts as corruption.
  auto statement = Statement::prepare(connection, "PRAGMA main.integrity_check(1)");
  if (!statement) return fail(internal(std::move(statement.error())));
  auto rows = collect_text_rows(*statement);
  if (!rows) return fail(internal(std::move(rows.error())));
  if (rows->size() != 1 || rows->front() != "ok") {
    return fail(ErrorKind::DataCorruption, "SQLite manifest integrity verification failed");
  }

  // These settings apply only to this connection, so every manifest connection must go through
  // this function.
  if (auto set = exec_internal(connection, "PRAGMA synchronous = FULL"); !set) return set;
  return exec_internal(connection, "PRAGMA foreign_keys = ON");
}

Result<void> require_manifest_wal(Connection& connection) {
  auto mode = query_text_value(connection, "PRAGMA journal_mode = WAL");
  if (!mode) return fail(internal(std::move(mode.error())));
  if (!equal_ignoring_ascii_case(*mode, "wal")) {
    return fail(ErrorKind::FailedPrecondition,
                strformat("SQLite retained journal mode {} instead of enabling WAL", *mode));
  }
  return {};
}

Result<bool> open_manifest_for_startup(const std::filesystem::path& path, std::uint16_t requested) {
  // A link or another non-file at the path fails here; it is not treated as absent.
  VK_TRY(check_manifest_path_kind(path));
  // Nothing to open (absent, or unreadable status): the open job creates or recovers it.
  if (!platform::path_status(path)) return true;
  // The manifest exists here, so the open never creates it. A manifest that fails the integrity
  // check makes this call fail rather than answer true.
  auto connection = VK_TRY(open_existing_manifest(path));
  VK_TRY(prepare_manifest_connection(connection));
  return manifest_needs_recovery(connection, requested);
}

void record_storage_degradation(const StorageRoot& root) noexcept {
  try {
    // The gate is failed first, so schema operations are refused even when every later step fails
    // or throws.
    if (root.coordination != nullptr) mark_schema_gate_failed(*root.coordination->gate);
    // Without a catalog there is no shard count to record, so only the gate is marked.
    if (root.catalog == nullptr) return;
    // open_existing_manifest never creates a file, so a missing manifest leaves only the failed
    // gate.
    auto connection = open_existing_manifest(root.data_directory / kManifestFileName);
    if (!connection) return;
    // A manifest locked by another writer is not waited for: the gate is failed already, and
    // the caller must report its own error now.
    if (!set_busy_timeout(*connection, 0)) return;
    // This runs the integrity check too, so a manifest that fails it is not written to.
    if (!apply_manifest_pragmas(*connection)) return;
    (void)record_degradation(*connection, root.catalog->routing.shard_count, root.layout);
  } catch (...) {
    // Nothing escapes: the durable record is best effort, the gate's state is what counts.
  }
}

SqliteResult<std::string> query_text_value(Connection& connection, std::string_view sql) {
  auto row = VK_TRY(first_row(connection, sql, 0));
  return read_text_column(row, 0);
}

SqliteResult<std::int64_t> query_integer_value(Connection& connection, std::string_view sql) {
  auto row = VK_TRY(first_row(connection, sql, 0));
  return read_integer_column(row, 0);
}

SqliteResult<std::pair<std::int64_t, std::int64_t>> query_integer_pair(Connection& connection, std::string_view sql,
                                                                       std::string_view bound) {
  // The text is bound as ?1 and columns 0 and 1 are read, so the query must select at least two
  // integer columns.
  auto row = VK_TRY(first_row(connection, sql, 1, bound));
  auto first = VK_TRY(read_integer_column(row, 0));
  auto second = VK_TRY(read_integer_column(row, 1));
  return std::pair{first, second};
}

SqliteResult<std::int64_t> query_integer_bound(Connection& connection, std::string_view sql, std::string_view bound) {
  auto row = VK_TRY(first_row(connection, sql, 1, bound));
  return read_integer_column(row, 0);
}

SqliteResult<bool> query_exists(Connection& connection, std::string_view sql) {
  auto row = VK_TRY(first_row(connection, sql, 0));
  return read_boolean_column(row, 0);
}

SqliteResult<bool> query_exists_bound(Connection& connection, std::string_view sql, std::string_view bound) {
  auto row = VK_TRY(first_row(connection, sql, 1, bound));
  return read_boolean_column(row, 0);
}

std::optional<std::size_t> find_named_column(std::span<const std::string> names, std::string_view name,
                                             std::size_t& cursor) {
  // The cursor is a reference shared across calls. A hit returns its index and the post-increment
  // moves the cursor past it. A miss leaves the cursor at names.size(). For example, with
  // {"id","name","value","name"} and cursor 0, "name" gives 1 (cursor 2), then 3 (cursor 4), then
  // nullopt.
  for (; cursor < names.size(); ++cursor) {
    if (names[cursor] == name) return cursor++;
  }
  return std::nullopt;
}

}  // namespace velkoro::storage
