/*
 * Tests Transaction against a scratch database with one table t. Committed rows stay, and a
 * transaction left at scope exit rolls back. Moving a transaction passes its ownership to the new
 * object. A deferred read holds one snapshot under WAL. The file also checks the connection's
 * change counters.
 */
#include "platform/sqlite/sqlite_transaction.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "platform/testing/scratch_database_test.h"

namespace velkoro::platform {
namespace {

class TransactionTest : public testing::ScratchDatabaseTest {
 protected:
  const char* schema_sql() const override { return "CREATE TABLE t (v INTEGER)"; }

  // Reads through the fixture's own connection, so inside a transaction it sees that transaction's
  // view; -1 marks a failed read.
  std::int64_t count() {
    auto statement = Statement::prepare(*db_, "SELECT count(*) FROM t");
    EXPECT_TRUE(statement);
    auto value = query_integer_value(*statement);
    EXPECT_TRUE(value);
    return value.value_or(-1);
  }
};

TEST_F(TransactionTest, CommitKeepsAndScopeExitRollsBack) {
  {
    auto transaction = Transaction::begin_write(*db_);
    ASSERT_TRUE(transaction) << transaction.error().text();
    EXPECT_TRUE(db_->in_transaction());
    ASSERT_TRUE(db_->exec("INSERT INTO t VALUES (1), (2)"));
    ASSERT_TRUE(transaction->commit());
    EXPECT_FALSE(transaction->active());
    EXPECT_FALSE(db_->in_transaction());
  }
  EXPECT_EQ(count(), 2);
  {
    auto transaction = Transaction::begin_write(*db_);
    ASSERT_TRUE(transaction);
    ASSERT_TRUE(db_->exec("INSERT INTO t VALUES (3)"));
    // The source becomes inactive, so only `moved` rolls back at scope exit, undoing the insert of
    // 3.
    Transaction moved = std::move(*transaction);
    EXPECT_FALSE(transaction->active());
    EXPECT_TRUE(moved.active());
  }
  EXPECT_FALSE(db_->in_transaction());
  EXPECT_EQ(count(), 2);
  // A second commit, or a begin inside a transaction, fails instead of touching another one.
  auto transaction = Transaction::begin_read(*db_);
  ASSERT_TRUE(transaction);
  // SQLite refuses a BEGIN inside an open transaction, so begin_write fails and the read
  // transaction stays.
  EXPECT_FALSE(Transaction::begin_write(*db_));
  transaction->rollback();
  EXPECT_FALSE(db_->in_transaction());
  // rollback already cleared active_, so commit returns SQLITE_MISUSE without sending COMMIT.
  EXPECT_FALSE(transaction->commit());
}

TEST_F(TransactionTest, ReadFormSeesOneSnapshot) {
  auto other = Connection::open(dir_.file("test.sqlite"), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(other);
  // WAL lets the other connection write while this one keeps reading its snapshot, which is taken
  // at the first count().
  ASSERT_TRUE(db_->exec("PRAGMA journal_mode = WAL"));
  auto transaction = Transaction::begin_read(*db_);
  ASSERT_TRUE(transaction);
  EXPECT_EQ(count(), 0);
  ASSERT_TRUE(other->exec("INSERT INTO t VALUES (1)"));
  EXPECT_EQ(count(), 0);
  ASSERT_TRUE(transaction->commit());
  EXPECT_EQ(count(), 1);
}

TEST_F(TransactionTest, ChangeCounts) {
  ASSERT_TRUE(db_->exec("INSERT INTO t VALUES (1), (2), (3)"));
  EXPECT_EQ(db_->changes(), 3);
  const std::int64_t total = db_->total_changes();
  ASSERT_TRUE(db_->exec("CREATE TABLE u (x)"));
  // A statement other than INSERT, UPDATE or DELETE leaves the last count; only the total tells
  // that it changed nothing.
  EXPECT_EQ(db_->changes(), 3);
  EXPECT_EQ(db_->total_changes(), total);
  ASSERT_TRUE(db_->exec("DELETE FROM t WHERE v = 1"));
  EXPECT_EQ(db_->changes(), 1);
  EXPECT_EQ(db_->total_changes(), total + 1);
}

}  // namespace
}  // namespace velkoro::platform
