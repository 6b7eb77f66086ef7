#include "storage/manifest/manifest_validate.h"

#include <gtest/gtest.h>

#include "common/format.h"
#include "storage/manifest/manifest_digest.h"
#include "storage/manifest/manifest_fixture_test.h"
#include "storage/manifest/manifest_structure.h"
#include "storage/manifest/manifest_transition_fixture_test.h"
#include "storage/manifest/manifest_upgrade.h"

namespace velkoro::storage {
namespace {

using namespace testing;

Result<ManifestInspection> inspect(platform::Connection& connection, std::uint16_t requested = kFixtureShards) {
  return inspect_manifest(connection, requested, current_manifest_descriptor());
}

// How a test changes a fixture before inspecting it.
enum class Change : std::uint8_t {
  KeepDigest,   // the digest is refreshed with the change, as a writer of this system does
  StaleDigest,  // plain SQL, so that a checksummed manifest's digest no longer matches
};

// Inspects a fixture manifest of `version` after running `sql` on it.
Result<ManifestInspection> inspect_changed(std::uint32_t version, FixtureContent content, const std::string& sql,
                                           Change change) {
  ManifestFile file(version, content);
  platform::Connection& connection = file.connection;
  if (change == Change::KeepDigest) {
    tamper(connection, sql);
  } else {
    exec_sql(connection, sql);
  }
  return inspect(connection);
}

// Every fixture validates with the production validators, and yields the same parts as the
// fixture's own reader-by-reader validation.
TEST(ManifestValidate, EveryVersionAndContent) {
  for (FixtureContent content : {FixtureContent::Fresh, FixtureContent::Rich}) {
    for (std::uint32_t version = 2; version <= 12; ++version) {
      SCOPED_TRACE(strformat("version {} rich {}", version, content == FixtureContent::Rich));
      ManifestFile file(version, content);
      platform::Connection& connection = file.connection;
      auto inspection = inspect(connection);
      ASSERT_TRUE(inspection) << inspection.error().diagnostic();
      auto* versioned = std::get_if<ManifestVersioned>(&*inspection);
      ASSERT_NE(versioned, nullptr);
      ASSERT_EQ(versioned->version, version);
      const ValidatedManifest& got = versioned->manifest;

      auto objects = list_manifest_objects(connection);
      ASSERT_TRUE(objects);
      auto oracle = testing::validate_fixture(connection, kFixtureShards, *objects, version);
      ASSERT_TRUE(oracle) << oracle.error().diagnostic();
      EXPECT_EQ(got.shard_count, oracle->shard_count);
      EXPECT_EQ(got.routing_catalog, oracle->routing_catalog);
      EXPECT_EQ(got.logical_catalog.has_value(), oracle->logical_catalog.has_value());
      if (got.logical_catalog && oracle->logical_catalog) {
        EXPECT_EQ(got.logical_catalog->tables, oracle->logical_catalog->tables);
        EXPECT_EQ(got.logical_catalog->databases, oracle->logical_catalog->databases);
      }
      EXPECT_EQ(got.shard_layout, oracle->shard_layout);
      EXPECT_EQ(got.active_schema_migration, oracle->active_schema_migration);
      EXPECT_EQ(got.integrity, oracle->integrity);
      EXPECT_EQ(got.allocation_owners.has_value(), oracle->allocation_owners.has_value());
      EXPECT_EQ(got.native_range_table_ids, oracle->native_range_table_ids);
      EXPECT_EQ(got.hilo_table_ids, oracle->hilo_table_ids);
      EXPECT_EQ(got.table_provisioning, oracle->table_provisioning);
      EXPECT_EQ(got.ddl_bridge, oracle->ddl_bridge);

      // The parts each version fills.
      EXPECT_EQ(got.routing_catalog.has_value(), version >= 3);
      EXPECT_EQ(got.logical_catalog.has_value(), version >= 4);
      EXPECT_EQ(got.shard_layout.has_value(), version >= 5);
      EXPECT_EQ(got.integrity.has_value(), version >= 7);
      EXPECT_EQ(got.allocation_owners.has_value(), version >= 9);
      if (version == 10 && content == FixtureContent::Rich) {
        EXPECT_TRUE(got.hilo_table_ids.empty());
      }
    }
  }
}

// A requested shard count other than the manifest's is refused by every validator.
TEST(ManifestValidate, RequestedShardCountMustMatch) {
  for (std::uint32_t version = 2; version <= 12; ++version) {
    SCOPED_TRACE(version);
    ManifestFile file(version, FixtureContent::Fresh);
    platform::Connection& connection = file.connection;
    auto inspection = inspect(connection, kFixtureShards + 1);
    ASSERT_FALSE(inspection);
    EXPECT_EQ(inspection.error().kind(), ErrorKind::FailedPrecondition);
  }
}

struct ObjectCase {
  std::uint32_t version;
  const char* sql;
};

// One object too many or too few fails the object-set comparison, before any digest is taken
// (the tampering below leaves the digest stale, which would fail later).
TEST(ManifestValidate, UnexpectedObjectsFailFirst) {
  const ObjectCase cases[] = {
      {12, "CREATE INDEX velkoro_extra ON velkoro_tables (table_name)"},
      {12, "CREATE VIEW extra_view AS SELECT 1"},
      {12, "CREATE TRIGGER extra_trigger AFTER INSERT ON velkoro_tables BEGIN SELECT 1; END"},
      {12, "CREATE TABLE extra_table (x INTEGER)"},
      {12, "DROP TABLE velkoro_generated_table_ddl"},
      {9, "CREATE TABLE velkoro_hilo_leases (x INTEGER)"},
      {7, "CREATE TABLE sqlitex (x INTEGER)"},
      {3, "CREATE TABLE velkoro_logical_databases (x INTEGER)"},
      {2, "CREATE TABLE velkoro_routing (x INTEGER)"},
      {5, "CREATE TABLE extra_table (x INTEGER)"},
  };
  for (const ObjectCase& c : cases) {
    SCOPED_TRACE(c.sql);
    auto inspection = inspect_changed(c.version, FixtureContent::Rich, c.sql, Change::StaleDigest);
    ASSERT_FALSE(inspection);
    EXPECT_EQ(inspection.error().kind(), ErrorKind::DataCorruption);
    EXPECT_EQ(inspection.error().diagnostic(),
              strformat("manifest schema version {} has unexpected database objects", c.version));
  }
}

// A changed fact without a refreshed digest fails the digest authority check even though every
// table is well formed.
TEST(ManifestValidate, StaleDigestFails) {
  for (std::uint32_t version = 7; version <= 12; ++version) {
    SCOPED_TRACE(version);
    auto inspection = inspect_changed(version, FixtureContent::Rich,
                                      "INSERT INTO velkoro_logical_databases VALUES (2, 'other')", Change::StaleDigest);
    ASSERT_FALSE(inspection);
    EXPECT_EQ(inspection.error().diagnostic(), "manifest semantic checksum does not match its authoritative contents");
  }
}

struct FenceCase {
  std::uint32_t version;
  std::string sql;
  const char* message;
};

// The fence is checked by its text and by its value.
TEST(ManifestValidate, WrongFence) {
  const FenceCase cases[] = {
      {8, "UPDATE velkoro_metadata SET requires_manifest_version = 7",
       "manifest downgrade fence does not match its schema version"},
      {12, "UPDATE velkoro_metadata SET requires_manifest_version = 13",
       "manifest downgrade fence does not match its schema version"},
      {3, "UPDATE velkoro_metadata SET requires_manifest_version = 2",
       "manifest downgrade fence does not match its schema version"},
      {8,
       "DROP TABLE velkoro_metadata; " + downgrade_fence_sql(7) +
           "; INSERT INTO velkoro_metadata VALUES (8)",
       nullptr},
      {2, "DROP TABLE velkoro_metadata; " + downgrade_fence_sql(3) + "; INSERT INTO velkoro_metadata VALUES (2)",
       nullptr},
  };
  for (const FenceCase& c : cases) {
    SCOPED_TRACE(c.sql);
    auto inspection = inspect_changed(c.version, FixtureContent::Fresh, c.sql, Change::KeepDigest);
    ASSERT_FALSE(inspection);
    EXPECT_EQ(inspection.error().kind(), ErrorKind::DataCorruption);
    if (c.message != nullptr) {
      EXPECT_EQ(inspection.error().diagnostic(), c.message);
    }
  }
}

// Version 6: journal rows need a ready layout; an empty journal validates in any layout state.
TEST(ManifestValidate, Version6JournalNeedsReadyLayout) {
  for (int state : {1, 2}) {
    std::string sql = strformat("UPDATE velkoro_shard_layout SET layout_state = {}", state);
    auto inspection = inspect_changed(6, FixtureContent::Rich, sql, Change::KeepDigest);
    ASSERT_FALSE(inspection);
    EXPECT_EQ(inspection.error().diagnostic(), "schema migration history requires a ready physical shard layout");
    EXPECT_TRUE(inspect_changed(6, FixtureContent::Fresh, sql, Change::KeepDigest));
  }
}

// Versions 4 and 5 hold generation 0 only; from version 6 on the generation may advance.
TEST(ManifestValidate, GenerationAboveZeroFromVersion6) {
  for (std::uint32_t version : {4u, 5u, 6u}) {
    SCOPED_TRACE(version);
    auto inspection = inspect_changed(version, FixtureContent::Fresh,
                                      "UPDATE velkoro_schema_catalog SET schema_generation = 1", Change::KeepDigest);
    if (version < 6) {
      ASSERT_FALSE(inspection);
      EXPECT_EQ(inspection.error().kind(), ErrorKind::DataCorruption);
    } else {
      // Generation 1 without the journal row that produced it is refused by the journal walk, so
      // check with the Rich fixture, whose journal holds that row.
      ManifestFile rich_file(6, FixtureContent::Rich);
      platform::Connection& rich = rich_file.connection;
      auto rich_inspection = inspect(rich);
      ASSERT_TRUE(rich_inspection) << rich_inspection.error().diagnostic();
      EXPECT_EQ(core::current_schema_generation(
                    *std::get<ManifestVersioned>(*rich_inspection).manifest.logical_catalog),
                1u);
    }
  }
}

}  // namespace
}  // namespace velkoro::storage
