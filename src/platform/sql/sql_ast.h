// The typed syntax tree of SQLite's SQL dialect.
//
// Every node lives in the arena of one parse (`SqlArena`) and points at other nodes with plain
// pointers; lists are arena arrays (`NodeList`). Nodes are trivially destructible, so freeing a
// tree is releasing the arena's blocks: it never recurses, however deep the tree is.
//
// Texts held by nodes (`std::string_view`) point into the arena too (the parser keeps its own
// copy of the source text there), so a tree stays valid as long as its arena, independent of the
// string that was parsed.
//
// Every node carries the byte range [begin, end) of the source text it was parsed from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <string_view>
#include <type_traits>
#include <vector>

namespace velkoro::platform::sql {

// ------------------------------------------------------------------------------------------------
// Arena

// A bump allocator owning the nodes of one parse. Not thread-safe; move-only.
class SqlArena {
 public:
  SqlArena() = default;
  ~SqlArena();
  SqlArena(const SqlArena&) = delete;
  SqlArena& operator=(const SqlArena&) = delete;

  // Returns `bytes` bytes aligned to `align`, valid until the arena is destroyed.
  void* allocate(std::size_t bytes, std::size_t align) {
    std::size_t pos = (used_ + align - 1) & ~(align - 1);
    if (head_ == nullptr || pos + bytes > capacity_) return allocate_slow(bytes, align);
    used_ = pos + bytes;
    return head_data() + pos;
  }

  // Builds a T in the arena. T must be trivially destructible (the arena never runs destructors).
  template <class T, class... Args>
  T* make(Args&&... args) {
    static_assert(std::is_trivially_destructible_v<T>);
    return new (allocate(sizeof(T), alignof(T))) T(std::forward<Args>(args)...);
  }

  // Copies `text` into the arena and returns the copy.
  std::string_view copy(std::string_view text);

  // Total bytes obtained from the system so far.
  std::size_t reserved_bytes() const noexcept { return reserved_; }

 private:
  struct alignas(16) Block {
    Block* next;
    std::size_t capacity;
  };
  char* head_data() { return reinterpret_cast<char*>(head_ + 1); }
  void* allocate_slow(std::size_t bytes, std::size_t align);

  Block* head_ = nullptr;      // newest block; blocks are chained newest first
  std::size_t used_ = 0;       // bytes used in the newest block
  std::size_t capacity_ = 0;   // usable bytes of the newest block
  std::size_t reserved_ = 0;
};

// A fixed array of T in an arena.
template <class T>
struct NodeList {
  T* items = nullptr;
  std::uint32_t count = 0;

  std::size_t size() const noexcept { return count; }
  bool empty() const noexcept { return count == 0; }
  T* begin() const noexcept { return items; }
  T* end() const noexcept { return items + count; }
  T& operator[](std::size_t i) const noexcept { return items[i]; }
  T& front() const noexcept { return items[0]; }
  T& back() const noexcept { return items[count - 1]; }
};

// ------------------------------------------------------------------------------------------------
// Positions and names

// Where an element stands in the source text: 1-based lines and columns (columns count
// characters, not bytes), the end being the position just after the last character, plus the
// byte offsets [begin_offset, end_offset). Line 0 and column 0 mean "no location".
struct SourceSpan {
  std::uint64_t start_line = 0;
  std::uint64_t start_column = 0;
  std::uint64_t end_line = 0;
  std::uint64_t end_column = 0;
  std::uint32_t begin_offset = 0;
  std::uint32_t end_offset = 0;
};

// How an identifier was written.
enum class QuoteStyle : std::uint8_t {
  None = 0,      // a bare word (possibly a keyword used as a name)
  Double = 1,    // "x", "" escapes a quote
  Bracket = 2,   // [x], no escape
  Backtick = 3,  // `x`, `` escapes a backtick
  Single = 4,    // 'x' where a string stands for a name (aliases, some DDL names)
};

// A name as written. `text` is the unescaped text (no quotes); an unquoted name keeps its case.
struct Identifier {
  std::string_view text;
  QuoteStyle quote = QuoteStyle::None;
  std::uint32_t begin = 0;  // byte range in the source, quotes included
  std::uint32_t end = 0;

  bool quoted() const noexcept { return quote != QuoteStyle::None; }
  // True when the name was written (an absent optional name has begin == end == 0 and no text).
  bool present() const noexcept { return end != 0; }
};

// [schema.]name
struct QualifiedName {
  Identifier schema;  // present() only when written
  Identifier name;

