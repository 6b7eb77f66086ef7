// The one owner of a transaction on an SQLite connection: BEGIN when made, ROLLBACK when it goes
// out of scope unless commit() ran. Code that needs a transaction holds one of these instead of
// issuing BEGIN, COMMIT and ROLLBACK itself, so that exactly one object ends each transaction.
#pragma once

#include "platform/sqlite/sqlite.h"

namespace velkoro::platform {

class Transaction {
 public:
  // The write form, BEGIN IMMEDIATE: the write lock is taken now, so that no later statement of
  // the transaction waits for it. The connection must be outside any transaction.
  static SqliteResult<Transaction> begin_write(Connection& connection);
  // The read form, BEGIN DEFERRED: every statement until the end reads one snapshot of the
  // database, taken at the first read. The connection must be outside any transaction.
  static SqliteResult<Transaction> begin_read(Connection& connection);

  Transaction(Transaction&& other) noexcept : connection_(other.connection_), active_(other.active_) {
    other.active_ = false;
  }
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() { rollback(); }

  // COMMIT. On failure the transaction is rolled back and the failure returned; either way this
  // object no longer owns a transaction.
  SqliteResult<void> commit();
  // ROLLBACK now, when SQLite still has the transaction open (it ends one itself after some
  // failures). Idempotent; a failing rollback is ignored, since SQLite then ends the transaction.
  void rollback() noexcept;

  // True until commit() or rollback() ran.
  bool active() const noexcept { return active_; }
  Connection& connection() const noexcept { return *connection_; }

 private:
  explicit Transaction(Connection& connection) noexcept : connection_(&connection), active_(true) {}
  static SqliteResult<Transaction> begin(Connection& connection, std::string_view sql);

  Connection* connection_;  // not owned
  bool active_;             // true until committed or rolled back
};

}  // namespace velkoro::platform
