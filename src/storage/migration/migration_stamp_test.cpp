/*
 * Tests the shard migration checks and the stamping against shard files built by TestShardSet at
 * generation 4 with a small application table. The cases cover the generation rules and their
 * order, and the identity checks under tampered header fields and metadata. They also cover
 * stamping once and repeating it, the trusted fingerprint, and failures and cancellation that must
 * leave the file unchanged. Further cases cover a shard stamped by another connection during the
 * wait for the write lock, and a missing file. Most cases build their own set, so tampering in one
 * case cannot reach the next.
 */
#include "storage/migration/migration_stamp.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <limits>
#include <thread>

#include "platform/testing/test_threads.h"
#include "storage/migration/migration_shard_fixture_test.h"
#include "storage/shard/shard_connection.h"

namespace velkoro::storage {
namespace {

using namespace std::chrono_literals;
using testing::test_fingerprint;
using testing::TestShardSet;

// The target is source + 1, as check_migration_generations requires, and both values fit
// user_version.
constexpr std::uint64_t kSource = 4;
constexpr std::uint64_t kTarget = 5;
constexpr const char* kAppSchema = "CREATE TABLE accounts(id INTEGER PRIMARY KEY, name TEXT NOT NULL)";
// Running this twice on one shard would fail on the existing orders table. The repeat tests rely
// on that failure to show that a shard at the target is left alone.
constexpr const char* kMigration = "CREATE TABLE orders(id INTEGER PRIMARY KEY, total INTEGER);"
                                   "CREATE INDEX orders_total ON orders(total)";

// The initializer follows ShardMigrationStep's member order: path, layout, sql, source, target,
// control, shard.
ShardMigrationStep step_for(const TestShardSet& set, ShardId shard, std::string sql = kMigration,
                            core::SharedControl control = nullptr) {
  return ShardMigrationStep{set.path(shard), set.layout(), std::move(sql), kSource, kTarget, std::move(control), shard};
}

// The name is pasted into the SQL text, and only fixed identifiers are passed in.
std::int64_t count_objects(TestShardSet& set, ShardId shard, std::string_view name) {
  return set.query(shard, strformat("SELECT count(*) FROM sqlite_schema WHERE name = '{}'", name));
}

TEST(MigrationGenerations, RulesInOrder) {
  ShardLayout ready = testing::test_layout();
  ShardLayout creating = ready;
  creating.layout_state = ShardLayoutState::Creating;
  ShardLayout foreign = ready;
  foreign.shard_application_id = 1;
  ShardLayout version2 = ready;
  version2.shard_metadata_version = 2;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t source, target;
    ShardLayout layout;
    std::optional<ErrorKind> kind;
    const char* text;
  };
  // The kMax case and the 4 -> 6 case use a Creating layout. This shows that the increment and
  // adjacency rules are checked before the layout. 2147483646 -> 2147483647 is the largest pair
  // that is accepted.
  const Case cases[] = {
      {4, 5, ready, std::nullopt, nullptr},
      {2147483646, 2147483647, ready, std::nullopt, nullptr},
      {kMax, 0, creating, ErrorKind::FailedPrecondition, "schema migration source generation cannot be incremented"},
      {4, 6, creating, ErrorKind::FailedPrecondition,
       "schema migration target must immediately follow its source generation"},
      {5, 5, ready, ErrorKind::FailedPrecondition,
       "schema migration target must immediately follow its source generation"},
      {4, 5, creating, ErrorKind::DataCorruption, "schema migration requires a ready supported shard layout"},
      {4, 5, foreign, ErrorKind::DataCorruption, "schema migration requires a ready supported shard layout"},
      {4, 5, version2, ErrorKind::DataCorruption, "schema migration requires a ready supported shard layout"},
      {2147483647, 2147483648, ready, ErrorKind::FailedPrecondition,
       "catalog schema generation does not fit SQLite user_version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(strformat("{} -> {}", c.source, c.target));
    auto checked = check_migration_generations(c.source, c.target, c.layout);
    if (!c.kind) {
      ASSERT_TRUE(checked) << checked.error().diagnostic();
      EXPECT_EQ(checked->source, static_cast<std::int32_t>(c.source));
      EXPECT_EQ(checked->target, static_cast<std::int32_t>(c.target));
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().kind(), *c.kind);
      EXPECT_EQ(checked.error().diagnostic(), c.text);
    }
  }
  // The user_version fit failure is built by conversion_error, and it carries an underlying source
  // error.
  auto too_large = check_migration_generations(2147483647, 2147483648, ready);
  EXPECT_NE(too_large.error().source(), nullptr);
}

TEST(ShardMigrationIdentity, HeaderFieldsAgainstTheMigration) {
  struct Case {
    const char* tamper;
    std::optional<ErrorKind> kind;
    const char* text;
    bool at_target = false;
  };
  // The tamper is applied through a separate connection before the inspection. Setting
  // user_version to 5 makes at_target true. An application_id of -2 is printed as its 64-bit
  // two's-complement hex. A user_version of -1 is DataCorruption rather than "newer".
  const Case cases[] = {
      {"", std::nullopt, nullptr, false},
      {"PRAGMA user_version = 5", std::nullopt, nullptr, true},
      {"PRAGMA application_id = 0", ErrorKind::DataCorruption,
       "schema-migration shard 1 is missing its Velkoro application ID"},
      {"PRAGMA application_id = 1", ErrorKind::FailedPrecondition,
       "schema-migration shard 1 has foreign application identifier 0x00000001"},
      {"PRAGMA application_id = -2", ErrorKind::FailedPrecondition,
       "schema-migration shard 1 has foreign application identifier 0xfffffffffffffffe"},
      {"PRAGMA user_version = 6", ErrorKind::FailedPrecondition,
       "shard 1 schema generation 6 is newer than migration target 5"},
      {"PRAGMA user_version = 0", ErrorKind::DataCorruption,
       "shard 1 schema generation 0 is neither migration source 4 nor target 5"},
      {"PRAGMA user_version = -1", ErrorKind::DataCorruption,
       "shard 1 schema generation -1 is neither migration source 4 nor target 5"},
      {"PRAGMA journal_mode = DELETE", ErrorKind::FailedPrecondition, nullptr},
      {"UPDATE velkoro_shard_metadata SET shard_id = 0", ErrorKind::DataCorruption,
       "shard metadata identifies physical shard 0, expected 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tamper);
    // A fresh two-shard set is built per case so each tamper is seen alone.
    TestShardSet set(2, kSource, kAppSchema);
    if (*c.tamper) set.exec(1, c.tamper);
    auto connection = open_shard_connection(set.path(1));
    ASSERT_TRUE(connection) << connection.error().diagnostic();
    // Shard 1 is inspected. The metadata tamper sets shard_id to 0, which the metadata check
    // reports against the expected 1.
    auto state = inspect_shard_migration_state(*connection, set.path(1), 1, kSource, kTarget, set.layout());
    if (!c.kind) {
      ASSERT_TRUE(state) << state.error().diagnostic();
      EXPECT_EQ(*state, c.at_target);
    } else {
      ASSERT_FALSE(state);
      EXPECT_EQ(state.error().kind(), *c.kind) << state.error().diagnostic();
      // The journal_mode case checks only the error kind and not its text.
      if (c.text) {
        EXPECT_EQ(state.error().diagnostic(), c.text);
      }
    }
  }
}

TEST(ShardMigrationIdentity, ShardOutsideTheRangeAfterCellSizeChecks) {
  TestShardSet set(2, kSource);
  auto connection = open_shard_connection(set.path(0));
  ASSERT_TRUE(connection);
  // cell_size_check is switched off first so the final query shows that the inspection switched it
  // back on, even though it failed.
  ASSERT_TRUE(connection->exec("PRAGMA cell_size_check = OFF"));
  // The generations are wrong as well, but the range is checked first.
  auto state = inspect_shard_migration_state(*connection, set.path(0), 64, 4, 6, set.layout());
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().kind(), ErrorKind::Internal);
  EXPECT_EQ(state.error().diagnostic(), "shard 64 is outside the supported range");
  EXPECT_EQ(testing::query_test_int(*connection, "PRAGMA cell_size_check"), 1);
}

TEST(ShardMigrationStamp, StampsOnceAndIsIdempotent) {
  // Without a control the stamping runs directly under the busy timeout; with a control it runs as
  // a migration step.
  for (bool with_control : {false, true}) {
    SCOPED_TRACE(with_control);
    TestShardSet set(2, kSource, kAppSchema);
    core::SharedControl control = with_control ? core::RequestControl::create(std::nullopt) : nullptr;
    ASSERT_TRUE(apply_shard_migration(step_for(set, 1, kMigration, control), std::nullopt));
    EXPECT_EQ(set.user_version(1), 5);
    EXPECT_EQ(count_objects(set, 1, "orders"), 1);
    EXPECT_EQ(set.user_version(0), 4);  // only the named shard
    // Again: found at the target, nothing written (the SQL would fail if it ran a second time).
    const std::string after_first = testing::shard_picture(set.path(1));
    ASSERT_TRUE(apply_shard_migration(step_for(set, 1, kMigration, control), std::nullopt));
    // The whole file picture is compared, so any write on the repeat would show.
    EXPECT_TRUE(testing::shard_picture(set.path(1)) == after_first);
    if (control) {
      // The control is back to Idle after each step, which lets the same control serve the repeat.
      EXPECT_EQ(control->armed_state(), core::ArmedState::Idle);
    }
  }
}

TEST(ShardMigrationStamp, ExpectedFingerprintIsRequired) {
  TestShardSet set(3, kSource, kAppSchema);
  ASSERT_TRUE(apply_shard_migration(step_for(set, 0), std::nullopt));
  // The trusted target fingerprint comes from shard 0 after a real stamping. Shards 1 and 2 are
  // then compared against a genuinely migrated schema.
  const ApplicationSchemaFingerprint target = test_fingerprint(set.path(0), kTarget);

  // The right fingerprint: shard 1 is stamped, and a repeat only checks it.
  ASSERT_TRUE(apply_shard_migration(step_for(set, 1), target));
  // The repeat finds shard 1 at the target and only checks its fingerprint.
  ASSERT_TRUE(apply_shard_migration(step_for(set, 1), target));
  EXPECT_EQ(set.user_version(1), 5);

  // A wrong one: shard 2 is not stamped (the mismatch is found before COMMIT).
  ApplicationSchemaFingerprint wrong = test_fingerprint(set.path(2), kSource);
  // Shard 2 runs its SQL and sets user_version, then fails the check inside the transaction. Its
  // picture must therefore match this one.
  const std::string before = testing::shard_picture(set.path(2));
  auto refused = apply_shard_migration(step_for(set, 2), wrong);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::DataCorruption);
  EXPECT_EQ(refused.error().diagnostic(), "shard application schema does not match its trusted fingerprint");
  EXPECT_TRUE(testing::shard_picture(set.path(2)) == before);

