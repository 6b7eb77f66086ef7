/*
 * Checks how SQLite failures map to error kinds, first with synthetic failures built by
 * SqliteFailure::from_code and the named constructors, then with failures produced by a real
 * SQLite connection. The tables pair each code or condition with the kind expected for the
 * application's SQL and the kind expected for the system's own statements, and they also pin the
 * diagnostic text. The real failures come from several sources: an in-memory database with a
 * STRICT schema, a file full of junk bytes, a replaced default VFS that fails every open with
 * ENOSPC, and an authorizer that interrupts a prepare partway through.
 */
#include "platform/sqlite/sqlite_error.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "platform/sqlite/sqlite.h"

namespace velkoro::platform {
namespace {

// `client` is the kind expected with `internal` false, and `internal` the kind expected with it
// true.
struct CodeCase {
  int code;
  const char* name;
  ErrorKind client;
  ErrorKind internal;
};

// Every primary code and every named extended code, with the kind for the application's SQL and
// for the system's own statements.
const std::vector<CodeCase>& code_cases() {
  using K = ErrorKind;
  // Extended codes are listed beside their primaries to show that they share the primary's kind.
  // Constraint codes are the exception: each one has its own client kind, and all of them are
  // Internal. The two invented codes exercise the default branches for an unknown primary and an
  // unknown constraint.
  static const std::vector<CodeCase> cases = {
      {SQLITE_ERROR, "ERROR", K::InvalidQuery, K::Internal},
      {SQLITE_ERROR_MISSING_COLLSEQ, "ERROR_MISSING_COLLSEQ", K::InvalidQuery, K::Internal},
      {SQLITE_ERROR_RETRY, "ERROR_RETRY", K::InvalidQuery, K::Internal},
      {SQLITE_ERROR_SNAPSHOT, "ERROR_SNAPSHOT", K::InvalidQuery, K::Internal},
      {SQLITE_INTERNAL, "INTERNAL", K::Internal, K::Internal},
      {SQLITE_PERM, "PERM", K::PermissionDenied, K::PermissionDenied},
      {SQLITE_AUTH, "AUTH", K::PermissionDenied, K::PermissionDenied},
      {SQLITE_AUTH_USER, "AUTH_USER", K::PermissionDenied, K::PermissionDenied},
      {SQLITE_ABORT, "ABORT", K::Cancelled, K::Cancelled},
      {SQLITE_ABORT_ROLLBACK, "ABORT_ROLLBACK", K::Cancelled, K::Cancelled},
      {SQLITE_INTERRUPT, "INTERRUPT", K::Cancelled, K::Cancelled},
      {SQLITE_BUSY, "BUSY", K::Busy, K::Busy},
      {SQLITE_BUSY_RECOVERY, "BUSY_RECOVERY", K::Busy, K::Busy},
      {SQLITE_BUSY_SNAPSHOT, "BUSY_SNAPSHOT", K::Busy, K::Busy},
      {SQLITE_BUSY_TIMEOUT, "BUSY_TIMEOUT", K::Busy, K::Busy},
      {SQLITE_LOCKED, "LOCKED", K::Busy, K::Busy},
      {SQLITE_LOCKED_SHAREDCACHE, "LOCKED_SHAREDCACHE", K::Busy, K::Busy},
      {SQLITE_LOCKED_VTAB, "LOCKED_VTAB", K::Busy, K::Busy},
      {SQLITE_SCHEMA, "SCHEMA", K::Busy, K::Busy},
      {SQLITE_NOMEM, "NOMEM", K::OutOfMemory, K::OutOfMemory},
      {SQLITE_READONLY, "READONLY", K::ReadOnly, K::ReadOnly},
      {SQLITE_READONLY_RECOVERY, "READONLY_RECOVERY", K::ReadOnly, K::ReadOnly},
      {SQLITE_READONLY_CANTLOCK, "READONLY_CANTLOCK", K::ReadOnly, K::ReadOnly},
      {SQLITE_READONLY_ROLLBACK, "READONLY_ROLLBACK", K::ReadOnly, K::ReadOnly},
      {SQLITE_READONLY_DBMOVED, "READONLY_DBMOVED", K::ReadOnly, K::ReadOnly},
      {SQLITE_READONLY_CANTINIT, "READONLY_CANTINIT", K::ReadOnly, K::ReadOnly},
      {SQLITE_READONLY_DIRECTORY, "READONLY_DIRECTORY", K::ReadOnly, K::ReadOnly},
      {SQLITE_IOERR, "IOERR", K::StorageUnavailable, K::StorageUnavailable},
      {SQLITE_IOERR_READ, "IOERR_READ", K::StorageUnavailable, K::StorageUnavailable},
      {SQLITE_IOERR_SHORT_READ, "IOERR_SHORT_READ", K::StorageUnavailable, K::StorageUnavailable},
      {SQLITE_IOERR_WRITE, "IOERR_WRITE", K::StorageUnavailable, K::StorageUnavailable},
      {SQLITE_IOERR_FSYNC, "IOERR_FSYNC", K::StorageUnavailable, K::StorageUnavailable},
      {SQLITE_IOERR_NOMEM, "IOERR_NOMEM", K::StorageUnavailable, K::StorageUnavailable},
      {SQLITE_IOERR_LOCK, "IOERR_LOCK", K::StorageUnavailable, K::StorageUnavailable},
      {SQLITE_IOERR_SHMOPEN, "IOERR_SHMOPEN", K::StorageUnavailable, K::StorageUnavailable},
      {SQLITE_IOERR_CORRUPTFS, "IOERR_CORRUPTFS", K::StorageUnavailable, K::StorageUnavailable},
      {SQLITE_CORRUPT, "CORRUPT", K::DataCorruption, K::DataCorruption},
      {SQLITE_CORRUPT_VTAB, "CORRUPT_VTAB", K::DataCorruption, K::DataCorruption},
      {SQLITE_CORRUPT_SEQUENCE, "CORRUPT_SEQUENCE", K::DataCorruption, K::DataCorruption},
      {SQLITE_CORRUPT_INDEX, "CORRUPT_INDEX", K::DataCorruption, K::DataCorruption},
      {SQLITE_NOTFOUND, "NOTFOUND", K::Internal, K::Internal},
      {SQLITE_FULL, "FULL", K::StorageFull, K::StorageFull},
      {SQLITE_CANTOPEN, "CANTOPEN", K::StorageUnavailable, K::StorageUnavailable},
      {SQLITE_CANTOPEN_NOTEMPDIR, "CANTOPEN_NOTEMPDIR", K::StorageUnavailable, K::StorageUnavailable},
      {SQLITE_CANTOPEN_ISDIR, "CANTOPEN_ISDIR", K::StorageUnavailable, K::StorageUnavailable},
      {SQLITE_CANTOPEN_FULLPATH, "CANTOPEN_FULLPATH", K::StorageUnavailable, K::StorageUnavailable},
      {SQLITE_CANTOPEN_SYMLINK, "CANTOPEN_SYMLINK", K::StorageUnavailable, K::StorageUnavailable},
      {SQLITE_PROTOCOL, "PROTOCOL", K::StorageUnavailable, K::StorageUnavailable},
      {SQLITE_EMPTY, "EMPTY", K::InvalidQuery, K::Internal},
      {SQLITE_TOOBIG, "TOOBIG", K::LimitExceeded, K::LimitExceeded},
      {SQLITE_CONSTRAINT, "CONSTRAINT", K::ConstraintViolation, K::Internal},
      {SQLITE_CONSTRAINT_CHECK, "CONSTRAINT_CHECK", K::CheckViolation, K::Internal},
      {SQLITE_CONSTRAINT_COMMITHOOK, "CONSTRAINT_COMMITHOOK", K::ConstraintViolation, K::Internal},
      {SQLITE_CONSTRAINT_FOREIGNKEY, "CONSTRAINT_FOREIGNKEY", K::ForeignKeyViolation, K::Internal},
      {SQLITE_CONSTRAINT_FUNCTION, "CONSTRAINT_FUNCTION", K::ConstraintViolation, K::Internal},
      {SQLITE_CONSTRAINT_NOTNULL, "CONSTRAINT_NOTNULL", K::NotNullViolation, K::Internal},
      {SQLITE_CONSTRAINT_PRIMARYKEY, "CONSTRAINT_PRIMARYKEY", K::UniqueViolation, K::Internal},
      {SQLITE_CONSTRAINT_TRIGGER, "CONSTRAINT_TRIGGER", K::ConstraintViolation, K::Internal},
      {SQLITE_CONSTRAINT_UNIQUE, "CONSTRAINT_UNIQUE", K::UniqueViolation, K::Internal},
      {SQLITE_CONSTRAINT_VTAB, "CONSTRAINT_VTAB", K::ConstraintViolation, K::Internal},
      {SQLITE_CONSTRAINT_ROWID, "CONSTRAINT_ROWID", K::UniqueViolation, K::Internal},
      {SQLITE_CONSTRAINT_PINNED, "CONSTRAINT_PINNED", K::ConstraintViolation, K::Internal},
      {SQLITE_CONSTRAINT_DATATYPE, "CONSTRAINT_DATATYPE", K::TypeMismatch, K::Internal},
      {SQLITE_MISMATCH, "MISMATCH", K::TypeMismatch, K::DataCorruption},
      {SQLITE_MISUSE, "MISUSE", K::Internal, K::Internal},
      {SQLITE_NOLFS, "NOLFS", K::Unsupported, K::Unsupported},
      {SQLITE_FORMAT, "FORMAT", K::InvalidQuery, K::Internal},
      {SQLITE_RANGE, "RANGE", K::InvalidArgument, K::Internal},
      {SQLITE_NOTADB, "NOTADB", K::DataCorruption, K::DataCorruption},
      {SQLITE_NOTICE, "NOTICE", K::InvalidQuery, K::Internal},
      {SQLITE_WARNING, "WARNING", K::InvalidQuery, K::Internal},
      {SQLITE_ROW, "ROW", K::InvalidQuery, K::Internal},
      {SQLITE_DONE, "DONE", K::InvalidQuery, K::Internal},
      {0x7f, "unknown primary code", K::InvalidQuery, K::Internal},
      {SQLITE_CONSTRAINT | (99 << 8), "unknown constraint code", K::ConstraintViolation, K::Internal},
  };
  return cases;
}

// Internal mode is checked through both map_internal_sqlite_error and map_sqlite_error(..., true),
// so the two entry points must agree.
TEST(SqliteErrorMapping, ResultCodesInClientAndInternalMode) {
  for (const CodeCase& c : code_cases()) {
    SCOPED_TRACE(c.name);
    EngineError client = map_sqlite_error(SqliteFailure::from_code(c.code, "some message"), false);
    EXPECT_EQ(client.kind(), c.client);
    // With a message present and no SQL, the diagnostic is the message alone.
    EXPECT_EQ(client.diagnostic(), "some message");
    const auto* source = client.source_as<SqliteFailure>();
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->extended_code(), c.code);
    // The primary code is the low byte of the extended code, which the mapping switches on.
    EXPECT_EQ(source->primary_code(), c.code & 0xff);

    EngineError internal = map_internal_sqlite_error(SqliteFailure::from_code(c.code, "m"));
    EXPECT_EQ(internal.kind(), c.internal);
    EXPECT_EQ(map_sqlite_error(SqliteFailure::from_code(c.code, "m"), true).kind(), c.internal);
  }
}

// SQLite reports a full disk as an I/O failure when it cannot create or grow a file other than by
// writing its own pages (the shared-memory file of a WAL database): the operating system's error
// number tells it apart, and only for the codes that SQLite blames on the operating system.
TEST(SqliteErrorMapping, AFullDiskBehindAnIoFailureIsStorageFull) {
  using K = ErrorKind;
  // The table mixes IOERR and CANTOPEN codes, where the error number decides the kind, with codes
  // whose kind must ignore a leftover ENOSPC.
  const struct {
    int code;
    int system_errno;
    ErrorKind kind;  // in both modes
  } cases[] = {
      {SQLITE_IOERR_SHMSIZE, ENOSPC, K::StorageFull},
      {SQLITE_IOERR_WRITE, ENOSPC, K::StorageFull},
      {SQLITE_IOERR, EDQUOT, K::StorageFull},
      {SQLITE_CANTOPEN, ENOSPC, K::StorageFull},
      {SQLITE_FULL, ENOSPC, K::StorageFull},
      {SQLITE_IOERR_SHMSIZE, EIO, K::StorageUnavailable},
      {SQLITE_IOERR_SHMSIZE, 0, K::StorageUnavailable},
      {SQLITE_CANTOPEN, EACCES, K::StorageUnavailable},
      // A number left from an earlier failure does not change a failure of another kind.
      {SQLITE_BUSY, ENOSPC, K::Busy},
      {SQLITE_CORRUPT, ENOSPC, K::DataCorruption},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "code " << c.code << ", errno " << c.system_errno);
    SqliteFailure failure = SqliteFailure::from_code(c.code, "disk I/O error");
    // The error number is set directly on the failure, since is_out_of_space reads it from there
    // and not from any connection.
    failure.set_system_errno(c.system_errno);
    EXPECT_EQ(map_sqlite_error(failure, false).kind(), c.kind);
    EXPECT_EQ(map_sqlite_error(failure, true).kind(), c.kind);
    // Only the kind changes to StorageFull; the diagnostic stays SQLite's message.
    EXPECT_EQ(map_sqlite_error(failure, true).diagnostic(), "disk I/O error");
  }
}

