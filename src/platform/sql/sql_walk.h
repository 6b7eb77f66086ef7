// Pre-order walks over syntax trees. Walks keep their own stack on the heap, so a tree of any
// depth (a 30,000-term operator chain, say) is walked in constant machine stack.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "platform/sql/sql_ast.h"

namespace velkoro::platform::sql {

enum class WalkAction : std::uint8_t {
  Continue,      // visit this node's children next
  SkipChildren,  // go on with the next sibling
  Stop,          // end the walk
};

// Where the walk stands.
struct WalkFrame {
  const Node* node = nullptr;
  const Node* parent = nullptr;  // null for the root
  std::uint32_t depth = 0;       // 1 for the root
  // Expression nodes on the path to `node`, `node` included, counted from the nearest ancestor
  // that is no expression: 1 for a top-level expression of a clause, 2 for its operands, and so
  // on; an expression inside a subquery counts from the subquery (0 when `node` is no Expr).
  std::uint32_t expr_depth = 0;
};

class WalkVisitor {
 public:
  virtual ~WalkVisitor() = default;
  virtual WalkAction visit(const WalkFrame& frame) = 0;
};

// Appends the direct children of `node` to `out`, in source order: statements, queries, SELECT
// cores, FROM items, expressions, window definitions and column definitions. Expressions in
// clause pieces (ORDER BY terms, SET values, constraint expressions, LIMIT, ...) are children of
// the node that holds the clause. Trigger bodies are children of their CREATE TRIGGER.
void append_children(const Node& node, std::vector<const Node*>& out);

// Visits `root` and every node under it in pre-order. Returns false when the visitor stopped it.
bool walk(const Node& root, WalkVisitor& visitor);

// Same with a callable `WalkAction(const WalkFrame&)`.
template <class F>
bool walk(const Node& root, F&& visit) {
  struct Adapter final : WalkVisitor {
    F& f;
    explicit Adapter(F& fn) : f(fn) {}
    WalkAction visit(const WalkFrame& frame) override { return f(frame); }
  } adapter(visit);
  return walk(root, static_cast<WalkVisitor&>(adapter));
}

// Visits every expression under `root` (subqueries included) in pre-order with its expression
// depth; `visit` returns a WalkAction. Returns false when stopped.
template <class F>
bool walk_expressions(const Node& root, F&& visit) {
  return walk(root, [&](const WalkFrame& frame) {
    if (frame.node->node_kind != NodeKind::Expr) return WalkAction::Continue;
    return visit(*static_cast<const Expr*>(frame.node), frame.expr_depth);
  });
}

}  // namespace velkoro::platform::sql