  // A shard at the target whose schema is not the trusted one.
  set.exec(1, "CREATE TABLE extra(a)");
  // Shard 1 takes the early at-target path. The extra table makes its fingerprint differ from the
  // trusted one.
  auto mismatch = apply_shard_migration(step_for(set, 1), target);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().diagnostic(), "shard application schema does not match its trusted fingerprint");
}

// Every failure before the commit leaves the shard byte for byte at its source.
TEST(ShardMigrationStamp, FailuresLeaveTheShardAtTheSource) {
  struct Case {
    const char* sql;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"CREATE TABLE velkoro_x(a)", ErrorKind::PermissionDenied},
      {"CREATE TABLE ok(a); CREATE INDEX i ON velkoro_shard_metadata(layout_id)", ErrorKind::PermissionDenied},
      {"CREATE TABLE ok(a); PRAGMA user_version = 5", ErrorKind::PermissionDenied},
      {"CREATE TABLE ok(a); COMMIT; CREATE TABLE more(a)", ErrorKind::PermissionDenied},
      {"CREATE TABLE ok(a); ATTACH DATABASE ':memory:' AS x", ErrorKind::PermissionDenied},
      {"CREATE TABLE ok(a); CREATE TABLE ok(b)", ErrorKind::InvalidQuery},
      {"CREATE TABLE ok(a); not sql at all", ErrorKind::InvalidQuery},
      // COMMIT itself fails: a deferred foreign key is left violated (foreign keys are on).
      {"CREATE TABLE p(id INTEGER PRIMARY KEY);"
       "CREATE TABLE c(p INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED);"
       "INSERT INTO c VALUES (99)",
       ErrorKind::Internal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    TestShardSet set(2, kSource, kAppSchema);
    const std::string before = testing::shard_picture(set.path(1));
    auto applied = apply_shard_migration(step_for(set, 1, c.sql), std::nullopt);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().kind(), c.kind) << applied.error().diagnostic();
    // The shard is still at generation 4, with none of the statements that ran before the failure
    // kept.
    EXPECT_TRUE(testing::shard_picture(set.path(1)) == before);
    EXPECT_EQ(set.user_version(1), 4);
  }
}

