/*
 * Tests the manifest connection functions against real files in a scratch directory and against
 * in-memory SQLite databases. ready_manifest chains create, prepare and WAL in that order, and
 * expect_error compares both the kind and the exact diagnostic text. The tests cover the
 * shard-count bounds, the settings left on a connection, and the path rules: links, directories,
 * missing parents, NUL bytes and links above the data directory. Further tests cover the startup
 * recovery answer, integrity failures, degradation recording with and without a lock or a
 * manifest, the single-row helpers' results and failures, and the cursor of find_named_column.
 */
#include "storage/manifest/manifest_connection.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "platform/testing/scratch_database_test.h"
#include "storage/coordination/root_coordination.h"
#include "storage/manifest/manifest_fixture_test.h"
#include "storage/manifest/manifest_open.h"
#include "storage/manifest/manifest_state.h"

namespace velkoro::storage {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using platform::Connection;

// A fresh directory under the system's temporary directory, removed afterwards.
class TempDir : public platform::testing::ScratchDir {
 public:
  // The name is the prefix of the scratch directory, which ScratchDir removes when the test ends.
  TempDir() : ScratchDir("velkoro-manifest-conn") {}
};

// The diagnostic is streamed on a kind mismatch, so the failure message shows what was actually
// returned.
void expect_error(const EngineError& error, ErrorKind kind, const std::string& text) {
  EXPECT_EQ(error.kind(), kind) << error.diagnostic();
  EXPECT_EQ(error.diagnostic(), text);
}

// Used to prove that a refused or startup-only call left no file behind, not even one under a
// truncated name.
std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// On failure, -1 is returned after the error is reported, so the caller's value expectation fails
// as well.
std::int64_t pragma_int(Connection& connection, std::string_view sql) {
  auto value = query_integer_value(connection, sql);
  EXPECT_TRUE(value) << value.error().text();
  return value.value_or(-1);
}

// A fully set-up connection to a new manifest at `path`.
Connection ready_manifest(const fs::path& path) {
  auto connection = create_manifest_connection(path);
  EXPECT_TRUE(connection) << connection.error().diagnostic();
  auto prepared = prepare_manifest_connection(*connection);
  EXPECT_TRUE(prepared) << prepared.error().diagnostic();
  auto wal = require_manifest_wal(*connection);
  EXPECT_TRUE(wal) << wal.error().diagnostic();
  return std::move(*connection);
}

TEST(ManifestConnection, ShardCountMustBeTwoToSixtyFour) {
  // 0 and 1 lie below the range and 65 and 1000 above it. Each gets the same InvalidArgument text.
  for (std::uint16_t count : {0, 1, 65, 1000}) {
    auto refused = check_shard_count(count);
    ASSERT_FALSE(refused) << count;
    expect_error(refused.error(), ErrorKind::InvalidArgument, "shard count must be between 2 and 64");
  }
  // Both ends of the range, 2 and 64, are accepted.
  for (std::uint16_t count : {2, 3, 64}) EXPECT_TRUE(check_shard_count(count)) << count;
}

TEST(ManifestConnection, NewConnectionHasItsPragmasAndWal) {
  TempDir dir;
  Connection connection = ready_manifest(dir.path() / "manifest.sqlite");
  // SQLite reports synchronous FULL as 2 and the journal mode in lower case.
  EXPECT_EQ(pragma_int(connection, "PRAGMA busy_timeout"), 5000);
  EXPECT_EQ(pragma_int(connection, "PRAGMA cell_size_check"), 1);
  EXPECT_EQ(pragma_int(connection, "PRAGMA synchronous"), 2);  // FULL
  EXPECT_EQ(pragma_int(connection, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(*query_text_value(connection, "PRAGMA journal_mode"), "wal");
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "manifest.sqlite"));
  // An existing file opens without the create flag, and the settings are per connection.
  auto again = open_existing_manifest(dir.path() / "manifest.sqlite");
  ASSERT_TRUE(again) << again.error().diagnostic();
  ASSERT_TRUE(prepare_manifest_connection(*again));
  EXPECT_EQ(pragma_int(*again, "PRAGMA foreign_keys"), 1);
}

TEST(ManifestConnection, WalThatSqliteDoesNotKeepIsRefused) {
  // An in-memory database cannot use WAL. SQLite keeps "memory", and that mode name appears in the
  // message.
  auto memory = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(memory);
  auto refused = require_manifest_wal(*memory);
  ASSERT_FALSE(refused);
  expect_error(refused.error(), ErrorKind::FailedPrecondition,
               "SQLite retained journal mode memory instead of enabling WAL");
}

TEST(ManifestConnection, PathsThatAreNotRealFilesOrDirectories) {
  TempDir dir;
  // "linked" is a directory link to "real", other.sqlite is a one-byte regular file, and
  // manifest.sqlite is a file link to other.sqlite.
  fs::create_directory(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "linked");
  std::ofstream(dir.path() / "real" / "other.sqlite").put('\0');
  const fs::path link_manifest = dir.path() / "real" / "manifest.sqlite";
  fs::create_symlink(dir.path() / "real" / "other.sqlite", link_manifest);

  // All three entry points check the path kind first, so a link at the manifest path gives the
  // same text from each.
  const std::string not_real_file = "manifest " + link_manifest.string() + " is not a real file";
  expect_error(create_manifest_connection(link_manifest).error(), ErrorKind::FailedPrecondition, not_real_file);
  expect_error(open_existing_manifest(link_manifest).error(), ErrorKind::FailedPrecondition, not_real_file);
  expect_error(open_manifest_for_startup(link_manifest, 4).error(), ErrorKind::FailedPrecondition, not_real_file);

  // A directory at the manifest path is refused by the same kind check.
  const fs::path directory_manifest = dir.path() / "dir-manifest";
  fs::create_directory(directory_manifest);
  expect_error(create_manifest_connection(directory_manifest).error(), ErrorKind::FailedPrecondition,
               "manifest " + directory_manifest.string() + " is not a real file");

  // A data directory reached through a link as its last component is not a real directory.
  const fs::path through_link = dir.path() / "linked" / "new.sqlite";
  expect_error(create_manifest_connection(through_link).error(), ErrorKind::FailedPrecondition,
               "manifest path " + (dir.path() / "linked").string() + " is not a real directory");
  // The refusal came before any open, so nothing was created in the real directory through the
  // link.
  EXPECT_FALSE(fs::exists(dir.path() / "real" / "new.sqlite"));

  // A bare file name has no parent, and an empty trailing component leaves no file name.
  expect_error(resolve_manifest_path("manifest.sqlite").error(), ErrorKind::FailedPrecondition,
               "manifest path manifest.sqlite has no parent directory");
  expect_error(resolve_manifest_path(dir.path() / "real" / "").error(), ErrorKind::FailedPrecondition,
               "manifest path " + (dir.path() / "real" / "").string() + " has no file name");
  // A missing parent fails the parent inspection. The io_error wrapper gives it kind
  // StorageUnavailable, not FailedPrecondition.
  auto missing_parent = resolve_manifest_path(dir.path() / "absent" / "manifest.sqlite");
  ASSERT_FALSE(missing_parent);
  EXPECT_EQ(missing_parent.error().diagnostic(),
            "failed to inspect manifest directory " + (dir.path() / "absent").string());
  EXPECT_EQ(missing_parent.error().kind(), ErrorKind::StorageUnavailable);
}

TEST(ManifestConnection, PathWithANulByteIsRefusedWholeNotCutShort) {
  TempDir dir;
  // The path is the manifest name followed by a NUL and "x". The whole path must be refused;
  // cutting it at the NUL would name manifest.sqlite.
  const fs::path with_nul = (dir.path() / "manifest.sqlite").string() + std::string("\0x", 2);
  auto created = create_manifest_connection(with_nul);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().kind(), ErrorKind::FailedPrecondition) << created.error().diagnostic();
  auto opened = open_existing_manifest(with_nul);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), ErrorKind::FailedPrecondition) << opened.error().diagnostic();
  // An empty directory shows that no file was created under the name before the NUL either.
  EXPECT_TRUE(entries(dir.path()).empty());
}

