/*
 * Decides whether parsed SQLite statements stay inside a common SQL subset, and collects each
 * statement's placeholder occurrences along the way. check_common_subset runs one SubsetChecker
 * per statement, whose check_statement dispatches on the statement kind to a rule for queries,
 * writes, schema or transactions. Those rules descend into the expression walk. Every rule returns
 * a Verdict that is empty on acceptance or holds the first refusal met, so checking stops at the
 * first unsupported feature. A refusal becomes LimitExceeded for depth or Unsupported with a
 * reason, numbered by statement, and only a fully accepted list is moved into the result.
 */
#include "sql/subset.h"

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "common/ascii.h"
#include "common/format.h"
#include "sql/generated.h"

namespace velkoro::sql {

namespace ast = platform::sql;

namespace {

// Why a statement is refused: the depth limit, or a reason text naming the unsupported feature.
struct Refusal {
  // Set only by too_deep, whose reason stays empty.
  bool depth = false;
  // Every refuse call here passes a string literal, so the view stays valid after the checker is
  // gone, when it is formatted into the error message.
  std::string_view reason;
};

// The outcome of one check: nothing when the part is accepted.
using Verdict = std::optional<Refusal>;

// A refusal that names the unsupported feature.
Verdict refuse(std::string_view reason) { return Refusal{false, reason}; }
Verdict too_deep() { return Refusal{true, {}}; }

// What an expression may contain where it stands.
struct Permissions {
  // Column references may appear.
  bool columns;
  // Placeholders may appear, and each one met is recorded.
  bool placeholders;
  // Function calls may appear at all. Even then only the five aggregates pass, and the
  // CURRENT_TIME-style keywords get the function reason.
  bool aggregates;
};

// Select list, HAVING and ORDER BY.
constexpr Permissions kProjection{true, true, true};
// WHERE, GROUP BY and UPDATE SET values.
constexpr Permissions kFilter{true, true, false};
// The rows of INSERT ... VALUES.
constexpr Permissions kInsertValues{false, true, false};
// CHECK constraints of a table.
constexpr Permissions kCheck{true, false, false};

// The key under which INSERT columns and UPDATE targets are compared for duplicates: the name
// lower-cased in ASCII, however it was quoted.
std::string insert_column_key(std::string_view name) { return lower_ascii(name); }

// The names met so far in one INSERT column list or UPDATE SET list, compared after ASCII
// lower-casing whatever their quoting. Short lists (the usual case) are searched in place without
// allocating; past a few names they move into a hash set of their keys.
class NameSet {
 public:
  // Adds `name`; returns false when an equal name was added before.
  bool insert(std::string_view name) {
    // While keys_ is empty the set is still in place: a linear case-insensitive scan of the stored
    // views finds duplicates. The views are not copied, so the names passed in must outlive the
    // set.
    if (keys_.empty()) {
      for (std::string_view earlier : names_)
        if (equal_ignoring_ascii_case(earlier, name)) return false;
      // Up to 16 names are only appended. On the 17th distinct name, all 16 earlier ones move into
      // keys_ as lower-cased copies. keys_ then never becomes empty again, so names_ is no longer
      // consulted.
      if (names_.size() < kInPlaceLimit) {
        names_.push_back(name);
        return true;
      }
      // Room for 64 keys before the hash set has to grow.
      keys_.reserve(kInPlaceLimit * 4);
      for (std::string_view earlier : names_) keys_.insert(insert_column_key(earlier));
    }
    // insert reports false for a key already present, e.g. "Email" after "EMAIL".
    return keys_.insert(insert_column_key(name)).second;
  }

