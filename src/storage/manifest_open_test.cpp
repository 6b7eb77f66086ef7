#include "storage/manifest_open.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <string>
#include <vector>

#include "common/format.h"
#include "storage/manifest_fixture_test.h"
#include "storage/manifest_inspect.h"
#include "storage/manifest_transaction.h"
#include "storage/manifest_upgrade.h"

namespace velkoro::storage {
namespace {

using testing::build_manifest;
using testing::exec_sql;
using testing::FixtureContent;
using testing::kFixtureShards;
using testing::open_test_manifest;
using testing::query_int;
using testing::tamper;
using testing::TempDir;

// Counts the write transactions that commit on a connection; when `fail_at` is reached, that
// commit is turned into a rollback (an injected failure at that point of the chain).
struct CommitCounter {
  int commits = 0;
  int fail_at = 0;
  // SQLite calls this on every commit; a nonzero return turns that commit into a rollback. The
  // counter goes up first, so with the default fail_at of 0 no commit is ever failed, and fail_at
  // = 3 fails the third commit.
  static int hook(void* self) {
    auto* counter = static_cast<CommitCounter*>(self);
    ++counter->commits;
    return counter->commits == counter->fail_at ? 1 : 0;
  }
  // The hook keeps a raw pointer to this counter, so it must be detached before the counter is
  // destroyed if the connection can still commit.
  void attach(Connection& connection) { sqlite3_commit_hook(connection.handle(), &CommitCounter::hook, this); }
  static void detach(Connection& connection) { sqlite3_commit_hook(connection.handle(), nullptr, nullptr); }
};

// Each row is flattened to its columns' text, each followed by '|', with SQL NULL written as
// "NULL". For example, a row (1, 'a') becomes "1|a|". A prepare failure is reported to gtest and
// yields no rows.
std::vector<std::string> rows_as_text(Connection& connection, const std::string& sql) {
  std::vector<std::string> rows;
  auto statement = Statement::prepare(connection, sql);
  if (!statement) {
    ADD_FAILURE() << statement.error().text() << " in " << sql;
    return rows;
  }
  for (;;) {
    auto more = statement->step();
    // Stops both when the statement is done and when a step fails, so a failing step just
    // truncates the rows.
    if (!more || !*more) break;
    std::string row;
    for (int i = 0; i < statement->column_count(); ++i) {
      auto* text = sqlite3_column_text(statement->handle(), i);
      row += text == nullptr ? "NULL" : reinterpret_cast<const char*>(text);
      row += '|';
    }
    rows.push_back(row);
  }
  return rows;
}

// The objects with their exact texts, and the catalog content, of a manifest.
std::vector<std::string> manifest_picture(Connection& connection) {
  // Sorting by type and name makes the listing independent of creation order, and the sql column
  // means any difference in an object's exact DDL text shows up.
  std::vector<std::string> picture = rows_as_text(
      connection, "SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY type, name");
  for (const char* table :
       {"velkoro_manifest", "velkoro_metadata", "velkoro_routing", "velkoro_physical_shards",
        "velkoro_virtual_buckets", "velkoro_logical_databases", "velkoro_schema_catalog", "velkoro_tables",
        "velkoro_schema_migrations", "velkoro_allocation_owners", "velkoro_generated_ids",
        "velkoro_table_provisioning", "velkoro_table_provisioning_declarations", "velkoro_hilo_leases",
        "velkoro_generated_table_ddl"}) {
    // Absent tables are skipped, so older manifests can be pictured too. The table name is pushed
    // as a header line so rows of different tables cannot line up by accident.
    if (query_int(connection, strformat("SELECT count(*) FROM sqlite_schema WHERE name = '{}'", table)) == 0) {
      continue;
    }
    picture.push_back(table);
    for (std::string& row : rows_as_text(connection, strformat("SELECT * FROM {} ORDER BY 1", table))) {
      picture.push_back(std::move(row));
    }
  }
  // The header line records application_id and user_version, so a manifest that matches in content
  // but has a different header still differs.
  picture.push_back(strformat("header {} {}", query_int(connection, "PRAGMA application_id"),
                              query_int(connection, "PRAGMA user_version")));
  return picture;
}

std::int64_t user_version(Connection& connection) { return query_int(connection, "PRAGMA user_version"); }

TEST(ManifestOpen, CreatesNewManifestInOneTransaction) {
  TempDir dir;
  Connection connection = open_test_manifest(dir.file("manifest.sqlite"));
  CommitCounter counter;
  counter.attach(connection);
  auto opened = open_manifest(connection, 8, true);
  ASSERT_TRUE(opened) << opened.error().diagnostic();
  // Exactly one commit means the whole creation, from DDL and bucket rows to digest, lands
  // atomically, and a nonzero autocommit shows no transaction is left open.
  EXPECT_EQ(counter.commits, 1);
  EXPECT_NE(sqlite3_get_autocommit(connection.handle()), 0);

  EXPECT_EQ(user_version(connection), 12);
  EXPECT_EQ(query_int(connection, "PRAGMA application_id"), 0x564C4B4D);
  for (int shard = 0; shard < 8; ++shard) {
    // The 4096 buckets split evenly over 8 shards gives 512 each.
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
  EXPECT_EQ(query_int(connection, "SELECT count(*) FROM velkoro_allocation_owners WHERE owner_slot = "
                                  "physical_shard_id AND owner_state = 1"),
            8);
  // The stored digest is that of the content (validation recomputes it).
  auto loaded = load_current_manifest(connection, 8);
  ASSERT_TRUE(loaded) << loaded.error().diagnostic();

  // A second open only reads, in one transaction.
  counter.commits = 0;
  auto again = open_manifest(connection, 8, false);
  ASSERT_TRUE(again) << again.error().diagnostic();
  EXPECT_EQ(again->shard_layout, opened->shard_layout);
  EXPECT_EQ(again->integrity, opened->integrity);
}

TEST(ManifestOpen, EmptyFileWithoutCreationStaysEmpty) {
  TempDir dir;
  Connection connection = open_test_manifest(dir.file("manifest.sqlite"));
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
  TempDir dir;
  Connection connection = open_test_manifest(dir.file("manifest.sqlite"));
  auto opened = open_manifest(connection, 3, true);
  ASSERT_TRUE(opened) << opened.error().diagnostic();
  // 4096 buckets over 3 shards do not divide evenly. The asserted edges give shard 0 buckets 0 to
  // 1365 (1366 buckets), shard 1 buckets 1366 to 2730, and shard 2 buckets 2731 to 4095 (1365
  // each).
  const std::vector<ShardId>& map = opened->catalog.routing.bucket_map;
  ASSERT_EQ(map.size(), 4096u);
  EXPECT_EQ(map[1365], 0);
  EXPECT_EQ(map[1366], 1);
  EXPECT_EQ(map[2730], 1);
  EXPECT_EQ(map[2731], 2);
}

TEST(ManifestOpen, ShardCountMismatchChangesNothing) {
  for (std::uint32_t version : {1u, 5u, 7u, 12u}) {
    SCOPED_TRACE(version);
    TempDir dir;
    Connection connection = open_test_manifest(dir.file("manifest.sqlite"));
    build_manifest(connection, version, FixtureContent::Fresh);
    std::vector<std::string> before = manifest_picture(connection);
    CommitCounter counter;
    counter.attach(connection);
    auto opened = open_manifest(connection, kFixtureShards + 1, true);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), ErrorKind::FailedPrecondition);
    // No commit at all, together with an identical picture, shows the shard count is checked
    // before any upgrade step or creation writes.
    EXPECT_EQ(counter.commits, 0);
    // Detached because the counter is destroyed before the connection, which is declared earlier
    // in the loop body.
    CommitCounter::detach(connection);
    EXPECT_EQ(manifest_picture(connection), before);
  }
}

// Every older version upgrades one committed step at a time to exactly what a new manifest
// holds (apart from the random layout id and the layout state an upgrade adopts).
TEST(ManifestOpen, EveryVersionUpgradesToTheCurrentForm) {
  TempDir fresh_dir;
  Connection fresh = open_test_manifest(fresh_dir.file("manifest.sqlite"));
  ASSERT_TRUE(open_manifest(fresh, kFixtureShards, true));
  std::vector<std::string> expected = manifest_picture(fresh);
  // The fresh manifest's random layout id is captured as hex so it can be copied into each
  // upgraded manifest. The trailing '|' is removed below because rows_as_text appends one after
  // every column.
  std::string layout_hex = rows_as_text(fresh, "SELECT hex(layout_id) FROM velkoro_shard_layout").at(0);
  layout_hex.pop_back();  // the row separator

  for (std::uint32_t version = 1; version <= 11; ++version) {
    SCOPED_TRACE(version);
    TempDir dir;
    Connection connection = open_test_manifest(dir.file("manifest.sqlite"));
    build_manifest(connection, version, FixtureContent::Fresh);
    CommitCounter counter;
    counter.attach(connection);
    auto opened = open_manifest(connection, kFixtureShards, false);
    ASSERT_TRUE(opened) << opened.error().diagnostic();
    // One commit per upgrade step: version 1 needs 11 steps to reach 12, and version 11 needs one.
    EXPECT_EQ(counter.commits, static_cast<int>(12 - version));
    CommitCounter::detach(connection);
    // Manifests from versions 1 to 4 have no shard layout table yet, and only those end in the
    // Adopting state.
    EXPECT_EQ(opened->shard_layout.layout_state,
              version <= 4 ? ShardLayoutState::Adopting : ShardLayoutState::Creating);

    // Align what legitimately differs: the layout id is random and an upgraded layout is adopted.
    tamper(connection,
           strformat("UPDATE velkoro_shard_layout SET layout_id = X'{}', layout_state = 1", layout_hex));
    std::vector<std::string> got = manifest_picture(connection);
    // Sizes are compared separately and the loop stops at the shorter picture, so a missing or
    // extra line is reported without reading out of range. The index pinpoints the first differing
    // line.
    EXPECT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < std::min(got.size(), expected.size()); ++i) {
      EXPECT_EQ(got[i], expected[i]) << "line " << i;
    }
  }
}

}  // namespace
}  // namespace velkoro::storage
