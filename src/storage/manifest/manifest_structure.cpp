#include "storage/manifest/manifest_structure.h"

#include <array>
#include <limits>
#include <memory>

#include "common/format.h"
#include "platform/sqlite/sqlite_error.h"
#include "storage/manifest/manifest_read.h"
#include "storage/shard/schema_rows.h"

namespace velkoro::storage {

namespace {

constexpr std::int64_t kLegacyApplicationId = 0;

// Parses an unsigned 16-bit decimal: an optional leading '+', then one or more digits.
std::expected<std::uint16_t, IntParseFailure> parse_u16(std::string_view text) {
  // parse_u64 decides the accepted syntax; this step only narrows the value. For example, "65536"
  // parses but fails as TooLarge, while "65535" passes.
  auto value = parse_u64(text);
  if (!value) return std::unexpected(value.error());
  if (*value > std::numeric_limits<std::uint16_t>::max()) {
    return std::unexpected(IntParseFailure(IntParseFailureKind::TooLarge));
  }
  return static_cast<std::uint16_t>(*value);
}

// The pragma_table_xinfo statement of each manifest table. The name is written into the text as
// a literal, and only these names are accepted, so no caller-supplied text reaches the SQL.
constexpr std::array<std::string_view, 17> kManifestTables = {
    kManifestTable,         kMetadataTable,          kRoutingTable,
    kPhysicalShardsTable,   kVirtualBucketsTable,    kLogicalDatabasesTable,
    kSchemaCatalogTable,    kTablesTable,            kShardLayoutTable,
    kSchemaMigrationsTable, kIntegrityTable,         kAllocationOwnersTable,
    kGeneratedIdsTable,     kTableProvisioningTable, kProvisioningDeclarationsTable,
    kHiloLeasesTable,       kGeneratedTableDdlTable,
};

// Any name outside the list gives nullopt, which check_table_columns turns into an Internal error.
// The row LIMIT stays a bound parameter for the caller to set.
std::optional<std::string> table_columns_query(std::string_view table) {
  for (std::string_view known : kManifestTables) {
    if (known == table) {
      return strformat(
          "SELECT cid, name, type, \"notnull\", dflt_value, pk, hidden "
          "FROM pragma_table_xinfo('{}') LIMIT ?1",
          known);
    }
  }
  return std::nullopt;
}

Result<ManifestInspection> inspect_unidentified(platform::Connection& connection, std::uint16_t requested,
                                                const ManifestHeader& header) {
  auto objects = VK_TRY(list_manifest_objects(connection));
  // Empty only when the version is zero and no non-SQLite object exists. A nonzero version on a
  // file with no objects falls through to the final refusal.
  if (header.user_version == 0 && objects.empty()) return ManifestInspection(ManifestEmpty{});

  // The legacy layout is exactly one object, the metadata table; any additional table or index
  // rules it out.
  bool legacy_listing = objects.size() == 1 && objects[0].type == "table" &&
                        objects[0].name == kMetadataTable;
  // Legacy files carry user_version 0 or 1. With no metadata rows, version 0 is an uninitialized
  // legacy file, and version 1 is corruption.
  if ((header.user_version == 0 || header.user_version == 1) && legacy_listing) {
    // Passing `false` requires the table not to be STRICT, which the flag query in
    // check_table_columns enforces.
    if (auto ok = check_table_columns(connection, kMetadataTable, legacy_metadata_columns(), false);
        !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    VK_TRY(check_table_sql(connection, kMetadataTable, kCreateLegacyMetadataTable));
    auto shard_count = VK_TRY(read_legacy_metadata(connection));
    if (!shard_count.has_value()) {
      if (header.user_version == 0) return ManifestInspection(ManifestLegacyUninitialized{});
      return std::unexpected(manifest_corruption("versioned legacy manifest is missing its metadata"));
    }
    // The count was range-checked inside read_legacy_metadata; here it must also equal the
    // requested count.
    VK_TRY(check_requested_shards(*shard_count, requested));
    return ManifestInspection(ManifestLegacy{*shard_count});
  }

  // No recognized layout. A Velkoro-prefixed object without the Velkoro identity is corruption;
  // anything else is simply some other database.
  for (const ManifestObject& object : objects) {
    if (object.name.starts_with("velkoro_")) {
      return std::unexpected(
          manifest_corruption("manifest identity and Velkoro schema objects are inconsistent"));
    }
  }
  return fail(ErrorKind::FailedPrecondition,
              "manifest.sqlite is not an empty or recognized Velkoro manifest");
}

Result<ManifestInspection> inspect_versioned(platform::Connection& connection, std::uint16_t requested,
                                             const ManifestVersionDescriptor& descriptor,
                                             const ManifestHeader& header) {
  std::int64_t version = header.user_version;
  // A newer version is FailedPrecondition rather than corruption, and it is refused before the
  // object listing is read.
  if (version > static_cast<std::int64_t>(descriptor.current)) {
    return fail(ErrorKind::FailedPrecondition,
                strformat("manifest schema version {} is newer than this Velkoro build supports ({})",
                          version, descriptor.current));
  }
  if (version < 0) {
    return std::unexpected(
        manifest_corruption(strformat("Velkoro manifest has invalid negative schema version {}", version)));
  }
  auto objects = VK_TRY(list_manifest_objects(connection));

  // The narrowing keeps the value, since version lies between 0 and descriptor.current at this
  // point.
  auto v = static_cast<std::uint32_t>(version);
  // The first step whose target equals the stored version supplies the validator. A version that
  // no step targets is reported as unsupported corruption.
  for (const ManifestMigrationStep& step : descriptor.steps) {
    if (step.to != v) continue;
    auto validated = VK_TRY(step.validate(connection, requested, objects));
    return ManifestInspection(ManifestVersioned{v, std::move(validated)});
  }
  return std::unexpected(unsupported_manifest_version_error(v));
}

Result<ManifestInspection> inspect_in_snapshot(platform::Connection& connection, std::uint16_t requested,
                                               const ManifestVersionDescriptor& descriptor) {
  auto header = VK_TRY(read_manifest_header(connection));
  // A zero identifier may be an empty file or a legacy manifest.
  if (header.application_id == kLegacyApplicationId) {
    return inspect_unidentified(connection, requested, header);
  }
  if (header.application_id == kManifestApplicationId) {
    return inspect_versioned(connection, requested, descriptor, header);
  }
  // The cast to unsigned makes a negative identifier print as its bit pattern in hex.
  return fail(ErrorKind::FailedPrecondition,
              strformat("manifest.sqlite has foreign application identifier {}",
                        hex_application_id(static_cast<std::uint64_t>(header.application_id))));
}

}  // namespace

Result<ManifestInspection> inspect_manifest(platform::Connection& connection, std::uint16_t requested,
                                            const ManifestVersionDescriptor& descriptor) {
  // with_manifest_snapshot runs the lambda so the header, the listing and the validation all read
  // the same file state.
  return with_manifest_snapshot(
      connection, [&] { return inspect_in_snapshot(connection, requested, descriptor); });
}

Result<std::int64_t> read_manifest_pragma(platform::Connection& connection, std::string_view sql,
                                          std::string_view context) {
  auto statement = platform::Statement::prepare(connection, sql);
  // Both the prepare and the query failures are mapped with the same context and the manifest's
  // error kinds.
  if (!statement) return std::unexpected(map_manifest_error_kind(std::move(statement.error()), context));
  auto value = platform::query_integer_value(*statement);
  if (!value) return std::unexpected(map_manifest_error_kind(std::move(value.error()), context));
  return *value;
}

Result<ManifestHeader> read_manifest_header(platform::Connection& connection) {
  // A failure here returns before user_version is read.
  auto application_id =
      read_manifest_pragma(connection, "PRAGMA application_id", "failed to read manifest application ID");
  if (!application_id) return std::unexpected(std::move(application_id.error()));
  auto user_version =
      VK_TRY(read_manifest_pragma(connection, "PRAGMA user_version", "failed to read manifest schema version"));
  return ManifestHeader{*application_id, user_version};
}

Result<std::vector<ManifestObject>> list_manifest_objects(platform::Connection& connection) {
  // Only SQLite's own objects are left out. `name NOT LIKE 'sqlite_%'` would also hide names such
  // as "sqlitex" or "SQLite1" (LIKE treats '_' as a wildcard and ignores ASCII case), letting a
  // stray object pass unnoticed; the byte prefix test leaves out exactly "sqlite_...".
  static constexpr std::string_view kSql =
      "SELECT type, name FROM sqlite_schema "
      "WHERE substr(name, 1, 7) <> 'sqlite_' ORDER BY type, name LIMIT 65";
  // LIMIT 65 bounds how many object rows a crowded file can make this read return.
  return collect_manifest_rows<ManifestObject>(
      connection, kSql, "failed to inspect manifest schema",
      decode_row<ManifestObject, std::string, std::string>);
}

Result<void> check_table_columns(platform::Connection& connection, std::string_view table,
                                 std::span<const ColumnSpec> specs, bool strict) {
  // Unknown names come from code rather than from the file, hence Internal.
  auto query = table_columns_query(table);
  if (!query) return fail(ErrorKind::Internal, "attempted to validate an unknown manifest table");
  if (specs.size() >= static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max())) {
    return fail(ErrorKind::Internal, "manifest table definition is too large to validate");
  }
  // One row more than the spec count is read, so an extra column shows up as a mismatch; for
  // example, five specs read at most six rows. The size check above keeps the +1 from overflowing
  // int64.
  auto limit = static_cast<std::int64_t>(specs.size()) + 1;
  auto rows = collect_manifest_rows_limited<TableXinfoRow>(connection, *query, limit, "failed to inspect manifest table",
                                                           read_table_xinfo_row);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (!rows_match_column_specs(*rows, specs)) {
    return std::unexpected(
        manifest_corruption(strformat("manifest table {} has an incompatible definition", table)));
  }

