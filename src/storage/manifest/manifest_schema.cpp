#include "storage/manifest/manifest_schema.h"

#include <algorithm>
#include <array>

#include "common/format.h"

namespace velkoro::storage {

// For example, version 9 turns "requires_manifest_version >= 12)" into ">= 9)", which is one byte
// shorter; versions 10 to 12 keep the same length. Version 12 returns the fence text unchanged.
std::string downgrade_fence_sql(std::uint32_t version) {
  // The current text with the number after ">=" replaced; everything else is identical.
  static constexpr std::string_view kMarker = ">= 12)";
  // Copied into a std::string because the constant is a view and the replacement changes its
  // length.
  std::string text(kCreateMetadataFenceV12);
  std::size_t at = text.find(kMarker);
  // The marker includes the closing parenthesis, so the match is the end of the CHECK expression
  // and the text after it is kept as is.
  text.replace(at, kMarker.size(), strformat(">= {})", version));
  return text;
}

std::span<const ColumnSpec> manifest_columns() {
  // singleton is declared INTEGER PRIMARY KEY with no NOT NULL, so SQLite reports notnull false
  // and pk 1. shard_count is declared NOT NULL outside the key, so it gets notnull true and pk 0.
  // The single-key tables below follow the same pattern.
  static constexpr std::array specs = {
      column_spec(0, "singleton", "INTEGER", false, 1),
      column_spec(1, "shard_count", "INTEGER", true, 0),
  };
  return specs;
}

std::span<const ColumnSpec> metadata_fence_columns() {
  // The fence table declares no primary key, so its only column reports pk 0.
  static constexpr std::array specs = {
      column_spec(0, "requires_manifest_version", "INTEGER", true, 0),
  };
  return specs;
}

std::span<const ColumnSpec> routing_columns() {
  // The six rows follow the CREATE text's column order, and cid must match that order for the
  // comparison to hold.
  static constexpr std::array specs = {
      column_spec(0, "singleton", "INTEGER", false, 1),
      column_spec(1, "hash_version", "INTEGER", true, 0),
      column_spec(2, "key_encoding_version", "INTEGER", true, 0),
      column_spec(3, "bucket_algorithm_version", "INTEGER", true, 0),
      column_spec(4, "virtual_bucket_count", "INTEGER", true, 0),
      column_spec(5, "map_generation", "INTEGER", true, 0),
  };
  return specs;
}

std::span<const ColumnSpec> physical_shards_columns() {
  // The type strings must match the declared types exactly, here INTEGER and TEXT.
  static constexpr std::array specs = {
      column_spec(0, "shard_id", "INTEGER", false, 1),
      column_spec(1, "lifecycle_state", "TEXT", true, 0),
  };
  return specs;
}

std::span<const ColumnSpec> virtual_buckets_columns() {
  static constexpr std::array specs = {
      column_spec(0, "bucket_id", "INTEGER", false, 1),
      column_spec(1, "physical_shard_id", "INTEGER", true, 0),
  };
  return specs;
}

std::span<const ColumnSpec> logical_databases_columns() {
  static constexpr std::array specs = {
      column_spec(0, "database_id", "INTEGER", false, 1),
      column_spec(1, "database_name", "TEXT", true, 0),
  };
  return specs;
}

std::span<const ColumnSpec> schema_catalog_columns() {
  static constexpr std::array specs = {
      column_spec(0, "singleton", "INTEGER", false, 1),
      column_spec(1, "identifier_encoding_version", "INTEGER", true, 0),
      column_spec(2, "schema_generation", "INTEGER", true, 0),
      column_spec(3, "default_database_id", "INTEGER", true, 0),
  };
  return specs;
}

std::span<const ColumnSpec> tables_columns() {
  // shard_key_column and shard_key_type are nullable, because the table CHECK requires them to be
  // NULL for placements 2 and 3.
  static constexpr std::array specs = {
      column_spec(0, "table_id", "INTEGER", false, 1),
      column_spec(1, "database_id", "INTEGER", true, 0),
      column_spec(2, "table_name", "TEXT", true, 0),
      column_spec(3, "placement", "INTEGER", true, 0),
      column_spec(4, "shard_key_column", "TEXT", false, 0),
      column_spec(5, "shard_key_type", "INTEGER", false, 0),
  };
  return specs;
}

std::span<const ColumnSpec> shard_layout_columns() {
  // layout_id is a NOT NULL BLOB, while the key column singleton again reports notnull false.
  static constexpr std::array specs = {
      column_spec(0, "singleton", "INTEGER", false, 1),
      column_spec(1, "layout_id", "BLOB", true, 0),
      column_spec(2, "shard_application_id", "INTEGER", true, 0),
      column_spec(3, "shard_metadata_version", "INTEGER", true, 0),
      column_spec(4, "layout_state", "INTEGER", true, 0),
  };
  return specs;
}

std::span<const ColumnSpec> schema_migrations_columns() {
  // All eight columns are listed in declaration order; only target_generation is in the key.
  static constexpr std::array specs = {
      column_spec(0, "target_generation", "INTEGER", false, 1),
      column_spec(1, "source_generation", "INTEGER", true, 0),
      column_spec(2, "migration_id", "BLOB", true, 0),
      column_spec(3, "digest_version", "INTEGER", true, 0),
      column_spec(4, "sql_text", "TEXT", true, 0),
      column_spec(5, "shard_count", "INTEGER", true, 0),
      column_spec(6, "migration_state", "INTEGER", true, 0),
      column_spec(7, "next_shard", "INTEGER", true, 0),
  };
  return specs;
}

std::span<const ColumnSpec> integrity_columns() {
  // The two schema digests are nullable, because database_state 1 and 4 allow them to be NULL.
  static constexpr std::array specs = {
      column_spec(0, "singleton", "INTEGER", false, 1),
      column_spec(1, "manifest_digest_version", "INTEGER", true, 0),
      column_spec(2, "manifest_digest", "BLOB", true, 0),
      column_spec(3, "schema_digest_version", "INTEGER", true, 0),
      column_spec(4, "database_state", "INTEGER", true, 0),
      column_spec(5, "committed_schema_digest", "BLOB", false, 0),
      column_spec(6, "target_schema_digest", "BLOB", false, 0),
  };
  return specs;
}

std::span<const ColumnSpec> allocation_owners_columns() {
  // The current form has three columns; owner_state is what distinguishes it from
  // allocation_owners_columns_v9.
  static constexpr std::array specs = {
      column_spec(0, "owner_slot", "INTEGER", false, 1),
      column_spec(1, "physical_shard_id", "INTEGER", true, 0),
      column_spec(2, "owner_state", "INTEGER", true, 0),
  };
  return specs;
}

std::span<const ColumnSpec> generated_ids_columns() {
  // activation_state is the fifth column and exists only in the current form.
  static constexpr std::array specs = {
      column_spec(0, "table_id", "INTEGER", false, 1),
      column_spec(1, "policy", "INTEGER", true, 0),
      column_spec(2, "generated_column", "TEXT", false, 0),
      column_spec(3, "encoding_version", "INTEGER", false, 0),
      column_spec(4, "activation_state", "INTEGER", true, 0),
  };
  return specs;
}

std::span<const ColumnSpec> table_provisioning_columns() {
  static constexpr std::array specs = {
      column_spec(0, "singleton", "INTEGER", false, 1),
      column_spec(1, "provisioning_id", "BLOB", true, 0),
      column_spec(2, "digest_version", "INTEGER", true, 0),
      column_spec(3, "schema_digest_version", "INTEGER", true, 0),
      column_spec(4, "committed_schema_digest", "BLOB", true, 0),
      column_spec(5, "shard_count", "INTEGER", true, 0),
      column_spec(6, "declaration_count", "INTEGER", true, 0),
      column_spec(7, "next_shard", "INTEGER", true, 0),
  };
  return specs;
}

std::span<const ColumnSpec> provisioning_declarations_columns() {
  // The only table with a two-column primary key. pk follows the order of PRIMARY KEY
  // (provisioning_singleton, ordinal), so the two columns report 1 and 2. Both are declared NOT
  // NULL, so both report notnull true, unlike the single INTEGER PRIMARY KEY columns.
  static constexpr std::array specs = {
      column_spec(0, "provisioning_singleton", "INTEGER", true, 1),
      column_spec(1, "ordinal", "INTEGER", true, 2),
      column_spec(2, "database_id", "INTEGER", true, 0),
      column_spec(3, "table_name", "TEXT", true, 0),
      column_spec(4, "placement", "INTEGER", true, 0),
      column_spec(5, "shard_key_column", "TEXT", false, 0),
      column_spec(6, "shard_key_type", "INTEGER", false, 0),
      column_spec(7, "generated_policy", "INTEGER", true, 0),
      column_spec(8, "generated_column", "TEXT", false, 0),
      column_spec(9, "generated_encoding_version", "INTEGER", false, 0),
  };
  return specs;
}

std::span<const ColumnSpec> hilo_leases_columns() {
  static constexpr std::array specs = {
      column_spec(0, "table_id", "INTEGER", false, 1),
      column_spec(1, "block_size", "INTEGER", true, 0),
      column_spec(2, "next_sequence", "INTEGER", true, 0),
      column_spec(3, "fence_token", "INTEGER", true, 0),
      column_spec(4, "last_owner_id", "BLOB", false, 0),
      column_spec(5, "last_first_sequence", "INTEGER", false, 0),
      column_spec(6, "last_last_sequence", "INTEGER", false, 0),
  };
  return specs;
}

std::span<const ColumnSpec> generated_table_ddl_columns() {
  // There are 17 columns, cid 0 to 16. Columns 14 to 16 are nullable, matching the lifecycle CHECK
  // that fills them only in later states.
  static constexpr std::array specs = {
      column_spec(0, "singleton", "INTEGER", false, 1),
      column_spec(1, "logical_id", "BLOB", true, 0),
      column_spec(2, "logical_digest_version", "INTEGER", true, 0),
      column_spec(3, "source_dialect", "INTEGER", true, 0),
      column_spec(4, "translation_version", "INTEGER", true, 0),
      column_spec(5, "source_sql", "TEXT", true, 0),
      column_spec(6, "physical_migration_id", "BLOB", true, 0),
      column_spec(7, "physical_sql", "TEXT", true, 0),
      column_spec(8, "database_id", "INTEGER", true, 0),
      column_spec(9, "table_name", "TEXT", true, 0),
      column_spec(10, "generated_column", "TEXT", true, 0),
      column_spec(11, "generated_policy", "INTEGER", true, 0),
      column_spec(12, "generated_encoding_version", "INTEGER", true, 0),
      column_spec(13, "lifecycle_state", "INTEGER", true, 0),
      column_spec(14, "provisioning_id", "BLOB", false, 0),
      column_spec(15, "provisioning_schema_digest", "BLOB", false, 0),
      column_spec(16, "table_id", "INTEGER", false, 0),
  };
  return specs;
}

std::span<const ColumnSpec> legacy_metadata_columns() {
  // key is a TEXT PRIMARY KEY without NOT NULL, so it reports notnull false and pk 1.
  static constexpr std::array specs = {
      column_spec(0, "key", "TEXT", false, 1),
      column_spec(1, "value", "TEXT", true, 0),
  };
  return specs;
}

std::span<const ColumnSpec> allocation_owners_columns_v9() {
  // The version 9 form keeps only the first two columns of the current allocation_owners table.
  static constexpr std::array specs = {
      column_spec(0, "owner_slot", "INTEGER", false, 1),
      column_spec(1, "physical_shard_id", "INTEGER", true, 0),
  };
  return specs;
}

std::span<const ColumnSpec> generated_ids_columns_v9() {
  // The version 9 form is the current columns without activation_state.
  static constexpr std::array specs = {
      column_spec(0, "table_id", "INTEGER", false, 1),
      column_spec(1, "policy", "INTEGER", true, 0),
      column_spec(2, "generated_column", "TEXT", false, 0),
      column_spec(3, "encoding_version", "INTEGER", false, 0),
  };
  return specs;
}

// For example, "index" sorts before "table" because 'i' < 't', so the active-owner index leads the
// version 10 and later sets. Comparing as unsigned keeps bytes of 0x80 and above after ASCII,
// which a signed char comparison would put first.
void sort_manifest_objects(std::vector<ManifestObject>& objects) {
  // Names are compared as unsigned bytes, as SQLite's BINARY collation orders them.
  auto less_bytes = [](const std::string& a, const std::string& b) {
    return std::lexicographical_compare(
        a.begin(), a.end(), b.begin(), b.end(),
        [](char x, char y) { return static_cast<unsigned char>(x) < static_cast<unsigned char>(y); });
  };
  std::sort(objects.begin(), objects.end(), [&](const ManifestObject& a, const ManifestObject& b) {
    // Objects of equal type fall through to their names, which are compared the same way.
    if (a.type != b.type) return less_bytes(a.type, b.type);
    return less_bytes(a.name, b.name);
  });
}

namespace {

// Builds a "table" object from one of the name constants.
ManifestObject table(std::string_view name) { return {"table", std::string(name)}; }

// Takes base by value so each caller can pass the previous version's set as a temporary. Because
// the set is re-sorted after insertion, the added objects may be listed in any order.
std::vector<ManifestObject> extend(std::vector<ManifestObject> base,
                                   std::initializer_list<ManifestObject> added) {
  base.insert(base.end(), added.begin(), added.end());
  sort_manifest_objects(base);
  return base;
}

}  // namespace

std::vector<ManifestObject> expected_objects_v2() {
  // Two objects, the first versioned set.
  return extend({}, {table(kManifestTable), table(kMetadataTable)});
}

std::vector<ManifestObject> expected_objects_v3() {
  // Adds the three routing tables, giving 5 objects.
  return extend(expected_objects_v2(),
                {table(kRoutingTable), table(kPhysicalShardsTable), table(kVirtualBucketsTable)});
}

std::vector<ManifestObject> expected_objects_v4() {
  // Adds three catalog tables, giving 8 objects.
  return extend(expected_objects_v3(),
                {table(kLogicalDatabasesTable), table(kSchemaCatalogTable), table(kTablesTable)});
}

std::vector<ManifestObject> expected_objects_v5() {
  return extend(expected_objects_v4(), {table(kShardLayoutTable)});
}

std::vector<ManifestObject> expected_objects_v6() {
  return extend(expected_objects_v5(), {table(kSchemaMigrationsTable)});
}

std::vector<ManifestObject> expected_objects_v7() {
  return extend(expected_objects_v6(), {table(kIntegrityTable)});
}

std::vector<ManifestObject> expected_objects_v9() {
  // Adds two tables to version 7's 11 objects, giving 13.
  return extend(expected_objects_v7(), {table(kAllocationOwnersTable), table(kGeneratedIdsTable)});
}

std::vector<ManifestObject> expected_objects_v10() {
  // Adds one index and two tables, giving 16 objects; after sorting, the index comes first.
  return extend(expected_objects_v9(),
                {ManifestObject{"index", std::string(kActiveOwnerIndex)},
                 table(kTableProvisioningTable), table(kProvisioningDeclarationsTable)});
}

std::vector<ManifestObject> expected_objects_v11() {
  return extend(expected_objects_v10(), {table(kHiloLeasesTable)});
}

std::vector<ManifestObject> expected_objects_v12() {
  // Adds the generated DDL table, giving 18 objects.
  return extend(expected_objects_v11(), {table(kGeneratedTableDdlTable)});
}

std::vector<ManifestObject> expected_objects_for_version(std::uint32_t version) {
  switch (version) {
    case 2: return expected_objects_v2();
    case 3: return expected_objects_v3();
    case 4: return expected_objects_v4();
    case 5: return expected_objects_v5();
    case 6: return expected_objects_v6();
    // Versions 7 and 8 share one set, so version 8 adds no schema object.
    case 7:
    case 8: return expected_objects_v7();
    case 9: return expected_objects_v9();
    case 10: return expected_objects_v10();
    case 11: return expected_objects_v11();
    case 12: return expected_objects_v12();
    // Version 0, version 1 and anything above 12 get an empty set.
    default: return {};
  }
}

}  // namespace velkoro::storage
