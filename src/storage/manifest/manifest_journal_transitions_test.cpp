/*
 * Exercises the journal transitions on fixture manifests: a full begin, advance and finalize cycle
 * with repeated and late calls, begin refusals after tampering, generation exhaustion, a version-6
 * manifest without integrity metadata, layout matching, and degradation in mid-migration. Refused
 * or repeated calls are checked by comparing manifest_picture before and after, to show they wrote
 * nothing. The Fixture helpers run each transition inside in_transaction, as the migration driver
 * would.
 */
#include "storage/manifest/manifest_journal_transitions.h"

#include <gtest/gtest.h>

#include "storage/manifest/manifest_state.h"
#include "storage/manifest/manifest_transition_fixture_test.h"

namespace velkoro::storage {
namespace {

using namespace testing;

constexpr std::string_view kSql = "CREATE TABLE things (id INTEGER PRIMARY KEY)";
constexpr std::string_view kOtherSql = "CREATE TABLE others (id INTEGER PRIMARY KEY)";

// `source` is the committed digest the manifests are built with, and begin's source checksum.
// `target` becomes the committed digest after finalize.
struct Fixture : ManifestFile {
  std::array<std::uint8_t, 32> source = digest_filled(1);
  std::array<std::uint8_t, 32> target = digest_filled(2);

  // The default generation 0 is the catalog generation of build_ready_empty_manifest, so the first
  // begin targets generation 1.
  Result<SchemaMigrationRow> begin(std::string_view sql, std::uint64_t generation = 0) {
    return in_transaction(connection, [&] {
      return begin_schema_migration(connection, kFixtureShards, generation, sql, source, target);
    });
  }
  Result<SchemaMigrationRow> advance(const SchemaMigrationRow& row, std::uint16_t next) {
    return in_transaction(connection, [&] { return advance_schema_migration(connection, kFixtureShards, row, next); });
  }
  Result<SchemaMigrationRow> finalize(const SchemaMigrationRow& row) {
    return in_transaction(connection, [&] { return finalize_schema_migration(connection, kFixtureShards, row); });
  }
};

// Matches the exact diagnostic text, so changing a message in the transitions means changing it
// here.
void expect_error(const auto& result, ErrorKind kind, std::string_view message) {
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), kind);
  EXPECT_EQ(result.error().diagnostic(), message);
}

