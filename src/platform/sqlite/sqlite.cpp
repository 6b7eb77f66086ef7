#include "platform/sqlite/sqlite.h"

#include <cstring>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "common/format.h"

namespace velkoro::platform {

static_assert(static_cast<int>(StorageClass::Integer) == SQLITE_INTEGER);
static_assert(static_cast<int>(StorageClass::Real) == SQLITE_FLOAT);
static_assert(static_cast<int>(StorageClass::Text) == SQLITE_TEXT);
static_assert(static_cast<int>(StorageClass::Blob) == SQLITE_BLOB);
static_assert(static_cast<int>(StorageClass::Null) == SQLITE_NULL);

namespace {

// Adds SQLite's record of the operating system's error number to a failure that SQLite blames on
// the operating system. Only such failures set the record; for any other it still holds the
// number of an earlier failure, so it is not read.
SqliteFailure with_system_errno(sqlite3* db, SqliteFailure failure) {
  const int primary = failure.primary_code();
  if (db != nullptr && (primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN)) {
    failure.set_system_errno(sqlite3_system_errno(db));
  }
  return failure;
}

std::string message_of(sqlite3* db, int code) {
  if (db == nullptr) return std::string(sqlite3_errstr(code));
  const char* message = sqlite3_errmsg(db);
  return message == nullptr ? std::string() : std::string(message);
}

std::unexpected<SqliteFailure> nul_failure(std::string_view sql) {
  auto position = sql.find('\0');
  return std::unexpected(
      SqliteFailure::nul_error(strformat("nul byte found in provided data at position: {}", position)));
}

// The failure of a prepare that did not compile: the text and the offset of the error ride
// along when SQLite reports one.
// `base` is where the prepared part starts within `sql`.
SqliteFailure compile_failure(sqlite3* db, int code, std::string_view sql, std::size_t base = 0) {
  int offset = sqlite3_error_offset(db);
  std::optional<int> known_offset;
  if (offset >= 0) known_offset = offset + static_cast<int>(base);
  return with_system_errno(db, SqliteFailure::from_code(code, message_of(db, code), std::string(sql), known_offset));
}

// Prepares the start of `sql`; `tail` receives the byte length consumed.
int prepare_one(sqlite3* db, std::string_view sql, sqlite3_stmt** stmt, std::size_t* consumed) {
  const char* tail = nullptr;
  // An empty view may carry a null pointer; SQLite wants a readable buffer.
  const char* text = sql.data() == nullptr ? "" : sql.data();
  // The length is passed without a terminator, so SQLite copies the text it keeps (the
  // statement's own SQL) and never reads past the view.
  int rc = sqlite3_prepare_v2(db, text, static_cast<int>(sql.size()), stmt, &tail);
  *consumed = tail == nullptr ? sql.size() : static_cast<std::size_t>(tail - text);
  return rc;
}

}  // namespace

std::string quote_identifier(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back('"');
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

SqliteFailure failure_from_code(sqlite3* db, int code) {
  return with_system_errno(db, SqliteFailure::from_code(code, message_of(db, code)));
}

// ---------------------------------------------------------------------------------------------
// Connection

namespace {

// SQLite keeps allocation statistics under one process-wide mutex that every allocation and
// every free takes, which serialises threads working on separate connections (the shard pools
// run one per shard; a new connection alone makes some hundreds of allocations). They are switched
// off as soon as this code is loaded, which comes before the process's first connection of its
// own: a library loaded afterwards that starts SQLite when it is loaded (Python's sqlite3 module
// does so on import) then finds the statistics off. When something else in the process has
// started SQLite already, the call is refused and changes nothing.
[[maybe_unused]] const int g_statistics_off_at_load = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);

// The default VFS of the process with one change: a WAL file is opened without the create flag
// first, and with it only when it is not there. Everything else (locks, the shared-memory index,
// the files' bookkeeping) is the default VFS's own code on the same process-wide state, so its
// connections and the default VFS's ones to one file see each other's locks as usual.
sqlite3_vfs g_existing_wal_vfs;
int (*g_default_open)(sqlite3_vfs*, sqlite3_filename, sqlite3_file*, int, int*) = nullptr;

int open_existing_wal(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  if ((flags & SQLITE_OPEN_WAL) != 0 && (flags & SQLITE_OPEN_CREATE) != 0) {
    // A failed open leaves `file` unopened, so the second attempt starts afresh.
    const int rc = g_default_open(vfs, name, file, flags & ~SQLITE_OPEN_CREATE, out_flags);
    if ((rc & 0xff) != SQLITE_CANTOPEN) return rc;
  }
  return g_default_open(vfs, name, file, flags, out_flags);
}

// Registers that VFS; its name, or nullptr when it could not be registered (the default VFS is
// used then). Registering starts SQLite, so this comes after the statistics are switched off.
const char* register_existing_wal_vfs() noexcept {
  sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
  if (base == nullptr || base->xOpen == nullptr) return nullptr;
  g_existing_wal_vfs = *base;
  g_existing_wal_vfs.pNext = nullptr;
  g_existing_wal_vfs.zName = "velkoro-existing-wal";
  g_default_open = base->xOpen;
  g_existing_wal_vfs.xOpen = open_existing_wal;
  if (sqlite3_vfs_register(&g_existing_wal_vfs, 0) != SQLITE_OK) return nullptr;
  return g_existing_wal_vfs.zName;
}

// Registered when this code is loaded (common/never_freed.h says why not on first use).
const char* const g_existing_wal_vfs_name = register_existing_wal_vfs();

}  // namespace

SqliteResult<Connection> Connection::open(const std::string& path, int access_flags, WalOpening wal) {
  if (path.find('\0') != std::string::npos) {
    // The text stops at the NUL byte, as the C API would read the path.
    return std::unexpected(SqliteFailure::invalid_path(path.c_str()));
  }
  const int flags = access_flags | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  sqlite3* db = nullptr;
  const char* vfs = wal == WalOpening::ReuseExisting ? g_existing_wal_vfs_name : nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, vfs);
  // SQLite hands back a handle even when the open fails; it must be closed either way.
  Connection connection(db);
  if (rc != SQLITE_OK) {
    if (db == nullptr) return std::unexpected(failure_from_code(nullptr, rc));
    return std::unexpected(failure_from_code(db, sqlite3_extended_errcode(db)));
  }
  // The open flag already asks for extended codes; this keeps them on whatever the library
  // version does with the flag.
  sqlite3_extended_result_codes(db, 1);
  // The library may be built to allow the two-argument fts3_tokenizer(), which lets SQL text
  // register a raw function pointer as a tokenizer; no connection of this system allows it.
  // Extension loading is switched off explicitly too and is never enabled.
  for (int option : {SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION}) {
    int config_rc = sqlite3_db_config(db, option, 0, nullptr);
    if (config_rc != SQLITE_OK) return std::unexpected(failure_from_code(db, config_rc));
  }
  return connection;
}

