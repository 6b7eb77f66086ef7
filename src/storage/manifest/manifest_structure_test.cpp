/*
 * Checks how inspect_manifest sorts a manifest file into empty, legacy-uninitialized, legacy or
 * versioned, and which error kind and exact diagnostic it gives for each rejected header, object
 * set, table definition or metadata row. Almost every case makes its own file in a TempDir, opens
 * it with open_test_manifest, shapes it with exec_sql or build_manifest, and inspects it against
 * fixture_descriptor through the local inspect helper. The lower-level checks (header read, object
 * listing, table SQL and column checks, shard-count rules, read-failure mapping) and the
 * ManifestReadSnapshot guard are also tested directly. The final test shows a read that meets
 * another connection's lock.
 */
#include "storage/manifest/manifest_structure.h"

#include <gtest/gtest.h>

#include <fstream>

#include <sqlite3.h>

#include "common/format.h"
#include "storage/manifest/manifest_fixture_test.h"
#include "storage/manifest/manifest_read.h"

namespace velkoro::storage {
namespace {

using namespace testing;

// One expected failure; diagnostics are compared as whole strings, so any change to a message text
// must be made here as well.
struct Expected {
  ErrorKind kind;
  std::string message;
};

// ASSERT_FALSE returns only from this helper, so error() is never read from a successful result
// and the calling loop goes on to its next case.
void expect_error(const Result<ManifestInspection>& result, ErrorKind kind, std::string_view message) {
  ASSERT_FALSE(result) << "inspection unexpectedly succeeded";
  EXPECT_EQ(result.error().kind(), kind);
  EXPECT_EQ(result.error().diagnostic(), message);
}

// Requests 4 shards unless told otherwise; cases that need a matching or mismatching count pass
// their own.
Result<ManifestInspection> inspect(platform::Connection& connection, std::uint16_t requested = 4) {
  return inspect_manifest(connection, requested, fixture_descriptor());
}

TEST(ManifestInspect, ZeroLengthFileIsEmpty) {
  TempDir dir;
  std::string path = dir.file("manifest.sqlite");
  // Creates the file with zero bytes before SQLite opens it, so the connection sees a file that
  // exists but has no database header.
  std::ofstream(path).close();
  platform::Connection connection = open_test_manifest(path);
  auto result = inspect(connection);
  ASSERT_TRUE(result) << result.error().diagnostic();
  EXPECT_TRUE(std::holds_alternative<ManifestEmpty>(*result));
  // Inspection outside a transaction leaves none open behind it.
  EXPECT_NE(sqlite3_get_autocommit(connection.handle()), 0);
}

// Header and object combinations without the manifest identifier.
TEST(ManifestInspect, UnidentifiedFiles) {
  // One unidentified file: `setup` is run as SQL on a new file, and `error` is the failure
  // inspection must report.
  struct Case {
    const char* name;
    std::string setup;
    std::optional<Expected> error;  // nullopt: LegacyUninitialized
  };
  // The pairs of cases are contrasts: an unrelated table is a FailedPrecondition but a velkoro_
  // name is DataCorruption; an empty legacy table is accepted at user_version 0 but is corruption
  // at 1; spaces inside the parentheses are accepted while the same definition without them,
  // another column type or STRICT is rejected.
  const Case cases[] = {
      {"unrelated table", "CREATE TABLE notes (x)",
       Expected{ErrorKind::FailedPrecondition, "manifest.sqlite is not an empty or recognized Velkoro manifest"}},
      {"stray velkoro table", "CREATE TABLE velkoro_x (x)",
       Expected{ErrorKind::DataCorruption, "manifest identity and Velkoro schema objects are inconsistent"}},
      {"user_version 1 without objects", "PRAGMA user_version = 1",
       Expected{ErrorKind::FailedPrecondition, "manifest.sqlite is not an empty or recognized Velkoro manifest"}},
      {"user_version 2 with legacy table", std::string(kCreateLegacyMetadataTable) + "; PRAGMA user_version = 2",
       Expected{ErrorKind::DataCorruption, "manifest identity and Velkoro schema objects are inconsistent"}},
      {"empty legacy table at user_version 1",
       std::string(kCreateLegacyMetadataTable) + "; PRAGMA user_version = 1",
       Expected{ErrorKind::DataCorruption, "versioned legacy manifest is missing its metadata"}},
      {"empty legacy table at user_version 0", std::string(kCreateLegacyMetadataTable), std::nullopt},
      {"legacy table reformatted",
       "CREATE TABLE velkoro_metadata ( key TEXT PRIMARY KEY, value TEXT NOT NULL )", std::nullopt},
      {"legacy table with different parenthesis spacing",
       "CREATE TABLE velkoro_metadata (key TEXT PRIMARY KEY, value TEXT NOT NULL)",
       Expected{ErrorKind::DataCorruption, "manifest table velkoro_metadata has incompatible schema SQL"}},
      {"legacy table with another column type",
       "CREATE TABLE velkoro_metadata (key TEXT PRIMARY KEY, value BLOB NOT NULL)",
       Expected{ErrorKind::DataCorruption, "manifest table velkoro_metadata has an incompatible definition"}},
      {"legacy table made strict (its key becomes NOT NULL)", std::string(kCreateLegacyMetadataTable) + " STRICT",
       Expected{ErrorKind::DataCorruption, "manifest table velkoro_metadata has an incompatible definition"}},
  };
  // Every case gets its own directory and connection, so no case sees objects created by an
  // earlier one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    platform::Connection connection = open_test_manifest(dir.file("manifest.sqlite"));
    exec_sql(connection, c.setup);
    auto result = inspect(connection);
    if (c.error) {
      expect_error(result, c.error->kind, c.error->message);
    } else {
      ASSERT_TRUE(result) << result.error().diagnostic();
      EXPECT_TRUE(std::holds_alternative<ManifestLegacyUninitialized>(*result));
    }
  }
}

TEST(ManifestInspect, LegacyMetadata) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> rows;
    std::uint16_t requested;
    std::optional<Expected> error;  // nullopt: Legacy with the requested count
  };
  const std::string kCorrupt = "legacy manifest has incomplete or unexpected metadata";
  // Shard counts are checked in layers: "08" and "+8" parse but are not canonical; 65 parses but
  // lies outside 2..64; 70000 is above 65535 and cannot be a std::uint16_t, so it, "-8" and " 8"
  // fail as invalid; a valid count that differs from the request (8 against 4) is a
  // FailedPrecondition.
  const Case cases[] = {
      {{{"schema_version", "1"}, {"shard_count", "8"}}, 8, std::nullopt},
      {{{"schema_version", "1"}, {"shard_count", "8"}}, 4,
       Expected{ErrorKind::FailedPrecondition, "database was created with 8 shards, but 4 were requested"}},
      {{{"schema_version", "1"}, {"shard_count", "08"}}, 8,
       Expected{ErrorKind::DataCorruption, "legacy manifest shard count is not canonically encoded"}},
      {{{"schema_version", "1"}, {"shard_count", "+8"}}, 8,
       Expected{ErrorKind::DataCorruption, "legacy manifest shard count is not canonically encoded"}},
      {{{"schema_version", "1"}, {"shard_count", "65"}}, 65,
       Expected{ErrorKind::DataCorruption, "manifest shard count 65 is outside the supported range"}},
      {{{"schema_version", "1"}, {"shard_count", "70000"}}, 8,
       Expected{ErrorKind::DataCorruption, "manifest has an invalid shard count"}},
      {{{"schema_version", "1"}, {"shard_count", "-8"}}, 8,
       Expected{ErrorKind::DataCorruption, "manifest has an invalid shard count"}},
      {{{"schema_version", "1"}, {"shard_count", " 8"}}, 8,
       Expected{ErrorKind::DataCorruption, "manifest has an invalid shard count"}},
      {{{"schema_version", "2"}, {"shard_count", "8"}}, 8,
       Expected{ErrorKind::DataCorruption, "legacy manifest has an invalid schema-version value"}},
      {{{"schema_version", "1"}}, 8, Expected{ErrorKind::DataCorruption, kCorrupt}},
      {{{"schema_version", "1"}, {"shard_count", "8"}, {"zzz", "x"}}, 8,
       Expected{ErrorKind::DataCorruption, kCorrupt}},
      {{{"schema_version", "1"}, {"shards", "8"}}, 8, Expected{ErrorKind::DataCorruption, kCorrupt}},
  };
  for (const Case& c : cases) {
    // Labels the case by its last row, which every case has, so back() is never called on an empty
    // vector.
    SCOPED_TRACE(c.rows.back().first + "=" + c.rows.back().second);
    TempDir dir;
    platform::Connection connection = open_test_manifest(dir.file("manifest.sqlite"));
    exec_sql(connection, kCreateLegacyMetadataTable);
    for (const auto& [key, value] : c.rows) {
      // Keys and values are spliced into the SQL text; the case data holds no quote characters.
      exec_sql(connection, strformat("INSERT INTO velkoro_metadata VALUES ('{}', '{}')", key, value));
    }
    // user_version 1 marks the legacy file as versioned, the state in which its metadata rows are
    // required.
    exec_sql(connection, "PRAGMA user_version = 1");
    auto result = inspect(connection, c.requested);
    if (c.error) {
      expect_error(result, c.error->kind, c.error->message);
    } else {
      ASSERT_TRUE(result) << result.error().diagnostic();
      ASSERT_TRUE(std::holds_alternative<ManifestLegacy>(*result));
      // On success the shard count read from the legacy rows equals the requested one, 8 in the
      // only passing case.
      EXPECT_EQ(std::get<ManifestLegacy>(*result).shard_count, c.requested);
    }
  }
}

