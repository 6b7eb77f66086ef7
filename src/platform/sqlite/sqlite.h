// A thin owning layer over the SQLite C API: one connection, one prepared statement, and the
// single-row query helpers. Every failure is returned as an unmapped SqliteFailure; callers map
// it to an EngineError (client or internal mode) where they know which one applies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/os/utf8.h"
#include "platform/sqlite/sqlite_failure.h"

// SQLite's handles, opaque outside the access layer: only platform and storage sources include
// the SQLite header itself.
struct sqlite3;
struct sqlite3_stmt;

namespace velkoro::platform {

template <class T>
using SqliteResult = std::expected<T, SqliteFailure>;

// The failure that `code` (an extended result code just returned by a call on `db`) stands for,
// with the connection's current message; with a null `db`, SQLite's generic text for the code.
// The conditions the layer detects itself use SqliteFailure's own named constructors.
SqliteFailure failure_from_code(sqlite3* db, int code);

class StatementCache;

// `name` enclosed in double quotes with every double quote inside it doubled, for placing a
// table or column name into SQL text.
std::string quote_identifier(std::string_view name);

// How a connection opens the WAL file of its database. SQLite opens it with the create flag and,
// after the first sync of a file it opened that way, syncs the file's directory too, so that a
// log it may just have created survives a power loss as a directory entry. ReuseExisting opens a
// log that is already there without the create flag, which leaves that directory sync out; a
// missing log is still created and its directory synced. Only for a database whose log the
// caller knows to be durable as a directory entry and to stay in place while the connection is
// open (another connection holds the file open, so no last close can remove the log, and the
// directory was synced after that connection's first read).
enum class WalOpening : std::uint8_t { Default, ReuseExisting };

// One open SQLite connection, closed when destroyed. Move-only.
class Connection {
 public:
  // Opens `path` with `access_flags` (SQLITE_OPEN_READWRITE, SQLITE_OPEN_CREATE,
  // SQLITE_OPEN_READONLY, ...). The connection never follows a symbolic link
  // (SQLITE_OPEN_NOFOLLOW), is used by one thread at a time (SQLITE_OPEN_NOMUTEX) and reports
  // extended result codes; those flags are always added.
  static SqliteResult<Connection> open(const std::string& path, int access_flags,
                                       WalOpening wal = WalOpening::Default);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // The raw handle, for hooks and calls this layer does not wrap. Still owned by this object.
  sqlite3* handle() const noexcept { return db_; }

  // Runs `sql`, which may hold several statements, to completion; rows are discarded.
  SqliteResult<void> exec(std::string_view sql);

  // Closes the connection now and reports a failure to close. The object is empty afterwards.
  SqliteResult<void> close();

  // True while a transaction is open on the connection (SQLite is out of autocommit mode).
  bool in_transaction() const noexcept;
  // Rows changed by the most recent INSERT, UPDATE or DELETE completed on the connection.
  std::int64_t changes() const noexcept;
  // Rows changed by every INSERT, UPDATE and DELETE since the connection was opened; a statement
  // that changed nothing leaves it as it was, which changes() alone cannot tell.
  std::int64_t total_changes() const noexcept;

  // From now on Statement::prepare_cached keeps up to `capacity` compiled statements of this
  // connection and hands them out again for the same text. Hooks that run only while SQLite
  // compiles (an authorizer) do not run for a statement handed out again; `on_reuse` is called
  // with it instead, so their owner can record what the compile would have told it.
  void enable_statement_cache(std::size_t capacity, std::function<void(sqlite3_stmt*)> on_reuse);

 private:
  friend class Statement;
  explicit Connection(sqlite3* db) noexcept : db_(db) {}
  // Finalizes the cached statements (before the connection closes) and stops caching.
  void drop_statement_cache() noexcept;

