#include "platform/sqlite/sqlite.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "platform/testing/scratch_database_test.h"

namespace velkoro::platform {
namespace {

namespace fs = std::filesystem;
using Condition = SqliteFailure::Condition;

class SqliteLayerTest : public testing::ScratchDatabaseTest {
 protected:
  Statement prepare(std::string_view sql) {
    auto statement = Statement::prepare(*db_, sql);
    EXPECT_TRUE(statement) << statement.error().text();
    return std::move(*statement);
  }

};

TEST_F(SqliteLayerTest, OpenReportsFailuresWithExtendedCodes) {
  auto missing = Connection::open(dir_.file("absent.sqlite"), SQLITE_OPEN_READWRITE);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().condition(), Condition::ResultCode);
  EXPECT_EQ(missing.error().primary_code(), SQLITE_CANTOPEN);

  // A symbolic link is never followed, even to a good database.
  fs::create_symlink(dir_.path() / "test.sqlite", dir_.path() / "link.sqlite");
  auto linked = Connection::open(dir_.file("link.sqlite"), SQLITE_OPEN_READWRITE);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().primary_code(), SQLITE_CANTOPEN);

  auto nul = Connection::open(std::string("a\0b", 3), SQLITE_OPEN_READWRITE);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().condition(), Condition::InvalidPath);
  EXPECT_EQ(nul.error().text(), "Invalid path: a");
}

// A connection that opens its WAL file without the create flag creates a missing one all the
// same, and shares the file's locks with the default VFS's connections: a write lock held by one
// of them keeps it from writing.
TEST_F(SqliteLayerTest, ReusingAnExistingLogSharesTheFileWithOtherConnections) {
  ASSERT_TRUE(db_->exec("PRAGMA journal_mode = WAL; CREATE TABLE t(id INTEGER PRIMARY KEY)"));
  db_.reset();
  const std::string path = dir_.file("test.sqlite");
  ASSERT_FALSE(fs::exists(path + "-wal"));

  auto first = Connection::open(path, SQLITE_OPEN_READWRITE, WalOpening::ReuseExisting);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(first->exec("INSERT INTO t VALUES (1)"));
  ASSERT_TRUE(fs::exists(path + "-wal"));

  auto plain = Connection::open(path, SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(plain) << plain.error().text();
  auto second = Connection::open(path, SQLITE_OPEN_READWRITE, WalOpening::ReuseExisting);
  ASSERT_TRUE(second) << second.error().text();
  ASSERT_TRUE(plain->exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (2)"));
  auto blocked = second->exec("INSERT INTO t VALUES (3)");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().primary_code(), SQLITE_BUSY);
  ASSERT_TRUE(plain->exec("COMMIT"));
  ASSERT_TRUE(second->exec("INSERT INTO t VALUES (3)"));
  Statement count = *Statement::prepare(*first, "SELECT count(*) FROM t");
  EXPECT_EQ(query_integer_value(count).value_or(-1), 3);
}

TEST_F(SqliteLayerTest, ExecRunsBatchesAndStepFailuresCarryExtendedCodes) {
  ASSERT_TRUE(db_->exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT NOT NULL); INSERT INTO t VALUES (1, 'a');"));
  auto bad = db_->exec("INSERT INTO t VALUES (2, NULL)");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().extended_code(), SQLITE_CONSTRAINT_NOTNULL);

  Statement dup = prepare("INSERT INTO t VALUES (1, 'b')");
  auto stepped = dup.step();
  ASSERT_FALSE(stepped);
  EXPECT_EQ(stepped.error().extended_code(), SQLITE_CONSTRAINT_PRIMARYKEY);
  EXPECT_FALSE(stepped.error().message().empty());
}

