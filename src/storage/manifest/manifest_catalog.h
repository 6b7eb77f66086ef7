// Readers of the logical catalog in the manifest: the schema-catalog singleton, the logical
// databases, the tables with their generated-ID policies, the foreign-key check, and
// validate_catalog, the catalog part of every validator from schema version 4 on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "core/catalog.h"
#include "platform/sqlite/sqlite.h"
#include "storage/manifest/manifest_schema.h"
#include "storage/manifest/manifest_validated.h"

namespace velkoro::storage {

// What a validator expects of the catalog part of its version.
struct CatalogDescriptor {
  std::uint32_t version = 0;
  std::vector<ManifestObject> expected_objects;
  std::string metadata_sql;                // the fence text of this version
  std::string_view schema_catalog_sql;     // the schema-catalog text of this version
  bool generation_may_advance = false;     // false for versions 4 and 5
  bool has_generated_ids = false;          // true from version 9
};

// The values of the schema-catalog singleton.
struct SchemaCatalogValues {
  std::uint64_t schema_generation = 0;
  std::uint64_t default_database_id = 1;
  std::uint32_t identifier_encoding_version = 1;
};

// Object set, shard catalog, catalog table shapes, the three catalog readers and the
// foreign-key check; returns a manifest with shard count, routing and logical catalog filled.
Result<ValidatedManifest> validate_catalog(platform::Connection& connection, std::uint16_t requested,
                                           const std::vector<ManifestObject>& objects,
                                           const CatalogDescriptor& descriptor);

Result<SchemaCatalogValues> read_schema_catalog(platform::Connection& connection, bool generation_may_advance);

Result<std::vector<core::LogicalDatabase>> read_logical_databases(platform::Connection& connection,
                                                                  std::uint64_t default_database_id);

Result<std::vector<core::CatalogTable>> read_tables_catalog(
    platform::Connection& connection, const std::vector<core::LogicalDatabase>& databases, bool has_generated_ids,
    std::uint32_t schema_version);

// The generated-ID policy of table `table_id` from its stored policy, column and encoding
// version, checked against the table's placement and the schema version.
Result<core::GeneratedPolicy> read_generated_id_policy(std::uint64_t table_id,
                                                       const core::TablePlacement& placement,
                                                       std::uint32_t schema_version,
                                                       std::optional<std::int64_t> policy,
                                                       const std::optional<std::string>& generated_column,
                                                       std::optional<std::int64_t> encoding_version);

// Always DataCorruption "table {t} has inconsistent generated-ID policy metadata".
EngineError check_generated_id_policy(std::uint64_t table_id);

// DataCorruption when SQLite reports any foreign-key violation in the manifest.
Result<void> check_manifest_foreign_keys(platform::Connection& connection);

}  // namespace velkoro::storage
