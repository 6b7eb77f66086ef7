// Migrate on real data directories: the real migration and the statements that then use its
// tables, and, with the schema work replaced by one the test holds, what the closed gate does to
// everything else while a migration runs or waits.
#include "embedded/migrate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>

#include <sqlite3.h>

#include "embedded/checkpoint.h"
#include "embedded/execute.h"
#include "embedded/operation_test_fixture.h"
#include "embedded/query.h"
#include "embedded/status.h"
#include "storage/coordination/root_coordination.h"
#include "storage/migration/migration_fault.h"

namespace velkoro::embedded {
namespace {

using storage::SchemaGateState;
using testing::eventually;
using testing::expect_error;
using testing::get_within;
using testing::holdings;
using testing::Holdings;
using testing::kEndlessSelect;

// What every other SQL operation gets while the gate is MigrationInProgress; a second migrate gets
// a different text, "already in progress".
constexpr const char* kInProgress = "an application-schema migration is in progress";

class MigrateTest : public testing::OperationTest {
 protected:
  SchemaGateState gate_state() { return engine().storage_root->coordination->gate->state(); }

  // A successful migration's expected result, ascending: all_shards(3) is {0, 1, 2}.
  static std::vector<ShardId> all_shards(ShardId n) {
    std::vector<ShardId> shards;
    for (ShardId s = 0; s < n; ++s) shards.push_back(s);
    return shards;
  }

  // A session keyed to the shard runs the count on that shard alone; -1 after a failed read makes
  // the caller's comparison fail as well.
  std::int64_t count_on_shard(ShardId shard, const std::string& table) {
    EmbeddedSession reader = session_keyed(key_for_shard(shard));
    auto read = run_query(reader, "SELECT count(*) FROM " + table, {}, core::new_request_options());
    EXPECT_TRUE(read) << read.error().diagnostic();
    if (!read) return -1;
    return read->result.rows.at(0).at(0).as_int64();
  }
};

// Schema work that waits until the test lets it go, reporting when it has started.
struct HeldWork {
  // `started` tells the test the work has begun; the work then blocks on `release`, keeping the
  // gate closed until the test counts it down.
  std::latch started{1};
  std::latch release{1};
  // -1 until the work runs; then the number of idle connections summed over all pools at its
  // start, which the job's drain should make 0.
  std::atomic<int> idle_seen{-1};