TEST(ManifestConnection, LinksAboveTheDataDirectoryAreResolved) {
  TempDir dir;
  fs::create_directories(dir.path() / "real" / "data");
  // "above" links to "real", so the spelled path goes through a link two levels above the file.
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "above");
  const fs::path spelled = dir.path() / "above" / "data" / "manifest.sqlite";
  auto resolved = resolve_manifest_path(spelled);
  ASSERT_TRUE(resolved) << resolved.error().diagnostic();
  EXPECT_EQ(*resolved, dir.path() / "real" / "data" / "manifest.sqlite");

  Connection connection = ready_manifest(spelled);
  // sqlite3_db_filename reports the file SQLite actually opened, which is the resolved spelling.
  EXPECT_EQ(fs::path(sqlite3_db_filename(connection.handle(), "main")), dir.path() / "real" / "data" / "manifest.sqlite");
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "real" / "data" / "manifest.sqlite"));
}

TEST(ManifestConnection, MissingManifestIsCorruptionWhenRequiredAndRecoveryAtStartup) {
  TempDir dir;
  const fs::path manifest = dir.path() / "manifest.sqlite";
  auto missing = open_existing_manifest(manifest);
  ASSERT_FALSE(missing);
  expect_error(missing.error(), ErrorKind::DataCorruption, "required manifest " + manifest.string() + " is missing");
  // The IoFailure from the failed inspection travels as the error's source.
  EXPECT_NE(missing.error().source_as<IoFailure>(), nullptr);

  // At startup, absence answers true (recovery needed) instead of failing.
  auto needs = open_manifest_for_startup(manifest, 4);
  ASSERT_TRUE(needs) << needs.error().diagnostic();
  EXPECT_TRUE(*needs);
  EXPECT_TRUE(entries(dir.path()).empty());  // nothing opened, nothing created
}

