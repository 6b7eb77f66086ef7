/*
 * Decides from the parsed syntax tree alone whether one SELECT can be sent unchanged to every
 * shard with the rows concatenated, and returns the first reason it cannot. scatter_reason checks
 * the statement shape: one plain SELECT with no WITH, ORDER BY, LIMIT or compound part.
 * check_scatter_select then checks the single core clause by clause, and check_row_local_expr
 * walks each projected expression and then WHERE, asking non_row_local_form about every node. Each
 * step returns at its first refusal, so the order of the checks decides which reason a query with
 * several problems reports. check_unchanged_scatter wraps that reason in the Unsupported error
 * built by scatter_unsafe.
 */
#include "core/scatter_safety.h"

#include <cstdint>
#include <optional>

#include "common/format.h"
#include "platform/sql/sql_walk.h"

namespace velkoro::core {

namespace {

namespace ast = platform::sql;

// Shared by several node kinds in non_row_local_form, and kFormReason also by the null-expression
// column case; the test file spells both out word for word.
constexpr std::string_view kFunctionReason = "aggregate, window, and scalar functions need an explicit scatter policy";
constexpr std::string_view kFormReason = "subqueries and non-row-local expression forms are not supported";

// Why `expr` itself is not row-local, or nothing; its children are judged on their own.
std::optional<std::string_view> non_row_local_form(const ast::Expr& expr) {
  // Judges one node: the listed kinds are row-local in themselves, and every unlisted kind falls
  // to default and is refused, so a new expression kind stays refused until it is added here.
  switch (expr.kind) {
    case ast::ExprKind::ColumnRef:
    case ast::ExprKind::Literal:
    case ast::ExprKind::Placeholder:
    case ast::ExprKind::NullTest:
    case ast::ExprKind::BoolTest:
    case ast::ExprKind::Unary:
    case ast::ExprKind::Paren:
    case ast::ExprKind::Between:
    case ast::ExprKind::Case:
      return std::nullopt;
    case ast::ExprKind::Binary: {
      const auto op = expr.as<ast::BinaryExpr>().op;
      // Only IS DISTINCT FROM and IS NOT DISTINCT FROM are refused; every other binary operator
      // passes.
      if (op == ast::BinaryOp::IsDistinctFrom || op == ast::BinaryOp::IsNotDistinctFrom) return kFormReason;
      return std::nullopt;
    }
    case ast::ExprKind::In:
      // Only IN with a literal list passes; IN with a subquery or a table name is refused.
      if (expr.as<ast::InExpr>().form != ast::InForm::List) return kFormReason;
      return std::nullopt;
    case ast::ExprKind::Like: {
      const auto& like = expr.as<ast::LikeExpr>();
      // Other LIKE-family operators such as GLOB are refused, and so is any ESCAPE clause.
      if (like.op != ast::LikeOp::Like || like.escape != nullptr) return kFormReason;
      return std::nullopt;
    }
    case ast::ExprKind::Function:
      // Every call is refused, even a scalar one such as lower(v).
      return kFunctionReason;
    default:
      return kFormReason;
  }
}

// The reason `root` is not row-local, or nothing: that of the first expression under it, in
// source order, that is not. The shared walker keeps its own stack, so an operator chain of any
// length is checked in constant machine stack.
std::optional<std::string_view> check_row_local_expr(const ast::Expr* root) {
  std::optional<std::string_view> reason;
  // The depth argument is ignored. The callback overwrites reason at each node and stops at the
  // first refusal, so after the walk reason holds that refusal or stays empty.
  ast::walk_expressions(*root, [&reason](const ast::Expr& expr, std::uint32_t) {
    reason = non_row_local_form(expr);
    return reason ? ast::WalkAction::Stop : ast::WalkAction::Continue;
  });
  return reason;
}

std::optional<std::string_view> check_scatter_relation(const ast::FromClause& from) {
  // check_scatter_select calls this only after seeing at least one item, so items[0] exists; a
  // second item here is a join, because comma lists were refused earlier.
  if (from.items.size() > 1) return "joins require a distributed join plan";
  const ast::TableRef* table = from.items[0].table;
  // A null table, or any kind other than a plain table, is refused.
  if (table == nullptr || table->kind != ast::TableRefKind::Table)
    return "derived tables, subqueries, and table functions are not row-local";
  // INDEXED BY and NOT INDEXED both carry a hint and are refused.
  if (table->index_hint != ast::IndexHint::None) return "table reference options are not supported by unchanged scatter";
  return std::nullopt;
}

std::optional<std::string_view> check_scatter_select(const ast::SelectCore& core) {
  if (core.quantifier == ast::Quantifier::Distinct) return "DISTINCT requires global duplicate elimination";
  if (!core.windows.empty()) return "SELECT modifiers are not row-local";
  if (core.columns.empty()) return "a projection is required";
  // A missing FROM, as in SELECT 1, gets this reason. The comma test runs before
  // check_scatter_relation, so FROM t, u is not reported as a join.
  if (core.from == nullptr || core.from->items.empty()) return "exactly one base table is required for a scatter read";
  for (std::size_t i = 1; i < core.from->items.size(); ++i)
    if (core.from->items[i].comma) return "exactly one base table is required for a scatter read";
  if (auto reason = check_scatter_relation(*core.from)) return reason;
  // GROUP BY is tested before HAVING, so a query with both reports GROUP BY.
  if (!core.group_by.empty()) return "GROUP BY requires global aggregation";
  if (core.having != nullptr) return "HAVING requires global aggregation";
  // Projection columns are checked left to right before WHERE, so the leftmost refused column
  // decides.
  for (const ast::ResultColumn& column : core.columns) {
    if (column.kind != ast::ResultColumnKind::Expr) continue;  // * and t.* are row-local
    if (column.expr == nullptr) return kFormReason;
    if (auto reason = check_row_local_expr(column.expr)) return reason;
  }
  if (core.where != nullptr)
    if (auto reason = check_row_local_expr(core.where)) return reason;
  return std::nullopt;
}

std::optional<std::string_view> scatter_reason(const ast::StatementList& statements) {
  if (statements.size() != 1) return "exactly one top-level statement is required";
  const ast::Statement& statement = statements[0];
  if (statement.kind != ast::StatementKind::Select) return "only SELECT statements are supported";
  const ast::Select* query = statement.as<ast::SelectStatement>().query;
  // A SELECT statement with no plain query gets the set-operation reason.
  if (query == nullptr) return "set operations, nested queries, and VALUES require a merge plan";
  if (query->with != nullptr) return "common table expressions and subqueries require a merge plan";
  // ORDER BY and LIMIT are tested before the core, so SELECT count(*) ... ORDER BY 1 reports ORDER
  // BY rather than the function.
  if (!query->order_by.empty()) return "ORDER BY requires a global merge plan";
  if (query->limit != nullptr) return "LIMIT, OFFSET, and FETCH require a global merge plan";
  if (query->is_compound() || query->first == nullptr || query->first->kind != ast::SelectCoreKind::Select)
    return "set operations, nested queries, and VALUES require a merge plan";
  return check_scatter_select(*query->first);
}

}  // namespace

EngineError scatter_unsafe(std::string_view reason) {
  return EngineError(ErrorKind::Unsupported,
                     strformat("statement is not safe for unchanged scatter execution: {}", reason));
}

Result<void> check_unchanged_scatter(const ast::StatementList& statements) {
  if (auto reason = scatter_reason(statements)) return std::unexpected(scatter_unsafe(*reason));
  return {};
}

}  // namespace velkoro::core