 private:
  static constexpr std::size_t kInPlaceLimit = 16;
  std::vector<std::string_view> names_;
  std::unordered_set<std::string> keys_;
};

// An integer literal written with decimal digits only.
bool is_decimal_digits(const ast::Expr& expr) {
  // Accepts "10" but not "0x10", "1.5" or "1e3", whose text holds a non-digit. A signed value is a
  // Unary node rather than a literal, so "-1" is refused here too.
  if (expr.kind != ast::ExprKind::Literal) return false;
  const auto& literal = expr.as<ast::LiteralExpr>();
  if (literal.literal != ast::LiteralKind::Number || literal.text.empty()) return false;
  for (char c : literal.text)
    if (c < '0' || c > '9') return false;
  return true;
}

// Unwraps any number of parentheses, so (((5))) gives the literal 5. The argument must not be
// null.
const ast::Expr* strip_parentheses(const ast::Expr* expr) {
  while (expr->kind == ast::ExprKind::Paren) expr = expr->as<ast::ParenExpr>().inner;
  return expr;
}

// CURRENT_TIME, CURRENT_DATE and CURRENT_TIMESTAMP are calls of built-in functions without
// parentheses, not constants: they are held to the rules of function calls.
bool is_time_keyword(ast::LiteralKind kind) {
  // Checked in the expression walk so that these keywords get the same reason a function call
  // would get in the same place.
  return kind == ast::LiteralKind::CurrentTime || kind == ast::LiteralKind::CurrentDate ||
         kind == ast::LiteralKind::CurrentTimestamp;
}

// Checks one statement against the subset. It holds references to the parsed list, read for its
// dialect, and to that statement's placeholder list, so it must not outlive either.
class SubsetChecker {
 public:
  SubsetChecker(const ParsedSql& parsed, std::vector<PlaceholderOccurrence>& placeholders)
      : parsed_(parsed), placeholders_(placeholders) {}

  // index is the statement's position in the parsed list, and only CREATE TABLE uses it. DROP,
  // ALTER and any other unlisted kind are refused as a statement type.
  Verdict check_statement(const ast::Statement& statement, std::size_t index) {
    switch (statement.kind) {
      case ast::StatementKind::Select:
        return check_select(*statement.as<ast::SelectStatement>().query);
      case ast::StatementKind::Insert:
        return check_insert(statement.as<ast::InsertStatement>());
      case ast::StatementKind::Update:
        return check_update(statement.as<ast::UpdateStatement>());
      case ast::StatementKind::Delete:
        return check_delete(statement.as<ast::DeleteStatement>());
      case ast::StatementKind::CreateTable:
        return check_create_table(statement.as<ast::CreateTableStatement>(), index);
      case ast::StatementKind::CreateIndex:
        return check_create_index(statement.as<ast::CreateIndexStatement>());
      case ast::StatementKind::Begin:
        return check_begin(statement.as<ast::BeginStatement>());
      case ast::StatementKind::Commit:
        return check_commit(statement.as<ast::CommitStatement>());
      case ast::StatementKind::Rollback:
        return check_rollback(statement.as<ast::RollbackStatement>());
      default:
        return refuse("statement type");
    }
  }

 private:
  // ---------------------------------------------------------------------------------------------
  // Queries

  Verdict check_select(const ast::Select& query) {
    // Rules run in a fixed order: WITH, compound or non-SELECT core, core.windows, empty
    // projection, FROM, select list, WHERE, GROUP BY, HAVING, ORDER BY, LIMIT. A query that breaks
    // several rules reports the first in this order.
    if (query.with != nullptr) return refuse("common table expressions");
    if (query.is_compound() || query.first->kind != ast::SelectCoreKind::Select)
      return refuse("set operations, VALUES, or nested queries");
    const ast::SelectCore& core = *query.first;
    if (!core.windows.empty()) return refuse("SELECT modifiers");
    if (core.columns.empty()) return refuse("SELECT without a projection");
    if (core.from != nullptr) {
      if (Verdict v = check_from(*core.from)) return v;
    }
    for (const ast::ResultColumn& column : core.columns) {
      switch (column.kind) {
        case ast::ResultColumnKind::Expr:
          // Every expression walk starts at depth 1, and a bare * needs no check.
          if (Verdict v = check_subset_expression(column.expr, kProjection, 1)) return v;
          break;
        case ast::ResultColumnKind::Star:
          break;
        case ast::ResultColumnKind::TableStar:
          // SQLite allows only one name before ".*"; the tree keeps exactly that one.
          break;
      }
    }
    if (core.where != nullptr) {
      if (Verdict v = check_subset_expression(core.where, kFilter, 1)) return v;
    }
    for (const ast::Expr* group : core.group_by)
      if (Verdict v = check_subset_expression(group, kFilter, 1)) return v;
    if (core.having != nullptr) {
      if (Verdict v = check_subset_expression(core.having, kProjection, 1)) return v;
    }
    // ORDER BY belongs to the whole query, not the core. A NULLS ordering is refused before the
    // term's expression is looked at.
    for (const ast::OrderingTerm& term : query.order_by) {
      if (term.nulls != ast::NullsOrder::None) return refuse("ORDER BY options");
      if (Verdict v = check_subset_expression(term.expr, kProjection, 1)) return v;
    }
    // LIMIT is checked last, so its verdict is the query's.
    if (query.limit != nullptr) return check_subset_limit(*query.limit);
    return std::nullopt;
  }