TEST(ManifestInspect, HeaderValues) {
  struct Case {
    std::int64_t application_id;
    std::int64_t user_version;
    Expected error;
  };
  // The supported maximum is 12, so 13 is a FailedPrecondition while 0, 1 and negative versions
  // under the manifest identifier are corruption; identifiers other than 0x564C4B4D are foreign,
  // printed as at least eight hex digits (0x1234 becomes 0x00001234) and -1 as its full 64-bit
  // pattern.
  const Case cases[] = {
      {0x564C4B4D, 13,
       {ErrorKind::FailedPrecondition, "manifest schema version 13 is newer than this Velkoro build supports (12)"}},
      {0x564C4B4D, 1,
       {ErrorKind::DataCorruption, "Velkoro manifest application identifier has unsupported schema version 1"}},
      {0x564C4B4D, 0,
       {ErrorKind::DataCorruption, "Velkoro manifest application identifier has unsupported schema version 0"}},
      {0x564C4B4D, -3, {ErrorKind::DataCorruption, "Velkoro manifest has invalid negative schema version -3"}},
      {0x1234, 0, {ErrorKind::FailedPrecondition, "manifest.sqlite has foreign application identifier 0x00001234"}},
      {-1, 0,
       {ErrorKind::FailedPrecondition, "manifest.sqlite has foreign application identifier 0xffffffffffffffff"}},
      {0x564C4B48, 12,
       {ErrorKind::FailedPrecondition, "manifest.sqlite has foreign application identifier 0x564c4b48"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.message);
    TempDir dir;
    platform::Connection connection = open_test_manifest(dir.file("manifest.sqlite"));
    exec_sql(connection, strformat("PRAGMA application_id = {}; PRAGMA user_version = {}", c.application_id,
                                   c.user_version));
    expect_error(inspect(connection), c.error.kind, c.error.message);
  }
}

TEST(ManifestInspect, HeaderReadsBothPragmas) {
  TempDir dir;
  platform::Connection connection = open_test_manifest(dir.file("manifest.sqlite"));
  // 1447840589 is the decimal form of 0x564C4B4D, so the header read back must equal the hex
  // constant together with version 7.
  exec_sql(connection, "PRAGMA application_id = 1447840589; PRAGMA user_version = 7");
  auto header = read_manifest_header(connection);
  ASSERT_TRUE(header);
  EXPECT_EQ(*header, (ManifestHeader{0x564C4B4D, 7}));
}

// Only names that really begin with "sqlite_" are left out of the listing; LIKE would also hide
// "sqlitex" and "SQLite1" and let them pass validation.
TEST(ManifestInspect, ListingHidesOnlySqliteObjects) {
  TempDir dir;
  platform::Connection connection = open_test_manifest(dir.file("manifest.sqlite"));
  // The PRIMARY KEY and UNIQUE on sqlitex make SQLite add sqlite_autoindex objects, and ANALYZE
  // adds sqlite_stat1; those are the only objects the listing should leave out.
  exec_sql(connection,
           "CREATE TABLE sqlitex (a TEXT PRIMARY KEY, b UNIQUE); CREATE TABLE SQLite1 (x); "
           "CREATE TABLE t (x); ANALYZE");
  auto objects = list_manifest_objects(connection);
  ASSERT_TRUE(objects) << objects.error().diagnostic();
  // The listing comes back in byte order of names, so the upper-case "SQLite1" sorts before
  // "sqlitex" and both before "t".
  std::vector<ManifestObject> expected = {{"table", "SQLite1"}, {"table", "sqlitex"}, {"table", "t"}};
  EXPECT_EQ(*objects, expected);
  // Proves the hidden autoindex objects really exist, so their absence from the listing above is
  // due to filtering.
  EXPECT_GE(query_int(connection, "SELECT count(*) FROM sqlite_schema WHERE name LIKE 'sqlite_autoindex%'"), 1);

  // Each stray object is added to an otherwise valid version-12 fixture; a table, an index or a
  // view that the schema does not declare must each make inspection fail.
  for (std::string_view stray : {"CREATE TABLE sqlitex (x)", "CREATE TABLE SQLite1 (x)",
                                 "CREATE INDEX user_index ON velkoro_tables (table_name)",
                                 "CREATE VIEW velkoro_view AS SELECT 1"}) {
    SCOPED_TRACE(stray);
    TempDir other;
    platform::Connection manifest = open_test_manifest(other.file("manifest.sqlite"));
    build_manifest(manifest, 12, FixtureContent::Fresh);
    exec_sql(manifest, stray);
    expect_error(inspect(manifest), ErrorKind::DataCorruption,
                 "manifest schema version 12 has unexpected database objects");
  }
}

TEST(ManifestInspect, TableSqlComparison) {
  struct Case {
    const char* name;
    std::string stored;
    bool passes;
  };
  // Only whitespace differences are meant to pass: a one-line copy, tabs and CRLF pass, while a
  // lower-case keyword, an added column or a space after "(" fails.
  std::string one_line = collapse_sql_whitespace(kCreateManifestTable);
  std::string padded(kCreateManifestTable);
  // Inserts 5000 spaces before the closing parenthesis; collapsed, this text would match, so its
  // rejection comes from its length passing 4096.
  padded.insert(padded.find("\n) STRICT"), std::string(5000, ' '));
  std::string lower_strict(kCreateManifestTable);
  // 6 is the length of "STRICT", so only the keyword's case changes.
  lower_strict.replace(lower_strict.find("STRICT"), 6, "strict");
  std::string extra_column(kCreateManifestTable);
  extra_column.insert(extra_column.find("\n) STRICT"), ",\n    extra INTEGER");
  std::string spaced_paren(kCreateManifestTable);
  // 15 is the length of "(singleton = 1)", which is replaced by the same text with one extra space
  // after the parenthesis.
  spaced_paren.replace(spaced_paren.find("(singleton = 1)"), 15, "( singleton = 1)");
  const Case cases[] = {
      {"exact", std::string(kCreateManifestTable), true},
      {"one line", one_line, true},
      {"tabs and carriage returns", "CREATE\tTABLE velkoro_manifest (\r\n" + one_line.substr(31), true},
      {"lower-case strict", lower_strict, false},
      {"extra column", extra_column, false},
      {"spacing inside parentheses", spaced_paren, false},
      {"longer than 4096", padded, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    platform::Connection connection = open_test_manifest(dir.file("manifest.sqlite"));
    exec_sql(connection, c.stored);
    // Compares what SQLite stored for velkoro_manifest with the expected CREATE statement; every
    // failing case gives the same DataCorruption diagnostic.
    auto result = check_table_sql(connection, kManifestTable, kCreateManifestTable);
    if (c.passes) {
      EXPECT_TRUE(result) << result.error().diagnostic();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), ErrorKind::DataCorruption);
      EXPECT_EQ(result.error().diagnostic(), "manifest table velkoro_manifest has incompatible schema SQL");
    }
  }
}

