/*
 * Tests open_manifest and its read-only companions against fixture manifests of many versions. A
 * commit hook counts committed write transactions and can turn one chosen commit into a rollback.
 * With it, tests check that each upgrade step commits on its own, that refusals commit nothing,
 * and that a mid-chain failure leaves the last committed version. upgrade_picture renders schema
 * objects, table rows and the header as strings, so whole manifests can be compared. Further cases
 * cover bucket boundaries, legacy recovery, refused table loss, recovery classification, the
 * version-6 recovery view and catalog assembly.
 */
#include "storage/manifest/manifest_open.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <string>
#include <vector>

#include "common/format.h"
#include "storage/manifest/manifest_fixture_test.h"
#include "storage/manifest/manifest_structure.h"
#include "storage/manifest/manifest_transaction.h"
#include "storage/manifest/manifest_transition_fixture_test.h"
#include "storage/manifest/manifest_upgrade.h"

namespace velkoro::storage {
namespace {

using namespace testing;

// Counts the write transactions that commit on a connection; when `fail_at` is reached, that
// commit is turned into a rollback (an injected failure at that point of the chain).
struct CommitCounter {
  int commits = 0;
  int fail_at = 0;
  // A nonzero return makes SQLite turn the commit into a rollback, so only the commit numbered
  // fail_at fails. fail_at 0 never matches, because the first counted commit is 1.
  static int hook(void* self) {
    auto* counter = static_cast<CommitCounter*>(self);
    ++counter->commits;
    return counter->commits == counter->fail_at ? 1 : 0;
  }
  // The hook stays registered until detach. Tests detach it before tamper or their own follow-up
  // statements, so those neither count nor meet fail_at.
  void attach(platform::Connection& connection) { sqlite3_commit_hook(connection.handle(), &CommitCounter::hook, this); }
  static void detach(platform::Connection& connection) { sqlite3_commit_hook(connection.handle(), nullptr, nullptr); }
};

// The objects with their exact texts, and the catalog content, of a manifest.
std::vector<std::string> upgrade_picture(platform::Connection& connection) {
  // Schema objects sorted by type and name, with their exact SQL text, so any difference in the
  // DDL shows up.
  std::vector<std::string> picture = rows_as_text(
      connection, "SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY type, name");
  for (const char* table :
       {"velkoro_manifest", "velkoro_metadata", "velkoro_routing", "velkoro_physical_shards",
        "velkoro_virtual_buckets", "velkoro_logical_databases", "velkoro_schema_catalog", "velkoro_tables",
        "velkoro_schema_migrations", "velkoro_allocation_owners", "velkoro_generated_ids",
        "velkoro_table_provisioning", "velkoro_table_provisioning_declarations", "velkoro_hilo_leases",
        "velkoro_generated_table_ddl"}) {
    // Tables absent at this version are skipped. Each table's name goes in before its rows, so
    // rows of different tables cannot be confused.
    if (query_int(connection, strformat("SELECT count(*) FROM sqlite_schema WHERE name = '{}'", table)) == 0) {
      continue;
    }
    picture.push_back(table);
    // ORDER BY 1 sorts by the first column, so rows compare in a fixed order.
    for (std::string& row : rows_as_text(connection, strformat("SELECT * FROM {} ORDER BY 1", table))) {
      picture.push_back(std::move(row));
    }
  }
  picture.push_back(strformat("header {} {}", query_int(connection, "PRAGMA application_id"),
                              query_int(connection, "PRAGMA user_version")));
  return picture;
}

std::int64_t user_version(platform::Connection& connection) { return query_int(connection, "PRAGMA user_version"); }

TEST(ManifestOpen, CreatesNewManifestInOneTransaction) {
  ManifestFile file;
  platform::Connection& connection = file.connection;
  CommitCounter counter;
  counter.attach(connection);
  auto opened = open_manifest(connection, 8, true);
  ASSERT_TRUE(opened) << opened.error().diagnostic();
  // Creation is one step from version 0 to the current version, hence exactly one commit.
  EXPECT_EQ(counter.commits, 1);
  // A nonzero autocommit means open_manifest left no transaction open.
  EXPECT_NE(sqlite3_get_autocommit(connection.handle()), 0);

  EXPECT_EQ(user_version(connection), 12);
  EXPECT_EQ(query_int(connection, "PRAGMA application_id"), 0x564C4B4D);
  // Each of the 8 shards gets 512 virtual buckets, 4096 in all.
  for (int shard = 0; shard < 8; ++shard) {
    EXPECT_EQ(query_int(connection,
                        strformat("SELECT count(*) FROM velkoro_virtual_buckets WHERE physical_shard_id = {}", shard)),
              512);
  }
  EXPECT_EQ(opened->shard_layout.layout_state, ShardLayoutState::Creating);
  EXPECT_EQ(opened->integrity.database_state, DatabaseState::Unverified);
  EXPECT_EQ(opened->integrity.manifest_digest_version, 5u);
  EXPECT_EQ(opened->catalog.routing.shard_count, 8);
  ASSERT_TRUE(opened->catalog.allocation_owners);
  EXPECT_TRUE(opened->catalog.catalog.tables.empty());
  EXPECT_FALSE(opened->active_schema_migration);
  EXPECT_FALSE(opened->table_provisioning);
  EXPECT_FALSE(opened->ddl_bridge);
  // 8 rows, one per shard, whose owner slot equals the shard id and whose state is 1.
  EXPECT_EQ(query_int(connection, "SELECT count(*) FROM velkoro_allocation_owners WHERE owner_slot = "
                                  "physical_shard_id AND owner_state = 1"),
            8);
  // The stored digest is that of the content (validation recomputes it).
  auto loaded = load_current_manifest(connection, 8);
  ASSERT_TRUE(loaded) << loaded.error().diagnostic();

  // A second open only reads, in one transaction.
  counter.commits = 0;
  // creation_allowed false is enough now, because the manifest is no longer empty.
  auto again = open_manifest(connection, 8, false);
  ASSERT_TRUE(again) << again.error().diagnostic();
  EXPECT_EQ(again->shard_layout, opened->shard_layout);
  EXPECT_EQ(again->integrity, opened->integrity);
}

TEST(ManifestOpen, EmptyFileWithoutCreationStaysEmpty) {
  ManifestFile file;
  platform::Connection& connection = file.connection;
  // Refused before any step: the schema stays empty, the header stays zero and no transaction is
  // left open.
  auto opened = open_manifest(connection, 8, false);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), ErrorKind::FailedPrecondition);
  EXPECT_EQ(opened.error().diagnostic(), "cannot initialize an empty manifest beside an existing shard layout");
  EXPECT_EQ(query_int(connection, "SELECT count(*) FROM sqlite_schema"), 0);
  EXPECT_EQ(user_version(connection), 0);
  EXPECT_EQ(query_int(connection, "PRAGMA application_id"), 0);
  EXPECT_NE(sqlite3_get_autocommit(connection.handle()), 0);
}