  bool has_schema() const noexcept { return schema.present(); }
  // 1 or 2.
  int part_count() const noexcept { return has_schema() ? 2 : 1; }
};

// ------------------------------------------------------------------------------------------------
// Node base

// The kinds of node that the walkers visit (see sql_walk.h).
enum class NodeKind : std::uint8_t {
  Statement,
  Select,      // a whole query: WITH, compound body, ORDER BY, LIMIT
  SelectCore,  // one SELECT ... or VALUES ... of a query body
  TableRef,    // one item of a FROM clause
  Expr,
  WindowDef,   // a window specification (OVER (...) or WINDOW name AS (...))
  ColumnDef,   // a column of CREATE TABLE or ALTER TABLE ADD COLUMN
};

struct Node {
  NodeKind node_kind;
  std::uint32_t begin = 0;  // byte range of the source text
  std::uint32_t end = 0;

  explicit Node(NodeKind k) : node_kind(k) {}

  // Downcast to the node type of a kind (`expr.as<BinaryExpr>()`, `statement.as<InsertStatement>()`);
  // the kind must match.
  template <class T>
  const T& as() const noexcept {
    static_assert(std::is_base_of_v<Node, T>);
    return static_cast<const T&>(*this);
  }
  template <class T>
  T& as() noexcept {
    static_assert(std::is_base_of_v<Node, T>);
    return static_cast<T&>(*this);
  }
};

struct Expr;
struct Select;
struct SelectCore;
struct Statement;
struct TableRef;
struct WindowDef;
struct ColumnDef;

// ------------------------------------------------------------------------------------------------
// Shared clause pieces

enum class SortOrder : std::uint8_t { None, Asc, Desc };
enum class NullsOrder : std::uint8_t { None, First, Last };

// expr [ASC|DESC] [NULLS FIRST|LAST]. A COLLATE is part of `expr` (a CollateExpr).
struct OrderingTerm {
  Expr* expr = nullptr;
  SortOrder order = SortOrder::None;
  NullsOrder nulls = NullsOrder::None;
};

// ON CONFLICT resolution of constraints and the OR resolution of INSERT/UPDATE.
enum class ConflictAction : std::uint8_t { None, Rollback, Abort, Fail, Ignore, Replace };

enum class LimitForm : std::uint8_t {
  Limit,        // LIMIT e
  LimitOffset,  // LIMIT e OFFSET o
  Comma,        // LIMIT o, e  (offset first)
};

struct LimitClause {
  LimitForm form = LimitForm::Limit;
  Expr* limit = nullptr;   // the row count
  Expr* offset = nullptr;  // null for LimitForm::Limit
};

// col = expr, or (c1, c2) = expr.
struct Assignment {
  NodeList<Identifier> columns;  // one entry unless `parenthesized`
  bool parenthesized = false;
  Expr* value = nullptr;
};

// One result column: expr [[AS] alias], *, or table.*.
enum class ResultColumnKind : std::uint8_t { Expr, Star, TableStar };
struct ResultColumn {
  ResultColumnKind kind = ResultColumnKind::Expr;
  Expr* expr = nullptr;
  Identifier table;       // TableStar only
  Identifier alias;       // present() when written; quote Single for a string alias
  bool alias_as = false;  // written with AS
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
};

// ------------------------------------------------------------------------------------------------
// Windows

enum class FrameUnit : std::uint8_t { Rows, Range, Groups };
enum class FrameBoundKind : std::uint8_t {
  UnboundedPreceding,
  Preceding,  // expr PRECEDING
  CurrentRow,
  Following,  // expr FOLLOWING
  UnboundedFollowing,
};
struct FrameBound {
  FrameBoundKind kind = FrameBoundKind::CurrentRow;
  Expr* expr = nullptr;
};
enum class FrameExclude : std::uint8_t { None, NoOthers, CurrentRow, Group, Ties };
struct WindowFrame {
  FrameUnit unit = FrameUnit::Rows;
  bool between = false;  // BETWEEN start AND end; otherwise only `start`
  FrameBound start;
  FrameBound end;
  FrameExclude exclude = FrameExclude::None;
};

// A window: [base] [PARTITION BY ...] [ORDER BY ...] [frame]. As an item of the WINDOW clause it
// also has a `name`.
struct WindowDef : Node {
  WindowDef() : Node(NodeKind::WindowDef) {}
  Identifier name;  // WINDOW name AS (...)
  Identifier base;  // (base PARTITION BY ...)
  NodeList<Expr*> partition_by;
  NodeList<OrderingTerm> order_by;
  WindowFrame* frame = nullptr;
};

// ------------------------------------------------------------------------------------------------
// Expressions

enum class ExprKind : std::uint8_t {
  Literal,
  ColumnRef,
  Placeholder,
  Unary,
  Binary,
  NullTest,   // IS NULL, IS NOT NULL, ISNULL, NOTNULL, NOT NULL
  BoolTest,   // IS [NOT] TRUE|FALSE
  Between,
  In,
  Like,       // LIKE, GLOB, REGEXP, MATCH
  Case,
  Cast,
  Collate,
  Exists,
  Subquery,   // (SELECT ...)
  Paren,      // (expr): kept as a node of its own
  Row,        // (a, b, ...) with two or more items
  Function,
  Raise,
};

struct Expr : Node {
  ExprKind kind;
  explicit Expr(ExprKind k) : Node(NodeKind::Expr), kind(k) {}
};

enum class LiteralKind : std::uint8_t {
  Number,    // raw text as written: 12, 1.5, .5, 1e3, 0x1F
  String,    // unescaped text
  Blob,      // the hex digits between X' and '
  Null,
  True,      // an unquoted TRUE
  False,     // an unquoted FALSE
  CurrentTime,
  CurrentDate,
  CurrentTimestamp,
};

struct LiteralExpr : Expr {
  LiteralExpr() : Expr(ExprKind::Literal) {}
  LiteralKind literal = LiteralKind::Null;
  std::string_view text;  // Number: raw; String: unescaped; Blob: hex digits; else the keyword
};

// [[schema.]table.]column
struct ColumnRefExpr : Expr {
  ColumnRefExpr() : Expr(ExprKind::ColumnRef) {}
  Identifier schema;  // present() when 3 parts
  Identifier table;   // present() when 2 or 3 parts
  Identifier column;
  int part_count() const noexcept { return schema.present() ? 3 : table.present() ? 2 : 1; }
};

// ?, ?NNN, :name, @name, $name, #name
struct PlaceholderExpr : Expr {
  PlaceholderExpr() : Expr(ExprKind::Placeholder) {}
  std::string_view text;  // exactly as written
  SourceSpan span;
};

enum class UnaryOp : std::uint8_t { Negate, Plus, BitNot, Not };
struct UnaryExpr : Expr {
  UnaryExpr() : Expr(ExprKind::Unary) {}
  UnaryOp op = UnaryOp::Not;
  Expr* operand = nullptr;
};

enum class BinaryOp : std::uint8_t {
  Concat,       // ||
  Extract,      // ->
  ExtractText,  // ->>
  Multiply,
  Divide,
  Modulo,
  Add,
  Subtract,
  BitAnd,
  BitOr,
  ShiftLeft,
  ShiftRight,
  Less,
  LessEqual,
  Greater,
  GreaterEqual,
  Equal,     // = or == (see BinaryExpr::alt_spelling)
  NotEqual,  // != or <> (see BinaryExpr::alt_spelling)
  Is,
  IsNot,
  IsDistinctFrom,
  IsNotDistinctFrom,
  And,
  Or,
};

struct BinaryExpr : Expr {
  BinaryExpr() : Expr(ExprKind::Binary) {}
  BinaryOp op = BinaryOp::And;
  // Equal written "==", NotEqual written "<>".
  bool alt_spelling = false;
  Expr* left = nullptr;
  Expr* right = nullptr;
};

enum class NullTestForm : std::uint8_t {
  IsNull,          // x IS NULL
  IsNotNull,       // x IS NOT NULL
  IsNullKeyword,   // x ISNULL
  NotNullKeyword,  // x NOTNULL
  NotNullPostfix,  // x NOT NULL
};
struct NullTestExpr : Expr {
  NullTestExpr() : Expr(ExprKind::NullTest) {}
  NullTestForm form = NullTestForm::IsNull;
  Expr* operand = nullptr;
  // True for the forms that test "is not null".
  bool negated() const noexcept {
    return form == NullTestForm::IsNotNull || form == NullTestForm::NotNullKeyword ||
           form == NullTestForm::NotNullPostfix;
  }
};

// x IS [NOT] TRUE / FALSE (the right side an unquoted TRUE or FALSE).
struct BoolTestExpr : Expr {
  BoolTestExpr() : Expr(ExprKind::BoolTest) {}
  Expr* operand = nullptr;
  bool negated = false;
  bool value = true;
};

struct BetweenExpr : Expr {
  BetweenExpr() : Expr(ExprKind::Between) {}
  bool negated = false;
  Expr* operand = nullptr;
  Expr* low = nullptr;
  Expr* high = nullptr;
};

enum class InForm : std::uint8_t {
  List,           // x IN (a, b) or x IN ()
  Subquery,       // x IN (SELECT ...)
  Table,          // x IN [schema.]table
  TableFunction,  // x IN [schema.]func(args)
};
struct InExpr : Expr {
  InExpr() : Expr(ExprKind::In) {}
  InForm form = InForm::List;
  bool negated = false;
  Expr* operand = nullptr;
  NodeList<Expr*> list;  // List items, or TableFunction arguments
  Select* subquery = nullptr;
  QualifiedName table;   // Table and TableFunction
};

enum class LikeOp : std::uint8_t { Like, Glob, Regexp, Match };
struct LikeExpr : Expr {
  LikeExpr() : Expr(ExprKind::Like) {}
  LikeOp op = LikeOp::Like;
  bool negated = false;
  Expr* left = nullptr;
  Expr* right = nullptr;   // the pattern
  Expr* escape = nullptr;  // ESCAPE e, or null
};

struct CaseWhen {
  Expr* when = nullptr;
  Expr* then = nullptr;
};
struct CaseExpr : Expr {
  CaseExpr() : Expr(ExprKind::Case) {}
  Expr* operand = nullptr;  // CASE x WHEN ...
  NodeList<CaseWhen> whens;
  Expr* else_expr = nullptr;
};

// A type name: words and up to two signed numbers: VARCHAR(10), DECIMAL(10, -2), UNSIGNED BIG INT.
struct TypeName {
  NodeList<Identifier> words;
  NodeList<std::string_view> args;  // raw text of each signed number, sign included
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
};

struct CastExpr : Expr {
  CastExpr() : Expr(ExprKind::Cast) {}
  Expr* operand = nullptr;
  TypeName* type = nullptr;  // never null; holds no words for CAST(x AS)
};

struct CollateExpr : Expr {
  CollateExpr() : Expr(ExprKind::Collate) {}
  Expr* operand = nullptr;
  Identifier collation;
};

struct ExistsExpr : Expr {
  ExistsExpr() : Expr(ExprKind::Exists) {}
  Select* query = nullptr;
};

struct SubqueryExpr : Expr {
  SubqueryExpr() : Expr(ExprKind::Subquery) {}
  Select* query = nullptr;
};

struct ParenExpr : Expr {
  ParenExpr() : Expr(ExprKind::Paren) {}
  Expr* inner = nullptr;
};

struct RowExpr : Expr {
  RowExpr() : Expr(ExprKind::Row) {}
  NodeList<Expr*> items;  // two or more
};

struct FunctionExpr : Expr {
  FunctionExpr() : Expr(ExprKind::Function) {}
  Identifier name;
  bool distinct = false;   // f(DISTINCT x); f(ALL x) is kept as f(x)
  bool star = false;       // f(*)
  NodeList<Expr*> args;
  Expr* filter = nullptr;  // FILTER (WHERE e)
  Identifier over_name;    // OVER name
  WindowDef* over = nullptr;  // OVER (...)
  bool has_over() const noexcept { return over != nullptr || over_name.present(); }
};

enum class RaiseAction : std::uint8_t { Ignore, Rollback, Abort, Fail };
struct RaiseExpr : Expr {
  RaiseExpr() : Expr(ExprKind::Raise) {}
  RaiseAction action = RaiseAction::Ignore;
  Expr* message = nullptr;  // null for IGNORE
};

// ------------------------------------------------------------------------------------------------
// Queries

enum class CteMaterialization : std::uint8_t { Default, Materialized, NotMaterialized };
struct CommonTableExpr {
  Identifier name;
  NodeList<Identifier> columns;
  CteMaterialization materialization = CteMaterialization::Default;
  Select* query = nullptr;
};
struct WithClause {
  bool recursive = false;
  NodeList<CommonTableExpr> ctes;
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
};

enum class TableRefKind : std::uint8_t {
  Table,          // [schema.]name
  TableFunction,  // [schema.]name(args)
  Subquery,       // (SELECT ...)
  Join,           // (a JOIN b ...): a parenthesised FROM list
};
enum class IndexHint : std::uint8_t { None, IndexedBy, NotIndexed };

struct FromClause;

struct TableRef : Node {
  TableRef() : Node(NodeKind::TableRef) {}
  TableRefKind kind = TableRefKind::Table;
  QualifiedName name;        // Table, TableFunction
  NodeList<Expr*> args;      // TableFunction
  Select* subquery = nullptr;
  FromClause* nested = nullptr;  // Join
  Identifier alias;          // present() when written; Single quote for a string alias
  bool alias_as = false;
  IndexHint index_hint = IndexHint::None;
  Identifier index;          // IndexedBy
};

// Join operator flags (a combination as written: NATURAL LEFT OUTER JOIN = Natural|Left|Outer).
enum JoinFlag : std::uint8_t {
  kJoinNatural = 1,
  kJoinLeft = 2,
  kJoinRight = 4,
  kJoinFull = 8,
  kJoinInner = 16,
  kJoinCross = 32,
  kJoinOuter = 64,
};
enum class JoinConstraintKind : std::uint8_t { None, On, Using };

// One item of a FROM list with the operator that joins it to the items before it.
struct FromItem {
  bool comma = false;            // joined by ','
  std::uint8_t join_flags = 0;   // JoinFlag bits; 0 with !comma for the first item or plain JOIN
  TableRef* table = nullptr;
  JoinConstraintKind constraint = JoinConstraintKind::None;
  Expr* on = nullptr;
  NodeList<Identifier> using_columns;
};

// A FROM list: items[0] has no operator; every later item is joined by `,` or a JOIN.
struct FromClause {
  NodeList<FromItem> items;
  // True when some item after the first is joined by a JOIN operator (not a comma).
  bool has_join() const noexcept {
    for (std::size_t i = 1; i < items.size(); ++i)
      if (!items[i].comma) return true;
    return false;
  }
};

enum class SelectCoreKind : std::uint8_t { Select, Values };
enum class Quantifier : std::uint8_t { None, Distinct, All };

struct SelectCore : Node {
  SelectCore() : Node(NodeKind::SelectCore) {}
  SelectCoreKind kind = SelectCoreKind::Select;
  // Select
  Quantifier quantifier = Quantifier::None;
  NodeList<ResultColumn> columns;
  FromClause* from = nullptr;
  Expr* where = nullptr;
  NodeList<Expr*> group_by;
  Expr* having = nullptr;
  NodeList<WindowDef*> windows;  // WINDOW clause
  // Values: one list of expressions per row
  NodeList<NodeList<Expr*>> rows;
};

enum class CompoundOp : std::uint8_t { Union, UnionAll, Intersect, Except };
struct CompoundPart {
  CompoundOp op = CompoundOp::Union;
  SelectCore* core = nullptr;
};

// A query: [WITH ...] core [op core ...] [ORDER BY ...] [LIMIT ...]. Compounds are kept flat and
// left-associative: ((first op1 cores[0]) op2 cores[1]) ...
struct Select : Node {
  Select() : Node(NodeKind::Select) {}
  WithClause* with = nullptr;
  SelectCore* first = nullptr;
  NodeList<CompoundPart> compounds;
  NodeList<OrderingTerm> order_by;
  LimitClause* limit = nullptr;

