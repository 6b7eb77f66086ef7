/*
 * Reads the single generated-table DDL bridge row from the manifest and accepts it only when every
 * stored field agrees with the rest of the manifest validated so far. The row's logical and
 * physical identities are recomputed from its stored SQL texts, and its declaration is rebuilt
 * from the stored database, table and column. Its lifecycle state then decides which provisioning
 * fields, migration state, journal and catalog entries must be present. ddl_logical_id and
 * ddl_bridge_declaration are the shared derivations, so any code that uses them computes the same
 * values this reader checks. The caller's ValidatedManifest must already carry the logical
 * catalog, integrity data and provisioning journal that the row is checked against.
 */
#include "storage/manifest/manifest_bridge.h"

#include <algorithm>
#include <memory>

#include "common/format.h"
#include "platform/os/blake3.h"
#include "platform/sqlite/sqlite_error.h"
#include "storage/manifest/manifest_digest.h"
#include "storage/manifest/manifest_journal.h"
#include "storage/manifest/manifest_provisioning.h"
#include "storage/manifest/manifest_read.h"
#include "storage/manifest/manifest_validated.h"

namespace velkoro::storage {

namespace {

// Feeds the low `width` bytes of `value` to the hasher in little-endian order. For value 0x0102
// and width 4 the bytes are 02 01 00 00. The buffer holds eight bytes, so width stays within 1..8.
void put_le(platform::Blake3Hasher& hasher, std::uint64_t value, int width) {
  std::array<std::uint8_t, 8> bytes{};
  for (int i = 0; i < width; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
  hasher.update(std::span<const std::uint8_t>(bytes.data(), static_cast<std::size_t>(width)));
}

// One error serves every lifecycle mismatch below, and it is reported as manifest corruption
// rather than as a failed precondition.
EngineError lifecycle_inconsistent() {
  return manifest_corruption("generated-table DDL lifecycle is inconsistent with durable migration and catalog state");
}

// Compares only the four fields that a bridge determines. The caller matches the table ID
// separately before calling this.
bool same_as_declaration(const core::CatalogTable& table, const core::TableDeclaration& declaration) {
  return table.database_id == declaration.database_id && table.table_name == declaration.table_name &&
         table.placement == declaration.placement && table.generated_policy == declaration.generated_policy;
}

}  // namespace

Result<std::array<std::uint8_t, 32>> ddl_logical_id(DdlSourceDialect dialect, std::string_view source_sql) {
  // Invalid source SQL is refused before hashing, so an identity exists only for text that passes
  // the migration SQL limits. The returned error keeps the kind of the failed check.
  if (auto ok = check_migration_sql(source_sql); !ok) {
    ErrorKind kind = ok.error().kind();
    return std::unexpected(
        storage_error(kind, "generated-table source SQL violates its storage limits", std::move(ok.error())));
  }
  platform::Blake3Hasher hasher;
  static constexpr std::string_view kDomain = "velkoro.generated-table-ddl.v1";
  // The length plus one includes the string literal's terminating NUL byte, which separates the
  // domain from the fields that follow it.
  hasher.update(std::string_view(kDomain.data(), kDomain.size() + 1));
  // The layout is fixed: a 4-byte version, the 8-byte dialect code, another 4-byte version, the
  // 8-byte SQL length, then the SQL bytes. The length prefix keeps two different SQL texts from
  // producing the same hash input. Changing any width or value changes every logical identity, and
  // the reader would then report bridges already stored as corrupt.
  put_le(hasher, 1, 4);
  put_le(hasher, static_cast<std::uint64_t>(dialect), 8);
  put_le(hasher, 1, 4);
  put_le(hasher, source_sql.size(), 8);
  hasher.update(source_sql);
  return hasher.finalize();
}

Result<core::TableDeclaration> ddl_bridge_declaration(std::uint64_t database_id, std::string table_name,
                                                      std::string generated_column) {
  VK_TRY(sql::validate_catalog_identifier(generated_column));
  auto declaration = VK_TRY(core::new_table_declaration(
      database_id, std::move(table_name), core::TablePlacement::sharded(generated_column, ShardKeyType::Int64)));
  VK_TRY(sql::validate_catalog_identifier(generated_column));
  // The policy names the same column as the Int64 shard key, which read_generated_id_policy
  // requires of every NativeRangeV1 table in the catalog.
  return core::merge_generated_policy(std::move(declaration),
                                      core::GeneratedPolicy::native_range_v1(std::move(generated_column)));
}

Result<std::optional<GeneratedTableDdlBridge>> read_generated_table_ddl(platform::Connection& connection,
                                                                        const ValidatedManifest& manifest) {
  struct Row {
    std::int64_t singleton = 0;
    Bytes logical_id;
    std::int64_t logical_digest_version = 0;
    std::int64_t source_dialect = 0;
    std::int64_t translation_version = 0;
    std::string source_sql;
    Bytes physical_migration_id;
    std::string physical_sql;
    std::int64_t database_id = 0;
    std::string table_name;
    std::string generated_column;
    std::int64_t generated_policy = 0;
    std::int64_t generated_encoding_version = 0;
    std::int64_t lifecycle_state = 0;
    std::optional<Bytes> provisioning_id;
    std::optional<Bytes> provisioning_schema_digest;
    std::optional<std::int64_t> table_id;
  };
  // LIMIT 3 reads past a single row, so duplicate rows surface as corruption instead of being
  // ignored. The type list given to decode_row must follow the SELECT column order.
  auto rows = collect_manifest_rows<Row>(
      connection,
      "SELECT singleton, logical_id, logical_digest_version, source_dialect, translation_version, "
      "source_sql, physical_migration_id, physical_sql, database_id, table_name, generated_column, "
      "generated_policy, generated_encoding_version, lifecycle_state, provisioning_id, "
      "provisioning_schema_digest, table_id FROM velkoro_generated_table_ddl ORDER BY singleton LIMIT 3",
      "failed to read generated-table DDL bridge",
      decode_row<Row, std::int64_t, Bytes, std::int64_t, std::int64_t, std::int64_t, std::string, Bytes,
                 std::string, std::int64_t, std::string, std::string, std::int64_t, std::int64_t, std::int64_t,
                 std::optional<Bytes>, std::optional<Bytes>, std::optional<std::int64_t>>);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // An empty table means no bridge is retained, which is not an error.
  if (rows->empty()) return std::optional<GeneratedTableDdlBridge>();
  if (rows->size() != 1 || (*rows)[0].singleton != 1) {
    return std::unexpected(manifest_corruption("generated-table DDL bridge must contain at most its singleton row"));
  }
  Row& row = (*rows)[0];
  // Version and encoding values other than 1 give FailedPrecondition, not corruption, so a
  // manifest using other encodings is refused without being reported as damaged.
  if (row.logical_digest_version != 1 || row.translation_version != 1) {
    return fail(ErrorKind::FailedPrecondition, "generated-table DDL bridge uses a newer identity or translation version");
  }
  if (row.generated_policy != 1 || row.generated_encoding_version != 1) {
    return fail(ErrorKind::FailedPrecondition,
                "generated-table DDL bridge uses an unsupported generated-ID policy encoding");
  }
  // Only codes 1 through 3, the values of DdlSourceDialect, reach the cast below.
  if (row.source_dialect < 1 || row.source_dialect > 3) {
    return fail(ErrorKind::FailedPrecondition, "generated-table DDL bridge uses a newer source dialect encoding");
  }
  GeneratedTableDdlBridge bridge;
  bridge.source_dialect = static_cast<DdlSourceDialect>(row.source_dialect);

  // The stored identity must equal the hash of the stored dialect and source. A change to one of
  // those columns without the matching identity is caught here.
  auto logical_id = VK_TRY(read_checksum_blob(row.logical_id, "generated-table logical identity"));
  auto expected_logical = VK_TRY(ddl_logical_id(bridge.source_dialect, row.source_sql));
  if (expected_logical != logical_id) {
    return std::unexpected(manifest_corruption("generated-table DDL logical identity does not match its exact source"));
  }

  auto physical_id =
      VK_TRY(read_checksum_blob(row.physical_migration_id, "generated-table physical migration identity"));
  // The physical SQL is held to the same rule: it must hash to the stored migration identity.
  auto expected_physical = VK_TRY(migration_id_of(row.physical_sql));
  if (expected_physical != physical_id) {
    return std::unexpected(manifest_corruption("generated-table physical identity does not match its canonical SQL"));
  }

  // A manifest without a shard count is searched with 0.
  std::uint16_t shard_count = manifest.shard_count.value_or(0);
  // The physical migration must exist and hold exactly the bridge's SQL. Whether it has committed
  // is only recorded here; each lifecycle state below decides whether that is required.
  auto migration = VK_TRY(find_schema_migration_by_id(connection, shard_count, physical_id));
  if (!migration) {
    return std::unexpected(manifest_corruption("generated-table DDL bridge references a missing physical migration"));
  }
  if (migration->sql_text != row.physical_sql) {
    return std::unexpected(manifest_corruption("generated-table DDL bridge conflicts with its physical migration"));
  }
  bool committed = migration->migration_state == SchemaMigrationState::Committed;

  // A negative value would wrap when cast to unsigned, so it is rejected before the cast.
  if (row.database_id < 0) {
    return std::unexpected(conversion_error(ErrorKind::DataCorruption,
                                                    "generated-table DDL database ID is outside the supported range"));
  }
  // The non-failing predicate is used so that a bad stored name is reported as corruption, not as
  // the validation error ddl_bridge_declaration would return.
  if (!sql::is_valid_catalog_identifier(row.table_name) ||
      !sql::is_valid_catalog_identifier(row.generated_column)) {
    return std::unexpected(manifest_corruption("generated-table DDL bridge contains an invalid catalog identifier"));
  }
  auto database_id = static_cast<std::uint64_t>(row.database_id);
  // The rebuilt declaration is the exact value that the provisioning identity, the journal and the
  // catalog table are compared with below.
  auto declaration = VK_TRY(ddl_bridge_declaration(database_id, row.table_name, row.generated_column));

  // The logical catalog is filled by validate_catalog. Reaching this point without it means the
  // validation steps ran out of order, so the error is Internal.
  if (!manifest.logical_catalog) {
    return fail(ErrorKind::Internal, "generated-table DDL validation omitted its logical catalog");
  }
  const core::LogicalCatalog& catalog = *manifest.logical_catalog;
  if (core::find_logical_database(catalog, database_id) == nullptr) {
    return std::unexpected(manifest_corruption("generated-table DDL bridge references an unknown logical database"));
  }

  // Unlike the version fields above, an unknown lifecycle code is corruption, not
  // FailedPrecondition.
  switch (row.lifecycle_state) {
    case 1: bridge.lifecycle = DdlBridgeLifecycle::Retained; break;
    case 2: bridge.lifecycle = DdlBridgeLifecycle::Provisioning; break;
    case 3: bridge.lifecycle = DdlBridgeLifecycle::Completed; break;
    default: return std::unexpected(manifest_corruption("generated-table DDL bridge has an unsupported lifecycle state"));
  }
  // Each optional column is decoded as a 32-byte checksum only when present. Which combinations of
  // these columns are allowed is decided per lifecycle state below.
  if (row.provisioning_id) {
    auto id = VK_TRY(read_checksum_blob(*row.provisioning_id, "generated-table provisioning identity"));
    bridge.provisioning_id = id;
  }
  if (row.provisioning_schema_digest) {
    auto digest =
        VK_TRY(read_checksum_blob(*row.provisioning_schema_digest, "generated-table provisioning schema checksum"));
    bridge.provisioning_schema_digest = digest;
  }
  if (row.table_id) {
    if (*row.table_id < 0) {
      return std::unexpected(conversion_error(ErrorKind::DataCorruption,
                                                      "generated-table DDL table ID is outside the supported range"));
    }
    bridge.table_id = static_cast<std::uint64_t>(*row.table_id);
  }

  // The expected provisioning identity is recomputed from the rebuilt declaration, the shard count
  // and the stored schema digest. identity_ok is therefore false when either provisioning column
  // is missing, or when the stored ID came from any other declaration or digest.
  std::optional<std::array<std::uint8_t, 32>> expected_provisioning;
  if (bridge.provisioning_schema_digest) {
    expected_provisioning = provisioning_id_of({declaration}, shard_count, *bridge.provisioning_schema_digest);
  }
  bool identity_ok = bridge.provisioning_id && bridge.provisioning_schema_digest &&
                     expected_provisioning && *expected_provisioning == *bridge.provisioning_id;
  const std::optional<TableProvisioning>& journal = manifest.table_provisioning;

  // A Retained bridge may not have any provisioning field or a table ID yet.
  switch (bridge.lifecycle) {
    case DdlBridgeLifecycle::Retained:
      if (bridge.provisioning_id || bridge.provisioning_schema_digest || bridge.table_id) {
        return std::unexpected(lifecycle_inconsistent());
      }
      break;
    // Provisioning requires a committed migration, a matching provisioning identity, a schema
    // digest equal to the manifest's current committed digest, and no table ID. The journal may be
    // absent, but if one exists it must belong to this bridge: the same identity and digest, and
    // exactly this one declaration.
    case DdlBridgeLifecycle::Provisioning: {
      bool schema_ok = manifest.integrity && manifest.integrity->committed_schema_digest &&
                       bridge.provisioning_schema_digest &&
                       *manifest.integrity->committed_schema_digest == *bridge.provisioning_schema_digest;
      if (!committed || !identity_ok || !schema_ok || bridge.table_id) {
        return std::unexpected(lifecycle_inconsistent());
      }
      if (journal) {
        bool ours = journal->provisioning_id == *bridge.provisioning_id &&
                    journal->committed_schema_digest == *bridge.provisioning_schema_digest &&
                    journal->declarations.size() == 1 && journal->declarations[0] == declaration;
        if (!ours) {
          return std::unexpected(manifest_corruption("generated-table DDL bridge conflicts with active table provisioning"));
        }
      }
      break;
    }
    // Completed requires a table ID, a committed migration, a valid identity and no active
    // journal. The catalog must also hold a table with that ID that matches the declaration, and
    // the ID must appear among native_range_table_ids.
    case DdlBridgeLifecycle::Completed: {
      if (!bridge.table_id || !committed || !identity_ok || journal) {
        return std::unexpected(lifecycle_inconsistent());
      }
      auto table = std::find_if(catalog.tables.begin(), catalog.tables.end(),
                                [&](const core::CatalogTable& t) { return t.table_id == *bridge.table_id; });
      if (table == catalog.tables.end() || !same_as_declaration(*table, declaration)) {
        return std::unexpected(lifecycle_inconsistent());
      }
      // The manifest is const, so its ID list is copied before it is sorted for the binary search.
      std::vector<std::uint64_t> active = manifest.native_range_table_ids;
      std::sort(active.begin(), active.end());
      if (!std::binary_search(active.begin(), active.end(), *bridge.table_id)) {
        return std::unexpected(lifecycle_inconsistent());
      }
      break;
    }
  }

  // The remaining fields are filled in only after every check has passed.
  bridge.logical_id = logical_id;
  bridge.source_sql = std::move(row.source_sql);
  bridge.physical_migration_id = physical_id;
  bridge.physical_sql = std::move(row.physical_sql);
  bridge.declaration = std::move(declaration);
  return std::optional<GeneratedTableDdlBridge>(std::move(bridge));
}

}  // namespace velkoro::storage