  // A FROM clause: comma-separated items are several tables; JOINed items make one item with
  // joins, which the table reference rule refuses.
  Verdict check_from(const ast::FromClause& from) {
    // Any item after the first that is marked as comma-joined gives "multiple FROM tables". Any
    // longer list otherwise gives "joins": FROM a, b fails in the loop, a two-item list without a
    // comma fails on the size test. At least one item is assumed.
    for (std::size_t i = 1; i < from.items.size(); ++i)
      if (from.items[i].comma) return refuse("multiple FROM tables");
    if (from.items.size() > 1) return refuse("joins");
    return check_table_reference(*from.items[0].table);
  }

  // The joins of a FROM list are refused before this rule; a parenthesised FROM list, even of one
  // table, is no named table.
  Verdict check_table_reference(const ast::TableRef& table) {
    // Only a plain named table passes; every other TableRefKind is refused.
    if (table.kind != ast::TableRefKind::Table) return refuse("derived tables or table functions");
    if (table.name.has_schema()) return refuse("qualified table names");
    // Any index hint counts as a table reference option.
    if (table.index_hint != ast::IndexHint::None) return refuse("table reference options");
    return std::nullopt;
  }

  // The target of UPDATE and DELETE.
  Verdict check_table_reference(const ast::QualifiedTable& table) {
    if (table.name.has_schema()) return refuse("qualified table names");
    if (table.index_hint != ast::IndexHint::None) return refuse("table reference options");
    return std::nullopt;
  }

  // LIMIT count, LIMIT count OFFSET offset and LIMIT offset, count: each value a placeholder or a
  // decimal integer literal.
  Verdict check_subset_limit(const ast::LimitClause& limit) {
    // In the comma form the two values are visited in swapped order. Each is checked the same way,
    // so the swap changes only the order in which placeholder occurrences are recorded.
    const ast::Expr* first = limit.limit;
    const ast::Expr* second = limit.offset;
    if (limit.form == ast::LimitForm::Comma) std::swap(first, second);
    // An absent value is null and skipped. LIMIT ?1 records the placeholder, LIMIT 10 passes, and
    // LIMIT -1 is a Unary node and is refused.
    for (const ast::Expr* value : {first, second}) {
      if (value == nullptr) continue;
      if (value->kind == ast::ExprKind::Placeholder) {
        push_placeholder_occurrence(value->as<ast::PlaceholderExpr>());
      } else if (!is_decimal_digits(*value)) {
        return refuse("LIMIT or OFFSET value");
      }
    }
    return std::nullopt;
  }

  // ---------------------------------------------------------------------------------------------
  // Writes

  Verdict check_insert(const ast::InsertStatement& insert) {
    // A WITH in front of the statement is refused as it is on a query.
    if (insert.with != nullptr) return refuse("common table expressions");
    // Only plain INSERT passes. The REPLACE verb, an OR conflict action, an upsert, RETURNING and
    // a table alias are all refused.
    if (insert.verb != ast::InsertVerb::Insert || insert.or_action != ast::ConflictAction::None ||
        !insert.upserts.empty() || insert.has_returning || insert.alias.present())
      return refuse("INSERT modifiers");
    if (insert.table.has_schema()) return refuse("qualified table names");
    // The explicit column list is what the row-width test below compares against.
    if (!insert.has_column_list) return refuse("INSERT without an explicit column list");
    NameSet columns;
    // Names are compared in any ASCII case, so (a, A) is refused as a duplicate.
    for (const ast::Identifier& column : insert.columns)
      if (!columns.insert(column.text)) return refuse("duplicate INSERT columns");
    // DEFAULT VALUES and SELECT sources are refused; only VALUES rows are checked further.
    switch (insert.source) {
      case ast::InsertSourceKind::DefaultValues:
        return refuse("INSERT without VALUES");
      case ast::InsertSourceKind::Select:
        return check_subset_insert_source(*insert.query);
      case ast::InsertSourceKind::Values:
        return check_insert_rows(insert.rows, insert.columns.size());
    }
    return std::nullopt;
  }

  // A source query other than a bare VALUES list (the tree keeps a bare list as rows).
  Verdict check_subset_insert_source(const ast::Select& source) {
    // Always refuses, and only chooses the more specific reason when the source carries WITH,
    // ORDER BY or LIMIT.
    if (source.with != nullptr || !source.order_by.empty() || source.limit != nullptr)
      return refuse("INSERT source query clauses");
    return refuse("INSERT sources other than VALUES");
  }

