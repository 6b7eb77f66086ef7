// The ShardIdentity every shard file carries, and the checks that verify it on an open connection:
// the header application_id (the layout's tag) and user_version (the catalog's schema
// generation), WAL journal mode, and the one-row table velkoro_shard_metadata naming the layout
// and the physical shard. Everything here reads; shard creation writes the identity and a
// migration step advances its generation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/types.h"
#include "platform/sqlite/sqlite.h"
#include "storage/manifest/manifest_layout.h"
#include "storage/manifest/manifest_schema.h"  // kShardApplicationId, the "VLKH" tag

namespace velkoro::storage {

// The reserved metadata table of every shard.
inline constexpr std::string_view kShardMetadataTableName = "velkoro_shard_metadata";

// The statement that creates the metadata table. Byte-exact: shard creation runs it, and the
// identity check and the fingerprint compare the stored definition with it (whitespace aside).
inline constexpr std::string_view kShardMetadataCreateSql =
    "CREATE TABLE velkoro_shard_metadata (\n"
    "    singleton INTEGER PRIMARY KEY CHECK (singleton = 1),\n"
    "    layout_id BLOB NOT NULL\n"
    "        CHECK (typeof(layout_id) = 'blob' AND length(layout_id) = 16),\n"
    "    shard_id INTEGER NOT NULL CHECK (shard_id BETWEEN 0 AND 63)\n"
    ") STRICT";

// The only version of this identity format.
inline constexpr std::uint32_t kShardMetadataVersion = 1;
// A stored metadata-table definition longer than this is refused before it is normalised.
inline constexpr std::size_t kShardMetadataSqlLimit = 4096;
// Schema generations must stay below this: user_version is a signed 32-bit field.
inline constexpr std::uint64_t kSchemaGenerationLimit = std::uint64_t{1} << 31;
// The highest physical shard id a layout may have.
inline constexpr ShardId kMaxShardId = 63;

using LayoutId = std::array<std::uint8_t, 16>;

// `text` split at runs of ASCII space, tab, line feed, form feed and carriage return (not
// vertical tab), empty pieces dropped, the pieces joined by single spaces.
std::string normalize_schema_whitespace(std::string_view text);

// True when `sql` is at most kShardMetadataSqlLimit bytes and equals kShardMetadataCreateSql
// once both are whitespace-normalised (letter case matters).
bool is_canonical_shard_metadata_sql(std::string_view sql);

// The two header fields as SQLite reports them.
struct ShardHeaderFields {
  std::int64_t application_id = 0;
  std::int64_t user_version = 0;
};

// The SQLite failure of a read of shard identity, mapped as the system's own: storage-level
// kinds (Busy, ReadOnly, StorageFull, ...) stay, every other kind becomes DataCorruption; the
// message names the failed read and the mapped error is the source.
EngineError shard_metadata_error(platform::SqliteFailure failure, std::string_view message);

// PRAGMA application_id, then PRAGMA user_version.
Result<ShardHeaderFields> read_shard_identity_pragmas(platform::Connection& connection);

// The journal mode must be WAL (any letter case); FailedPrecondition
// "shard {path} uses journal mode {mode}, expected WAL" otherwise.
Result<void> require_shard_wal(platform::Connection& connection, const std::filesystem::path& path);

// The metadata table's definition, columns, STRICT flag, single row (this layout, this shard)
// and integrity. Any deviation is DataCorruption with a message naming it.
Result<void> verify_shard_metadata(platform::Connection& connection, ShardId shard,
                                   std::span<const std::uint8_t, 16> layout_id);

// PRAGMA integrity_check of the metadata table must return the single row "ok".
Result<void> check_shard_metadata_integrity(platform::Connection& connection);

// The full identity at `generation`: header fields, then WAL, then the metadata table. A newer
// generation or a foreign application id is FailedPrecondition; an older generation or a
// missing application id is DataCorruption.
Result<void> verify_shard_identity(platform::Connection& connection, const std::filesystem::path& path,
                                   ShardId shard, std::uint64_t generation,
                                   std::span<const std::uint8_t, 16> layout_id,
                                   std::uint32_t shard_application_id);

// Cell-size checks, range checks of shard and generation, writability, the identity, and then
// the durability pragmas: a connection that passes is ready for use.
Result<void> verify_ready_shard(platform::Connection& connection, const std::filesystem::path& path,
                                ShardId shard, std::uint64_t generation, const ShardLayout& layout);

// Opens an existing shard file that the layout says is ready and verifies it; the connection is
// closed on any failure.
Result<platform::Connection> open_ready_shard(const std::filesystem::path& path, ShardId shard,
                                              std::uint64_t generation, const ShardLayout& layout);

// The parts of a shard file's header that its identity and its application-schema fingerprint
// depend on besides the metadata row: the schema cookie, which SQLite moves on every schema change
// made by any connection of any process, the two identity fields, and whether the file is in WAL
// mode. Read from the file on every call, so a change made through any connection shows.
struct ShardHeaderMark {
  std::int64_t schema_version = 0;
  std::int64_t application_id = 0;
  std::int64_t user_version = 0;
  std::string journal_mode;  // as SQLite reports it
  bool operator==(const ShardHeaderMark&) const = default;
};

Result<ShardHeaderMark> read_shard_header_mark(platform::Connection& connection);

// verify_ready_shard, returning the header mark of the state whose identity passed: the mark and
// the identity are read in one snapshot.
Result<ShardHeaderMark> verify_ready_shard_marked(platform::Connection& connection, const std::filesystem::path& path,
                                                  ShardId shard, std::uint64_t generation, const ShardLayout& layout);

// The ready-shard checks of a connection from open_shard_connection (cell-size checks already on)
// to a file whose identity passed at header mark `verified`, for the same shard, generation and
// layout. The range and writability checks run; then, when the file's mark still equals
// `verified`, the checks that read only the header and the schema are not repeated: the metadata
// row, which the mark does not cover, is read and checked, and the durability pragmas are
// applied. False when the mark has moved (nothing else was done; the caller checks in full).
Result<bool> verify_ready_shard_at_mark(platform::Connection& connection, ShardId shard, std::uint64_t generation,
                                        const ShardLayout& layout, const ShardHeaderMark& verified);

// What one shard connection can tell about the file it reads without reading it again. Two equal
// marks read on the same connection mean that no statement in between read anything else than the
// first did, whoever changed the file:
// - data_version moves whenever another connection (of this or another process) has committed to
//   the file;
// - total_changes moves with every row that this connection's own statements change;
// - schema_version (the schema cookie) moves with every change of the schema, this connection's
//   own included (a dropped or altered metadata table changes no row);
// - the header fields application_id and user_version and the journal mode, which a PRAGMA on
//   this connection changes without moving any of the above.
struct ShardMark {
  std::int64_t data_version = 0;
  std::int64_t total_changes = 0;
  ShardHeaderMark header;
  bool operator==(const ShardMark&) const = default;
};

// The connection's mark, read by one statement; a failure is reported as shard_metadata_error
// "failed to read shard change marks".
Result<ShardMark> read_shard_mark(platform::Connection& connection);

// A shard connection that passed the ready-shard checks for `shard` at `generation` with the
// identity of a layout, and the connection's mark read before those checks began.
struct VerifiedShard {
  platform::Connection connection;
  ShardMark mark;
  ShardId shard = 0;
  std::uint64_t generation = 0;
  LayoutId layout_id{};
  std::uint32_t shard_application_id = 0;
};

// The verified shard connections that one step of an open leaves to a later step of the same
// open, by shard number. They are never kept beyond the open.
struct KeptShards {
  std::vector<std::optional<VerifiedShard>> shards;
};

// open_ready_shard, keeping what reverify_shard needs.
Result<VerifiedShard> open_verified_shard(const std::filesystem::path& path, ShardId shard, std::uint64_t generation,
                                          const ShardLayout& layout);

// The ready-shard checks again, for the same step of an open or a later one. `kept` is taken when
// it was verified for the same shard, generation and layout identity, the file at `path` is
// still the one it has open, and its mark has not moved (nothing has been written to the file
// since its checks began, by anyone): then the identity, which reads only the file's content,
// is not read again, and the connection checks (cell-size checks, ranges, writability,
// durability pragmas) run as in verify_ready_shard. Otherwise, or without `kept`,
// open_verified_shard. A `kept` that is not taken is closed.
Result<VerifiedShard> reverify_shard(std::optional<VerifiedShard> kept, const std::filesystem::path& path,
                                     ShardId shard, std::uint64_t generation, const ShardLayout& layout);

// The parameters this identity format supports: 2 to 64 shards (else Internal), a generation
// below 2^31 (else FailedPrecondition), the VLKH tag and metadata version 1 (else
// DataCorruption).
Result<void> check_migration_layout_parameters(std::uint16_t shard_count, std::uint64_t generation,
                                               std::uint32_t shard_application_id,
                                               std::uint32_t shard_metadata_version);

// True when a table or view named `name` (ASCII case ignored) exists in the main schema. The
// failure is left unmapped for the caller.
platform::SqliteResult<bool> relation_exists(platform::Connection& connection, std::string_view name);

}  // namespace velkoro::storage
