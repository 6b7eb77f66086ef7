/*
 * Tests the migration preflight on shard sets built by hand. A clean run must agree on the target
 * fingerprint and leave every shard file byte-identical. Tampered shards must fail with a message
 * naming the shard, and a shard at the target or at the largest storable generation must be
 * refused. The tests also cover interruptions before and during a shard, and the foreign-key check
 * on its own. Shard files are compared through pictures, which checkpoint the WAL first, so equal
 * bytes mean equal content.
 */
#include "storage/migration/migration_preflight.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/testing/test_threads.h"
#include "storage/migration/migration_shard_fixture_test.h"

namespace velkoro::storage {
namespace {

using namespace std::chrono_literals;
using testing::TestShardSet;

constexpr const char* kAppSchema = "CREATE TABLE accounts(id INTEGER PRIMARY KEY, name TEXT NOT NULL)";
constexpr const char* kMigration = "CREATE TABLE orders(id INTEGER PRIMARY KEY, total INTEGER)";

// The pictures are taken in shard id order, so two vectors are equal only if every shard is
// unchanged.
std::vector<std::string> pictures(const TestShardSet& set) {
  std::vector<std::string> out;
  for (ShardId s = 0; s < set.count(); ++s) out.push_back(testing::shard_picture(set.path(s)));
  return out;
}

TEST(MigrationPreflight, AgreesOnTheTargetAndChangesNothing) {
  // Four shards at generation 6; the root trusts shard 0's fingerprint at 6.
  TestShardSet set(4, 6, kAppSchema);
  StorageRoot root = testing::make_test_root(set, 6);
  // Both passes must give the same result: without a control the trial runs directly, and with one
  // it runs as a migration step.
  for (bool with_control : {false, true}) {
    const std::vector<std::string> before = pictures(set);
    core::SharedControl control = with_control ? core::RequestControl::create(std::nullopt) : nullptr;
    auto preflight = preflight_shard_migration(root, kMigration, control);
    ASSERT_TRUE(preflight) << preflight.error().diagnostic();
    EXPECT_EQ(preflight->source_generation, 6u);
    EXPECT_EQ(preflight->source_digest, testing::test_fingerprint(set.path(0), 6));
    EXPECT_TRUE(pictures(set) == before);
    // The target fingerprint is what the shard shows once the SQL really ran.
    set.exec(1, kMigration);
    EXPECT_EQ(preflight->target_digest, testing::test_fingerprint(set.path(1), 7));
    // Dropping the table restores shard 1, so its fingerprint matches the trusted one again on the
    // next pass.
    set.exec(1, "DROP TABLE orders");
  }
}

TEST(MigrationPreflight, ShardFailuresNameTheShard) {
  struct Case {
    const char* name;
    ShardId shard;
    const char* tamper;  // run on `shard` before the preflight
    bool remove_file;
    ErrorKind kind;
  };
  // Each case breaks one shard in its own way: an extra index changes the fingerprint, the file is
  // removed, or user_version is 3, which is neither the source 6 nor the target 7.
  const Case cases[] = {
      {"schema drifted", 2, "CREATE INDEX drift ON accounts(name)", false, ErrorKind::DataCorruption},
      {"missing file", 3, "", true, ErrorKind::DataCorruption},
      {"generation off", 1, "PRAGMA user_version = 3", false, ErrorKind::DataCorruption},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestShardSet set(4, 6, kAppSchema);
    StorageRoot root = testing::make_test_root(set, 6);
    // An empty tamper string means the case only removes the file.
    if (*c.tamper) set.exec(c.shard, c.tamper);
    if (c.remove_file) std::filesystem::remove(set.path(c.shard));
    auto preflight = preflight_shard_migration(root, kMigration, nullptr);
    ASSERT_FALSE(preflight);
    EXPECT_EQ(preflight.error().kind(), c.kind) << preflight.error().diagnostic();
    EXPECT_EQ(preflight.error().diagnostic(), strformat("schema migration preflight failed on shard {}", c.shard));
    // The shard message replaces the underlying error, so no source is attached.
    EXPECT_EQ(preflight.error().source(), nullptr);
  }
}

TEST(MigrationPreflight, ShardAlreadyAtTheTarget) {
  TestShardSet set(4, 6, kAppSchema);
  StorageRoot root = testing::make_test_root(set, 6);
  // Shard 2 at 7 is already at the target of source 6, yet no journal exists.
  set.exec(2, "PRAGMA user_version = 7");
  auto preflight = preflight_shard_migration(root, kMigration, nullptr);
  ASSERT_FALSE(preflight);
  EXPECT_EQ(preflight.error().kind(), ErrorKind::DataCorruption);
  EXPECT_EQ(preflight.error().diagnostic(),
            "schema migration preflight found shard 2 at the target generation without an active journal");
}

TEST(MigrationPreflight, LargestStorableGeneration) {
  // 2147483647 is the largest value SQLite's signed 32-bit user_version can hold, so the target
  // 2147483648 cannot be stamped; this fails on shard 0, not at the generation-exhausted check.
  TestShardSet set(2, 2147483647, kAppSchema);
  StorageRoot root = testing::make_test_root(set, 2147483647);
  auto preflight = preflight_shard_migration(root, kMigration, nullptr);
  ASSERT_FALSE(preflight);
  EXPECT_EQ(preflight.error().kind(), ErrorKind::FailedPrecondition);
  EXPECT_EQ(preflight.error().diagnostic(), "schema migration preflight failed on shard 0");
}

TEST(MigrationPreflight, Interruptions) {
  TestShardSet set(4, 6, kAppSchema);
  StorageRoot root = testing::make_test_root(set, 6);
  // Recorded before a shard: the interruption itself, not wrapped.
  core::SharedControl cancelled = core::RequestControl::create(std::nullopt);
  cancelled->fire_interrupt(core::InterruptReason::Cancelled);
  // With the interrupt already fired, the poll before shard 0 returns the interruption error
  // itself, unwrapped.
  auto before_any = preflight_shard_migration(root, kMigration, cancelled);
  ASSERT_FALSE(before_any);
  EXPECT_EQ(before_any.error().diagnostic(), "the request was cancelled before the operation completed");

  // During a shard's statement: the shard message with the interruption's kind.
  // Cancelled once shard 0's trial is seen writing, while it still has millions of rows to go.
  core::SharedControl control = core::RequestControl::create(std::nullopt);
  // The WAL size before the run is the baseline; growth past it shows that shard 0's trial has
  // started writing.
  const std::uintmax_t wal_before = testing::wal_file_size(set.path(0));
  std::thread canceller([&] {
    EXPECT_TRUE(platform::poll_until([&] { return testing::wal_file_size(set.path(0)) > wal_before; }, 60s))
        << "the trial never started writing";
    control->fire_interrupt(core::InterruptReason::Cancelled);
  });
  // The long SQL keeps shard 0's trial running well after the WAL grows, so the cancel arrives
  // inside the statement.
  auto during = preflight_shard_migration(root, testing::kLongMigrationSql, control);
  canceller.join();
  ASSERT_FALSE(during);
  EXPECT_EQ(during.error().kind(), ErrorKind::Cancelled);
  // The interruption inside the step comes back through the shard wrapper: kind Cancelled, with a
  // message naming shard 0.
  EXPECT_EQ(during.error().diagnostic(), "schema migration preflight failed on shard 0");
}

TEST(MigrationPreflight, ForeignKeyCheck) {
  // Two shards at generation 0 with no application schema; only shard 0 is used.
  TestShardSet set(2, 0);
  auto connection = open_shard_connection(set.path(0));
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->exec("CREATE TABLE p(id INTEGER PRIMARY KEY); CREATE TABLE c(p REFERENCES p(id))"));
  // Both tables are empty, so there is nothing to violate yet.
  EXPECT_TRUE(check_migration_foreign_keys(*connection));
  ASSERT_TRUE(connection->exec("INSERT INTO c VALUES (9)"));  // foreign keys are off on this connection
  auto checked = check_migration_foreign_keys(*connection);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().kind(), ErrorKind::ForeignKeyViolation);
  EXPECT_EQ(checked.error().diagnostic(), "schema migration preflight found a foreign-key violation");
}

}  // namespace
}  // namespace velkoro::storage