// The compiled statements that one connection keeps for reuse, most recently given back last.
// Entries are reset and hold no bindings. Shared by the connection and the statements it handed
// out, so a statement that outlives its connection's cache still has somewhere to go back to
// (it is then finalized).
class StatementCache {
 public:
  StatementCache(std::size_t capacity, std::function<void(sqlite3_stmt*)> on_reuse)
      : capacity_(capacity), on_reuse_(std::move(on_reuse)) {
    entries_.reserve(capacity_ + 1);  // give_back never allocates
  }
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache() { drop(); }

  // The cached statement compiled from exactly `sql`, taken out of the cache, with its key.
  std::optional<std::pair<std::string, sqlite3_stmt*>> take(std::string_view sql) {
    for (std::size_t i = entries_.size(); i-- > 0;) {
      if (entries_[i].sql != sql) continue;
      std::pair<std::string, sqlite3_stmt*> taken{std::move(entries_[i].sql), entries_[i].stmt};
      entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
      if (on_reuse_) on_reuse_(taken.second);
      return taken;
    }
    return std::nullopt;
  }

  // Takes `stmt` back: reset (which ends any read it was doing) with its bindings cleared, so no
  // value of one caller stays in it for the next. The least recently used entry goes when the
  // cache is full; a dropped cache finalizes it at once.
  void give_back(std::string sql, sqlite3_stmt* stmt) noexcept {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    if (dropped_ || capacity_ == 0) {
      sqlite3_finalize(stmt);
      return;
    }
    entries_.push_back(Entry{std::move(sql), stmt});
    if (entries_.size() > capacity_) {
      sqlite3_finalize(entries_.front().stmt);
      entries_.erase(entries_.begin());
    }
  }

  // Finalizes every entry; statements given back later are finalized too.
  void drop() noexcept {
    for (Entry& entry : entries_) sqlite3_finalize(entry.stmt);
    entries_.clear();
    dropped_ = true;
  }