  Verdict check_insert_rows(const ast::NodeList<ast::NodeList<ast::Expr*>>& rows,
                            std::size_t column_count) {
    if (rows.empty()) return refuse("VALUES modifiers or empty VALUES");
    for (const ast::NodeList<ast::Expr*>& row : rows) {
      // Each row must match the column list: with (a, b), VALUES (1, 2, 3) is refused. Values may
      // use placeholders but not columns or functions.
      if (row.size() != column_count) return refuse("INSERT row width mismatch");
      for (const ast::Expr* value : row)
        if (Verdict v = check_subset_expression(value, kInsertValues, 1)) return v;
    }
    return std::nullopt;
  }

  Verdict check_update(const ast::UpdateStatement& update) {
    // Order of checks: WITH, modifiers, target table, each assignment in turn, then WHERE.
    if (update.with != nullptr) return refuse("common table expressions");
    if (update.or_action != ast::ConflictAction::None || update.from != nullptr ||
        update.has_returning || !update.order_by.empty() || update.limit != nullptr)
      return refuse("UPDATE modifiers");
    if (Verdict v = check_table_reference(update.table)) return v;
    if (update.set.empty()) return refuse("UPDATE without assignments");
    NameSet targets;
    for (const ast::Assignment& assignment : update.set) {
      // Only single-column assignments pass, so (a, b) = (1, 2) and a parenthesised single target
      // are refused. SET a = 1, A = 2 fails as a duplicate target.
      if (assignment.parenthesized || assignment.columns.size() != 1)
        return refuse("tuple UPDATE assignments");
      if (!targets.insert(assignment.columns[0].text))
        return refuse("duplicate UPDATE assignment targets");
      // SET values take the WHERE permissions: columns and placeholders, but no function call.
      if (Verdict v = check_subset_expression(assignment.value, kFilter, 1)) return v;
    }
    if (update.where != nullptr) return check_subset_expression(update.where, kFilter, 1);
    return std::nullopt;
  }

  Verdict check_delete(const ast::DeleteStatement& statement) {
    if (statement.with != nullptr) return refuse("common table expressions");
    // DELETE with RETURNING, ORDER BY or LIMIT is refused before its target is looked at.
    if (statement.has_returning || !statement.order_by.empty() || statement.limit != nullptr)
      return refuse("DELETE modifiers");
    if (Verdict v = check_table_reference(statement.table)) return v;
    if (statement.where != nullptr) return check_subset_expression(statement.where, kFilter, 1);
    return std::nullopt;
  }

  // ---------------------------------------------------------------------------------------------
  // Schema

  Verdict check_create_table(const ast::CreateTableStatement& table, std::size_t index) {
    // TEMP, AS SELECT, any table option, a qualified name and an empty column list are each
    // refused before any column is inspected.
    if (table.temp != ast::TempKeyword::None) return refuse("CREATE TABLE modifiers");
    if (table.as_select != nullptr) return refuse("CREATE TABLE source or lifecycle clauses");
    if (!table.options.empty()) return refuse("SQLite-specific CREATE TABLE options");
    if (table.name.has_schema()) return refuse("qualified table names");
    if (table.columns.empty()) return refuse("CREATE TABLE without columns");

    // recognise_generated_key is given the dialect, this statement's index and the table. Invalid
    // refuses the table, while Declared names a column and a position in that column's option
    // list.
    GeneratedKeyOutcome generated = recognise_generated_key(parsed_.dialect, index, table);
    if (generated.kind == GeneratedKeyOutcome::Kind::Invalid)
      return refuse("generated-key declaration");
    // The one option that the declaration allows past the column-option rules.
    const ast::ColumnConstraint* exempt = nullptr;
    if (generated.kind == GeneratedKeyOutcome::Kind::Declared) {
      const ast::ColumnDef* column = table.columns[generated.declaration.column_index];
      exempt = &column->constraints[*generated.declaration.marker_option];
    }

    for (const ast::ColumnDef* column : table.columns) {
      if (column->type == nullptr) return refuse("columns without an explicit type");
      for (const ast::ColumnConstraint& option : column->constraints) {
        // The exempt option is matched by address, so only that one occurrence skips
        // check_column_option, never another option equal to it.
        if (&option == exempt) continue;
        if (Verdict v = check_column_option(option)) return v;
      }
    }
    for (const ast::TableConstraint& constraint : table.constraints)
      if (Verdict v = check_table_constraint(constraint)) return v;
    return std::nullopt;
  }