TEST(ManifestOpen, ThreeShardBucketBoundaries) {
  ManifestFile file;
  platform::Connection& connection = file.connection;
  // 4096 buckets over 3 shards: the checked boundaries give shard 0 buckets 0..1365 (1366
  // buckets), shard 1 buckets 1366..2730 (1365) and shard 2 buckets 2731..4095 (1365).
  auto opened = open_manifest(connection, 3, true);
  ASSERT_TRUE(opened) << opened.error().diagnostic();
  const std::vector<ShardId>& map = opened->catalog.routing.bucket_map;
  ASSERT_EQ(map.size(), 4096u);
  EXPECT_EQ(map[1365], 0);
  EXPECT_EQ(map[1366], 1);
  EXPECT_EQ(map[2730], 1);
  EXPECT_EQ(map[2731], 2);
}

TEST(ManifestOpen, ShardCountMismatchChangesNothing) {
  // Covers the legacy version, two intermediate versions and a manifest that is already current.
  for (std::uint32_t version : {1u, 5u, 7u, 12u}) {
    SCOPED_TRACE(version);
    ManifestFile file(version, FixtureContent::Fresh);
    platform::Connection& connection = file.connection;
    std::vector<std::string> before = upgrade_picture(connection);
    CommitCounter counter;
    counter.attach(connection);
    // One more shard than the fixture has; every version must fail with FailedPrecondition before
    // its first commit.
    auto opened = open_manifest(connection, kFixtureShards + 1, true);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), ErrorKind::FailedPrecondition);
    EXPECT_EQ(counter.commits, 0);
    CommitCounter::detach(connection);
    // The pictures are compared after detaching; equality shows that no object, row or header
    // changed.
    EXPECT_EQ(upgrade_picture(connection), before);
  }
}

