#include "storage/shard/shard_identity.h"

#include <algorithm>
#include <vector>

#include <sqlite3.h>

#include "common/ascii.h"
#include "common/format.h"
#include "common/never_freed.h"
#include "platform/os/os.h"
#include "platform/sqlite/sqlite_error.h"
#include "storage/migration/migration_fault.h"
#include "storage/shard/schema_rows.h"
#include "storage/shard/shard_connection.h"
#include "storage/shard/shard_directory.h"

namespace velkoro::storage {

namespace {

namespace fs = std::filesystem;
using platform::Connection;

// NOCASE together with LIMIT 2 is enough to tell "exactly one match" from none or several.
constexpr std::string_view kMetadataObjectSql =
    "SELECT type, name, sql FROM sqlite_schema WHERE name = 'velkoro_shard_metadata' COLLATE NOCASE LIMIT 2";
// Reads up to one row beyond the three expected columns, so an extra column reaches the
// comparison.
constexpr std::string_view kMetadataColumnsSql =
    "SELECT cid, name, type, \"notnull\", dflt_value, pk, hidden "
    "FROM pragma_table_xinfo('velkoro_shard_metadata') LIMIT 4";
// Yields no row when the table is not listed, which check_metadata_strict treats as not STRICT.
constexpr std::string_view kMetadataStrictSql =
    "SELECT strict FROM pragma_table_list WHERE schema = 'main' AND name = 'velkoro_shard_metadata'";
// LIMIT 3 still shows a second row, enough to refuse anything but a single row.
constexpr std::string_view kMetadataRowSql =
    "SELECT singleton, layout_id, shard_id FROM velkoro_shard_metadata ORDER BY singleton LIMIT 3";
// Limited to the metadata table; a sound table yields one row reading "ok".
constexpr std::string_view kMetadataIntegritySql = "PRAGMA main.integrity_check('velkoro_shard_metadata')";
// ?1 is the relation name; tables and views both count, matched case-insensitively.
constexpr std::string_view kRelationExistsSql =
    "SELECT EXISTS( SELECT 1 FROM main.sqlite_schema WHERE name = ?1 COLLATE NOCASE AND type IN ('table', 'view') )";

// The columns the creation statement gives the metadata table, as pragma_table_xinfo reports them.
constexpr std::array kMetadataColumns = {
    column_spec(0, "singleton", "INTEGER", false, 1),
    column_spec(1, "layout_id", "BLOB", true, 0),
    column_spec(2, "shard_id", "INTEGER", true, 0),
};

// Space, tab, newline, form feed and carriage return; any other character, vertical tab included,
// is part of a word.
bool is_schema_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::unexpected<EngineError> corruption(std::string message) {
  return fail(ErrorKind::DataCorruption, std::move(message));
}

// Runs a single-value integer pragma.
Result<std::int64_t> read_integer_pragma(Connection& connection, std::string_view sql, std::string_view message) {
  auto statement = platform::Statement::prepare(connection, sql);
  if (!statement) return std::unexpected(shard_metadata_error(std::move(statement.error()), message));
  auto value = platform::query_integer_value(*statement);
  if (!value) return std::unexpected(shard_metadata_error(std::move(value.error()), message));
  return *value;
}

// Passes only for one schema object that is a table, named exactly in the expected case, whose
// stored SQL is canonical.
Result<void> check_metadata_object(Connection& connection) {
  auto rows = query_rows(connection.handle(), kMetadataObjectSql, std::nullopt, read_schema_object_row);
  if (!rows) return std::unexpected(shard_metadata_error(std::move(rows.error()), "failed to inspect shard metadata schema"));
  // The lookup ignores case so that a look-alike in another case is found and refused here,
  // rather than passing as "no metadata table".
  if (rows->size() != 1) return corruption("shard metadata table has an incompatible schema");
  const SchemaObjectRow& row = rows->front();
  if (row.type != "table" || row.name != kShardMetadataTableName || !row.sql ||
      !is_canonical_shard_metadata_sql(*row.sql)) {
    return corruption("shard metadata table has an incompatible schema");
  }
  return {};
}

// An injected read fault takes the same error path as a real query failure.
Result<void> check_metadata_columns(Connection& connection) {
  constexpr std::string_view kMessage = "failed to inspect shard metadata columns";
  if (auto injected = migration_read_fault_at(MigrationReadPoint::MetadataColumns)) {
    return std::unexpected(shard_metadata_error(std::move(*injected), kMessage));
  }
  auto rows = query_rows(connection.handle(), kMetadataColumnsSql, std::nullopt, read_table_xinfo_row);
  if (!rows) return std::unexpected(shard_metadata_error(std::move(rows.error()), kMessage));
  if (!rows_match_column_specs(*rows, kMetadataColumns)) {
    return corruption("shard metadata table has incompatible columns");
  }
  return {};
}

Result<void> check_metadata_strict(Connection& connection) {
  constexpr std::string_view kMessage = "failed to inspect shard metadata flags";
  if (auto injected = migration_read_fault_at(MigrationReadPoint::MetadataFlags)) {
    return std::unexpected(shard_metadata_error(std::move(*injected), kMessage));
  }
  auto statement = platform::Statement::prepare(connection, kMetadataStrictSql);
  if (!statement) return std::unexpected(shard_metadata_error(std::move(statement.error()), kMessage));
  auto row = statement->step();
  if (!row) return std::unexpected(shard_metadata_error(std::move(row.error()), kMessage));
  // step() reports whether a row came back; no row means the table is not listed as STRICT.
  if (!*row) return corruption("shard metadata table is not STRICT");
  auto strict = read_integer_column(*statement, 0);
  if (!strict) return std::unexpected(shard_metadata_error(std::move(strict.error()), kMessage));
  if (*strict != 1) return corruption("shard metadata table is not STRICT");
  return {};
}

// Layout ids are compared by length and bytes; a shard id mismatch names both values, for example
// stored 5 for shard 3 gives "identifies physical shard 5, expected 3".
Result<void> check_metadata_row(Connection& connection, ShardId shard, std::span<const std::uint8_t, 16> layout_id) {
  auto rows = query_rows(connection.handle(), kMetadataRowSql, std::nullopt, read_shard_metadata_row);
  if (!rows) return std::unexpected(shard_metadata_error(std::move(rows.error()), "failed to read shard metadata"));
  if (rows->size() != 1 || rows->front().singleton != 1) {
    return corruption("shard metadata must contain exactly its singleton row");
  }
  const ShardMetadataRow& row = rows->front();
  if (row.layout_id.size() != layout_id.size() ||
      !std::equal(row.layout_id.begin(), row.layout_id.end(), layout_id.begin())) {
    return corruption("shard belongs to a different Velkoro layout");
  }
  if (row.shard_id != static_cast<std::int64_t>(shard)) {
    return corruption(strformat("shard metadata identifies physical shard {}, expected {}", row.shard_id, shard));
  }
  return {};
}

// user_version against the generation: negative when older, 0 when equal, positive when newer.
// A negative stored value (the field is signed) counts as older than any generation.
int compare_generation(std::int64_t user_version, std::uint64_t generation) {
  if (user_version < 0) return -1;
  auto stored = static_cast<std::uint64_t>(user_version);
  return stored < generation ? -1 : stored > generation ? 1 : 0;
}

}  // namespace

// Removes leading and trailing whitespace and joins words with one space, so "CREATE  TABLE\n t ("
// becomes "CREATE TABLE t (".
std::string normalize_schema_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_schema_whitespace(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_schema_whitespace(text[i])) ++i;
    if (i > start) {
      if (!out.empty()) out.push_back(' ');
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

namespace {
// Built when the library loads and never freed: the runtime's threads compare with it until the
// process ends (common/never_freed.h).
const std::string& g_canonical_shard_metadata_sql = never_freed(normalize_schema_whitespace(kShardMetadataCreateSql));
}  // namespace

// The size limit is checked before normalising, so oversized stored SQL is refused without being
// copied.
bool is_canonical_shard_metadata_sql(std::string_view sql) {
  if (sql.size() > kShardMetadataSqlLimit) return false;
  return normalize_schema_whitespace(sql) == g_canonical_shard_metadata_sql;
}

// Maps the SQLite failure, then recasts its kind as a read failure, keeping the mapped error as
// the cause.
EngineError shard_metadata_error(platform::SqliteFailure failure, std::string_view message) {
  EngineError mapped = platform::map_internal_sqlite_error(std::move(failure));
  ErrorKind kind = platform::read_failure_kind(mapped.kind());
  return storage_error(kind, message, std::move(mapped));
}

Result<ShardHeaderFields> read_shard_identity_pragmas(Connection& connection) {
  auto application_id =
      VK_TRY(read_integer_pragma(connection, "PRAGMA application_id", "failed to read shard application ID"));
  auto user_version =
      VK_TRY(read_integer_pragma(connection, "PRAGMA user_version", "failed to read shard schema generation"));
  return ShardHeaderFields{application_id, user_version};
}

namespace {

Result<std::string> read_journal_mode(Connection& connection) {
  constexpr std::string_view kMessage = "failed to read shard journal mode";
  auto statement = platform::Statement::prepare(connection, "PRAGMA journal_mode");
  if (!statement) return std::unexpected(shard_metadata_error(std::move(statement.error()), kMessage));
  auto mode = platform::query_text_value(*statement);
  if (!mode) return std::unexpected(shard_metadata_error(std::move(mode.error()), kMessage));
  return std::move(*mode);
}

}  // namespace

namespace {

// FailedPrecondition unless `mode` (as SQLite reports it) is WAL.
Result<void> check_shard_wal(const fs::path& path, std::string_view mode) {
  // Compared without case, so "WAL" and "wal" both pass.
  if (!equal_ignoring_ascii_case(mode, "wal")) {
    return fail(ErrorKind::FailedPrecondition,
                strformat("shard {} uses journal mode {}, expected WAL", platform::display_path(path), mode));
  }
  return {};
}

}  // namespace

Result<void> require_shard_wal(Connection& connection, const fs::path& path) {
  return check_shard_wal(path, VK_TRY(read_journal_mode(connection)));
}

Result<void> check_shard_metadata_integrity(Connection& connection) {
  auto rows = query_text_rows(connection.handle(), kMetadataIntegritySql, std::nullopt);
  if (!rows) return std::unexpected(shard_metadata_error(std::move(rows.error()), "failed to check shard metadata integrity"));
  // Any result besides a single "ok" row, including several problem rows, is corruption.
  if (rows->size() != 1 || rows->front() != "ok") return corruption("shard metadata integrity check failed");
  return {};
}

// Schema, columns and the STRICT flag are checked before the row is read, so the row query runs
// only on a table whose shape already matched.
Result<void> verify_shard_metadata(Connection& connection, ShardId shard, std::span<const std::uint8_t, 16> layout_id) {
  if (auto checked = check_metadata_object(connection); !checked) return checked;
  if (auto checked = check_metadata_columns(connection); !checked) return checked;
  if (auto checked = check_metadata_strict(connection); !checked) return checked;
  if (auto checked = check_metadata_row(connection, shard, layout_id); !checked) return checked;
  return check_shard_metadata_integrity(connection);
}

namespace {

// The identity checks on header fields already read. `journal_mode` is the file's journal mode
// when the caller read it with the fields; otherwise it is read here, only when the checks reach it.
Result<void> check_shard_identity(Connection& connection, const fs::path& path, ShardId shard,
                                  std::uint64_t generation, std::span<const std::uint8_t, 16> layout_id,
                                  std::uint32_t shard_application_id, const ShardHeaderFields& header,
                                  const std::string* journal_mode) {
  // A matching application_id goes on to generation, WAL and metadata; another nonzero value is a
  // foreign file (FailedPrecondition); zero is an unstamped shard (corruption).
  if (header.application_id == static_cast<std::int64_t>(shard_application_id)) {
    int order = compare_generation(header.user_version, generation);
    // Newer is FailedPrecondition, older is DataCorruption, so only an equal generation reaches
    // the journal-mode check.
    if (order > 0) {
      return fail(ErrorKind::FailedPrecondition, strformat("shard {} was written by a newer schema generation", shard));
    }
    if (order < 0) return corruption(strformat("shard {} schema generation does not match its catalog", shard));
    // When the caller has already read the journal mode, it is used rather than read a second
    // time.
    if (journal_mode != nullptr) {
      VK_TRY(check_shard_wal(path, *journal_mode));
    } else {
      VK_TRY(require_shard_wal(connection, path));
    }
    return verify_shard_metadata(connection, shard, layout_id);
  }
  if (header.application_id != 0) {
    return fail(ErrorKind::FailedPrecondition,
                strformat("shard {} has foreign application identifier {}", shard,
                          hex_application_id(static_cast<std::uint64_t>(header.application_id))));
  }
  return corruption(strformat("ready shard {} is missing its Velkoro application ID", shard));
}

}  // namespace

Result<void> verify_shard_identity(Connection& connection, const fs::path& path, ShardId shard,
                                   std::uint64_t generation, std::span<const std::uint8_t, 16> layout_id,
                                   std::uint32_t shard_application_id) {
  const ShardHeaderFields header = VK_TRY(read_shard_identity_pragmas(connection));
  return check_shard_identity(connection, path, shard, generation, layout_id, shard_application_id, header, nullptr);
}

namespace {

// The range checks of shard and generation, and writability.
Result<void> check_ready_limits(Connection& connection, ShardId shard, std::uint64_t generation) {
  // Internal: the shard id comes from the caller, not from the file.
  if (shard > kMaxShardId) return fail(ErrorKind::Internal, strformat("shard {} is outside the supported range", shard));
  if (generation >= kSchemaGenerationLimit) {
    return fail(ErrorKind::FailedPrecondition, "catalog schema generation does not fit SQLite user_version");
  }
  return require_writable_shard(connection);
}

// The checks of verify_ready_shard that are about the connection and the arguments rather than
// the file's content.
Result<void> check_ready_connection(Connection& connection, ShardId shard, std::uint64_t generation) {
  // Cell size checks are turned on before any limit or writability check runs.
  if (auto checked = enable_shard_cell_size_checks(connection); !checked) return checked;
  return check_ready_limits(connection, shard, generation);
}

// Whether the file at the connection's path is no longer the one it has open (renamed, replaced
// or removed).
Result<bool> shard_file_moved(Connection& connection) {
  int moved = 0;
  const int rc = sqlite3_file_control(connection.handle(), "main", SQLITE_FCNTL_HAS_MOVED, &moved);
  if (rc != SQLITE_OK) {
    return std::unexpected(shard_metadata_error(platform::failure_from_code(connection.handle(), rc),
                                                "failed to inspect the shard file"));
  }
  return moved != 0;
}

// Whether `kept` may stand for the ready-shard checks of `shard` at `path`: verified for the same
// shard, generation and layout identity, the file at the path still the one it has open, and
// nothing written to that file since its checks began.
Result<bool> still_verified(VerifiedShard& kept, const fs::path& path, ShardId shard, std::uint64_t generation,
                            const ShardLayout& layout) {
  if (kept.shard != shard || kept.generation != generation || kept.layout_id != layout.layout_id ||
      kept.shard_application_id != layout.shard_application_id) {
    return false;
  }
  // The path checks of an open run all the same: the same file may now be reached another way.
  VK_TRY(resolve_shard_path(path));
  if (VK_TRY(shard_file_moved(kept.connection))) return false;
  // data_version changes when another connection commits and total_changes counts this
  // connection's writes, so an equal mark means nothing wrote since it was read.
  return VK_TRY(read_shard_mark(kept.connection)) == kept.mark;
}

}  // namespace

Result<void> verify_ready_shard(Connection& connection, const fs::path& path, ShardId shard,
                                std::uint64_t generation, const ShardLayout& layout) {
  if (auto checked = check_ready_connection(connection, shard, generation); !checked) return checked;
  if (auto identity = verify_shard_identity(connection, path, shard, generation, layout.layout_id,
                                            layout.shard_application_id);
      !identity) {
    return identity;
  }
  return apply_shard_durability_pragmas(connection);
}

Result<ShardHeaderMark> read_shard_header_mark(Connection& connection) {
  // Plain PRAGMA statements: a new pooled connection reads these on every open, and they compile
  // faster than one statement joining the table-valued forms.
  ShardHeaderMark mark;
  mark.schema_version =
      VK_TRY(read_integer_pragma(connection, "PRAGMA schema_version", "failed to read shard schema version"));
  const ShardHeaderFields header = VK_TRY(read_shard_identity_pragmas(connection));
  mark.application_id = header.application_id;
  mark.user_version = header.user_version;
  mark.journal_mode = VK_TRY(read_journal_mode(connection));
  return mark;
}

// Like verify_ready_shard, but reads the header inside one read transaction and returns it as a
// mark for later comparison.
Result<ShardHeaderMark> verify_ready_shard_marked(Connection& connection, const fs::path& path, ShardId shard,
                                                  std::uint64_t generation, const ShardLayout& layout) {
  VK_TRY(check_ready_connection(connection, shard, generation));
  // One read transaction, so that the mark describes exactly the state whose identity passed.
  if (auto begun = connection.exec("BEGIN DEFERRED"); !begun) {
    return std::unexpected(shard_metadata_error(std::move(begun.error()), "failed to begin the shard identity read"));
  }
  Result<ShardHeaderMark> mark = [&]() -> Result<ShardHeaderMark> {
    const ShardHeaderMark read = VK_TRY(read_shard_header_mark(connection));
    // The identity is checked on the fields the mark just read, not on a second reading of them.
    VK_TRY(check_shard_identity(connection, path, shard, generation, layout.layout_id, layout.shard_application_id,
                                ShardHeaderFields{read.application_id, read.user_version}, &read.journal_mode));
    return read;
  }();
  // Runs even when the checks failed, so the read transaction always ends; nothing was written, so
  // it is rolled back.
  auto ended = connection.exec("ROLLBACK");
  if (!mark) return mark;  // a failed end behind it is dropped
  if (!ended) return std::unexpected(shard_metadata_error(std::move(ended.error()), "failed to end the shard identity read"));
  // Applied after the read transaction ends, outside it.
  VK_TRY(apply_shard_durability_pragmas(connection));
  return mark;
}

// Skips the schema checks: a header mark equal to the verified one (schema_version included)
// leaves the schema unchanged; the row is still checked. A changed mark is false, not an error.
Result<bool> verify_ready_shard_at_mark(Connection& connection, ShardId shard, std::uint64_t generation,
                                        const ShardLayout& layout, const ShardHeaderMark& verified) {
  VK_TRY(check_ready_limits(connection, shard, generation));
  if (VK_TRY(read_shard_header_mark(connection)) != verified) return false;
  VK_TRY(check_metadata_row(connection, shard, layout.layout_id));
  VK_TRY(apply_shard_durability_pragmas(connection));
  return true;
}

// require_shard_file runs before the open, so a missing or linked path is refused before any
// connection is made.
Result<Connection> open_ready_shard(const fs::path& path, ShardId shard, std::uint64_t generation,
                                    const ShardLayout& layout) {
  VK_TRY(require_shard_file(path));
  auto connection = VK_TRY(open_shard_connection(path));
  // Leaving by an error drops the connection, which closes it.
  VK_TRY(set_shard_busy_timeout(connection));
  if (auto verified = verify_ready_shard(connection, path, shard, generation, layout); !verified) {
    return std::unexpected(std::move(verified.error()));
  }
  return connection;
}

// total_changes comes from the connection itself and needs no statement.
Result<ShardMark> read_shard_mark(Connection& connection) {
  ShardMark mark;
  mark.data_version =
      VK_TRY(read_integer_pragma(connection, "PRAGMA data_version", "failed to read shard change marks"));
  mark.total_changes = connection.total_changes();
  mark.header = VK_TRY(read_shard_header_mark(connection));
  return mark;
}

// The mark is read before verification, so any write during or after the checks makes a later
// still_verified comparison fail.
Result<VerifiedShard> open_verified_shard(const fs::path& path, ShardId shard, std::uint64_t generation,
                                          const ShardLayout& layout) {
  VK_TRY(require_shard_file(path));
  Connection connection = VK_TRY(open_shard_connection(path));
  VK_TRY(set_shard_busy_timeout(connection));
  const ShardMark mark = VK_TRY(read_shard_mark(connection));
  VK_TRY(verify_ready_shard(connection, path, shard, generation, layout));
  return VerifiedShard{std::move(connection), mark, shard, generation, layout.layout_id, layout.shard_application_id};
}

Result<VerifiedShard> reverify_shard(std::optional<VerifiedShard> kept, const fs::path& path, ShardId shard,
                                     std::uint64_t generation, const ShardLayout& layout) {
  VK_TRY(require_shard_file(path));
  if (kept && VK_TRY(still_verified(*kept, path, shard, generation, layout))) {
    VK_TRY(check_ready_connection(kept->connection, shard, generation));
    VK_TRY(apply_shard_durability_pragmas(kept->connection));
    return std::move(*kept);
  }
  // The old connection is dropped before a new one is opened on the same path.
  kept.reset();
  return open_verified_shard(path, shard, generation, layout);
}

Result<void> check_migration_layout_parameters(std::uint16_t shard_count, std::uint64_t generation,
                                               std::uint32_t shard_application_id,
                                               std::uint32_t shard_metadata_version) {
  // Only 2 to 64 shards pass; 1 or 65 is Internal.
  if (shard_count < 2 || shard_count > 64) return fail(ErrorKind::Internal, "validated shard layout has an invalid shard count");
  if (generation >= kSchemaGenerationLimit) {
    return std::unexpected(
        conversion_error(ErrorKind::FailedPrecondition, "catalog schema generation does not fit SQLite user_version"));
  }
  if (shard_application_id != kShardApplicationId || shard_metadata_version != kShardMetadataVersion) {
    return corruption("manifest shard-layout format is unsupported");
  }
  return {};
}

// The name is bound as a parameter, not joined into the SQL text.
platform::SqliteResult<bool> relation_exists(Connection& connection, std::string_view name) {
  return query_boolean(connection.handle(), kRelationExistsSql, {name});
}

}  // namespace velkoro::storage
