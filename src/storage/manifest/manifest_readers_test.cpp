// Content rules of the manifest readers, each exercised on a real fixture manifest whose content
// was tampered with (the digest refreshed, so that only the reader under test can object).
#include <gtest/gtest.h>

#include <functional>

#include "common/format.h"
#include "platform/os/blake3.h"
#include "storage/manifest/manifest_bridge.h"
#include "storage/manifest/manifest_catalog.h"
#include "storage/manifest/manifest_fixture_test.h"
#include "storage/manifest/manifest_journal.h"
#include "storage/manifest/manifest_layout.h"
#include "storage/manifest/manifest_provisioning.h"
#include "storage/manifest/manifest_read.h"
#include "storage/manifest/manifest_routing.h"

namespace velkoro::storage {

using core::RoutingConfig;
namespace {

using namespace testing;

// Describes one tampering scenario: the manifest schema version to build, the SQL run after
// building, the expected error kind and exact diagnostic, the shard count passed to
// inspect_manifest, and which fixture content to build. The defaults request the fixture's shard
// count on rich content, so most cases set only the first five fields.
struct Case {
  std::string name;
  std::uint32_t version;
  std::string tampering;
  std::optional<ErrorKind> kind;  // nullopt: the manifest still validates
  // Compared with the whole diagnostic, not a substring. It is ignored when kind is empty.
  std::string message;
  // Passed to inspect_manifest as the requested shard count. Cases set it to 1 or 8 to test the
  // shard-count rules.
  std::uint16_t requested = testing::kFixtureShards;
  FixtureContent content = FixtureContent::Rich;
};

// The case's outcome: success when it names no error kind, else exactly its kind and message.
template <class T>
void expect_outcome(const Result<T>& result, const Case& c) {
  // gtest evaluates the streamed message only when the assertion fails, so result.error() is read
  // only when result really holds an error.
  if (!c.kind) {
    EXPECT_TRUE(result) << result.error().diagnostic();
    return;
  }
  // ASSERT_FALSE returns from this function, so the kind and message below are never read from a
  // successful result.
  ASSERT_FALSE(result) << "unexpectedly succeeded";
  EXPECT_EQ(result.error().kind(), *c.kind);
  EXPECT_EQ(result.error().diagnostic(), c.message);
}

void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new temporary directory and manifest, so tampering from one case never
    // reaches the next.
    TempDir dir;
    platform::Connection connection = open_test_manifest(dir.file("manifest.sqlite"));
    build_manifest(connection, c.version, c.content);
    // An empty tampering string means the untouched fixture is inspected; success cases such as
    // "generation 1 at version 6" use this.
    if (!c.tampering.empty()) tamper(connection, c.tampering);
    // The whole validation runs, so when tampering breaks more than one rule, the first rule to
    // object decides the diagnostic. Several cases depend on that order.
    expect_outcome(inspect_manifest(connection, c.requested, fixture_descriptor()), c);
  }
}

// Cases whose tampering would first be caught by the manifest-wide foreign-key check: the manifest
// is validated before the tampering and the reader under test runs directly afterwards.
using DirectReader = std::function<Result<void>(platform::Connection&, const ValidatedManifest&)>;

// The manifest is built at the version argument; the Case's own version field is not read here.
void run_direct_cases(std::uint32_t version, const std::vector<Case>& cases, const DirectReader& reader) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    platform::Connection connection = open_test_manifest(dir.file("manifest.sqlite"));
    build_manifest(connection, version, c.content);
    // Inspection runs before any tampering, so the manifest-wide foreign-key check only ever sees
    // consistent content.
    auto inspected = inspect_manifest(connection, c.requested, fixture_descriptor());
    ASSERT_TRUE(inspected) << inspected.error().diagnostic();
    // std::get throws if inspection returned an alternative other than ManifestVersioned. The
    // reference points into inspected, which lives until the end of this iteration.
    const ValidatedManifest& manifest = std::get<ManifestVersioned>(*inspected).manifest;
    // The tampering runs after validation and is not checked again, so only the reader passed in
    // can object to it.
    tamper(connection, c.tampering);
    expect_outcome(reader(connection, manifest), c);
  }
}

constexpr ErrorKind kCorrupt = ErrorKind::DataCorruption;
constexpr ErrorKind kPrecondition = ErrorKind::FailedPrecondition;

// The typed row decoder takes each column in its own storage class and stops at the first column
// of another class (NULL included where no optional is asked for); nothing is converted.
TEST(ManifestRowDecoding, TypedColumnsRefuseOtherStorageClasses) {
  // make_from_tuple in decode_row fills these members in declaration order. That order must match
  // the six types in the decode_row argument list below.
  struct Row {
    std::int64_t number = 0;
    std::string text;
    Bytes blob;
    std::optional<std::int64_t> maybe_number;
    std::optional<std::string> maybe_text;
    std::optional<Bytes> maybe_blob;
  };
  // A single instantiation of decode_row, passed as the decode callback. Column 0 is read as
  // std::int64_t, column 5 as std::optional<Bytes>.
  constexpr auto decode = decode_row<Row, std::int64_t, std::string, Bytes, std::optional<std::int64_t>,
                                     std::optional<std::string>, std::optional<Bytes>>;
  TempDir dir;
  platform::Connection connection = open_test_manifest(dir.file("rows.sqlite"));
  // Runs "SELECT <values>" with no FROM clause, which gives exactly one row whose column storage
  // classes come straight from the SQL literals.
  auto read = [&](std::string_view values) {
    return collect_manifest_rows<Row>(connection, strformat("SELECT {}", values), "failed to read rows", decode);
  };

  // Every column holds a value of its own class. X'' in the optional blob column is a present but
  // empty value, which is different from NULL.
  auto full = read("-7, 'abc', X'0102', 5, 'x', X''");
  ASSERT_TRUE(full) << full.error().diagnostic();
  ASSERT_EQ(full->size(), 1u);
  const Row& row = (*full)[0];
  EXPECT_EQ(row.number, -7);
  EXPECT_EQ(row.text, "abc");
  EXPECT_EQ(row.blob, (Bytes{1, 2}));
  EXPECT_EQ(row.maybe_number, 5);
  EXPECT_EQ(row.maybe_text, "x");
  EXPECT_EQ(row.maybe_blob, Bytes{});
  // Zero, empty text and an empty blob are accepted in the required columns. NULL appears only in
  // the three optional columns, and each of them comes back empty.
  auto nulls = read("0, '', X'', NULL, NULL, NULL");
  ASSERT_TRUE(nulls) << nulls.error().diagnostic();
  EXPECT_FALSE((*nulls)[0].maybe_number || (*nulls)[0].maybe_text || (*nulls)[0].maybe_blob);

  // Each row differs from a valid row in exactly one column: text or a real in the integer column,
  // NULL in a required column, a blob where text is asked for, text where a blob is asked for, and
  // so on. The last row passes the class check because CAST makes it Text, but its bytes are not
  // UTF-8, so decode_text fails it.
  const std::pair<const char*, platform::SqliteFailure::Condition> refused[] = {
      {"'1', 'a', X'', 1, 'b', X''", platform::SqliteFailure::Condition::InvalidColumnType},
      {"1.0, 'a', X'', 1, 'b', X''", platform::SqliteFailure::Condition::InvalidColumnType},
      {"NULL, 'a', X'', 1, 'b', X''", platform::SqliteFailure::Condition::InvalidColumnType},
      {"1, X'61', X'', 1, 'b', X''", platform::SqliteFailure::Condition::InvalidColumnType},
      {"1, 'a', 'blob', 1, 'b', X''", platform::SqliteFailure::Condition::InvalidColumnType},
      {"1, 'a', X'', '1', 'b', X''", platform::SqliteFailure::Condition::InvalidColumnType},
      {"1, 'a', X'', 1, 2, X''", platform::SqliteFailure::Condition::InvalidColumnType},
      {"1, 'a', X'', 1, 'b', 'c'", platform::SqliteFailure::Condition::InvalidColumnType},
      {"1, CAST(X'ff' AS TEXT), X'', 1, 'b', X''", platform::SqliteFailure::Condition::Utf8Error},
  };
  for (const auto& [values, condition] : refused) {
    SCOPED_TRACE(values);
    auto rows = read(values);
    ASSERT_FALSE(rows);
    // Every decoding failure goes through map_manifest_error_kind. Neither InvalidColumnType nor
    // Utf8Error is one of the storage-level kinds that are kept, so both become DataCorruption,
    // with the read_message as diagnostic.
    EXPECT_EQ(rows.error().kind(), kCorrupt);
    EXPECT_EQ(rows.error().diagnostic(), "failed to read rows");
    // The SqliteFailure sits two levels down: the storage error's source is an EngineErrorSource
    // that wraps the mapped error, and that error's own source is the failure.
    const auto* mapped = rows.error().source_as<EngineErrorSource>();
    ASSERT_NE(mapped, nullptr);
    const auto* failure = mapped->inner().source_as<platform::SqliteFailure>();
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->condition(), condition);
  }
}

