#include "sql/generated.h"

#include <cstddef>

#include "common/ascii.h"

namespace velkoro::sql {

namespace ast = platform::sql;

namespace {

// True for an option that asks SQLite to produce the column's values. AUTOINCREMENT is the only
// one that can make a declaration; a generated column (`AS (expr)`) is a marker too, so that a
// table using one is never taken for a plain table.
bool is_marker(const ast::ColumnConstraint& option) {
  return option.kind == ast::ColumnConstraintKind::Autoincrement ||
         option.kind == ast::ColumnConstraintKind::Generated;
}

// Exactly the single unquoted word INTEGER, without a width.
bool is_plain_integer_type(const ast::TypeName* type) {
  return type != nullptr && type->words.size() == 1 && type->args.empty() &&
         !type->words[0].quoted() && equal_ignoring_ascii_case(type->words[0].text, "integer");
}

}  // namespace

GeneratedKeyOutcome recognise_generated_key(SqlDialect /*dialect*/, std::uint64_t statement_index,
                                            const ast::CreateTableStatement& statement) {
  // Every caller passes SQLite source; the SQLite shape is the only one decided here.
  GeneratedKeyOutcome outcome;
  const ast::ColumnDef* candidate = nullptr;
  std::size_t candidate_index = 0;
  std::size_t candidates = 0;
  for (std::size_t c = 0; c < statement.columns.size(); ++c) {
    const ast::ColumnDef* column = statement.columns[c];
    for (const ast::ColumnConstraint& option : column->constraints) {
      if (is_marker(option)) {
        if (candidate != column) {
          candidate = column;
          candidate_index = c;
          ++candidates;
        }
        break;
      }
    }
  }
  if (candidates == 0) return outcome;
  outcome.kind = GeneratedKeyOutcome::Kind::Invalid;
  if (candidates > 1) return outcome;

  if (statement.if_not_exists) return outcome;
  for (const ast::TableConstraint& constraint : statement.constraints)
    if (constraint.kind == ast::TableConstraintKind::PrimaryKey) return outcome;
  std::size_t primary_keys = 0;
  for (const ast::ColumnDef* column : statement.columns)
    for (const ast::ColumnConstraint& option : column->constraints)
      if (option.kind == ast::ColumnConstraintKind::PrimaryKey) {
        ++primary_keys;
        if (column != candidate) return outcome;
      }
  if (primary_keys != 1) return outcome;
  if (!is_plain_integer_type(candidate->type)) return outcome;
  if (candidate->constraints.size() != 2) return outcome;
  const ast::ColumnConstraint& primary_key = candidate->constraints[0];
  const ast::ColumnConstraint& marker = candidate->constraints[1];
  if (primary_key.kind != ast::ColumnConstraintKind::PrimaryKey) return outcome;
  if (marker.kind != ast::ColumnConstraintKind::Autoincrement) return outcome;
  // A sort order or conflict clause on the key is part of the PRIMARY KEY option, which must be
  // bare: the subset check accepts nothing else there, and a declaration it let through would
  // carry that clause to the shards unexamined.
  if (primary_key.name.present() || primary_key.order != ast::SortOrder::None ||
      primary_key.conflict != ast::ConflictAction::None)
    return outcome;
  if (marker.name.present()) return outcome;
  if (statement.name.has_schema()) return outcome;

  outcome.kind = GeneratedKeyOutcome::Kind::Declared;
  outcome.declaration.marker_option = 1;
  outcome.declaration.table_name = std::string(statement.name.name.text);
  outcome.declaration.column_name = std::string(candidate->name.text);
  outcome.declaration.statement_index = statement_index;
  outcome.declaration.column_index = candidate_index;
  return outcome;
}

}  // namespace velkoro::sql
