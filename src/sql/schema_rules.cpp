#include "sql/schema_rules.h"

#include <utility>

#include "common/ascii.h"

#include "platform/sql/sql_walk.h"
#include "sql/parse.h"

namespace velkoro::sql {

namespace ast = platform::sql;

namespace {

// True for statements that a migration may not run: they move rows, drop a table, or create a
// trigger that would move rows later.
bool moves_rows_or_drops_tables(const ast::Statement& statement) {
  switch (statement.kind) {
    case ast::StatementKind::Insert:
    case ast::StatementKind::Update:
    case ast::StatementKind::Delete:
    case ast::StatementKind::CreateTrigger:
      return true;
    case ast::StatementKind::CreateTable:
      return statement.as<ast::CreateTableStatement>().as_select != nullptr;
    case ast::StatementKind::Drop:
      return statement.as<ast::DropStatement>().object == ast::DropKind::Table;
    default:
      return false;
  }
}

}  // namespace

bool is_connection_local_counter_function(std::string_view name) noexcept {
  return equal_ignoring_ascii_case(name, "changes") ||
         equal_ignoring_ascii_case(name, "total_changes") ||
         equal_ignoring_ascii_case(name, "last_insert_rowid");
}

Result<void> check_authoritative_migration_sql(std::string_view sql) {
  auto parsed = VK_TRY(parse_sql(sql, SqlDialect::SQLite));
  for (const ast::Statement* statement : parsed.statements) {
    if (moves_rows_or_drops_tables(*statement))
      return fail(ErrorKind::FailedPrecondition,
                  "authoritative-catalog schema migrations cannot move rows, drop tables, or create "
                  "triggers");
  }
  return {};
}

Result<void> check_persistent_schema_sql(std::string_view sql) {
  auto parsed = parse_sql(sql, SqlDialect::SQLite);
  if (!parsed)
    return fail(storage_error(ErrorKind::FailedPrecondition,
                              "persistent SQLite schema SQL could not be validated for stateless "
                              "write reuse",
                              std::move(parsed.error())));
  // Every expression of every statement, at any depth: defaults, CHECK constraints, generated
  // columns, index expressions, partial-index WHERE clauses, nested queries. The walk keeps its
  // stack on the heap, so operator chains of any length are safe.
  for (const ast::Statement* statement : parsed->statements) {
    bool found = false;
    ast::walk_expressions(*statement, [&](const ast::Expr& expr, std::uint32_t) {
      if (expr.kind != ast::ExprKind::Function) return ast::WalkAction::Continue;
      // Function names have one part in SQLite; quoting does not matter to the test.
      if (!is_connection_local_counter_function(expr.as<ast::FunctionExpr>().name.text))
        return ast::WalkAction::Continue;
      found = true;
      return ast::WalkAction::Stop;
    });
    if (found)
      return fail(ErrorKind::FailedPrecondition,
                  "persistent SQLite schema expressions cannot use connection-local counter functions");
  }
  return {};
}

}  // namespace velkoro::sql