TEST(ManifestInspect, TableChecksOnMissingOrUnknownTables) {
  TempDir dir;
  platform::Connection connection = open_test_manifest(dir.file("manifest.sqlite"));
  // Asking to validate a table name the manifest does not declare is a programming error and gives
  // Internal, not corruption.
  auto unknown = check_table_columns(connection, "notes", {}, true);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), ErrorKind::Internal);
  EXPECT_EQ(unknown.error().diagnostic(), "attempted to validate an unknown manifest table");

  // The file is empty, so velkoro_manifest does not exist and its column check reports an
  // incompatible definition.
  auto missing_columns = check_table_columns(connection, kManifestTable, manifest_columns(), true);
  ASSERT_FALSE(missing_columns);
  EXPECT_EQ(missing_columns.error().diagnostic(), "manifest table velkoro_manifest has an incompatible definition");

  // With no stored SQL to read, the failure keeps the underlying read failure as its source.
  auto missing_sql = check_table_sql(connection, kManifestTable, kCreateManifestTable);
  ASSERT_FALSE(missing_sql);
  EXPECT_EQ(missing_sql.error().kind(), ErrorKind::DataCorruption);
  EXPECT_EQ(missing_sql.error().diagnostic(), "failed to read manifest table SQL");
  ASSERT_NE(missing_sql.error().source(), nullptr);
}

