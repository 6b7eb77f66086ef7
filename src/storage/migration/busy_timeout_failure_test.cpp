// Paths that only a failing sqlite3_busy_timeout reaches. SQLite refuses to set a busy timeout
// only on a misused handle, so this test program is linked with sqlite3_busy_timeout wrapped
// (the linker's --wrap): while a test asks for it, every call on its thread fails.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "platform/testing/scratch_database_test.h"
#include "storage/migration/migration_step.h"

namespace {
thread_local bool t_fail_busy_timeouts = false;
}  // namespace

extern "C" int __real_sqlite3_busy_timeout(sqlite3* db, int ms);
extern "C" int __wrap_sqlite3_busy_timeout(sqlite3* db, int ms) {
  if (t_fail_busy_timeouts) return SQLITE_MISUSE;
  return __real_sqlite3_busy_timeout(db, ms);
}

namespace velkoro::storage {
namespace {

// Makes every sqlite3_busy_timeout call of this thread fail while it lives.
struct FailingBusyTimeouts {
  FailingBusyTimeouts() { t_fail_busy_timeouts = true; }
  ~FailingBusyTimeouts() { t_fail_busy_timeouts = false; }
};

// BEGIN IMMEDIATE succeeded, but the step regime around it could not restore the busy timeout:
// the begin fails, and the transaction it opened is rolled back, not left open on the connection
// with its write lock.
TEST(BusyTimeoutFailure, ABeginWhoseBusyTimeoutCannotBeRestoredLeavesNoTransactionOpen) {
  platform::testing::ScratchDir dir;
  const std::string path = dir.file("manifest.sqlite");
  auto opened = platform::Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(opened) << opened.error().text();
  platform::Connection connection = std::move(*opened);
  ASSERT_TRUE(connection.exec("PRAGMA journal_mode = WAL; CREATE TABLE t (x)"));

  Result<MigrationTransaction> begun = [&] {
    FailingBusyTimeouts failing;
    return begin_migration_transaction(connection, core::RequestControl::create(std::nullopt));
  }();
  ASSERT_FALSE(begun);
  EXPECT_EQ(begun.error().diagnostic(), "failed to restore the schema-migration busy timeout");
  EXPECT_FALSE(connection.in_transaction());
  auto other = platform::Connection::open(path, SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_TRUE(other->exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (1); COMMIT")) << "the write lock is still held";
}

}  // namespace
}  // namespace velkoro::storage
