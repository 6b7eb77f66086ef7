// The statement authorizers of shard connections. SQLite consults an authorizer for every action
// while it compiles a statement; a denied action makes the compilation fail, so nothing of the
// statement runs. Three decisions exist:
//  - authorize_statement_access on pooled connections: keeps application SQL away from the
//    shard's own objects and records, in the connection's AuthorizerFlags, whether a statement
//    changes connection state or writes rows (in probe mode it denies those actions instead, so a
//    compile-only preparation learns a statement's effects without running anything);
//  - authorize_migration_ddl while migration SQL runs on a shard: lets the migration's DDL through
//    and denies other schemas, connection state and the system's own objects;
//  - authorize_verified_access on connections for the system's own work on a shard: denies the
//    protected actions and nothing else.
// The decisions run for every action of every compiled statement, so they allocate nothing and
// compare names in place with ASCII case folding.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "common/error.h"
#include "platform/sqlite/sqlite.h"

namespace velkoro::storage {

// The action codes SQLite passes to an authorizer (1 to 33), numbered as SQLite numbers them
// (SQLITE_CREATE_INDEX to SQLITE_RECURSIVE; authorizer.cpp checks that they agree).
enum class AuthorizerCode : std::uint8_t {
  Unknown = 0,  // a code outside 1..33, or arguments that do not fit the code
  CreateIndex = 1,
  CreateTable = 2,
  CreateTempIndex = 3,
  CreateTempTable = 4,
  CreateTempTrigger = 5,
  CreateTempView = 6,
  CreateTrigger = 7,
  CreateView = 8,
  Delete = 9,
  DropIndex = 10,
  DropTable = 11,
  DropTempIndex = 12,
  DropTempTable = 13,
  DropTempTrigger = 14,
  DropTempView = 15,
  DropTrigger = 16,
  DropView = 17,
  Insert = 18,
  Pragma = 19,
  Read = 20,
  Select = 21,
  Transaction = 22,
  Update = 23,
  Attach = 24,
  Detach = 25,
  AlterTable = 26,
  Reindex = 27,
  Analyze = 28,
  CreateVtable = 29,
  DropVtable = 30,
  Function = 31,
  Savepoint = 32,
  Recursive = 33,
};

// One decoded authorizer action. The views point into SQLite's own argument strings and are
// valid only during the callback. `first` is the first argument where the code names one
// (table, index, trigger, view, pragma, operation, file or database name); `second` the second
// argument (table, column, module, function or savepoint name, or the pragma argument).
struct AuthorizerAction {
  AuthorizerCode code = AuthorizerCode::Unknown;
  std::string_view first;
  std::optional<std::string_view> second;
  std::optional<std::string_view> database;
};

// The raw arguments of one callback; null pointers are absent arguments.
struct RawAuthorizerArgs {
  int code = 0;
  const char* first = nullptr;
  const char* second = nullptr;
  const char* database = nullptr;
  const char* trigger = nullptr;
};

// The action of `raw`, or nothing when an argument is not valid UTF-8 (which every authorizer
// denies before any decision). A code outside 1..33, an absent name or operation the code needs,
// or a DELETE with a second argument decodes as Unknown.
std::optional<AuthorizerAction> decode_authorizer_action(const RawAuthorizerArgs& raw) noexcept;

// The flags that one pooled connection shares with its statement authorizer. Each is a
// separate atomic; the callback and the connection's owner use them on the same thread one after
// the other, so relaxed ordering suffices. The authorizer never clears a flag.
struct AuthorizerFlags {
  std::atomic<bool> probe{false};               // set by the probe around a compile-only prepare
  std::atomic<bool> client_sql{false};          // set while the application's own SQL compiles
  std::atomic<bool> session_statement_denied{false};  // a transaction or savepoint action refused then
  std::atomic<bool> side_effect_denied{false};  // a connection-state action refused in probe mode
  std::atomic<bool> side_effect_seen{false};    // a connection-state action allowed and compiled
  std::atomic<bool> write_denied{false};        // an INSERT, UPDATE or DELETE refused in probe mode
  std::atomic<bool> write_seen{false};          // an INSERT, UPDATE or DELETE allowed and compiled