TEST(ManifestShardCatalogReaders, ContentRules) {
  // Several cases fix the order of checks. "hash and map generation" changes two fields but
  // expects only the hash-version message. Shard counts 70000 and -1 fail the numeric range before
  // any support rule. Shard count 1 is refused even when 1 is requested. "requested 8 of 4" leaves
  // the file untouched and is a FailedPrecondition rather than corruption. "too many shard rows"
  // inserts ids 4 to 70, that is 67 rows beside the 4 existing ones, yet the expected count is 65,
  // not 71.
  run_cases({
      {"shard count 1 requested 1", 12, "UPDATE velkoro_manifest SET shard_count = 1", kCorrupt,
       "manifest shard count 1 is outside the supported range", 1},
      {"shard count 70000", 12, "UPDATE velkoro_manifest SET shard_count = 70000", kCorrupt,
       "manifest shard count is outside the supported numeric range"},
      {"shard count -1", 12, "UPDATE velkoro_manifest SET shard_count = -1", kCorrupt,
       "manifest shard count is outside the supported numeric range"},
      {"second configuration row", 12, "INSERT INTO velkoro_manifest VALUES (2, 4)", kCorrupt,
       "manifest configuration must contain exactly its singleton row"},
      {"requested 8 of 4", 12, "", kPrecondition, "database was created with 4 shards, but 8 were requested", 8},
      {"fence empty", 12, "DELETE FROM velkoro_metadata", kCorrupt,
       "manifest downgrade fence does not match its schema version"},
      {"fence two rows", 12, "INSERT INTO velkoro_metadata VALUES (12)", kCorrupt,
       "manifest downgrade fence does not match its schema version"},
      {"fence previous version", 12, "UPDATE velkoro_metadata SET requires_manifest_version = 11", kCorrupt,
       "manifest downgrade fence does not match its schema version"},
      {"fence text of another version", 11,
       "DROP TABLE velkoro_metadata; " + downgrade_fence_sql(10) + "; INSERT INTO velkoro_metadata VALUES (11)",
       kCorrupt, "manifest table velkoro_metadata has incompatible schema SQL"},
      {"hash and map generation", 12, "UPDATE velkoro_routing SET hash_version = 2, map_generation = 5", kCorrupt,
       "manifest has unsupported hash version 2"},
      {"key encoding", 12, "UPDATE velkoro_routing SET key_encoding_version = 3", kCorrupt,
       "manifest has unsupported key-encoding version 3"},
      {"bucket algorithm", 12, "UPDATE velkoro_routing SET bucket_algorithm_version = -2", kCorrupt,
       "manifest has unsupported bucket-algorithm version -2"},
      {"bucket count", 12, "UPDATE velkoro_routing SET virtual_bucket_count = 4095", kCorrupt,
       "manifest has unsupported virtual-bucket count 4095"},
      {"negative map generation", 12, "UPDATE velkoro_routing SET map_generation = -1", kCorrupt,
       "manifest map generation is outside the supported numeric range"},
      {"map generation 2", 12, "UPDATE velkoro_routing SET map_generation = 2", kCorrupt,
       "manifest has unsupported map generation 2"},
      {"second routing row", 3, "INSERT INTO velkoro_routing VALUES (2, 1, 1, 1, 4096, 1)", kCorrupt,
       "routing configuration must contain exactly its singleton row"},
      {"missing shard row", 12, "DELETE FROM velkoro_physical_shards WHERE shard_id = 3", kCorrupt,
       "physical shard catalog has 3 rows, expected 4"},
      {"shard ids with a gap", 12,
       "DELETE FROM velkoro_physical_shards WHERE shard_id = 2; INSERT INTO velkoro_physical_shards VALUES (5, "
       "'active')",
       kCorrupt, "physical shard IDs must be contiguous from zero"},
      {"retired shard", 12, "UPDATE velkoro_physical_shards SET lifecycle_state = 'retired' WHERE shard_id = 1",
       kCorrupt, "physical shard 1 has unsupported lifecycle state retired"},
      {"too many shard rows", 3,
       "WITH RECURSIVE ids(id) AS (SELECT 4 UNION ALL SELECT id + 1 FROM ids WHERE id < 70) "
       "INSERT INTO velkoro_physical_shards SELECT id, 'active' FROM ids", kCorrupt,
       "physical shard catalog has 65 rows, expected 4"},
      {"bucket missing", 12, "DELETE FROM velkoro_virtual_buckets WHERE bucket_id = 4095", kCorrupt,
       "virtual bucket map has 4095 rows, expected 4096"},
      {"bucket surplus", 12, "INSERT INTO velkoro_virtual_buckets VALUES (4096, 3), (4097, 3)", kCorrupt,
       "virtual bucket map has 4097 rows, expected 4096"},
      {"bucket gap", 12,
       "DELETE FROM velkoro_virtual_buckets WHERE bucket_id = 10; INSERT INTO velkoro_virtual_buckets VALUES (5000, "
       "3)",
       kCorrupt, "virtual bucket IDs must be contiguous from zero"},
      {"bucket on unknown shard", 12, "UPDATE velkoro_virtual_buckets SET physical_shard_id = 7 WHERE bucket_id = 5",
       kCorrupt, "virtual bucket 5 references unknown shard 7"},
      {"bucket with negative shard", 12,
       "UPDATE velkoro_virtual_buckets SET physical_shard_id = -1 WHERE bucket_id = 6", kCorrupt,
       "virtual bucket 6 has an invalid physical shard ID"},
      {"two buckets swapped", 12,
       "UPDATE velkoro_virtual_buckets SET physical_shard_id = 3 - physical_shard_id WHERE bucket_id IN (100, 4000)",
       kCorrupt, "virtual bucket 100 disagrees with the generation-1 map"},
      {"dangling bucket reference at version 3", 3,
       "UPDATE velkoro_physical_shards SET lifecycle_state = 'active' WHERE shard_id = 0; "
       "PRAGMA foreign_keys = OFF; INSERT INTO velkoro_virtual_buckets VALUES (-1, 0); "
       "DELETE FROM velkoro_virtual_buckets WHERE bucket_id = -1",
       std::nullopt, ""},
  });
}

TEST(ManifestShardCatalogReaders, GenerationOneMapAcrossShardCounts) {
  // Includes 64, the largest shard count the catalog cases allow. Each count gets its own fresh
  // version-3 manifest.
  for (std::uint16_t shards : {2, 3, 5, 64}) {
    TempDir dir;
    platform::Connection connection = open_test_manifest(dir.file("manifest.sqlite"));
    build_manifest(connection, 3, FixtureContent::Fresh, shards);
    auto map = read_virtual_bucket_map(connection, shards);
    ASSERT_TRUE(map) << map.error().diagnostic();
    ASSERT_EQ(map->size(), 4096u);
    // The first bucket lands on shard 0 and bucket 4095 on the last shard, whatever the shard
    // count.
    EXPECT_EQ(map->front(), 0);
    EXPECT_EQ(map->back(), shards - 1);
    // The checks match the rule shard = floor(bucket × shards / 4096). With 3 shards: 1365 × 3 =
    // 4095 < 4096 gives shard 0, 1366 × 3 = 4098 gives shard 1, 2730 × 3 = 8190 < 8192 gives shard
    // 1, and 2731 × 3 = 8193 gives shard 2.
    if (shards == 3) {
      EXPECT_EQ((*map)[1365], 0);
      EXPECT_EQ((*map)[1366], 1);
      EXPECT_EQ((*map)[2730], 1);
      EXPECT_EQ((*map)[2731], 2);
    }
    auto routing = read_routing_config(connection);
    ASSERT_TRUE(routing);
    // On a fresh version-3 manifest every routing field reads back as 1, whatever the shard count.
    EXPECT_EQ(*routing, (RoutingConfig{1, 1, 1, 1}));
  }
}

