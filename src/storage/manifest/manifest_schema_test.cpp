/*
 * Checks the manifest schema's CREATE statements against what SQLite itself reports. Each
 * statement runs in a fresh temporary database. The resulting columns, STRICT flag and stored SQL
 * are compared with the expected specs through check_table_columns and check_table_sql. Other
 * tests build the whole current schema and compare its object listing with expected_objects_v12.
 * They also probe the CHECK bound of downgrade fences for versions 2 to 12, exercise CHECK
 * constraints on the integrity and hilo lease tables, and count the objects each schema version
 * expects. Every test opens its own database under a TempDir, so no state carries between tests.
 */
#include "storage/manifest/manifest_schema.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include "common/format.h"
#include "storage/manifest/manifest_fixture_test.h"
#include "storage/manifest/manifest_structure.h"

namespace velkoro::storage {
namespace {

using namespace testing;

// Pairs a table name with one CREATE statement for it, the function giving the column specs that
// statement must produce, and whether SQLite must report the table as STRICT.
struct TableText {
  std::string_view table;
  std::string_view sql;
  std::span<const ColumnSpec> (*columns)();
  bool strict;
};

// The first 17 entries are the current schema, and CurrentObjectSetInListingOrder relies on that
// count. The remaining four are older statements that reuse a current table name. Only the legacy
// metadata entry is not STRICT.
const TableText kTables[] = {
    {kManifestTable, kCreateManifestTable, manifest_columns, true},
    {kMetadataTable, kCreateMetadataFenceV12, metadata_fence_columns, true},
    {kRoutingTable, kCreateRoutingTable, routing_columns, true},
    {kPhysicalShardsTable, kCreatePhysicalShardsTable, physical_shards_columns, true},
    {kVirtualBucketsTable, kCreateVirtualBucketsTable, virtual_buckets_columns, true},
    {kLogicalDatabasesTable, kCreateLogicalDatabasesTable, logical_databases_columns, true},
    {kSchemaCatalogTable, kCreateSchemaCatalogTable, schema_catalog_columns, true},
    {kTablesTable, kCreateTablesTable, tables_columns, true},
    {kShardLayoutTable, kCreateShardLayoutTable, shard_layout_columns, true},
    {kSchemaMigrationsTable, kCreateSchemaMigrationsTable, schema_migrations_columns, true},
    {kIntegrityTable, kCreateIntegrityTable, integrity_columns, true},
    {kAllocationOwnersTable, kCreateAllocationOwnersTable, allocation_owners_columns, true},
    {kGeneratedIdsTable, kCreateGeneratedIdsTable, generated_ids_columns, true},
    {kTableProvisioningTable, kCreateTableProvisioningTable, table_provisioning_columns, true},
    {kProvisioningDeclarationsTable, kCreateProvisioningDeclarationsTable, provisioning_declarations_columns, true},
    {kHiloLeasesTable, kCreateHiloLeasesTable, hilo_leases_columns, true},
    {kGeneratedTableDdlTable, kCreateGeneratedTableDdlTable, generated_table_ddl_columns, true},
    {kMetadataTable, kCreateLegacyMetadataTable, legacy_metadata_columns, false},
    {kSchemaCatalogTable, kCreateSchemaCatalogTableV4, schema_catalog_columns, true},
    {kAllocationOwnersTable, kCreateAllocationOwnersTableV9, allocation_owners_columns_v9, true},
    {kGeneratedIdsTable, kCreateGeneratedIdsTableV9, generated_ids_columns_v9, true},
};

// Each statement, run alone in a fresh database, yields the column rows and strict flag that
// SQLite derives from it, and its own text passes the SQL comparison.
TEST(ManifestSchema, EveryStatementMatchesItsColumnSpecs) {
  for (const TableText& t : kTables) {
    SCOPED_TRACE(t.sql.substr(0, 60));
    // A new directory and database each round, because several entries create a table under the
    // same name and would otherwise clash.
    TempDir dir;
    platform::Connection connection = open_test_manifest(dir.file("m.sqlite"));
    // A statement must be exactly one statement, with no semicolon, and every byte must be plain
    // ASCII below 0x80.
    EXPECT_TRUE(std::string_view(t.sql).find(';') == std::string_view::npos);
    for (char c : t.sql) EXPECT_TRUE(static_cast<unsigned char>(c) < 0x80);
    exec_sql(connection, t.sql);
    auto columns = check_table_columns(connection, t.table, t.columns(), t.strict);
    EXPECT_TRUE(columns) << columns.error().diagnostic();
    auto sql = check_table_sql(connection, t.table, t.sql);
    EXPECT_TRUE(sql) << sql.error().diagnostic();
    // Flipping the strict flag must fail with the table flags diagnostic, which shows the flag
    // takes part in the comparison.
    auto wrong_flag = check_table_columns(connection, t.table, t.columns(), !t.strict);
    ASSERT_FALSE(wrong_flag);
    EXPECT_EQ(wrong_flag.error().diagnostic(),
              strformat("manifest table {} has incompatible table flags", t.table));
  }
}

// All current statements together give the 18 objects in listing order.
TEST(ManifestSchema, CurrentObjectSetInListingOrder) {
  TempDir dir;
  platform::Connection connection = open_test_manifest(dir.file("m.sqlite"));
  // Only the current statements run here, since the older variants reuse the same table names.
  for (std::size_t i = 0; i < 17; ++i) exec_sql(connection, kTables[i].sql);
  exec_sql(connection, kCreateActiveOwnerIndex);
  auto objects = list_manifest_objects(connection);
  ASSERT_TRUE(objects);
  // The expected order puts the index first, then the tables in alphabetical order of name.
  const char* expected[] = {"velkoro_one_active_owner_per_shard", "velkoro_allocation_owners",
                            "velkoro_generated_ids", "velkoro_generated_table_ddl", "velkoro_hilo_leases",
                            "velkoro_integrity", "velkoro_logical_databases", "velkoro_manifest",
                            "velkoro_metadata", "velkoro_physical_shards", "velkoro_routing",
                            "velkoro_schema_catalog", "velkoro_schema_migrations", "velkoro_shard_layout",
                            "velkoro_table_provisioning", "velkoro_table_provisioning_declarations",
                            "velkoro_tables", "velkoro_virtual_buckets"};
  ASSERT_EQ(objects->size(), 18u);
  for (std::size_t i = 0; i < 18; ++i) {
    EXPECT_EQ((*objects)[i].name, expected[i]);
    EXPECT_EQ((*objects)[i].type, i == 0 ? "index" : "table");
  }
  EXPECT_EQ(*objects, expected_objects_v12());
}

TEST(ManifestSchema, FenceTextsCarryTheirVersion) {
  for (std::uint32_t version = 2; version <= 12; ++version) {
    std::string fence = downgrade_fence_sql(version);
    // The version appears once in the text, so the fence is one character longer once the version
    // has two digits, for example 134 at 9 and 135 at 10.
    EXPECT_EQ(fence.size(), version >= 10 ? 135u : 134u) << version;
    EXPECT_NE(fence.find(strformat("CHECK (requires_manifest_version >= {})", version)), std::string::npos);
    TempDir dir;
    platform::Connection connection = open_test_manifest(dir.file("m.sqlite"));
    exec_sql(connection, fence);
    // A value below the version is refused by SQLite; the version itself and above are stored.
    auto below = connection.exec(strformat("INSERT INTO velkoro_metadata VALUES ({})", version - 1));
    ASSERT_FALSE(below);
    EXPECT_EQ(below.error().extended_code(), SQLITE_CONSTRAINT_CHECK);
    EXPECT_TRUE(connection.exec(strformat("INSERT INTO velkoro_metadata VALUES ({})", version)));
    EXPECT_TRUE(connection.exec(strformat("INSERT INTO velkoro_metadata VALUES ({})", version + 1)));
  }
  // The newest fence is the very text of the current metadata statement in kTables.
  EXPECT_EQ(downgrade_fence_sql(12), kCreateMetadataFenceV12);
}

TEST(ManifestSchema, IntegrityAndLeaseConstraints) {
  TempDir dir;
  platform::Connection connection = open_test_manifest(dir.file("m.sqlite"));
  exec_sql(connection, kCreateIntegrityTable);
  // Degraded accepts any combination of digests; Unverified refuses a target digest.
  EXPECT_TRUE(connection.exec("INSERT INTO velkoro_integrity VALUES (1, 5, zeroblob(32), 1, 4, NULL, zeroblob(32))"));
  auto unverified = connection.exec("UPDATE velkoro_integrity SET database_state = 1");
  ASSERT_FALSE(unverified);
  EXPECT_EQ(unverified.error().extended_code(), SQLITE_CONSTRAINT_CHECK);

  // Foreign keys are not enforced from here on, so the lease inserts below are judged only by the
  // table's other constraints.
  exec_sql(connection, "PRAGMA foreign_keys = OFF");
  exec_sql(connection, kCreateHiloLeasesTable);
  EXPECT_FALSE(connection.exec("INSERT INTO velkoro_hilo_leases VALUES (1, 4096, 2, 0, NULL, NULL, NULL)"));
  // This insert and the accepted one after it differ only in the last value: 8 is refused and 9 is
  // stored.
  EXPECT_FALSE(
      connection.exec("INSERT INTO velkoro_hilo_leases VALUES (1, 4096, 10, 1, zeroblob(32), 1, 8)"));
  EXPECT_TRUE(connection.exec("INSERT INTO velkoro_hilo_leases VALUES (1, 4096, 10, 1, zeroblob(32), 1, 9)"));
}

TEST(ManifestSchema, ExpectedObjectSetsGrowByVersion) {
  // Counts rise by one per version, except that 8 matches 7, 9 adds two objects and 10 adds three.
  EXPECT_EQ(expected_objects_v4().size(), 8u);
  EXPECT_EQ(expected_objects_v5().size(), 9u);
  EXPECT_EQ(expected_objects_v6().size(), 10u);
  EXPECT_EQ(expected_objects_v7().size(), 11u);
  EXPECT_EQ(expected_objects_for_version(8), expected_objects_v7());
  EXPECT_EQ(expected_objects_v9().size(), 13u);
  EXPECT_EQ(expected_objects_v10().size(), 16u);
  // From version 10 on, the list starts with the active-owner index, ahead of every table.
  EXPECT_EQ(expected_objects_v10().front(), (ManifestObject{"index", "velkoro_one_active_owner_per_shard"}));
  EXPECT_EQ(expected_objects_v11().size(), 17u);
  EXPECT_EQ(expected_objects_v12().size(), 18u);
}

}  // namespace
}  // namespace velkoro::storage
