/*
 * Exercises verify_committed_migration over sets of four shards. Each case builds a storage root
 * that claims some loaded generation, calls the verification and checks three things: the result,
 * the loaded generation afterwards and the shards' bytes. The fixture moves shards from generation
 * 4 to 5 with the real apply step. The cases cover each branch of the loaded generation (at the
 * source or target, below the source, past the target), a shard left behind, drifted schemas and
 * interruptions fired before the call.
 */
#include "storage/migration/migration_committed.h"

#include <gtest/gtest.h>

#include "storage/coordination/root_coordination.h"
#include "storage/migration/migration_shard_fixture_test.h"
#include "storage/migration/migration_stamp.h"
#include "storage/migration/schema_gate.h"

namespace velkoro::storage {
namespace {

using testing::TestShardSet;

constexpr std::uint64_t kSource = 4;
constexpr std::uint64_t kTarget = 5;
constexpr const char* kAppSchema = "CREATE TABLE accounts(id INTEGER PRIMARY KEY, name TEXT NOT NULL)";
constexpr const char* kMigration = "CREATE TABLE orders(id INTEGER PRIMARY KEY, total INTEGER)";

// Four shards at the source; `stamped` moved to the target by the real apply step.
struct CommittedFixture {
  // The apply step gets no expected fingerprint and only moves the listed shards, so a list of {0,
  // 1, 3} leaves shard 2 at the source generation.
  explicit CommittedFixture(std::initializer_list<ShardId> stamped) : set(4, kSource, kAppSchema) {
    for (ShardId s : stamped) {
      auto applied = apply_shard_migration(
          ShardMigrationStep{set.path(s), set.layout(), kMigration, kSource, kTarget, nullptr, s}, std::nullopt);
      EXPECT_TRUE(applied) << applied.error().diagnostic();
    }
  }
  TestShardSet set;
};

std::uint64_t loaded_generation(const StorageRoot& root) {
  return core::current_schema_generation(root.catalog->catalog);
}

TEST(CommittedMigration, LoadedAtSourceOrTargetPublishesTheTarget) {
  // Both 4 and 5 take the publishing branch, and in each case the loaded generation must end at 5.
  // The control only decides whether each shard check runs as a migration step.
  for (std::uint64_t loaded : {kSource, kTarget}) {
    for (bool with_control : {false, true}) {
      SCOPED_TRACE(strformat("loaded {} control {}", loaded, with_control));
      CommittedFixture f({0, 1, 2, 3});
      // Shard 0's fingerprint at the target stands for every shard, because all four ran the same
      // migration on the same schema.
      const auto trusted = testing::test_fingerprint(f.set.path(0), kTarget);
      StorageRoot root = testing::make_test_root(f.set, loaded, {}, trusted);
      // Captured before the call so that the comparison afterwards shows that verification wrote
      // nothing to a shard.
      const std::string before = testing::shard_picture(f.set.path(2));
      core::SharedControl control = with_control ? core::RequestControl::create(std::nullopt) : nullptr;
      auto verified = verify_committed_migration(root, kSource, kTarget, control);
      ASSERT_TRUE(verified) << verified.error().diagnostic();
      EXPECT_EQ(loaded_generation(root), kTarget);
      EXPECT_TRUE(testing::shard_picture(f.set.path(2)) == before);  // nothing written
    }
  }
}

TEST(CommittedMigration, ShardStillAtTheSourceIsCorruption) {
  CommittedFixture f({0, 1, 3});
  StorageRoot root = testing::make_test_root(f.set, kTarget, {}, testing::test_fingerprint(f.set.path(0), kTarget));
  auto verified = verify_committed_migration(root, kSource, kTarget, nullptr);
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().kind(), ErrorKind::DataCorruption);
  // The trusted fingerprint stands for both generations, so the shard left at the source fails on
  // its schema, which is compared before its position.
  EXPECT_EQ(verified.error().diagnostic(), "shard application schema does not match its trusted fingerprint");
}

TEST(CommittedMigration, LoadedBelowTheSourceOpensNothing) {
  CommittedFixture f({});
  // Generation 2 is below the source 4 and not above the target 5, so the generation check must
  // fail first. The exact diagnostic checked below shows that no shard, not even the deleted shard
  // 0, was needed.
  StorageRoot root = testing::make_test_root(f.set, 2, {}, testing::test_fingerprint(f.set.path(0), kSource));
  std::filesystem::remove(f.set.path(0));
  auto verified = verify_committed_migration(root, kSource, kTarget, nullptr);
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().kind(), ErrorKind::DataCorruption);
  EXPECT_EQ(verified.error().diagnostic(), "completed schema migration does not match the loaded catalog generation");
  // A failed verification publishes nothing, so the catalog keeps generation 2.
  EXPECT_EQ(loaded_generation(root), 2u);
}

