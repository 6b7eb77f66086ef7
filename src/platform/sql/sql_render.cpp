/*
 * Turns a parsed SQL syntax tree back into SQL text. One Renderer appends tokens to a single
 * output string through tok, which decides where blanks go. The statement, query and clause
 * methods walk the tree in output order and call each other. Expressions are flattened by expr
 * into an explicit stack of work items built by expand, so only subqueries, window bodies and type
 * names re-enter the other methods. Each of the four public render functions creates a fresh
 * Renderer, runs one entry method and moves the finished string out with take.
 */
#include "platform/sql/sql_render.h"

#include <deque>
#include <string_view>
#include <vector>

#include "platform/sql/sql_token.h"

namespace velkoro::platform::sql {

namespace {

// Writes text between open and close. A close character inside the text is written twice only when
// open and close are the same character, so it's with single quotes becomes 'it''s'. With bracket
// quoting the text is copied unchanged between [ and ].
void append_quoted(std::string& out, std::string_view text, char open, char close) {
  out.push_back(open);
  for (char c : text) {
    out.push_back(c);
    if (c == close && open == close) out.push_back(c);
  }
  out.push_back(close);
}

// Maps a binary operator to its spelling. alt_spelling keeps the variant the tree records, so
// Equal gives == instead of = and NotEqual gives <> instead of !=. The trailing "?" is reached
// only for a value outside the listed enumerators.
std::string_view binary_op_text(const BinaryExpr& b) {
  switch (b.op) {
    case BinaryOp::Concat: return "||";
    case BinaryOp::Extract: return "->";
    case BinaryOp::ExtractText: return "->>";
    case BinaryOp::Multiply: return "*";
    case BinaryOp::Divide: return "/";
    case BinaryOp::Modulo: return "%";
    case BinaryOp::Add: return "+";
    case BinaryOp::Subtract: return "-";
    case BinaryOp::BitAnd: return "&";
    case BinaryOp::BitOr: return "|";
    case BinaryOp::ShiftLeft: return "<<";
    case BinaryOp::ShiftRight: return ">>";
    case BinaryOp::Less: return "<";
    case BinaryOp::LessEqual: return "<=";
    case BinaryOp::Greater: return ">";
    case BinaryOp::GreaterEqual: return ">=";
    case BinaryOp::Equal: return b.alt_spelling ? "==" : "=";
    case BinaryOp::NotEqual: return b.alt_spelling ? "<>" : "!=";
    case BinaryOp::Is: return "IS";
    case BinaryOp::IsNot: return "IS NOT";
    case BinaryOp::IsDistinctFrom: return "IS DISTINCT FROM";
    case BinaryOp::IsNotDistinctFrom: return "IS NOT DISTINCT FROM";
    case BinaryOp::And: return "AND";
    case BinaryOp::Or: return "OR";
  }
  return "?";
}

// Picks the keyword for a pattern operator, prefixed with NOT when negated; Glob with negated true
// gives NOT GLOB. An op outside the enumerators falls back to LIKE.
std::string_view like_op_text(LikeOp op, bool negated) {
  switch (op) {
    case LikeOp::Like: return negated ? "NOT LIKE" : "LIKE";
    case LikeOp::Glob: return negated ? "NOT GLOB" : "GLOB";
    case LikeOp::Regexp: return negated ? "NOT REGEXP" : "REGEXP";
    case LikeOp::Match: return negated ? "NOT MATCH" : "MATCH";
  }
  return "LIKE";
}

// Returns the keyword for a conflict action. None and any unlisted value give an empty string,
// which tok drops, so or_action and onconf check for None themselves to avoid writing OR or ON
// CONFLICT with nothing after it.
std::string_view conflict_text(ConflictAction a) {
  switch (a) {
    case ConflictAction::Rollback: return "ROLLBACK";
    case ConflictAction::Abort: return "ABORT";
    case ConflictAction::Fail: return "FAIL";
    case ConflictAction::Ignore: return "IGNORE";
    case ConflictAction::Replace: return "REPLACE";
    case ConflictAction::None: break;
  }
  return "";
}

// Tells whether an expression node is built around an operator; expr wraps exactly these kinds in
// parentheses when parenthesize_all is set. Literals, column references, calls, CASE, CAST and the
// other kinds are left bare.
bool is_operator_expr(const Expr& e) {
  switch (e.kind) {
    case ExprKind::Unary: case ExprKind::Binary: case ExprKind::NullTest: case ExprKind::BoolTest:
    case ExprKind::Between: case ExprKind::In: case ExprKind::Like: case ExprKind::Collate:
      return true;
    default:
      return false;
  }
}

// Holds the output string and spacing state for one render. Every method only appends, so calls
// must come in output order, and take is called once at the end.
class Renderer {
 public:
  explicit Renderer(const RenderOptions& options) : options_(options) {}

  // Moves the accumulated text out, leaving out_ in a moved-from state, so it belongs after all
  // rendering is done.
  std::string take() { return std::move(out_); }

  // Appends one token, separated from the previous one by a blank where needed.
  void tok(std::string_view t) {
    // Empty tokens, such as the text of an unset conflict action, are skipped entirely and leave
    // tight_after_ unchanged.
    if (t.empty()) return;
    if (!out_.empty()) {
      // A blank goes before a token unless the output is empty, the token is ), comma or dot, or
      // the previous token was ( or dot. Tokens ( a , b ) give (a, b).
      bool tight_before = t == ")" || t == "," || t == ".";
      if (!tight_before && !tight_after_) out_.push_back(' ');
    }
    out_.append(t);
    // Only ( and . set the flag; any other token clears it, so the next token gets its blank
    // again.
    tight_after_ = t == "(" || t == ".";
  }

  // "(" directly after the previous token: function calls and module arguments.
  void open_tight() {
    // Bypasses tok, so no blank is written before the parenthesis even after a name: a name,
    // open_tight and x give f(x), whereas tok("(") would give f (x).
    out_.push_back('(');
    tight_after_ = true;
  }

