/*
 * Turns SQLite authorizer callbacks into allow or deny decisions for three kinds of connection.
 * Each callback's raw strings are first checked for valid UTF-8, and any invalid one denies the
 * call outright. Valid strings are decoded into an AuthorizerAction through a table of argument
 * shapes per action code; a call whose arguments do not fit its code's shape is left as an
 * undecoded action that keeps only its database name. The statement policy denies protected names,
 * sqlite_sequence writes and client transaction control, and records in shared flags the side
 * effects and writes it saw, denying them while probing. The migration policy allows only
 * main-schema changes that avoid reserved names, and the verified policy denies only protected
 * statement actions.
 */
#include "storage/pool/authorizer.h"

#include <cstring>

#include <sqlite3.h>

#include "common/ascii.h"
#include "platform/sqlite/sqlite_error.h"
#include "storage/catalog/reserved_name.h"

namespace velkoro::storage {

// The action codes and decisions are SQLite's own numbers.
static_assert(static_cast<int>(AuthorizerCode::CreateIndex) == SQLITE_CREATE_INDEX);
// decode casts the raw code straight to AuthorizerCode, which is why each enumerator must hold
// SQLite's number; any mismatch stops the build here.
static_assert(static_cast<int>(AuthorizerCode::CreateTable) == SQLITE_CREATE_TABLE);
static_assert(static_cast<int>(AuthorizerCode::CreateTempIndex) == SQLITE_CREATE_TEMP_INDEX);
static_assert(static_cast<int>(AuthorizerCode::CreateTempTable) == SQLITE_CREATE_TEMP_TABLE);
static_assert(static_cast<int>(AuthorizerCode::CreateTempTrigger) == SQLITE_CREATE_TEMP_TRIGGER);
static_assert(static_cast<int>(AuthorizerCode::CreateTempView) == SQLITE_CREATE_TEMP_VIEW);
static_assert(static_cast<int>(AuthorizerCode::CreateTrigger) == SQLITE_CREATE_TRIGGER);
static_assert(static_cast<int>(AuthorizerCode::CreateView) == SQLITE_CREATE_VIEW);
static_assert(static_cast<int>(AuthorizerCode::Delete) == SQLITE_DELETE);
static_assert(static_cast<int>(AuthorizerCode::DropIndex) == SQLITE_DROP_INDEX);
static_assert(static_cast<int>(AuthorizerCode::DropTable) == SQLITE_DROP_TABLE);
static_assert(static_cast<int>(AuthorizerCode::DropTempIndex) == SQLITE_DROP_TEMP_INDEX);
static_assert(static_cast<int>(AuthorizerCode::DropTempTable) == SQLITE_DROP_TEMP_TABLE);
static_assert(static_cast<int>(AuthorizerCode::DropTempTrigger) == SQLITE_DROP_TEMP_TRIGGER);
static_assert(static_cast<int>(AuthorizerCode::DropTempView) == SQLITE_DROP_TEMP_VIEW);
static_assert(static_cast<int>(AuthorizerCode::DropTrigger) == SQLITE_DROP_TRIGGER);
static_assert(static_cast<int>(AuthorizerCode::DropView) == SQLITE_DROP_VIEW);
static_assert(static_cast<int>(AuthorizerCode::Insert) == SQLITE_INSERT);
static_assert(static_cast<int>(AuthorizerCode::Pragma) == SQLITE_PRAGMA);
static_assert(static_cast<int>(AuthorizerCode::Read) == SQLITE_READ);
static_assert(static_cast<int>(AuthorizerCode::Select) == SQLITE_SELECT);
static_assert(static_cast<int>(AuthorizerCode::Transaction) == SQLITE_TRANSACTION);
static_assert(static_cast<int>(AuthorizerCode::Update) == SQLITE_UPDATE);
static_assert(static_cast<int>(AuthorizerCode::Attach) == SQLITE_ATTACH);
static_assert(static_cast<int>(AuthorizerCode::Detach) == SQLITE_DETACH);
static_assert(static_cast<int>(AuthorizerCode::AlterTable) == SQLITE_ALTER_TABLE);
static_assert(static_cast<int>(AuthorizerCode::Reindex) == SQLITE_REINDEX);
static_assert(static_cast<int>(AuthorizerCode::Analyze) == SQLITE_ANALYZE);
static_assert(static_cast<int>(AuthorizerCode::CreateVtable) == SQLITE_CREATE_VTABLE);
static_assert(static_cast<int>(AuthorizerCode::DropVtable) == SQLITE_DROP_VTABLE);
static_assert(static_cast<int>(AuthorizerCode::Function) == SQLITE_FUNCTION);
static_assert(static_cast<int>(AuthorizerCode::Savepoint) == SQLITE_SAVEPOINT);
static_assert(static_cast<int>(AuthorizerCode::Recursive) == SQLITE_RECURSIVE);
static_assert(kAuthorizeAllow == SQLITE_OK);
static_assert(kAuthorizeDeny == SQLITE_DENY);

namespace {

using Code = AuthorizerCode;

// How a code uses its arguments.
enum class Arg : std::uint8_t {
  Ignored,   // not looked at
  Required,  // a name or operation; absent makes the action unknown
  Optional,  // may be absent (the pragma argument)
  Absent,    // must be absent (the second argument of DELETE)
};

// What decode expects of an action's first and second text arguments; the database and trigger
// names are not part of the shape.
struct ArgShape {
  Arg first;
  Arg second;
};

// Indexed by action code 1..33 (entry 0 unused).
constexpr ArgShape kArgShapes[34] = {
    {Arg::Ignored, Arg::Ignored},    // 0
    {Arg::Required, Arg::Required},  // 1 CREATE_INDEX: index, table
    {Arg::Required, Arg::Ignored},   // 2 CREATE_TABLE: table
    {Arg::Required, Arg::Required},  // 3 CREATE_TEMP_INDEX: index, table
    {Arg::Required, Arg::Ignored},   // 4 CREATE_TEMP_TABLE: table
    {Arg::Required, Arg::Required},  // 5 CREATE_TEMP_TRIGGER: trigger, table
    {Arg::Required, Arg::Ignored},   // 6 CREATE_TEMP_VIEW: view
    {Arg::Required, Arg::Required},  // 7 CREATE_TRIGGER: trigger, table
    {Arg::Required, Arg::Ignored},   // 8 CREATE_VIEW: view
    {Arg::Required, Arg::Absent},    // 9 DELETE: table
    {Arg::Required, Arg::Required},  // 10 DROP_INDEX: index, table
    {Arg::Required, Arg::Ignored},   // 11 DROP_TABLE: table
    {Arg::Required, Arg::Required},  // 12 DROP_TEMP_INDEX: index, table
    {Arg::Required, Arg::Ignored},   // 13 DROP_TEMP_TABLE: table
    {Arg::Required, Arg::Required},  // 14 DROP_TEMP_TRIGGER: trigger, table
    {Arg::Required, Arg::Ignored},   // 15 DROP_TEMP_VIEW: view
    {Arg::Required, Arg::Required},  // 16 DROP_TRIGGER: trigger, table
    {Arg::Required, Arg::Ignored},   // 17 DROP_VIEW: view
    {Arg::Required, Arg::Ignored},   // 18 INSERT: table
    {Arg::Required, Arg::Optional},  // 19 PRAGMA: name, argument
    {Arg::Required, Arg::Required},  // 20 READ: table, column
    {Arg::Ignored, Arg::Ignored},    // 21 SELECT
    {Arg::Required, Arg::Ignored},   // 22 TRANSACTION: operation
    {Arg::Required, Arg::Required},  // 23 UPDATE: table, column
    {Arg::Required, Arg::Ignored},   // 24 ATTACH: file
    {Arg::Required, Arg::Ignored},   // 25 DETACH: database
    {Arg::Required, Arg::Required},  // 26 ALTER_TABLE: database, table
    {Arg::Required, Arg::Ignored},   // 27 REINDEX: index
    {Arg::Required, Arg::Ignored},   // 28 ANALYZE: table
    {Arg::Required, Arg::Required},  // 29 CREATE_VTABLE: table, module
    {Arg::Required, Arg::Required},  // 30 DROP_VTABLE: table, module
    {Arg::Ignored, Arg::Required},   // 31 FUNCTION: -, function
    {Arg::Required, Arg::Required},  // 32 SAVEPOINT: operation, name
    {Arg::Ignored, Arg::Ignored},    // 33 RECURSIVE
};

// A null argument passes; non-null text passes only when first_invalid_utf8 finds no bad sequence
// in it.
bool valid_utf8_or_absent(const char* text) noexcept {
  return text == nullptr || !platform::first_invalid_utf8(std::string_view(text)).has_value();
}

// Keeps absence distinct from an empty string, so a null pointer never becomes a name that later
// checks would compare.
std::optional<std::string_view> view_of(const char* text) noexcept {
  if (text == nullptr) return std::nullopt;
  return std::string_view(text);
}

bool reserved(std::string_view name) noexcept { return is_reserved_name(name); }

// An absent name is never reserved; the plain string_view overload serves first arguments, which
// decode fills only when its shape requires them.
bool reserved(const std::optional<std::string_view>& name) noexcept {
  return name.has_value() && is_reserved_name(*name);
}

// True only for a present name equal to the shard metadata table, ignoring ASCII case.
bool metadata(const std::optional<std::string_view>& name) noexcept {
  return name.has_value() && is_shard_metadata_name(*name);
}

// The action `raw` stands for, taking its arguments as they come (UTF-8 already checked).
AuthorizerAction decode(const RawAuthorizerArgs& raw) noexcept {
  // Every mismatch below returns this default-built action with just the database name filled, so
  // later checks still see which schema was meant.
  AuthorizerAction unknown;
  unknown.database = view_of(raw.database);
  // Codes outside 1..33 index no table entry; e.g. code 34 returns here before kArgShapes[34]
  // would be read past the table's end.
  if (raw.code < 1 || raw.code > 33) return unknown;
  const ArgShape& shape = kArgShapes[raw.code];
  // A required argument that SQLite left null, or a DELETE that arrives with a second argument,
  // means the call does not look like the action its code names, so it is not decoded as that
  // action.
  if (shape.first == Arg::Required && raw.first == nullptr) return unknown;
  if (shape.second == Arg::Required && raw.second == nullptr) return unknown;
  if (shape.second == Arg::Absent && raw.second != nullptr) return unknown;
  AuthorizerAction action;
  action.code = static_cast<Code>(raw.code);
  // Ignored arguments are dropped even when SQLite supplies them, so no check ever sees, say, the
  // first argument of FUNCTION.
  if (shape.first == Arg::Required) action.first = raw.first;
  if (shape.second == Arg::Required || shape.second == Arg::Optional) action.second = view_of(raw.second);
  action.database = view_of(raw.database);
  return action;
}

// A read or update of the temporary schema's own table. Renaming a table or column and dropping
// a column in `main` make SQLite rewrite, through statements of its own, the references that
// temporary objects hold; those statements read and update "sqlite_temp_master" in "temp". An
// application statement cannot write that table (SQLite refuses it while writable_schema is off,
// and that pragma is protected) and reading it changes nothing, so letting these two actions
// through keeps such a migration possible without opening the temp schema to anything else.
bool is_temp_schema_upkeep(const AuthorizerAction& action) noexcept {
  return (action.code == Code::Read || action.code == Code::Update) && action.database.has_value() &&
         equal_ignoring_ascii_case(*action.database, "temp") &&
         equal_ignoring_ascii_case(action.first, "sqlite_temp_master");
}

// Only these three codes count as writes; schema changes are judged by the other rules.
bool is_write(Code code) noexcept { return code == Code::Insert || code == Code::Update || code == Code::Delete; }

// An action whose effect reaches past the main schema's rows: the connection's temporary
// objects, its transaction and savepoints, attached databases, virtual tables, or one SQLite
// reports with a code this build does not know. Statements count these as side effects, and a
// migration may do none of them.
bool touches_more_than_main(Code code) noexcept {
  switch (code) {
    case Code::Unknown:
    case Code::CreateTempIndex:
    case Code::CreateTempTable:
    case Code::CreateTempTrigger:
    case Code::CreateTempView:
    case Code::DropTempIndex:
    case Code::DropTempTable:
    case Code::DropTempTrigger:
    case Code::DropTempView:
    case Code::Transaction:
    case Code::Attach:
    case Code::Detach:
    case Code::CreateVtable:
    case Code::DropVtable:
    case Code::Savepoint:
      return true;
    default:
      return false;
  }
}

// Only decoded actions reach decide; text that fails the UTF-8 check is denied before any policy
// runs.
int run_checked(const RawAuthorizerArgs& raw, auto decide) noexcept {
  std::optional<AuthorizerAction> action = decode_authorizer_action(raw);
  if (!action) return kAuthorizeDeny;
  return decide(*action);
}

}  // namespace

// All four strings are checked, the trigger name too although decode never reads it, so one bad
// string anywhere yields no action.
std::optional<AuthorizerAction> decode_authorizer_action(const RawAuthorizerArgs& raw) noexcept {
  if (!valid_utf8_or_absent(raw.first) || !valid_utf8_or_absent(raw.second) ||
      !valid_utf8_or_absent(raw.database) || !valid_utf8_or_absent(raw.trigger)) {
    return std::nullopt;
  }
  return decode(raw);
}

// SQLite matches identifiers without regard to ASCII case, so the comparison ignores case too.
bool is_shard_metadata_name(std::string_view name) noexcept {
  return equal_ignoring_ascii_case(name, kShardMetadataTable);
}

bool is_protected_pragma_name(std::string_view name) noexcept {
  for (std::string_view p : {std::string_view("journal_mode"), std::string_view("user_version"),
                             std::string_view("writable_schema"), std::string_view("application_id"),
                             std::string_view("schema_version")}) {
    if (equal_ignoring_ascii_case(name, p)) return true;
  }
  return false;
}

// For statement connections: every persistent schema change is refused, temporary objects only
// when they bear a reserved name or hang on the shard metadata table, and data access only on that
// metadata table.
bool is_protected_statement_action(const AuthorizerAction& action) noexcept {
  switch (action.code) {
    case Code::CreateIndex:
    case Code::CreateTable:
    case Code::CreateTrigger:
    case Code::CreateView:
    case Code::DropIndex:
    case Code::DropTable:
    case Code::DropTrigger:
    case Code::DropView:
    case Code::AlterTable:
    case Code::CreateVtable:
    case Code::DropVtable:
      return true;
    case Code::CreateTempIndex:
    case Code::CreateTempTrigger:
    case Code::DropTempIndex:
    case Code::DropTempTrigger:
      // For temporary indexes and triggers the second argument is the table they attach to, so one
      // on the metadata table is refused even under a free name.
      return reserved(action.first) || metadata(action.second);
    case Code::CreateTempTable:
    case Code::CreateTempView:
    case Code::DropTempTable:
    case Code::DropTempView:
    case Code::Reindex:
      return reserved(action.first);
    case Code::Delete:
    case Code::Insert:
    case Code::Read:
    case Code::Update:
    case Code::Analyze:
      return is_shard_metadata_name(action.first);
    case Code::Pragma:
      return action.second.has_value() && is_protected_pragma_name(action.first);
    case Code::Unknown:
    case Code::Select:
    case Code::Transaction:
    case Code::Attach:
    case Code::Detach:
    case Code::Function:
    case Code::Savepoint:
    case Code::Recursive:
      return false;
  }
  return false;
}

bool is_side_effect_action(const AuthorizerAction& action) noexcept {
  if (touches_more_than_main(action.code)) return true;
  switch (action.code) {
    case Code::Pragma:
      return action.second.has_value() || !equal_ignoring_ascii_case(action.first, "table_list");
    default:
      return false;
  }
}

bool is_protected_migration_action(const AuthorizerAction& action) noexcept {
  // A migration may touch only main: an action naming any other schema is refused unless it is
  // SQLite's own upkeep of sqlite_temp_master. An action with no database name falls through to
  // the per-code rules.
  if (action.database.has_value() && !equal_ignoring_ascii_case(*action.database, "main")) {
    return !is_temp_schema_upkeep(action);
  }
  if (touches_more_than_main(action.code)) return true;
  switch (action.code) {
    case Code::CreateTable:
    case Code::CreateView:
    case Code::Delete:
    case Code::DropTable:
    case Code::DropView:
    case Code::Insert:
    case Code::Update:
    case Code::Reindex:
    case Code::Analyze:
      // Creating, dropping or writing a table with a reserved name is refused; the same actions on
      // ordinary tables are allowed.
      return reserved(action.first);
    case Code::CreateIndex:
    case Code::CreateTrigger:
    case Code::DropIndex:
    case Code::DropTrigger:
      // Both the object and the table it belongs to are checked, so an index on a reserved table
      // is refused even under a free name.
      return reserved(action.first) || reserved(action.second);
    case Code::Read:
      // Reading is refused only on the shard metadata table; other reserved tables stay readable.
      return is_shard_metadata_name(action.first);
    case Code::Pragma:
      return (action.second.has_value() && !equal_ignoring_ascii_case(action.first, "quick_check")) ||
             is_protected_pragma_name(action.first);
    case Code::AlterTable:
      // For ALTER TABLE the first argument is the database, so only a table in main with an
      // unreserved name may be altered.
      return !equal_ignoring_ascii_case(action.first, "main") || reserved(action.second);
    case Code::Select:
    case Code::Function:
    case Code::Recursive:
      return false;
    default:
      // Refusing by default means a code that no case above names is never let through.
      return true;
  }
}

bool is_sequence_write_action(const AuthorizerAction& action) noexcept {
  // Matches INSERT, UPDATE or DELETE on sqlite_sequence, the table where SQLite keeps
  // AUTOINCREMENT counters, in any case of the name.
  return is_write(action.code) && equal_ignoring_ascii_case(action.first, "sqlite_sequence");
}

bool is_session_statement_action(const AuthorizerAction& action) noexcept {
  return action.code == Code::Transaction || action.code == Code::Savepoint;
}

// Order matters: protected and sqlite_sequence actions are refused before anything is recorded,
// then client transaction control, then side effects and writes. Outside a probe, side effects and
// writes are allowed but recorded; during a probe the first one met is refused and its own denial
// flag set.
int authorize_statement_access(AuthorizerFlags& flags, const AuthorizerAction& action) noexcept {
  if (is_protected_statement_action(action) || is_sequence_write_action(action)) return kAuthorizeDeny;
  // Only client SQL is barred from transaction and savepoint statements; the flag lets the caller
  // tell this denial apart from the others.
  if (is_session_statement_action(action) && AuthorizerFlags::get(flags.client_sql)) {
    AuthorizerFlags::set(flags.session_statement_denied);
    return kAuthorizeDeny;
  }
  const bool probing = AuthorizerFlags::get(flags.probe);
  if (is_side_effect_action(action)) {
    if (probing) {
      AuthorizerFlags::set(flags.side_effect_denied);
      return kAuthorizeDeny;
    }
    AuthorizerFlags::set(flags.side_effect_seen);
  }
  if (is_write(action.code)) {
    if (probing) {
      AuthorizerFlags::set(flags.write_denied);
      return kAuthorizeDeny;
    }
    AuthorizerFlags::set(flags.write_seen);
  }
  return kAuthorizeAllow;
}

int authorize_migration_ddl(const AuthorizerAction& action) noexcept {
  return is_protected_migration_action(action) ? kAuthorizeDeny : kAuthorizeAllow;
}

// Refuses the same protected actions as statement connections, but records nothing and lets writes
// and side effects through.
int authorize_verified_access(const AuthorizerAction& action) noexcept {
  return is_protected_statement_action(action) ? kAuthorizeDeny : kAuthorizeAllow;
}

int statement_authorizer_callback(void* flags, int code, const char* first, const char* second,
                                  const char* database, const char* trigger) noexcept {
  // The context is the raw pointer to the flags whose shared owner travels with the connection
  // inside AuthorizedConnection.
  return run_checked({code, first, second, database, trigger}, [flags](const AuthorizerAction& action) {
    return authorize_statement_access(*static_cast<AuthorizerFlags*>(flags), action);
  });
}

int migration_authorizer_callback(void*, int code, const char* first, const char* second,
                                  const char* database, const char* trigger) noexcept {
  return run_checked({code, first, second, database, trigger}, authorize_migration_ddl);
}

int verified_authorizer_callback(void*, int code, const char* first, const char* second,
                                 const char* database, const char* trigger) noexcept {
  return run_checked({code, first, second, database, trigger}, authorize_verified_access);
}

Result<AuthorizedConnection> install_statement_authorizer(platform::Connection connection) {
  // The flags are shared-owned and handed over together with the connection, since the callback
  // holds only a raw pointer to them.
  auto flags = std::make_shared<AuthorizerFlags>();
  sqlite3* db = connection.handle();
  int rc = sqlite3_set_authorizer(db, statement_authorizer_callback, flags.get());
  if (rc != SQLITE_OK) {
    EngineError error = platform::map_internal_sqlite_error(platform::failure_from_code(db, rc));
    (void)connection.close();
    return std::unexpected(std::move(error));
  }
  return AuthorizedConnection(std::move(flags), std::move(connection));
}

Result<void> install_verified_authorizer(platform::Connection& connection) {
  sqlite3* db = connection.handle();
  // No context pointer: the verified policy keeps no state.
  int rc = sqlite3_set_authorizer(db, verified_authorizer_callback, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(platform::map_internal_sqlite_error(platform::failure_from_code(db, rc)));
  return {};
}

// Returns SQLite's result code unmapped, unlike the two install functions.
int set_migration_authorizer(sqlite3* db) noexcept {
  return sqlite3_set_authorizer(db, migration_authorizer_callback, nullptr);
}

// A null callback turns authorization off for the connection.
int remove_authorizer(sqlite3* db) noexcept { return sqlite3_set_authorizer(db, nullptr, nullptr); }

}  // namespace velkoro::storage
