/*
 * Tests the journal checks against real shard files. JournalFixture builds shards at the source
 * generation, moves chosen shards to the target with the real apply step, and records both schema
 * fingerprints. The cases cover the position rule with and without a control and through both
 * public checks. They also cover the order of the up-front checks, a missing shard, fingerprint
 * mismatches winning over position, requests interrupted before the walk, and the manifest checks
 * of an active migration.
 */
#include "storage/migration/migration_journal_checks.h"

#include <gtest/gtest.h>

#include "storage/migration/migration_shard_fixture_test.h"
#include "storage/migration/migration_stamp.h"
#include "storage/shard/shard_connection.h"

namespace velkoro::storage {
namespace {

using testing::test_fingerprint;
using testing::TestShardSet;

constexpr std::uint64_t kSource = 4;
// The target is source + 1, since the generation check refuses any other target, as the skipping
// case below shows.
constexpr std::uint64_t kTarget = 5;
constexpr const char* kAppSchema = "CREATE TABLE accounts(id INTEGER PRIMARY KEY, name TEXT NOT NULL)";
constexpr const char* kMigration = "CREATE TABLE orders(id INTEGER PRIMARY KEY, total INTEGER)";

// Four shards, those named in `stamped` moved to the target by the real apply step.
struct JournalFixture {
  // source_checksum is taken from shard 0 before any apply step runs, so it is the fingerprint of
  // the unmigrated schema.
  explicit JournalFixture(std::initializer_list<ShardId> stamped, std::uint16_t count = 4)
      : set(count, kSource, kAppSchema) {
    source_checksum = test_fingerprint(set.path(0), kSource);
    for (ShardId s : stamped) {
      auto applied = apply_shard_migration(
          ShardMigrationStep{set.path(s), set.layout(), kMigration, kSource, kTarget, nullptr, s}, std::nullopt);
      EXPECT_TRUE(applied) << applied.error().diagnostic();
      // Every stamped shard gets the same migration, so the last assignment holds the target
      // fingerprint; with nothing stamped it stays default-constructed.
      target_checksum = test_fingerprint(set.path(s), kTarget);
    }
  }
  // The default nullptr control makes the walk run without migration steps.
  Result<void> states(std::uint16_t next, const core::SharedControl& control = nullptr) {
    return check_journaled_shard_states(set.shards_directory(), set.count(), next, kSource, kTarget, set.layout(),
                                        control);
  }
  Result<void> fingerprints(std::uint16_t next, const core::SharedControl& control = nullptr) {
    return verify_journaled_shard_fingerprints(set.shards_directory(), set.count(), next, kSource, kTarget,
                                               set.layout(), source_checksum, target_checksum, control);
  }

  TestShardSet set;
  ApplicationSchemaFingerprint source_checksum{};
  ApplicationSchemaFingerprint target_checksum{};
};

TEST(JournaledShardStates, PositionRule) {
  struct Case {
    std::initializer_list<ShardId> stamped;
    std::uint16_t next;
    const char* error;  // nullptr: passes
  };
  // {{0}, 0} passes because shard 0 is next_shard itself. {{}, 2} fails on shard 0, which is below
  // next but still at the source. {{0, 3}, 1} passes shard 0, then fails on shard 3, which is
  // above next but stamped.
  const Case cases[] = {
      {{}, 0, nullptr},
      {{0}, 0, nullptr},  // shard next_shard may stand at either generation
      {{0, 1}, 1, nullptr},
      {{0, 1, 2, 3}, 4, nullptr},
      {{0, 1, 2}, 3, nullptr},
      {{}, 2, "schema migration shard 0 is not at its journaled target generation"},
      {{0, 1, 2}, 4, "schema migration shard 3 is not at its journaled target generation"},
      {{0, 3}, 1, "schema migration shard 3 is not at its journaled source generation"},
      {{1}, 0, "schema migration shard 1 is not at its journaled source generation"},
  };
  for (const Case& c : cases) {
    JournalFixture f(c.stamped);
    // Each case runs four ways: without and with a control, and through both checks. Both checks
    // must give the same position error, because every shard's fingerprint matches its generation.
    for (bool with_control : {false, true}) {
      SCOPED_TRACE(strformat("next {} error {} control {}", c.next, c.error ? c.error : "none", with_control));
      core::SharedControl control = with_control ? core::RequestControl::create(std::nullopt) : nullptr;
      for (bool with_fingerprints : {false, true}) {
        auto checked = with_fingerprints ? f.fingerprints(c.next, control) : f.states(c.next, control);
        if (!c.error) {
          EXPECT_TRUE(checked) << checked.error().diagnostic();
        } else {
          ASSERT_FALSE(checked);
          EXPECT_EQ(checked.error().kind(), ErrorKind::DataCorruption);
          EXPECT_EQ(checked.error().diagnostic(), c.error);
        }
      }
    }
  }
}

TEST(JournaledShardStates, ChecksBeforeAnyShardIsOpened) {
  JournalFixture f({});
  // Shard 0 is missing, so an error about it would mean the walk had begun.
  std::filesystem::remove(f.set.path(0));
  // Next 5 with 4 shards fails on the next_shard check, which runs before the directory listing
  // could report shard 0 missing.
  auto beyond = f.states(5);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().kind(), ErrorKind::DataCorruption);
  EXPECT_EQ(beyond.error().diagnostic(), "schema migration next shard 5 exceeds shard count 4");

