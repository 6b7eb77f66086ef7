/*
 * Tests that ManifestMemo runs a whole inspection once while nothing moves the connection's mark,
 * and runs it again after each kind of change. Those changes are another connection's commit and
 * this connection's row, schema and header changes. The tests check that a remembered answer
 * equals a fresh whole inspection of the same snapshot, and that the shard count and the
 * connection are part of the key. They also check that open_manifest, mark_shard_layout_ready and
 * publish_verified_schema still see another connection's commits while they share one memo.
 * full_inspections() is the counter each test reads to tell a remembered answer from a whole one.
 */
#include "storage/manifest/manifest_memo.h"

#include <gtest/gtest.h>

#include <functional>

#include "storage/manifest/manifest_layout_ready.h"
#include "storage/manifest/manifest_state.h"
#include "storage/manifest/manifest_transition_fixture_test.h"
#include "storage/manifest/manifest_upgrade.h"

namespace velkoro::storage {
namespace {

using namespace testing;

// A version-12 manifest with rich content; path() lets a second connection open the same file.
struct Fixture : ManifestFile {
  Fixture() : ManifestFile(12, FixtureContent::Rich) {}
  std::string path() const { return dir.file("manifest.sqlite"); }
};

// memo.inspect inside a transaction of its own on `connection`.
Result<ManifestInspection> inspect_in_transaction(ManifestMemo& memo, platform::Connection& connection,
                                                  std::uint16_t requested = kFixtureShards) {
  // The transaction begins and ends around this single call, so each call reads a fresh snapshot
  // and a fresh mark.
  return in_transaction(connection,
                        [&] { return memo.inspect(connection, requested, current_manifest_descriptor()); });
}

const IntegrityMetadata& integrity_of(const ManifestInspection& inspection) {
  // std::get throws when the inspection is not ManifestVersioned, so this helper is used only on
  // inspections of the version-12 fixture.
  return *std::get<ManifestVersioned>(inspection).manifest.integrity;
}

TEST(ManifestMemo, AnUnchangedManifestIsValidatedOnce) {
  Fixture f;
  ManifestMemo memo;
  auto first = inspect_in_transaction(memo, f.connection);
  ASSERT_TRUE(first) << first.error().diagnostic();
  // Statements that change nothing in between: reads, and a transaction rolled back unused.
  (void)query_int(f.connection, "SELECT count(*) FROM velkoro_tables");
  exec_sql(f.connection, "BEGIN IMMEDIATE; ROLLBACK");
  auto second = inspect_in_transaction(memo, f.connection);
  ASSERT_TRUE(second) << second.error().diagnostic();
  // Only one whole inspection ran: the second call matched the stored mark, shard count and
  // descriptor address, and it received a copy of the first result.
  EXPECT_EQ(memo.full_inspections(), 1u);
  EXPECT_EQ(integrity_of(*second), integrity_of(*first));
  EXPECT_EQ(std::get<ManifestVersioned>(*second).manifest.shard_layout,
            std::get<ManifestVersioned>(*first).manifest.shard_layout);
}

TEST(ManifestMemo, OutsideATransactionEveryInspectionIsWhole) {
  Fixture f;
  ManifestMemo memo;
  for (int round = 0; round < 2; ++round) {
    // No transaction is open here, so each round counts a full run and stores nothing.
    auto inspected = memo.inspect(f.connection, kFixtureShards, current_manifest_descriptor());
    ASSERT_TRUE(inspected) << inspected.error().diagnostic();
  }
  EXPECT_EQ(memo.full_inspections(), 2u);
  auto mark = read_manifest_mark(f.connection);
  ASSERT_FALSE(mark);
  EXPECT_EQ(mark.error().kind(), ErrorKind::Internal);
}

// One change made between two inspections; name feeds SCOPED_TRACE so that a failing case can be
// told apart.
struct ChangeInBetween {
  const char* name;
  std::function<void(Fixture&)> change;
  // What the second inspection must show; it always runs whole.
  std::function<void(const Result<ManifestInspection>&)> check;
};

void expect_corruption(const Result<ManifestInspection>& inspected) {
  ASSERT_FALSE(inspected);
  EXPECT_EQ(inspected.error().kind(), ErrorKind::DataCorruption) << inspected.error().diagnostic();
}

void expect_failure(const Result<ManifestInspection>& inspected) { ASSERT_FALSE(inspected); }

TEST(ManifestMemo, EveryChangeInBetweenIsValidatedAgain) {
  const ChangeInBetween cases[] = {
      {"another connection commits a valid change",
       [](Fixture& f) {
         platform::Connection other = open_test_manifest(f.path());
         // Per the case name, this is a valid change committed by another connection. data_version
         // moves on this connection, so the second inspection is whole and shows state 4 as
         // Degraded.
         tamper(other, "UPDATE velkoro_integrity SET database_state = 4");
       },
       [](const Result<ManifestInspection>& inspected) {
         ASSERT_TRUE(inspected) << inspected.error().diagnostic();
         EXPECT_EQ(integrity_of(*inspected).database_state, DatabaseState::Degraded);
       }},
      {"another connection commits a change the digest does not cover",
       [](Fixture& f) {
         platform::Connection other = open_test_manifest(f.path());
         // The same row change, but per the case name the digest does not cover it, so the whole
         // inspection reports DataCorruption.
         exec_sql(other, "UPDATE velkoro_integrity SET database_state = 4");
       },
       expect_corruption},
      {"this connection changes a row",
       [](Fixture& f) { exec_sql(f.connection, "UPDATE velkoro_integrity SET database_state = 4"); },
       expect_corruption},
      {"this connection changes the schema",
       [](Fixture& f) { exec_sql(f.connection, "CREATE TABLE stray (x)"); }, expect_failure},
      {"this connection changes the header",
       [](Fixture& f) { exec_sql(f.connection, "PRAGMA user_version = 11"); }, expect_failure},
      {"this connection changes the application id",
       [](Fixture& f) { exec_sql(f.connection, "PRAGMA application_id = 7"); }, expect_failure},
  };
  for (const ChangeInBetween& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ManifestMemo memo;
    ASSERT_TRUE(inspect_in_transaction(memo, f.connection));
    c.change(f);
    auto second = inspect_in_transaction(memo, f.connection);
    // Every case needs a second whole inspection, whatever its check then expects of the result.
    EXPECT_EQ(memo.full_inspections(), 2u);
    c.check(second);
  }
}

// Whatever this connection changes between two steps, the memo answers as a whole inspection of
// the same snapshot does: row changes, schema changes that change no row, the header fields and
// the journal mode (which the inspection does not read: the memo may keep its inspection).
TEST(ManifestMemo, AgreesWithAWholeInspectionAfterEveryChangeOfThisConnection) {
  const struct {
    const char* name;
    const char* sql;
  } cases[] = {
      {"a row", "UPDATE velkoro_integrity SET database_state = 4"},
      {"a dropped table",
       "PRAGMA foreign_keys = OFF; DROP TABLE velkoro_schema_migrations; PRAGMA foreign_keys = ON"},
      {"an added column", "ALTER TABLE velkoro_shard_layout ADD COLUMN extra INTEGER"},
      {"an added index", "CREATE INDEX stray ON velkoro_shard_layout(layout_state)"},
      {"the schema version in the header", "PRAGMA user_version = 11"},
      {"the application id", "PRAGMA application_id = 7"},
      {"the journal mode", "PRAGMA journal_mode = DELETE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ManifestMemo memo;
    ASSERT_TRUE(inspect_in_transaction(memo, f.connection));
    // Runs between the two transactions that the memo compares, outside either of them.
    exec_sql(f.connection, c.sql);
    auto remembered = inspect_in_transaction(memo, f.connection);
    // The reference is a whole inspection of the same snapshot in a new transaction, bypassing the
    // memo.
    auto whole = in_transaction(f.connection, [&] {
      return inspect_manifest(f.connection, kFixtureShards, current_manifest_descriptor());
    });
    // On a mismatch, the streamed diagnostic comes from whichever side failed.
    ASSERT_EQ(remembered.has_value(), whole.has_value())
        << (whole ? remembered.error().diagnostic() : whole.error().diagnostic());
    if (!whole) {
      // When the whole inspection fails, the memo must fail the same way, with equal kind and
      // equal diagnostic text.
      EXPECT_EQ(remembered.error().kind(), whole.error().kind());
      EXPECT_EQ(remembered.error().diagnostic(), whole.error().diagnostic());
      continue;
    }
    EXPECT_EQ(integrity_of(*remembered), integrity_of(*whole));
    EXPECT_EQ(std::get<ManifestVersioned>(*remembered).manifest.shard_layout,
              std::get<ManifestVersioned>(*whole).manifest.shard_layout);
  }
}

TEST(ManifestMemo, AnotherShardCountOrConnectionIsInspectedWhole) {
  Fixture f;
  ManifestMemo memo;
  ASSERT_TRUE(inspect_in_transaction(memo, f.connection));
  // The shard count is part of the key. kFixtureShards + 1 misses the memo, runs whole, and fails
  // against the fixture's own count.
  auto other_count = inspect_in_transaction(memo, f.connection, kFixtureShards + 1);
  ASSERT_FALSE(other_count);
  EXPECT_EQ(memo.full_inspections(), 2u);

  // The failure above left the memo empty, so this call refills it with the original count; that
  // makes three whole inspections so far.
  ASSERT_TRUE(inspect_in_transaction(memo, f.connection));
  platform::Connection other = open_test_manifest(f.path());
  // The other connection's handle differs from the stored mark's handle. This is the fourth whole
  // inspection, although nothing changed.
  ASSERT_TRUE(inspect_in_transaction(memo, other));
  EXPECT_EQ(memo.full_inspections(), 4u);
}

// The steps of an open that share a memo still see a change that another connection commits
// between them.
TEST(ManifestMemo, OpenStepsSeeAChangeBetweenThem) {
  {
    SCOPED_TRACE("layout identity changed before the layout step");
    Fixture f;
    ManifestMemo memo;
    // The open's single turn on the version-12 fixture fills the memo with one whole inspection.
    auto opened = open_manifest(f.connection, kFixtureShards, false, &memo);
    ASSERT_TRUE(opened) << opened.error().diagnostic();
    platform::Connection other = open_test_manifest(f.path());
    // Committed by another connection, so this connection's data_version moves and the layout step
    // cannot be served from the memo.
    tamper(other, "UPDATE velkoro_shard_layout SET layout_id = zeroblob(16)");
    ShardStorageContext context{f.dir.path(), kFixtureShards, 0};
    int shard_file_calls = 0;
    auto ready = mark_shard_layout_ready(
        f.connection, kFixtureShards, opened->shard_layout, context,
        [&](const ShardStorageContext&, const ShardLayout&) -> Result<void> {
          ++shard_file_calls;
          return {};
        },
        &memo);
    ASSERT_FALSE(ready);
    EXPECT_EQ(ready.error().diagnostic(), "physical shard layout identity changed during startup");
    // The identity check fails before the shard file callback is reached, and the second
    // inspection ran whole.
    EXPECT_EQ(shard_file_calls, 0);
    EXPECT_EQ(memo.full_inspections(), 2u);
  }
  {
    SCOPED_TRACE("committed digest changed before the publication");
    Fixture f;
    ManifestMemo memo;
    auto opened = open_manifest(f.connection, kFixtureShards, false, &memo);
    ASSERT_TRUE(opened) << opened.error().diagnostic();
    ASSERT_EQ(opened->integrity.committed_schema_digest, rich_committed_digest());
    platform::Connection other = open_test_manifest(f.path());
    // A digest change committed elsewhere makes the publication inspect again and find a digest
    // that no longer equals rich_committed_digest().
    tamper(other, "UPDATE velkoro_integrity SET committed_schema_digest = zeroblob(32)");
    auto published = publish_verified_schema(f.connection, kFixtureShards, rich_committed_digest(), &memo);
    ASSERT_FALSE(published);
    EXPECT_EQ(published.error().diagnostic(), "application schema checksum does not match the manifest");
  }
  {
    SCOPED_TRACE("nothing changed: one whole validation serves every step");
    Fixture f;
    ManifestMemo memo;
    auto opened = open_manifest(f.connection, kFixtureShards, false, &memo);
    ASSERT_TRUE(opened) << opened.error().diagnostic();
    ShardStorageContext context{f.dir.path(), kFixtureShards, 0};
    auto ready = mark_shard_layout_ready(
        f.connection, kFixtureShards, opened->shard_layout, context,
        [](const ShardStorageContext&, const ShardLayout&) -> Result<void> { return {}; }, &memo);
    ASSERT_TRUE(ready) << ready.error().diagnostic();
    EXPECT_EQ(*ready, opened->shard_layout);
    auto published = publish_verified_schema(f.connection, kFixtureShards, rich_committed_digest(), &memo);
    ASSERT_TRUE(published) << published.error().diagnostic();
    EXPECT_EQ(*published, opened->integrity);
    // A count of 1 means the layout step and the publication were both served the open's
    // inspection, because nothing between them moved the mark.
    EXPECT_EQ(memo.full_inspections(), 1u);
  }
}

}  // namespace
}  // namespace velkoro::storage
