/*
 * Tests the journal steps and the migration driver against a test database built from one
 * application schema. The steps covered are looking up a migration, loading digests from the
 * manifest, journaling a preflighted migration, and the driver's identity and entry checks. Each
 * journaling case first runs preflight_shard_migration for its source generation and digests, then
 * takes a hold from enter_schema_migration and passes both to journal_schema_migration. Manifest
 * connections come from manifest_of, so a second connection can change rows that the first one
 * reads. Autocommit checks after the lookups show that no transaction is left open on the manifest
 * connection.
 */
#include "storage/migration/migration_journal_steps.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include "storage/migration/migration_database_fixture_test.h"
#include "storage/migration/migration_driver.h"
#include "storage/migration/migration_preflight.h"
#include "storage/migration/schema_gate.h"

namespace velkoro::storage {
namespace {

using testing::kMigrationShards;
using testing::MigrationDatabase;

constexpr const char* kAppSchema = "CREATE TABLE accounts(id INTEGER PRIMARY KEY, name TEXT NOT NULL)";
// The tests assert that the preflight accepts this statement on a database built from kAppSchema.
constexpr const char* kMigration = "CREATE TABLE orders(id INTEGER PRIMARY KEY, account INTEGER NOT NULL)";

// Each call opens a new connection on the manifest path; the last test uses a second one to change
// the journal row that the run's connection reads.
platform::Connection manifest_of(MigrationDatabase& db) {
  return testing::open_test_manifest(db.manifest_path().string());
}

TEST(MigrationJournalSteps, LookupAndDigests) {
  MigrationDatabase db(kAppSchema);
  platform::Connection manifest = manifest_of(db);
  // This SQL has never been journaled on the fresh database, so the lookup reports Kind::New.
  auto lookup = lookup_schema_migration(manifest, kMigrationShards, db.layout(), kMigration, nullptr);
  ASSERT_TRUE(lookup) << lookup.error().diagnostic();
  EXPECT_EQ(lookup->kind, SchemaMigrationLookup::Kind::New);
  // Autocommit still at 1 shows the lookup left no transaction open on the manifest connection.
  EXPECT_EQ(sqlite3_get_autocommit(manifest.handle()), 1);

  // With nothing journaled, the state is Ready, the committed digest is the one the database
  // trusts, and no target digest is set.
  auto digests = load_schema_digests(manifest, kMigrationShards, core::RequestControl::create(std::nullopt));
  ASSERT_TRUE(digests) << digests.error().diagnostic();
  ASSERT_TRUE(digests->has_value());
  EXPECT_EQ((*digests)->database_state, DatabaseState::Ready);
  EXPECT_EQ((*digests)->committed_schema_digest, db.trusted());
  EXPECT_FALSE((*digests)->target_schema_digest.has_value());

  // A layout that is not the manifest's: nothing is looked up.
  ShardLayout other = db.layout();
  // Flipping the lowest bit of the first id byte is enough to make the layout differ from the one
  // recorded in the manifest.
  other.layout_id[0] ^= 1;
  auto mismatch = lookup_schema_migration(manifest, kMigrationShards, other, kMigration, nullptr);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind(), ErrorKind::DataCorruption);
  EXPECT_EQ(mismatch.error().diagnostic(), "manifest physical layout does not match the opened storage root");
  // The refused lookup must also leave no transaction open.
  EXPECT_EQ(sqlite3_get_autocommit(manifest.handle()), 1);
}

TEST(MigrationJournalSteps, JournalTurnsTheFallbackJustBeforeCommit) {
  MigrationDatabase db(kAppSchema);
  auto preflight = preflight_shard_migration(db.root(), kMigration, nullptr);
  ASSERT_TRUE(preflight) << preflight.error().diagnostic();
  platform::Connection manifest = manifest_of(db);

  // Interrupted before its COMMIT can run: nothing journaled, the fallback untouched.
  {
    auto hold = enter_schema_migration(db.root());
    ASSERT_TRUE(hold);
    core::SharedControl control = core::RequestControl::create(std::nullopt);
    // The interrupt is recorded before the call, so journaling sees it at once and reports it as
    // DeadlineExceeded.
    control->fire_interrupt(core::InterruptReason::Deadline);
    JournalRequest request{db.root(), kMigration, preflight->source_generation, preflight->source_digest,
                           preflight->target_digest, control, kMigrationShards};
    auto journaled = journal_schema_migration(manifest, request, *hold);
    ASSERT_FALSE(journaled);
    EXPECT_EQ(journaled.error().kind(), ErrorKind::DeadlineExceeded);
    EXPECT_EQ(hold->guard.fallback(), SchemaGateState::Open);
    EXPECT_FALSE(db.manifest_state().active_schema_migration.has_value());
  }
  // The first hold went out of scope at the closing brace above, before this one is taken.
  auto hold = enter_schema_migration(db.root());
  ASSERT_TRUE(hold);
  JournalRequest request{db.root(), kMigration, preflight->source_generation, preflight->source_digest,
                         preflight->target_digest, core::RequestControl::create(std::nullopt), kMigrationShards};
  auto journaled = journal_schema_migration(manifest, request, *hold);
  ASSERT_TRUE(journaled) << journaled.error().diagnostic();
  EXPECT_EQ(journaled->migration_state, SchemaMigrationState::Active);
  // A next_shard of 0 means no shard has been migrated yet, while the gate's fallback and the
  // manifest now both record the migration as under way.
  EXPECT_EQ(journaled->next_shard, 0);
  EXPECT_EQ(hold->guard.fallback(), SchemaGateState::ResumeRequired);
  ValidatedManifest state = db.manifest_state();
  EXPECT_EQ(state.integrity->database_state, DatabaseState::Migrating);
  EXPECT_EQ(state.integrity->target_schema_digest, preflight->target_digest);
  // Again with the same SQL: the row comes back and nothing is written.
  auto again = journal_schema_migration(manifest, request, *hold);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *journaled);
}