  // Counts 1 and 65 fail the layout-parameter check, the first check the walk makes.
  for (std::uint16_t count : {1, 65}) {
    auto bad_count = check_journaled_shard_states(f.set.shards_directory(), count, 0, kSource, kTarget,
                                                  f.set.layout(), nullptr);
    ASSERT_FALSE(bad_count);
    EXPECT_EQ(bad_count.error().diagnostic(), "validated shard layout has an invalid shard count");
  }
  // Source 4 with target 6 fails the generation check, which runs before next_shard and the
  // directory are looked at.
  auto skipping = check_journaled_shard_states(f.set.shards_directory(), 4, 0, 4, 6, f.set.layout(), nullptr);
  ASSERT_FALSE(skipping);
  EXPECT_EQ(skipping.error().diagnostic(), "schema migration target must immediately follow its source generation");
}

TEST(JournaledShardStates, MissingShardInTheMiddle) {
  JournalFixture f({0, 1});
  // Shard 2 is next_shard, so it may be at either generation; only its absence can fail it.
  std::filesystem::remove(f.set.path(2));
  auto checked = f.states(2);
  ASSERT_FALSE(checked);
  // The directory walk or the shard-file check names the missing shard; the walk stops there.
  EXPECT_NE(checked.error().diagnostic().find("0002.sqlite"), std::string::npos) << checked.error().diagnostic();
}

TEST(JournaledShardFingerprints, MismatchComesBeforeThePosition) {
  JournalFixture f({0, 1});
  // Shard 3 stands at the target (wrong side of next_shard 2) with a schema nobody trusts.
  f.set.exec(3, "CREATE TABLE extra(a); PRAGMA user_version = 5");
  auto checked = f.fingerprints(2);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().kind(), ErrorKind::DataCorruption);
  EXPECT_EQ(checked.error().diagnostic(), "shard application schema does not match its trusted fingerprint");
  // Without fingerprints the same shard fails on its position.
  auto positioned = f.states(2);
  ASSERT_FALSE(positioned);
  EXPECT_EQ(positioned.error().diagnostic(), "schema migration shard 3 is not at its journaled source generation");

  // A shard at the source whose schema drifted fails on the source checksum.
  JournalFixture g({0});
  // With next 1, shard 2 is above next and at the source; the added index changes its fingerprint
  // without changing its generation.
  g.set.exec(2, "CREATE INDEX accounts_name ON accounts(name)");
  auto drifted = g.fingerprints(1);
  ASSERT_FALSE(drifted);
  EXPECT_EQ(drifted.error().diagnostic(), "shard application schema does not match its trusted fingerprint");
}

TEST(JournaledShardStates, InterruptedRequestEndsTheWalk) {
  JournalFixture f({});
  for (auto reason : {core::InterruptReason::Cancelled, core::InterruptReason::Deadline}) {
    core::SharedControl control = core::RequestControl::create(std::nullopt);
    // The interrupt is recorded before the walk starts, so the walk fails with the kind that
    // matches the reason instead of checking shards.
    control->fire_interrupt(reason);
    auto checked = f.fingerprints(0, control);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind(), reason == core::InterruptReason::Cancelled ? ErrorKind::Cancelled
                                                                                  : ErrorKind::DeadlineExceeded);
  }
}

TEST(MigrationIntegrityState, ManifestStateAndDigests) {
  JournalFixture f({0, 1});
  SchemaMigrationRow row;
  row.source_generation = kSource;
  row.target_generation = kTarget;
  row.shard_count = 4;
  row.next_shard = 2;
  IntegrityMetadata integrity;
  integrity.database_state = DatabaseState::Migrating;
  // The digests come from the fixture, so the check passes because shards 0 and 1 are at the
  // target and shards 2 and 3 at the source, as next_shard 2 requires.
  integrity.committed_schema_digest = f.source_checksum;
  integrity.target_schema_digest = f.target_checksum;
  auto check = [&](const IntegrityMetadata& metadata) {
    return check_migration_integrity_state(f.set.shards_directory(), 4, f.set.layout(), row, metadata);
  };
  auto passed = check(integrity);
  EXPECT_TRUE(passed) << passed.error().diagnostic();

  // The manifest's own state is checked before any shard is opened.
  std::filesystem::remove(f.set.path(0));
  struct Case {
    DatabaseState state;
    bool committed, target;
    const char* text;
  };
  const Case cases[] = {
      {DatabaseState::Ready, true, true, "active schema migration has an inconsistent database integrity state"},
      {DatabaseState::Degraded, true, true, "active schema migration has an inconsistent database integrity state"},
      {DatabaseState::Migrating, false, true, "active schema migration is missing its source checksum"},
      {DatabaseState::Migrating, true, false, "active schema migration is missing its target checksum"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Each case starts from the passing metadata and breaks one field.
    IntegrityMetadata broken = integrity;
    broken.database_state = c.state;
    if (!c.committed) broken.committed_schema_digest.reset();
    if (!c.target) broken.target_schema_digest.reset();
    auto refused = check(broken);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::DataCorruption);
    EXPECT_EQ(refused.error().diagnostic(), c.text);
  }
}

}  // namespace
}  // namespace velkoro::storage