TEST(ShardMigrationStamp, CancellationDuringTheSqlLeavesTheSource) {
  TestShardSet set(2, kSource, kAppSchema);
  const std::string before = testing::shard_picture(set.path(1));
  // The WAL size taken before the run is the baseline; growth past it shows that the long SQL has
  // begun writing.
  const std::uintmax_t wal_before = testing::wal_file_size(set.path(1));
  core::SharedControl control = core::RequestControl::create(std::nullopt);
  // Cancelled once the statement is seen writing, while it still has millions of rows to go.
  std::thread canceller([&] {
    EXPECT_TRUE(platform::poll_until([&] { return testing::wal_file_size(set.path(1)) > wal_before; }, 60s))
        << "the migration SQL never started writing";
    control->fire_interrupt(core::InterruptReason::Cancelled);
  });
  // The control is passed, so the stamping runs as a migration step that the interrupt can stop.
  auto applied = apply_shard_migration(step_for(set, 1, testing::kLongMigrationSql, control), std::nullopt);
  canceller.join();
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(applied.error().diagnostic(), "the request was cancelled before the operation completed");
  // An unchanged picture shows that the interrupted statement and its transaction were rolled
  // back.
  EXPECT_TRUE(testing::shard_picture(set.path(1)) == before);
  // Cancelled before the step: the shard is not even opened for writing.
  auto refused = apply_shard_migration(step_for(set, 1, kMigration, control), std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Cancelled);
  // The second call fails on the already-cancelled control, and user_version stays at the source.
  EXPECT_EQ(set.user_version(1), 4);
}