TEST(ManifestCatalogReaders, ContentRules) {
  std::string many_databases;
  // Adds ids 2 to 65, which is 64 more databases. With the default database that makes 65 rows,
  // one above the limit of 64.
  for (int id = 2; id <= 65; ++id) {
    many_databases += strformat("INSERT INTO velkoro_logical_databases VALUES ({}, 'db{}');", id, id);
  }
  // 64 bytes is refused as a name ("database 64 bytes"), so a valid catalog name holds at most 63
  // bytes.
  std::string name64(64, 'a');
  // Schema generation 1 is refused at version 5 but valid at version 6. 2147483648 (2^31) passes
  // the range check and is refused as unsupported, while -1 fails the range check itself. Names
  // starting with velkoro_ or sqlite_, or with a digit, are refused, while velkorox and _x are
  // accepted. "unknown database before name" breaks both the database reference and the name, and
  // expects only the database message. A policy code above the known ones is a FailedPrecondition
  // (a newer policy), while a negative one is corruption.
  run_cases({
      {"generation 1 at version 5", 5, "UPDATE velkoro_schema_catalog SET schema_generation = 1", kCorrupt,
       "manifest has unsupported schema generation 1"},
      {"generation 1 at version 6", 6, "", std::nullopt, ""},
      {"generation above the limit", 12, "UPDATE velkoro_schema_catalog SET schema_generation = 2147483648", kCorrupt,
       "manifest has unsupported schema generation 2147483648"},
      {"negative generation", 12, "UPDATE velkoro_schema_catalog SET schema_generation = -1", kCorrupt,
       "schema generation is outside the supported numeric range"},
      {"identifier encoding", 12, "UPDATE velkoro_schema_catalog SET identifier_encoding_version = 2", kCorrupt,
       "manifest has unsupported identifier-encoding version 2"},
      {"default database id", 12, "UPDATE velkoro_schema_catalog SET default_database_id = 2", kCorrupt,
       "manifest has unsupported default logical database ID 2"},
      {"no databases", 12, "DELETE FROM velkoro_logical_databases", kCorrupt,
       "logical database catalog must contain between 1 and 64 rows"},
      {"65 databases", 12, many_databases, kCorrupt, "logical database catalog must contain between 1 and 64 rows"},
      {"default renamed", 4, "UPDATE velkoro_logical_databases SET database_name = 'main'", kCorrupt,
       "default logical database must be named default"},
      {"default moved", 4, "UPDATE velkoro_logical_databases SET database_id = 2", kCorrupt,
       "logical database catalog is missing its configured default"},
      {"database velkoro_data", 12, "INSERT INTO velkoro_logical_databases VALUES (2, 'velkoro_data')", kCorrupt,
       "logical database 2 has an invalid catalog name"},
      {"database sqlite_x", 12, "INSERT INTO velkoro_logical_databases VALUES (2, 'sqlite_x')", kCorrupt,
       "logical database 2 has an invalid catalog name"},
      {"database 9lives", 12, "INSERT INTO velkoro_logical_databases VALUES (2, '9lives')", kCorrupt,
       "logical database 2 has an invalid catalog name"},
      {"database 64 bytes", 12, "INSERT INTO velkoro_logical_databases VALUES (2, '" + name64 + "')", kCorrupt,
       "logical database 2 has an invalid catalog name"},
      {"databases velkorox and _x", 12,
       "INSERT INTO velkoro_logical_databases VALUES (2, 'velkorox'), (3, '_x')", std::nullopt, ""},
      {"global table with key type", 12, "UPDATE velkoro_tables SET shard_key_type = 1 WHERE table_id = 3", kCorrupt,
       "table 3 has inconsistent placement and shard-key metadata"},
      {"placement 4", 12, "UPDATE velkoro_tables SET placement = 4 WHERE table_id = 3", kCorrupt,
       "table 3 has unsupported placement code 4"},
      {"sharded without key type", 12, "UPDATE velkoro_tables SET shard_key_type = NULL WHERE table_id = 1",
       kCorrupt, "table 1 has inconsistent placement and shard-key metadata"},
      {"key type 4", 12, "UPDATE velkoro_tables SET shard_key_type = 4 WHERE table_id = 1", kCorrupt,
       "table 1 has unsupported shard-key type code 4"},
      {"invalid key column", 12, "UPDATE velkoro_tables SET shard_key_column = 'Id' WHERE table_id = 1", kCorrupt,
       "table 1 has an invalid shard-key column"},
      {"invalid table name", 12, "UPDATE velkoro_tables SET table_name = 'velkoro' WHERE table_id = 3", kCorrupt,
       "table 3 has an invalid catalog name"},
      {"unknown database before name", 12,
       "UPDATE velkoro_tables SET database_id = 7, table_name = 'Bad' WHERE table_id = 3", kCorrupt,
       "table 3 references unknown logical database 7"},
      {"table without generated-ID row", 12, "DELETE FROM velkoro_generated_ids WHERE table_id = 3", kCorrupt,
       "table 3 has inconsistent generated-ID policy metadata"},
      {"tables before version 9 have no policy", 8, "", std::nullopt, ""},
      {"hilo_v1 at version 10", 10,
       "INSERT INTO velkoro_tables VALUES (2, 1, 'events', 1, 'event_id', 1); "
       "INSERT INTO velkoro_generated_ids VALUES (2, 2, 'event_id', 1, 0)",
       kPrecondition, "table 2 uses a newer generated-ID policy"},
      {"native column differs from key", 12, "UPDATE velkoro_generated_ids SET generated_column = 'other' WHERE table_id = 1",
       kCorrupt, "table 1 has inconsistent generated-ID policy metadata"},
      {"native on a global table", 12,
       "UPDATE velkoro_generated_ids SET policy = 1, generated_column = 'id', encoding_version = 1 WHERE table_id = 3",
       kCorrupt, "table 3 has inconsistent generated-ID policy metadata"},
      {"native encoding 2 on a global table", 12,
       "UPDATE velkoro_generated_ids SET policy = 1, generated_column = 'id', encoding_version = 2 WHERE table_id = 3",
       kPrecondition, "table 3 uses a newer generated-ID encoding version"},
      {"encoding 0", 12, "UPDATE velkoro_generated_ids SET encoding_version = 0 WHERE table_id = 1", kCorrupt,
       "table 1 has an invalid generated-ID encoding version"},
      {"invalid generated column", 12,
       "UPDATE velkoro_generated_ids SET generated_column = 'sqlite_id' WHERE table_id = 1", kCorrupt,
       "table 1 has an invalid generated-ID column"},
      {"policy 3", 12, "UPDATE velkoro_generated_ids SET policy = 3 WHERE table_id = 1", kPrecondition,
       "table 1 uses a newer generated-ID policy"},
      {"negative policy", 12, "UPDATE velkoro_generated_ids SET policy = -1 WHERE table_id = 1", kCorrupt,
       "table 1 has an invalid generated-ID policy code"},
      {"policy 0 with a column", 12, "UPDATE velkoro_generated_ids SET generated_column = 'x' WHERE table_id = 3",
       kCorrupt, "table 3 has inconsistent generated-ID policy metadata"},
      {"foreign-key violation", 12,
       "INSERT INTO velkoro_generated_ids VALUES (99, 0, NULL, NULL, 0); "
       "INSERT INTO velkoro_generated_ids VALUES (98, 0, NULL, NULL, 0)",
       kCorrupt, "manifest contains a foreign-key violation"},
  });
}