  sqlite3* db_ = nullptr;  // owned; null after a move or close
  std::shared_ptr<StatementCache> cache_;  // shared with the statements it handed out
};

// The storage class of a column value in the current row, numbered as SQLite numbers them
// (SQLITE_INTEGER to SQLITE_NULL; sqlite.cpp checks that they agree).
enum class StorageClass : int {
  Integer = 1,
  Real = 2,
  Text = 3,
  Blob = 4,
  Null = 5,
};

// The name of a storage class as failure texts show it ("Null", "Integer", "Real", "Text",
// "Blob").
std::string_view storage_class_name(StorageClass storage) noexcept;

// One prepared statement, finalized when destroyed. Move-only. An empty text (only whitespace
// and comments) prepares to a statement without a handle that steps straight to completion.
class Statement {
 public:
  // Prepares `sql` as exactly one statement on `db`. A remainder after the first statement that
  // holds only whitespace and comments is accepted; a remainder that prepares to a statement is
  // the MultipleStatement failure "Multiple statements provided"; a remainder that fails to
  // prepare reports that failure. A NUL byte in `sql` is the NulError failure. A compile failure
  // carries the text and, when SQLite knows it, the byte offset of the error.
  static SqliteResult<Statement> prepare(sqlite3* db, std::string_view sql);
  static SqliteResult<Statement> prepare(Connection& connection, std::string_view sql) {
    return prepare(connection.handle(), sql);
  }
  // As prepare, through the connection's statement cache when it has one: a statement compiled
  // before from the same text is handed out again (reset, no bindings), and the statement goes
  // back to the cache instead of being finalized when this object is destroyed.
  static SqliteResult<Statement> prepare_cached(Connection& connection, std::string_view sql);

  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // The raw handle (may be null for an empty text). Still owned by this object.
  sqlite3_stmt* handle() const noexcept { return stmt_; }
  sqlite3* db() const noexcept { return db_; }

  // True when the statement makes no direct change to the database file.
  bool readonly() const noexcept;
  int parameter_count() const noexcept;
  // The name SQLite gives parameter `index` (1-based): ":name", "@name", "$name", "?NNN", or
  // nullptr for a plain "?" (and an index out of range).
  const char* parameter_name(int index) const noexcept;
  int column_count() const noexcept;
  // The name SQLite gives result column `index` (0-based); SQLITE_NOMEM when SQLite could not
  // allocate it.
  SqliteResult<std::string_view> column_name(int index) const;

  // Binding; `index` is 1-based. Text and blobs are copied by SQLite.
  SqliteResult<void> bind_null(int index);
  SqliteResult<void> bind_int64(int index, std::int64_t value);
  SqliteResult<void> bind_double(int index, double value);
  SqliteResult<void> bind_text(int index, std::string_view value);
  SqliteResult<void> bind_blob(int index, std::span<const std::uint8_t> value);

  // Advances the statement: true when a row is available, false when it has completed.
  SqliteResult<bool> step();
  // Resets the statement so that it can be stepped again (bindings stay).
  SqliteResult<void> reset();

  // Values of the current row; `index` is 0-based. Valid until the next step, reset or
  // finalize. A text or blob is read in its stored form (no conversion happens).
  StorageClass column_storage(int index) const noexcept;
  std::int64_t column_int64(int index) const noexcept;
  double column_double(int index) const noexcept;
  std::string_view column_text(int index) const noexcept;
  std::span<const std::uint8_t> column_blob(int index) const noexcept;
  // The byte length of a text or blob value in its stored form.
  std::size_t column_bytes(int index) const noexcept;

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt) noexcept : db_(db), stmt_(stmt) {}
  SqliteResult<void> check_bind(int rc);
  // Gives the handle back to its cache, or finalizes it; the object is empty afterwards.
  void release() noexcept;

  sqlite3* db_ = nullptr;        // not owned
  sqlite3_stmt* stmt_ = nullptr;  // owned; null for an empty text or after a move
  // Set for a statement of prepare_cached: where it goes back, under the text it was compiled
  // from.
  std::shared_ptr<StatementCache> cache_;
  std::string cache_key_;
};

// Steps a statement without parameters once and returns the first column of its first row as a
// signed 64-bit integer. No row is QueryReturnedNoRows ("Query returned no rows"); a value of
// another storage class is InvalidColumnType; further rows are not read. The statement is reset
// afterwards on every path. Failures are unmapped.
SqliteResult<std::int64_t> query_integer_value(Statement& statement);

// As query_integer_value, returning the first column as owned UTF-8 text. NULL or a non-text
// value is InvalidColumnType; text that is not UTF-8 is Utf8Error.
SqliteResult<std::string> query_text_value(Statement& statement);

// As query_integer_value for a `SELECT EXISTS(...)` statement: the first column as a boolean
// (any integer other than 0 is true).
SqliteResult<bool> query_exists(Statement& statement);

}  // namespace velkoro::platform
