/*
 * Wraps the platform SQLite calls that manifest writes make (exec, prepared binding and stepping,
 * BEGIN and COMMIT) so that every SQLite failure leaves as a mapped Result error instead of a
 * SqliteFailure.
 */
#include "storage/manifest/manifest_transaction.h"

#include <sqlite3.h>

#include "platform/sqlite/sqlite_error.h"

namespace velkoro::storage {

Result<void> exec_manifest(platform::Connection& connection, std::string_view sql) {
  if (auto done = connection.exec(sql); !done) {
    return std::unexpected(platform::map_internal_sqlite_error(std::move(done.error())));
  }
  return {};
}

Result<std::int64_t> execute_prepared_write(platform::Statement& statement, std::initializer_list<ManifestParam> params) {
  // SQLite numbers parameters from 1, so the first element of `params` binds to ?1.
  int index = 1;
  for (const ManifestParam& param : params) {
    platform::SqliteResult<void> bound;
    // Picks the bind call by the alternative held; the last branch can use std::get because the
    // span is the only alternative left.
    if (std::holds_alternative<std::monostate>(param)) {
      bound = statement.bind_null(index);
    } else if (const auto* integer = std::get_if<std::int64_t>(&param)) {
      bound = statement.bind_int64(index, *integer);
    } else if (const auto* text = std::get_if<std::string_view>(&param)) {
      bound = statement.bind_text(index, *text);
    } else {
      bound = statement.bind_blob(index, std::get<std::span<const std::uint8_t>>(param));
    }
    if (!bound) return std::unexpected(platform::map_internal_sqlite_error(std::move(bound.error())));
    ++index;
  }
  auto row = statement.step();
  if (!row) return std::unexpected(platform::map_internal_sqlite_error(std::move(row.error())));
  // A write that yields a row is turned into an internal failure instead of being silently stepped
  // past.
  if (*row) return std::unexpected(platform::map_internal_sqlite_error(platform::SqliteFailure::execute_returned_results()));
  // Read from the statement's own connection right after the step, so the count belongs to this
  // statement; for example, one INSERT of one row returns 1.
  auto changed = static_cast<std::int64_t>(sqlite3_changes64(statement.db()));
  // Resetting lets the same prepared statement be bound and stepped again for the next row, as the
  // per-row inserts of the migrations do.
  if (auto reset = statement.reset(); !reset) {
    return std::unexpected(platform::map_internal_sqlite_error(std::move(reset.error())));
  }
  return changed;
}

Result<std::int64_t> execute_manifest_write(platform::Connection& connection, std::string_view sql,
                                            std::initializer_list<ManifestParam> params) {
  auto statement = platform::Statement::prepare(connection, sql);
  if (!statement) return std::unexpected(platform::map_internal_sqlite_error(std::move(statement.error())));
  return execute_prepared_write(*statement, params);
}

Result<platform::Transaction> begin_manifest_write(platform::Connection& connection) {
  auto transaction = platform::Transaction::begin_write(connection);
  if (!transaction) return std::unexpected(platform::map_internal_sqlite_error(std::move(transaction.error())));
  return std::move(*transaction);
}

Result<void> commit_manifest(platform::Transaction& transaction) {
  // Checking first keeps a commit of an already-ended transaction from reaching SQLite, and
  // reports it as an internal error with a fixed message.
  if (!transaction.active()) return fail(ErrorKind::Internal, "manifest transaction is no longer open");
  auto done = transaction.commit();
  if (!done) return std::unexpected(platform::map_internal_sqlite_error(std::move(done.error())));
  return {};
}

}  // namespace velkoro::storage