  // Accepts unnamed NULL and NOT NULL without a conflict clause, unnamed DEFAULT with a literal,
  // PRIMARY KEY without sort order or conflict clause, UNIQUE without conflict clause, and CHECK
  // under the CHECK permissions. The other listed kinds and any unlisted kind are refused.
  Verdict check_column_option(const ast::ColumnConstraint& option) {
    switch (option.kind) {
      case ast::ColumnConstraintKind::Null:
      case ast::ColumnConstraintKind::NotNull:
        if (option.name.present()) return refuse("named NULL or DEFAULT column options");
        if (option.conflict != ast::ConflictAction::None) return refuse("column option");
        return std::nullopt;
      case ast::ColumnConstraintKind::Default:
        if (option.name.present()) return refuse("named NULL or DEFAULT column options");
        return check_default(option);
      case ast::ColumnConstraintKind::PrimaryKey:
        if (option.order != ast::SortOrder::None) return refuse("PRIMARY KEY options");
        if (option.conflict != ast::ConflictAction::None) return refuse("column option");
        return std::nullopt;
      case ast::ColumnConstraintKind::Unique:
        if (option.conflict != ast::ConflictAction::None) return refuse("column option");
        return std::nullopt;
      case ast::ColumnConstraintKind::Check:
        return check_subset_check_constraint(option.expr);
      case ast::ColumnConstraintKind::Autoincrement:
      case ast::ColumnConstraintKind::Collate:
      case ast::ColumnConstraintKind::References:
      case ast::ColumnConstraintKind::Deferral:
      case ast::ColumnConstraintKind::Generated:
        return refuse("column option");
    }
    return refuse("column option");
  }

  // DEFAULT: after removing parentheses, an unsigned number under at most one sign, a string,
  // TRUE, FALSE or NULL.
  Verdict check_default(const ast::ColumnConstraint& option) {
    // DEFAULT (-(5)) strips to a Negate whose stripped operand is a number, and passes. DEFAULT -
    // -5 has a Unary operand and is refused, so at most one sign is allowed, and any other unary
    // operator is refused too.
    const ast::Expr* value = strip_parentheses(option.expr);
    if (value->kind == ast::ExprKind::Unary) {
      const auto& unary = value->as<ast::UnaryExpr>();
      if (unary.op == ast::UnaryOp::Negate || unary.op == ast::UnaryOp::Plus) {
        const ast::Expr* operand = strip_parentheses(unary.operand);
        if (operand->kind == ast::ExprKind::Literal &&
            operand->as<ast::LiteralExpr>().literal == ast::LiteralKind::Number)
          return std::nullopt;
      }
      return refuse("DEFAULT expressions other than literals");
    }
    switch (value->kind) {
      case ast::ExprKind::Placeholder:
        return refuse("placeholders in schema expressions");
      case ast::ExprKind::Literal:
        // A blob such as X'00FF' gets the literal-form reason. The time keywords and other literal
        // kinds fall to the default branch.
        switch (value->as<ast::LiteralExpr>().literal) {
          case ast::LiteralKind::Number:
          case ast::LiteralKind::String:
          case ast::LiteralKind::True:
          case ast::LiteralKind::False:
          case ast::LiteralKind::Null:
            return std::nullopt;
          case ast::LiteralKind::Blob:
            return refuse("literal form");
          default:
            return refuse("DEFAULT expressions other than literals");
        }
      case ast::ExprKind::ColumnRef: {
        // DEFAULT "x" is a string that SQLite accepts in double quotes: a literal form of its
        // own. A bare word (DEFAULT abc) is no literal.
        const auto& ref = value->as<ast::ColumnRefExpr>();
        // part_count of 1 keeps a dotted name out of the literal-form reason.
        if (ref.part_count() == 1 && ref.column.quote == ast::QuoteStyle::Double)
          return refuse("literal form");
        return refuse("DEFAULT expressions other than literals");
      }
      default:
        return refuse("DEFAULT expressions other than literals");
    }
  }

  // CHECK allows columns but no placeholders and no function call, so CHECK (length(a) < 5) is
  // refused.
  Verdict check_subset_check_constraint(const ast::Expr* expr) {
    return check_subset_expression(expr, kCheck, 1);
  }