TEST(ManifestCatalogReaders, CatalogContent) {
  TempDir dir;
  platform::Connection connection = open_test_manifest(dir.file("manifest.sqlite"));
  build_manifest(connection, 12, FixtureContent::Rich);
  // A second logical database besides the default (id 1), so ordering by database can be seen.
  exec_sql(connection, "INSERT INTO velkoro_logical_databases VALUES (2, 'analytics')");
  auto databases = read_logical_databases(connection, 1);
  ASSERT_TRUE(databases);
  ASSERT_EQ(databases->size(), 2u);
  EXPECT_EQ((*databases)[1].database_name, "analytics");
  // All three returned tables are in database 1, so their order is decided by name.
  auto tables = read_tables_catalog(connection, *databases, true, 12);
  ASSERT_TRUE(tables) << tables.error().diagnostic();
  ASSERT_EQ(tables->size(), 3u);
  // Ordered by database, then name.
  EXPECT_EQ((*tables)[0].table_name, "events");
  // events carries the hilo_v1 policy. This is the table that the lease checks and journal_sql's
  // kEvents use.
  EXPECT_EQ((*tables)[0].generated_policy, core::GeneratedPolicy::hilo_v1("event_id"));
  EXPECT_EQ((*tables)[1].table_name, "settings");
  EXPECT_EQ((*tables)[1].placement, core::TablePlacement::global());
  EXPECT_EQ((*tables)[2].table_name, "users");
  EXPECT_EQ((*tables)[2].placement, core::TablePlacement::sharded("id", ShardKeyType::Int64));
  EXPECT_EQ((*tables)[2].generated_policy, core::GeneratedPolicy::native_range_v1("id"));
  // users has table id 1 but comes last, which shows the list is ordered by name and not by id.
  EXPECT_EQ((*tables)[2].table_id, 1u);
}

TEST(ManifestLayoutReaders, ContentRules) {
  std::string retired_owners;
  // Adds slots 4 to 1024, which is 1021 retired owners on shard 0. With the four existing slots 0
  // to 3 that makes 1025 owners, matching the case name and one above the allowed number.
  for (int slot = 4; slot <= 1024; ++slot) {
    retired_owners += strformat("INSERT INTO velkoro_allocation_owners VALUES ({}, 0, 2);", slot);
  }
  // Swaps the shards of slots 2 and 3 through the unused shard 63. Pointing slot 3 straight at
  // slot 2's shard would give one shard two active owners and break the unique partial index on
  // (physical_shard_id) WHERE owner_state = 1.
  std::string v9_swap =
      "UPDATE velkoro_allocation_owners SET physical_shard_id = 63 WHERE owner_slot = 3; "
      "UPDATE velkoro_allocation_owners SET physical_shard_id = 3 WHERE owner_slot = 2; "
      "UPDATE velkoro_allocation_owners SET physical_shard_id = 2 WHERE owner_slot = 3";
  // The same owner swap is refused at version 9, whose owner mapping is fixed, but accepted at
  // version 10. Recreating the active-owner index with extra spaces is accepted, while changing
  // its WHERE condition is not. Application id 42 is reported in hex as 0x0000002a. A retired
  // owner is allowed below the active slot on a shard but not above it. A fresh lease must leave
  // every last_* column NULL: setting only last_last_sequence to 0 already makes the block
  // incoherent.
  run_cases({
      {"layout id 15 bytes", 12, "UPDATE velkoro_shard_layout SET layout_id = zeroblob(15)", kCorrupt,
       "physical shard layout identifier must contain exactly 16 bytes"},
      {"layout id 17 bytes", 5, "UPDATE velkoro_shard_layout SET layout_id = zeroblob(17)", kCorrupt,
       "physical shard layout identifier must contain exactly 16 bytes"},
      {"shard application id 42", 12, "UPDATE velkoro_shard_layout SET shard_application_id = 42", kCorrupt,
       "physical shard layout has unsupported application identifier 0x0000002a"},
      {"metadata version 2", 12, "UPDATE velkoro_shard_layout SET shard_metadata_version = 2", kCorrupt,
       "physical shard layout has unsupported metadata version 2"},
      {"metadata version -1", 12, "UPDATE velkoro_shard_layout SET shard_metadata_version = -1", kCorrupt,
       "physical shard metadata version is outside the supported numeric range"},
      {"layout state 0", 12, "UPDATE velkoro_shard_layout SET layout_state = 0", kCorrupt,
       "manifest has unsupported shard-layout state 0"},
      {"layout state 4", 12, "UPDATE velkoro_shard_layout SET layout_state = 4", kCorrupt,
       "manifest has unsupported shard-layout state 4"},
      {"second layout row", 12,
       "INSERT INTO velkoro_shard_layout SELECT 2, layout_id, shard_application_id, shard_metadata_version, "
       "layout_state FROM velkoro_shard_layout",
       kCorrupt, "physical shard layout must contain exactly its singleton row"},
      {"v9 owner mapping moved", 9, v9_swap, kCorrupt,
       "allocation-owner metadata does not match the immutable v9 owner mapping"},
      {"the same owners at version 10 form a valid map", 10, v9_swap, std::nullopt, ""},
      {"index reformatted", 12,
       "DROP INDEX velkoro_one_active_owner_per_shard; CREATE UNIQUE INDEX velkoro_one_active_owner_per_shard "
       "ON velkoro_allocation_owners (physical_shard_id)   WHERE owner_state = 1",
       std::nullopt, ""},
      {"index condition changed", 12,
       "DROP INDEX velkoro_one_active_owner_per_shard; CREATE UNIQUE INDEX velkoro_one_active_owner_per_shard "
       "ON velkoro_allocation_owners (physical_shard_id) WHERE owner_state = 2",
       kCorrupt, "allocation-owner active index has an incompatible definition"},
      {"fewer owners than shards", 12, "DELETE FROM velkoro_allocation_owners WHERE owner_slot = 3", kCorrupt,
       "allocation-owner metadata has an invalid number of historical owners"},
      {"1025 owners", 12, retired_owners, kCorrupt,
       "allocation-owner metadata has an invalid number of historical owners"},
      {"owner state 3", 12, "UPDATE velkoro_allocation_owners SET owner_state = 3 WHERE owner_slot = 1", kCorrupt,
       "allocation-owner metadata has an unsupported lifecycle state"},
      {"shard without active owner", 12, "UPDATE velkoro_allocation_owners SET owner_state = 2 WHERE owner_slot = 0",
       kCorrupt, "allocation-owner metadata does not define one active allocator with monotonic succession per shard"},
      {"retired owner above the active slot", 12, "INSERT INTO velkoro_allocation_owners VALUES (4, 0, 2)", kCorrupt,
       "allocation-owner metadata does not define one active allocator with monotonic succession per shard"},
      {"retired owner with a later successor", 12,
       "UPDATE velkoro_allocation_owners SET owner_state = 2 WHERE owner_slot = 0; "
       "INSERT INTO velkoro_allocation_owners VALUES (4, 0, 1)",
       std::nullopt, ""},
      {"policy 0 activated", 12, "UPDATE velkoro_generated_ids SET activation_state = 1 WHERE table_id = 3", kCorrupt,
       "table 3 has inconsistent generated-ID activation metadata"},
      {"lease missing", 12, "DELETE FROM velkoro_hilo_leases", kCorrupt,
       "hi/lo lease metadata must contain exactly one row per active hilo_v1 table"},
      {"lease block size 1024", 12, "UPDATE velkoro_hilo_leases SET block_size = 1024", kCorrupt,
       "hi/lo lease metadata conflicts with its active table policy"},
      {"lease last sequence 0 on a fresh row", 12,
       "UPDATE velkoro_hilo_leases SET next_sequence = 1, fence_token = 0, last_owner_id = NULL, "
       "last_first_sequence = NULL, last_last_sequence = 0",
       kCorrupt, "hi/lo lease metadata has an incoherent durable block"},
      {"fresh lease", 12,
       "UPDATE velkoro_hilo_leases SET next_sequence = 1, fence_token = 0, last_owner_id = NULL, "
       "last_first_sequence = NULL, last_last_sequence = NULL",
       std::nullopt, ""},
      {"lease block of 4097", 12, "UPDATE velkoro_hilo_leases SET last_last_sequence = 8193, next_sequence = 8194",
       kCorrupt, "hi/lo lease metadata has an incoherent durable block"},
      {"lease owner of 31 bytes", 12, "UPDATE velkoro_hilo_leases SET last_owner_id = zeroblob(31)", kCorrupt,
       "hi/lo lease metadata has an incoherent durable block"},
  });
}