// Every older version upgrades one committed step at a time to exactly what a new manifest
// holds (apart from the random layout id and the layout state an upgrade adopts).
TEST(ManifestOpen, EveryVersionUpgradesToTheCurrentForm) {
  ManifestFile fresh_file;
  platform::Connection& fresh = fresh_file.connection;
  ASSERT_TRUE(open_manifest(fresh, kFixtureShards, true));
  std::vector<std::string> expected = upgrade_picture(fresh);
  // Hex of the fresh manifest's random layout id, used below to align each upgraded manifest with
  // it.
  std::string layout_hex = rows_as_text(fresh, "SELECT hex(layout_id) FROM velkoro_shard_layout").at(0);
  layout_hex.pop_back();  // the row separator

  for (std::uint32_t version = 1; version <= 11; ++version) {
    SCOPED_TRACE(version);
    ManifestFile file(version, FixtureContent::Fresh);
    platform::Connection& connection = file.connection;
    CommitCounter counter;
    counter.attach(connection);
    auto opened = open_manifest(connection, kFixtureShards, false);
    ASSERT_TRUE(opened) << opened.error().diagnostic();
    // One commit per version: for example, version 7 takes 12 - 7 = 5 commits.
    EXPECT_EQ(counter.commits, static_cast<int>(12 - version));
    CommitCounter::detach(connection);
    // Upgrades from version 4 or below end with an Adopting layout, later versions with Creating.
    EXPECT_EQ(opened->shard_layout.layout_state,
              version <= 4 ? ShardLayoutState::Adopting : ShardLayoutState::Creating);

    // Align what legitimately differs: the layout id is random and an upgraded layout is adopted.
    tamper(connection,
           strformat("UPDATE velkoro_shard_layout SET layout_id = X'{}', layout_state = 1", layout_hex));
    std::vector<std::string> got = upgrade_picture(connection);
    // The size is checked separately, so a length difference still prints the line-by-line
    // differences of the common prefix.
    EXPECT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < std::min(got.size(), expected.size()); ++i) {
      EXPECT_EQ(got[i], expected[i]) << "line " << i;
    }
  }
}

// A failure in the middle of the chain leaves a valid manifest at the last committed version,
// and the next open continues from there.
TEST(ManifestOpen, FailedStepLeavesLastCompletedVersion) {
  ManifestFile file(7, FixtureContent::Fresh);
  platform::Connection& connection = file.connection;
  CommitCounter counter;
  counter.fail_at = 4;  // the commit of 10 -> 11
  counter.attach(connection);
  auto opened = open_manifest(connection, kFixtureShards, false);
  ASSERT_FALSE(opened);
  EXPECT_NE(sqlite3_get_autocommit(connection.handle()), 0);
  CommitCounter::detach(connection);
  // Three commits survived (7 -> 8, 8 -> 9 and 9 -> 10), so the file sits at version 10 and still
  // validates as that version.
  EXPECT_EQ(user_version(connection), 10);
  auto inspection = inspect_manifest(connection, kFixtureShards, current_manifest_descriptor());
  ASSERT_TRUE(inspection) << inspection.error().diagnostic();
  EXPECT_EQ(std::get<ManifestVersioned>(*inspection).version, 10u);

  CommitCounter resumed;
  resumed.attach(connection);
  auto again = open_manifest(connection, kFixtureShards, false);
  ASSERT_TRUE(again) << again.error().diagnostic();
  // The resumed open needs only 10 -> 11 and 11 -> 12.
  EXPECT_EQ(resumed.commits, 2);
  EXPECT_EQ(user_version(connection), 12);
}