// The database moved past the migration: every shard is held against the trusted fingerprint at
// the loaded generation; nothing is published; a mismatch marks the database degraded.
TEST(CommittedMigration, LoadedPastTheTargetVerifiesEveryShard) {
  for (bool with_control : {false, true}) {
    SCOPED_TRACE(with_control);
    // The shards sit at generation 7, past the migration's target 5, so every call here takes the
    // verify-every-shard branch.
    TestShardSet set(4, 7, kAppSchema);
    core::SharedControl control = with_control ? core::RequestControl::create(std::nullopt) : nullptr;
    {
      StorageRoot root = testing::make_test_root(set, 7);
      auto verified = verify_committed_migration(root, kSource, kTarget, control);
      ASSERT_TRUE(verified) << verified.error().diagnostic();
      EXPECT_EQ(loaded_generation(root), 7u);
    }
    // Shard 2's schema drifts, so the verification run from the fresh root must fail on it.
    set.exec(2, "CREATE TABLE drift(x)");
    StorageRoot root = testing::make_test_root(set, 7);
    auto verified = verify_committed_migration(root, kSource, kTarget, control);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().kind(), ErrorKind::DataCorruption);
    // The corruption is recorded on both the control and the no-control paths, and that closes the
    // schema gate into IntegrityFailed.
    EXPECT_EQ(root.coordination->gate->state(), SchemaGateState::IntegrityFailed);
  }
}

TEST(CommittedMigration, InterruptionBeforeAShard) {
  TestShardSet set(4, 7, kAppSchema);
  StorageRoot root = testing::make_test_root(set, 7);
  for (auto reason : {core::InterruptReason::Cancelled, core::InterruptReason::Deadline}) {
    core::SharedControl control = core::RequestControl::create(std::nullopt);
    // The interrupt is fired before the call, so verify_every_shard stops before opening shard 0
    // and returns the kind that matches the reason.
    control->fire_interrupt(reason);
    auto verified = verify_committed_migration(root, kSource, kTarget, control);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().kind(),
              reason == core::InterruptReason::Cancelled ? ErrorKind::Cancelled : ErrorKind::DeadlineExceeded);
  }
  // With a control, a shard whose schema drifted reports the corruption itself.
  set.exec(0, "CREATE TABLE drift(x)");
  // The trusted fingerprint comes from shard 1, which kept the plain schema, so shard 0 is both
  // the first shard checked and the failing one.
  StorageRoot drifted = testing::make_test_root(set, 7, {}, testing::test_fingerprint(set.path(1), 7));
  core::SharedControl control = core::RequestControl::create(std::nullopt);
  auto verified = verify_committed_migration(drifted, kSource, kTarget, control);
  ASSERT_FALSE(verified);
  // The error stays DataCorruption because this control has no interruption recorded.
  EXPECT_EQ(verified.error().kind(), ErrorKind::DataCorruption);
}

}  // namespace
}  // namespace velkoro::storage