// These go through run_direct_cases, because owners on shards outside the catalog would first fail
// the manifest-wide foreign-key check.
TEST(ManifestLayoutReaders, OwnersOutsideTheShardSet) {
  // Shard -1 fails the shard-ID check itself. Shard 9 is a well-formed ID and only fails the later
  // rule that each shard has one active owner with monotonic succession.
  run_direct_cases(12,
                   {{"owner on shard -1", 12,
                     "UPDATE velkoro_allocation_owners SET physical_shard_id = -1 WHERE owner_slot = 1", kCorrupt,
                     "allocation owner references an invalid physical shard"},
                    {"owner on shard 9", 12,
                     "UPDATE velkoro_allocation_owners SET physical_shard_id = 9 WHERE owner_slot = 1", kCorrupt,
                     "allocation-owner metadata does not define one active allocator with monotonic succession per "
                     "shard"}},
                   [](platform::Connection& connection, const ValidatedManifest&) -> Result<void> {
                     VK_TRY(read_allocation_owners(connection, 4));
                     return {};
                   });
}

TEST(ManifestLayoutReaders, ActivationLists) {
  TempDir dir;
  platform::Connection connection = open_test_manifest(dir.file("manifest.sqlite"));
  // A bare table with untyped columns instead of a full manifest. Any storage class can then be
  // stored, and rows can be added without a catalog or foreign keys.
  exec_sql(connection, "CREATE TABLE velkoro_generated_ids (table_id INTEGER PRIMARY KEY, policy, activation_state)");
  // Table 5 has policy 1 and is active, 6 has policy 2 and is active, 7 has policy 1 but is
  // inactive, and 8 has policy 0 and is inactive.
  exec_sql(connection, "INSERT INTO velkoro_generated_ids VALUES (5, 1, 1), (6, 2, 1), (7, 1, 0), (8, 0, 0)");
  // Only rows whose policy equals the requested code and whose activation_state is 1 are listed:
  // {5} for policy 1 and {6} for policy 2. Table 7 is left out because it is inactive.
  auto native = read_generated_id_activation(connection, 1);
  ASSERT_TRUE(native);
  EXPECT_EQ(*native, std::vector<std::uint64_t>{5});
  auto hilo = read_generated_id_activation(connection, 2);
  ASSERT_TRUE(hilo);
  EXPECT_EQ(*hilo, std::vector<std::uint64_t>{6});

  struct Row {
    const char* values;
    ErrorKind kind;
    const char* message;
  };
  // An active row with the unknown policy 3 is a FailedPrecondition, but the same row inactive is
  // corruption. Activation state 2 and negative policies are refused. Table id 0 fails the
  // positivity rule, while -4 fails the numeric range with its own message. Each of these rows
  // fails the read for policy 1 even though it does not ask for policy 1.
  const Row rows[] = {
      {"(9, 3, 1)", kPrecondition, "table 9 activates a newer generated-ID policy"},
      {"(9, 3, 0)", kCorrupt, "table 9 has inconsistent generated-ID activation metadata"},
      {"(9, 1, 2)", kCorrupt, "table 9 has inconsistent generated-ID activation metadata"},
      {"(9, -1, 0)", kCorrupt, "table 9 has inconsistent generated-ID activation metadata"},
      {"(0, 1, 1)", kCorrupt, "table IDs must be positive"},
      {"(-4, 1, 1)", kCorrupt, "table ID is outside the supported numeric range"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.values);
    // Each bad row is inserted inside BEGIN and removed by the ROLLBACK below, so every case sees
    // only the four valid rows plus its own row.
    exec_sql(connection, "BEGIN");
    exec_sql(connection, strformat("INSERT INTO velkoro_generated_ids VALUES {}", row.values));
    auto result = read_generated_id_activation(connection, 1);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), row.kind);
    EXPECT_EQ(result.error().diagnostic(), row.message);
    exec_sql(connection, "ROLLBACK");
  }
  // A value of another storage class fails the read itself.
  exec_sql(connection, "INSERT INTO velkoro_generated_ids VALUES (10, 'one', 0)");
  auto typed = read_generated_id_activation(connection, 1);
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().kind(), kCorrupt);
  EXPECT_EQ(typed.error().diagnostic(), "failed to read generated-ID activation metadata");
}

TEST(ManifestLayoutReaders, LeasesNeedTheCatalog) {
  TempDir dir;
  platform::Connection connection = open_test_manifest(dir.file("manifest.sqlite"));
  build_manifest(connection, 12, FixtureContent::Rich);
  // Passing a null logical catalog is reported as Internal, not as corruption, and nothing in the
  // manifest is read for this check.
  auto result = read_hilo_leases(connection, nullptr, {2});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::Internal);
  EXPECT_EQ(result.error().diagnostic(), "hi/lo lease validation omitted the logical catalog");
  // A lease of a native_range_v1 table conflicts with its policy.
  auto inspected = inspect_manifest(connection, 4, fixture_descriptor());
  ASSERT_TRUE(inspected);
  const ValidatedManifest& manifest = std::get<ManifestVersioned>(*inspected).manifest;
  // With foreign keys off, the lease can be moved to table 1, which has the native_range_v1 policy
  // (see CatalogContent).
  exec_sql(connection, "PRAGMA foreign_keys = OFF; UPDATE velkoro_hilo_leases SET table_id = 1");
  auto native = read_hilo_leases(connection, &*manifest.logical_catalog, {1});
  ASSERT_FALSE(native);
  EXPECT_EQ(native.error().diagnostic(), "hi/lo lease metadata conflicts with its active table policy");
}

// ---- Schema-migration journal ------------------------------------------------------------

std::string journal_row(std::uint64_t target, std::string_view sql, int state, int next_shard, int shards = 4) {
  // The migration id is the BLAKE3 digest of the exact SQL text and the source generation is
  // target - 1, so a row built here passes the identity and succession rules unless a case changes
  // it afterwards.
  platform::Blake3Digest id = platform::blake3(sql);
  return strformat("INSERT INTO velkoro_schema_migrations VALUES ({}, {}, X'{}', 1, '{}', {}, {}, {});", target,
                   target - 1, to_hex(id), sql, shards, state, next_shard);
}