TEST(ManifestOpen, InterruptedLegacyInitialization) {
  for (bool creation_allowed : {true, false}) {
    SCOPED_TRACE(creation_allowed);
    ManifestFile file;
    platform::Connection& connection = file.connection;
    exec_sql(connection, kCreateLegacyMetadataTable);
    CommitCounter counter;
    counter.attach(connection);
    // With creation allowed, the reset step rebuilds the file at version 12 in one commit; without
    // it, the open fails and the file keeps its single table.
    auto opened = open_manifest(connection, 4, creation_allowed);
    if (creation_allowed) {
      ASSERT_TRUE(opened) << opened.error().diagnostic();
      EXPECT_EQ(counter.commits, 1);
      EXPECT_EQ(user_version(connection), 12);
      EXPECT_EQ(opened->shard_layout.layout_state, ShardLayoutState::Creating);
    } else {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().kind(), ErrorKind::FailedPrecondition);
      EXPECT_EQ(opened.error().diagnostic(),
                "cannot recover interrupted legacy initialization beside an existing shard layout");
      EXPECT_EQ(counter.commits, 0);
      EXPECT_EQ(query_int(connection, "SELECT count(*) FROM sqlite_schema WHERE type = 'table'"), 1);
    }
  }
}

// Upgrading rich manifests keeps their content; from version 9 on every shard owns the slot of
// its id.
TEST(ManifestOpen, RichManifestsKeepTheirContent) {
  for (std::uint32_t version = 8; version <= 11; ++version) {
    SCOPED_TRACE(version);
    ManifestFile file(version, FixtureContent::Rich);
    platform::Connection& connection = file.connection;
    auto opened = open_manifest(connection, kFixtureShards, false);
    ASSERT_TRUE(opened) << opened.error().diagnostic();
    // Rich content keeps its Ready database and layout states through the whole upgrade chain.
    EXPECT_EQ(opened->integrity.database_state, DatabaseState::Ready);
    EXPECT_EQ(opened->shard_layout.layout_state, ShardLayoutState::Ready);
    ASSERT_TRUE(opened->catalog.allocation_owners);
    EXPECT_EQ(query_int(connection, "SELECT count(*) FROM velkoro_allocation_owners WHERE owner_slot = "
                                    "physical_shard_id"),
              kFixtureShards);
    // Rich fixtures at version 11 or later hold 3 tables, earlier ones 2.
    EXPECT_EQ(opened->catalog.catalog.tables.size(), version >= 11 ? 3u : 2u);
  }
}