TEST(ManifestInspect, ShardCountChecks) {
  // The accepted range is 2..64; 0, 1, 65 and 65535 just outside it or at the type's maximum each
  // give the range diagnostic with the number in it.
  EXPECT_TRUE(check_shard_count_range(2));
  EXPECT_TRUE(check_shard_count_range(64));
  for (std::uint16_t n : {0, 1, 65, 65535}) {
    auto result = check_shard_count_range(n);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().diagnostic(), strformat("manifest shard count {} is outside the supported range", n));
  }
  // The first argument is the stored count and the second the requested one, as the message order
  // shows.
  auto mismatch = check_requested_shards(4, 8);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind(), ErrorKind::FailedPrecondition);
  EXPECT_EQ(mismatch.error().diagnostic(), "database was created with 4 shards, but 8 were requested");
}

// The read-failure rule: operational kinds stay, everything else becomes DataCorruption, with
// the context as the diagnostic and the mapped failure as the source.
TEST(ManifestInspect, ReadFailureRule) {
  struct Case {
    platform::SqliteFailure failure;
    ErrorKind kind;
  };
  // Busy, interrupt, I/O, memory, read-only and full failures keep their own kinds; corrupt,
  // generic errors, CHECK failures, oversized values and an unexpected column type all become
  // DataCorruption.
  const Case cases[] = {
      {platform::SqliteFailure::from_code(SQLITE_BUSY, "database is locked"), ErrorKind::Busy},
      {platform::SqliteFailure::from_code(SQLITE_INTERRUPT, "interrupted"), ErrorKind::Cancelled},
      {platform::SqliteFailure::from_code(SQLITE_IOERR_READ, "disk I/O error"), ErrorKind::StorageUnavailable},
      {platform::SqliteFailure::from_code(SQLITE_NOMEM, "out of memory"), ErrorKind::OutOfMemory},
      {platform::SqliteFailure::from_code(SQLITE_READONLY, "readonly"), ErrorKind::ReadOnly},
      {platform::SqliteFailure::from_code(SQLITE_FULL, "full"), ErrorKind::StorageFull},
      {platform::SqliteFailure::from_code(SQLITE_CORRUPT, "malformed"), ErrorKind::DataCorruption},
      {platform::SqliteFailure::from_code(SQLITE_ERROR, "no such table: x"), ErrorKind::DataCorruption},
      {platform::SqliteFailure::from_code(SQLITE_CONSTRAINT_CHECK, "CHECK constraint failed"), ErrorKind::DataCorruption},
      {platform::SqliteFailure::from_code(SQLITE_TOOBIG, "too big"), ErrorKind::DataCorruption},
      {platform::SqliteFailure::from_condition(platform::SqliteFailure::Condition::InvalidColumnType, "Invalid column type"),
       ErrorKind::DataCorruption},
  };
  for (const Case& c : cases) {
    // The cases are const and the mapping consumes its argument, so each one is copied before it
    // is moved in.
    platform::SqliteFailure copy = c.failure;
    EngineError error = map_manifest_error_kind(std::move(copy), "failed to read something");
    EXPECT_EQ(error.kind(), c.kind) << c.failure.text();
    EXPECT_EQ(error.diagnostic(), "failed to read something");
    ASSERT_NE(error.source(), nullptr);
  }
}