TEST_F(SqliteLayerTest, PrepareAcceptsExactlyOneStatement) {
  struct Case {
    std::string sql;
    bool ok;
    Condition condition;
  };
  const std::vector<Case> cases = {
      {"SELECT 1", true, Condition::ResultCode},
      {"SELECT 1;", true, Condition::ResultCode},
      {"SELECT 1; -- done", true, Condition::ResultCode},
      {"SELECT 1;  /* trailing */ \n\t ", true, Condition::ResultCode},
      {"SELECT 1; SELECT 2", false, Condition::MultipleStatement},
      {"SELECT 1; -- c\n SELECT 2;", false, Condition::MultipleStatement},
      {"SELECT 1; SELEC 2", false, Condition::ResultCode},
      {std::string("SELECT 1\0; DROP TABLE x", 24), false, Condition::NulError},
  };
  for (const Case& c : cases) {
    auto statement = Statement::prepare(*db_, c.sql);
    EXPECT_EQ(statement.has_value(), c.ok) << c.sql;
    if (!c.ok && !statement) {
      EXPECT_EQ(statement.error().condition(), c.condition) << c.sql;
      if (c.condition == Condition::MultipleStatement) {
        EXPECT_EQ(statement.error().text(), "Multiple statements provided");
      }
    }
  }
}

TEST_F(SqliteLayerTest, CompileFailureKeepsTextAndOffset) {
  auto first = Statement::prepare(*db_, "SELECT * FRM t");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().primary_code(), SQLITE_ERROR);
  EXPECT_EQ(first.error().sql(), "SELECT * FRM t");
  ASSERT_TRUE(first.error().offset().has_value());
  EXPECT_EQ(*first.error().offset(), 9);

  // A failing second statement reports its offset within the whole text.
  auto second = Statement::prepare(*db_, "SELECT 1; SELECT * FRM t");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().sql(), "SELECT 1; SELECT * FRM t");
  ASSERT_TRUE(second.error().offset().has_value());
  EXPECT_EQ(*second.error().offset(), 19);
}

TEST_F(SqliteLayerTest, BindsAndReadsEveryStorageClass) {
  ASSERT_TRUE(db_->exec("CREATE TABLE v(a, b, c, d, e, f, g)"));
  Statement insert = prepare("INSERT INTO v VALUES (?, ?, ?, ?, ?, ?, ?)");
  EXPECT_EQ(insert.parameter_count(), 7);
  EXPECT_FALSE(insert.readonly());
  const std::vector<std::uint8_t> blob = {0, 1, 2, 255};
  ASSERT_TRUE(insert.bind_null(1));
  ASSERT_TRUE(insert.bind_int64(2, INT64_MIN));
  ASSERT_TRUE(insert.bind_double(3, -0.0));
  ASSERT_TRUE(insert.bind_text(4, std::string_view("h\xc3\xa9")));
  ASSERT_TRUE(insert.bind_blob(5, blob));
  ASSERT_TRUE(insert.bind_text(6, std::string_view()));  // empty, not NULL
  ASSERT_TRUE(insert.bind_blob(7, {}));                   // empty, not NULL
  auto done = insert.step();
  ASSERT_TRUE(done);
  EXPECT_FALSE(*done);

  Statement select = prepare("SELECT a, b, c, d, e AS blob_column, f, g FROM v");
  EXPECT_TRUE(select.readonly());
  EXPECT_EQ(select.column_count(), 7);
  EXPECT_EQ(*select.column_name(4), "blob_column");
  EXPECT_FALSE(select.column_name(7));
  auto row = select.step();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(select.column_storage(0), StorageClass::Null);
  EXPECT_EQ(select.column_storage(1), StorageClass::Integer);
  EXPECT_EQ(select.column_int64(1), INT64_MIN);
  EXPECT_EQ(select.column_storage(2), StorageClass::Real);
  EXPECT_TRUE(std::signbit(select.column_double(2)));
  EXPECT_EQ(select.column_storage(3), StorageClass::Text);
  EXPECT_EQ(select.column_text(3), "h\xc3\xa9");
  EXPECT_EQ(select.column_storage(4), StorageClass::Blob);
  auto read_blob = select.column_blob(4);
  EXPECT_EQ(std::vector<std::uint8_t>(read_blob.begin(), read_blob.end()), blob);
  EXPECT_EQ(select.column_storage(5), StorageClass::Text);
  EXPECT_EQ(select.column_text(5), "");
  EXPECT_EQ(select.column_storage(6), StorageClass::Blob);
  EXPECT_EQ(select.column_bytes(6), 0u);
  EXPECT_FALSE(*select.step());
}