TEST(ManifestJournal, JournalRules) {
  // error holds the exact expected diagnostic, or nullopt for a valid journal. active holds the
  // expected target generation of the active row, or nullopt when the reader should report none.
  struct JournalCase {
    const char* name;
    std::string rows;
    std::uint64_t generation;
    std::optional<std::string> error;  // nullopt: valid
    std::optional<std::uint64_t> active;
  };
  // State 1 is an active migration and state 2 a committed one. A committed row must have reached
  // next_shard = 4 (the shard count), so 3 is short; an active row may not go beyond 4. At catalog
  // generation g, rows must run from 1 without gaps, rows up to g must be committed, and at most
  // row g + 1 may exist, as an active row. For example, at generation 0 an active row 1 is valid,
  // but a committed row 1 is not.
  const JournalCase cases[] = {
      {"empty at generation 0", "", 0, std::nullopt, std::nullopt},
      {"active row 1 at generation 0", journal_row(1, "CREATE TABLE a (x)", 1, 2), 0, std::nullopt, 1},
      {"committed row 1 at generation 0", journal_row(1, "CREATE TABLE a (x)", 2, 4), 0,
       "schema migration journal has an invalid active row", std::nullopt},
      {"row 2 only", journal_row(2, "CREATE TABLE a (x)", 1, 0), 1,
       "schema migration journal is not contiguous at generation 1", std::nullopt},
      {"rows beyond the next generation",
       journal_row(1, "CREATE TABLE a (x)", 2, 4) + journal_row(2, "CREATE TABLE b (x)", 1, 0) +
           journal_row(3, "CREATE TABLE c (x)", 1, 0),
       1, "schema migration journal extends beyond the next catalog generation", std::nullopt},
      {"rows 1 and 3 at generation 3",
       journal_row(1, "CREATE TABLE a (x)", 2, 4) + journal_row(3, "CREATE TABLE c (x)", 2, 4), 3,
       "schema migration journal is not contiguous at generation 2", std::nullopt},
      {"committed generation missing",
       journal_row(1, "CREATE TABLE a (x)", 2, 4) + journal_row(2, "CREATE TABLE b (x)", 2, 4), 3,
       "schema migration journal is missing committed generation 3", std::nullopt},
      {"incomplete committed generation",
       journal_row(1, "CREATE TABLE a (x)", 2, 4) + journal_row(2, "CREATE TABLE b (x)", 1, 1), 2,
       "committed schema generation 2 has an incomplete journal row", std::nullopt},
      {"committed row short of its shards", journal_row(1, "CREATE TABLE a (x)", 2, 3), 1,
       "schema migration progress is inconsistent with its state", std::nullopt},
      {"progress beyond the shards", journal_row(1, "CREATE TABLE a (x)", 1, 5), 0,
       "schema migration progress is inconsistent with its state", std::nullopt},
      {"other shard count", journal_row(1, "CREATE TABLE a (x)", 1, 0, 8), 0,
       "schema migration targets 8 shards but the manifest has 4", std::nullopt},
      {"state 3", journal_row(1, "CREATE TABLE a (x)", 3, 0), 0, "manifest has unsupported schema-migration state 3",
       std::nullopt},
      {"sql edited in place",
       journal_row(1, "CREATE TABLE a (x)", 2, 4) + "UPDATE velkoro_schema_migrations SET sql_text = 'CREATE TABLE b (x)';",
       1, "schema migration identifier does not match its exact SQL bytes", std::nullopt},
      {"short identifier",
       journal_row(1, "CREATE TABLE a (x)", 2, 4) + "UPDATE velkoro_schema_migrations SET migration_id = zeroblob(31);",
       1, "schema migration identifier must contain exactly 32 bytes", std::nullopt},
      {"digest version 2",
       journal_row(1, "CREATE TABLE a (x)", 2, 4) + "UPDATE velkoro_schema_migrations SET digest_version = 2;", 1,
       "schema migration has unsupported digest version 2", std::nullopt},
      {"source generation off",
       journal_row(1, "CREATE TABLE a (x)", 2, 4) + "UPDATE velkoro_schema_migrations SET source_generation = 5;", 1,
       "schema migration generations are not consecutive", std::nullopt},
      {"negative source generation",
       journal_row(1, "CREATE TABLE a (x)", 2, 4) + "UPDATE velkoro_schema_migrations SET source_generation = -1;",
       1, "schema migration source generation is outside the supported range", std::nullopt},
      {"empty sql",
       journal_row(1, "CREATE TABLE a (x)", 2, 4) + "UPDATE velkoro_schema_migrations SET sql_text = '';", 1,
       "schema migration SQL violates its storage limits", std::nullopt},
  };
  for (const JournalCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    platform::Connection connection = open_test_manifest(dir.file("manifest.sqlite"));
    build_manifest(connection, 12, FixtureContent::Fresh);
    // Allows rows that break the table's CHECK constraints (empty SQL, a 31-byte id, state 3, ...)
    // to be stored, so that the validator itself has to reject them.
    exec_sql(connection, "PRAGMA ignore_check_constraints = ON");
    if (!c.rows.empty()) exec_sql(connection, c.rows);
    // 4 is the fixture's shard count and c.generation stands for the committed catalog generation.
    // On success the result holds the active row, if there is one.
    auto result = validate_schema_migration_journal(connection, 4, c.generation);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), kCorrupt);
      EXPECT_EQ(result.error().diagnostic(), *c.error);
    } else {
      ASSERT_TRUE(result) << result.error().diagnostic();
      ASSERT_EQ(result->has_value(), c.active.has_value());
      if (c.active) {
        EXPECT_EQ((*result)->target_generation, *c.active);
      }
    }
  }
}

TEST(ManifestJournal, LookupAndSqlRule) {
  TempDir dir;
  platform::Connection connection = open_test_manifest(dir.file("manifest.sqlite"));
  build_manifest(connection, 12, FixtureContent::Rich);
  // The Rich fixture holds a committed migration with exactly this SQL, so its id, computed from
  // the same bytes, finds that row.
  auto id = migration_id_of("CREATE TABLE users (id INTEGER PRIMARY KEY)");
  ASSERT_TRUE(id);
  auto found = find_schema_migration_by_id(connection, 4, *id);
  ASSERT_TRUE(found);
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->migration_state, SchemaMigrationState::Committed);
  // A committed migration has reached every one of the 4 shards.
  EXPECT_EQ((*found)->next_shard, 4);
  auto missing = find_schema_migration_by_id(connection, 4, std::array<std::uint8_t, 32>{});
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  auto exists = exists_schema_migrations(connection);
  ASSERT_TRUE(exists);
  EXPECT_TRUE(*exists);

  // Exactly 65536 bytes is accepted and 65537 is refused, so the limit includes its own value.
  EXPECT_TRUE(check_migration_sql(std::string(65536, 'x')));
  struct Bad {
    std::string sql;
    const char* message;
  };
  const Bad bad[] = {
      {"", "schema migration SQL cannot be empty"},
      {std::string(65537, 'x'), "schema migration SQL exceeds the 65536-byte limit"},
      {std::string("CREATE TABLE a (x)\0", 19), "schema migration SQL cannot contain a NUL byte"},
  };
  for (const Bad& b : bad) {
    auto result = check_migration_sql(b.sql);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(result.error().diagnostic(), b.message);
  }
  // migration_id_of applies the same SQL rule, so no id is produced for empty SQL.
  auto no_id = migration_id_of("");
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error().kind(), ErrorKind::InvalidArgument);
}

TEST(ManifestJournal, VersionSixNeedsAReadyLayoutForHistory) {
  // At version 6, a creating layout (layout_state 1) is refused when migration history exists. A
  // Fresh fixture with an empty journal is accepted whatever the layout state.
  run_cases({
      {"history with a creating layout", 6, "UPDATE velkoro_shard_layout SET layout_state = 1", kCorrupt,
       "schema migration history requires a ready physical shard layout"},
      {"empty journal in any state", 6, "", std::nullopt, "", 4, FixtureContent::Fresh},
  });
}

// ---- Generated-table DDL bridge ------------------------------------------------------------

