#include "core/scatter_safety.h"

#include <optional>
#include <vector>

#include "common/format.h"

namespace velkoro::core {

namespace {

namespace ast = platform::sql;

constexpr std::string_view kFunctionReason = "aggregate, window, and scalar functions need an explicit scatter policy";
constexpr std::string_view kFormReason = "subqueries and non-row-local expression forms are not supported";

// The reason `root` is not row-local, or nothing. Walks depth first, left to right, on its own
// stack, so an operator chain of any length is checked in constant machine stack.
std::optional<std::string_view> check_row_local_expr(const ast::Expr* root) {
  std::vector<const ast::Expr*> stack;
  stack.push_back(root);
  // Children are pushed in reverse so that they are popped left to right.
  auto push = [&stack](std::initializer_list<const ast::Expr*> children) {
    for (auto it = children.end(); it != children.begin();) {
      --it;
      if (*it != nullptr) stack.push_back(*it);
    }
  };
  while (!stack.empty()) {
    const ast::Expr* expr = stack.back();
    stack.pop_back();
    switch (expr->kind) {
      case ast::ExprKind::ColumnRef:
      case ast::ExprKind::Literal:
      case ast::ExprKind::Placeholder:
        break;
      case ast::ExprKind::NullTest:
        push({expr->as<ast::NullTestExpr>().operand});
        break;
      case ast::ExprKind::BoolTest:
        push({expr->as<ast::BoolTestExpr>().operand});
        break;
      case ast::ExprKind::Unary:
        push({expr->as<ast::UnaryExpr>().operand});
        break;
      case ast::ExprKind::Paren:
        push({expr->as<ast::ParenExpr>().inner});
        break;
      case ast::ExprKind::Binary: {
        const auto& binary = expr->as<ast::BinaryExpr>();
        if (binary.op == ast::BinaryOp::IsDistinctFrom || binary.op == ast::BinaryOp::IsNotDistinctFrom)
          return kFormReason;
        push({binary.left, binary.right});
        break;
      }
      case ast::ExprKind::Between: {
        const auto& between = expr->as<ast::BetweenExpr>();
        push({between.operand, between.low, between.high});
        break;
      }
      case ast::ExprKind::In: {
        const auto& in = expr->as<ast::InExpr>();
        if (in.form != ast::InForm::List) return kFormReason;
        for (std::size_t i = in.list.size(); i > 0; --i)
          if (in.list[i - 1] != nullptr) stack.push_back(in.list[i - 1]);
        if (in.operand != nullptr) stack.push_back(in.operand);
        break;
      }
      case ast::ExprKind::Like: {
        const auto& like = expr->as<ast::LikeExpr>();
        if (like.op != ast::LikeOp::Like || like.escape != nullptr) return kFormReason;
        push({like.left, like.right});
        break;
      }
      case ast::ExprKind::Case: {
        const auto& c = expr->as<ast::CaseExpr>();
        if (c.else_expr != nullptr) stack.push_back(c.else_expr);
        for (std::size_t i = c.whens.size(); i > 0; --i) {
          if (c.whens[i - 1].then != nullptr) stack.push_back(c.whens[i - 1].then);
          if (c.whens[i - 1].when != nullptr) stack.push_back(c.whens[i - 1].when);
        }
        if (c.operand != nullptr) stack.push_back(c.operand);
        break;
      }
      case ast::ExprKind::Function:
        return kFunctionReason;
      default:
        return kFormReason;
    }
  }
  return std::nullopt;
}

std::optional<std::string_view> check_scatter_relation(const ast::FromClause& from) {
  if (from.items.size() > 1) return "joins require a distributed join plan";
  const ast::TableRef* table = from.items[0].table;
  if (table == nullptr || table->kind != ast::TableRefKind::Table)
    return "derived tables, subqueries, and table functions are not row-local";
  if (table->index_hint != ast::IndexHint::None) return "table reference options are not supported by unchanged scatter";
  return std::nullopt;
}

std::optional<std::string_view> check_scatter_select(const ast::SelectCore& core) {
  if (core.quantifier == ast::Quantifier::Distinct) return "DISTINCT requires global duplicate elimination";
  if (!core.windows.empty()) return "SELECT modifiers are not row-local";
  if (core.columns.empty()) return "a projection is required";
  if (core.from == nullptr || core.from->items.empty()) return "exactly one base table is required for a scatter read";
  for (std::size_t i = 1; i < core.from->items.size(); ++i)
    if (core.from->items[i].comma) return "exactly one base table is required for a scatter read";
  if (auto reason = check_scatter_relation(*core.from)) return reason;
  if (!core.group_by.empty()) return "GROUP BY requires global aggregation";
  if (core.having != nullptr) return "HAVING requires global aggregation";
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
  if (query == nullptr) return "set operations, nested queries, and VALUES require a merge plan";
  if (query->with != nullptr) return "common table expressions and subqueries require a merge plan";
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
