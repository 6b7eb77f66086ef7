#include "storage/migration_driver.h"

#include <gtest/gtest.h>

#include "storage/migration_database_fixture_test.h"
#include "storage/migration_journal_steps.h"
#include "storage/migration_preflight.h"
#include "storage/schema_gate.h"

namespace velkoro::storage {
namespace {

using testing::kMigrationShards;
using testing::MigrationDatabase;

constexpr const char* kAppSchema = "CREATE TABLE accounts(id INTEGER PRIMARY KEY, name TEXT NOT NULL)";
constexpr const char* kMigration = "CREATE TABLE orders(id INTEGER PRIMARY KEY, account INTEGER NOT NULL)";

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
  platform::Connection manifest = testing::open_test_manifest(db.manifest_path().string());
  JournalRequest request{db.root(), kMigration, preflight->source_generation, preflight->source_digest,
                         preflight->target_digest, core::RequestControl::create(std::nullopt), kMigrationShards};
  auto journaled = journal_schema_migration(manifest, request, *hold);
  ASSERT_TRUE(journaled) << journaled.error().diagnostic();
  ASSERT_EQ(journaled->next_shard, 0);

  {
    platform::Connection other = testing::open_test_manifest(db.manifest_path().string());
    testing::tamper(other, strformat("UPDATE velkoro_schema_migrations SET next_shard = {}", kMigrationShards));
  }
  SchemaMigrationRun run{db.data_directory(), &manifest, kMigrationShards, preflight->source_generation,
                         db.layout(), db.root().coordination, *journaled};
  for (const bool with_control : {false, true}) {
    SCOPED_TRACE(with_control ? "migrate" : "open");
    auto driven = with_control ? apply_schema_migration(run, core::RequestControl::create(std::nullopt))
                               : resume_schema_migration(run);
    ASSERT_FALSE(driven);
    EXPECT_EQ(driven.error().kind(), ErrorKind::DataCorruption);
    EXPECT_EQ(driven.error().diagnostic(), "schema migration shard 0 is not at its journaled target generation");
  }
  EXPECT_EQ(db.query(0, "PRAGMA user_version"), 0);
}

}  // namespace
}  // namespace velkoro::storage