// Progress fields may move between two reads of the journal row, but the migration's identity may
// not; a single trailing space in the SQL is already a different migration.
TEST(MigrationDriver, IdentityAndEntryChecks) {
  SchemaMigrationRow row;
  row.source_generation = 4;
  row.target_generation = 5;
  row.sql_text = "CREATE TABLE t(a)";
  row.shard_count = 4;
  row.next_shard = 1;
  SchemaMigrationRow progressed = row;
  progressed.next_shard = 3;
  progressed.migration_state = SchemaMigrationState::Committed;
  EXPECT_TRUE(check_migration_identity(row, progressed));
  SchemaMigrationRow changed = row;
  changed.sql_text += " ";
  auto refused = check_migration_identity(row, changed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::FailedPrecondition);
  EXPECT_EQ(refused.error().diagnostic(), "schema migration identity changed while it was being applied");

  MigrationDatabase db(kAppSchema);
  platform::Connection manifest = manifest_of(db);
  // The run passes source generation 3, while the row, which was never journaled, names 4;
  // resuming refuses it as a mismatch with the catalog.
  SchemaMigrationRun run{db.data_directory(), &manifest, kMigrationShards, 3, db.layout(), db.root().coordination, row};
  auto mismatched = resume_schema_migration(run);
  ASSERT_FALSE(mismatched);
  EXPECT_EQ(mismatched.error().kind(), ErrorKind::DataCorruption);
  EXPECT_EQ(mismatched.error().diagnostic(), "active schema migration does not match the loaded catalog");
}

// The final check after the shard loop holds each shard against the fingerprint of the side it
// stands on: a shard still at the source generation, with the source schema, is reported as not
// at its target generation, not as a schema that matches no fingerprint. The run starts from a row
// that names shard 0 next, so its checks before the loop pass with every shard at the source;
// the journal itself already says every shard is done, so the loop applies nothing.
TEST(MigrationDriver, AShardLeftAtTheSourceIsNotAtItsTarget) {
  MigrationDatabase db(kAppSchema);
  auto preflight = preflight_shard_migration(db.root(), kMigration, nullptr);
  ASSERT_TRUE(preflight) << preflight.error().diagnostic();
  auto hold = enter_schema_migration(db.root());
  ASSERT_TRUE(hold);
  platform::Connection manifest = manifest_of(db);
  JournalRequest request{db.root(), kMigration, preflight->source_generation, preflight->source_digest,
                         preflight->target_digest, core::RequestControl::create(std::nullopt), kMigrationShards};
  auto journaled = journal_schema_migration(manifest, request, *hold);
  ASSERT_TRUE(journaled) << journaled.error().diagnostic();
  ASSERT_EQ(journaled->next_shard, 0);

  {
    platform::Connection other = manifest_of(db);
    // The tamper runs on a connection of its own, closed at the brace, so the stored row now has
    // next_shard equal to the shard count.
    testing::tamper(other, strformat("UPDATE velkoro_schema_migrations SET next_shard = {}", kMigrationShards));
  }
  // The run still carries the journaled row with next_shard 0.
  SchemaMigrationRun run{db.data_directory(), &manifest, kMigrationShards, preflight->source_generation,
                         db.layout(), db.root().coordination, *journaled};
  // Both entry points reach the same final check: apply with a control, traced as "migrate", and
  // resume without one, traced as "open".
  for (const bool with_control : {false, true}) {
    SCOPED_TRACE(with_control ? "migrate" : "open");
    auto driven = with_control ? apply_schema_migration(run, core::RequestControl::create(std::nullopt))
                               : resume_schema_migration(run);
    ASSERT_FALSE(driven);
    EXPECT_EQ(driven.error().kind(), ErrorKind::DataCorruption);
    EXPECT_EQ(driven.error().diagnostic(), "schema migration shard 0 is not at its journaled target generation");
  }
  // A user_version of 0 on shard 0 shows that neither pass applied the migration.
  EXPECT_EQ(db.query(0, "PRAGMA user_version"), 0);
}

}  // namespace
}  // namespace velkoro::storage