  Verdict check_table_constraint(const ast::TableConstraint& constraint) {
    switch (constraint.kind) {
      // Table-level PRIMARY KEY and UNIQUE need a non-empty list of plain column names and no
      // conflict clause. PRIMARY KEY also takes no AUTOINCREMENT.
      case ast::TableConstraintKind::PrimaryKey:
        if (constraint.conflict != ast::ConflictAction::None || constraint.autoincrement)
          return refuse("PRIMARY KEY options");
        if (constraint.columns.empty()) return refuse("PRIMARY KEY without columns");
        for (const ast::OrderingTerm& column : constraint.columns)
          if (Verdict v = check_index_column(column)) return v;
        return std::nullopt;
      case ast::TableConstraintKind::Unique:
        if (constraint.conflict != ast::ConflictAction::None)
          return refuse("UNIQUE constraint options");
        if (constraint.columns.empty()) return refuse("UNIQUE constraint without columns");
        for (const ast::OrderingTerm& column : constraint.columns)
          if (Verdict v = check_index_column(column)) return v;
        return std::nullopt;
      case ast::TableConstraintKind::Check:
        return check_subset_check_constraint(constraint.check);
      case ast::TableConstraintKind::ForeignKey:
        return refuse("foreign keys");
    }
    return refuse("table constraint");
  }

  // An indexed column: a plain unqualified column name, optionally ASC or DESC.
  Verdict check_index_column(const ast::OrderingTerm& column) {
    // NULLS ordering is refused. Anything but a one-part column reference, such as an expression
    // or t.a, is refused as an expression index.
    if (column.nulls != ast::NullsOrder::None) return refuse("index column options");
    if (column.expr->kind != ast::ExprKind::ColumnRef ||
        column.expr->as<ast::ColumnRefExpr>().part_count() != 1)
      return refuse("expression indexes");
    return std::nullopt;
  }

  Verdict check_create_index(const ast::CreateIndexStatement& index) {
    // An index needs an unqualified name and at least one column, and a partial index with WHERE
    // is refused.
    if (!index.name.name.present()) return refuse("unnamed indexes");
    if (index.name.has_schema()) return refuse("qualified index names");
    if (index.columns.empty()) return refuse("indexes without columns");
    if (index.where != nullptr) return refuse("CREATE INDEX options");
    for (const ast::OrderingTerm& column : index.columns)
      if (Verdict v = check_index_column(column)) return v;
    return std::nullopt;
  }

  // ---------------------------------------------------------------------------------------------
  // Transactions

  Verdict check_begin(const ast::BeginStatement& begin) {
    // Only bare BEGIN passes; a mode or a name is refused.
    if (begin.mode != ast::TransactionMode::None || begin.name.present())
      return refuse("transaction modes or procedural blocks");
    return std::nullopt;
  }

  Verdict check_commit(const ast::CommitStatement& commit) {
    // END in place of COMMIT, or a name, is refused.
    if (commit.end_keyword || commit.name.present()) return refuse("COMMIT modifiers");
    return std::nullopt;
  }

  Verdict check_rollback(const ast::RollbackStatement& rollback) {
    // ROLLBACK TO and a named ROLLBACK are refused.
    if (rollback.to || rollback.name.present()) return refuse("ROLLBACK modifiers or savepoints");
    return std::nullopt;
  }

  // ---------------------------------------------------------------------------------------------
  // Expressions