TEST(ManifestJournalTransitions, WholeCycleWithRepeats) {
  Fixture f;
  build_ready_empty_manifest(f.connection, f.source);

  auto lookup = preflight_schema_migration(f.connection, kFixtureShards, kSql);
  ASSERT_TRUE(lookup) << lookup.error().diagnostic();
  EXPECT_EQ(lookup->kind, SchemaMigrationLookup::Kind::New);

  // A begin rolled back before COMMIT leaves nothing behind.
  std::vector<std::string> before = manifest_picture(f.connection);
  // Calls begin by hand inside BEGIN IMMEDIATE and then ROLLBACK. The unchanged picture shows that
  // the transition writes nothing outside the caller's transaction.
  exec_sql(f.connection, "BEGIN IMMEDIATE");
  ASSERT_TRUE(begin_schema_migration(f.connection, kFixtureShards, 0, kSql, f.source, f.target));
  exec_sql(f.connection, "ROLLBACK");
  EXPECT_EQ(manifest_picture(f.connection), before);

  auto row = f.begin(kSql);
  ASSERT_TRUE(row) << row.error().diagnostic();
  EXPECT_EQ(row->target_generation, 1u);
  EXPECT_EQ(row->next_shard, 0);
  EXPECT_EQ(row->migration_state, SchemaMigrationState::Active);
  ValidatedManifest migrating = current(f.connection);
  EXPECT_EQ(migrating.integrity->database_state, DatabaseState::Migrating);
  EXPECT_EQ(migrating.integrity->target_schema_digest, f.target);

  // A migration in flight is work for the next open.
  auto needs = manifest_needs_recovery(f.connection, kFixtureShards);
  ASSERT_TRUE(needs);
  EXPECT_TRUE(*needs);

  std::vector<std::string> after_begin = manifest_picture(f.connection);
  // The database is now Migrating, yet the repeat returns the same row without writing, because
  // begin looks for the statement before checking state.
  auto repeated = f.begin(kSql);
  ASSERT_TRUE(repeated);
  EXPECT_EQ(*repeated, *row);
  EXPECT_EQ(manifest_picture(f.connection), after_begin);
  auto active_lookup = preflight_schema_migration(f.connection, kFixtureShards, kSql);
  ASSERT_TRUE(active_lookup);
  EXPECT_EQ(active_lookup->kind, SchemaMigrationLookup::Kind::Active);
  EXPECT_EQ(active_lookup->row, *row);
  expect_error(preflight_schema_migration(f.connection, kFixtureShards, kOtherSql), ErrorKind::FailedPrecondition,
               "a different schema migration is already active");
  expect_error(f.begin(kOtherSql), ErrorKind::FailedPrecondition, "a different schema migration is already active");
  auto active = active_schema_migration(f.connection, kFixtureShards);
  ASSERT_TRUE(active);
  EXPECT_EQ(*active, *row);

  // Refused while next_shard is still 0.
  expect_error(f.finalize(*row), ErrorKind::FailedPrecondition,
               "schema migration cannot finish before every shard is durable");
  SchemaMigrationRow progress = *row;
  // Advances one shard at a time. At shard 2, late values 2 and 1 return the row unchanged, 4
  // skips shard 3, and kFixtureShards + 1 is out of range.
  for (std::uint16_t shard = 1; shard <= kFixtureShards; ++shard) {
    auto advanced = f.advance(progress, shard);
    ASSERT_TRUE(advanced) << advanced.error().diagnostic();
    EXPECT_EQ(advanced->next_shard, shard);
    progress = *advanced;
    current(f.connection);
    if (shard == 2) {
      std::vector<std::string> at_two = manifest_picture(f.connection);
      for (std::uint16_t late : {std::uint16_t{2}, std::uint16_t{1}}) {
        auto same = f.advance(progress, late);
        ASSERT_TRUE(same);
        EXPECT_EQ(*same, progress);
      }
      EXPECT_EQ(manifest_picture(f.connection), at_two);
      expect_error(f.advance(progress, 4), ErrorKind::FailedPrecondition,
                   "schema migration progress cannot skip a shard");
      expect_error(f.advance(progress, kFixtureShards + 1), ErrorKind::InvalidArgument,
                   "schema migration progress exceeds its shard count");
      EXPECT_EQ(manifest_picture(f.connection), at_two);
    }
  }

  auto committed = f.finalize(progress);
  ASSERT_TRUE(committed) << committed.error().diagnostic();
  EXPECT_EQ(committed->migration_state, SchemaMigrationState::Committed);
  ValidatedManifest ready = current(f.connection);
  EXPECT_EQ(core::current_schema_generation(*ready.logical_catalog), 1u);
  EXPECT_EQ(ready.integrity->database_state, DatabaseState::Ready);
  EXPECT_EQ(ready.integrity->committed_schema_digest, f.target);
  EXPECT_FALSE(ready.integrity->target_schema_digest);
  auto settled = manifest_needs_recovery(f.connection, kFixtureShards);
  ASSERT_TRUE(settled);
  EXPECT_FALSE(*settled);

  std::vector<std::string> done = manifest_picture(f.connection);
  // After commit, a repeated finalize, a late advance, a preflight and a begin at generation 1 all
  // answer from the Committed row, and the picture stays the same.
  auto again = f.finalize(progress);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *committed);
  auto late_advance = f.advance(progress, kFixtureShards);
  ASSERT_TRUE(late_advance);
  EXPECT_EQ(*late_advance, *committed);
  auto committed_lookup = preflight_schema_migration(f.connection, kFixtureShards, kSql);
  ASSERT_TRUE(committed_lookup);
  EXPECT_EQ(committed_lookup->kind, SchemaMigrationLookup::Kind::Committed);
  auto begin_again = f.begin(kSql, 1);
  ASSERT_TRUE(begin_again);
  EXPECT_EQ(*begin_again, *committed);
  EXPECT_EQ(manifest_picture(f.connection), done);

  // A row of another identity is refused.
  SchemaMigrationRow forged = progress;
  forged.sql_text = kOtherSql;
  forged.migration_id = *migration_id_of(kOtherSql);
  expect_error(f.advance(forged, 1), ErrorKind::FailedPrecondition, "schema migration is no longer active");
}