TEST(ManifestBridge, ContentRules) {
  // Not used by the cases in this test.
  std::string other_sql = "CREATE TABLE users2 (id INTEGER PRIMARY KEY)";
  std::string other_id = to_hex(platform::blake3(other_sql));
  // Changing one source byte or the dialect to 2 breaks the logical identity and is corruption,
  // while dialect 4 is a FailedPrecondition (a newer encoding). Lifecycle 2 (provisioning) with no
  // table id is valid on its own. It becomes inconsistent when the committed schema digest differs
  // or a migration is still active. Lifecycle 1 with a table id, or a completed row whose table is
  // not active, is refused.
  run_cases({
      {"no bridge row", 12, "DELETE FROM velkoro_generated_table_ddl", std::nullopt, ""},
      {"retained with a table id", 12, "UPDATE velkoro_generated_table_ddl SET lifecycle_state = 1", kCorrupt,
       "generated-table DDL lifecycle is inconsistent with durable migration and catalog state"},
      {"one byte of source changed", 12,
       "UPDATE velkoro_generated_table_ddl SET source_sql = replace(source_sql, 'users', 'userz')", kCorrupt,
       "generated-table DDL logical identity does not match its exact source"},
      {"dialect changed", 12, "UPDATE velkoro_generated_table_ddl SET source_dialect = 2", kCorrupt,
       "generated-table DDL logical identity does not match its exact source"},
      {"dialect 4", 12, "UPDATE velkoro_generated_table_ddl SET source_dialect = 4", kPrecondition,
       "generated-table DDL bridge uses a newer source dialect encoding"},
      {"translation version 2", 12, "UPDATE velkoro_generated_table_ddl SET translation_version = 2", kPrecondition,
       "generated-table DDL bridge uses a newer identity or translation version"},
      {"policy 2", 12, "UPDATE velkoro_generated_table_ddl SET generated_policy = 2", kPrecondition,
       "generated-table DDL bridge uses an unsupported generated-ID policy encoding"},
      {"logical id of 31 bytes", 12, "UPDATE velkoro_generated_table_ddl SET logical_id = zeroblob(31)", kCorrupt,
       "generated-table logical identity is not exactly 32 bytes"},
      {"physical sql changed", 12,
       "UPDATE velkoro_generated_table_ddl SET physical_sql = physical_sql || ' '", kCorrupt,
       "generated-table physical identity does not match its canonical SQL"},
      {"invalid identifier", 12, "UPDATE velkoro_generated_table_ddl SET generated_column = 'ID'", kCorrupt,
       "generated-table DDL bridge contains an invalid catalog identifier"},
      {"lifecycle 4", 12, "UPDATE velkoro_generated_table_ddl SET lifecycle_state = 4", kCorrupt,
       "generated-table DDL bridge has an unsupported lifecycle state"},
      {"completed for another table", 12, "UPDATE velkoro_generated_table_ddl SET table_id = 3", kCorrupt,
       "generated-table DDL lifecycle is inconsistent with durable migration and catalog state"},
      {"completed but not active", 12, "UPDATE velkoro_generated_ids SET activation_state = 0 WHERE table_id = 1",
       kCorrupt, "generated-table DDL lifecycle is inconsistent with durable migration and catalog state"},
      {"provisioning", 12, "UPDATE velkoro_generated_table_ddl SET lifecycle_state = 2, table_id = NULL",
       std::nullopt, ""},
      {"provisioning bound to another schema", 12,
       "UPDATE velkoro_generated_table_ddl SET lifecycle_state = 2, table_id = NULL; "
       "UPDATE velkoro_integrity SET committed_schema_digest = zeroblob(32)",
       kCorrupt, "generated-table DDL lifecycle is inconsistent with durable migration and catalog state"},
      {"provisioning while its migration is active", 12,
       "UPDATE velkoro_generated_table_ddl SET lifecycle_state = 2, table_id = NULL; "
       "UPDATE velkoro_schema_catalog SET schema_generation = 0; "
       "UPDATE velkoro_schema_migrations SET migration_state = 1, next_shard = 2; "
       "UPDATE velkoro_integrity SET database_state = 4, target_schema_digest = zeroblob(32)",
       kCorrupt, "generated-table DDL lifecycle is inconsistent with durable migration and catalog state"},
  });
}

TEST(ManifestBridge, ReferencesOutsideTheManifest) {
  std::string other_sql = "CREATE TABLE users2 (id INTEGER PRIMARY KEY)";
  std::string other_id = to_hex(platform::blake3(other_sql));
  // Run directly, because a second bridge row, a missing migration or an unknown database would
  // first trip the manifest-wide foreign-key check.
  run_direct_cases(12, {
      {"two rows", 12,
       "INSERT INTO velkoro_generated_table_ddl SELECT 2, zeroblob(32), logical_digest_version, source_dialect, "
       "translation_version, source_sql, zeroblob(32), physical_sql, database_id, table_name, generated_column, "
       "generated_policy, generated_encoding_version, lifecycle_state, provisioning_id, "
       "provisioning_schema_digest, table_id FROM velkoro_generated_table_ddl",
       kCorrupt, "generated-table DDL bridge must contain at most its singleton row"},
      {"physical migration missing", 12,
       strformat("UPDATE velkoro_generated_table_ddl SET physical_sql = '{}', physical_migration_id = X'{}'",
                 other_sql, other_id),
       kCorrupt, "generated-table DDL bridge references a missing physical migration"},
      {"unknown database", 12, "UPDATE velkoro_generated_table_ddl SET database_id = 9", kCorrupt,
       "generated-table DDL bridge references an unknown logical database"},
  }, [](platform::Connection& connection, const ValidatedManifest& manifest) -> Result<void> {
    VK_TRY(read_generated_table_ddl(connection, manifest));
    return {};
  });
}

// ---- Table provisioning --------------------------------------------------------------------

// Inserts a journal over `declarations` (canonical order) into a manifest whose committed schema
// digest is the fixture's.
std::string journal_sql(const std::vector<core::TableDeclaration>& declarations, int next_shard) {
  // The fixture's committed digest is copied into a 32-byte array, so it is expected to hold at
  // most 32 bytes.
  Bytes committed = testing::fixture_committed_schema_digest();
  std::array<std::uint8_t, 32> digest{};
  std::copy(committed.begin(), committed.end(), digest.begin());
  // The journal row's id is computed by provisioning_id_of over the same declarations, 4 shards
  // and the same digest, so an untampered journal passes the identity rule.
  std::string sql = strformat("INSERT INTO velkoro_table_provisioning VALUES (1, X'{}', 1, 1, X'{}', 4, {}, {});",
                              to_hex(provisioning_id_of(declarations, 4, digest)), to_hex(digest), declarations.size(),
                              next_shard);
  for (std::size_t i = 0; i < declarations.size(); ++i) {
    const core::TableDeclaration& d = declarations[i];
    // Placement, key column and key type come from shard_key_params. A missing column or type is
    // written as SQL NULL.
    ShardKeyParams key = shard_key_params(d.placement);
    // The generated column and encoding version are NULL when there is no policy, and 1 when there
    // is. The policy code itself is always written.
    bool policy = !d.generated_policy.is_none();
    sql += strformat(
        "INSERT INTO velkoro_table_provisioning_declarations VALUES (1, {}, {}, '{}', {}, {}, {}, {}, {}, {});", i,
        d.database_id, d.table_name, key.placement,
        key.shard_key_column ? "'" + *key.shard_key_column + "'" : std::string("NULL"),
        key.shard_key_type ? std::to_string(*key.shard_key_type) : std::string("NULL"),
        static_cast<int>(d.generated_policy.policy),
        policy ? "'" + d.generated_policy.generated_column + "'" : std::string("NULL"), policy ? "1" : "NULL");
  }
  return sql;
}

// Every declaration built here belongs to database 1, the default.
core::TableDeclaration declaration(std::string name, core::TablePlacement placement, core::GeneratedPolicy policy) {
  core::TableDeclaration d;
  d.database_id = 1;
  d.table_name = std::move(name);
  d.placement = std::move(placement);
  d.generated_policy = std::move(policy);
  return d;
}

// events, settings and users are in name order, the canonical order that the valid journals list
// them in.
const core::TableDeclaration kEvents =
    declaration("events", core::TablePlacement::sharded("event_id", ShardKeyType::Int64),
                core::GeneratedPolicy::hilo_v1("event_id"));
const core::TableDeclaration kSettings =
    declaration("settings", core::TablePlacement::global(), core::GeneratedPolicy::none());
const core::TableDeclaration kUsers = declaration("users", core::TablePlacement::sharded("id", ShardKeyType::Int64),
                                                  core::GeneratedPolicy::native_range_v1("id"));