TEST(SqliteErrorMapping, ResultCodeDiagnostics) {
  EXPECT_EQ(SqliteFailure::from_code(SQLITE_BUSY, "database is locked").text(), "database is locked");
  // With both SQL and offset, text() appends them after the message.
  EXPECT_EQ(SqliteFailure::from_code(SQLITE_ERROR, "near \"SELEC\": syntax error", "SELEC 1", 0).text(),
            "near \"SELEC\": syntax error in SELEC 1 at offset 0");
  // A failure without a message names its code and SQLite's own description of it.
  EXPECT_EQ(SqliteFailure::from_code(SQLITE_CONSTRAINT_UNIQUE, "").text(),
            std::string("Error code 2067: ") + sqlite3_errstr(SQLITE_CONSTRAINT_UNIQUE));
  // For a plain primary code the printed number is the primary itself, here 5; for
  // CONSTRAINT_UNIQUE above it is the full extended value.
  EXPECT_EQ(SqliteFailure::from_code(SQLITE_BUSY, "").text(),
            std::string("Error code 5: ") + sqlite3_errstr(SQLITE_BUSY));
  // The same text becomes the diagnostic after mapping.
  EngineError mapped = map_sqlite_error(SqliteFailure::from_code(SQLITE_FULL, ""), true);
  EXPECT_EQ(mapped.diagnostic(), std::string("Error code 13: ") + sqlite3_errstr(SQLITE_FULL));
}

