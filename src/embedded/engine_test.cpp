/*
 * Exercises open_database end to end: options refused before any disk access, creation of a fresh
 * directory with its manifest and shard files, coordination shared between engines of one process,
 * and shards left byte-for-byte unchanged by a clean reopen. The cross-process tests fork a child
 * that holds the startup lock or the process leases and talks to the parent through two pipes, one
 * reporting that it holds them and one whose closing lets it exit. The fault tests inject a
 * failure at one open step with set_open_fault and clear it right after the open. They then check
 * either that the next open and a live engine's sessions still work, or that corruption fails the
 * gate and, from the layout step on, leaves the manifest degraded.
 */
#include "embedded/engine.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include <sqlite3.h>

#include "embedded/close.h"
#include "embedded/engine_test_fixture.h"
#include "embedded/open_fault.h"
#include "embedded/session.h"
#include "embedded/status.h"
#include "platform/sqlite/sqlite.h"
#include "storage/coordination/lock_files.h"
#include "storage/coordination/root_coordination.h"
#include "storage/manifest/manifest_layout.h"
#include "storage/manifest/manifest_state.h"

namespace velkoro::embedded {

using core::CloseOutcome;
namespace {

using testing::expect_error;
using testing::open_ok;
using testing::options_for;
using testing::RuntimeScope;
using testing::TempDir;

// Records the Degraded state in the manifest of a directory, as a shard job would after meeting
// corruption.
void record_degraded(const std::filesystem::path& data_dir, std::uint16_t shards) {
  auto connection =
      platform::Connection::open((data_dir / "manifest.sqlite").string(), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(connection);
  // The live engine may hold the manifest, so the busy timeout makes this write wait up to 5000 ms
  // for its lock instead of failing at once.
  ASSERT_TRUE(connection->exec("PRAGMA busy_timeout = 5000"));
  Result<storage::ShardLayout> layout = storage::read_shard_layout(*connection);
  ASSERT_TRUE(layout) << layout.error().diagnostic();
  // Degradation is recorded against the layout the manifest holds now, so the layout is read
  // first.
  Result<void> recorded = storage::record_degradation(*connection, shards, *layout);
  ASSERT_TRUE(recorded) << recorded.error().diagnostic();
}

// Uses EXPECT rather than ASSERT because gtest's fatal assertions only fit functions returning
// void, and this one returns the state.
DatabaseState manifest_database_state(const std::filesystem::path& data_dir, std::uint16_t shards) {
  auto connection = platform::Connection::open((data_dir / "manifest.sqlite").string(), SQLITE_OPEN_READONLY);
  EXPECT_TRUE(connection);
  Result<storage::IntegrityMetadata> integrity = storage::load_manifest_for_integrity(*connection, shards);
  EXPECT_TRUE(integrity) << integrity.error().diagnostic();
  return integrity->database_state;
}

// One row of the option table: the inputs, and the error kind and message that both the validator
// and the full open must give.
struct OptionCase {
  const char* name;
  bool empty_path;
  std::uint16_t shards;
  std::uint64_t connections;
  RuntimeMode mode;
  bool native_documents;
  ErrorKind kind;
  const char* message;
};

TEST(OpenDatabase, OptionsAreRefusedInOrderBeforeAnythingTouchesTheDisk) {
  RuntimeScope runtime;
  TempDir dir;
  // Rows carry several bad inputs at once to show which check wins. "empty-dedicated" also asks
  // for Dedicated and native documents yet gets the path error, and "sixty-five" uses Dedicated
  // yet gets the shard error. "dedicated" also sets native documents yet gets the runtime error.
  // "too-many-connections" asks for 64 shards at 16 each, over the 512 total.
  const OptionCase cases[] = {
      {"empty", true, 4, 4, RuntimeMode::CallerManaged, false, ErrorKind::InvalidArgument,
       "the embedded data-directory path must not be empty"},
      {"empty-dedicated", true, 4, 4, RuntimeMode::Dedicated, true, ErrorKind::InvalidArgument,
       "the embedded data-directory path must not be empty"},
      {"one", false, 1, 4, RuntimeMode::CallerManaged, false, ErrorKind::InvalidArgument,
       "shard count must be between 2 and 64"},
      {"sixty-five", false, 65, 4, RuntimeMode::Dedicated, false, ErrorKind::InvalidArgument,
       "shard count must be between 2 and 64"},
      {"too-many-connections", false, 64, 16, RuntimeMode::CallerManaged, false, ErrorKind::InvalidArgument,
       "configured connection pools for 64 shards must contain between 1 and 512 total active connections"},
      {"dedicated", false, 4, 4, RuntimeMode::Dedicated, true, ErrorKind::Unsupported,
       "a dedicated embedded runtime is not implemented; use CallerManaged"},
      {"documents", false, 4, 4, RuntimeMode::CallerManaged, true, ErrorKind::Unsupported,
       "native embedded document support is not implemented in this build"},
  };
  for (const OptionCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own subdirectory so the check below can tell that this case created
    // nothing; the empty-path cases skip that check.
    const std::string path = c.empty_path ? std::string() : dir.sub(std::string(c.name) + "/db");
    EmbeddedOptions options = options_for(path, c.shards, *core::new_engine_config(c.connections, 32));
    options.runtime_mode = c.mode;
    options.native_documents = c.native_documents;
    // The validator alone and the full open must report the same first failure, so open_database
    // validates before it does anything else.
    expect_error(validate_embedded_options(options), c.kind, c.message);
    expect_error(open_database(options), c.kind, c.message);
    if (!path.empty()) {
      // Checks the case's parent directory, not only `name/db`, so even a created parent would be
      // caught.
      EXPECT_FALSE(std::filesystem::exists(dir.sub(c.name)));
    }
  }
}

TEST(OpenDatabase, EmptyDirectoryIsCreatedAndRuns) {
  RuntimeScope runtime;
  TempDir dir;
  // Two missing parent levels: the open must create the whole chain.
  const std::string path = dir.sub("nested/parents/db");
  EmbeddedDatabase database = open_ok(path);
  // The engine keeps the resolved directory while EmbeddedDatabase keeps the path as given, so the
  // comparison below needs the canonical form.
  const std::filesystem::path data_dir = std::filesystem::canonical(path);
  EXPECT_TRUE(std::filesystem::is_regular_file(data_dir / "manifest.sqlite"));
  // The default options give four shards, so files 0000 to 0003 must exist and 0004 must not.
  for (const char* shard : {"0000.sqlite", "0001.sqlite", "0002.sqlite", "0003.sqlite"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(data_dir / "shards" / shard)) << shard;
  }
  EXPECT_FALSE(std::filesystem::exists(data_dir / "shards" / "0004.sqlite"));
  EXPECT_EQ(manifest_database_state(data_dir, 4), DatabaseState::Ready);

  const Engine& engine = *database.engine;
  EXPECT_EQ(database.path, path);
  EXPECT_EQ(database_state(database), EngineState::Running);
  EXPECT_EQ(engine.shard_pools.size(), 4u);
  EXPECT_EQ(engine.blocking_pool.capacity, 16u);
  // Every permit is available again because the open job gave back the one it used when it
  // returned.
  EXPECT_EQ(engine.blocking_pool.permits->available_permits(), 16u);
  EXPECT_EQ(engine.storage_root->data_directory, data_dir);
  EXPECT_EQ(engine.storage_root->catalog->routing.shard_count, 4u);
  EXPECT_EQ(engine.storage_root->layout.layout_state, storage::ShardLayoutState::Ready);
  EXPECT_EQ(engine.lifecycle->active_operations(), 0u);
  EXPECT_FALSE(engine.shutdown_token->cancelled());
  // With no operation running, the close must be graceful and need not cancel the shutdown token.
  EXPECT_EQ(close_database(database), CloseOutcome::Graceful);
}

TEST(OpenDatabase, SecondOpenInTheProcessSharesTheCoordination) {
  RuntimeScope runtime;
  TempDir dir;
  EmbeddedDatabase first = open_ok(dir.sub("db"));
  EmbeddedDatabase second = open_ok(dir.sub("db"));
  // Ids come from the process-wide counter, so two opens in a row differ by exactly one.
  EXPECT_EQ(second.engine->engine_id, first.engine->engine_id + 1);
  // Pointer equality: both engines use the one coordination object of the directory, while the
  // catalogs are separate handles compared by content.
  EXPECT_EQ(first.engine->storage_root->coordination, second.engine->storage_root->coordination);
  // Each engine keeps its own handle of one equal catalog.
  EXPECT_TRUE(storage::catalogs_equal(*first.engine->storage_root->catalog, *second.engine->storage_root->catalog));
  // The second open reopened the shared gate: the first engine's schema-bound work is admitted.
  EXPECT_TRUE(read_session_status(open_session(first)));
  EXPECT_EQ(close_database(second), CloseOutcome::Graceful);
  // Closing the second engine must leave the coordination the first engine still uses working.
  EXPECT_TRUE(read_session_status(open_session(first)));
  EXPECT_EQ(close_database(first), CloseOutcome::Graceful);
}

TEST(OpenDatabase, ReopenAfterCloseVerifiesAndWritesNothingToTheShards) {
  RuntimeScope runtime;
  TempDir dir;
  const std::string path = dir.sub("db");
  testing::close_ok(open_ok(path));
  // Snapshot after a full open-and-close cycle; the reopen's validation and its close must only
  // read the shards.
  const auto before = testing::shard_file_bytes(path);
  ASSERT_EQ(before.size(), 4u);
  EmbeddedDatabase reopened = open_ok(path);
  EXPECT_EQ(testing::shard_file_bytes(path), before);
  testing::close_ok(reopened);
  EXPECT_EQ(testing::shard_file_bytes(path), before);
}

// Ids are per process: the first engine and the first session of a process get 1. Checked in a
// fresh process (this program run again on this one test), since other tests here open engines.
TEST(OpenDatabase, FirstEngineAndSessionOfAProcessHaveIdOne) {
  // The re-executed child takes this branch: it runs the checks where no engine or session has
  // been created yet and reports through its exit code. Sessions are numbered across the process,
  // so the second engine's session, opened first, gets 1.
  if (std::getenv("VELKORO_FRESH_PROCESS") != nullptr) {
    bool ids_ok = false;
    {
      RuntimeScope runtime;
      TempDir dir;
      EmbeddedDatabase first = open_ok(dir.sub("db"));
      EmbeddedDatabase second = open_ok(dir.sub("db"));
      ids_ok = first.engine->engine_id == 1 && second.engine->engine_id == 2 &&
               open_session(second).session->id == 1 && open_session(first).session->id == 2;
      testing::close_ok(second);
      testing::close_ok(first);
    }
    // _exit skips the normal stdio flush, so output is flushed by hand first; the exit code is 0
    // only when the ids matched and no gtest assertion failed.
    std::fflush(nullptr);
    ::_exit(ids_ok && !::testing::Test::HasFailure() ? 0 : 1);
  }
  // The parent re-executes this binary through /proc/self/exe with the variable set and a filter
  // for this one test; 127 marks a failed exec.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv("VELKORO_FRESH_PROCESS", "1", 1);
    ::execl("/proc/self/exe", "velkoro_embedded_tests",
            "--gtest_filter=OpenDatabase.FirstEngineAndSessionOfAProcessHaveIdOne", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The child must have exited normally, not by a signal, before its code is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the first engine or session of a fresh process did not get id 1";
}

TEST(OpenDatabase, RefusesAPathItCannotCreate) {
  RuntimeScope runtime;
  TempDir dir;
  // A regular file stands where the directory should be, so creating it fails, and creating a
  // directory below it fails too.
  const std::string path = dir.sub("file");
  std::ofstream(path) << "not a directory";
  expect_error(open_database(options_for(path)), ErrorKind::FailedPrecondition, "failed to create " + path);
  expect_error(open_database(options_for(path + "/db")), ErrorKind::FailedPrecondition,
               "failed to create " + path + "/db");
}

TEST(OpenDatabase, RefusesAPathWithANulByteAndCreatesNothing) {
  RuntimeScope runtime;
  TempDir dir;
  const std::string prefix = dir.sub("db");
  // The whole path must be refused; cutting it at the NUL would create `prefix`, which the check
  // below rules out.
  const std::string path = prefix + std::string(1, '\0') + "/rest";
  expect_error(open_database(options_for(path)), ErrorKind::FailedPrecondition, "failed to create " + path);
  EXPECT_FALSE(std::filesystem::exists(prefix)) << "the part before the NUL byte was created";
}

TEST(OpenDatabase, DegradedManifestIsRefusedAndFailsTheGateOfALiveEngine) {
  RuntimeScope runtime;
  TempDir dir;
  const std::string path = dir.sub("db");
  const char* kDegraded = "database is persistently degraded and requires a complete known-good restore";
  std::map<std::string, std::string> shards_before;
  {
    EmbeddedDatabase live = open_ok(path);
    shards_before = testing::shard_file_bytes(path);
    // Degrades the manifest under the live engine; the next open reads that state, refuses, and
    // fails the gate the live engine shares.
    record_degraded(live.engine->storage_root->data_directory, 4);
    expect_error(open_database(options_for(path)), ErrorKind::DataCorruption, kDegraded);
    expect_error(read_session_status(open_session(live)), ErrorKind::DataCorruption,
                 "database integrity verification failed");
    // While the live engine exists its directory's coordination, with the failed gate, survives.
    expect_error(open_database(options_for(path)), ErrorKind::DataCorruption, "database integrity verification failed");
    // The close is still graceful although the gate has failed.
    EXPECT_EQ(close_database(live), CloseOutcome::Graceful);
  }

  // Once the last engine is closed the coordination and its failed gate are gone, so this refusal
  // comes from the degraded state the manifest records.
  expect_error(open_database(options_for(path)), ErrorKind::DataCorruption, kDegraded);
  // Neither refused open nor the close changed any shard file.
  EXPECT_EQ(testing::shard_file_bytes(path), shards_before);
}

TEST(OpenDatabase, StartupLockHeldByAnotherProcessGivesBusyAfterFiveSeconds) {
  RuntimeScope runtime;
  TempDir dir;
  const std::string path = dir.sub("db");
  // The directory must exist before the child can lock it.
  std::filesystem::create_directories(path);
  int locked[2];
  int release[2];
  ASSERT_EQ(::pipe(locked), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(locked[0]);
    ::close(release[1]);
    // A zero timeout means the child takes the lock at once or reports 'n'.
    auto lock = storage::acquire_startup_lock(path, std::chrono::nanoseconds(0));
    const char ok = lock ? 'y' : 'n';
    (void)!::write(locked[1], &ok, 1);
    char ignored;
    (void)!::read(release[0], &ignored, 1);  // returns when the parent closes its end
    ::_exit(0);
  }
  ::close(locked[1]);
  ::close(release[0]);
  char ok = 'n';
  // Blocks until the child reports, so the open below starts only while the lock is held.
  ASSERT_EQ(::read(locked[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');

  const auto start = std::chrono::steady_clock::now();
  Result<EmbeddedDatabase> refused = open_database(options_for(path));
  // The elapsed time is taken before the child is released, so it measures only the wait inside
  // open_database.
  const auto waited = std::chrono::steady_clock::now() - start;
  ::close(release[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(locked[0]);

  expect_error(refused, ErrorKind::Busy, "another Velkoro process is starting or recovering this data directory");
  // The lower bound leaves 100 ms of slack below the 5 s lock timeout; the upper bound shows the
  // open gave up rather than hung.
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  EXPECT_LT(waited, std::chrono::seconds(30));
  // With the child gone the lock is free and the same directory opens normally.
  testing::close_ok(open_ok(path));
}

// Every process with the directory open holds the shared process lease. Only an open that has to
// create or recover the manifest needs it exclusively; a clean reopen does not.
TEST(OpenDatabase, AnotherProcessWithTheDirectoryOpenBlocksOnlyAnOpenThatRecovers) {
  RuntimeScope runtime;
  TempDir dir;
  // "clean" has been created and closed, so reopening it needs no recovery; "fresh" is an empty
  // directory whose manifest has yet to be created.
  const std::string clean = dir.sub("clean");
  testing::close_ok(open_ok(clean));
  const std::string fresh = dir.sub("fresh");
  std::filesystem::create_directories(fresh);
  int leased[2];
  int release[2];
  ASSERT_EQ(::pipe(leased), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(leased[0]);
    ::close(release[1]);
    // The child holds the shared process lease of both directories, as any process with them open
    // would.
    auto clean_lease = storage::acquire_process_lease(std::filesystem::canonical(clean));
    auto fresh_lease = storage::acquire_process_lease(std::filesystem::canonical(fresh));
    const char ok = clean_lease && fresh_lease ? 'y' : 'n';
    (void)!::write(leased[1], &ok, 1);
    char ignored;
    (void)!::read(release[0], &ignored, 1);
    ::_exit(0);
  }
  ::close(leased[1]);
  ::close(release[0]);
  char ok = 'n';
  ASSERT_EQ(::read(leased[0], &ok, 1), 1);
  // Both opens run while the child still holds its leases.
  Result<EmbeddedDatabase> reopened = open_database(options_for(clean));
  Result<EmbeddedDatabase> created = open_database(options_for(fresh));
  ::close(release[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(leased[0]);
  // Asserted only after the child has been released and reaped, so a failure here cannot leave it
  // blocked on its read.
  ASSERT_EQ(ok, 'y');

  ASSERT_TRUE(reopened) << reopened.error().diagnostic();
  testing::close_ok(*reopened);
  expect_error(created, ErrorKind::Busy, "another Velkoro process has this data directory open");
  // The refused open created no manifest in the fresh directory.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(fresh) / "manifest.sqlite"));
  // Once the child's leases are gone the fresh directory can be created.
  testing::close_ok(open_ok(fresh));
}

// A failure at any step of the open gives back everything the open held: the next open of the
// same directory succeeds, and a live engine sharing the directory is admitted again.
TEST(OpenDatabase, FailureAtEveryStepReleasesWhatTheOpenHeld) {
  RuntimeScope runtime;
  for (const OpenStep step : kOpenSteps) {
    SCOPED_TRACE(open_step_name(step));
    const std::string injected = strformat("injected failure at open step {}", open_step_name(step));
    {
      // A new directory: the open needs recovery and takes the root-mutation lease.
      TempDir dir;
      // The fault is cleared right after the open so the later opens of this iteration run without
      // it.
      set_open_fault(step, ErrorKind::StorageUnavailable);
      Result<EmbeddedDatabase> failed = open_database(options_for(dir.sub("db"), 2));
      set_open_fault(std::nullopt);
      // A fresh directory has no migration to resume, so a fault at that step never fires and the
      // open succeeds.
      if (step == OpenStep::ResumeSchemaMigration) {
        EXPECT_TRUE(failed) << "no migration to resume: the step is not reached";
      } else {
        expect_error(failed, ErrorKind::StorageUnavailable, injected);
      }
      if (failed) testing::close_ok(*failed);
      // This open succeeding shows the failed open gave back the startup lock, the lease and the
      // gate.
      testing::close_ok(open_ok(dir.sub("db"), 2));
    }
    {
      // An existing directory that another engine of the process holds open.
      TempDir dir;
      EmbeddedDatabase live = open_ok(dir.sub("db"), 2);
      set_open_fault(step, ErrorKind::StorageUnavailable);
      Result<EmbeddedDatabase> failed = open_database(options_for(dir.sub("db"), 2));
      set_open_fault(std::nullopt);
      // With an engine of the process already holding the directory the open needs no recovery, so
      // it skips the root-mutation lease steps and the migration step and their faults never fire.
      const bool reached = step != OpenStep::AcquireRootMutationLease && step != OpenStep::ResumeSchemaMigration &&
                           step != OpenStep::ReleaseRootMutationLease;
      if (reached) {
        expect_error(failed, ErrorKind::StorageUnavailable, injected);
      } else {
        EXPECT_TRUE(failed);
      }
      if (failed) testing::close_ok(*failed);
      // The live engine is still admitted, so the failed open left the shared gate open.
      EXPECT_TRUE(read_session_status(open_session(live)));
      testing::close_ok(open_ok(dir.sub("db"), 2));
      testing::close_ok(live);
    }
  }
}

// Corruption met before the shard layout step only fails the gate; from that step on the
// manifest also records the database as degraded, so every later open is refused.
TEST(OpenDatabase, CorruptionMarksTheGateAndFromTheLayoutStepRecordsDegradation) {
  RuntimeScope runtime;
  struct Case {
    OpenStep step;
    bool recorded;
  };
  // The first three steps come before the shard-layout step, so corruption there is not recorded;
  // from MarkShardLayoutReady on it is.
  const Case cases[] = {
      {OpenStep::OpenManifestForStartup, false},  {OpenStep::PrepareManifestConnection, false},
      {OpenStep::OpenManifest, false},            {OpenStep::MarkShardLayoutReady, true},
      {OpenStep::FinishTableProvisioning, true},  {OpenStep::ValidateShardSet, true},
      {OpenStep::PublishVerifiedSchema, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(open_step_name(c.step));
    TempDir dir;
    const std::string path = dir.sub("db");
    {
      EmbeddedDatabase live = open_ok(path);
      set_open_fault(c.step, ErrorKind::DataCorruption);
      Result<EmbeddedDatabase> failed = open_database(options_for(path));
      set_open_fault(std::nullopt);
      expect_error(failed, ErrorKind::DataCorruption,
                   strformat("injected failure at open step {}", open_step_name(c.step)));
      // Corruption at any of these steps fails the gate the live engine shares, whether or not it
      // is recorded.
      expect_error(read_session_status(open_session(live)), ErrorKind::DataCorruption,
                   "database integrity verification failed");
      testing::close_ok(live);
    }
    // The failed gate lives with the coordination, which went with the last engine of the directory.
    Result<EmbeddedDatabase> next = open_database(options_for(path));
    // Recorded cases are refused by the manifest's degraded state; the others open because the
    // failed gate went with the coordination.
    if (c.recorded) {
      expect_error(next, ErrorKind::DataCorruption,
                   "database is persistently degraded and requires a complete known-good restore");
    } else {
      ASSERT_TRUE(next) << next.error().diagnostic();
      testing::close_ok(*next);
    }
  }
}

// A step that fails with another kind marks nothing.
TEST(OpenDatabase, OtherFailuresLeaveTheGateAsItWas) {
  RuntimeScope runtime;
  TempDir dir;
  EmbeddedDatabase live = open_ok(dir.sub("db"));
  // A FailedPrecondition at the validation step fails the open but marks neither the gate nor the
  // manifest.
  set_open_fault(OpenStep::ValidateShardSet, ErrorKind::FailedPrecondition);
  Result<EmbeddedDatabase> failed = open_database(options_for(dir.sub("db")));
  set_open_fault(std::nullopt);
  ASSERT_FALSE(failed);
  // The live engine is still admitted, so the gate was left open.
  EXPECT_TRUE(read_session_status(open_session(live)));
  testing::close_ok(live);
}

}  // namespace
}  // namespace velkoro::embedded
