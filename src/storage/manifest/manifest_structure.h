// Manifest inspection: what manifest.sqlite is (empty, legacy, or a validated versioned
// manifest), and the structural checks that validators and readers run on single tables.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"
#include "platform/sqlite/sqlite.h"
#include "storage/manifest/manifest_schema.h"
#include "storage/manifest/manifest_validated.h"

namespace velkoro::storage {

// The two header values of a manifest, read as signed 64-bit integers.
struct ManifestHeader {
  std::int64_t application_id = 0;
  std::int64_t user_version = 0;
  bool operator==(const ManifestHeader&) const = default;
};

// Validates a manifest that claims one schema version; takes the connection, the requested
// shard count and the object listing.
using ManifestValidator = std::function<Result<ValidatedManifest>(
    platform::Connection&, std::uint16_t, const std::vector<ManifestObject>&)>;
// Changes the schema of a manifest (one upgrade step, a fresh create or a legacy reset); takes
// the connection and the shard count.
using ManifestApply = std::function<Result<void>(platform::Connection&, std::uint16_t)>;

// One schema-version step.
struct ManifestMigrationStep {
  std::string name;
  ManifestApply apply;
  ManifestValidator validate;
  std::uint32_t from = 0;
  std::uint32_t to = 0;
};

// The steps, the fresh-create and legacy-reset operations and the highest version accepted.
struct ManifestVersionDescriptor {
  std::vector<ManifestMigrationStep> steps;
  ManifestApply fresh_create;
  ManifestApply legacy_reset;
  std::uint32_t current = kCurrentManifestVersion;
};

// The result of inspecting a manifest.
struct ManifestEmpty {};
struct ManifestLegacyUninitialized {};
struct ManifestLegacy {
  std::uint16_t shard_count = 0;
};
struct ManifestVersioned {
  std::uint32_t version = 0;
  ValidatedManifest manifest;
};
using ManifestInspection =
    std::variant<ManifestEmpty, ManifestLegacyUninitialized, ManifestLegacy, ManifestVersioned>;

// Decides what the manifest is and, for a versioned manifest, validates it whole with the
// validator of its version taken from `descriptor`. Only reads. Outside a transaction it reads
// one snapshot (a deferred read transaction that it ends itself); inside the caller's
// transaction it adds none.
Result<ManifestInspection> inspect_manifest(platform::Connection& connection, std::uint16_t requested,
                                            const ManifestVersionDescriptor& descriptor);

// PRAGMA application_id, then PRAGMA user_version.
Result<ManifestHeader> read_manifest_header(platform::Connection& connection);

// The one integer of a pragma read on the manifest connection (`PRAGMA data_version`, ...);
// failures carry `context` and the manifest's error kinds.
Result<std::int64_t> read_manifest_pragma(platform::Connection& connection, std::string_view sql,
                                          std::string_view context);

// The schema objects, sorted by type and name, at most 65; names beginning with the seven bytes
// "sqlite_" (SQLite's own objects) are left out, and only those.
Result<std::vector<ManifestObject>> list_manifest_objects(platform::Connection& connection);

// Compares the table's pragma_table_xinfo rows with `specs` and its strict flag with `strict`.
// Only the manifest's own table names are accepted.
Result<void> check_table_columns(platform::Connection& connection, std::string_view table,
                                 std::span<const ColumnSpec> specs, bool strict);

// Compares the stored CREATE TABLE text of `table` with `expected`, whitespace runs collapsed.
// A stored text longer than 4096 characters never matches.
Result<void> check_table_sql(platform::Connection& connection, std::string_view table,
                             std::string_view expected);

// length(sql) and substr(sql, 1, 4097) of the table's sqlite_schema row; no row is a failure.
struct SqlPrefix {
  std::int64_t length = 0;
  std::string prefix;
};
platform::SqliteResult<SqlPrefix> query_sql_prefix(platform::Connection& connection, std::string_view table);

// The shard count of the legacy key/value metadata, or nullopt when the table has no row.
Result<std::optional<std::uint16_t>> read_legacy_metadata(platform::Connection& connection);

// A count from 2 to 64 passes.
Result<void> check_shard_count_range(std::uint16_t shard_count);
// The stored count must equal the requested one.
Result<void> check_requested_shards(std::uint16_t stored, std::uint16_t requested);

// "Velkoro manifest application identifier has unsupported schema version {v}".
EngineError unsupported_manifest_version_error(std::uint32_t version);

}  // namespace velkoro::storage
