#include "storage/migration/migration_sql.h"

#include <sqlite3.h>

#include "platform/sqlite/sqlite_error.h"
#include "storage/catalog/reserved_name.h"
#include "storage/pool/authorizer.h"

namespace velkoro::storage {

using platform::Connection;
using platform::Statement;

namespace {

constexpr std::string_view kSnapshotSql =
    "SELECT type, name, tbl_name, sql\n"
    "             FROM sqlite_schema\n"
    "             ORDER BY type, name, tbl_name";

// The migration authorizer for the life of the object; removed on every path out of the batch.
class MigrationAuthorizerScope {
 public:
  explicit MigrationAuthorizerScope(Connection& connection) noexcept : db_(connection.handle()) {}
  MigrationAuthorizerScope(const MigrationAuthorizerScope&) = delete;
  MigrationAuthorizerScope& operator=(const MigrationAuthorizerScope&) = delete;
  ~MigrationAuthorizerScope() {
    if (installed_) (void)remove_authorizer(db_);
  }
  Result<void> install() {
    if (int rc = set_migration_authorizer(db_); rc != SQLITE_OK) {
      return fail(platform::map_internal_sqlite_error(platform::failure_from_code(db_, rc)));
    }
    installed_ = true;
    return {};
  }

 private:
  sqlite3* db_;
  bool installed_ = false;
};

}  // namespace

Result<void> run_migration_sql(Connection& connection, std::string_view sql) {
  MigrationAuthorizerScope authorizer(connection);
  if (auto installed = authorizer.install(); !installed) return installed;
  // SQLite's own batch loop: each statement is prepared (and so authorized) just before it runs,
  // in text order, and the first failure ends the batch.
  if (auto done = connection.exec(sql); !done) {
    return fail(platform::map_sqlite_error(std::move(done.error()), /*internal=*/false));
  }
  return {};
}

Result<ReservedNamespaceSnapshot> snapshot_reserved_namespace(Connection& connection) {
  auto statement = Statement::prepare(connection, kSnapshotSql);
  if (!statement) return fail(platform::map_internal_sqlite_error(std::move(statement.error())));
  ReservedNamespaceSnapshot snapshot;
  for (;;) {
    auto row = statement->step();
    if (!row) return fail(platform::map_internal_sqlite_error(std::move(row.error())));
    if (!*row) break;
    // Compared as stored bytes: a name that is not valid UTF-8 is still a name.
    std::string name(statement->column_text(1));
    std::string tbl_name(statement->column_text(2));
    if (!is_reserved_name(name) && !is_reserved_name(tbl_name)) continue;
    ReservedSchemaObject object{std::string(statement->column_text(0)), std::move(name), std::move(tbl_name),
                                std::nullopt};
    if (statement->column_storage(3) != platform::StorageClass::Null) {
      object.sql.emplace(statement->column_text(3));
    }
    snapshot.push_back(std::move(object));
  }
  return snapshot;
}

Result<void> check_reserved_namespace(const ReservedNamespaceSnapshot& before, Connection& connection) {
  auto after = VK_TRY(snapshot_reserved_namespace(connection));
  if (after != before) {
    return fail(ErrorKind::PermissionDenied, "schema migration attempted to change the reserved Velkoro namespace");
  }
  return {};
}

}  // namespace velkoro::storage