TEST(ManifestJournalTransitions, BeginRefusals) {
  struct Case {
    const char* name;
    const char* tampering;
    std::uint64_t generation;
    bool other_source;
    ErrorKind kind;
    const char* message;
  };
  // Each case either tampers with the built manifest, passes a stale preflight generation, or
  // swaps the source digest. Each case must fail without changing the picture.
  const Case cases[] = {
      {"layout creating", "UPDATE velkoro_shard_layout SET layout_state = 1; "
                          "UPDATE velkoro_integrity SET database_state = 1",
       0, false, ErrorKind::FailedPrecondition, "schema migration requires a ready physical shard layout"},
      {"unverified", "UPDATE velkoro_integrity SET database_state = 1", 0, false, ErrorKind::FailedPrecondition,
       "schema migration requires a checksum-verified ready database"},
      {"degraded", "UPDATE velkoro_integrity SET database_state = 4", 0, false, ErrorKind::FailedPrecondition,
       "schema migration requires a checksum-verified ready database"},
      {"stale preflight", "", 3, false, ErrorKind::FailedPrecondition,
       "schema migration preflight used generation 3, but the catalog is at generation 0"},
      {"source mismatch", "", 0, true, ErrorKind::DataCorruption,
       "schema migration source checksum does not match the manifest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    build_ready_empty_manifest(f.connection, f.source);
    if (*c.tampering != '\0') tamper(f.connection, c.tampering);
    // Replaced after the manifest is built, so the manifest keeps digest_filled(1) while begin is
    // passed digest_filled(9).
    if (c.other_source) f.source = digest_filled(9);
    std::vector<std::string> before = manifest_picture(f.connection);
    expect_error(f.begin(kSql, c.generation), c.kind, c.message);
    EXPECT_EQ(manifest_picture(f.connection), before);
  }
}

TEST(ManifestJournalTransitions, GenerationExhaustion) {
  // The last generation that can still be produced, and the first one that cannot.
  auto last = next_schema_generation(2147483646);
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, 2147483647u);
  expect_error(next_schema_generation(2147483647), ErrorKind::FailedPrecondition,
               "schema migration generation is exhausted");
}

// A version-6 manifest moves only its journal and catalog generation.
TEST(ManifestJournalTransitions, Version6Cycle) {
  Fixture f;
  build_manifest(f.connection, 6, FixtureContent::Rich);
  // The rich version-6 fixture has its catalog at generation 1, so the row targets 2.
  auto row = f.begin(kSql, 1);
  ASSERT_TRUE(row) << row.error().diagnostic();
  EXPECT_EQ(row->target_generation, 2u);
  SchemaMigrationRow progress = *row;
  for (std::uint16_t shard = 1; shard <= kFixtureShards; ++shard) {
    auto advanced = f.advance(progress, shard);
    ASSERT_TRUE(advanced) << advanced.error().diagnostic();
    progress = *advanced;
  }
  auto committed = f.finalize(progress);
  ASSERT_TRUE(committed) << committed.error().diagnostic();
  ValidatedManifest manifest = current(f.connection);
  EXPECT_EQ(core::current_schema_generation(*manifest.logical_catalog), 2u);
  EXPECT_FALSE(manifest.integrity);
  // The cycle does not change user_version: a version-6 manifest stays version 6.
  EXPECT_EQ(query_int(f.connection, "PRAGMA user_version"), 6);
}

TEST(ManifestJournalTransitions, LayoutMatchesStorageRoot) {
  Fixture f;
  build_manifest(f.connection, 12, FixtureContent::Rich);
  ShardLayout layout = *current(f.connection).shard_layout;
  EXPECT_TRUE(check_layout_matches_storage_root(f.connection, kFixtureShards, layout));
  ShardLayout other = layout;
  // Flipping one byte of layout_id and marking the root Creating are both reported as corruption.
  other.layout_id[3] ^= 1;
  ShardLayout creating = layout;
  creating.layout_state = ShardLayoutState::Creating;
  for (const ShardLayout& root : {other, creating}) {
    expect_error(check_layout_matches_storage_root(f.connection, kFixtureShards, root), ErrorKind::DataCorruption,
                 "manifest physical layout does not match the opened storage root");
  }
}

// Degrading a migrating database keeps its target digest and journal; its finalize then fails.
TEST(ManifestJournalTransitions, DegradationDuringMigration) {
  Fixture f;
  build_ready_empty_manifest(f.connection, f.source);
  auto row = f.begin(kSql);
  ASSERT_TRUE(row);
  // Degradation keeps the target digest and the Active row. Advances still succeed because they do
  // not touch the integrity row, but finalize's compare-and-set requires Migrating and changes no
  // row.
  ASSERT_TRUE(record_degradation(f.connection, kFixtureShards, *current(f.connection).shard_layout));
  ValidatedManifest degraded = current(f.connection);
  EXPECT_EQ(degraded.integrity->database_state, DatabaseState::Degraded);
  EXPECT_EQ(degraded.integrity->target_schema_digest, f.target);
  EXPECT_EQ(degraded.active_schema_migration, *row);
  SchemaMigrationRow progress = *row;
  for (std::uint16_t shard = 1; shard <= kFixtureShards; ++shard) progress = *f.advance(progress, shard);
  expect_error(f.finalize(progress), ErrorKind::DataCorruption,
               "schema migration finalization found inconsistent integrity metadata");
}

}  // namespace
}  // namespace velkoro::storage