// A read-only validation outside a transaction reads one snapshot: a commit by another
// connection between two of its statements is not seen.
TEST(ManifestInspect, SnapshotHidesConcurrentCommits) {
  TempDir dir;
  std::string path = dir.file("manifest.sqlite");
  platform::Connection reader = open_test_manifest(path);
  platform::Connection writer = open_test_manifest(path);
  exec_sql(writer, "CREATE TABLE t (x); INSERT INTO t VALUES (1)");
  {
    // On a connection in autocommit mode the guard opens a read transaction, which shows as
    // autocommit being 0.
    auto snapshot = ManifestReadSnapshot::begin(reader);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(sqlite3_get_autocommit(reader.handle()), 0);
    EXPECT_EQ(query_int(reader, "SELECT count(*) FROM t"), 1);
    exec_sql(writer, "INSERT INTO t VALUES (2)");
    // The writer's second row has been committed, yet the reader still counts 1 because it reads
    // inside its snapshot.
    EXPECT_EQ(query_int(reader, "SELECT count(*) FROM t"), 1);
    ASSERT_TRUE(snapshot->finish());
  }
  // After finish the read transaction is over, so the reader returns to autocommit and sees both
  // rows.
  EXPECT_NE(sqlite3_get_autocommit(reader.handle()), 0);
  EXPECT_EQ(query_int(reader, "SELECT count(*) FROM t"), 2);

  // Inside the caller's transaction the guard adds nothing and ends nothing.
  exec_sql(reader, "BEGIN");
  {
    // Here the caller's BEGIN is already open; the guard must not begin a nested transaction or
    // end the caller's one.
    auto snapshot = ManifestReadSnapshot::begin(reader);
    ASSERT_TRUE(snapshot);
    ASSERT_TRUE(snapshot->finish());
  }
  // The caller's transaction is still open after finish, so autocommit stays 0 until the explicit
  // COMMIT.
  EXPECT_EQ(sqlite3_get_autocommit(reader.handle()), 0);
  exec_sql(reader, "COMMIT");
}

}  // namespace
}  // namespace velkoro::storage