TEST(SqliteErrorMapping, AccessLayerConditions) {
  using K = ErrorKind;
  // map_sqlite_error takes its failure by value, so each call below copies c.failure and one entry
  // can be mapped twice.
  struct Case {
    SqliteFailure failure;
    K client;
    K internal;
    const char* text;
  };
  // Each entry pins the exact text of one named constructor. The path's bytes, including the
  // non-ASCII ones, pass through invalid_path unchanged.
  const Case cases[] = {
      {SqliteFailure::conversion_failure("Real", 2, "bad value"), K::TypeMismatch, K::DataCorruption,
       "Conversion error from type Real at index: 2, bad value"},
      {SqliteFailure::invalid_column_type("Text", 1, "shard_count"), K::TypeMismatch,
       K::DataCorruption, "Invalid column type Text at index: 1, name: shard_count"},
      {SqliteFailure::integral_value_out_of_range(0, -5), K::NumericOutOfRange, K::DataCorruption,
       "Integer -5 out of range at index 0"},
      {SqliteFailure::utf8_error(3, "invalid utf-8 sequence of 1 bytes from index 0"),
       K::InvalidTextEncoding, K::DataCorruption,
       "invalid utf-8 sequence of 1 bytes from index 0 at index 3"},
      {SqliteFailure::nul_error("nul byte found in provided data at position: 4"), K::InvalidQuery,
       K::Internal, "nul byte found in provided data at position: 4"},
      {SqliteFailure::execute_returned_results(), K::InvalidQuery, K::Internal,
       "Execute returned results - did you mean to call query?"},
      {SqliteFailure::not_read_only(), K::InvalidQuery, K::Internal, "Query is not read-only"},
      {SqliteFailure::multiple_statement(), K::InvalidQuery, K::Internal,
       "Multiple statements provided"},
      {SqliteFailure::invalid_parameter_name(":id"), K::InvalidArgument, K::Internal,
       "Invalid parameter name: :id"},
      {SqliteFailure::invalid_parameter_count(1, 2), K::InvalidArgument, K::Internal,
       "Wrong number of parameters passed to query. Got 1, needed 2"},
      {SqliteFailure::to_sql_conversion("value too large"), K::InvalidArgument, K::Internal,
       "value too large"},
      {SqliteFailure::invalid_path("/tmp/a\xef\xbf\xbd"), K::FailedPrecondition,
       K::FailedPrecondition, "Invalid path: /tmp/a\xef\xbf\xbd"},
      {SqliteFailure::query_returned_no_rows(), K::Internal, K::Internal, "Query returned no rows"},
      {SqliteFailure::query_returned_more_than_one_row(), K::Internal, K::Internal,
       "Query returned more than one row"},
      {SqliteFailure::invalid_column_index(7), K::Internal, K::Internal, "Invalid column index: 7"},
      {SqliteFailure::invalid_column_name("x"), K::Internal, K::Internal, "Invalid column name: x"},
      {SqliteFailure::statement_changed_rows(3), K::Internal, K::Internal, "Query changed 3 rows"},
      {SqliteFailure::invalid_database_index(9), K::Internal, K::Internal,
       "Invalid database index: 9"},
      {SqliteFailure::single_threaded(), K::Internal, K::Internal,
       "SQLite was compiled or configured for single-threaded use only"},
      {SqliteFailure::unwinding_panic(), K::Internal, K::Internal, "unwinding panic"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EngineError client = map_sqlite_error(c.failure, false);
    EXPECT_EQ(client.kind(), c.client);
    EXPECT_EQ(client.diagnostic(), c.text);
    const auto* source = client.source_as<SqliteFailure>();
    ASSERT_NE(source, nullptr);
    // The source keeps the condition, so a caller can still tell which condition was met after
    // mapping.
    EXPECT_EQ(source->condition(), c.failure.condition());
    EngineError internal = map_internal_sqlite_error(c.failure);
    EXPECT_EQ(internal.kind(), c.internal);
    // The diagnostic does not depend on the mode.
    EXPECT_EQ(internal.diagnostic(), c.text);
  }
}

TEST(SqliteErrorMapping, ReadFailureKind) {
  for (int n = 0; n < kErrorKindCount; ++n) {
    auto kind = static_cast<ErrorKind>(n);
    // The kept kinds are chosen by their numeric positions in ErrorKind, so reordering that enum
    // changes what this loop expects.
    bool kept = (n >= 12 && n <= 15) || (n >= 19 && n <= 21);
    SCOPED_TRACE(error_kind_code(kind));
    EXPECT_EQ(read_failure_kind(kind), kept ? kind : ErrorKind::DataCorruption);
  }
  // The reader's wrapper keeps the mapped error as its source.
  EngineError busy = map_internal_sqlite_error(SqliteFailure::from_code(SQLITE_BUSY, "database is locked"));
  // The kind comes from read_failure_kind, so the wrapper is Busy rather than DataCorruption; the
  // mapped error is moved in as its source.
  EngineError wrapped = storage_error(read_failure_kind(busy.kind()), "failed to read the shard count",
                                      std::move(busy));
  EXPECT_EQ(wrapped.kind(), ErrorKind::Busy);
  // A missing row is Internal after mapping and becomes DataCorruption once it is treated as a
  // failed read.
  EngineError missing = map_internal_sqlite_error(SqliteFailure::query_returned_no_rows());
  EXPECT_EQ(read_failure_kind(missing.kind()), ErrorKind::DataCorruption);
}

// An interruption is Cancelled in every form SQLite reports it, for the application's SQL and for
// the system's own, and a read of stored state keeps it so; SQLite's generic code with any other
// message keeps its kind.
TEST(SqliteErrorMapping, InterruptionInEveryFormIsCancelled) {
  using K = ErrorKind;
  // `interruption` is what is_sqlite_interruption must answer; `client` and `internal` are the
  // kinds mapped in each mode.
  struct Case {
    const char* name;
    SqliteFailure failure;
    bool interruption;
    K client;
    K internal;
  };
  // Besides SQLITE_INTERRUPT itself, only SQLITE_ERROR with exactly "interrupted" counts, with or
  // without SQL and offset. The compile-failure case matches because the check reads message(),
  // not text(), which has the SQL appended.
  const Case cases[] = {
      {"interrupt code", SqliteFailure::from_code(SQLITE_INTERRUPT, "interrupted"), true, K::Cancelled, K::Cancelled},
      {"generic code while a pragma function's table is set up", SqliteFailure::from_code(SQLITE_ERROR, "interrupted"),
       true, K::Cancelled, K::Cancelled},
      {"the same as a compile failure",
       SqliteFailure::from_code(SQLITE_ERROR, "interrupted", "SELECT * FROM pragma_table_xinfo('t')", 0), true,
       K::Cancelled, K::Cancelled},
      {"generic code, other message", SqliteFailure::from_code(SQLITE_ERROR, "vtable constructor failed: t"), false,
       K::InvalidQuery, K::Internal},
      {"generic code, longer message", SqliteFailure::from_code(SQLITE_ERROR, "interrupted by the user"), false,
       K::InvalidQuery, K::Internal},
      {"corruption code with that message", SqliteFailure::from_code(SQLITE_CORRUPT, "interrupted"), false,
       K::DataCorruption, K::DataCorruption},
      {"a condition with that text", SqliteFailure::to_sql_conversion("interrupted"), false, K::InvalidArgument,
       K::Internal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_sqlite_interruption(c.failure), c.interruption);
    EXPECT_EQ(map_sqlite_error(c.failure, false).kind(), c.client);
    EngineError internal = map_internal_sqlite_error(c.failure);
    EXPECT_EQ(internal.kind(), c.internal);
    // Only real interruptions are checked here: their Cancelled kind must survive
    // read_failure_kind and not become DataCorruption.
    if (c.interruption) {
      EXPECT_EQ(read_failure_kind(internal.kind()), K::Cancelled);
    }
  }
}

// A read that failed with a code it did not expect is DataCorruption by read_failure_kind, but
// it judged nothing; a corruption found in what was read (or reported as such by SQLite) is a
// verdict.
TEST(SqliteErrorMapping, FailedReadCorruptionIsToldFromAVerdict) {
  // Plays the part of a reader of stored state: it maps in internal mode, picks the kind through
  // read_failure_kind and wraps the result with storage_error.
  auto read = [](SqliteFailure failure) {
    EngineError mapped = map_internal_sqlite_error(std::move(failure));
    const ErrorKind kind = read_failure_kind(mapped.kind());
    return storage_error(kind, "failed to inspect shard metadata columns", std::move(mapped));
  };
  struct Case {
    const char* name;
    EngineError error;
    bool failed_read;
  };
  // NOTFOUND, MISUSE and a generic-code SQLITE_ERROR map to Internal and are turned into
  // DataCorruption by `read`, so they count as failed reads, even behind a second wrapper.
  // SQLite's own corruption, a condition source and an error with no SQLite source do not count.
  // Busy and an interruption keep their own kinds.
  Case cases[] = {
      {"unexpected generic code", read(SqliteFailure::from_code(SQLITE_ERROR, "vtable constructor failed: t")), true},
      {"unexpected internal code", read(SqliteFailure::from_code(SQLITE_NOTFOUND, "")), true},
      {"wrapped again", storage_error(ErrorKind::DataCorruption, "outer",
                                      read(SqliteFailure::from_code(SQLITE_MISUSE, "bad parameter or other API misuse"))),
       true},
      {"SQLite's own corruption", read(SqliteFailure::from_code(SQLITE_CORRUPT, "database disk image is malformed")),
       false},
      {"a wrong type in a row read", read(SqliteFailure::invalid_column_type("Text", 1, "pk")), false},
      {"a missing row", read(SqliteFailure::query_returned_no_rows()), false},
      {"a check on what was read", new_engine_error(ErrorKind::DataCorruption, "shard metadata table is not STRICT"),
       false},
      {"not a corruption at all", read(SqliteFailure::from_code(SQLITE_BUSY, "database is locked")), false},
      {"an interruption", read(SqliteFailure::from_code(SQLITE_ERROR, "interrupted")), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_failed_read_corruption(c.error), c.failed_read);
  }
}

// Takes an SQLite failure from a live connection, the way the access layer does.
SqliteFailure last_failure(sqlite3* db, int rc) {
  // Prefers the connection's extended code and falls back to the returned code when that is 0; the
  // message is the connection's current one.
  return SqliteFailure::from_code(sqlite3_extended_errcode(db) ? sqlite3_extended_errcode(db) : rc,
                                  sqlite3_errmsg(db));
}

class RealSqliteFailures : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
              SQLITE_OK);
    // With extended codes enabled, the code that sqlite3_exec returns is itself an extended code.
    sqlite3_extended_result_codes(db_, 1);
    // One violation of each kind is ready to trigger: name is NOT NULL and UNIQUE, n has a CHECK,
    // child references parent with foreign keys on, and STRICT rejects text in an INTEGER column.
    // The row (1, 'a', 1) supplies the duplicates.
    ASSERT_EQ(sqlite3_exec(db_,
                           "PRAGMA foreign_keys = ON;"
                           "CREATE TABLE parent (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE,"
                           " n INTEGER CHECK (n > 0)) STRICT;"
                           "CREATE TABLE child (id INTEGER PRIMARY KEY,"
                           " parent_id INTEGER REFERENCES parent(id)) STRICT;"
                           "INSERT INTO parent VALUES (1, 'a', 1);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  void TearDown() override { sqlite3_close(db_); }

  // Expects the SQL to fail, then builds the failure from the connection's state right after the
  // call.
  SqliteFailure run_failing(const char* sql) {
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    EXPECT_NE(rc, SQLITE_OK) << sql;
    return last_failure(db_, rc);
  }

  sqlite3* db_ = nullptr;
};

TEST_F(RealSqliteFailures, ConstraintViolationsInBothModes) {
  struct Case {
    const char* sql;
    ErrorKind client;
  };
  // (2, 'a', 1) clashes on the unique name and (1, 'b', 1) on the primary key; both are
  // UniqueViolation.
  const Case cases[] = {
      {"INSERT INTO parent VALUES (2, 'a', 1)", ErrorKind::UniqueViolation},
      {"INSERT INTO parent VALUES (1, 'b', 1)", ErrorKind::UniqueViolation},
      {"INSERT INTO parent VALUES (3, NULL, 1)", ErrorKind::NotNullViolation},
      {"INSERT INTO parent VALUES (4, 'c', 0)", ErrorKind::CheckViolation},
      {"INSERT INTO child VALUES (1, 99)", ErrorKind::ForeignKeyViolation},
      {"INSERT INTO parent VALUES (5, 'd', 'text')", ErrorKind::TypeMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    SqliteFailure failure = run_failing(c.sql);
    EngineError client = map_sqlite_error(failure, false);
    EXPECT_EQ(client.kind(), c.client);
    // The diagnostic is SQLite's own message, since last_failure passes no SQL or offset.
    EXPECT_EQ(client.diagnostic(), sqlite3_errmsg(db_));
    // Every constraint failure of the system's own statements is Internal.
    EXPECT_EQ(map_internal_sqlite_error(failure).kind(), ErrorKind::Internal);
  }
  // Run again on its own to pin the exact extended code and text of one real failure.
  SqliteFailure unique = run_failing("INSERT INTO parent VALUES (2, 'a', 1)");
  EXPECT_EQ(unique.extended_code(), SQLITE_CONSTRAINT_UNIQUE);
  EXPECT_EQ(unique.text(), "UNIQUE constraint failed: parent.name");
}

TEST_F(RealSqliteFailures, SyntaxErrorIsInvalidQueryForClientsOnly) {
  // A syntax error is SQLITE_ERROR, which falls to the default branch of result_code_kind.
  SqliteFailure failure = run_failing("SELEC 1");
  EXPECT_EQ(map_sqlite_error(failure, false).kind(), ErrorKind::InvalidQuery);
  EXPECT_EQ(map_sqlite_error(failure, true).kind(), ErrorKind::Internal);
}

// The default file system replaced, while it lives, by one on which no file can be created because
// the disk is full: SQLite reports CANTOPEN and records ENOSPC as the operating system's error.
class FullDiskFileSystem {
 public:
  // Starts from a copy of the current default VFS, so every method except open and last-error
  // behaves as the real one.
  FullDiskFileSystem() : real_(sqlite3_vfs_find(nullptr)) {
    vfs_ = *real_;
    vfs_.pNext = nullptr;
    vfs_.zName = "velkoro-test-full-disk";
    // Every open fails. pMethods is left null, which tells SQLite there is no open file to close.
    vfs_.xOpen = [](sqlite3_vfs*, const char*, sqlite3_file* file, int, int*) -> int {
      file->pMethods = nullptr;
      errno = ENOSPC;
      return SQLITE_CANTOPEN;
    };
    // The error number SQLite records for the failed open is taken from here, so the failure
    // carries ENOSPC.
    vfs_.xGetLastError = [](sqlite3_vfs*, int, char*) -> int { return ENOSPC; };
    // The second argument makes this VFS the default, so Connection::open uses it without naming
    // it.
    sqlite3_vfs_register(&vfs_, 1);
  }
  // The real VFS is made the default again before the copy is unregistered, so later opens in this
  // process go back to the real file system.
  ~FullDiskFileSystem() {
    sqlite3_vfs_register(real_, 1);
    sqlite3_vfs_unregister(&vfs_);
  }
  FullDiskFileSystem(const FullDiskFileSystem&) = delete;
  FullDiskFileSystem& operator=(const FullDiskFileSystem&) = delete;

 private:
  sqlite3_vfs* real_;
  sqlite3_vfs vfs_{};
};

TEST(RealSqliteFailuresOnFiles, AFileThatCannotBeCreatedOnAFullDiskIsStorageFull) {
  const std::string path = ::testing::TempDir() + "velkoro-error-test-full-disk.sqlite";
  // The fake VFS lives only inside this lambda, so it is gone before the second open below.
  SqliteResult<Connection> opened = [&] {
    FullDiskFileSystem full;
    return Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  }();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().primary_code(), SQLITE_CANTOPEN);
  EXPECT_EQ(opened.error().system_errno(), ENOSPC);
  // CANTOPEN together with ENOSPC is the case that is_out_of_space turns into StorageFull.
  EXPECT_EQ(map_sqlite_error(opened.error(), false).kind(), ErrorKind::StorageFull);
  // The same open with room to spare.
  SqliteResult<Connection> again = Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  // The same path must open once the real VFS is back, which shows that the first failure came
  // only from the replaced file system.
  ASSERT_TRUE(again) << again.error().text();
  std::remove(path.c_str());
}

TEST(RealSqliteFailuresOnFiles, NotADatabaseIsCorruptionInBothModes) {
  std::string path = ::testing::TempDir() + "velkoro-error-test-notadb.sqlite";
  {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // 4096 bytes of 'x' leave the file without a valid SQLite header.
    std::string junk(4096, 'x');
    std::fwrite(junk.data(), 1, junk.size(), f);
    std::fclose(f);
  }
  sqlite3* db = nullptr;
  // The open succeeds because SQLite does not read the header until the first statement, so the
  // failure shows up only at the exec below.
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_extended_result_codes(db, 1);
  int rc = sqlite3_exec(db, "SELECT * FROM sqlite_schema", nullptr, nullptr, nullptr);
  // Built before the close, while the connection still holds the message and code.
  SqliteFailure failure = last_failure(db, rc);
  sqlite3_close(db);
  std::remove(path.c_str());
  EXPECT_EQ(failure.primary_code(), SQLITE_NOTADB);
  EXPECT_EQ(map_sqlite_error(failure, false).kind(), ErrorKind::DataCorruption);
  EXPECT_EQ(map_sqlite_error(failure, true).kind(), ErrorKind::DataCorruption);
}

// The interruption lands while a statement over a table-valued PRAGMA function is prepared (here
// from the authorizer, which runs during the prepare): SQLite reports its generic code with the
// message "interrupted", and the mapping makes that Cancelled, not an internal failure.
TEST_F(RealSqliteFailures, InterruptionWhileAPragmaFunctionIsSetUp) {
  for (const char* sql : {"SELECT name FROM pragma_table_xinfo('parent')",
                          "SELECT strict FROM pragma_table_list WHERE name = 'parent'",
                          "SELECT 1 FROM pragma_foreign_key_check LIMIT 1"}) {
    SCOPED_TRACE(sql);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
    sqlite3_extended_result_codes(db, 1);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE parent (id INTEGER PRIMARY KEY) STRICT", nullptr, nullptr, nullptr),
              SQLITE_OK);
    int calls = 0;
    // The handle and counter reach the callback through the context pointer. The callback requests
    // the interrupt on its second call and still returns SQLITE_OK, so the failure comes from the
    // interruption and not from a denial.
    auto interrupt_on_second_call = [](void* context, int, const char*, const char*, const char*, const char*) {
      auto* state = static_cast<std::pair<sqlite3*, int*>*>(context);
      if (++*state->second == 2) sqlite3_interrupt(state->first);
      return SQLITE_OK;
    };
    std::pair<sqlite3*, int*> state{db, &calls};
    ASSERT_EQ(sqlite3_set_authorizer(db, interrupt_on_second_call, &state), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    const int rc = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
    // Finalized before the assertions, so an early return cannot leave a statement behind on the
    // connection.
    sqlite3_finalize(statement);
    // SQLite reports its generic code here, not SQLITE_INTERRUPT, which is why the message check
    // exists.
    ASSERT_EQ(rc, SQLITE_ERROR);
    SqliteFailure failure = last_failure(db, rc);
    sqlite3_close(db);
    EXPECT_EQ(failure.message(), "interrupted");
    EXPECT_TRUE(is_sqlite_interruption(failure));
    // Without the interruption check, internal mode would map this SQLITE_ERROR to Internal.
    EXPECT_EQ(map_internal_sqlite_error(failure).kind(), ErrorKind::Cancelled);
  }
}

}  // namespace
}  // namespace velkoro::platform