TEST(ManifestConnection, StartupAsksTheManifestWhetherItNeedsRecovery) {
  TempDir dir;
  const fs::path manifest = dir.path() / "manifest.sqlite";
  {
    Connection connection = ready_manifest(manifest);
    // The file ready_manifest just created is still empty, so startup asks for recovery while the
    // first connection stays open.
    EXPECT_TRUE(*open_manifest_for_startup(manifest, 4));  // empty manifest
    auto opened = open_manifest(connection, 4, true);
    ASSERT_TRUE(opened) << opened.error().diagnostic();
  }
  auto needs = open_manifest_for_startup(manifest, 4);
  ASSERT_TRUE(needs) << needs.error().diagnostic();
  EXPECT_TRUE(*needs);  // the new layout is not Ready yet

  // A settled current manifest (Ready layout and database, nothing unfinished) needs none.
  const fs::path settled = dir.path() / "settled" / "manifest.sqlite";
  fs::create_directory(settled.parent_path());
  {
    Connection connection = ready_manifest(settled);
    // A manifest built by the shared fixture with the fixture's shard count stands in for a
    // settled database.
    testing::build_manifest(connection, 12, testing::FixtureContent::Rich, testing::kFixtureShards);
  }
  // The requested shard count matches the fixture's, and the answer is false: nothing needs
  // recovery.
  auto ready = open_manifest_for_startup(settled, testing::kFixtureShards);
  ASSERT_TRUE(ready) << ready.error().diagnostic();
  EXPECT_FALSE(*ready);
}

TEST(ManifestConnection, IntegrityProblemsFailEveryOpen) {
  TempDir dir;
  const fs::path manifest = dir.path() / "manifest.sqlite";
  {
    Connection connection = ready_manifest(manifest);
    // A table of three rows and an index over them, written while the manifest is still intact.
    ASSERT_TRUE(connection.exec("CREATE TABLE t(a INTEGER); CREATE INDEX ti ON t(a);"
                                "INSERT INTO t VALUES (1), (2), (3);"));
    // Rewrite the index's definition under it, so its entries no longer match the table.
    ASSERT_TRUE(connection.exec("PRAGMA writable_schema = ON;"
                                "UPDATE sqlite_schema SET sql = 'CREATE INDEX ti ON t(-a)' WHERE name = 'ti';"
                                "PRAGMA writable_schema = OFF;"));
  }
  // Opening reads no content, so it succeeds; the fault appears only at the integrity check in
  // prepare.
  auto connection = open_existing_manifest(manifest);
  ASSERT_TRUE(connection) << connection.error().diagnostic();
  auto prepared = prepare_manifest_connection(*connection);
  ASSERT_FALSE(prepared);
  expect_error(prepared.error(), ErrorKind::DataCorruption, "SQLite manifest integrity verification failed");
  // Startup propagates the integrity failure instead of answering that recovery is needed.
  auto startup = open_manifest_for_startup(manifest, 4);
  ASSERT_FALSE(startup);
  EXPECT_EQ(startup.error().diagnostic(), "SQLite manifest integrity verification failed");
}