// Another connection stamps the shard while the stamping waits for the write lock: it finds the
// target under the lock, rolls back and succeeds without running its SQL (which would fail on
// the table the other writer created).
TEST(ShardMigrationStamp, ShardStampedMeanwhileIsLeftAlone) {
  TestShardSet set(2, kSource, kAppSchema);
  auto other = testing::open_test_file(set.path(1));
  // The other connection holds the write lock, so the stamper's first inspection passes but its
  // begin_write must wait.
  testing::exec_test_sql(other, "BEGIN IMMEDIATE");
  // The stamping runs on a connection whose busy handler records that the write lock kept it
  // waiting; the other connection stamps and commits only then.
  std::atomic<bool> waiting{false};
  const auto busy = [](void* context, int count) -> int {
    static_cast<std::atomic<bool>*>(context)->store(true);
    std::this_thread::sleep_for(1ms);
    // A 1 ms sleep per call with a limit of 60000 calls bounds the wait at roughly a minute.
    return count < 60'000 ? 1 : 0;  // the other connection commits as soon as it sees the wait
  };
  auto stamper = open_shard_connection(set.path(1));
  ASSERT_TRUE(stamper) << stamper.error().diagnostic();
  // This handler takes the place of the connection's busy handling, so the flag is set the first
  // time the lock is met.
  ASSERT_EQ(sqlite3_busy_handler(stamper->handle(), busy, &waiting), SQLITE_OK);
  // The result starts as a failure so that a stamping which never ran cannot pass.
  Result<void> stamped = fail(ErrorKind::Internal, "not run");
  std::thread stamper_thread([&] {
    stamped = stamp_shard_migration(*stamper, set.path(1), 1, kSource, kTarget, set.layout(), kMigration, std::nullopt);
  });
  EXPECT_TRUE(platform::poll_until([&] { return waiting.load(); }, 60s)) << "the stamping never met the write lock";
  // The other connection makes the same change, stamps the target and commits, which releases the
  // lock.
  testing::exec_test_sql(other, kMigration);
  testing::exec_test_sql(other, "PRAGMA user_version = 5");
  testing::exec_test_sql(other, "COMMIT");
  stamper_thread.join();
  // Success shows that the locked re-check found the target. Running kMigration again would have
  // failed on the orders table the other connection created.
  ASSERT_TRUE(stamped) << stamped.error().diagnostic();
  EXPECT_EQ(set.user_version(1), 5);
}

TEST(ShardMigrationStamp, MissingShardFile) {
  TestShardSet set(2, kSource);
  std::filesystem::remove(set.path(1));
  // The shard file was removed just above, so the apply must fail.
  auto applied = apply_shard_migration(step_for(set, 1), std::nullopt);
  ASSERT_FALSE(applied);
  // The failed apply did not create the file.
  EXPECT_FALSE(std::filesystem::exists(set.path(1)));
}

}  // namespace
}  // namespace velkoro::storage