  bool is_compound() const noexcept { return !compounds.empty(); }
};

// ------------------------------------------------------------------------------------------------
// Statements

enum class StatementKind : std::uint8_t {
  Select,
  Insert,
  Update,
  Delete,
  CreateTable,
  CreateIndex,
  CreateView,
  CreateTrigger,
  CreateVirtualTable,
  AlterTable,
  Drop,
  Begin,
  Commit,
  Rollback,
  Savepoint,
  Release,
  Pragma,
  Attach,
  Detach,
  Vacuum,
  Reindex,
  Analyze,
  Explain,
};

// [begin, end) of a statement is its text from its first token to the end of its last token
// (without the terminating semicolon).
struct Statement : Node {
  StatementKind kind;
  explicit Statement(StatementKind k) : Node(NodeKind::Statement), kind(k) {}
};

struct SelectStatement : Statement {
  SelectStatement() : Statement(StatementKind::Select) {}
  Select* query = nullptr;
};

// [schema.]table [AS alias] [INDEXED BY i | NOT INDEXED] of UPDATE and DELETE.
struct QualifiedTable {
  QualifiedName name;
  Identifier alias;
  IndexHint index_hint = IndexHint::None;
  Identifier index;
};

enum class InsertVerb : std::uint8_t { Insert, Replace };
enum class InsertSourceKind : std::uint8_t {
  Values,         // VALUES (..), (..) with nothing after the rows
  Select,         // any other query (including a VALUES compound)
  DefaultValues,  // DEFAULT VALUES
};

// ON CONFLICT [(target) [WHERE e]] DO NOTHING | DO UPDATE SET ... [WHERE e]
struct UpsertClause {
  NodeList<OrderingTerm> target;  // indexed columns; empty when no target
  Expr* target_where = nullptr;
  bool do_nothing = false;
  NodeList<Assignment> set;
  Expr* where = nullptr;
};

struct InsertStatement : Statement {
  InsertStatement() : Statement(StatementKind::Insert) {}
  WithClause* with = nullptr;
  InsertVerb verb = InsertVerb::Insert;
  ConflictAction or_action = ConflictAction::None;  // INSERT OR x
  QualifiedName table;
  Identifier alias;  // INTO t AS a
  bool has_column_list = false;
  NodeList<Identifier> columns;
  InsertSourceKind source = InsertSourceKind::Values;
  NodeList<NodeList<Expr*>> rows;  // Values
  Select* query = nullptr;          // Select
  NodeList<UpsertClause> upserts;
  bool has_returning = false;
  NodeList<ResultColumn> returning;
};

struct UpdateStatement : Statement {
  UpdateStatement() : Statement(StatementKind::Update) {}
  WithClause* with = nullptr;
  ConflictAction or_action = ConflictAction::None;
  QualifiedTable table;
  NodeList<Assignment> set;
  FromClause* from = nullptr;
  Expr* where = nullptr;
  bool has_returning = false;
  NodeList<ResultColumn> returning;
  NodeList<OrderingTerm> order_by;
  LimitClause* limit = nullptr;
};

struct DeleteStatement : Statement {
  DeleteStatement() : Statement(StatementKind::Delete) {}
  WithClause* with = nullptr;
  QualifiedTable table;
  Expr* where = nullptr;
  bool has_returning = false;
  NodeList<ResultColumn> returning;
  NodeList<OrderingTerm> order_by;
  LimitClause* limit = nullptr;
};

// REFERENCES t [(cols)] [ON DELETE|UPDATE action | MATCH name]... [[NOT] DEFERRABLE [INITIALLY x]]
enum class ForeignKeyAction : std::uint8_t { SetNull, SetDefault, Cascade, Restrict, NoAction };
enum class ForeignKeyEventKind : std::uint8_t { OnDelete, OnUpdate, Match };
struct ForeignKeyEvent {
  ForeignKeyEventKind kind = ForeignKeyEventKind::OnDelete;
  ForeignKeyAction action = ForeignKeyAction::NoAction;  // OnDelete, OnUpdate
  Identifier match_name;                                  // Match
};
enum class Deferrable : std::uint8_t { None, Deferrable, NotDeferrable };
enum class InitiallyMode : std::uint8_t { None, Deferred, Immediate };
struct ForeignKeyClause {
  Identifier table;
  NodeList<Identifier> columns;
  NodeList<ForeignKeyEvent> events;
  Deferrable deferrable = Deferrable::None;
  InitiallyMode initially = InitiallyMode::None;
};

enum class DefaultForm : std::uint8_t {
  Literal,      // a literal, CURRENT_TIME/DATE/TIMESTAMP, TRUE/FALSE
  Signed,       // +n or -n
  Parenthesized,  // (expr)
  Identifier,   // a bare word (DEFAULT abc): stored as a ColumnRefExpr
};

enum class ColumnConstraintKind : std::uint8_t {
  PrimaryKey,     // PRIMARY KEY [ASC|DESC] [conflict]
  Autoincrement,  // the AUTOINCREMENT after PRIMARY KEY, kept as an option of its own
  NotNull,        // NOT NULL [conflict]
  Null,           // NULL [conflict]
  Unique,         // UNIQUE [conflict]
  Check,          // CHECK (expr)
  Default,        // DEFAULT ...
  Collate,        // COLLATE name
  References,     // REFERENCES ...
  Generated,      // [GENERATED ALWAYS] AS (expr) [STORED|VIRTUAL]
  Deferral,       // a lone [NOT] DEFERRABLE [INITIALLY x] with no foreign key before it in the
                  // column: SQLite applies it to the table's latest foreign key. Kept in
                  // `references`, whose deferral fields alone are set.
};
enum class GeneratedStorage : std::uint8_t { None, Stored, Virtual };

struct ColumnConstraint {
  ColumnConstraintKind kind = ColumnConstraintKind::NotNull;
  Identifier name;  // CONSTRAINT name; present() when written
  SortOrder order = SortOrder::None;           // PrimaryKey
  ConflictAction conflict = ConflictAction::None;  // PrimaryKey, NotNull, Null, Unique
  Expr* expr = nullptr;         // Check, Default, Generated
  DefaultForm default_form = DefaultForm::Literal;
  Identifier collation;         // Collate
  ForeignKeyClause* references = nullptr;
  bool generated_always = false;  // GENERATED ALWAYS was written
  GeneratedStorage storage = GeneratedStorage::None;
  std::uint32_t begin = 0;  // byte range, CONSTRAINT name included
  std::uint32_t end = 0;
  std::uint32_t token_count = 0;  // tokens of the option (comments and blanks not counted)
};

struct ColumnDef : Node {
  ColumnDef() : Node(NodeKind::ColumnDef) {}
  Identifier name;
  TypeName* type = nullptr;  // null when no type is written
  NodeList<ColumnConstraint> constraints;
};

enum class TableConstraintKind : std::uint8_t { PrimaryKey, Unique, Check, ForeignKey };
struct TableConstraint {
  TableConstraintKind kind = TableConstraintKind::PrimaryKey;
  Identifier name;
  NodeList<OrderingTerm> columns;  // PrimaryKey, Unique (indexed columns)
  bool autoincrement = false;      // PRIMARY KEY (a AUTOINCREMENT)
  ConflictAction conflict = ConflictAction::None;
  Expr* check = nullptr;
  NodeList<Identifier> fk_columns;  // ForeignKey
  ForeignKeyClause* references = nullptr;
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
};

enum class TempKeyword : std::uint8_t { None, Temp, Temporary };

enum class TableOption : std::uint8_t { WithoutRowid, Strict };

struct CreateTableStatement : Statement {
  CreateTableStatement() : Statement(StatementKind::CreateTable) {}
  TempKeyword temp = TempKeyword::None;
  bool if_not_exists = false;
  QualifiedName name;
  NodeList<ColumnDef*> columns;
  NodeList<TableConstraint> constraints;
  NodeList<TableOption> options;  // in the order written
  Select* as_select = nullptr;    // CREATE TABLE ... AS SELECT
};

struct CreateIndexStatement : Statement {
  CreateIndexStatement() : Statement(StatementKind::CreateIndex) {}
  bool unique = false;
  bool if_not_exists = false;
  QualifiedName name;
  Identifier table;
  NodeList<OrderingTerm> columns;
  Expr* where = nullptr;
};

struct CreateViewStatement : Statement {
  CreateViewStatement() : Statement(StatementKind::CreateView) {}
  TempKeyword temp = TempKeyword::None;
  bool if_not_exists = false;
  QualifiedName name;
  NodeList<Identifier> columns;
  Select* query = nullptr;
};

enum class TriggerTime : std::uint8_t { None, Before, After, InsteadOf };
enum class TriggerEvent : std::uint8_t { Delete, Insert, Update };
struct CreateTriggerStatement : Statement {
  CreateTriggerStatement() : Statement(StatementKind::CreateTrigger) {}
  TempKeyword temp = TempKeyword::None;
  bool if_not_exists = false;
  QualifiedName name;
  TriggerTime time = TriggerTime::None;
  TriggerEvent event = TriggerEvent::Insert;
  NodeList<Identifier> update_of;  // UPDATE OF a, b
  QualifiedName table;
  bool for_each_row = false;
  Expr* when = nullptr;
  NodeList<Statement*> body;  // INSERT, UPDATE, DELETE or SELECT statements
};

struct CreateVirtualTableStatement : Statement {
  CreateVirtualTableStatement() : Statement(StatementKind::CreateVirtualTable) {}
  bool if_not_exists = false;
  QualifiedName name;
  Identifier module;
  bool has_args = false;                // USING m(...) rather than USING m
  NodeList<std::string_view> args;      // raw text of each argument, trimmed
};

enum class AlterAction : std::uint8_t { RenameTable, RenameColumn, AddColumn, DropColumn };
struct AlterTableStatement : Statement {
  AlterTableStatement() : Statement(StatementKind::AlterTable) {}
  QualifiedName table;
  AlterAction action = AlterAction::RenameTable;
  bool column_keyword = false;  // COLUMN was written
  Identifier column;            // RenameColumn (old name), DropColumn
  Identifier new_name;          // RenameTable, RenameColumn
  ColumnDef* column_def = nullptr;  // AddColumn
};

enum class DropKind : std::uint8_t { Table, Index, View, Trigger };
struct DropStatement : Statement {
  DropStatement() : Statement(StatementKind::Drop) {}
  DropKind object = DropKind::Table;
  bool if_exists = false;
  QualifiedName name;
};

enum class TransactionMode : std::uint8_t { None, Deferred, Immediate, Exclusive };
struct BeginStatement : Statement {
  BeginStatement() : Statement(StatementKind::Begin) {}
  TransactionMode mode = TransactionMode::None;
  bool transaction_keyword = false;
  Identifier name;  // BEGIN TRANSACTION name
};

struct CommitStatement : Statement {
  CommitStatement() : Statement(StatementKind::Commit) {}
  bool end_keyword = false;  // written END
  bool transaction_keyword = false;
  Identifier name;
};

struct RollbackStatement : Statement {
  RollbackStatement() : Statement(StatementKind::Rollback) {}
  bool transaction_keyword = false;
  Identifier name;                 // ROLLBACK TRANSACTION name
  bool to = false;                 // ROLLBACK ... TO [SAVEPOINT] savepoint
  bool savepoint_keyword = false;
  Identifier savepoint;
};

struct SavepointStatement : Statement {
  SavepointStatement() : Statement(StatementKind::Savepoint) {}
  Identifier name;
};

struct ReleaseStatement : Statement {
  ReleaseStatement() : Statement(StatementKind::Release) {}
  bool savepoint_keyword = false;
  Identifier name;
};

enum class PragmaForm : std::uint8_t { Query, Assign, Call };  // PRAGMA x | x = v | x(v)
struct PragmaStatement : Statement {
  PragmaStatement() : Statement(StatementKind::Pragma) {}
  QualifiedName name;
  PragmaForm form = PragmaForm::Query;
  // The value as written: a name, keyword, string (quote Single) or signed number. A sign is part
  // of `value.text` for numbers.
  Identifier value;
};

struct AttachStatement : Statement {
  AttachStatement() : Statement(StatementKind::Attach) {}
  bool database_keyword = false;
  Expr* file = nullptr;
  Expr* schema = nullptr;
  Expr* key = nullptr;  // KEY e
};

struct DetachStatement : Statement {
  DetachStatement() : Statement(StatementKind::Detach) {}
  bool database_keyword = false;
  Expr* schema = nullptr;
};

struct VacuumStatement : Statement {
  VacuumStatement() : Statement(StatementKind::Vacuum) {}
  Identifier schema;
  Expr* into = nullptr;
};

// REINDEX / ANALYZE [[schema.]name]
struct ReindexStatement : Statement {
  ReindexStatement() : Statement(StatementKind::Reindex) {}
  bool has_name = false;
  QualifiedName name;
};
struct AnalyzeStatement : Statement {
  AnalyzeStatement() : Statement(StatementKind::Analyze) {}
  bool has_name = false;
  QualifiedName name;
};

struct ExplainStatement : Statement {
  ExplainStatement() : Statement(StatementKind::Explain) {}
  bool query_plan = false;
  Statement* statement = nullptr;
};

// ------------------------------------------------------------------------------------------------
// The statements of one text with the arena that owns them. Move-only.
class StatementList {
 public:
  StatementList() = default;
  StatementList(std::unique_ptr<SqlArena> arena, std::vector<Statement*> statements)
      : arena_(std::move(arena)), statements_(std::move(statements)) {}
  StatementList(StatementList&&) noexcept = default;
  StatementList& operator=(StatementList&&) noexcept = default;

  std::size_t size() const noexcept { return statements_.size(); }
  bool empty() const noexcept { return statements_.empty(); }
  const Statement& operator[](std::size_t i) const noexcept { return *statements_[i]; }
  auto begin() const noexcept { return statements_.begin(); }  // iterates `Statement*`
  auto end() const noexcept { return statements_.end(); }
  // Drops every statement and frees the arena.
  void clear() noexcept {
    statements_.clear();
    arena_.reset();
  }

 private:
  std::unique_ptr<SqlArena> arena_;
  std::vector<Statement*> statements_;
};

// The byte range of a statement in the text it was parsed from.
inline std::string_view statement_text(std::string_view source, const Statement& statement) {
  return source.substr(statement.begin, statement.end - statement.begin);
}

}  // namespace velkoro::platform::sql