TEST(ManifestProvisioning, ContentRules) {
  // Three declarations, with next_shard 2 of the 4 shards.
  std::string valid = journal_sql({kEvents, kSettings, kUsers}, 2);
  // "ordinal gap" turns ordinals 0, 1, 2 into 0, 11, 12 and then into 0, 2, 3, leaving out 1. The
  // two steps avoid reusing an ordinal in the middle of the update. Renaming ordinal 0 to zzz
  // breaks the name order. "invalid shard key" is InvalidArgument rather than corruption. A
  // journal of settings alone has no generated-ID policy. A hi/lo-only journal must not have
  // next_shard 0.
  run_cases({
      {"valid journal", 11, valid, std::nullopt, ""},
      {"digest version 2", 11, valid + "UPDATE velkoro_table_provisioning SET digest_version = 2", kCorrupt,
       "table-provisioning journal has unsupported digest metadata"},
      {"second journal row", 11,
       valid + "INSERT INTO velkoro_table_provisioning SELECT 2, provisioning_id, digest_version, "
               "schema_digest_version, committed_schema_digest, shard_count, declaration_count, next_shard "
               "FROM velkoro_table_provisioning",
       kCorrupt, "table provisioning must contain exactly its singleton journal"},
      {"ordinal gap", 11,
       valid + "UPDATE velkoro_table_provisioning_declarations SET ordinal = ordinal + 10 WHERE ordinal >= 1; "
               "UPDATE velkoro_table_provisioning_declarations SET ordinal = ordinal - 9 WHERE ordinal >= 10",
       kCorrupt, "table-provisioning declaration ordinals are not contiguous"},
      {"out of canonical order", 11,
       valid + "UPDATE velkoro_table_provisioning_declarations SET table_name = 'zzz' WHERE ordinal = 0", kCorrupt,
       "table-provisioning declarations are not in canonical order"},
      {"declaration count", 11, valid + "UPDATE velkoro_table_provisioning SET declaration_count = 2", kCorrupt,
       "table-provisioning declaration count is inconsistent"},
      {"identifier", 11, valid + "UPDATE velkoro_table_provisioning SET provisioning_id = zeroblob(32)", kCorrupt,
       "table-provisioning identifier does not match its declarations"},
      {"identifier of 33 bytes", 11, valid + "UPDATE velkoro_table_provisioning SET provisioning_id = zeroblob(33)",
       kCorrupt, "table-provisioning identifier is not exactly 32 bytes"},
      {"other committed schema", 11,
       valid + "UPDATE velkoro_table_provisioning SET committed_schema_digest = zeroblob(32)", kCorrupt,
       "table provisioning does not match a valid committed schema"},
      {"unverified database", 11, valid + "UPDATE velkoro_integrity SET database_state = 1", kCorrupt,
       "table provisioning does not match a valid committed schema"},
      {"other shard count", 11, valid + "UPDATE velkoro_table_provisioning SET shard_count = 5", kCorrupt,
       "table provisioning has inconsistent shard progress"},
      {"negative progress", 11, valid + "UPDATE velkoro_table_provisioning SET next_shard = -1", kCorrupt,
       "table-provisioning progress is outside the supported range"},
      {"inconsistent placement", 11,
       valid + "UPDATE velkoro_table_provisioning_declarations SET placement = 2 WHERE ordinal = 0", kCorrupt,
       "table-provisioning declaration has inconsistent placement"},
      {"key type 9", 11,
       valid + "UPDATE velkoro_table_provisioning_declarations SET shard_key_type = 9 WHERE ordinal = 0", kCorrupt,
       "table events has unsupported shard-key type code 9"},
      {"invalid shard key", 11,
       valid + "UPDATE velkoro_table_provisioning_declarations SET shard_key_column = 'Bad' WHERE ordinal = 0",
       ErrorKind::InvalidArgument, "invalid table-provisioning shard key"},
      {"policy names table 1", 11,
       valid + "UPDATE velkoro_table_provisioning_declarations SET generated_policy = 5 WHERE ordinal = 0",
       kPrecondition, "table 1 uses a newer generated-ID policy"},
      {"no generated-ID policy", 11, journal_sql({kSettings}, 4), kCorrupt,
       "table provisioning does not contain a generated-ID policy"},
      {"hi/lo only with pending work", 11, journal_sql({kEvents}, 0), kCorrupt,
       "hi/lo-only table provisioning must not claim pending shard-local work"},
      {"conflicts with the catalog", 11, journal_sql({kEvents, kUsers}, 0), kCorrupt,
       "table provisioning declarations conflict with the authoritative catalog"},
      {"empty catalog takes any declarations", 11,
       "UPDATE velkoro_shard_layout SET layout_state = 3; UPDATE velkoro_integrity SET database_state = 2, "
       "committed_schema_digest = X'" + to_hex(testing::fixture_committed_schema_digest()) + "';" +
           journal_sql({kUsers}, 0),
       std::nullopt, "", 4, FixtureContent::Fresh},
  });
}

TEST(ManifestProvisioning, DeclarationsWithoutJournal) {
  std::string valid = journal_sql({kEvents, kSettings, kUsers}, 2);
  // Run directly, because deleting the journal leaves declarations that the foreign-key check
  // would catch first.
  run_direct_cases(11, {{"declarations without journal", 11, valid + "DELETE FROM velkoro_table_provisioning",
                         kCorrupt, "table-provisioning declarations exist without their journal"}},
                   [](platform::Connection& connection, const ValidatedManifest& manifest) -> Result<void> {
                     // std::nullopt here means no active migration. This call reaches the
                     // orphaned-declaration rule without the overlap rule getting in the way.
                     auto journal = read_table_provisioning(connection, 11, 4, &*manifest.logical_catalog,
                                                            std::nullopt, manifest.integrity);
                     if (!journal) return std::unexpected(std::move(journal.error()));
                     return {};
                   });
}

TEST(ManifestProvisioning, OverlapWithMigrationAndIdentity) {
  TempDir dir;
  platform::Connection connection = open_test_manifest(dir.file("manifest.sqlite"));
  build_manifest(connection, 11, FixtureContent::Rich);
  // Adds a valid three-declaration journal before inspecting, so validation must succeed and keep
  // it.
  tamper(connection, journal_sql({kEvents, kSettings, kUsers}, 2));
  auto inspected = inspect_manifest(connection, 4, fixture_descriptor());
  ASSERT_TRUE(inspected) << inspected.error().diagnostic();
  const ValidatedManifest& manifest = std::get<ManifestVersioned>(*inspected).manifest;
  ASSERT_TRUE(manifest.table_provisioning);
  EXPECT_EQ(manifest.table_provisioning->next_shard, 2);
  EXPECT_EQ(manifest.table_provisioning->declarations,
            (std::vector<core::TableDeclaration>{kEvents, kSettings, kUsers}));

  // Only target_generation is set. Just having an active migration is enough for the overlap rule
  // below.
  SchemaMigrationRow active;
  active.target_generation = 2;
  auto overlap = read_table_provisioning(connection, 11, 4, &*manifest.logical_catalog, active, manifest.integrity);
  ASSERT_FALSE(overlap);
  EXPECT_EQ(overlap.error().diagnostic(), "table provisioning cannot overlap an application-schema migration");

  // The identity covers the shard count, the digest and every hashed declaration field.
  std::array<std::uint8_t, 32> digest{};
  // The base id: users, 4 shards and a digest of all zeros. Each comparison below changes one
  // input and expects a different id.
  auto base = provisioning_id_of({kUsers}, 4, digest);
  EXPECT_NE(provisioning_id_of({kUsers}, 5, digest), base);
  std::array<std::uint8_t, 32> other_digest{};
  // Differs from digest only in the last byte.
  other_digest[31] = 1;
  EXPECT_NE(provisioning_id_of({kUsers}, 4, other_digest), base);
  // Each variant changes one field from kUsers: the policy, the key type, the key column, the
  // policy kind, the placement or the name. The one added below changes the database.
  std::vector<core::TableDeclaration> variants = {
      declaration("users", core::TablePlacement::sharded("id", ShardKeyType::Int64), core::GeneratedPolicy::none()),
      declaration("users", core::TablePlacement::sharded("id", ShardKeyType::Text), core::GeneratedPolicy::none()),
      declaration("users", core::TablePlacement::sharded("uid", ShardKeyType::Int64),
                  core::GeneratedPolicy::native_range_v1("uid")),
      declaration("users", core::TablePlacement::sharded("id", ShardKeyType::Int64),
                  core::GeneratedPolicy::hilo_v1("id")),
      declaration("users", core::TablePlacement::global(), core::GeneratedPolicy::none()),
      declaration("users", core::TablePlacement::catalog(), core::GeneratedPolicy::none()),
      declaration("user", core::TablePlacement::sharded("id", ShardKeyType::Int64),
                  core::GeneratedPolicy::native_range_v1("id")),
  };
  core::TableDeclaration other_database = kUsers;
  other_database.database_id = 2;
  variants.push_back(other_database);
  std::vector<std::array<std::uint8_t, 32>> ids = {base};
  for (const auto& variant : variants) ids.push_back(provisioning_id_of({variant}, 4, digest));
  // Sorting puts equal ids next to each other. unique returning end() means all nine ids (the base
  // plus eight variants) are distinct.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
}

}  // namespace
}  // namespace velkoro::storage