  static bool get(const std::atomic<bool>& flag) noexcept { return flag.load(std::memory_order_relaxed); }
  static void set(std::atomic<bool>& flag, bool value = true) noexcept {
    flag.store(value, std::memory_order_relaxed);
  }
};

// The flags as the pool and the installed callback share them.
using SharedAuthorizerFlags = std::shared_ptr<AuthorizerFlags>;

// The result of a decision: SQLITE_OK (allow) or SQLITE_DENY (deny); SQLITE_IGNORE never.
inline constexpr int kAuthorizeAllow = 0;
inline constexpr int kAuthorizeDeny = 1;

// The shard's identity table name.
inline constexpr std::string_view kShardMetadataTable = "velkoro_shard_metadata";

// True when `name` equals "velkoro_shard_metadata" ignoring ASCII case.
bool is_shard_metadata_name(std::string_view name) noexcept;
// True for "journal_mode", "user_version", "writable_schema", "application_id" and
// "schema_version", ignoring ASCII case.
bool is_protected_pragma_name(std::string_view name) noexcept;

// Table A: the action is protected for application statements (persistent DDL, virtual tables,
// temporary objects with reserved names or on the metadata table, any access to the metadata
// table, reindexing a reserved name, a protected pragma given an argument).
bool is_protected_statement_action(const AuthorizerAction& action) noexcept;
// Table B: the action changes connection state (temporary objects, transactions, savepoints,
// attach/detach, virtual tables, every pragma but "table_list" without an argument, unknown).
bool is_side_effect_action(const AuthorizerAction& action) noexcept;
// Table C: the action is protected while migration SQL runs (any schema but "main", connection
// state, the reserved namespace, reading the metadata table, pragmas other than reading one
// that is not protected or running "quick_check").
bool is_protected_migration_action(const AuthorizerAction& action) noexcept;
// An INSERT, UPDATE or DELETE of `sqlite_sequence` (any ASCII case). Application statements may
// not move a native-range allocator by hand; AUTOINCREMENT's own upkeep of the table is compiled
// without consulting the authorizer and is unaffected.
bool is_sequence_write_action(const AuthorizerAction& action) noexcept;

// A transaction or savepoint action: BEGIN, COMMIT or END, ROLLBACK, SAVEPOINT, RELEASE and
// ROLLBACK TO.
bool is_session_statement_action(const AuthorizerAction& action) noexcept;

// The statement decision: deny protected actions and sequence writes; while client SQL compiles,
// deny a transaction or savepoint action (setting session_statement_denied); a side effect or
// write denies in probe mode (setting side_effect_denied / write_denied) and is recorded
// otherwise (side_effect_seen / write_seen).
int authorize_statement_access(AuthorizerFlags& flags, const AuthorizerAction& action) noexcept;

// Marks the application's own SQL compiling on a pooled connection while it lives: the statement
// authorizer then refuses transaction and savepoint statements. Such a statement would open,
// end or name a transaction on a connection that outlives the request (and is closed at its
// return for the changed state, taking the transaction with it), so it is refused while it
// compiles, before anything of it runs. The record of an earlier refusal is cleared when the
// scope begins; client SQL is unmarked when it ends, so the system's own statements on the
// connection (a rollback at its return) compile as before.
class ClientSqlScope {
 public:
  explicit ClientSqlScope(AuthorizerFlags& flags) noexcept : flags_(flags) {
    AuthorizerFlags::set(flags_.session_statement_denied, false);
    AuthorizerFlags::set(flags_.client_sql, true);
  }
  ~ClientSqlScope() { AuthorizerFlags::set(flags_.client_sql, false); }
  ClientSqlScope(const ClientSqlScope&) = delete;
  ClientSqlScope& operator=(const ClientSqlScope&) = delete;

  // True when a transaction or savepoint statement was refused inside the scope.
  bool refused_session_statement() const noexcept { return AuthorizerFlags::get(flags_.session_statement_denied); }

 private:
  AuthorizerFlags& flags_;
};
// Deny exactly when is_protected_migration_action.
int authorize_migration_ddl(const AuthorizerAction& action) noexcept;
// Deny exactly when is_protected_statement_action.
int authorize_verified_access(const AuthorizerAction& action) noexcept;

// The SQLite callbacks of the three decisions (sqlite3_set_authorizer's signature). Each denies
// an argument that is not valid UTF-8 first. The statement callback's user data is the
// connection's AuthorizerFlags; the other two take none.
int statement_authorizer_callback(void* flags, int code, const char* first, const char* second,
                                  const char* database, const char* trigger) noexcept;
int migration_authorizer_callback(void* unused, int code, const char* first, const char* second,
                                  const char* database, const char* trigger) noexcept;
int verified_authorizer_callback(void* unused, int code, const char* first, const char* second,
                                 const char* database, const char* trigger) noexcept;

// A pooled shard connection with its statement authorizer and the flags bound to it. The flags
// are shared and heap-allocated, so they stay where the callback expects them however the
// object moves; the connection is closed before this object's reference to the flags goes.
// Move-only.
class AuthorizedConnection {
 public:
  AuthorizedConnection(SharedAuthorizerFlags flags, platform::Connection connection) noexcept
      : flags_(std::move(flags)), connection_(std::move(connection)) {}
  AuthorizedConnection(AuthorizedConnection&&) noexcept = default;
  // Closes this object's connection before it lets go of that connection's flags.
  AuthorizedConnection& operator=(AuthorizedConnection&& other) noexcept {
    connection_ = std::move(other.connection_);
    flags_ = std::move(other.flags_);
    return *this;
  }
  AuthorizedConnection(const AuthorizedConnection&) = delete;
  AuthorizedConnection& operator=(const AuthorizedConnection&) = delete;
  ~AuthorizedConnection() = default;

  platform::Connection& connection() noexcept { return connection_; }
  const platform::Connection& connection() const noexcept { return connection_; }
  AuthorizerFlags& flags() const noexcept { return *flags_; }
  // A second reference to the flags, for an owner that must keep them beyond this object while
  // it still holds the connection elsewhere.
  const SharedAuthorizerFlags& shared_flags() const noexcept { return flags_; }

 private:
  // Declared first so that it is destroyed last: the callback of the connection points at it.
  SharedAuthorizerFlags flags_;
  platform::Connection connection_;
};

// Installs authorize_statement_access with fresh flags (all false) on `connection`, replacing any
// authorizer installed before (authorize_verified_access among them); it stays for the life of
// the connection. A refused installation is the mapped SQLite error (system statement) and the
// connection is closed.
Result<AuthorizedConnection> install_statement_authorizer(platform::Connection connection);

// Installs authorize_verified_access on `connection`, replacing any authorizer before it. A
// refused installation is the mapped SQLite error (system statement).
Result<void> install_verified_authorizer(platform::Connection& connection);

// Installs authorize_migration_ddl on `db`; remove_authorizer takes any authorizer away. Both
// return SQLite's result code, for the migration guard to map.
int set_migration_authorizer(sqlite3* db) noexcept;
int remove_authorizer(sqlite3* db) noexcept;

}  // namespace velkoro::storage