TEST_F(SqliteLayerTest, EmptyTextPreparesToNothing) {
  for (std::string_view sql : {"", "  ", "-- only a comment", "/* c */ ;"}) {
    auto statement = Statement::prepare(*db_, sql);
    ASSERT_TRUE(statement) << sql;
    EXPECT_EQ(statement->column_count(), 0);
    auto row = statement->step();
    ASSERT_TRUE(row);
    EXPECT_FALSE(*row);
  }
}

TEST_F(SqliteLayerTest, SingleRowHelpers) {
  ASSERT_TRUE(db_->exec("CREATE TABLE k(i, t); INSERT INTO k VALUES (42, 'forty-two');"
                        "INSERT INTO k VALUES (7, CAST(X'ff00' AS TEXT));"));

  Statement integer = prepare("SELECT i FROM k ORDER BY i DESC");
  EXPECT_EQ(query_integer_value(integer), 42);
  // Reset afterwards: the statement runs again from the start.
  EXPECT_EQ(query_integer_value(integer), 42);

  Statement text = prepare("SELECT t FROM k WHERE i = 42");
  EXPECT_EQ(query_text_value(text), "forty-two");

  Statement exists = prepare("SELECT EXISTS(SELECT 1 FROM k WHERE i = 7)");
  EXPECT_EQ(query_exists(exists), true);
  Statement absent = prepare("SELECT EXISTS(SELECT 1 FROM k WHERE i = 8)");
  EXPECT_EQ(query_exists(absent), false);

  struct Failing {
    std::string sql;
    int helper;  // 0 integer, 1 text, 2 exists
    Condition condition;
    std::string text;
  };
  const std::vector<Failing> failing = {
      {"SELECT i FROM k WHERE i = 0", 0, Condition::QueryReturnedNoRows, "Query returned no rows"},
      {"SELECT t AS label FROM k WHERE i = 42", 0, Condition::InvalidColumnType,
       "Invalid column type Text at index: 0, name: label"},
      {"SELECT NULL AS n", 1, Condition::InvalidColumnType, "Invalid column type Null at index: 0, name: n"},
      {"SELECT 5 AS five", 1, Condition::InvalidColumnType, "Invalid column type Integer at index: 0, name: five"},
      {"SELECT t FROM k WHERE i = 7", 1, Condition::Utf8Error, ""},
      {"SELECT 1.5 AS r", 2, Condition::InvalidColumnType, "Invalid column type Real at index: 0, name: r"},
  };
  for (const Failing& f : failing) {
    Statement statement = prepare(f.sql);
    std::optional<SqliteFailure> failure;
    if (f.helper == 0) {
      auto r = query_integer_value(statement);
      if (!r) failure = r.error();
    } else if (f.helper == 1) {
      auto r = query_text_value(statement);
      if (!r) failure = r.error();
    } else {
      auto r = query_exists(statement);
      if (!r) failure = r.error();
    }
    ASSERT_TRUE(failure.has_value()) << f.sql;
    EXPECT_EQ(failure->condition(), f.condition) << f.sql;
    if (!f.text.empty()) {
      EXPECT_EQ(failure->text(), f.text) << f.sql;
    }
  }

  // A step failure is returned as SQLite reported it.
  Statement overflowing = prepare("SELECT abs(-9223372036854775807 - 1)");
  auto overflow = query_integer_value(overflowing);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().condition(), Condition::ResultCode);
  EXPECT_EQ(overflow.error().primary_code(), SQLITE_ERROR);
}

