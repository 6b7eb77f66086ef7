/*
 * Lists the direct children of a syntax node and walks a tree in pre-order with a stack kept on
 * the heap. ChildCollector switches on node_kind, then on the statement or expression kind, and
 * appends each non-null child pointer to the caller's vector. append_children wraps one such call.
 * walk pops a frame, asks the visitor what to do, and then pushes that node's children in reverse
 * so that the first child is popped next. Each frame carries its parent, its depth and an
 * expression depth that falls back to 0 at any node that is not an expression.
 */
#include "platform/sql/sql_walk.h"

namespace velkoro::platform::sql {

namespace {

// Holds only a reference to the output vector and never clears it, so children land after whatever
// the vector already holds.
class ChildCollector {
 public:
  explicit ChildCollector(std::vector<const Node*>& out) : out_(out) {}

  // A null pointer stands for an absent optional piece, such as no WHERE, no ELSE or no frame
  // expression. Skipping it here lets every caller add fields without checking them first.
  void add(const Node* n) {
    if (n != nullptr) out_.push_back(n);
  }
  void exprs(const NodeList<Expr*>& list) {
    for (const Expr* e : list) add(e);
  }
  void terms(const NodeList<OrderingTerm>& list) {
    for (const OrderingTerm& t : list) add(t.expr);
  }
  void columns(const NodeList<ResultColumn>& list) {
    for (const ResultColumn& c : list) add(c.expr);
  }
  void assignments(const NodeList<Assignment>& list) {
    for (const Assignment& a : list) add(a.value);
  }
  void with(const WithClause* w) {
    if (w == nullptr) return;
    for (const CommonTableExpr& c : w->ctes) add(c.query);
  }
  // ORDER BY terms, then the LIMIT clause's expressions in source order.
  void order_limit(const NodeList<OrderingTerm>& order_by, const LimitClause* l) {
    terms(order_by);
    if (l == nullptr) return;
    // The comma form writes the offset before the count ("LIMIT 5, 10" has offset 5), while the
    // other form writes the limit first and the OFFSET after it. The order of the two calls
    // follows the text in each case.
    if (l->form == LimitForm::Comma) {
      add(l->offset);
      add(l->limit);
    } else {
      add(l->limit);
      add(l->offset);
    }
  }
  void from(const FromClause* f) {
    if (f == nullptr) return;
    for (const FromItem& item : f->items) {
      add(item.table);
      // The ON condition is added right after its table, so a join condition follows the table it
      // joins.
      add(item.on);
    }
  }
  void bound(const FrameBound& b) { add(b.expr); }

  void statement(const Statement& st) {
    switch (st.kind) {
      case StatementKind::Select: add(st.as<SelectStatement>().query); return;
      case StatementKind::Insert: {
        const auto& s = st.as<InsertStatement>();
        with(s.with);
        for (const NodeList<Expr*>& row : s.rows) exprs(row);
        add(s.query);
        for (const UpsertClause& u : s.upserts) {
          terms(u.target);
          add(u.target_where);
          assignments(u.set);
          add(u.where);
        }
        columns(s.returning);
        return;
      }
      case StatementKind::Update: {
        const auto& s = st.as<UpdateStatement>();
        with(s.with);
        assignments(s.set);
        from(s.from);
        add(s.where);
        columns(s.returning);
        order_limit(s.order_by, s.limit);
        return;
      }
      case StatementKind::Delete: {
        const auto& s = st.as<DeleteStatement>();
        with(s.with);
        add(s.where);
        columns(s.returning);
        order_limit(s.order_by, s.limit);
        return;
      }
      case StatementKind::CreateTable: {
        const auto& s = st.as<CreateTableStatement>();
        for (const ColumnDef* c : s.columns) add(c);
        for (const TableConstraint& c : s.constraints) {
          terms(c.columns);
          add(c.check);
        }
        add(s.as_select);
        return;
      }
      case StatementKind::CreateIndex: {
        const auto& s = st.as<CreateIndexStatement>();
        terms(s.columns);
        add(s.where);
        return;
      }
      case StatementKind::CreateView: add(st.as<CreateViewStatement>().query); return;
      case StatementKind::CreateTrigger: {
        const auto& s = st.as<CreateTriggerStatement>();
        add(s.when);
        for (const Statement* b : s.body) add(b);
        return;
      }
      case StatementKind::AlterTable: add(st.as<AlterTableStatement>().column_def); return;
      case StatementKind::Attach: {
        const auto& s = st.as<AttachStatement>();
        add(s.file);
        add(s.schema);
        add(s.key);
        return;
      }
      case StatementKind::Detach: add(st.as<DetachStatement>().schema); return;
      case StatementKind::Vacuum: add(st.as<VacuumStatement>().into); return;
      case StatementKind::Explain: add(st.as<ExplainStatement>().statement); return;
      // These kinds add no children, so the walk treats them as leaves.
      case StatementKind::CreateVirtualTable: case StatementKind::Drop: case StatementKind::Begin:
      case StatementKind::Commit: case StatementKind::Rollback: case StatementKind::Savepoint:
      case StatementKind::Release: case StatementKind::Pragma: case StatementKind::Reindex:
      case StatementKind::Analyze:
        return;
    }
  }