  MigrationWork work(const Engine& engine) {
    // Captures this and the engine by reference, so both must outlive the migration thread; each
    // test waits for the migration before they go out of scope.
    return [this, &engine](const storage::StorageRoot& root, std::string_view, storage::SchemaMigrationHold&,
                           const core::SharedControl&) -> Result<std::vector<ShardId>> {
      int idle = 0;
      // Counted before started.count_down(), so the value is set once started.wait() returns in
      // the test.
      for (ShardId s = 0; s < engine.shard_pools.size(); ++s) idle += testing::idle_connections(engine, s);
      idle_seen = idle;
      started.count_down();
      release.wait();
      std::vector<ShardId> shards;
      // Returns every shard from the routing's shard count, as the real work does.
      for (ShardId s = 0; s < root.catalog->routing.shard_count; ++s) shards.push_back(s);
      return shards;
    };
  }
};

TEST_F(MigrateTest, MigrationReturnsEveryShardAndItsTableTakesRowsOnTheKeysShard) {
  open(3);
  // Keyed to shard 1, so the statements below run there.
  EmbeddedSession session = session_keyed(key_for_shard(1));
  auto migrated = migrate_schema(session, "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE)",
                                 core::new_request_options());
  ASSERT_TRUE(migrated) << migrated.error().diagnostic();
  EXPECT_EQ(*migrated, all_shards(3));
  EXPECT_EQ(gate_state(), SchemaGateState::Open);

  auto inserted = execute_statement(session, "INSERT INTO items (id, name) VALUES (?1, ?2), (?3, ?4)",
                                    {SqlValue::int64(1), SqlValue::text("a"), SqlValue::int64(2), SqlValue::text("b")},
                                    core::new_request_options());
  ASSERT_TRUE(inserted) << inserted.error().diagnostic();
  EXPECT_EQ(inserted->shard, 1);
  EXPECT_EQ(inserted->rows_affected, 2u);
  // Counts 0, 2 and 0 show the table exists on every shard while both rows went to the key's shard
  // 1.
  EXPECT_EQ(count_on_shard(0, "items"), 0);
  EXPECT_EQ(count_on_shard(1, "items"), 2);
  EXPECT_EQ(count_on_shard(2, "items"), 0);

  // A write on the query road is refused before it runs.
  expect_error(run_query(session, "DELETE FROM items", {}, core::new_request_options()), ErrorKind::InvalidQuery,
               "query statements must be read-only");
  // The count is unchanged, so the DELETE never ran.
  EXPECT_EQ(count_on_shard(1, "items"), 2);

  // A UNIQUE violation leaves the session and its connection usable.
  expect_error(execute_statement(session, "INSERT INTO items (id, name) VALUES (3, 'a')", {},
                                 core::new_request_options()),
               ErrorKind::UniqueViolation, "UNIQUE constraint failed: items.name");
  // The same session updates right after the UNIQUE failure.
  auto updated = execute_statement(session, "UPDATE items SET name = 'c' WHERE id = 2", {}, core::new_request_options());
  ASSERT_TRUE(updated) << updated.error().diagnostic();
  EXPECT_EQ(updated->rows_affected, 1u);
  // Matching no row is still success, with zero rows affected.
  auto none = execute_statement(session, "UPDATE items SET name = 'd' WHERE id = 99", {}, core::new_request_options());
  ASSERT_TRUE(none) << none.error().diagnostic();
  EXPECT_EQ(none->rows_affected, 0u);

  // Migrating the same SQL again finds it committed and still returns every shard.
  auto again = migrate_schema(session, "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE)",
                              core::new_request_options());
  // Repeating committed SQL is not an error; the result is again every shard.
  ASSERT_TRUE(again) << again.error().diagnostic();
  EXPECT_EQ(*again, all_shards(3));
}

TEST_F(MigrateTest, WhileAMigrationRunsEverythingElseIsBusyAtOnce) {
  open(2);
  EmbeddedSession migrating = session_keyed("a");
  EmbeddedSession other = session_keyed("b");
  // An idle connection exists before the migration; the job closes it first.
  ASSERT_TRUE(run_query(other, "SELECT 1", {}, core::new_request_options()));
  // Its work blocks, so the gate stays MigrationInProgress until the release below.
  HeldWork held;
  auto migration = in_thread(
      [&] { return migrate_schema_with(migrating, "CREATE TABLE t (x)", core::new_request_options(), held.work(engine())); });
  // Once the work has started, the drain has run and the gate is closed.
  held.started.wait();
  // The drain closed the idle connection that the query above left in the pool.
  EXPECT_EQ(held.idle_seen.load(), 0);
  EXPECT_EQ(gate_state(), SchemaGateState::MigrationInProgress);

  expect_error(execute_statement(other, "SELECT 1", {}, core::new_request_options()), ErrorKind::Busy, kInProgress);
  expect_error(run_query(other, "SELECT 1", {}, core::new_request_options()), ErrorKind::Busy, kInProgress);
  expect_error(checkpoint_database(database(), core::new_request_options()), ErrorKind::Busy, kInProgress);
  expect_error(read_session_status(other), ErrorKind::Busy, kInProgress);
  expect_error(migrate_schema(other, "CREATE TABLE u (x)", core::new_request_options()), ErrorKind::Busy,
               "an application-schema migration is already in progress");

  // Lets the work return so the job can end the migration and reopen the gate.
  held.release.count_down();
  auto migrated = get_within(migration, "the migration");
  ASSERT_TRUE(migrated) << migrated.error().diagnostic();
  EXPECT_EQ(*migrated, all_shards(2));
  EXPECT_EQ(gate_state(), SchemaGateState::Open);
  // After the gate reopens, the other session works again.
  EXPECT_TRUE(run_query(other, "SELECT 1", {}, core::new_request_options()));
}

TEST_F(MigrateTest, CancelWhileWaitingForRunningOperationsReopensTheGate) {
  open(2);
  EmbeddedSession reader = session_keyed("a");
  EmbeddedSession migrating = session_keyed("b");
  EmbeddedSession third = session_keyed("c");
  const Holdings idle = holdings(engine());
  core::SharedToken read_token = core::new_cancellation_token();
  auto read = in_thread([&] { return run_query(reader, kEndlessSelect, {}, testing::options_with(read_token)); });
  // The endless read holds a worker permit, so it is a running schema-bound operation the
  // migration must wait for.
  ASSERT_TRUE(eventually([&] { return holdings(engine()).worker_permits == idle.worker_permits - 1; }));

  std::atomic<bool> work_ran{false};
  // Records whether it ran; the cancellation comes while the migration still waits for the read,
  // so it must not.
  MigrationWork never = [&](const storage::StorageRoot&, std::string_view, storage::SchemaMigrationHold&,
                            const core::SharedControl&) -> Result<std::vector<ShardId>> {
    work_ran = true;
    return std::vector<ShardId>{};
  };
  core::SharedToken migrate_token = core::new_cancellation_token();
  auto migration = in_thread([&] {
    return migrate_schema_with(migrating, "CREATE TABLE t (x)", testing::options_with(migrate_token), never);
  });
  // The gate is already closed although the migration is still waiting, so new work is Busy.
  ASSERT_TRUE(eventually([&] { return gate_state() == SchemaGateState::MigrationInProgress; }));
  expect_error(execute_statement(third, "SELECT 1", {}, core::new_request_options()), ErrorKind::Busy, kInProgress);

  migrate_token->cancel();
  expect_error(get_within(migration, "the migration"), ErrorKind::Cancelled,
               "the request was cancelled before the operation completed; no schema migration is journaled and "
               "the database is unchanged");
  EXPECT_FALSE(work_ran);
  // The released hold put the gate back to Open, the state it remembered.
  EXPECT_EQ(gate_state(), SchemaGateState::Open);
  // The running read was not touched.
  EXPECT_EQ(read.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  // The read is cancelled separately so every holding can be checked against the idle snapshot.
  read_token->cancel();
  expect_error(get_within(read, "the read"), ErrorKind::Cancelled,
               "the request was cancelled before the operation completed");
  EXPECT_EQ(holdings(engine()), idle);
}

TEST_F(MigrateTest, ForeignOrClosedSessionLeavesTheGateOpen) {
  open(2);
  testing::TempDir other_dir;
  EmbeddedDatabase other = testing::open_ok(other_dir.path().string(), 2);
  EmbeddedSession foreign = open_session(other);
  // This database's engine paired with a session from the other one, so the engine ids differ.
  EmbeddedSession mixed{.path = foreign.path, .engine = database().engine, .runtime_mode = foreign.runtime_mode,
                        .native_documents = false, .session = foreign.session};
  expect_error(migrate_schema(mixed, "CREATE TABLE t (x)", core::new_request_options()), ErrorKind::FailedPrecondition,
               "the session belongs to a different engine");
  // The engine check comes before the gate, so it was never closed.
  EXPECT_EQ(gate_state(), SchemaGateState::Open);

  EmbeddedSession closed = session_keyed("k");
  close_session(closed);
  expect_error(migrate_schema(closed, "CREATE TABLE t (x)", core::new_request_options()), ErrorKind::FailedPrecondition,
               "the session is closed");
  // Fails with FailedPrecondition, which gets no outcome suffix, and the gate is Open afterwards.
  EXPECT_EQ(gate_state(), SchemaGateState::Open);
  testing::close_ok(other);
}

TEST_F(MigrateTest, FailedMigrationStillClosedTheIdleConnectionsAndPutsTheGateBack) {
  open(2);
  EmbeddedSession session = session_keyed("k");
  // Leaves an idle pooled connection for the job to drain.
  ASSERT_TRUE(run_query(session, "SELECT 1", {}, core::new_request_options()));
  // Rejected by the real work, after the drain has already run.
  expect_error(migrate_schema(session, "", core::new_request_options()), ErrorKind::InvalidArgument,
               "schema migration SQL cannot be empty");
  // Zero idle connections on both shards: the drain happened even though the work failed.
  EXPECT_EQ(testing::idle_connections(engine(), 0) + testing::idle_connections(engine(), 1), 0u);
  EXPECT_EQ(gate_state(), SchemaGateState::Open);
  const Holdings after = holdings(engine());
  // No lifecycle lease or schema admission is left after the failure.
  EXPECT_EQ(after.leases, 0u);
  EXPECT_EQ(after.schema_admissions, 0u);
}

// Turns the migration's fault seams off again when a test ends, whatever happened.
struct MigrationFaults {
  // Clears both fault seams even when an assertion ends the test early, so later tests run without
  // faults.
  ~MigrationFaults() {
    storage::set_migration_fault(storage::MigrationFault{});
    storage::set_migration_read_fault(storage::MigrationReadFault{});
  }
};

// A migrate cancelled while it reads shard metadata through a PRAGMA function: the caller learns
// of the cancellation and that nothing was journaled; the database stays sound and usable.
TEST_F(MigrateTest, CancelledWhileReadingShardMetadataLeavesTheDatabaseSound) {
  open(2);
  MigrationFaults faults;
  EmbeddedSession session = session_keyed(key_for_shard(0));
  constexpr const char* kSql = "CREATE TABLE items (id INTEGER PRIMARY KEY)";
  // The read fault fails the migration as Cancelled before any journal entry, hence the unchanged
  // suffix.
  storage::set_migration_read_fault(storage::MigrationReadFault{.point = storage::MigrationReadPoint::MetadataColumns});
  expect_error(migrate_schema(session, kSql, core::new_request_options()), ErrorKind::Cancelled,
               "the request was cancelled before the operation completed; no schema migration is journaled and "
               "the database is unchanged");
  EXPECT_EQ(gate_state(), SchemaGateState::Open);
  EXPECT_TRUE(run_query(session, "SELECT 1", {}, core::new_request_options()));
  // Nothing was left behind, so the same SQL now migrates every shard.
  auto migrated = migrate_schema(session, kSql, core::new_request_options());
  ASSERT_TRUE(migrated) << migrated.error().diagnostic();
  EXPECT_EQ(*migrated, all_shards(2));
}

// A migrate that fails as cancelled after its journal entry says that the migration is journaled
// and resumes; the same migrate then finishes it.
TEST_F(MigrateTest, CancelledAfterTheJournalEntrySaysTheMigrationResumes) {
  open(2);
  MigrationFaults faults;
  EmbeddedSession session = session_keyed(key_for_shard(0));
  constexpr const char* kSql = "CREATE TABLE items (id INTEGER PRIMARY KEY)";
  // A Cancelled fault while applying on shard 1, after the journal entry: the gate remembers
  // ResumeRequired and the suffix says so.
  storage::set_migration_fault(storage::MigrationFault{storage::MigrationFaultPoint::ShardApply, 1, ErrorKind::Cancelled});
  expect_error(migrate_schema(session, kSql, core::new_request_options()), ErrorKind::Cancelled,
               "schema migration apply failed on shard 1; a schema migration is journaled and resumes when migrate "
               "is called again with its SQL or the database is reopened");
  EXPECT_EQ(gate_state(), SchemaGateState::ResumeRequired);
  // With the fault cleared, repeating the same SQL finishes the journaled migration and reopens
  // the gate.
  storage::set_migration_fault(storage::MigrationFault{});
  auto migrated = migrate_schema(session, kSql, core::new_request_options());
  ASSERT_TRUE(migrated) << migrated.error().diagnostic();
  EXPECT_EQ(gate_state(), SchemaGateState::Open);
}

// A corruption that the migration found and recorded while its request was being cancelled is
// what the caller gets, not the cancellation.
TEST_F(MigrateTest, CorruptionRecordedWhileCancelledIsReportedAsItself) {
  open(2);
  MigrationFaults faults;
  EmbeddedSession session = session_keyed(key_for_shard(0));
  // A SQLITE_CORRUPT code at the metadata read turns the failure into DataCorruption instead of a
  // cancellation.
  storage::set_migration_read_fault(storage::MigrationReadFault{.point = storage::MigrationReadPoint::MetadataColumns,
                                                                .code = SQLITE_CORRUPT,
                                                                .message = "database disk image is malformed"});
  expect_error(migrate_schema(session, "CREATE TABLE items (id INTEGER PRIMARY KEY)", core::new_request_options()),
               ErrorKind::DataCorruption, "schema migration preflight failed on shard 0");
  // DataCorruption is neither Cancelled nor DeadlineExceeded, so no outcome suffix is added, and
  // the gate stays IntegrityFailed instead of reopening.
  EXPECT_EQ(gate_state(), SchemaGateState::IntegrityFailed);
}

}  // namespace
}  // namespace velkoro::embedded