  // Checks one expression at level `depth`. The last operand of a node (the right side of a
  // binary operator, the operand of NOT, IS and parentheses, the last operand of BETWEEN and
  // LIKE) is followed in the loop, the others by recursion; both count one level, so neither the
  // stack nor the work grows past the depth limit.
  Verdict check_subset_expression(const ast::Expr* expr, Permissions allowed, std::size_t depth) {
    // For example, a = 1 AND b = 2 starts at depth 1. The left side a = 1 is checked by recursion
    // at depth 2, with its operands at 3. The loop then moves to b = 2 at depth 2, again with
    // operands at 3. Any node reached past kSubsetExpressionDepthLimit gives too_deep.
    for (;;) {
      if (depth > kSubsetExpressionDepthLimit) return too_deep();
      switch (expr->kind) {
        case ast::ExprKind::ColumnRef:
          if (!allowed.columns || expr->as<ast::ColumnRefExpr>().part_count() > 2)
            return refuse("expression form");
          return std::nullopt;
        case ast::ExprKind::Literal: {
          ast::LiteralKind kind = expr->as<ast::LiteralExpr>().literal;
          // A projection, where calls are allowed, gets the function reason; elsewhere the keyword
          // is an expression form, as a call would be.
          if (is_time_keyword(kind)) {
            return allowed.aggregates ? refuse("scalar or unknown functions")
                                      : refuse("expression form");
          }
          if (kind == ast::LiteralKind::Blob) return refuse("literal form");
          return std::nullopt;
        }
        case ast::ExprKind::Placeholder:
          if (!allowed.placeholders) return refuse("placeholders in schema expressions");
          // Occurrences accrue in visiting order. Left operands are recursed into before the loop
          // follows the right one, so within an expression they are recorded left to right.
          push_placeholder_occurrence(expr->as<ast::PlaceholderExpr>());
          return std::nullopt;
        case ast::ExprKind::Unary: {
          const auto& unary = expr->as<ast::UnaryExpr>();
          // Bitwise NOT is refused; every other unary operator continues with its operand one
          // level deeper.
          if (unary.op == ast::UnaryOp::BitNot) return refuse("expression form");
          expr = unary.operand;
          break;
        }
        case ast::ExprKind::Binary: {
          const auto& binary = expr->as<ast::BinaryExpr>();
          // Any operator outside is_subset_operator is refused before either side is looked at.
          if (!is_subset_operator(binary.op)) return refuse("expression form");
          if (Verdict v = check_subset_expression(binary.left, allowed, depth + 1)) return v;
          expr = binary.right;
          break;
        }
        case ast::ExprKind::NullTest:
          expr = expr->as<ast::NullTestExpr>().operand;
          break;
        case ast::ExprKind::BoolTest:
          expr = expr->as<ast::BoolTestExpr>().operand;
          break;
        case ast::ExprKind::Paren:
          expr = expr->as<ast::ParenExpr>().inner;
          break;
        case ast::ExprKind::Between: {
          const auto& between = expr->as<ast::BetweenExpr>();
          if (Verdict v = check_subset_expression(between.operand, allowed, depth + 1)) return v;
          if (Verdict v = check_subset_expression(between.low, allowed, depth + 1)) return v;
          expr = between.high;
          break;
        }
        case ast::ExprKind::In: {
          const auto& in = expr->as<ast::InExpr>();
          // Only the list form with at least one item passes. The operand and items are recursed
          // into, so this case returns directly instead of continuing the loop.
          if (in.form != ast::InForm::List || in.list.empty()) return refuse("expression form");
          if (Verdict v = check_subset_expression(in.operand, allowed, depth + 1)) return v;
          for (const ast::Expr* item : in.list)
            if (Verdict v = check_subset_expression(item, allowed, depth + 1)) return v;
          return std::nullopt;
        }
        case ast::ExprKind::Like: {
          const auto& like = expr->as<ast::LikeExpr>();
          // Only plain LIKE without ESCAPE passes; any other LikeOp is refused.
          if (like.op != ast::LikeOp::Like || like.escape != nullptr) return refuse("expression form");
          if (Verdict v = check_subset_expression(like.left, allowed, depth + 1)) return v;
          expr = like.right;
          break;
        }
        // The operand, each WHEN and THEN, and ELSE are recursed into one level deeper, in written
        // order.
        case ast::ExprKind::Case: {
          const auto& when_case = expr->as<ast::CaseExpr>();
          if (when_case.operand != nullptr) {
            if (Verdict v = check_subset_expression(when_case.operand, allowed, depth + 1)) return v;
          }
          for (const ast::CaseWhen& when : when_case.whens) {
            if (Verdict v = check_subset_expression(when.when, allowed, depth + 1)) return v;
            if (Verdict v = check_subset_expression(when.then, allowed, depth + 1)) return v;
          }
          if (when_case.else_expr != nullptr)
            return check_subset_expression(when_case.else_expr, allowed, depth + 1);
          return std::nullopt;
        }
        case ast::ExprKind::Function:
          // Where aggregates are not allowed, every call is refused, so WHERE a = abs(b) fails as
          // an expression form.
          if (!allowed.aggregates) return refuse("expression form");
          // Passes the current depth, since check_subset_function checks the argument one level
          // deeper itself.
          return check_subset_function(expr->as<ast::FunctionExpr>(), allowed, depth);
        default:
          // CAST, COLLATE, EXISTS, subqueries, row values, RAISE.
          return refuse("expression form");
      }
      // Counts the followed operand as one level, like a recursive call: - - a reaches a at depth
      // 3.
      ++depth;
    }
  }