  void expr(const Expr& e) {
    switch (e.kind) {
      // These kinds are leaves: they hold no child nodes.
      case ExprKind::Literal: case ExprKind::ColumnRef: case ExprKind::Placeholder: return;
      case ExprKind::Unary: add(e.as<UnaryExpr>().operand); return;
      case ExprKind::Binary:
        add(e.as<BinaryExpr>().left);
        add(e.as<BinaryExpr>().right);
        return;
      case ExprKind::NullTest: add(e.as<NullTestExpr>().operand); return;
      case ExprKind::BoolTest: add(e.as<BoolTestExpr>().operand); return;
      case ExprKind::Between: {
        const auto& b = e.as<BetweenExpr>();
        add(b.operand);
        add(b.low);
        add(b.high);
        return;
      }
      case ExprKind::In: {
        const auto& in = e.as<InExpr>();
        add(in.operand);
        exprs(in.list);
        add(in.subquery);
        return;
      }
      case ExprKind::Like: {
        const auto& l = e.as<LikeExpr>();
        add(l.left);
        add(l.right);
        add(l.escape);
        return;
      }
      case ExprKind::Case: {
        const auto& c = e.as<CaseExpr>();
        add(c.operand);
        for (const CaseWhen& w : c.whens) {
          add(w.when);
          add(w.then);
        }
        add(c.else_expr);
        return;
      }
      case ExprKind::Cast: add(e.as<CastExpr>().operand); return;
      case ExprKind::Collate: add(e.as<CollateExpr>().operand); return;
      case ExprKind::Exists: add(e.as<ExistsExpr>().query); return;
      case ExprKind::Subquery: add(e.as<SubqueryExpr>().query); return;
      case ExprKind::Paren: add(e.as<ParenExpr>().inner); return;
      case ExprKind::Row: exprs(e.as<RowExpr>().items); return;
      case ExprKind::Function: {
        const auto& f = e.as<FunctionExpr>();
        exprs(f.args);
        add(f.filter);
        add(f.over);
        return;
      }
      case ExprKind::Raise: add(e.as<RaiseExpr>().message); return;
    }
  }

  void node(const Node& n) {
    switch (n.node_kind) {
      case NodeKind::Statement: statement(static_cast<const Statement&>(n)); return;
      case NodeKind::Expr: expr(static_cast<const Expr&>(n)); return;
      case NodeKind::Select: {
        const auto& s = static_cast<const Select&>(n);
        with(s.with);
        add(s.first);
        // The first core comes first, then every compound part's core in order. ORDER BY and LIMIT
        // come last because they belong to the whole compound query.
        for (const CompoundPart& p : s.compounds) add(p.core);
        order_limit(s.order_by, s.limit);
        return;
      }
      case NodeKind::SelectCore: {
        const auto& c = static_cast<const SelectCore&>(n);
        columns(c.columns);
        from(c.from);
        add(c.where);
        exprs(c.group_by);
        add(c.having);
        for (const WindowDef* w : c.windows) add(w);
        for (const NodeList<Expr*>& row : c.rows) exprs(row);
        return;
      }
      case NodeKind::TableRef: {
        const auto& r = static_cast<const TableRef&>(n);
        exprs(r.args);
        add(r.subquery);
        from(r.nested);
        return;
      }
      case NodeKind::WindowDef: {
        const auto& w = static_cast<const WindowDef&>(n);
        exprs(w.partition_by);
        terms(w.order_by);
        if (w.frame != nullptr) {
          bound(w.frame->start);
          // An end bound is read only for a BETWEEN frame; a frame without it has only a start.
          if (w.frame->between) bound(w.frame->end);
        }
        return;
      }
      case NodeKind::ColumnDef: {
        const auto& c = static_cast<const ColumnDef&>(n);
        for (const ColumnConstraint& k : c.constraints) add(k.expr);
        return;
      }
    }
  }

 private:
  std::vector<const Node*>& out_;
};

}  // namespace

void append_children(const Node& node, std::vector<const Node*>& out) {
  ChildCollector collector(out);
  collector.node(node);
}

bool walk(const Node& root, WalkVisitor& visitor) {
  std::vector<WalkFrame> stack;
  std::vector<const Node*> children;
  // A root that is an expression starts at expression depth 1, the value any top-level expression
  // gets from a parent that is not an expression (0 + 1).
  stack.push_back({&root, nullptr, 1, root.node_kind == NodeKind::Expr ? 1u : 0u});
  while (!stack.empty()) {
    // The frame is copied out because pop_back destroys the element and the pushes below may
    // reallocate the stack.
    WalkFrame frame = stack.back();
    stack.pop_back();
    WalkAction action = visitor.visit(frame);
    // Stop returns at once, and every frame still on the stack is dropped unvisited.
    if (action == WalkAction::Stop) return false;
    // SkipChildren skips only this node's subtree; siblings already pushed are still visited.
    if (action == WalkAction::SkipChildren) continue;
    // One buffer is reused for every node. It must be cleared here because append_children only
    // appends.
    children.clear();
    append_children(*frame.node, children);
    // With children A, B and C, C is pushed first and A last, so A is popped next and the visit
    // order matches source order.
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
      const Node* child = *it;
      // A Binary expression at depth 1 gives its operands depth 2. A Subquery expression at depth
      // 2 gives its Select depth 0, and an expression in that query's WHERE starts again at 1.
      std::uint32_t expr_depth = child->node_kind == NodeKind::Expr ? frame.expr_depth + 1 : 0;
      stack.push_back({child, frame.node, frame.depth + 1, expr_depth});
    }
  }
  // The walk reaches this point only when the stack empties without any Stop.
  return true;
}

}  // namespace velkoro::platform::sql