// A created manifest, with the storage root of a database opened on it.
struct DegradationFixture {
  TempDir dir;
  SharedRootCoordination coordination;
  StorageRoot root;

  // Builds a manifest, acquires the root's coordination, and makes a StorageRoot with a catalog
  // snapshot and a gate. record_storage_degradation therefore both fails the gate and reaches the
  // manifest.
  DegradationFixture() {
    Connection connection = ready_manifest(dir.path() / "manifest.sqlite");
    auto opened = open_manifest(connection, 4, true);
    EXPECT_TRUE(opened) << opened.error().diagnostic();
    auto acquired = acquire_root_coordination(dir.path());
    EXPECT_TRUE(acquired) << acquired.error().diagnostic();
    coordination = *acquired;
    root = StorageRoot{opened->shard_layout, dir.path(),
                       std::make_shared<const core::CatalogSnapshot>(opened->catalog), coordination};
  }

  // Reads the state through a fresh connection, so it sees only what was committed. A failed load
  // also gives Unverified, but its EXPECT reports the failure.
  DatabaseState durable_state() {
    auto connection = open_existing_manifest(dir.path() / "manifest.sqlite");
    EXPECT_TRUE(connection);
    auto integrity = load_manifest_for_integrity(*connection, 4);
    EXPECT_TRUE(integrity) << integrity.error().diagnostic();
    return integrity ? integrity->database_state : DatabaseState::Unverified;
  }
};

TEST(ManifestConnection, DegradationFailsTheGateAndIsRecorded) {
  DegradationFixture fixture;
  // A newly set-up manifest starts Unverified, so a change to Degraded can only come from the call
  // below.
  ASSERT_EQ(fixture.durable_state(), DatabaseState::Unverified);
  record_storage_degradation(fixture.root);
  EXPECT_EQ(fixture.coordination->gate->state(), SchemaGateState::IntegrityFailed);
  EXPECT_EQ(fixture.durable_state(), DatabaseState::Degraded);
  // Once failed, the gate makes later schema operations report DataCorruption.
  expect_error(admit_schema_operation(fixture.root).error(), ErrorKind::DataCorruption,
               "database integrity verification failed");
}

TEST(ManifestConnection, DegradationDoesNotWaitForAWriterAndStillFailsTheGate) {
  DegradationFixture fixture;
  auto writer = open_existing_manifest(fixture.dir.path() / "manifest.sqlite");
  ASSERT_TRUE(writer);
  // BEGIN IMMEDIATE takes the write lock, so the degradation write finds the manifest locked.
  ASSERT_TRUE(writer->exec("BEGIN IMMEDIATE"));
  const auto start = std::chrono::steady_clock::now();
  record_storage_degradation(fixture.root);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);  // the busy timeout would be 5 s
  EXPECT_EQ(fixture.coordination->gate->state(), SchemaGateState::IntegrityFailed);
  ASSERT_TRUE(writer->exec("ROLLBACK"));
  // The gate failed, but the locked write was skipped, so the durable state is unchanged.
  EXPECT_EQ(fixture.durable_state(), DatabaseState::Unverified);
}

TEST(ManifestConnection, DegradationWithoutAManifestOnlyFailsTheGate) {
  TempDir dir;
  auto coordination = acquire_root_coordination(dir.path());
  ASSERT_TRUE(coordination);
  // The catalog is present with a shard count, but no manifest file exists in the directory.
  core::CatalogSnapshot catalog;
  catalog.routing.shard_count = 4;
  StorageRoot root{ShardLayout{}, dir.path(), std::make_shared<const core::CatalogSnapshot>(catalog), *coordination};
  record_storage_degradation(root);
  EXPECT_EQ((*coordination)->gate->state(), SchemaGateState::IntegrityFailed);
  // The existing-file open refused the missing manifest, so nothing was created.
  EXPECT_FALSE(fs::exists(dir.path() / "manifest.sqlite"));
}