  // Re-applies the quoting style recorded in the tree before emitting the result as one token, so
  // quote characters and doubled quotes survive the round trip. An unquoted empty name produces no
  // output.
  void ident(const Identifier& id) {
    std::string text;
    switch (id.quote) {
      case QuoteStyle::None: text.assign(id.text); break;
      case QuoteStyle::Double: append_quoted(text, id.text, '"', '"'); break;
      case QuoteStyle::Bracket: append_quoted(text, id.text, '[', ']'); break;
      case QuoteStyle::Backtick: append_quoted(text, id.text, '`', '`'); break;
      case QuoteStyle::Single: append_quoted(text, id.text, '\'', '\''); break;
    }
    tok(text);
  }

  // Writes schema.name when a schema is present; the dot attaches on both sides, so no blanks
  // appear around it.
  void qualified(const QualifiedName& q) {
    if (q.has_schema()) {
      ident(q.schema);
      tok(".");
    }
    ident(q.name);
  }

  // Comma-separated identifiers without parentheses; an empty list writes nothing.
  void name_list(const NodeList<Identifier>& list) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) tok(",");
      ident(list[i]);
    }
  }

  // Because it goes through tok, a blank precedes the parenthesis after a name, as in t (a, b). An
  // empty list still writes ().
  void names(const NodeList<Identifier>& list) {
    tok("(");
    name_list(list);
    tok(")");
  }

  // Every element is dereferenced, so the list must hold no null pointers.
  void expr_list(const NodeList<Expr*>& list) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) tok(",");
      expr(*list[i]);
    }
  }

  // `keyword expr` when the expression is there.
  void clause(std::string_view keyword, const Expr* e) {
    if (e == nullptr) return;
    tok(keyword);
    expr(*e);
  }

  // `keyword ( expr )`.
  void paren_clause(std::string_view keyword, const Expr& e) {
    // Unlike clause, the expression here is required and is dereferenced without a check.
    tok(keyword);
    tok("(");
    expr(e);
    tok(")");
  }

  // The rows of a VALUES list.
  void values(const NodeList<NodeList<Expr*>>& rows) {
    // Each row becomes its own parenthesized list, with rows joined by commas. Two rows of two
    // values give VALUES (1, 2), (3, 4), and an empty rows list writes just VALUES.
    tok("VALUES");
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (i > 0) tok(",");
      tok("(");
      expr_list(rows[i]);
      tok(")");
    }
  }

  // -----------------------------------------------------------------------------------------
  // Expressions: an explicit work stack, so left-deep chains of any length render in constant
  // stack. Only subqueries and window definitions recurse, and those are bounded by the parser's
  // nesting limit.

  struct Work {
    // kind selects how an item is handled. ExprNode is expanded into further items, Text is
    // written as a token and OpenTight writes a tight parenthesis. Ident, Query, Window and Type
    // hand ptr to ident, select, window_body or type_name.
    enum Kind : std::uint8_t { ExprNode, Text, Ident, Query, Window, Type, OpenTight } kind;
    // Type-erased pointer to the node named by kind; expr casts it back, so the kind and the
    // pointee type must match.
    const void* ptr = nullptr;
    // Token text for Text items; it must stay valid until the item is popped, which is why built
    // literal texts are kept in owned_.
    std::string_view text;
  };

  // Renders an expression tree iteratively. Items are popped from the back of stack. An expression
  // node is expanded into its pieces, which are pushed in reverse so the first piece is popped
  // next, and leaf items are written at once. Subqueries and windows reached this way start their
  // own expr call with a separate stack.
  void expr(const Expr& root) {
    std::vector<Work> stack;
    stack.push_back({Work::ExprNode, &root, {}});
    // Scratch buffer reused for every node; its items are copied onto stack before the next
    // expansion clears it.
    std::vector<Work> pieces;
    while (!stack.empty()) {
      Work w = stack.back();
      stack.pop_back();
      switch (w.kind) {
        case Work::Text: tok(w.text); continue;
        case Work::Ident: ident(*static_cast<const Identifier*>(w.ptr)); continue;
        case Work::Query: select(*static_cast<const Select*>(w.ptr)); continue;
        case Work::Window: window_body(*static_cast<const WindowDef*>(w.ptr)); continue;
        case Work::Type: type_name(*static_cast<const TypeName*>(w.ptr)); continue;
        case Work::OpenTight: open_tight(); continue;
        case Work::ExprNode: break;
      }
      const Expr& e = *static_cast<const Expr*>(w.ptr);
      pieces.clear();
      expand(e, pieces);
      // Under parenthesize_all each operator node is bracketed: ) is pushed below its pieces and (
      // on top. For a + b the pieces are a, +, b, the stack becomes ), b, +, a, ( and the output
      // is (a + b); each nested operator gets its own pair.
      bool wrap = options_.parenthesize_all && is_operator_expr(e);
      if (wrap) stack.push_back({Work::Text, nullptr, ")"});
      for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) stack.push_back(*it);
      if (wrap) stack.push_back({Work::Text, nullptr, "("});
    }
  }

  // The pieces of one expression node, in output order.
  void expand(const Expr& e, std::vector<Work>& p) {
    // These helpers only record pieces: text for fixed tokens, sub for a child expression expanded
    // later, and name for an identifier. Nothing is written here, and expr takes the output order
    // from the vector.
    auto text = [&](std::string_view t) { p.push_back({Work::Text, nullptr, t}); };
    auto sub = [&](const Expr* x) { p.push_back({Work::ExprNode, x, {}}); };
    auto name = [&](const Identifier& id) { p.push_back({Work::Ident, &id, {}}); };
    // Separates items with comma pieces, so three arguments x, y and z become five pieces.
    auto list = [&](const NodeList<Expr*>& items) {
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) text(",");
        sub(items[i]);
      }
    };
    switch (e.kind) {
      case ExprKind::Literal: {
        const auto& l = e.as<LiteralExpr>();
        std::string t;
        // String literals are re-quoted with inner single quotes doubled. Blob text is wrapped as
        // X'...' with no escaping, and every other literal kind is copied as written.
        if (l.literal == LiteralKind::String) {
          append_quoted(t, l.text, '\'', '\'');
        } else if (l.literal == LiteralKind::Blob) {
          t = "X'";
          t.append(l.text);
          t.push_back('\'');
        } else {
          t.assign(l.text);
        }
        // The built text must outlive this call because the Text piece only views it. owned_ is a
        // deque, which never relocates existing elements when appending at the end, so earlier
        // views stay valid even for short strings stored inline.
        owned_.push_back(std::move(t));
        text(owned_.back());
        return;
      }
      case ExprKind::ColumnRef: {
        const auto& c = e.as<ColumnRefExpr>();
        // Writes schema.table.column, leaving out whichever qualifiers are absent.
        if (c.schema.present()) {
          name(c.schema);
          text(".");
        }
        if (c.table.present()) {
          name(c.table);
          text(".");
        }
        name(c.column);
        return;
      }
      case ExprKind::Placeholder: text(e.as<PlaceholderExpr>().text); return;
      case ExprKind::Unary: {
        const auto& u = e.as<UnaryExpr>();
        switch (u.op) {
          case UnaryOp::Negate: text("-"); break;
          case UnaryOp::Plus: text("+"); break;
          case UnaryOp::BitNot: text("~"); break;
          case UnaryOp::Not: text("NOT"); break;
        }
        // The operand follows the operator through tok, so a blank separates them, as in NOT x or
        // - 1.
        sub(u.operand);
        return;
      }
      case ExprKind::Binary: {
        const auto& b = e.as<BinaryExpr>();
        // Operands are written as they stand without checking precedence, so any needed grouping
        // must already be in the tree as Paren nodes or come from parenthesize_all.
        sub(b.left);
        text(binary_op_text(b));
        sub(b.right);
        return;
      }
      case ExprKind::NullTest: {
        const auto& n = e.as<NullTestExpr>();
        sub(n.operand);
        // Each form keeps the spelling the tree records, from IS NOT NULL to the single-word
        // NOTNULL.
        switch (n.form) {
          case NullTestForm::IsNull: text("IS NULL"); break;
          case NullTestForm::IsNotNull: text("IS NOT NULL"); break;
          case NullTestForm::IsNullKeyword: text("ISNULL"); break;
          case NullTestForm::NotNullKeyword: text("NOTNULL"); break;
          case NullTestForm::NotNullPostfix: text("NOT NULL"); break;
        }
        return;
      }
      case ExprKind::BoolTest: {
        const auto& b = e.as<BoolTestExpr>();
        sub(b.operand);
        text(b.negated ? "IS NOT" : "IS");
        text(b.value ? "TRUE" : "FALSE");
        return;
      }
      case ExprKind::Between: {
        const auto& b = e.as<BetweenExpr>();
        sub(b.operand);
        text(b.negated ? "NOT BETWEEN" : "BETWEEN");
        sub(b.low);
        text("AND");
        sub(b.high);
        return;
      }
      case ExprKind::In: {
        const auto& in = e.as<InExpr>();
        sub(in.operand);
        text(in.negated ? "NOT IN" : "IN");
        // List and TableFunction both use in.list. Subquery hands the query to select through a
        // Query item, and Table writes a bare, optionally qualified name with no parentheses.
        switch (in.form) {
          case InForm::List:
            text("(");
            list(in.list);
            text(")");
            break;
          case InForm::Subquery:
            text("(");
            p.push_back({Work::Query, in.subquery, {}});
            text(")");
            break;
          case InForm::Table:
          case InForm::TableFunction:
            if (in.table.has_schema()) {
              name(in.table.schema);
              text(".");
            }
            name(in.table.name);
            if (in.form == InForm::TableFunction) {
              text("(");
              list(in.list);
              text(")");
            }
            break;
        }
        return;
      }
      case ExprKind::Like: {
        const auto& l = e.as<LikeExpr>();
        sub(l.left);
        text(like_op_text(l.op, l.negated));
        sub(l.right);
        // ESCAPE is written only when an escape expression exists.
        if (l.escape != nullptr) {
          text("ESCAPE");
          sub(l.escape);
        }
        return;
      }
      case ExprKind::Case: {
        const auto& c = e.as<CaseExpr>();
        text("CASE");
        // The operand is present only for the CASE x WHEN form; a searched CASE goes straight to
        // WHEN.
        if (c.operand != nullptr) sub(c.operand);
        for (const CaseWhen& w : c.whens) {
          text("WHEN");
          sub(w.when);
          text("THEN");
          sub(w.then);
        }
        if (c.else_expr != nullptr) {
          text("ELSE");
          sub(c.else_expr);
        }
        text("END");
        return;
      }
      case ExprKind::Cast: {
        const auto& c = e.as<CastExpr>();
        text("CAST");
        text("(");
        sub(c.operand);
        text("AS");
        // The target type is a Type item, so type_name runs only when this piece is popped, after
        // the operand has been written.
        p.push_back({Work::Type, c.type, {}});
        text(")");
        return;
      }
      case ExprKind::Collate: {
        const auto& c = e.as<CollateExpr>();
        sub(c.operand);
        text("COLLATE");
        name(c.collation);
        return;
      }
      // The parentheses come from these pieces; the query itself renders through select when its
      // Query item is popped.
      case ExprKind::Exists:
        text("EXISTS");
        text("(");
        p.push_back({Work::Query, e.as<ExistsExpr>().query, {}});
        text(")");
        return;
      case ExprKind::Subquery:
        text("(");
        p.push_back({Work::Query, e.as<SubqueryExpr>().query, {}});
        text(")");
        return;
      case ExprKind::Paren:
        text("(");
        sub(e.as<ParenExpr>().inner);
        text(")");
        return;
      case ExprKind::Row:
        text("(");
        list(e.as<RowExpr>().items);
        text(")");
        return;
      case ExprKind::Function: {
        const auto& f = e.as<FunctionExpr>();
        name(f.name);
        // OpenTight follows the name so the call prints as count(*) rather than count (*).
        p.push_back({Work::OpenTight, nullptr, {}});
        if (f.star) {
          text("*");
        } else {
          // DISTINCT and the argument list apply only when star is false; a star call writes just
          // * between the parentheses.
          if (f.distinct) text("DISTINCT");
          list(f.args);
        }
        text(")");
        // Rendered as FILTER (WHERE cond).
        if (f.filter != nullptr) {
          text("FILTER");
          text("(");
          text("WHERE");
          sub(f.filter);
          text(")");
        }
        // An inline window definition takes precedence: OVER (...) is written when over is set,
        // otherwise OVER name if a name is present, and nothing if neither is.
        if (f.over != nullptr) {
          text("OVER");
          text("(");
          p.push_back({Work::Window, f.over, {}});
          text(")");
        } else if (f.over_name.present()) {
          text("OVER");
          name(f.over_name);
        }
        return;
      }
      case ExprKind::Raise: {
        const auto& r = e.as<RaiseExpr>();
        text("RAISE");
        text("(");
        // The message, when there is one, follows the action after a comma.
        switch (r.action) {
          case RaiseAction::Ignore: text("IGNORE"); break;
          case RaiseAction::Rollback: text("ROLLBACK"); break;
          case RaiseAction::Abort: text("ABORT"); break;
          case RaiseAction::Fail: text("FAIL"); break;
        }
        if (r.message != nullptr) {
          text(",");
          sub(r.message);
        }
        text(")");
        return;
      }
    }
  }

  // Writes the type's words, then its size arguments. Arguments are raw token strings, and tok
  // puts a blank before the parenthesis, so VARCHAR with argument 10 renders as VARCHAR (10).
  void type_name(const TypeName& t) {
    for (const Identifier& w : t.words) ident(w);
    if (!t.args.empty()) {
      tok("(");
      for (std::size_t i = 0; i < t.args.size(); ++i) {
        if (i > 0) tok(",");
        tok(t.args[i]);
      }
      tok(")");
    }
  }

  // -----------------------------------------------------------------------------------------
  // Queries

  void sort_list(const NodeList<OrderingTerm>& terms) {
    // ASC, DESC and NULLS FIRST or LAST are written only when set explicitly, so a term with no
    // stated order renders as the bare expression.
    for (std::size_t i = 0; i < terms.size(); ++i) {
      if (i > 0) tok(",");
      expr(*terms[i].expr);
      if (terms[i].order == SortOrder::Asc) tok("ASC");
      if (terms[i].order == SortOrder::Desc) tok("DESC");
      if (terms[i].nulls == NullsOrder::First) tok("NULLS FIRST");
      if (terms[i].nulls == NullsOrder::Last) tok("NULLS LAST");
    }
  }

  void order_by(const NodeList<OrderingTerm>& terms) {
    // An empty term list writes nothing, not even ORDER BY.
    if (terms.empty()) return;
    tok("ORDER BY");
    sort_list(terms);
  }

  void frame_bound(const FrameBound& b) {
    // Preceding and Following need b.expr set; the other three kinds ignore it.
    switch (b.kind) {
      case FrameBoundKind::UnboundedPreceding: tok("UNBOUNDED PRECEDING"); break;
      case FrameBoundKind::UnboundedFollowing: tok("UNBOUNDED FOLLOWING"); break;
      case FrameBoundKind::CurrentRow: tok("CURRENT ROW"); break;
      case FrameBoundKind::Preceding: expr(*b.expr); tok("PRECEDING"); break;
      case FrameBoundKind::Following: expr(*b.expr); tok("FOLLOWING"); break;
    }
  }

  void window_body(const WindowDef& w) {
    // A base window name, when present, comes first, as in (w ORDER BY x).
    if (w.base.present()) ident(w.base);
    if (!w.partition_by.empty()) {
      tok("PARTITION BY");
      expr_list(w.partition_by);
    }
    order_by(w.order_by);
    if (w.frame != nullptr) {
      const WindowFrame& f = *w.frame;
      // Any unit other than Rows or Range renders as GROUPS.
      tok(f.unit == FrameUnit::Rows ? "ROWS" : f.unit == FrameUnit::Range ? "RANGE" : "GROUPS");
      // Without between only the start bound is written, as in ROWS UNBOUNDED PRECEDING, and end
      // is ignored.
      if (f.between) {
        tok("BETWEEN");
        frame_bound(f.start);
        tok("AND");
        frame_bound(f.end);
      } else {
        frame_bound(f.start);
      }
      switch (f.exclude) {
        case FrameExclude::None: break;
        case FrameExclude::NoOthers: tok("EXCLUDE NO OTHERS"); break;
        case FrameExclude::CurrentRow: tok("EXCLUDE CURRENT ROW"); break;
        case FrameExclude::Group: tok("EXCLUDE GROUP"); break;
        case FrameExclude::Ties: tok("EXCLUDE TIES"); break;
      }
    }
  }

  // Writes WITH [RECURSIVE], then each common table expression as name [(cols)] AS [MATERIALIZED |
  // NOT MATERIALIZED] (query), separated by commas.
  void with_clause(const WithClause& w) {
    tok("WITH");
    if (w.recursive) tok("RECURSIVE");
    for (std::size_t i = 0; i < w.ctes.size(); ++i) {
      const CommonTableExpr& c = w.ctes[i];
      if (i > 0) tok(",");
      ident(c.name);
      if (!c.columns.empty()) names(c.columns);
      tok("AS");
      if (c.materialization == CteMaterialization::Materialized) tok("MATERIALIZED");
      if (c.materialization == CteMaterialization::NotMaterialized) tok("NOT MATERIALIZED");
      tok("(");
      select(*c.query);
      tok(")");
    }
  }

  // alias_as records whether the source wrote AS, so x AS y and x y each render as given.
  void result_columns(const NodeList<ResultColumn>& cols) {
    for (std::size_t i = 0; i < cols.size(); ++i) {
      const ResultColumn& rc = cols[i];
      if (i > 0) tok(",");
      switch (rc.kind) {
        case ResultColumnKind::Star: tok("*"); break;
        case ResultColumnKind::TableStar:
          ident(rc.table);
          tok(".");
          tok("*");
          break;
        case ResultColumnKind::Expr:
          expr(*rc.expr);
          if (rc.alias.present()) {
            if (rc.alias_as) tok("AS");
            ident(rc.alias);
          }
          break;
      }
    }
  }

  // An absent alias writes nothing, whatever with_as says.
  void alias(const Identifier& a, bool with_as) {
    if (!a.present()) return;
    if (with_as) tok("AS");
    ident(a);
  }

  // Used for UPDATE and DELETE targets; here the alias is always written with AS.
  void qualified_table(const QualifiedTable& t) {
    qualified(t.name);
    alias(t.alias, true);
    index_hint(t.index_hint, t.index);
  }

  void index_hint(IndexHint hint, const Identifier& index) {
    if (hint == IndexHint::IndexedBy) {
      tok("INDEXED BY");
      ident(index);
    } else if (hint == IndexHint::NotIndexed) {
      tok("NOT INDEXED");
    }
  }

  // Each kind writes its source followed by an optional alias. The Join kind renders a nested FROM
  // list inside parentheses by calling back into from.
  void table_ref(const TableRef& r) {
    switch (r.kind) {
      case TableRefKind::Table:
        qualified(r.name);
        alias(r.alias, r.alias_as);
        index_hint(r.index_hint, r.index);
        return;
      case TableRefKind::TableFunction:
        qualified(r.name);
        tok("(");
        expr_list(r.args);
        tok(")");
        alias(r.alias, r.alias_as);
        return;
      case TableRefKind::Subquery:
        tok("(");
        select(*r.subquery);
        tok(")");
        alias(r.alias, r.alias_as);
        return;
      case TableRefKind::Join:
        tok("(");
        from(*r.nested);
        tok(")");
        alias(r.alias, r.alias_as);
        return;
    }
  }

  void from(const FromClause& f) {
    // The first item has no separator. Each later item is joined by a comma when item.comma is
    // set, otherwise by join keywords.
    for (std::size_t i = 0; i < f.items.size(); ++i) {
      const FromItem& item = f.items[i];
      if (i > 0) {
        if (item.comma) {
          tok(",");
        } else {
          // Join flags are emitted in this fixed order. Left and Outer give LEFT OUTER JOIN, and
          // no flags give plain JOIN.
          if (item.join_flags & kJoinNatural) tok("NATURAL");
          if (item.join_flags & kJoinLeft) tok("LEFT");
          if (item.join_flags & kJoinRight) tok("RIGHT");
          if (item.join_flags & kJoinFull) tok("FULL");
          if (item.join_flags & kJoinOuter) tok("OUTER");
          if (item.join_flags & kJoinInner) tok("INNER");
          if (item.join_flags & kJoinCross) tok("CROSS");
          tok("JOIN");
        }
      }
      table_ref(*item.table);
      // ON and USING attach to the item just written; any other constraint value writes nothing.
      if (item.constraint == JoinConstraintKind::On) {
        tok("ON");
        expr(*item.on);
      } else if (item.constraint == JoinConstraintKind::Using) {
        tok("USING");
        names(item.using_columns);
      }
    }
  }

  void from_clause(const FromClause* f) {
    if (f == nullptr) return;
    tok("FROM");
    from(*f);
  }

  void core(const SelectCore& c) {
    // A VALUES core writes only its rows and ignores every SELECT field.
    if (c.kind == SelectCoreKind::Values) {
      values(c.rows);
      return;
    }
    tok("SELECT");
    // The quantifier is written only when explicit, so SELECT ALL and a plain SELECT stay
    // distinct.
    if (c.quantifier == Quantifier::Distinct) tok("DISTINCT");
    if (c.quantifier == Quantifier::All) tok("ALL");
    result_columns(c.columns);
    from_clause(c.from);
    clause("WHERE", c.where);
    if (!c.group_by.empty()) {
      tok("GROUP BY");
      expr_list(c.group_by);
    }
    clause("HAVING", c.having);
    // Named windows print as WINDOW name AS (body), separated by commas.
    if (!c.windows.empty()) {
      tok("WINDOW");
      for (std::size_t i = 0; i < c.windows.size(); ++i) {
        if (i > 0) tok(",");
        ident(c.windows[i]->name);
        tok("AS");
        tok("(");
        window_body(*c.windows[i]);
        tok(")");
      }
    }
  }

  void limit(const LimitClause& l) {
    tok("LIMIT");
    // The Comma form writes the offset before the limit. Offset 5 and limit 10 give LIMIT 5, 10,
    // which means the same as LIMIT 10 OFFSET 5.
    switch (l.form) {
      case LimitForm::Limit: expr(*l.limit); break;
      case LimitForm::LimitOffset:
        expr(*l.limit);
        tok("OFFSET");
        expr(*l.offset);
        break;
      case LimitForm::Comma:
        expr(*l.offset);
        tok(",");
        expr(*l.limit);
        break;
    }
  }

  // WITH comes first, then the first core and each compound operator with its core. ORDER BY and
  // LIMIT come last and apply to the whole compound.
  void select(const Select& s) {
    if (s.with != nullptr) with_clause(*s.with);
    core(*s.first);
    for (const CompoundPart& part : s.compounds) {
      switch (part.op) {
        case CompoundOp::Union: tok("UNION"); break;
        case CompoundOp::UnionAll: tok("UNION ALL"); break;
        case CompoundOp::Intersect: tok("INTERSECT"); break;
        case CompoundOp::Except: tok("EXCEPT"); break;
      }
      core(*part.core);
    }
    order_limit(s.order_by, s.limit);
  }

  // -----------------------------------------------------------------------------------------
  // Statements

  void returning(bool has, const NodeList<ResultColumn>& cols) {
    // has is separate from the list, so the RETURNING keyword is written exactly when the flag is
    // set.
    if (!has) return;
    tok("RETURNING");
    result_columns(cols);
  }

  void set_list(const NodeList<Assignment>& set) {
    for (std::size_t i = 0; i < set.size(); ++i) {
      if (i > 0) tok(",");
      // A parenthesized assignment writes (a, b) = value. Otherwise only the first column is used,
      // so columns must not be empty.
      if (set[i].parenthesized) names(set[i].columns);
      else ident(set[i].columns[0]);
      tok("=");
      expr(*set[i].value);
    }
  }

  void order_limit(const NodeList<OrderingTerm>& terms, const LimitClause* l) {
    order_by(terms);
    // LIMIT is omitted when l is null, whether or not ORDER BY was written.
    if (l != nullptr) limit(*l);
  }

  void temp(TempKeyword t) {
    if (t == TempKeyword::Temp) tok("TEMP");
    if (t == TempKeyword::Temporary) tok("TEMPORARY");
  }

  void constraint_name(const Identifier& name) {
    if (!name.present()) return;
    tok("CONSTRAINT");
    ident(name);
  }

  // INSERT OR x / UPDATE OR x
  void or_action(ConflictAction a) {
    if (a == ConflictAction::None) return;
    tok("OR");
    tok(conflict_text(a));
  }

  // CREATE [TEMP] object [IF NOT EXISTS] [schema.]name
  void create_head(TempKeyword t, std::string_view object, bool if_not_exists, const QualifiedName& name) {
    tok("CREATE");
    temp(t);
    tok(object);
    if (if_not_exists) tok("IF NOT EXISTS");
    qualified(name);
  }

  // Uses the same action keywords as or_action, but introduced by ON CONFLICT, as after column and
  // table constraints.
  void onconf(ConflictAction a) {
    if (a == ConflictAction::None) return;
    tok("ON CONFLICT");
    tok(conflict_text(a));
  }

  void references(const ForeignKeyClause& fk) {
    tok("REFERENCES");
    ident(fk.table);
    if (!fk.columns.empty()) names(fk.columns);
    // Events render in stored order. A Match event writes MATCH name and skips the action switch;
    // the others write ON DELETE or ON UPDATE followed by the action.
    for (const ForeignKeyEvent& e : fk.events) {
      if (e.kind == ForeignKeyEventKind::Match) {
        tok("MATCH");
        ident(e.match_name);
        continue;
      }
      tok(e.kind == ForeignKeyEventKind::OnDelete ? "ON DELETE" : "ON UPDATE");
      switch (e.action) {
        case ForeignKeyAction::SetNull: tok("SET NULL"); break;
        case ForeignKeyAction::SetDefault: tok("SET DEFAULT"); break;
        case ForeignKeyAction::Cascade: tok("CASCADE"); break;
        case ForeignKeyAction::Restrict: tok("RESTRICT"); break;
        case ForeignKeyAction::NoAction: tok("NO ACTION"); break;
      }
    }
    // Deferral settings are written after all events.
    deferral(fk);
  }

  void deferral(const ForeignKeyClause& fk) {
    // Each setting is written only when recorded, so a clause without them adds nothing.
    if (fk.deferrable == Deferrable::Deferrable) tok("DEFERRABLE");
    if (fk.deferrable == Deferrable::NotDeferrable) tok("NOT DEFERRABLE");
    if (fk.initially == InitiallyMode::Deferred) tok("INITIALLY DEFERRED");
    if (fk.initially == InitiallyMode::Immediate) tok("INITIALLY IMMEDIATE");
  }

  void column_def(const ColumnDef& c) {
    ident(c.name);
    if (c.type != nullptr) type_name(*c.type);
    for (const ColumnConstraint& k : c.constraints) {
      // Each constraint may carry its own CONSTRAINT name, written before its keywords.
      constraint_name(k.name);
      switch (k.kind) {
        case ColumnConstraintKind::PrimaryKey:
          tok("PRIMARY KEY");
          if (k.order == SortOrder::Asc) tok("ASC");
          if (k.order == SortOrder::Desc) tok("DESC");
          onconf(k.conflict);
          break;
        case ColumnConstraintKind::Autoincrement: tok("AUTOINCREMENT"); break;
        case ColumnConstraintKind::NotNull: tok("NOT NULL"); onconf(k.conflict); break;
        case ColumnConstraintKind::Null: tok("NULL"); onconf(k.conflict); break;
        case ColumnConstraintKind::Unique: tok("UNIQUE"); onconf(k.conflict); break;
        case ColumnConstraintKind::Check: paren_clause("CHECK", *k.expr); break;
        case ColumnConstraintKind::Default:
          tok("DEFAULT");
          expr(*k.expr);
          break;
        case ColumnConstraintKind::Collate:
          tok("COLLATE");
          ident(k.collation);
          break;
        case ColumnConstraintKind::References: references(*k.references); break;
        // A standalone deferral constraint reads its settings through the references pointer, so
        // that pointer must be set for this kind too.
        case ColumnConstraintKind::Deferral: deferral(*k.references); break;
        case ColumnConstraintKind::Generated:
          // GENERATED ALWAYS is optional. The AS (expr) part is always written, and the storage
          // keyword only when stated.
          if (k.generated_always) tok("GENERATED ALWAYS");
          paren_clause("AS", *k.expr);
          if (k.storage == GeneratedStorage::Stored) tok("STORED");
          if (k.storage == GeneratedStorage::Virtual) tok("VIRTUAL");
          break;
      }
    }
  }

  void table_constraint(const TableConstraint& c) {
    constraint_name(c.name);
    switch (c.kind) {
      case TableConstraintKind::PrimaryKey:
        tok("PRIMARY KEY");
        tok("(");
        // Columns go through sort_list because each may carry ASC or DESC. AUTOINCREMENT sits
        // inside the parentheses, after the columns.
        sort_list(c.columns);
        if (c.autoincrement) tok("AUTOINCREMENT");
        tok(")");
        onconf(c.conflict);
        break;
      case TableConstraintKind::Unique:
        tok("UNIQUE");
        tok("(");
        sort_list(c.columns);
        tok(")");
        onconf(c.conflict);
        break;
      case TableConstraintKind::Check:
        paren_clause("CHECK", *c.check);
        onconf(c.conflict);
        break;
      case TableConstraintKind::ForeignKey:
        tok("FOREIGN KEY");
        names(c.fk_columns);
        references(*c.references);
        break;
    }
  }

  // REINDEX / ANALYZE [[schema.]name]
  template <class S>
  void optional_target(std::string_view verb, const S& s) {
    // S is any statement type with has_name and name members; without a name only the verb is
    // written.
    tok(verb);
    if (s.has_name) qualified(s.name);
  }

  void statement(const Statement& st) {
    switch (st.kind) {
      // Dispatches on kind and casts with as. Each case writes one full statement with no trailing
      // semicolon.
      case StatementKind::Select: select(*st.as<SelectStatement>().query); return;
      case StatementKind::Insert: {
        const auto& s = st.as<InsertStatement>();
        if (s.with != nullptr) with_clause(*s.with);
        // REPLACE stands alone as the verb, so no OR action is written for it.
        if (s.verb == InsertVerb::Replace) {
          tok("REPLACE");
        } else {
          tok("INSERT");
          or_action(s.or_action);
        }
        tok("INTO");
        qualified(s.table);
        alias(s.alias, true);
        if (s.has_column_list) names(s.columns);
        switch (s.source) {
          case InsertSourceKind::DefaultValues: tok("DEFAULT VALUES"); break;
          case InsertSourceKind::Select: select(*s.query); break;
          case InsertSourceKind::Values: values(s.rows); break;
        }
        // Upsert clauses render in turn as ON CONFLICT [(target) [WHERE ...]] followed by DO
        // NOTHING or DO UPDATE SET ... [WHERE ...]. A target WHERE is written only when a target
        // exists.
        for (const UpsertClause& u : s.upserts) {
          tok("ON CONFLICT");
          if (!u.target.empty()) {
            tok("(");
            sort_list(u.target);
            tok(")");
            clause("WHERE", u.target_where);
          }
          tok("DO");
          if (u.do_nothing) {
            tok("NOTHING");
          } else {
            tok("UPDATE SET");
            set_list(u.set);
            clause("WHERE", u.where);
          }
        }
        // RETURNING comes after all upsert clauses.
        returning(s.has_returning, s.returning);
        return;
      }
      case StatementKind::Update: {
        const auto& s = st.as<UpdateStatement>();
        if (s.with != nullptr) with_clause(*s.with);
        tok("UPDATE");
        or_action(s.or_action);
        qualified_table(s.table);
        tok("SET");
        set_list(s.set);
        from_clause(s.from);
        clause("WHERE", s.where);
        // RETURNING is written before ORDER BY and LIMIT, here and in DELETE.
        returning(s.has_returning, s.returning);
        order_limit(s.order_by, s.limit);
        return;
      }
      case StatementKind::Delete: {
        const auto& s = st.as<DeleteStatement>();
        if (s.with != nullptr) with_clause(*s.with);
        tok("DELETE FROM");
        qualified_table(s.table);
        clause("WHERE", s.where);
        returning(s.has_returning, s.returning);
        order_limit(s.order_by, s.limit);
        return;
      }
      case StatementKind::CreateTable: {
        const auto& s = st.as<CreateTableStatement>();
        create_head(s.temp, "TABLE", s.if_not_exists, s.name);
        // CREATE TABLE ... AS SELECT ends after the query; no column list or table options are
        // written.
        if (s.as_select != nullptr) {
          tok("AS");
          select(*s.as_select);
          return;
        }
        tok("(");
        for (std::size_t i = 0; i < s.columns.size(); ++i) {
          if (i > 0) tok(",");
          column_def(*s.columns[i]);
        }
        // Every table constraint starts with a comma, which assumes at least one column definition
        // came before it.
        for (const TableConstraint& c : s.constraints) {
          tok(",");
          table_constraint(c);
        }
        tok(")");
        for (std::size_t i = 0; i < s.options.size(); ++i) {
          if (i > 0) tok(",");
          // Options are separated by commas; every value other than WithoutRowid renders as
          // STRICT.
          tok(s.options[i] == TableOption::WithoutRowid ? "WITHOUT ROWID" : "STRICT");
        }
        return;
      }
      case StatementKind::CreateIndex: {
        const auto& s = st.as<CreateIndexStatement>();
        // TempKeyword::None is passed, so no TEMP keyword is written, and UNIQUE is folded into
        // the object word.
        create_head(TempKeyword::None, s.unique ? "UNIQUE INDEX" : "INDEX", s.if_not_exists, s.name);
        tok("ON");
        // The indexed table is written as a single identifier, not a qualified name.
        ident(s.table);
        tok("(");
        sort_list(s.columns);
        tok(")");
        clause("WHERE", s.where);
        return;
      }
      case StatementKind::CreateView: {
        const auto& s = st.as<CreateViewStatement>();
        create_head(s.temp, "VIEW", s.if_not_exists, s.name);
        if (!s.columns.empty()) names(s.columns);
        tok("AS");
        select(*s.query);
        return;
      }
      case StatementKind::CreateTrigger: {
        const auto& s = st.as<CreateTriggerStatement>();
        create_head(s.temp, "TRIGGER", s.if_not_exists, s.name);
        switch (s.time) {
          case TriggerTime::None: break;
          case TriggerTime::Before: tok("BEFORE"); break;
          case TriggerTime::After: tok("AFTER"); break;
          case TriggerTime::InsteadOf: tok("INSTEAD OF"); break;
        }
        switch (s.event) {
          case TriggerEvent::Delete: tok("DELETE"); break;
          case TriggerEvent::Insert: tok("INSERT"); break;
          case TriggerEvent::Update:
            tok("UPDATE");
            if (!s.update_of.empty()) {
              tok("OF");
              name_list(s.update_of);
            }
            break;
        }
        tok("ON");
        qualified(s.table);
        if (s.for_each_row) tok("FOR EACH ROW");
        clause("WHEN", s.when);
        tok("BEGIN");
        for (const Statement* b : s.body) {
          statement(*b);
          // Each body statement is followed directly by ; with no blank. tight_after_ is then
          // cleared so the next token gets a blank, giving BEGIN stmt; stmt; END.
          out_.push_back(';');
          tight_after_ = false;
        }
        tok("END");
        return;
      }
      case StatementKind::CreateVirtualTable: {
        const auto& s = st.as<CreateVirtualTableStatement>();
        create_head(TempKeyword::None, "VIRTUAL TABLE", s.if_not_exists, s.name);
        tok("USING");
        ident(s.module);
        if (s.has_args) {
          // Module arguments follow the module name with no blank, as in USING m(a, b); the
          // arguments are raw strings.
          open_tight();
          for (std::size_t i = 0; i < s.args.size(); ++i) {
            if (i > 0) tok(",");
            tok(s.args[i]);
          }
          tok(")");
        }
        return;
      }
      case StatementKind::AlterTable: {
        const auto& s = st.as<AlterTableStatement>();
        tok("ALTER TABLE");
        qualified(s.table);
        // column_keyword preserves whether COLUMN was written in the RENAME, ADD and DROP forms.
        switch (s.action) {
          case AlterAction::RenameTable:
            tok("RENAME TO");
            ident(s.new_name);
            break;
          case AlterAction::RenameColumn:
            tok("RENAME");
            if (s.column_keyword) tok("COLUMN");
            ident(s.column);
            tok("TO");
            ident(s.new_name);
            break;
          case AlterAction::AddColumn:
            tok("ADD");
            if (s.column_keyword) tok("COLUMN");
            column_def(*s.column_def);
            break;
          case AlterAction::DropColumn:
            tok("DROP");
            if (s.column_keyword) tok("COLUMN");
            ident(s.column);
            break;
        }
        return;
      }
      case StatementKind::Drop: {
        const auto& s = st.as<DropStatement>();
        tok("DROP");
        switch (s.object) {
          case DropKind::Table: tok("TABLE"); break;
          case DropKind::Index: tok("INDEX"); break;
          case DropKind::View: tok("VIEW"); break;
          case DropKind::Trigger: tok("TRIGGER"); break;
        }
        if (s.if_exists) tok("IF EXISTS");
        qualified(s.name);
        return;
      }
      case StatementKind::Begin: {
        const auto& s = st.as<BeginStatement>();
        tok("BEGIN");
        if (s.mode == TransactionMode::Deferred) tok("DEFERRED");
        if (s.mode == TransactionMode::Immediate) tok("IMMEDIATE");
        if (s.mode == TransactionMode::Exclusive) tok("EXCLUSIVE");
        if (s.transaction_keyword) tok("TRANSACTION");
        if (s.name.present()) ident(s.name);
        return;
      }
      case StatementKind::Commit: {
        const auto& s = st.as<CommitStatement>();
        tok(s.end_keyword ? "END" : "COMMIT");
        if (s.transaction_keyword) tok("TRANSACTION");
        if (s.name.present()) ident(s.name);
        return;
      }
      case StatementKind::Rollback: {
        const auto& s = st.as<RollbackStatement>();
        tok("ROLLBACK");
        if (s.transaction_keyword) tok("TRANSACTION");
        if (s.name.present()) ident(s.name);
        if (s.to) {
          tok("TO");
          if (s.savepoint_keyword) tok("SAVEPOINT");
          ident(s.savepoint);
        }
        return;
      }
      case StatementKind::Savepoint:
        tok("SAVEPOINT");
        ident(st.as<SavepointStatement>().name);
        return;
      case StatementKind::Release: {
        const auto& s = st.as<ReleaseStatement>();
        tok("RELEASE");
        if (s.savepoint_keyword) tok("SAVEPOINT");
        ident(s.name);
        return;
      }
      case StatementKind::Pragma: {
        const auto& s = st.as<PragmaStatement>();
        tok("PRAGMA");
        qualified(s.name);
        if (s.form == PragmaForm::Assign) {
          tok("=");
          ident(s.value);
        } else if (s.form == PragmaForm::Call) {
          tok("(");
          ident(s.value);
          tok(")");
        }
        return;
      }
      case StatementKind::Attach: {
        const auto& s = st.as<AttachStatement>();
        tok("ATTACH");
        if (s.database_keyword) tok("DATABASE");
        // File and schema are full expressions, and KEY is written only when a key expression
        // exists.
        expr(*s.file);
        tok("AS");
        expr(*s.schema);
        clause("KEY", s.key);
        return;
      }
      case StatementKind::Detach: {
        const auto& s = st.as<DetachStatement>();
        tok("DETACH");
        if (s.database_keyword) tok("DATABASE");
        expr(*s.schema);
        return;
      }
      case StatementKind::Vacuum: {
        const auto& s = st.as<VacuumStatement>();
        tok("VACUUM");
        // Both the schema name and the INTO target are optional.
        if (s.schema.present()) ident(s.schema);
        clause("INTO", s.into);
        return;
      }
      case StatementKind::Reindex: optional_target("REINDEX", st.as<ReindexStatement>()); return;
      case StatementKind::Analyze: optional_target("ANALYZE", st.as<AnalyzeStatement>()); return;
      case StatementKind::Explain: {
        const auto& s = st.as<ExplainStatement>();
        tok(s.query_plan ? "EXPLAIN QUERY PLAN" : "EXPLAIN");
        // The explained statement renders through this same method, so EXPLAIN wraps any statement
        // kind.
        statement(*s.statement);
        return;
      }
    }
  }

 private:
  // A reference, so the options object must outlive the Renderer; only parenthesize_all is read
  // from it.
  const RenderOptions& options_;
  std::string out_;
  bool tight_after_ = false;         // the last token was "(" or "."
  // Views into these strings sit on the work stack. Entries are never removed, so they live until
  // the Renderer is destroyed.
  std::deque<std::string> owned_;  // texts built for the current expression's pieces
};

}  // namespace

// Each entry point builds a fresh Renderer, so no spacing state carries over from an earlier call.
std::string render_statement(const Statement& statement, const RenderOptions& options) {
  Renderer r(options);
  r.statement(statement);
  return r.take();
}

std::string render_select(const Select& select, const RenderOptions& options) {
  Renderer r(options);
  r.select(select);
  return r.take();
}

std::string render_expr(const Expr& expr, const RenderOptions& options) {
  Renderer r(options);
  r.expr(expr);
  return r.take();
}

// Identifiers need no options, so a default-constructed RenderOptions is used; it lives for the
// whole call, as the Renderer's reference requires.
std::string render_identifier(const Identifier& id) {
  RenderOptions options;
  Renderer r(options);
  r.ident(id);
  return r.take();
}

}  // namespace velkoro::platform::sql
