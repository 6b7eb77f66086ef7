/*
 * Validates the catalog part of a manifest and assembles the ValidatedManifest that later readers,
 * such as the bridge reader, build on. validate_catalog first requires the database's object list
 * to equal the descriptor's expected list and validates the shard catalog. It then checks the
 * columns and stored DDL of each catalog table, including the generated-ID table only when the
 * descriptor has one. Next it reads the schema-catalog singleton, the logical databases and the
 * tables with their generated-ID policies, and checks foreign keys. The readers reject wrong
 * signs, unknown codes and inconsistent combinations, using FailedPrecondition for encodings that
 * are newer than this code supports and manifest corruption for everything else.
 */
#include "storage/manifest/manifest_catalog.h"

#include <algorithm>

#include "common/format.h"
#include "storage/manifest/manifest_read.h"
#include "storage/manifest/manifest_routing.h"
#include "storage/manifest/manifest_structure.h"
#include "storage/migration/migration_fault.h"

namespace velkoro::storage {

// Builds the corruption error shared by every generated-ID consistency failure below; it performs
// no check itself.
EngineError check_generated_id_policy(std::uint64_t table_id) {
  return manifest_corruption(strformat("table {} has inconsistent generated-ID policy metadata", table_id));
}

Result<ValidatedManifest> validate_catalog(platform::Connection& connection, std::uint16_t requested,
                                           const std::vector<ManifestObject>& objects,
                                           const CatalogDescriptor& descriptor) {
  // The lists are compared whole and in order, so an extra, missing or reordered object counts as
  // corruption.
  if (objects != descriptor.expected_objects) {
    return std::unexpected(manifest_corruption(
        strformat("manifest schema version {} has unexpected database objects", descriptor.version)));
  }
  auto shard_catalog =
      validate_shard_catalog(connection, requested, descriptor.version, descriptor.metadata_sql);
  if (!shard_catalog) return std::unexpected(std::move(shard_catalog.error()));

  struct TableCheck {
    std::string_view table;
    std::span<const ColumnSpec> columns;
    std::string_view sql;
  };
  std::vector<TableCheck> checks = {
      {kLogicalDatabasesTable, logical_databases_columns(), kCreateLogicalDatabasesTable},
      {kSchemaCatalogTable, schema_catalog_columns(), descriptor.schema_catalog_sql},
      {kTablesTable, tables_columns(), kCreateTablesTable},
  };
  // Schema version 10 and later use the current generated-ID columns and DDL. Earlier versions
  // that have generated IDs are checked against the v9 shapes.
  if (descriptor.has_generated_ids) {
    bool current = descriptor.version >= 10;
    checks.push_back({kGeneratedIdsTable, current ? generated_ids_columns() : generated_ids_columns_v9(),
                      current ? kCreateGeneratedIdsTable : kCreateGeneratedIdsTableV9});
  }
  // Each table's columns and stored CREATE statement are checked before any rows are read, so the
  // row readers below can rely on the column set.
  for (const TableCheck& check : checks) {
    VK_TRY(check_table_columns(connection, check.table, check.columns, true));
    VK_TRY(check_table_sql(connection, check.table, check.sql));
  }

  // The order matters: the default database ID from the schema catalog is needed to validate the
  // databases, and the database list is needed to validate each table's database reference.
  auto values = VK_TRY(read_schema_catalog(connection, descriptor.generation_may_advance));
  auto databases = VK_TRY(read_logical_databases(connection, values.default_database_id));
  auto tables = VK_TRY(read_tables_catalog(connection, databases, descriptor.has_generated_ids, descriptor.version));
  // This runs after the row readers, so their more specific errors are reported first.
  VK_TRY(check_manifest_foreign_keys(connection));

  ValidatedManifest manifest;
  manifest.shard_count = shard_catalog->shard_count;
  manifest.routing_catalog = to_routing_catalog(std::move(*shard_catalog));
  manifest.logical_catalog.emplace(std::move(databases), std::move(tables), values.schema_generation,
                                   values.default_database_id,
                                   static_cast<std::uint8_t>(values.identifier_encoding_version));
  return manifest;
}

Result<SchemaCatalogValues> read_schema_catalog(platform::Connection& connection, bool generation_may_advance) {
  using Row = std::array<std::int64_t, 4>;
  // LIMIT 3 reads past the singleton, so extra rows are detected instead of ignored.
  auto rows = VK_TRY(collect_manifest_rows<Row>(
      connection,
      "SELECT singleton, identifier_encoding_version, schema_generation, default_database_id "
      "FROM velkoro_schema_catalog ORDER BY singleton LIMIT 3",
      "failed to read schema catalog configuration", column_integers<4>));
  if (rows.size() != 1 || rows[0][0] != 1) {
    return std::unexpected(manifest_corruption("schema catalog configuration must contain exactly its singleton row"));
  }
  auto [singleton, encoding, generation, default_id] = rows[0];
  (void)singleton;
  if (encoding != 1) {
    return std::unexpected(manifest_corruption(strformat("manifest has unsupported identifier-encoding version {}", encoding)));
  }
  // A negative value is a conversion error, kept separate from in-range values that the checks
  // below reject as corruption.
  if (generation < 0) {
    return std::unexpected(conversion_error(ErrorKind::DataCorruption,
                                                    "schema generation is outside the supported numeric range"));
  }
  // When the generation may advance, any value from 0 to 2147483647, the largest signed 32-bit
  // integer, is accepted; otherwise only 0 is. For example, a generation of 5 passes when
  // generation_may_advance is true and fails when it is false.
  bool generation_ok = generation_may_advance ? generation <= 2147483647 : generation == 0;
  if (!generation_ok) {
    return std::unexpected(manifest_corruption(strformat("manifest has unsupported schema generation {}", generation)));
  }
  if (default_id < 0) {
    return std::unexpected(conversion_error(
        ErrorKind::DataCorruption, "default logical database ID is outside the supported numeric range"));
  }
  // Only 1 is accepted as the default ID. read_logical_databases then requires that database to
  // exist and to be named default.
  if (default_id != 1) {
    return std::unexpected(
        manifest_corruption(strformat("manifest has unsupported default logical database ID {}", default_id)));
  }
  // The two other fields hold the only values accepted above.
  return SchemaCatalogValues{static_cast<std::uint64_t>(generation), 1, 1};
}

Result<std::vector<core::LogicalDatabase>> read_logical_databases(platform::Connection& connection,
                                                                  std::uint64_t default_database_id) {
  struct Row {
    std::int64_t id = 0;
    std::string name;
  };
  // Fetching up to 65 rows lets a 65th row show that the 64-row limit is exceeded.
  auto rows = VK_TRY(collect_manifest_rows_limited<Row>(
      connection,
      "SELECT database_id, database_name FROM velkoro_logical_databases ORDER BY database_id LIMIT ?1", 65,
      "failed to read logical database catalog", decode_row<Row, std::int64_t, std::string>));
  if (rows.empty() || rows.size() > 64) {
    return std::unexpected(manifest_corruption("logical database catalog must contain between 1 and 64 rows"));
  }
  std::vector<core::LogicalDatabase> databases;
  databases.reserve(rows.size());
  for (Row& row : rows) {
    if (row.id < 0) {
      return std::unexpected(conversion_error(
          ErrorKind::DataCorruption, "logical database ID is outside the supported numeric range"));
    }
    // Zero passes the sign check above, so it is rejected separately.
    if (row.id == 0) return std::unexpected(manifest_corruption("logical database IDs must be positive"));
    if (!sql::is_valid_catalog_identifier(row.name)) {
      return std::unexpected(manifest_corruption(strformat("logical database {} has an invalid catalog name", row.id)));
    }
    databases.push_back(core::LogicalDatabase{std::move(row.name), static_cast<std::uint64_t>(row.id)});
  }
  // The configured default must be one of the rows read, and its name must be exactly "default".
  auto default_entry = std::find_if(databases.begin(), databases.end(), [&](const core::LogicalDatabase& d) {
    return d.database_id == default_database_id;
  });
  if (default_entry == databases.end()) {
    return std::unexpected(manifest_corruption("logical database catalog is missing its configured default"));
  }
  if (default_entry->database_name != "default") {
    return std::unexpected(manifest_corruption("default logical database must be named default"));
  }
  return databases;
}

Result<std::vector<core::CatalogTable>> read_tables_catalog(
    platform::Connection& connection, const std::vector<core::LogicalDatabase>& databases, bool has_generated_ids,
    std::uint32_t schema_version) {
  // Without the generated-ID table, every row is given policy 0 with NULL column and encoding, so
  // both queries decode into the same Row. With the LEFT JOIN, a table that has no generated-ID
  // row arrives with a NULL policy.
  std::string_view sql =
      has_generated_ids
          ? "SELECT tables.table_id, tables.database_id, tables.table_name, tables.placement, "
            "tables.shard_key_column, tables.shard_key_type, generated.policy, generated.generated_column, "
            "generated.encoding_version FROM velkoro_tables AS tables "
            "LEFT JOIN velkoro_generated_ids AS generated ON generated.table_id = tables.table_id "
            "ORDER BY tables.database_id, tables.table_name, tables.table_id LIMIT ?1"
          : "SELECT table_id, database_id, table_name, placement, shard_key_column, shard_key_type, "
            "0 AS policy, NULL AS generated_column, NULL AS encoding_version FROM velkoro_tables "
            "ORDER BY database_id, table_name, table_id LIMIT ?1";
  struct Row {
    std::int64_t table_id = 0;
    std::int64_t database_id = 0;
    std::string table_name;
    std::int64_t placement = 0;
    std::optional<std::string> shard_key_column;
    std::optional<std::int64_t> shard_key_type;
    std::optional<std::int64_t> policy;
    std::optional<std::string> generated_column;
    std::optional<std::int64_t> encoding_version;
  };
  // Fetching up to 4097 rows lets one extra row show that the 4096-row limit is exceeded.
  auto rows = VK_TRY(collect_manifest_rows_limited<Row>(
      connection, sql, 4097, "failed to read table metadata catalog",
      decode_row<Row, std::int64_t, std::int64_t, std::string, std::int64_t, std::optional<std::string>,
                 std::optional<std::int64_t>, std::optional<std::int64_t>, std::optional<std::string>,
                 std::optional<std::int64_t>>));
  if (rows.size() > 4096) return std::unexpected(manifest_corruption("table metadata catalog exceeds its 4096-row limit"));

  std::vector<core::CatalogTable> tables;
  tables.reserve(rows.size());
  for (Row& row : rows) {
    if (row.table_id < 0) {
      return std::unexpected(conversion_error(ErrorKind::DataCorruption,
                                                      "table ID is outside the supported numeric range"));
    }
    if (row.table_id == 0) return std::unexpected(manifest_corruption("table IDs must be positive"));
    auto t = static_cast<std::uint64_t>(row.table_id);
    if (row.database_id < 0) {
      return std::unexpected(conversion_error(
          ErrorKind::DataCorruption, "logical database ID is outside the supported numeric range"));
    }
    if (row.database_id == 0) return std::unexpected(manifest_corruption("logical database IDs must be positive"));
    auto d = static_cast<std::uint64_t>(row.database_id);
    // A binary search works here because read_logical_databases returns its rows in the query's
    // database_id order. The probe carries only the ID because the comparator looks at nothing
    // else.
    bool known = std::binary_search(databases.begin(), databases.end(), core::LogicalDatabase{"", d},
                                    [](const core::LogicalDatabase& a, const core::LogicalDatabase& b) {
                                      return a.database_id < b.database_id;
                                    });
    if (!known) {
      return std::unexpected(manifest_corruption(strformat("table {} references unknown logical database {}", t, d)));
    }
    if (!sql::is_valid_catalog_identifier(row.table_name)) {
      return std::unexpected(manifest_corruption(strformat("table {} has an invalid catalog name", t)));
    }
    // Every switch case that does not return sets placement before it is used below.
    std::optional<core::TablePlacement> placement;
    auto inconsistent = [&] {
      return std::unexpected(
          manifest_corruption(strformat("table {} has inconsistent placement and shard-key metadata", t)));
    };
    // Placement 1 is sharded and needs both shard-key columns; placements 2 and 3 must have
    // neither. A row with a key column but no key type is inconsistent in either case.
    switch (row.placement) {
      case 1: {
        if (!row.shard_key_column || !row.shard_key_type) return inconsistent();
        if (!sql::is_valid_catalog_identifier(*row.shard_key_column)) {
          return std::unexpected(manifest_corruption(strformat("table {} has an invalid shard-key column", t)));
        }
        auto type = core::shard_key_type_from_code(*row.shard_key_type);
        if (!type) {
          return std::unexpected(
              manifest_corruption(strformat("table {} has unsupported shard-key type code {}", t, *row.shard_key_type)));
        }
        placement = core::TablePlacement::sharded(*row.shard_key_column, *type);
        break;
      }
      case 2:
      case 3:
        if (row.shard_key_column || row.shard_key_type) return inconsistent();
        placement = row.placement == 2 ? core::TablePlacement::global() : core::TablePlacement::catalog();
        break;
      default:
        return std::unexpected(manifest_corruption(strformat("table {} has unsupported placement code {}", t, row.placement)));
    }
    // The policy is checked against the finished placement, because a generated column must be the
    // table's Int64 shard key.
    auto policy = VK_TRY(read_generated_id_policy(t, *placement, schema_version, row.policy, row.generated_column,
                                                  row.encoding_version));
    tables.push_back(core::CatalogTable{std::move(policy), std::move(row.table_name), std::move(*placement), t, d});
  }
  return tables;
}

Result<core::GeneratedPolicy> read_generated_id_policy(std::uint64_t table_id,
                                                       const core::TablePlacement& placement,
                                                       std::uint32_t schema_version,
                                                       std::optional<std::int64_t> policy,
                                                       const std::optional<std::string>& generated_column,
                                                       std::optional<std::int64_t> encoding_version) {
  // A NULL policy, as the LEFT JOIN gives for a table without a generated-ID row, is corruption.
  if (!policy) return std::unexpected(check_generated_id_policy(table_id));

  // The column and encoding check shared by native_range_v1 and hilo_v1.
  auto check_policy = [&](GeneratedIdPolicy kind) -> Result<core::GeneratedPolicy> {
    if (!sql::is_valid_catalog_identifier(*generated_column)) {
      return std::unexpected(manifest_corruption(strformat("table {} has an invalid generated-ID column", table_id)));
    }
    // An encoding of 0 or below is corruption, an encoding above 1 is newer and gives
    // FailedPrecondition, and only 1 is accepted.
    if (*encoding_version <= 0) {
      return std::unexpected(
          manifest_corruption(strformat("table {} has an invalid generated-ID encoding version", table_id)));
    }
    if (*encoding_version > 1) {
      return fail(ErrorKind::FailedPrecondition,
                  strformat("table {} uses a newer generated-ID encoding version", table_id));
    }
    const core::ShardKey* key = placement.shard_key();
    // The generated column must be the table's Int64 shard key, so a table that is not sharded can
    // never pass with a generated policy.
    if (key == nullptr || key->type != ShardKeyType::Int64 || key->column != *generated_column) {
      return std::unexpected(check_generated_id_policy(table_id));
    }
    return core::GeneratedPolicy{kind, *generated_column};
  };

  // Accepted shapes are None with neither a column nor an encoding, NativeRangeV1 with both, and
  // HiloV1 with both on schema version 11 or later. Any other combination falls through to the
  // range checks and then to the final corruption error.
  if (!generated_column) {
    if (*policy == stored_code(GeneratedIdPolicy::None) && !encoding_version) return core::GeneratedPolicy::none();
  } else if (*policy == stored_code(GeneratedIdPolicy::NativeRangeV1) && encoding_version) {
    return check_policy(GeneratedIdPolicy::NativeRangeV1);
  }
  // HiloV1 is tested before the generic range check, so its acceptance depends on the schema
  // version rather than on its code alone.
  if (*policy == stored_code(GeneratedIdPolicy::HiloV1)) {
    if (schema_version < 11) {
      return fail(ErrorKind::FailedPrecondition, strformat("table {} uses a newer generated-ID policy", table_id));
    }
    if (generated_column && encoding_version) return check_policy(GeneratedIdPolicy::HiloV1);
    return std::unexpected(check_generated_id_policy(table_id));
  }
  // Codes of 3 and above that were not handled as HiloV1 are reported as newer policies. Negative
  // codes are corruption. The remaining known codes in a wrong shape reach the final error.
  if (*policy >= 3) {
    return fail(ErrorKind::FailedPrecondition, strformat("table {} uses a newer generated-ID policy", table_id));
  }
  if (*policy < 0) {
    return std::unexpected(manifest_corruption(strformat("table {} has an invalid generated-ID policy code", table_id)));
  }
  return std::unexpected(check_generated_id_policy(table_id));
}

Result<void> check_manifest_foreign_keys(platform::Connection& connection) {
  static constexpr std::string_view kContext = "failed to validate manifest foreign keys";
  // When a read fault is set for this point, it is returned through the same error mapping as a
  // real statement failure.
  if (auto injected = migration_read_fault_at(MigrationReadPoint::ManifestForeignKeys)) {
    return std::unexpected(map_manifest_error_kind(std::move(*injected), kContext));
  }
  auto statement = platform::Statement::prepare(connection, "SELECT 1 FROM pragma_foreign_key_check LIMIT 1");
  if (!statement) return std::unexpected(map_manifest_error_kind(std::move(statement.error()), kContext));
  auto row = platform::query_integer_value(*statement);
  // A returned row means at least one violation exists. QueryReturnedNoRows is the success case,
  // and any other error is mapped with the context above.
  if (row) return std::unexpected(manifest_corruption("manifest contains a foreign-key violation"));
  if (row.error().condition() == platform::SqliteFailure::Condition::QueryReturnedNoRows) return {};
  return std::unexpected(map_manifest_error_kind(std::move(row.error()), kContext));
}

}  // namespace velkoro::storage