  static constexpr std::string_view kStrictSql =
      "SELECT strict FROM pragma_table_list WHERE schema = 'main' AND name = ?1";
  auto flag_error = [&] {
    return std::unexpected(
        manifest_corruption(strformat("manifest table {} has incompatible table flags", table)));
  };
  auto statement = platform::Statement::prepare(connection, kStrictSql);
  if (!statement) {
    return std::unexpected(
        map_manifest_error_kind(std::move(statement.error()), "failed to inspect manifest table flags"));
  }
  if (auto bound = statement->bind_text(1, table); !bound) {
    return std::unexpected(
        map_manifest_error_kind(std::move(bound.error()), "failed to inspect manifest table flags"));
  }
  auto flag = platform::query_integer_value(*statement);
  if (!flag) {
    if (flag.error().condition() == platform::SqliteFailure::Condition::QueryReturnedNoRows) return flag_error();
    return std::unexpected(
        map_manifest_error_kind(std::move(flag.error()), "failed to inspect manifest table flags"));
  }
  // A required STRICT table stored non-strict fails, and so does the reverse.
  if (*flag != (strict ? 1 : 0)) return flag_error();
  return {};
}

platform::SqliteResult<SqlPrefix> query_sql_prefix(platform::Connection& connection, std::string_view table) {
  // Reads at most 4097 characters together with the full length, so oversized SQL is detected
  // without reading all of it.
  static constexpr std::string_view kSql =
      "SELECT length(sql), substr(sql, 1, 4097) FROM sqlite_schema "
      "WHERE type = 'table' AND name = ?1";
  auto statement = VK_TRY(platform::Statement::prepare(connection, kSql));
  VK_TRY(statement.bind_text(1, table));
  auto more = VK_TRY(statement.step());
  if (!more) {
    // The caller maps this like any other SQLite failure.
    return std::unexpected(platform::SqliteFailure::query_returned_no_rows());
  }
  auto length = VK_TRY(column_integer(statement, 0));
  auto prefix = VK_TRY(column_text(statement, 1));
  return SqlPrefix{length, std::move(prefix)};
}

Result<void> check_table_sql(platform::Connection& connection, std::string_view table,
                             std::string_view expected) {
  auto stored = query_sql_prefix(connection, table);
  if (!stored) {
    return std::unexpected(
        map_manifest_error_kind(std::move(stored.error()), "failed to read manifest table SQL"));
  }
  // The length is checked first, because anything over 4096 characters fails whatever its prefix
  // holds. Collapsing whitespace runs lets formatting-only differences match.
  if (stored->length > 4096 ||
      collapse_sql_whitespace(stored->prefix) != collapse_sql_whitespace(expected)) {
    return std::unexpected(
        manifest_corruption(strformat("manifest table {} has incompatible schema SQL", table)));
  }
  return {};
}

Result<std::optional<std::uint16_t>> read_legacy_metadata(platform::Connection& connection) {
  struct Entry {
    std::string key;
    std::string value;
  };
  auto rows = VK_TRY(collect_manifest_rows<Entry>(
      connection, "SELECT key, value FROM velkoro_metadata ORDER BY key LIMIT 4",
      "failed to read legacy manifest metadata",
      decode_row<Entry, std::string, std::string>));
  // No rows at all is returned as an empty optional; the caller decides whether that means
  // uninitialized or corrupt.
  if (rows.empty()) return std::optional<std::uint16_t>();
  // Sorting by key makes the check positional, because "schema_version" sorts before
  // "shard_count".
  if (rows.size() != 2 || rows[0].key != "schema_version" || rows[1].key != "shard_count") {
    return std::unexpected(manifest_corruption("legacy manifest has incomplete or unexpected metadata"));
  }
  if (rows[0].value != "1") {
    return std::unexpected(manifest_corruption("legacy manifest has an invalid schema-version value"));
  }
  const std::string& stored = rows[1].value;
  auto parsed = parse_u16(stored);
  if (!parsed) {
    return std::unexpected(parse_int_error(ErrorKind::DataCorruption, "manifest has an invalid shard count",
                                           parsed.error()));
  }
  std::uint16_t shard_count = *parsed;
  // The round trip rejects text that parses but is not the canonical decimal form; for example,
  // "+8" parses to 8, but to_string gives "8".
  if (std::to_string(shard_count) != stored) {
    return std::unexpected(manifest_corruption("legacy manifest shard count is not canonically encoded"));
  }
  // Range-checked last, so a canonical "1" still fails here.
  VK_TRY(check_shard_count_range(shard_count));
  return std::optional<std::uint16_t>(shard_count);
}

Result<void> check_shard_count_range(std::uint16_t shard_count) {
  // Inclusive on both ends: 2 and 64 pass, while 1 and 65 fail.
  if (shard_count >= 2 && shard_count <= 64) return {};
  return std::unexpected(
      manifest_corruption(strformat("manifest shard count {} is outside the supported range", shard_count)));
}

Result<void> check_requested_shards(std::uint16_t stored, std::uint16_t requested) {
  if (stored == requested) return {};
  // FailedPrecondition rather than corruption, since the file itself is consistent.
  return fail(ErrorKind::FailedPrecondition,
              strformat("database was created with {} shards, but {} were requested", stored,
                        requested));
}

EngineError unsupported_manifest_version_error(std::uint32_t version) {
  return manifest_corruption(
      strformat("Velkoro manifest application identifier has unsupported schema version {}", version));
}

}  // namespace velkoro::storage
