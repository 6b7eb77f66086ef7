#include "storage/migration/migration_entry.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "storage/coordination/lock_files.h"
#include "storage/migration/migration_database_fixture_test.h"
#include "storage/migration/migration_driver.h"
#include "storage/migration/migration_fault.h"
#include "storage/migration/schema_gate.h"

namespace velkoro::storage {
namespace {

using testing::kMigrationShards;
using testing::MigrationDatabase;

constexpr const char* kAppSchema = "CREATE TABLE accounts(id INTEGER PRIMARY KEY, name TEXT NOT NULL)";
constexpr const char* kMigration = "CREATE TABLE orders(id INTEGER PRIMARY KEY, account INTEGER NOT NULL)";
const std::vector<ShardId> kAllShards{0, 1, 2, 3};

// Turns the driver's fault seams off again when a test ends, whatever happened.
struct FaultScope {
  explicit FaultScope(const MigrationFault& fault) { set_migration_fault(fault); }
  explicit FaultScope(MigrationReadFault fault) { set_migration_read_fault(std::move(fault)); }
  ~FaultScope() {
    set_migration_fault(MigrationFault{});
    set_migration_read_fault(MigrationReadFault{});
  }
};

std::vector<std::int64_t> generations(MigrationDatabase& db) {
  std::vector<std::int64_t> out;
  for (ShardId s = 0; s < kMigrationShards; ++s) out.push_back(db.query(s, "PRAGMA user_version"));
  return out;
}

std::uint64_t live_generation(const StorageRoot& root) { return core::current_schema_generation(root.catalog->catalog); }

void expect_completed(MigrationDatabase& db) {
  EXPECT_EQ(generations(db), (std::vector<std::int64_t>{1, 1, 1, 1}));
  for (ShardId s = 0; s < kMigrationShards; ++s) {
    EXPECT_EQ(db.query(s, "SELECT count(*) FROM sqlite_schema WHERE name = 'orders'"), 1) << "shard " << s;
  }
  ValidatedManifest manifest = db.manifest_state();
  EXPECT_FALSE(manifest.active_schema_migration.has_value());
  ASSERT_TRUE(manifest.integrity.has_value());
  EXPECT_EQ(manifest.integrity->database_state, DatabaseState::Ready);
  EXPECT_EQ(manifest.integrity->committed_schema_digest, testing::test_fingerprint(db.shard(0), 1));
  EXPECT_FALSE(manifest.integrity->target_schema_digest.has_value());
  EXPECT_EQ(db.manifest_int("SELECT schema_generation FROM velkoro_schema_catalog"), 1);
  EXPECT_EQ(live_generation(db.root()), 1u);
  EXPECT_EQ(db.root().coordination->gate->state(), SchemaGateState::Open);
  auto trusted = load_trusted_fingerprint(*db.root().coordination);
  ASSERT_TRUE(trusted);
  EXPECT_EQ(*trusted, testing::test_fingerprint(db.shard(0), 1));
}

TEST(MigrationEntry, NewMigrationIsAppliedAndThenOnlyVerified) {
  MigrationDatabase db(kAppSchema);
  for (bool with_control : {false, true}) {
    SCOPED_TRACE(with_control);
    core::SharedControl control = with_control ? core::RequestControl::create(std::nullopt) : nullptr;
    if (!with_control) {
      auto migrated = db.migrate(kMigration, control);
      ASSERT_TRUE(migrated) << migrated.error().diagnostic();
      EXPECT_EQ(*migrated, kAllShards);
      expect_completed(db);
      continue;
    }
    // The same SQL again takes the verify road: nothing is written anywhere.
    const std::vector<std::string> before = db.picture();
    auto again = db.migrate(kMigration, control);
    ASSERT_TRUE(again) << again.error().diagnostic();
    EXPECT_EQ(*again, kAllShards);
    EXPECT_TRUE(db.picture() == before);
    expect_completed(db);
  }
  // A different text is a different migration (a trailing space is enough).
  auto other = db.migrate(std::string(kMigration) + " ");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().diagnostic(), "schema migration preflight failed on shard 0");
  EXPECT_EQ(other.error().kind(), ErrorKind::InvalidQuery);  // the table exists already
}

TEST(MigrationEntry, PreflightFailureChangesNothing) {
  struct Case {
    const char* name;
    const char* tamper_last_shard;
    const char* sql;
    ErrorKind kind;
    ShardId shard;
  };
  const Case cases[] = {
      {"fails on the last shard only", "INSERT INTO accounts VALUES (1, 'a'), (2, 'a')",
       "CREATE UNIQUE INDEX accounts_name ON accounts(name)", ErrorKind::UniqueViolation, 3},
      {"reserved namespace", "", "CREATE TABLE VELKORO_X(a)", ErrorKind::PermissionDenied, 0},
      {"deferred foreign-key violation", "",
       "CREATE TABLE p(id INTEGER PRIMARY KEY);"
       "CREATE TABLE c(p INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED);"
       "INSERT INTO c VALUES (5)",
       ErrorKind::ForeignKeyViolation, 0},
      {"statement that ends the transaction", "", "CREATE TABLE t(a); COMMIT", ErrorKind::PermissionDenied, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MigrationDatabase db(kAppSchema);
    if (*c.tamper_last_shard) db.exec(3, c.tamper_last_shard);
    const std::vector<std::string> before = db.picture();
    auto migrated = db.migrate(c.sql);
    ASSERT_FALSE(migrated);
    EXPECT_EQ(migrated.error().kind(), c.kind);
    EXPECT_EQ(migrated.error().diagnostic(), strformat("schema migration preflight failed on shard {}", c.shard));
    EXPECT_TRUE(db.picture() == before);
    EXPECT_EQ(db.root().coordination->gate->state(), SchemaGateState::Open);
    EXPECT_FALSE(db.root().coordination->lease->exclusive());
  }
}

// Shards 0 and 1 are applied and recorded, shard 2 fails: the journal names shard 2, the gate
// waits for the migration to be resumed, and either way of resuming finishes it.
TEST(MigrationEntry, FailureOnShardTwoIsResumed) {
  for (bool resume_at_open : {false, true}) {
    SCOPED_TRACE(resume_at_open ? "resumed as an open would" : "resumed by migrate");
    MigrationDatabase db(kAppSchema);
    {
      FaultScope fault(MigrationFault{MigrationFaultPoint::ShardApply, 2, ErrorKind::StorageUnavailable});
      auto migrated = db.migrate(kMigration);
      ASSERT_FALSE(migrated);
      EXPECT_EQ(migrated.error().kind(), ErrorKind::StorageUnavailable);
      EXPECT_EQ(migrated.error().diagnostic(), "schema migration apply failed on shard 2");
    }
    EXPECT_EQ(generations(db), (std::vector<std::int64_t>{1, 1, 0, 0}));
    ValidatedManifest manifest = db.manifest_state();
    ASSERT_TRUE(manifest.active_schema_migration.has_value());
    EXPECT_EQ(manifest.active_schema_migration->next_shard, 2);
    EXPECT_EQ(manifest.integrity->database_state, DatabaseState::Migrating);
    EXPECT_EQ(db.root().coordination->gate->state(), SchemaGateState::ResumeRequired);
    auto admitted = admit_schema_operation(db.root());
    ASSERT_FALSE(admitted);
    EXPECT_EQ(admitted.error().kind(), ErrorKind::FailedPrecondition);
    EXPECT_EQ(admitted.error().diagnostic(), "a partial application-schema migration must be resumed");
    // Another migration is refused while this one is pending.
    auto different = db.migrate("CREATE TABLE other(x)");
    ASSERT_FALSE(different);
    EXPECT_EQ(different.error().diagnostic(), "a different schema migration is already active");
    EXPECT_EQ(db.root().coordination->gate->state(), SchemaGateState::ResumeRequired);

    if (!resume_at_open) {
      auto resumed = db.migrate(kMigration, core::RequestControl::create(std::nullopt));
      ASSERT_TRUE(resumed) << resumed.error().diagnostic();
      expect_completed(db);
      continue;
    }
    // What the open job does: under the gate and lease, the active row driven without a control.
    auto hold = enter_schema_migration(db.root());
    ASSERT_TRUE(hold);
    platform::Connection connection = testing::open_test_manifest(db.manifest_path().string());
    SchemaMigrationRun run{db.data_directory(), &connection, kMigrationShards, 0, db.layout(),
                           db.root().coordination, *manifest.active_schema_migration};
    auto resumed = resume_schema_migration(run);
    ASSERT_TRUE(resumed) << resumed.error().diagnostic();
    ASSERT_TRUE(reopen_schema_gate(std::move(hold->guard)));
    expect_completed(db);
  }
}

// A crash after shard 2 committed and before the journal recorded it: the next run finds shard 2
// at the target and does not apply it again (the SQL would fail on the existing table).
TEST(MigrationEntry, CrashBetweenShardCommitAndJournalCommit) {
  MigrationDatabase db(kAppSchema);
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    set_migration_fault(MigrationFault{MigrationFaultPoint::AfterShardCommit, 2, ErrorKind::Internal, true});
    (void)db.migrate(kMigration);
    _exit(3);  // the seam was not reached
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child was not killed at the seam, status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGKILL);

  EXPECT_EQ(generations(db), (std::vector<std::int64_t>{1, 1, 1, 0}));
  ValidatedManifest manifest = db.manifest_state();
  ASSERT_TRUE(manifest.active_schema_migration.has_value());
  EXPECT_EQ(manifest.active_schema_migration->next_shard, 2);

  auto resumed = db.migrate(kMigration);
  ASSERT_TRUE(resumed) << resumed.error().diagnostic();
  expect_completed(db);
}

TEST(MigrationEntry, ShardAlteredBehindTheSystemsBack) {
  MigrationDatabase db(kAppSchema);
  db.exec(1, "CREATE INDEX sneaky ON accounts(name)");
  auto migrated = db.migrate(kMigration);
  ASSERT_FALSE(migrated);
  EXPECT_EQ(migrated.error().kind(), ErrorKind::DataCorruption);
  EXPECT_EQ(migrated.error().diagnostic(), "schema migration preflight failed on shard 1");
  EXPECT_EQ(db.root().coordination->gate->state(), SchemaGateState::IntegrityFailed);
  EXPECT_EQ(db.manifest_state().integrity->database_state, DatabaseState::Degraded);
}

// Another holder of the directory's shared lease makes migrate fail at once, before the
// manifest is touched: a second process, and (the same lock semantics) a second lease opened in
// this process.
TEST(MigrationEntry, SecondHolderOfTheDirectoryIsBusy) {
  MigrationDatabase db(kAppSchema);
  const std::vector<std::string> before = db.picture();
  auto expect_busy = [&] {
    auto migrated = db.migrate(kMigration);
    ASSERT_FALSE(migrated);
    EXPECT_EQ(migrated.error().kind(), ErrorKind::Busy);
    EXPECT_EQ(migrated.error().diagnostic(), "another Velkoro process has this data directory open");
    EXPECT_TRUE(db.picture() == before);
    EXPECT_EQ(db.root().coordination->gate->state(), SchemaGateState::Open);
  };
  {
    int ready[2];
    int release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      close(ready[0]);
      close(release[1]);
      auto lease = acquire_process_lease(db.data_directory());
      const char answer = lease ? 'y' : 'n';
      if (write(ready[1], &answer, 1) != 1) _exit(2);
      char ignored;
      (void)read(release[0], &ignored, 1);  // returns when the parent closes its end
      _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    char answer = 0;
    ASSERT_EQ(read(ready[0], &answer, 1), 1);
    ASSERT_EQ(answer, 'y');
    expect_busy();
    close(release[1]);
    close(ready[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
  }
  auto other = acquire_process_lease(db.data_directory());
  ASSERT_TRUE(other) << other.error().diagnostic();
  expect_busy();
}

TEST(MigrationEntry, CancelledOnEntry) {
  MigrationDatabase db(kAppSchema);
  core::SharedControl control = core::RequestControl::create(std::nullopt);
  control->fire_interrupt(core::InterruptReason::Cancelled);
  auto migrated = db.migrate("", control);  // not even the SQL is looked at
  ASSERT_FALSE(migrated);
  EXPECT_EQ(migrated.error().kind(), ErrorKind::Cancelled);
  EXPECT_FALSE(db.root().coordination->lease->exclusive());
  EXPECT_EQ(db.root().coordination->gate->state(), SchemaGateState::Open);
  auto empty = db.migrate("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), ErrorKind::InvalidArgument);
}

// Publishing fails after the finalization committed: the call fails although the migration is
// complete in the manifest; the same migrate again takes the verify road and publishes.
TEST(MigrationEntry, PublicationFailureAfterFinalization) {
  MigrationDatabase db(kAppSchema);
  {
    FaultScope fault(MigrationFault{MigrationFaultPoint::Publication, 0, ErrorKind::Internal});
    auto migrated = db.migrate(kMigration);
    ASSERT_FALSE(migrated);
    EXPECT_EQ(migrated.error().kind(), ErrorKind::Internal);
    EXPECT_EQ(migrated.error().diagnostic(), "injected migration failure");
  }
  EXPECT_FALSE(db.manifest_state().active_schema_migration.has_value());
  EXPECT_EQ(live_generation(db.root()), 0u);
  auto verified = db.migrate(kMigration);
  ASSERT_TRUE(verified) << verified.error().diagnostic();
  expect_completed(db);
}

TEST(MigrationEntry, CancelledBetweenShards) {
  MigrationDatabase db(kAppSchema);
  core::SharedControl control = core::RequestControl::create(std::nullopt);
  {
    // The fault seam stands in for the moment: shard 1 fails as if the request had been cancelled
    // while it ran.
    FaultScope fault(MigrationFault{MigrationFaultPoint::ShardApply, 1, ErrorKind::Cancelled});
    auto migrated = db.migrate(kMigration, control);
    ASSERT_FALSE(migrated);
    EXPECT_EQ(migrated.error().kind(), ErrorKind::Cancelled);
    EXPECT_EQ(migrated.error().diagnostic(), "schema migration apply failed on shard 1");
  }
  EXPECT_EQ(db.manifest_state().active_schema_migration->next_shard, 1);
  auto resumed = db.migrate(kMigration, control);
  ASSERT_TRUE(resumed) << resumed.error().diagnostic();
  expect_completed(db);
}

// How an interrupted read through a table-valued PRAGMA function can fail.
struct InterruptedRead {
  const char* name;
  int code;
  const char* message;
  bool cancel;  // the request's control records the cancellation before the read fails
};
const InterruptedRead kInterruptedReads[] = {
    {"SQLite's report of an interruption while the function's table is set up", SQLITE_ERROR, "interrupted", true},
    {"an unexpected code while the request is cancelled", SQLITE_ERROR, "vtable constructor failed: pragma_table_xinfo",
     true},
    {"the interruption reported before the control records it", SQLITE_ERROR, "interrupted", false},
};
const std::pair<MigrationReadPoint, const char*> kPragmaReads[] = {
    {MigrationReadPoint::MetadataColumns, "shard metadata columns"},
    {MigrationReadPoint::MetadataFlags, "shard metadata flags"},
    {MigrationReadPoint::ManifestForeignKeys, "manifest foreign keys"},
};

// Runs a migration once for each `stride`-th read at `point` (next_sql gives its SQL), the run
// failing that read as `form` says, until a run meets no such read; `after` checks each failed
// run. Returns the number of reads at the point.
unsigned fail_each_read(MigrationDatabase& db, MigrationReadPoint point, const InterruptedRead& form, unsigned stride,
                        const std::function<std::string()>& next_sql,
                        const std::function<void(const std::string& sql)>& after) {
  for (unsigned skip = 0;; skip += stride) {
    SCOPED_TRACE(strformat("read {}", skip));
    const std::string sql = next_sql();
    Result<std::vector<ShardId>> migrated = [&] {
      FaultScope fault(MigrationReadFault{point, skip, form.code, form.message, form.cancel});
      return db.migrate(sql, core::RequestControl::create(std::nullopt));
    }();
    if (migrated) return skip;
    EXPECT_EQ(migrated.error().kind(), ErrorKind::Cancelled) << migrated.error().diagnostic();
    EXPECT_NE(db.root().coordination->gate->state(), SchemaGateState::IntegrityFailed);
    EXPECT_NE(db.manifest_state().integrity->database_state, DatabaseState::Degraded);
    after(sql);
    if (::testing::Test::HasFailure()) return skip;
  }
}

// The reads through table-valued PRAGMA functions that a migration makes inside its steps, on
// every road and in every phase, fail once each the way an interrupted read fails (every third
// read of a new migration in SQLite's own form, every eighth in the others; every read of the
// verify roads). The migration reports the interruption and never marks the
// sound database degraded; the same migrate without an interruption then finishes it (resumed
// when it was journaled, run anew when not).
TEST(MigrationEntry, InterruptedPragmaReadsNeverMarkTheDatabaseDegraded) {
  MigrationDatabase db(kAppSchema);
  int migrations = 0;
  // Each migration replaces the previous one's table, so the schema stays small.
  auto new_sql = [&] {
    ++migrations;
    return strformat("DROP TABLE IF EXISTS t{}; CREATE TABLE t{}(x)", migrations - 1, migrations);
  };
  auto sql_of = [](int migration) {
    return strformat("DROP TABLE IF EXISTS t{}; CREATE TABLE t{}(x)", migration - 1, migration);
  };
  auto finish = [&](const std::string& sql) {
    auto again = db.migrate(sql, core::RequestControl::create(std::nullopt));
    ASSERT_TRUE(again) << again.error().diagnostic();
    EXPECT_EQ(db.root().coordination->gate->state(), SchemaGateState::Open);
  };
  for (const auto& [point, point_name] : kPragmaReads) {
    for (const InterruptedRead& form : kInterruptedReads) {
      SCOPED_TRACE(strformat("{}: {}", point_name, form.name));
      const unsigned stride = &form == &kInterruptedReads[0] ? 3 : 8;
      EXPECT_GT(fail_each_read(db, point, form, stride, new_sql, finish), 0u) << "the new road made no such read";
      // The verify road of the latest migration (the loaded generation is its target) and of the
      // first one (the loaded generation is past it, so every shard is verified on its own).
      for (int committed : {migrations, 1}) {
        const std::string sql = sql_of(committed);
        EXPECT_GT(fail_each_read(db, point, form, 1, [&] { return sql; }, [](const std::string&) {}), 0u)
            << "the verify road of migration " << committed << " made no such read";
      }
    }
  }
}

// A request whose time runs out while the manifest's foreign-key read fails with SQLite's generic
// code (which a read of stored state reports as DataCorruption), with nothing consulting the
// clock before that read's step has ended: the step keeps the failure, and only the entry's own
// look at the control finds the timeout. The migrate reports the timeout, and the sound database
// is not marked degraded: its gate stays open, its manifest stays Ready, and the same migrate then
// runs to its end.
TEST(MigrationEntry, AReadThatFailedAsItsRequestTimedOutIsTheTimeout) {
  using namespace std::chrono_literals;
  MigrationDatabase db(kAppSchema);
  std::optional<Result<std::vector<ShardId>>> migrated;
  // The deadline must pass inside the read, not before the migration reaches it: a machine too
  // slow for the first budget gets a longer one.
  for (std::chrono::milliseconds budget = 100ms;; budget *= 2) {
    FaultScope fault(MigrationReadFault{.point = MigrationReadPoint::ManifestForeignKeys,
                                        .message = "vtable constructor failed: pragma_foreign_key_check",
                                        .cancel = false,
                                        .outlast_deadline = true});
    migrated = db.migrate(kMigration, core::RequestControl::create(platform::Clock::now() + budget));
    if (!migration_read_fault_pending()) break;
    ASSERT_LT(budget, 60s) << "no migration reached the manifest's foreign-key read in time";
  }
  ASSERT_FALSE(*migrated);
  EXPECT_EQ(migrated->error().kind(), ErrorKind::DeadlineExceeded) << migrated->error().diagnostic();
  EXPECT_EQ(migrated->error().diagnostic(), "the request deadline elapsed");
  EXPECT_EQ(db.root().coordination->gate->state(), SchemaGateState::Open);
  EXPECT_EQ(db.manifest_state().integrity->database_state, DatabaseState::Ready);
  auto again = db.migrate(kMigration, core::RequestControl::create(std::nullopt));
  ASSERT_TRUE(again) << again.error().diagnostic();
  expect_completed(db);
}

// A corruption that a read reports while the request is being cancelled is still a verdict: it
// is reported as itself and the database is marked degraded.
TEST(MigrationEntry, CorruptionFoundWhileCancelledIsStillRecorded) {
  MigrationDatabase db(kAppSchema);
  core::SharedControl control = core::RequestControl::create(std::nullopt);
  Result<std::vector<ShardId>> migrated = [&] {
    FaultScope fault(MigrationReadFault{MigrationReadPoint::MetadataColumns, 2, SQLITE_CORRUPT,
                                        "database disk image is malformed", true});
    return db.migrate(kMigration, control);
  }();
  ASSERT_FALSE(migrated);
  EXPECT_TRUE(control->is_interrupted());
  EXPECT_EQ(migrated.error().kind(), ErrorKind::DataCorruption);
  EXPECT_EQ(db.root().coordination->gate->state(), SchemaGateState::IntegrityFailed);
  EXPECT_EQ(db.manifest_state().integrity->database_state, DatabaseState::Degraded);
}

}  // namespace
}  // namespace velkoro::storage
