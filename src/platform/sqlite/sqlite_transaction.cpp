/*
 * Begins a transaction by running BEGIN on the connection and wraps the connection only when that
 * succeeds; commit and rollback both clear active_, so each object ends its transaction at most
 * once.
 */
#include "platform/sqlite/sqlite_transaction.h"

#include <sqlite3.h>

namespace velkoro::platform {

SqliteResult<Transaction> Transaction::begin(Connection& connection, std::string_view sql) {
  VK_TRY(connection.exec(sql));
  return Transaction(connection);
}

SqliteResult<Transaction> Transaction::begin_write(Connection& connection) {
  return begin(connection, "BEGIN IMMEDIATE");
}

SqliteResult<Transaction> Transaction::begin_read(Connection& connection) {
  return begin(connection, "BEGIN DEFERRED");
}

SqliteResult<void> Transaction::commit() {
  if (!active_) return std::unexpected(SqliteFailure::from_code(SQLITE_MISUSE, "the transaction is no longer open"));
  auto done = connection_->exec("COMMIT");
  // A failed COMMIT can leave SQLite's transaction open, so it is rolled back before the failure
  // is returned.
  if (!done) {
    rollback();
    return done;
  }
  active_ = false;
  return {};
}

void Transaction::rollback() noexcept {
  if (!active_) return;
  active_ = false;
  if (connection_->in_transaction()) (void)connection_->exec("ROLLBACK");
}

}  // namespace velkoro::platform