TEST(ManifestConnection, SingleRowHelpers) {
  auto memory = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(memory);
  Connection& db = *memory;
  // Three rows, two of them named 'a' (n 1 and 3, m 10 and 30).
  ASSERT_TRUE(db.exec("CREATE TABLE t(name TEXT, n INTEGER, m INTEGER);"
                      "INSERT INTO t VALUES ('a', 1, 10), ('b', 2, 20), ('a', 3, 30);"));

  // Ordered by n, the first row is ('a', 1).
  EXPECT_EQ(*query_text_value(db, "SELECT name FROM t ORDER BY n"), "a");
  EXPECT_EQ(*query_integer_value(db, "SELECT n FROM t ORDER BY n DESC"), 3);  // first row only
  // Rows named 'a' give count 2 and sum 10 + 30 = 40.
  EXPECT_EQ(*query_integer_pair(db, "SELECT count(*), sum(m) FROM t WHERE name = ?1", "a"), std::make_pair(2L, 40L));
  EXPECT_EQ(*query_integer_bound(db, "SELECT max(n) FROM t WHERE name = ?1", "b"), 2);
  // EXISTS yields an integer 1 or 0, which decodes as a boolean.
  EXPECT_TRUE(*query_exists(db, "SELECT EXISTS(SELECT 1 FROM t WHERE n = 3)"));
  EXPECT_FALSE(*query_exists(db, "SELECT EXISTS(SELECT 1 FROM t WHERE n = 4)"));
  EXPECT_TRUE(*query_exists_bound(db, "SELECT EXISTS(SELECT 1 FROM t WHERE name = ?1)", "b"));
  EXPECT_FALSE(*query_exists_bound(db, "SELECT EXISTS(SELECT 1 FROM t WHERE name = ?1)", "z"));

  struct Case {
    const char* name;
    platform::SqliteResult<std::int64_t> result;
    std::string text;
  };
  // The 'z' aggregate still yields one row, but max() is NULL there, so it fails as a wrong type
  // rather than as no rows. The parameter texts show the helper's count after "Got" and the
  // statement's after "needed".
  Case cases[] = {
      {"no row", query_integer_value(db, "SELECT n FROM t WHERE n > 99"), "Query returned no rows"},
      {"text is not an integer", query_integer_value(db, "SELECT name FROM t"), ""},
      {"integer text is not coerced", query_integer_value(db, "SELECT '5'"), ""},
      {"null is not an integer", query_integer_bound(db, "SELECT max(n) FROM t WHERE name = ?1", "z"), ""},
      {"a parameter where none is stated", query_integer_value(db, "SELECT n FROM t WHERE name = ?1"),
       "Wrong number of parameters passed to query. Got 0, needed 1"},
      {"no parameter where one is stated", query_integer_bound(db, "SELECT n FROM t", "a"),
       "Wrong number of parameters passed to query. Got 1, needed 0"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.result.has_value());
    // Type failures are checked only by their "Invalid column type" prefix; the other failures are
    // checked by their full text.
    if (!c.text.empty()) {
      EXPECT_EQ(c.result.error().text(), c.text);
    } else {
      EXPECT_EQ(c.result.error().text().rfind("Invalid column type", 0), 0u) << c.result.error().text();
    }
  }
  // An integer column is not read as text, and text is not read as a boolean.
  auto not_text = query_text_value(db, "SELECT n FROM t");
  ASSERT_FALSE(not_text);
  auto not_boolean = query_exists(db, "SELECT 'yes'");
  ASSERT_FALSE(not_boolean);
}

TEST(ManifestConnection, FindNamedColumnSearchesOnFromThePreviousHit) {
  // "name" appears twice, at 1 and 3, so repeated searches can show the cursor moving on.
  const std::vector<std::string> names = {"id", "name", "value", "name"};
  std::size_t cursor = 0;
  EXPECT_EQ(find_named_column(names, "name", cursor), 1u);
  EXPECT_EQ(find_named_column(names, "name", cursor), 3u);  // the next one, not the first again
  EXPECT_EQ(find_named_column(names, "name", cursor), std::nullopt);

  cursor = 0;
  // The hit at 2 moves the cursor to 3, so "id" at 0 is behind it. That miss moves the cursor to
  // the end, hiding "name" at 3.
  EXPECT_EQ(find_named_column(names, "value", cursor), 2u);
  EXPECT_EQ(find_named_column(names, "id", cursor), std::nullopt);  // behind the cursor
  EXPECT_EQ(find_named_column(names, "name", cursor), std::nullopt);  // a miss consumed the rest

  cursor = 0;
  // Matching is exact bytes, so a difference in case is a miss.
  EXPECT_EQ(find_named_column(names, "Name", cursor), std::nullopt);  // byte-wise
}

}  // namespace
}  // namespace velkoro::storage