// The 7 -> 8 step would delete registered tables; such a manifest is refused unchanged, while one
// with an empty table catalog upgrades.
TEST(ManifestOpen, UpgradeRefusesToDiscardRegisteredTables) {
  // Every version whose table catalog the 7 -> 8 step would empty is refused before its first
  // step commits.
  for (std::uint32_t version : {4u, 5u, 6u, 7u}) {
    SCOPED_TRACE(version);
    ManifestFile file(version, FixtureContent::Rich);
    platform::Connection& connection = file.connection;
    // The refusal depends on the rich fixture actually holding registered tables at this version.
    ASSERT_GT(query_int(connection, "SELECT count(*) FROM velkoro_tables"), 0);
    std::vector<std::string> before = manifest_picture(connection);
    CommitCounter counter;
    counter.attach(connection);
    auto opened = open_manifest(connection, kFixtureShards, false);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), ErrorKind::FailedPrecondition);
    // The count in the message is the fixture's 2 registered tables.
    EXPECT_EQ(opened.error().diagnostic(),
              "cannot upgrade a manifest with registered tables (2): the upgrade would discard them");
    EXPECT_EQ(counter.commits, 0);
    CommitCounter::detach(connection);
    EXPECT_EQ(manifest_picture(connection), before);
  }
  // The step itself refuses too, whoever runs it.
  ManifestFile file(7, FixtureContent::Rich);
  platform::Connection& connection = file.connection;
  // Runs the step directly in a write transaction, outside open_manifest, to show that the step
  // refuses on its own.
  auto transaction = platform::Transaction::begin_write(connection);
  ASSERT_TRUE(transaction);
  auto step = migrate_v7_to_v8(connection, kFixtureShards);
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error().kind(), ErrorKind::FailedPrecondition);
  // After the rollback, both tables remain.
  transaction->rollback();
  EXPECT_EQ(query_int(connection, "SELECT count(*) FROM velkoro_tables"), 2);
}

TEST(ManifestOpen, NeedsRecovery) {
  struct Case {
    const char* name;
    std::uint32_t version;
    FixtureContent content;
    const char* tampering;
    bool expected;
  };
  const Case cases[] = {
      {"empty", 0, FixtureContent::Fresh, nullptr, true},
      {"legacy", 1, FixtureContent::Fresh, nullptr, true},
      {"older version", 11, FixtureContent::Rich, nullptr, true},
      {"fresh layout creating", 12, FixtureContent::Fresh, nullptr, true},
      {"ready", 12, FixtureContent::Rich, nullptr, false},
      {"degraded", 12, FixtureContent::Rich, "UPDATE velkoro_integrity SET database_state = 4", false},
      {"unverified", 12, FixtureContent::Rich, "UPDATE velkoro_integrity SET database_state = 1", true},
      {"bridge retained", 12, FixtureContent::Rich,
       "UPDATE velkoro_generated_table_ddl SET lifecycle_state = 1, provisioning_id = NULL, "
       "provisioning_schema_digest = NULL, table_id = NULL",
       true},
      {"bridge provisioning", 12, FixtureContent::Rich,
       "UPDATE velkoro_generated_table_ddl SET lifecycle_state = 2, table_id = NULL; "
       "UPDATE velkoro_generated_ids SET activation_state = 0 WHERE table_id = 1; "
       "DELETE FROM velkoro_hilo_leases; UPDATE velkoro_generated_ids SET activation_state = 0",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManifestFile file;
    platform::Connection& connection = file.connection;
    // Version 0 leaves the file empty, which is the first case.
    if (c.version != 0) build_manifest(connection, c.version, c.content);
    if (c.tampering != nullptr) tamper(connection, c.tampering);
    auto needed = manifest_needs_recovery(connection, kFixtureShards);
    ASSERT_TRUE(needed) << needed.error().diagnostic();
    EXPECT_EQ(*needed, c.expected);
  }
}

TEST(ManifestOpen, RecoverV6Manifest) {
  // Without an active migration, or at another version, there is nothing to recover.
  for (std::uint32_t version : {5u, 6u, 7u, 12u}) {
    for (FixtureContent content : {FixtureContent::Fresh, FixtureContent::Rich}) {
      ManifestFile file(version, content);
      platform::Connection& connection = file.connection;
      auto recovery = recover_v6_manifest(connection, kFixtureShards);
      ASSERT_TRUE(recovery) << recovery.error().diagnostic();
      EXPECT_FALSE(*recovery);
    }
  }
  ManifestFile file(6, FixtureContent::Rich);
  platform::Connection& connection = file.connection;
  // Sets the migration row to state 1 with next_shard 2 and the catalog generation to 0; the
  // assertions below read this as a migration in flight toward generation 1.
  tamper(connection,
         "UPDATE velkoro_schema_migrations SET migration_state = 1, next_shard = 2; "
         "UPDATE velkoro_schema_catalog SET schema_generation = 0");
  auto recovery = recover_v6_manifest(connection, kFixtureShards);
  ASSERT_TRUE(recovery) << recovery.error().diagnostic();
  ASSERT_TRUE(*recovery);
  EXPECT_EQ((*recovery)->active_schema_migration.next_shard, 2);
  EXPECT_EQ((*recovery)->active_schema_migration.target_generation, 1u);
  EXPECT_EQ((*recovery)->catalog.routing.shard_count, kFixtureShards);
  // The version-6 view carries no owner map.
  EXPECT_FALSE((*recovery)->catalog.allocation_owners);
  EXPECT_EQ((*recovery)->shard_layout.layout_state, ShardLayoutState::Ready);
  // A mismatching shard count is refused.
  EXPECT_FALSE(recover_v6_manifest(connection, kFixtureShards + 1));
  // The version-6 manifest is also a current manifest for the journal transitions.
  auto loaded = load_current_manifest(connection, kFixtureShards);
  ASSERT_TRUE(loaded) << loaded.error().diagnostic();
  EXPECT_TRUE(loaded->active_schema_migration);
}

TEST(ManifestOpen, LoadCurrentManifestNeedsVersion6Or12) {
  // The empty file, legacy version 1 and versions 5, 7 and 11 all fail; only versions 6 and 12
  // load.
  for (std::uint32_t version : {0u, 1u, 5u, 7u, 11u}) {
    SCOPED_TRACE(version);
    ManifestFile file;
    platform::Connection& connection = file.connection;
    if (version != 0) build_manifest(connection, version, FixtureContent::Fresh);
    auto loaded = load_current_manifest(connection, kFixtureShards);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind(), ErrorKind::FailedPrecondition);
    EXPECT_EQ(loaded.error().diagnostic(), "schema migrations require a current manifest");
  }
}