 private:
  struct Entry {
    std::string sql;
    sqlite3_stmt* stmt;
  };
  std::size_t capacity_;
  std::function<void(sqlite3_stmt*)> on_reuse_;
  std::vector<Entry> entries_;
  bool dropped_ = false;
};

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    drop_statement_cache();
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Connection::~Connection() {
  drop_statement_cache();
  // close_v2 defers the close until any statement still open is finalized, so a leaked
  // statement never leaves a dangling handle behind.
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

void Connection::enable_statement_cache(std::size_t capacity, std::function<void(sqlite3_stmt*)> on_reuse) {
  drop_statement_cache();
  cache_ = std::make_shared<StatementCache>(capacity, std::move(on_reuse));
}

void Connection::drop_statement_cache() noexcept {
  if (cache_ == nullptr) return;
  cache_->drop();
  cache_.reset();
}

bool Connection::in_transaction() const noexcept { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

std::int64_t Connection::changes() const noexcept { return sqlite3_changes64(db_); }

std::int64_t Connection::total_changes() const noexcept { return sqlite3_total_changes64(db_); }

SqliteResult<void> Connection::exec(std::string_view sql) {
  if (sql.find('\0') != std::string_view::npos) return nul_failure(sql);
  std::string text(sql);
  char* error = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error);
  if (rc == SQLITE_OK) return {};
  std::string message = error != nullptr ? std::string(error) : message_of(db_, rc);
  sqlite3_free(error);
  return std::unexpected(with_system_errno(db_, SqliteFailure::from_code(rc, std::move(message))));
}

SqliteResult<void> Connection::close() {
  drop_statement_cache();
  if (db_ == nullptr) return {};
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    auto failure = failure_from_code(db_, rc);
    // The handle stays valid after a refused close (statements still open); let close_v2
    // finish it once they are finalized so the object never leaks it.
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return std::unexpected(std::move(failure));
  }
  db_ = nullptr;
  return {};
}

// ---------------------------------------------------------------------------------------------
// Statement

std::string_view storage_class_name(StorageClass storage) noexcept {
  switch (storage) {
    case StorageClass::Integer: return "Integer";
    case StorageClass::Real: return "Real";
    case StorageClass::Text: return "Text";
    case StorageClass::Blob: return "Blob";
    case StorageClass::Null: return "Null";
  }
  return "Null";
}

SqliteResult<Statement> Statement::prepare(sqlite3* db, std::string_view sql) {
  if (sql.find('\0') != std::string_view::npos) return nul_failure(sql);
  if (sql.size() > static_cast<std::size_t>(INT32_MAX)) {
    return std::unexpected(failure_from_code(nullptr, SQLITE_TOOBIG));
  }
  sqlite3_stmt* raw = nullptr;
  std::size_t consumed = 0;
  int rc = prepare_one(db, sql, &raw, &consumed);
  if (rc != SQLITE_OK) return std::unexpected(compile_failure(db, rc, sql));
  Statement statement(db, raw);

  // Whatever follows the first statement must not be another statement. Preparing it is the
  // one exact test: SQLite itself decides what counts as whitespace or a comment.
  std::string_view rest = sql.substr(consumed);
  if (!rest.empty()) {
    sqlite3_stmt* extra = nullptr;
    std::size_t unused = 0;
    rc = prepare_one(db, rest, &extra, &unused);
    if (rc != SQLITE_OK) return std::unexpected(compile_failure(db, rc, sql, consumed));
    if (extra != nullptr) {
      sqlite3_finalize(extra);
      return std::unexpected(SqliteFailure::multiple_statement());
    }
  }
  return statement;
}

SqliteResult<Statement> Statement::prepare_cached(Connection& connection, std::string_view sql) {
  const std::shared_ptr<StatementCache>& cache = connection.cache_;
  if (cache == nullptr) return prepare(connection.handle(), sql);
  if (auto cached = cache->take(sql)) {
    Statement statement(connection.handle(), cached->second);
    statement.cache_ = cache;
    statement.cache_key_ = std::move(cached->first);
    return statement;
  }
  SqliteResult<Statement> statement = prepare(connection.handle(), sql);
  if (statement && statement->stmt_ != nullptr) {
    statement->cache_ = cache;
    statement->cache_key_ = std::string(sql);
  }
  return statement;
}

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      cache_(std::move(other.cache_)),
      cache_key_(std::move(other.cache_key_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
    cache_ = std::move(other.cache_);
    cache_key_ = std::move(other.cache_key_);
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() noexcept {
  if (stmt_ != nullptr) {
    if (cache_ != nullptr) {
      cache_->give_back(std::move(cache_key_), stmt_);
    } else {
      sqlite3_finalize(stmt_);
    }
    stmt_ = nullptr;
  }
  cache_.reset();
}

StorageClass Statement::column_storage(int index) const noexcept {
  return static_cast<StorageClass>(sqlite3_column_type(stmt_, index));
}

std::int64_t Statement::column_int64(int index) const noexcept { return sqlite3_column_int64(stmt_, index); }

double Statement::column_double(int index) const noexcept { return sqlite3_column_double(stmt_, index); }

std::string_view Statement::column_text(int index) const noexcept {
  auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index));
  return data == nullptr ? std::string_view() : std::string_view(data, size);
}

std::span<const std::uint8_t> Statement::column_blob(int index) const noexcept {
  auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
  auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index));
  return data == nullptr ? std::span<const std::uint8_t>() : std::span(data, size);
}