namespace velkoro::storage {
namespace {

// A manifest locked by another connection reports Busy (the read-failure rule keeps it), with
// the context of the read that met the lock.
TEST(ManifestInspect, LockedManifestIsBusy) {
  TempDir dir;
  std::string path = dir.file("manifest.sqlite");
  platform::Connection reader = open_test_manifest(path);
  platform::Connection writer = open_test_manifest(path);
  build_manifest(writer, 12, FixtureContent::Fresh);
  // In EXCLUSIVE locking mode SQLite keeps the lock after the write commits, so the writer goes on
  // holding the file after COMMIT.
  exec_sql(writer, "PRAGMA locking_mode = EXCLUSIVE; BEGIN IMMEDIATE; UPDATE velkoro_routing SET singleton = 1; COMMIT");
  // A zero busy timeout makes the reader fail at once with SQLITE_BUSY instead of waiting for the
  // lock.
  sqlite3_busy_timeout(reader.handle(), 0);
  auto result = inspect(reader);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::Busy);
  // The first read inspection makes is the application ID, so that read's context becomes the
  // diagnostic.
  EXPECT_EQ(result.error().diagnostic(), "failed to read manifest application ID");
  ASSERT_NE(result.error().source(), nullptr);
}

}  // namespace
}  // namespace velkoro::storage