  // Arithmetic, comparison, AND and OR only.
  static bool is_subset_operator(ast::BinaryOp op) {
    switch (op) {
      case ast::BinaryOp::Add:
      case ast::BinaryOp::Subtract:
      case ast::BinaryOp::Multiply:
      case ast::BinaryOp::Divide:
      case ast::BinaryOp::Modulo:
      case ast::BinaryOp::Equal:
      case ast::BinaryOp::NotEqual:
      case ast::BinaryOp::Less:
      case ast::BinaryOp::LessEqual:
      case ast::BinaryOp::Greater:
      case ast::BinaryOp::GreaterEqual:
      case ast::BinaryOp::And:
      case ast::BinaryOp::Or:
        return true;
      default:
        return false;
    }
  }

  // An aggregate call: COUNT, SUM, AVG, MIN or MAX with one argument (or COUNT(*)), optionally
  // DISTINCT, without FILTER or OVER. The argument is checked without aggregates, one level down.
  Verdict check_subset_function(const ast::FunctionExpr& call, Permissions allowed, std::size_t depth) {
    // A quoted name such as "count"(a) is refused. The five names match in any ASCII case, so
    // Count(a) passes.
    if (call.name.quoted()) return refuse("quoted or ODBC aggregate functions");
    std::string_view name = call.name.text;
    bool is_count = equal_ignoring_ascii_case(name, "count");
    if (!is_count && !equal_ignoring_ascii_case(name, "sum") &&
        !equal_ignoring_ascii_case(name, "avg") && !equal_ignoring_ascii_case(name, "min") &&
        !equal_ignoring_ascii_case(name, "max"))
      return refuse("scalar or unknown functions");
    if (call.filter != nullptr || call.has_over()) return refuse("aggregate function modifiers");
    // A star call passes only as COUNT(*) without DISTINCT, so SUM(*) and COUNT(DISTINCT *) are
    // refused.
    if (call.star) {
      if (!call.args.empty()) return refuse("aggregate function arguments");
      if (!is_count || call.distinct) return refuse("aggregate wildcard arguments");
      return std::nullopt;
    }
    // Exactly one argument: min(a, b) is refused.
    if (call.args.size() != 1) return refuse("aggregate function arguments");
    // The argument loses the aggregate permission, so SUM(COUNT(a)) and sum(abs(a)) are refused as
    // expression forms. Columns and placeholders keep the caller's permission.
    Permissions argument = allowed;
    argument.aggregates = false;
    return check_subset_expression(call.args[0], argument, depth + 1);
  }

  // Copies the placeholder text into its own string and keeps its span, so the recorded list does
  // not point into the parse tree.
  void push_placeholder_occurrence(const ast::PlaceholderExpr& placeholder) {
    placeholders_.push_back(PlaceholderOccurrence{std::string(placeholder.text), placeholder.span});
  }

  // Read only for its dialect, during generated-key recognition.
  const ParsedSql& parsed_;
  std::vector<PlaceholderOccurrence>& placeholders_;  // the list of the statement being checked
};

}  // namespace

// Takes the parse by value and returns it inside CheckedSql only when every statement passes.
// placeholders gets one list per statement first, so statement i's checker fills placeholders[i].
// The first refused statement ends the call with its 1-based number, e.g. a join in the second
// statement gives "statement 2 is outside the common SQL subset: joins".
Result<CheckedSql> check_common_subset(ParsedSql parsed) {
  CheckedSql checked;
  checked.placeholders.resize(parsed.statements.size());
  for (std::size_t i = 0; i < parsed.statements.size(); ++i) {
    SubsetChecker checker(parsed, checked.placeholders[i]);
    Verdict verdict = checker.check_statement(parsed.statements[i], i);
    if (!verdict) continue;
    if (verdict->depth)
      return fail(ErrorKind::LimitExceeded,
                  strformat("statement {} exceeds the common SQL expression depth limit of {}", i + 1,
                            kSubsetExpressionDepthLimit));
    return fail(ErrorKind::Unsupported,
                strformat("statement {} is outside the common SQL subset: {}", i + 1, verdict->reason));
  }
  // The move comes after the loop because every checker held a reference to parsed; moving it
  // earlier would leave them reading a moved-from value.
  checked.parsed = std::move(parsed);
  return checked;
}

}  // namespace velkoro::sql