std::size_t Statement::column_bytes(int index) const noexcept {
  return static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index));
}

bool Statement::readonly() const noexcept { return stmt_ == nullptr || sqlite3_stmt_readonly(stmt_) != 0; }

int Statement::parameter_count() const noexcept {
  return stmt_ == nullptr ? 0 : sqlite3_bind_parameter_count(stmt_);
}

const char* Statement::parameter_name(int index) const noexcept {
  return stmt_ == nullptr ? nullptr : sqlite3_bind_parameter_name(stmt_, index);
}

int Statement::column_count() const noexcept { return stmt_ == nullptr ? 0 : sqlite3_column_count(stmt_); }

SqliteResult<std::string_view> Statement::column_name(int index) const {
  const char* name = stmt_ == nullptr ? nullptr : sqlite3_column_name(stmt_, index);
  if (name == nullptr) {
    if (stmt_ == nullptr || index < 0 || index >= column_count()) {
      return std::unexpected(SqliteFailure::invalid_column_index(static_cast<std::size_t>(index)));
    }
    return std::unexpected(failure_from_code(nullptr, SQLITE_NOMEM));
  }
  return std::string_view(name);
}

SqliteResult<void> Statement::check_bind(int rc) {
  if (rc == SQLITE_OK) return {};
  return std::unexpected(failure_from_code(db_, rc));
}

SqliteResult<void> Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_, index)); }

SqliteResult<void> Statement::bind_int64(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

SqliteResult<void> Statement::bind_double(int index, double value) {
  return check_bind(sqlite3_bind_double(stmt_, index, value));
}

SqliteResult<void> Statement::bind_text(int index, std::string_view value) {
  // A null data pointer would bind NULL instead of the empty text.
  const char* data = value.data() == nullptr ? "" : value.data();
  return check_bind(sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

SqliteResult<void> Statement::bind_blob(int index, std::span<const std::uint8_t> value) {
  // A null data pointer would bind NULL instead of the empty blob.
  if (value.empty()) return check_bind(sqlite3_bind_zeroblob(stmt_, index, 0));
  return check_bind(sqlite3_bind_blob64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT));
}

SqliteResult<bool> Statement::step() {
  if (stmt_ == nullptr) return false;
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(failure_from_code(db_, rc));
}

SqliteResult<void> Statement::reset() {
  if (stmt_ == nullptr) return {};
  int rc = sqlite3_reset(stmt_);
  if (rc == SQLITE_OK) return {};
  return std::unexpected(failure_from_code(db_, rc));
}

// ---------------------------------------------------------------------------------------------
// Single-row helpers

namespace {

// Steps once and runs `read` on the first row; resets the statement on every path.
template <class T, class Read>
SqliteResult<T> query_single_value(Statement& statement, Read read) {
  auto result = [&]() -> SqliteResult<T> {
    auto row = VK_TRY(statement.step());
    if (!row) return std::unexpected(SqliteFailure::query_returned_no_rows());
    if (statement.column_count() < 1) return std::unexpected(SqliteFailure::invalid_column_index(0));
    return read(statement);
  }();
  // A failed step leaves its error on the statement, which reset repeats; the step's failure is
  // the one reported.
  auto reset = statement.reset();
  if (result && !reset) return std::unexpected(std::move(reset.error()));
  return result;
}

std::unexpected<SqliteFailure> column_type_failure(const Statement& statement, int index) {
  auto name = statement.column_name(index);
  std::string_view shown = name ? *name : std::string_view();
  return std::unexpected(SqliteFailure::invalid_column_type(
      storage_class_name(statement.column_storage(index)), static_cast<std::size_t>(index), shown));
}

}  // namespace

SqliteResult<std::int64_t> query_integer_value(Statement& statement) {
  return query_single_value<std::int64_t>(statement, [](Statement& s) -> SqliteResult<std::int64_t> {
    if (s.column_storage(0) != StorageClass::Integer) return column_type_failure(s, 0);
    return s.column_int64(0);
  });
}

SqliteResult<std::string> query_text_value(Statement& statement) {
  return query_single_value<std::string>(statement, [](Statement& s) -> SqliteResult<std::string> {
    if (s.column_storage(0) != StorageClass::Text) return column_type_failure(s, 0);
    std::string_view text = s.column_text(0);
    if (auto bad = first_invalid_utf8(text)) {
      return std::unexpected(
          SqliteFailure::utf8_error(0, strformat("invalid utf-8 sequence at byte {}", *bad)));
    }
    return std::string(text);
  });
}

SqliteResult<bool> query_exists(Statement& statement) {
  return query_single_value<bool>(statement, [](Statement& s) -> SqliteResult<bool> {
    if (s.column_storage(0) != StorageClass::Integer) return column_type_failure(s, 0);
    return s.column_int64(0) != 0;
  });
}

}  // namespace velkoro::platform