// The statement cache hands a compiled statement out again for the same text only, reset and with
// no bindings left from its last user, reports each reuse, keeps the most recently used entries,
// and never lets a statement outlive its connection's cache unsafely.
TEST_F(SqliteLayerTest, StatementCacheReusesOnlyCleanStatements) {
  ASSERT_TRUE(db_->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT); INSERT INTO t VALUES (1, 'a'), (2, 'b')"));
  std::vector<sqlite3_stmt*> reused;
  db_->enable_statement_cache(2, [&](sqlite3_stmt* statement) { reused.push_back(statement); });

  sqlite3_stmt* first = nullptr;
  {
    auto statement = Statement::prepare_cached(*db_, "SELECT ?1, count(*) FROM t");
    ASSERT_TRUE(statement);
    first = statement->handle();
    ASSERT_TRUE(statement->bind_text(1, "secret"));
    ASSERT_TRUE(*statement->step());  // left in the middle of its read
  }
  // Given back reset: no read transaction stays open on the connection.
  EXPECT_EQ(sqlite3_stmt_busy(first), 0);
  {
    auto statement = Statement::prepare_cached(*db_, "SELECT ?1, count(*) FROM t");
    ASSERT_TRUE(statement);
    EXPECT_EQ(statement->handle(), first);
    ASSERT_TRUE(*statement->step());
    EXPECT_EQ(statement->column_storage(0), StorageClass::Null);  // the last caller's value is gone
    EXPECT_EQ(statement->column_int64(1), 2);
  }
  EXPECT_EQ(reused, std::vector<sqlite3_stmt*>{first});

  // Another text never gets it; plain prepare never uses the cache.
  {
    auto other = Statement::prepare_cached(*db_, "SELECT ?1, count(*) FROM t ");
    ASSERT_TRUE(other);
    EXPECT_NE(other->handle(), first);
    Statement plain = prepare("SELECT ?1, count(*) FROM t");
    EXPECT_NE(plain.handle(), first);
  }
  EXPECT_EQ(reused.size(), 1u);

  // A capacity of 2: the least recently given back goes first. The cache now holds, oldest
  // first, "...t" and "...t "; giving back a third text drops "...t".
  { ASSERT_TRUE(Statement::prepare_cached(*db_, "SELECT 3")); }
  {
    auto again = Statement::prepare_cached(*db_, "SELECT ?1, count(*) FROM t");
    ASSERT_TRUE(again);
    EXPECT_EQ(reused.size(), 1u);  // compiled anew
  }

  // Failures and empty texts are not cached and do not disturb it.
  EXPECT_FALSE(Statement::prepare_cached(*db_, "SELECT * FROM missing"));
  EXPECT_FALSE(Statement::prepare_cached(*db_, "SELECT 1; SELECT 2"));
  {
    auto empty = Statement::prepare_cached(*db_, "  ");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->handle(), nullptr);
  }

  // A statement still out when its connection closes is finalized on its own later; the close
  // itself succeeds once it is (close_v2 semantics), and nothing dangles.
  auto out = Statement::prepare_cached(*db_, "SELECT v FROM t");
  ASSERT_TRUE(out);
  ASSERT_TRUE(*out->step());
  (void)db_->close();
  EXPECT_EQ(out->column_text(0), "a");  // still readable: SQLite defers the close
  out = std::unexpected(SqliteFailure::multiple_statement());  // finalized, back to a dropped cache
}

TEST(Utf8Validation, AgreesWithTheEncodingRules) {
  struct Case {
    std::string text;
    std::optional<std::size_t> bad;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"plain ascii text, longer than eight bytes", std::nullopt},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", std::nullopt},  // 2-, 3- and 4-byte forms
      {"\xf4\x8f\xbf\xbf", std::nullopt},                        // U+10FFFF
      {"abcdefgh\xff", 8},
      {"\xc0\xaf", 0},              // overlong
      {"\xe0\x80\xaf", 0},          // overlong
      {"\xed\xa0\x80", 0},          // surrogate
      {"\xf4\x90\x80\x80", 0},      // above U+10FFFF
      {"ab\xe2\x82", 2},            // truncated
      {"\xc3\x28", 0},              // bad continuation
      {"0123456789\x80", 10},       // stray continuation after a fast-path chunk
  };
  for (const Case& c : cases) EXPECT_EQ(first_invalid_utf8(c.text), c.bad) << ::testing::PrintToString(c.text);
}

}  // namespace
}  // namespace velkoro::platform