TEST(ManifestOpen, CatalogAssembly) {
  // Routing is checked first, then the logical catalog; the owner map may be absent.
  auto missing_routing = assemble_catalog(std::nullopt, core::LogicalCatalog(), std::nullopt);
  ASSERT_FALSE(missing_routing);
  EXPECT_EQ(missing_routing.error().diagnostic(), "current manifest validation omitted its routing catalog");
  auto missing_catalog = assemble_catalog(core::RoutingCatalog(), std::nullopt, std::nullopt);
  ASSERT_FALSE(missing_catalog);
  EXPECT_EQ(missing_catalog.error().diagnostic(), "current manifest validation omitted its logical catalog");

  ManifestFile file(12, FixtureContent::Rich);
  platform::Connection& connection = file.connection;
  auto opened = open_manifest(connection, kFixtureShards, false);
  ASSERT_TRUE(opened) << opened.error().diagnostic();
  // In OpenedManifest the id lists sit beside the snapshot, not inside it; into_catalog_snapshot,
  // checked below, puts them inside.
  EXPECT_TRUE(opened->catalog.native_range_table_ids.empty());
  EXPECT_EQ(opened->native_range_table_ids, std::vector<std::uint64_t>{1});
  EXPECT_EQ(opened->hilo_table_ids, std::vector<std::uint64_t>{2});
  auto loaded = load_current_manifest(connection, kFixtureShards);
  ASSERT_TRUE(loaded);
  auto snapshot = into_catalog_snapshot(std::move(*loaded));
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->native_range_table_ids, std::vector<std::uint64_t>{1});
  EXPECT_EQ(snapshot->hilo_table_ids, std::vector<std::uint64_t>{2});
  EXPECT_TRUE(snapshot->allocation_owners);
}

}  // namespace
}  // namespace velkoro::storage
