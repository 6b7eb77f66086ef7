/*
 * Turns SQL text into arena-allocated statement and expression trees that follow SQLite's grammar,
 * and reports the first problem found as a ParseError. `parse` and `parse_expression` tokenize the
 * text, copy it into a new SqlArena, drop the whitespace tokens and hand the rest to a Parser. The
 * Parser's recursive-descent methods walk the statement grammar, and a precedence climber over two
 * explicit stacks handles operators. Every node and string view points into that arena, so the
 * arena is moved into the returned StatementList or ParsedExpr and must outlive every use of the
 * tree. Any error inside the Parser is thrown as ParseFailure and caught in parse_tokens or
 * parse_expression, so no partial tree is returned.
 */
#include "platform/sql/sql_parser.h"

#include <cstring>
#include <new>
#include <utility>

#include "common/ascii.h"

namespace velkoro::platform::sql {

// Builds a positioned error from `token`, taking its start offset, line and column as the
// tokenizer recorded them; used both for syntax errors and for the recursion limit.
ParseError ParseError::at(ParseErrorKind kind, std::string message, const Token& token) {
  ParseError e;
  e.kind = kind;
  e.message = std::move(message);
  e.offset = token.begin;
  e.line = token.line;
  e.column = token.column;
  return e;
}

// Carries a tokenizer failure over with kind Tokenize and the tokenizer's own message and
// position, so callers of `parse` handle one error type for both stages.
ParseError ParseError::from_tokenize(TokenizeError error) {
  ParseError e;
  e.kind = ParseErrorKind::Tokenize;
  e.message = std::move(error.message);
  e.offset = error.offset;
  e.line = error.line;
  e.column = error.column;
  return e;
}

std::string ParseError::describe() const {
  std::string out = message;
  if (line != 0) {
    out += " at line ";
    out += std::to_string(line);
    out += ", column ";
    out += std::to_string(column);
  }
  return out;
}

namespace {

// Thrown inside the parser only; `parse_tokens` turns it into a ParseError.
struct ParseFailure {
  // The error that parse_tokens or parse_expression returns once the throw has unwound the parser.
  ParseError error;
};

// Binding powers of the operators, loosest first.
enum : std::uint8_t {
  // A higher value binds tighter, because reduce_while reduces stacked operators whose power is at
  // least the incoming one: in a AND b OR c, the AND (2) is reduced when the OR (1) arrives,
  // giving (a AND b) OR c.
  kBpOr = 1,
  kBpAnd = 2,
  // NOT as a prefix sits just above AND, so NOT a = b parses as NOT (a = b): when = (4) arrives,
  // the stacked NOT (3) is not reduced, and it is folded only after a = b is complete.
  kBpNot = 3,
  kBpEquality = 4,  // = == != <> IS IN LIKE GLOB MATCH REGEXP BETWEEN ISNULL NOTNULL NOT NULL
  kBpCompare = 5,   // < <= > >=
  // ESCAPE is compared only against min_bp; instead of reducing by power it reduces until it
  // reaches the nearest open LIKE, and its own entry then holds this power so looser operators
  // reduce it.
  kBpEscape = 6,
  kBpBit = 7,       // & | << >>
  kBpAdd = 8,
  kBpMul = 9,
  kBpConcat = 10,   // || -> ->>
  kBpCollate = 11,
  // Prefix -, + and ~ bind tighter than every binary operator and than COLLATE, so -a * b groups
  // as (-a) * b and -a COLLATE x as (-a) COLLATE x.
  kBpUnary = 12,    // - + ~
};

// The words that can begin a join operator; is_nm_token and is_idj_token also accept them as
// names, and parse_from uses this test to decide that a typed join starts.
bool is_join_keyword(Keyword k) {
  switch (k) {
    case Keyword::Natural: case Keyword::Left: case Keyword::Right: case Keyword::Full:
    case Keyword::Outer: case Keyword::Inner: case Keyword::Cross:
      return true;
    default:
      return false;
  }
}

// SQLite's "ID": a quoted identifier, a word that is no keyword, or a keyword that falls back.
bool is_id_class(const Token& t) {
  if (t.kind == TokenKind::QuotedIdentifier) return true;
  return t.kind == TokenKind::Word && (t.keyword == Keyword::None || keyword_falls_back_to_name(t.keyword));
}

// `id`: ID or INDEXED.
bool is_id_token(const Token& t) {
  // Adds INDEXED to the ID class; is_nm_token and is_idj_token build on this check, so both of
  // them accept INDEXED as well.
  return is_id_class(t) || (t.kind == TokenKind::Word && t.keyword == Keyword::Indexed);
}

// `ids`: ID or a string.
bool is_ids_token(const Token& t) { return is_id_class(t) || t.kind == TokenKind::String; }

// `nm`: id, a string, or a join keyword.
bool is_nm_token(const Token& t) {
  // The widest name class, used for schema, table, column-list, constraint and savepoint names, so
  // a string or a join keyword can name a table here.
  return is_id_token(t) || t.kind == TokenKind::String ||
         (t.kind == TokenKind::Word && is_join_keyword(t.keyword));
}

// `idj`: id or a join keyword (names of columns and functions in expressions).
bool is_idj_token(const Token& t) {
  return is_id_token(t) || (t.kind == TokenKind::Word && is_join_keyword(t.keyword));
}

// One entry of the operator stack in parse_binary; which fields matter depends on kind, and
// reduce_top turns the entry into a node.
struct OpEntry {
  // When reduced, Binary and Like pop two values, Prefix and Between replace the top value, and
  // Escape pops one value and stores it in the Like entry beneath it.
  enum Kind : std::uint8_t { Binary, Prefix, Between, Like, Escape };
  Kind kind;
  // Binding power compared by reduce_while; always one of the kBp constants.
  std::uint8_t bp;
  bool flag = false;  // Binary: alt spelling; Like/Between: negated
  std::uint8_t op = 0;  // BinaryOp, UnaryOp or LikeOp
  std::uint32_t begin = 0;  // Prefix: offset of the operator
  Expr* x = nullptr;        // Between operand
  Expr* lo = nullptr;       // Between low bound
  Expr* escape = nullptr;   // Like escape
};

// Holds the significant tokens of one input and a cursor over them; each parse method consumes
// tokens from pos_ and leaves pos_ just after what it parsed. Nodes come from the shared arena and
// get their begin and end source offsets through make and finish. depth_ counts the nested
// expressions, queries, CASEs, nested FROM lists and prefix operators that are open at once,
// against limit_.
class Parser {
 public:
  // `tokens` must already be free of whitespace. eof_ is the sentinel that peek returns past the
  // end; it sits at the end of the source, carries the last token's end position for error
  // messages, and has kind Whitespace, which no significant token has.
  Parser(std::string_view source, SqlArena& arena, std::vector<Token> tokens, int limit)
      : src_(source), arena_(arena), toks_(std::move(tokens)), limit_(limit) {
    eof_.kind = TokenKind::Whitespace;
    eof_.begin = eof_.end = static_cast<std::uint32_t>(src_.size());
    if (!toks_.empty()) {
      eof_.line = toks_.back().end_line;
      eof_.column = toks_.back().end_column;
    }
    // Runs before any parsing, so that WINDOW, OVER and FILTER are decided once from their
    // neighbouring tokens and the grammar methods can treat them as ordinary keywords.
    retokenize_window_keywords();
  }

  // Reads statements separated by semicolons. Empty statements and trailing semicolons are
  // skipped, so an empty or all-semicolon input yields an empty vector; after each statement,
  // anything but a semicolon or end of input is a syntax error.
  std::vector<Statement*> parse_all() {
    std::vector<Statement*> out;
    for (;;) {
      while (at(TokenKind::Semicolon)) ++pos_;
      if (at_eof()) break;
      out.push_back(parse_statement());
      if (!at_eof()) expect(TokenKind::Semicolon);
    }
    return out;
  }

  // The whole input must be exactly one expression, so any token left after it, including a
  // semicolon, is a syntax error at that token.
  Expr* parse_single_expression() {
    Expr* e = parse_expr();
    if (!at_eof()) syntax_error();
    return e;
  }

 private:
  // ---------------------------------------------------------------------------------------------
  // Tokens

  const Token& peek(std::size_t ahead = 0) const {
    // Lookahead beyond the last token yields eof_ instead of reading past the vector.
    std::size_t i = pos_ + ahead;
    return i < toks_.size() ? toks_[i] : eof_;
  }
  bool at_eof() const { return pos_ >= toks_.size(); }
  bool at(TokenKind k, std::size_t ahead = 0) const {
    const Token& t = peek(ahead);
    // The index check makes any lookahead beyond the end fail, whatever kind eof_ has.
    return t.kind == k && (pos_ + ahead) < toks_.size();
  }
  bool at_kw(Keyword k, std::size_t ahead = 0) const {
    const Token& t = peek(ahead);
    // No index check is needed: eof_ is not a Word, so lookahead past the end never matches a
    // keyword.
    return t.kind == TokenKind::Word && t.keyword == k;
  }
  bool accept(TokenKind k) {
    if (!at(k)) return false;
    ++pos_;
    return true;
  }
  bool accept_kw(Keyword k) {
    if (!at_kw(k)) return false;
    ++pos_;
    return true;
  }
  void expect(TokenKind k) {
    if (!accept(k)) syntax_error();
  }
  void expect_kw(Keyword k) {
    if (!accept_kw(k)) syntax_error();
  }
  // Consumes and returns the current token; at end of input it reports "incomplete input" rather
  // than reading past the vector.
  const Token& next() {
    if (at_eof()) syntax_error();
    return toks_[pos_++];
  }
  // End offset of the last consumed token, which finish uses as a node's end; 0 when nothing has
  // been consumed yet.
  std::uint32_t prev_end() const { return pos_ == 0 ? 0 : toks_[pos_ - 1].end; }
  std::uint32_t cur_begin() const { return peek().begin; }
  std::string_view text_of(const Token& t) const { return src_.substr(t.begin, t.end - t.begin); }

  [[noreturn]] void syntax_error() const {
    const Token& t = peek();
    // At end of input the message is "incomplete input"; otherwise it quotes the current token's
    // source text, so a stray FROM reports near "FROM": syntax error.
    fail_at(t, at_eof() ? std::string("incomplete input") : "near \"" + std::string(text_of(t)) + "\": syntax error");
  }
  [[noreturn]] void fail_at(const Token& t, std::string message) const {
    // Every parse error leaves the parser through this throw; [[noreturn]] lets callers such as
    // parse_resolve_type end a switch on an error call without a return.
    throw ParseFailure{ParseError::at(ParseErrorKind::Syntax, std::move(message), t)};
  }

  // WINDOW, OVER and FILTER are keywords only where their clause can start; elsewhere they are
  // plain names, as in SQLite.
  void retokenize_window_keywords() {
    // Tokens that may follow OVER as a window name, or follow WINDOW as the name being defined;
    // WINDOW and OVER themselves count, so a window may be named by either word.
    auto name_like = [](const Token& t) {
      if (t.kind == TokenKind::QuotedIdentifier || t.kind == TokenKind::String) return true;
      if (t.kind != TokenKind::Word) return false;
      return t.keyword == Keyword::None || keyword_falls_back_to_name(t.keyword) ||
             is_join_keyword(t.keyword) || t.keyword == Keyword::Window || t.keyword == Keyword::Over;
    };
    for (std::size_t i = 0; i < toks_.size(); ++i) {
      Token& t = toks_[i];
      if (t.kind != TokenKind::Word) continue;
      const Token* prev = i > 0 ? &toks_[i - 1] : nullptr;
      const Token* n1 = i + 1 < toks_.size() ? &toks_[i + 1] : nullptr;
      const Token* n2 = i + 2 < toks_.size() ? &toks_[i + 2] : nullptr;
      bool prev_rp = prev != nullptr && prev->kind == TokenKind::RightParen;
      if (t.keyword == Keyword::Window) {
        // WINDOW stays a keyword only in the shape WINDOW name AS, as in SELECT ... WINDOW w AS
        // (...); anywhere else, such as a column called window, it becomes a plain word.
        if (!(n1 && name_like(*n1) && n2 && n2->kind == TokenKind::Word && n2->keyword == Keyword::As))
          t.keyword = Keyword::None;
      } else if (t.keyword == Keyword::Over) {
        // OVER stays a keyword only after a closing parenthesis (the end of a call's arguments or
        // of a FILTER clause) and before either ( or a window name, as in count(*) OVER w.
        if (!(prev_rp && n1 && (n1->kind == TokenKind::LeftParen || name_like(*n1)))) t.keyword = Keyword::None;
      } else if (t.keyword == Keyword::Filter) {
        // FILTER stays a keyword only with ) before it and ( after it, as in count(*) FILTER
        // (WHERE x).
        if (!(prev_rp && n1 && n1->kind == TokenKind::LeftParen)) t.keyword = Keyword::None;
      }
    }
  }

  // ---------------------------------------------------------------------------------------------
  // Nesting

  void charge() {
    // Raises RecursionLimit once more than limit_ levels are open at once, so deeply nested input
    // fails with an error rather than deep recursion; a limit of 0 rejects the first expression.
    if (++depth_ > limit_)
      throw ParseFailure{ParseError::at(ParseErrorKind::RecursionLimit, "recursion limit exceeded", peek())};
  }
  // Must pair with each charge; prefix operators charge in parse_binary and are released when
  // reduce_top folds them, not by a Nest guard.
  void release() { --depth_; }
  // Scoped guard that charges on construction and releases on destruction, so the depth is
  // restored both on return and while a ParseFailure unwinds.
  struct Nest {
    Parser& p;
    explicit Nest(Parser& parser) : p(parser) { p.charge(); }
    ~Nest() { p.release(); }
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;
  };

  // ---------------------------------------------------------------------------------------------
  // Building blocks

  template <class T>
  T* make(std::uint32_t begin) {
    // Every node comes from the arena and is never freed on its own; make sets only begin, and
    // callers set end later through finish or directly.
    T* node = arena_.make<T>();
    node->begin = begin;
    return node;
  }
  template <class T>
  T* finish(T* node) {
    // Ends the node at the last consumed token, so it must be called only after the node's final
    // token has been consumed.
    node->end = prev_end();
    return node;
  }

  template <class T>
  NodeList<T> to_list(const std::vector<T>& items) {
    NodeList<T> list;
    if (items.empty()) return list;
    list.items = static_cast<T*>(arena_.allocate(sizeof(T) * items.size(), alignof(T)));
    // Placement new copy-constructs each element into the raw arena block.
    for (std::size_t i = 0; i < items.size(); ++i) new (&list.items[i]) T(items[i]);
    list.count = static_cast<std::uint32_t>(items.size());
    return list;
  }
  template <class T>
  NodeList<T> one(const T& item) {
    NodeList<T> list;
    list.items = static_cast<T*>(arena_.allocate(sizeof(T), alignof(T)));
    new (list.items) T(item);
    list.count = 1;
    return list;
  }

  // Unescaped text of a quoted token; the quote style is the token's.
  std::string_view unquote(const Token& t) {
    // Word tokens are returned as written; quoted tokens lose their first and last character.
    std::string_view raw = text_of(t);
    if (t.kind == TokenKind::Word) return raw;
    std::string_view inner = raw.substr(1, raw.size() - 2);
    // Without doubled quotes the result is a view into the source; only a token marked
    // needs_unescape is copied into the arena.
    if (!t.needs_unescape) return inner;
    char q = raw[0];
    char* out = static_cast<char*>(arena_.allocate(inner.size(), 1));
    std::size_t n = 0;
    for (std::size_t i = 0; i < inner.size(); ++i) {
      out[n++] = inner[i];
      // A doubled quote character collapses to one: with quote ' the inner text it''s becomes
      // it's. The output is never longer than the input, so inner.size() bytes always suffice.
      if (inner[i] == q && i + 1 < inner.size() && inner[i + 1] == q) ++i;
    }
    return {out, n};
  }

  Identifier ident_of(const Token& t) {
    Identifier id;
    id.text = unquote(t);
    // A bare word gets QuoteStyle::None even though unquote returned it unchanged; other tokens
    // keep the quote style the tokenizer recorded.
    id.quote = t.kind == TokenKind::Word ? QuoteStyle::None : t.quote;
    id.begin = t.begin;
    id.end = t.end;
    return id;
  }

  Identifier parse_nm() {
    // Each of these checks the class before consuming, so a wrong token is reported as a syntax
    // error at itself and is left unconsumed.
    if (!is_nm_token(peek())) syntax_error();
    return ident_of(next());
  }
  Identifier parse_ids() {
    if (!is_ids_token(peek())) syntax_error();
    return ident_of(next());
  }
  Identifier parse_id() {
    if (!is_id_token(peek())) syntax_error();
    return ident_of(next());
  }

  // nm [. nm]
  QualifiedName parse_fullname() {
    QualifiedName q;
    Identifier first = parse_nm();
    if (accept(TokenKind::Dot)) {
      q.schema = first;
      q.name = parse_nm();
    } else {
      q.name = first;
    }
    return q;
  }

  NodeList<Identifier> parse_paren_names() {
    // At least one name is required between the parentheses, so an empty () is a syntax error.
    expect(TokenKind::LeftParen);
    std::vector<Identifier> names;
    do {
      names.push_back(parse_nm());
    } while (accept(TokenKind::Comma));
    expect(TokenKind::RightParen);
    return to_list(names);
  }

  ConflictAction parse_resolve_type() {
    // Any current token other than the five action words is a syntax error at that token.
    switch (peek().keyword) {
      case Keyword::Rollback: ++pos_; return ConflictAction::Rollback;
      case Keyword::Abort: ++pos_; return ConflictAction::Abort;
      case Keyword::Fail: ++pos_; return ConflictAction::Fail;
      case Keyword::Ignore: ++pos_; return ConflictAction::Ignore;
      case Keyword::Replace: ++pos_; return ConflictAction::Replace;
      default: syntax_error();
    }
  }
  // [ON CONFLICT resolve]
  ConflictAction parse_onconf() {
    // Both words are checked before either is consumed, so a lone ON is left in place for the
    // caller.
    if (at_kw(Keyword::On) && at_kw(Keyword::Conflict, 1)) {
      pos_ += 2;
      return parse_resolve_type();
    }
    return ConflictAction::None;
  }
  // [OR resolve]
  ConflictAction parse_orconf() {
    // Used after INSERT and UPDATE, as in INSERT OR REPLACE; without OR the result is
    // ConflictAction::None.
    if (accept_kw(Keyword::Or)) return parse_resolve_type();
    return ConflictAction::None;
  }

  // ---------------------------------------------------------------------------------------------
  // Expressions

  Expr* parse_expr() {
    // Each expression costs one nesting level, so nested or parenthesised expressions count
    // against the recursion limit; min_bp 0 accepts every operator.
    Nest nest(*this);
    return parse_binary(0);
  }

  // One or more comma-separated expressions; callers that allow an empty list check for ) before
  // calling.
  NodeList<Expr*> parse_expr_list() {  // nexprlist
    std::vector<Expr*> items;
    do {
      items.push_back(parse_expr());
    } while (accept(TokenKind::Comma));
    return to_list(items);
  }

  // Pops the top operator and folds it with the values it needs, leaving the new node as the top
  // of vals_.
  void reduce_top() {
    OpEntry e = ops_.back();
    ops_.pop_back();
    switch (e.kind) {
      case OpEntry::Prefix: {
        Expr* operand = vals_.back();
        auto* u = make<UnaryExpr>(e.begin);
        u->op = static_cast<UnaryOp>(e.op);
        u->operand = operand;
        // A prefix node spans from the operator to the end of its operand, so -x starts at the
        // minus sign.
        u->end = operand->end;
        vals_.back() = u;
        // Balances the charge made when the prefix operator was pushed.
        release();
        return;
      }
      case OpEntry::Binary: {
        Expr* right = vals_.back();
        vals_.pop_back();
        Expr* left = vals_.back();
        auto op = static_cast<BinaryOp>(e.op);
        Expr* result;
        // IS or IS NOT directly followed by a NULL, TRUE or FALSE literal becomes a dedicated test
        // node instead of a BinaryExpr: x IS NULL gives NullTestExpr IsNull, and x IS NOT TRUE
        // gives a negated BoolTestExpr with value true. Only a bare literal qualifies; in x IS
        // (NULL) the right side is a ParenExpr, so the node stays binary.
        if ((op == BinaryOp::Is || op == BinaryOp::IsNot) && right->kind == ExprKind::Literal &&
            (right->as<LiteralExpr>().literal == LiteralKind::Null ||
             right->as<LiteralExpr>().literal == LiteralKind::True ||
             right->as<LiteralExpr>().literal == LiteralKind::False)) {
          LiteralKind lk = right->as<LiteralExpr>().literal;
          if (lk == LiteralKind::Null) {
            auto* n = make<NullTestExpr>(left->begin);
            n->form = op == BinaryOp::Is ? NullTestForm::IsNull : NullTestForm::IsNotNull;
            n->operand = left;
            result = n;
          } else {
            auto* b = make<BoolTestExpr>(left->begin);
            b->negated = op == BinaryOp::IsNot;
            b->value = lk == LiteralKind::True;
            b->operand = left;
            result = b;
          }
        } else {
          auto* b = make<BinaryExpr>(left->begin);
          b->op = op;
          // Keeps the spelling == or <> while the operator itself is Equal or NotEqual.
          b->alt_spelling = e.flag;
          b->left = left;
          b->right = right;
          result = b;
        }
        // The node spans from the left operand's begin to the right operand's end.
        result->end = right->end;
        vals_.back() = result;
        return;
      }
      case OpEntry::Between: {
        // The operand and low bound were stored in the entry when BETWEEN ... AND was read; only
        // the high bound is on the value stack.
        Expr* high = vals_.back();
        auto* b = make<BetweenExpr>(e.x->begin);
        b->negated = e.flag;
        b->operand = e.x;
        b->low = e.lo;
        b->high = high;
        b->end = high->end;
        vals_.back() = b;
        return;
      }
      case OpEntry::Like: {
        Expr* right = vals_.back();
        vals_.pop_back();
        Expr* left = vals_.back();
        auto* l = make<LikeExpr>(left->begin);
        l->op = static_cast<LikeOp>(e.op);
        l->negated = e.flag;
        l->left = left;
        l->right = right;
        l->escape = e.escape;
        // With an ESCAPE clause the node extends to the end of the escape expression.
        l->end = e.escape != nullptr ? e.escape->end : right->end;
        vals_.back() = l;
        return;
      }
      case OpEntry::Escape: {
        Expr* esc = vals_.back();
        vals_.pop_back();
        // Before pushing Escape, parse_binary reduced everything above the nearest LIKE without an
        // escape, so once the escape operand is popped that LIKE entry is the top of the stack.
        ops_.back().escape = esc;  // the LIKE entry below
        return;
      }
    }
  }

  // Reduces from the top while the stacked operator binds at least as tightly as bp, and never
  // below base, so an inner parse_binary call never touches entries that belong to its caller.
  void reduce_while(std::size_t base, std::uint8_t bp) {
    while (ops_.size() > base && ops_.back().bp >= bp) reduce_top();
  }

  // Precedence climbing over explicit stacks: operators of one binding power or tighter are
  // reduced as soon as an operator of that power follows, which makes every binary operator
  // left-associative without recursion.
  Expr* parse_binary(std::uint8_t min_bp) {
    // obase and vbase mark where this call's entries start on the shared stacks; nested calls,
    // through parse_primary or BETWEEN's low bound, work above them and remove all they add.
    const std::size_t obase = ops_.size();
    const std::size_t vbase = vals_.size();
    for (;;) {
      // Operand position: prefix operators, then a primary expression.
      for (;;) {
        const Token& t = peek();
        // Prefix operators get kBpUnary, except NOT, which gets kBpNot; each one charges a nesting
        // level, so - - - x costs one level per sign.
        OpEntry e{OpEntry::Prefix, kBpUnary};
        e.begin = t.begin;
        if (t.kind == TokenKind::Minus) e.op = static_cast<std::uint8_t>(UnaryOp::Negate);
        else if (t.kind == TokenKind::Plus) e.op = static_cast<std::uint8_t>(UnaryOp::Plus);
        else if (t.kind == TokenKind::Tilde) e.op = static_cast<std::uint8_t>(UnaryOp::BitNot);
        else if (at_kw(Keyword::Not)) {
          e.op = static_cast<std::uint8_t>(UnaryOp::Not);
          e.bp = kBpNot;
        } else {
          break;
        }
        ++pos_;
        charge();
        ops_.push_back(e);
      }
      // Exactly one primary follows any run of prefix operators; parse_primary reports a syntax
      // error if no operand can start here.
      vals_.push_back(parse_primary());

      // Operator position.
      bool need_operand = false;
      // Postfix operators (COLLATE, ISNULL, NOTNULL, NOT NULL, IN) leave an operand on top and
      // keep this loop going; a binary operator, LIKE, BETWEEN or ESCAPE needs a new operand and
      // returns to the outer loop.
      while (!need_operand) {
        const Token& t = peek();
        // End of input ends the expression without an error; the caller decides whether more input
        // was required.
        if (at_eof()) break;
        OpEntry e{OpEntry::Binary, 0};
        bool postfix_collate = false, postfix_null = false, postfix_in = false, between = false;
        bool escape = false;
        NullTestForm null_form = NullTestForm::IsNullKeyword;
        // Multi-word operators set this to the number of tokens to skip once accepted: 2 for IS
        // NOT or NOT IN, 4 for IS NOT DISTINCT FROM.
        std::size_t width = 1;  // tokens of the operator
        // Fills the entry for a plain binary operator; alt marks an alternate spelling that
        // reduce_top stores in alt_spelling.
        auto bin = [&](BinaryOp op, std::uint8_t bp, bool alt = false) {
          e.op = static_cast<std::uint8_t>(op);
          e.bp = bp;
          e.flag = alt;
        };
        switch (t.kind) {
          case TokenKind::Concat: bin(BinaryOp::Concat, kBpConcat); break;
          case TokenKind::Arrow: bin(BinaryOp::Extract, kBpConcat); break;
          case TokenKind::DoubleArrow: bin(BinaryOp::ExtractText, kBpConcat); break;
          case TokenKind::Star: bin(BinaryOp::Multiply, kBpMul); break;
          case TokenKind::Slash: bin(BinaryOp::Divide, kBpMul); break;
          case TokenKind::Percent: bin(BinaryOp::Modulo, kBpMul); break;
          case TokenKind::Plus: bin(BinaryOp::Add, kBpAdd); break;
          case TokenKind::Minus: bin(BinaryOp::Subtract, kBpAdd); break;
          case TokenKind::Ampersand: bin(BinaryOp::BitAnd, kBpBit); break;
          case TokenKind::Pipe: bin(BinaryOp::BitOr, kBpBit); break;
          case TokenKind::ShiftLeft: bin(BinaryOp::ShiftLeft, kBpBit); break;
          case TokenKind::ShiftRight: bin(BinaryOp::ShiftRight, kBpBit); break;
          case TokenKind::Less: bin(BinaryOp::Less, kBpCompare); break;
          case TokenKind::LessEqual: bin(BinaryOp::LessEqual, kBpCompare); break;
          case TokenKind::Greater: bin(BinaryOp::Greater, kBpCompare); break;
          case TokenKind::GreaterEqual: bin(BinaryOp::GreaterEqual, kBpCompare); break;
          case TokenKind::Equal: bin(BinaryOp::Equal, kBpEquality); break;
          case TokenKind::EqualEqual: bin(BinaryOp::Equal, kBpEquality, true); break;
          case TokenKind::NotEqual: bin(BinaryOp::NotEqual, kBpEquality); break;
          case TokenKind::LessGreater: bin(BinaryOp::NotEqual, kBpEquality, true); break;
          case TokenKind::Word:
            switch (t.keyword) {
              case Keyword::And: bin(BinaryOp::And, kBpAnd); break;
              case Keyword::Or: bin(BinaryOp::Or, kBpOr); break;
              case Keyword::Is:
                if (at_kw(Keyword::Not, 1)) {
                  if (at_kw(Keyword::Distinct, 2)) {
                    // IS NOT DISTINCT must be followed by FROM; the cursor is first moved past
                    // DISTINCT so that the error names the token after it.
                    if (!at_kw(Keyword::From, 3)) {
                      pos_ += 3;
                      syntax_error();
                    }
                    bin(BinaryOp::IsNotDistinctFrom, kBpEquality);
                    width = 4;
                  } else {
                    bin(BinaryOp::IsNot, kBpEquality);
                    width = 2;
                  }
                } else if (at_kw(Keyword::Distinct, 1)) {
                  // Likewise, IS DISTINCT without FROM is reported at the token after DISTINCT.
                  if (!at_kw(Keyword::From, 2)) {
                    pos_ += 2;
                    syntax_error();
                  }
                  bin(BinaryOp::IsDistinctFrom, kBpEquality);
                  width = 3;
                } else {
                  // A plain IS; reduce_top later turns IS NULL, IS TRUE and IS FALSE into test
                  // nodes.
                  bin(BinaryOp::Is, kBpEquality);
                }
                break;
              case Keyword::Like: case Keyword::Glob: case Keyword::Regexp: case Keyword::Match:
                // LIKE, GLOB, REGEXP and MATCH take a right operand like a binary operator, but
                // reduce into a LikeExpr and may collect an ESCAPE clause.
                e.kind = OpEntry::Like;
                e.bp = kBpEquality;
                e.op = static_cast<std::uint8_t>(like_op(t.keyword));
                break;
              case Keyword::Escape:
                // Handled after the switch, since ESCAPE attaches to an open LIKE rather than
                // working by precedence.
                escape = true;
                break;
              case Keyword::Between:
                between = true;
                e.bp = kBpEquality;
                break;
              case Keyword::In:
                postfix_in = true;
                e.bp = kBpEquality;
                break;
              case Keyword::Isnull:
                postfix_null = true;
                null_form = NullTestForm::IsNullKeyword;
                e.bp = kBpEquality;
                break;
              case Keyword::Notnull:
                postfix_null = true;
                null_form = NullTestForm::NotNullKeyword;
                e.bp = kBpEquality;
                break;
              case Keyword::Collate:
                postfix_collate = true;
                e.bp = kBpCollate;
                break;
              case Keyword::Not: {
                const Token& n = peek(1);
                // NOT followed by a token that is not a word, as in a NOT (b), is no operator
                // here, so the expression ends before NOT.
                if (n.kind != TokenKind::Word) goto done;
                // flag marks the negated forms NOT NULL, NOT LIKE, NOT BETWEEN and NOT IN, whose
                // two words are consumed together.
                e.flag = true;
                e.bp = kBpEquality;
                width = 2;
                if (n.keyword == Keyword::Null) {
                  postfix_null = true;
                  null_form = NullTestForm::NotNullPostfix;
                } else if (n.keyword == Keyword::Like || n.keyword == Keyword::Glob ||
                           n.keyword == Keyword::Regexp || n.keyword == Keyword::Match) {
                  e.kind = OpEntry::Like;
                  e.op = static_cast<std::uint8_t>(like_op(n.keyword));
                } else if (n.keyword == Keyword::Between) {
                  between = true;
                } else if (n.keyword == Keyword::In) {
                  postfix_in = true;
                } else {
                  // Any other word after NOT also ends the expression before NOT; only these four
                  // forms continue it.
                  goto done;
                }
                break;
              }
              default:
                goto done;
            }
            break;
          default:
            goto done;
        }
        if (escape) {
          // A caller that accepts only tighter operators stops here and leaves ESCAPE to an outer
          // level.
          if (kBpEscape < min_bp) goto done;
          // ESCAPE belongs to the nearest LIKE still open on the stack.
          while (ops_.size() > obase &&
                 !(ops_.back().kind == OpEntry::Like && ops_.back().escape == nullptr))
            reduce_top();
          // With no LIKE open in this call, as in a = b ESCAPE c, ESCAPE is a syntax error at
          // itself, since it has not been consumed yet.
          if (ops_.size() == obase) syntax_error();
          ++pos_;
          e.kind = OpEntry::Escape;
          e.bp = kBpEscape;
          ops_.push_back(e);
          need_operand = true;
          continue;
        }
        // Operators looser than min_bp are left unconsumed for the caller; this is how BETWEEN's
        // low bound stops before its AND.
        if (e.bp < min_bp) goto done;
        // Reducing first makes every stacked operator of equal or higher power part of the left
        // operand: in a - b + c the subtraction is folded when + arrives, giving (a - b) + c.
        reduce_while(obase, e.bp);
        // Postfix forms apply at once to the current top value: in a || b COLLATE x the || (10) is
        // not reduced by COLLATE (11), so only b is collated.
        if (postfix_collate) {
          ++pos_;
          Identifier coll = parse_ids();
          Expr* operand = vals_.back();
          auto* c = make<CollateExpr>(operand->begin);
          c->operand = operand;
          c->collation = coll;
          finish(c);
          vals_.back() = c;
        } else if (postfix_null) {
          pos_ += width;
          Expr* operand = vals_.back();
          auto* n = make<NullTestExpr>(operand->begin);
          n->form = null_form;
          n->operand = operand;
          finish(n);
          vals_.back() = n;
        } else if (postfix_in) {
          // parse_in_rest reads the list, subquery or table after IN and returns an InExpr that
          // starts at the operand.
          pos_ += width;
          vals_.back() = parse_in_rest(vals_.back(), e.flag);
        } else if (between) {
          pos_ += width;
          // The low bound is parsed at once with min_bp kBpNot, which stops at AND (kBpAnd) and
          // OR, so in x BETWEEN 1 AND 2 the AND is read as BETWEEN's own; the bound may still hold
          // comparisons and arithmetic.
          OpEntry b{OpEntry::Between, kBpEquality};
          b.flag = e.flag;
          b.x = vals_.back();
          // The operand leaves the value stack for the entry; the high bound will be the top value
          // when this entry is reduced.
          vals_.pop_back();
          {
            // The nested parse_binary works above obase on the shared stacks and counts as one
            // more nesting level.
            Nest nest(*this);
            b.lo = parse_binary(kBpNot);
          }
          expect_kw(Keyword::And);
          // The entry waits on the stack for the high bound, which is read next as an ordinary
          // operand.
          ops_.push_back(b);
          need_operand = true;
        } else {
          pos_ += width;
          ops_.push_back(e);
          need_operand = true;
        }
      }
      if (need_operand) continue;
    // Reached by goto from any token that is no operator at this level; that token stays
    // unconsumed.
    done:
      break;
    }
    while (ops_.size() > obase) reduce_top();
    Expr* result = vals_.back();
    vals_.pop_back();
    (void)vbase;
    return result;
  }

  // Callers pass only LIKE, GLOB, REGEXP or MATCH; any other keyword maps to LikeOp::Like.
  static LikeOp like_op(Keyword k) {
    switch (k) {
      case Keyword::Glob: return LikeOp::Glob;
      case Keyword::Regexp: return LikeOp::Regexp;
      case Keyword::Match: return LikeOp::Match;
      default: return LikeOp::Like;
    }
  }

  // After an opening parenthesis these words start a subquery instead of an expression.
  bool at_select_start(std::size_t ahead = 0) const {
    return at_kw(Keyword::Select, ahead) || at_kw(Keyword::Values, ahead) || at_kw(Keyword::With, ahead);
  }

  // After [NOT] IN.
  Expr* parse_in_rest(Expr* operand, bool negated) {
    auto* in = make<InExpr>(operand->begin);
    in->operand = operand;
    in->negated = negated;
    // Parenthesised forms are a subquery or an expression list that may be empty, so x IN () gives
    // a List with no items.
    if (accept(TokenKind::LeftParen)) {
      if (at_select_start()) {
        in->form = InForm::Subquery;
        in->subquery = parse_select();
      } else {
        in->form = InForm::List;
        if (!at(TokenKind::RightParen)) in->list = parse_expr_list();
      }
      expect(TokenKind::RightParen);
    } else {
      // Unparenthesised forms name a table, as in x IN t or x IN main.t, and a following ( turns
      // that into a table-valued function call with a possibly empty argument list.
      in->table = parse_fullname();
      in->form = InForm::Table;
      if (accept(TokenKind::LeftParen)) {
        in->form = InForm::TableFunction;
        if (!at(TokenKind::RightParen)) in->list = parse_expr_list();
        expect(TokenKind::RightParen);
      }
    }
    return finish(in);
  }

  // The text is chosen by the caller: raw source for numbers and keywords, unescaped content for
  // strings, and only the digits for blobs.
  Expr* literal(LiteralKind kind, std::string_view text, const Token& t) {
    auto* l = make<LiteralExpr>(t.begin);
    l->literal = kind;
    l->text = text;
    l->end = t.end;
    return l;
  }

  Expr* parse_primary() {
    const Token& t = peek();
    switch (t.kind) {
      case TokenKind::Number:
        ++pos_;
        return literal(LiteralKind::Number, text_of(t), t);
      case TokenKind::String:
        // A string followed by a dot is a qualified name, as in 'tbl'.col, not a literal.
        if (at(TokenKind::Dot, 1)) return parse_name_expr();
        ++pos_;
        return literal(LiteralKind::String, unquote(t), t);
      case TokenKind::Blob: {
        ++pos_;
        std::string_view raw = text_of(t);
        // Drops the two-character prefix and the closing quote, keeping only the characters
        // between them.
        return literal(LiteralKind::Blob, raw.substr(2, raw.size() - 3), t);
      }
      case TokenKind::Placeholder: {
        ++pos_;
        auto* p = make<PlaceholderExpr>(t.begin);
        p->text = text_of(t);
        p->end = t.end;
        // Unlike the other nodes built here, a placeholder also records its line and column span.
        p->span.start_line = t.line;
        p->span.start_column = t.column;
        p->span.end_line = t.end_line;
        p->span.end_column = t.end_column;
        p->span.begin_offset = t.begin;
        p->span.end_offset = t.end;
        return p;
      }
      case TokenKind::LeftParen: {
        ++pos_;
        // ( SELECT ... ) is a scalar subquery; otherwise the parenthesis holds one expression or,
        // with commas, a row value such as (a, b).
        if (at_select_start()) {
          auto* s = make<SubqueryExpr>(t.begin);
          s->query = parse_select();
          expect(TokenKind::RightParen);
          return finish(s);
        }
        Expr* first = parse_expr();
        if (accept(TokenKind::Comma)) {
          std::vector<Expr*> items{first};
          do {
            items.push_back(parse_expr());
          } while (accept(TokenKind::Comma));
          expect(TokenKind::RightParen);
          auto* r = make<RowExpr>(t.begin);
          r->items = to_list(items);
          return finish(r);
        }
        // A single parenthesised expression keeps its ParenExpr, which is why reduce_top leaves x
        // IS (NULL) as a binary node.
        expect(TokenKind::RightParen);
        auto* p = make<ParenExpr>(t.begin);
        p->inner = first;
        return finish(p);
      }
      case TokenKind::QuotedIdentifier:
        return parse_name_expr();
      case TokenKind::Word:
        switch (t.keyword) {
          // NULL and the CURRENT_* keywords are literals that keep their source spelling.
          case Keyword::Null: ++pos_; return literal(LiteralKind::Null, text_of(t), t);
          case Keyword::CurrentTime: ++pos_; return literal(LiteralKind::CurrentTime, text_of(t), t);
          case Keyword::CurrentDate: ++pos_; return literal(LiteralKind::CurrentDate, text_of(t), t);
          case Keyword::CurrentTimestamp:
            ++pos_;
            return literal(LiteralKind::CurrentTimestamp, text_of(t), t);
          case Keyword::Case: return parse_case();
          case Keyword::Cast: return parse_cast();
          case Keyword::Exists: {
            ++pos_;
            auto* e = make<ExistsExpr>(t.begin);
            expect(TokenKind::LeftParen);
            e->query = parse_select();
            expect(TokenKind::RightParen);
            return finish(e);
          }
          case Keyword::Raise: return parse_raise();
          default:
            // Any other name-like word is a column reference or a call; a word outside the nm
            // class is a syntax error here.
            if (is_nm_token(t)) return parse_name_expr();
            syntax_error();
        }
      default:
        // Any other token kind, such as an operator where an operand belongs, cannot start an
        // operand.
        syntax_error();
    }
  }

  // A column reference, a function call, or TRUE/FALSE.
  Expr* parse_name_expr() {
    const Token& t = peek();
    // One token of lookahead decides: a dot gives a qualified column, a ( gives a function call,
    // and anything else a bare column or TRUE/FALSE.
    if (at(TokenKind::Dot, 1)) {
      Identifier a = parse_nm();
      expect(TokenKind::Dot);
      Identifier b = parse_nm();
      auto* c = make<ColumnRefExpr>(t.begin);
      // A second dot makes three parts, schema.table.column; with only one dot the first part is
      // the table.
      if (accept(TokenKind::Dot)) {
        c->schema = a;
        c->table = b;
        c->column = parse_nm();
      } else {
        c->table = a;
        c->column = b;
      }
      return finish(c);
    }
    if (at(TokenKind::LeftParen, 1)) {
      // Functions are named by `id`: a join keyword cannot name one.
      if (!is_id_token(t)) syntax_error();
      return parse_function();
    }
    if (!is_idj_token(t)) syntax_error();
    ++pos_;
    // TRUE and FALSE are recognised by case-insensitive text, only as plain unkeyworded words; a
    // quoted true stays a column name.
    if (t.kind == TokenKind::Word && t.keyword == Keyword::None) {
      std::string_view w = text_of(t);
      if (equal_ignoring_ascii_case(w, "true")) return literal(LiteralKind::True, w, t);
      if (equal_ignoring_ascii_case(w, "false")) return literal(LiteralKind::False, w, t);
    }
    auto* c = make<ColumnRefExpr>(t.begin);
    c->column = ident_of(t);
    c->end = t.end;
    return c;
  }

  Expr* parse_function() {
    // parse_name_expr has already checked that this token is an id followed by (.
    const Token& t = next();
    auto* f = make<FunctionExpr>(t.begin);
    f->name = ident_of(t);
    expect(TokenKind::LeftParen);
    // f(*) sets star and takes no arguments; otherwise DISTINCT or a redundant ALL may precede an
    // argument list that may be empty.
    if (accept(TokenKind::Star)) {
      f->star = true;
    } else {
      if (accept_kw(Keyword::Distinct)) f->distinct = true;
      else accept_kw(Keyword::All);
      if (!at(TokenKind::RightParen)) f->args = parse_expr_list();
    }
    expect(TokenKind::RightParen);
    // FILTER is a keyword here only where retokenize_window_keywords kept it, that is right after
    // ) and before (.
    if (at_kw(Keyword::Filter)) {
      ++pos_;
      expect(TokenKind::LeftParen);
      expect_kw(Keyword::Where);
      f->filter = parse_expr();
      expect(TokenKind::RightParen);
    }
    if (accept_kw(Keyword::Over)) {
      // Kept so a DISTINCT error points at OVER rather than at the end of the window clause.
      const Token& over = toks_[pos_ - 1];
      if (accept(TokenKind::LeftParen)) {
        // The window definition begins at the token after the parenthesis.
        f->over = parse_window_body(cur_begin());
        expect(TokenKind::RightParen);
      } else {
        f->over_name = parse_nm();
      }
      // Checked only after the whole OVER clause is read, and reported at the OVER token.
      if (f->distinct) fail_at(over, "DISTINCT is not supported for window functions");
    }
    return finish(f);
  }

  Expr* parse_case() {
    const Token& t = next();
    // CASE charges a level of its own besides those its inner expressions charge, so each nested
    // CASE costs at least two levels.
    Nest nest(*this);
    auto* c = make<CaseExpr>(t.begin);
    // Unless WHEN follows CASE directly, an operand comes first, as in CASE x WHEN 1 THEN ...
    if (!at_kw(Keyword::When)) c->operand = parse_expr();
    std::vector<CaseWhen> whens;
    while (accept_kw(Keyword::When)) {
      CaseWhen w;
      w.when = parse_expr();
      expect_kw(Keyword::Then);
      w.then = parse_expr();
      whens.push_back(w);
    }
    // At least one WHEN ... THEN pair is required; ELSE is optional.
    if (whens.empty()) syntax_error();
    c->whens = to_list(whens);
    if (accept_kw(Keyword::Else)) c->else_expr = parse_expr();
    expect_kw(Keyword::End);
    return finish(c);
  }

  Expr* parse_cast() {
    const Token& t = next();
    auto* c = make<CastExpr>(t.begin);
    expect(TokenKind::LeftParen);
    c->operand = parse_expr();
    expect_kw(Keyword::As);
    // The type name takes words until a token outside the ids class, so the closing ) must follow
    // right after the type.
    c->type = parse_type_name(false);
    expect(TokenKind::RightParen);
    return finish(c);
  }

  Expr* parse_raise() {
    const Token& t = next();
    auto* r = make<RaiseExpr>(t.begin);
    expect(TokenKind::LeftParen);
    // RAISE(IGNORE) takes no message; the other three actions require a comma and a message.
    if (accept_kw(Keyword::Ignore)) {
      r->action = RaiseAction::Ignore;
    } else {
      if (accept_kw(Keyword::Rollback)) r->action = RaiseAction::Rollback;
      else if (accept_kw(Keyword::Abort)) r->action = RaiseAction::Abort;
      else if (accept_kw(Keyword::Fail)) r->action = RaiseAction::Fail;
      else syntax_error();
      expect(TokenKind::Comma);
      const Token& m = peek();
      // The message may be a string or a bare name; a name is kept as a ColumnRefExpr.
      if (!is_nm_token(m)) syntax_error();
      ++pos_;
      if (m.kind == TokenKind::String) {
        r->message = literal(LiteralKind::String, unquote(m), m);
      } else {
        auto* c = make<ColumnRefExpr>(m.begin);
        c->column = ident_of(m);
        c->end = m.end;
        r->message = c;
      }
    }
    expect(TokenKind::RightParen);
    return finish(r);
  }

  // typetoken: [ids...] [( signed [, signed] )]. In a column definition GENERATED starts a
  // constraint rather than continuing the type.
  TypeName* parse_type_name(bool column_context) {
    // Greedy: every following ids token joins the type, so UNSIGNED BIG INT is three words;
    // parse_column_def removes a trailing GENERATED ALWAYS afterwards.
    auto* type = arena_.make<TypeName>();
    type->begin = cur_begin();
    std::vector<Identifier> words;
    (void)column_context;
    while (is_ids_token(peek())) words.push_back(ident_of(next()));
    type->words = to_list(words);
    // Size arguments are read only after at least one word, and at most two: DECIMAL(10, 2) works,
    // while a third comma is left for expect(RightParen) to reject.
    if (!words.empty() && accept(TokenKind::LeftParen)) {
      std::vector<std::string_view> args;
      do {
        args.push_back(parse_signed_number());
      } while (args.size() < 2 && accept(TokenKind::Comma));
      expect(TokenKind::RightParen);
      type->args = to_list(args);
    }
    // A type with no words ends where it begins, giving a zero-length span.
    type->end = words.empty() ? type->begin : prev_end();
    return type;
  }

  // Returns the source text from the optional sign to the end of the number, so -5 keeps its sign;
  // only one sign is accepted, so + - 5 fails at the second sign.
  std::string_view parse_signed_number() {
    std::uint32_t begin = cur_begin();
    if (!accept(TokenKind::Plus)) accept(TokenKind::Minus);
    if (!at(TokenKind::Number)) syntax_error();
    ++pos_;
    return src_.substr(begin, prev_end() - begin);
  }

  // ---------------------------------------------------------------------------------------------
  // Windows

  WindowDef* parse_window_body(std::uint32_t begin) {
    // The body may start with the name of a window it extends; PARTITION, RANGE, ROWS and GROUPS
    // are excluded so that they start their own clauses instead.
    auto* w = make<WindowDef>(begin);
    const Token& t = peek();
    if (is_nm_token(t) && !at_kw(Keyword::Partition) && !at_kw(Keyword::Range) && !at_kw(Keyword::Rows) &&
        !at_kw(Keyword::Groups)) {
      w->base = ident_of(next());
    }
    if (accept_kw(Keyword::Partition)) {
      expect_kw(Keyword::By);
      w->partition_by = parse_expr_list();
    }
    if (accept_kw(Keyword::Order)) {
      expect_kw(Keyword::By);
      w->order_by = parse_sort_list();
    }
    // The frame is optional; its unit keyword is consumed by next() and mapped onto FrameUnit.
    if (at_kw(Keyword::Range) || at_kw(Keyword::Rows) || at_kw(Keyword::Groups)) {
      auto* f = arena_.make<WindowFrame>();
      Keyword unit = next().keyword;
      f->unit = unit == Keyword::Range ? FrameUnit::Range : unit == Keyword::Rows ? FrameUnit::Rows : FrameUnit::Groups;
      // Without BETWEEN only a start bound is given and end keeps its default.
      if (accept_kw(Keyword::Between)) {
        f->between = true;
        // The flag picks which UNBOUNDED direction is accepted: PRECEDING for the first bound,
        // FOLLOWING for the second.
        f->start = parse_frame_bound(true);
        expect_kw(Keyword::And);
        f->end = parse_frame_bound(false);
      } else {
        f->start = parse_frame_bound(true);
      }
      if (accept_kw(Keyword::Exclude)) {
        if (accept_kw(Keyword::No)) {
          expect_kw(Keyword::Others);
          f->exclude = FrameExclude::NoOthers;
        } else if (accept_kw(Keyword::Current)) {
          expect_kw(Keyword::Row);
          f->exclude = FrameExclude::CurrentRow;
        } else if (accept_kw(Keyword::Group)) {
          f->exclude = FrameExclude::Group;
        } else if (accept_kw(Keyword::Ties)) {
          f->exclude = FrameExclude::Ties;
        } else {
          syntax_error();
        }
      }
      w->frame = f;
    }
    // When this body belongs to a WINDOW clause, parse_core calls finish again after the closing
    // parenthesis, moving the end past it.
    return finish(w);
  }

  FrameBound parse_frame_bound(bool start) {
    FrameBound b;
    // UNBOUNDED must be followed by PRECEDING at the start and by FOLLOWING at the end; the other
    // direction is a syntax error.
    if (accept_kw(Keyword::Unbounded)) {
      if (start) {
        expect_kw(Keyword::Preceding);
        b.kind = FrameBoundKind::UnboundedPreceding;
      } else {
        expect_kw(Keyword::Following);
        b.kind = FrameBoundKind::UnboundedFollowing;
      }
      return b;
    }
    if (accept_kw(Keyword::Current)) {
      expect_kw(Keyword::Row);
      b.kind = FrameBoundKind::CurrentRow;
      return b;
    }
    // Otherwise an expression gives the offset and must be followed by PRECEDING or FOLLOWING, as
    // in ROWS 3 PRECEDING.
    b.expr = parse_expr();
    if (accept_kw(Keyword::Preceding)) b.kind = FrameBoundKind::Preceding;
    else if (accept_kw(Keyword::Following)) b.kind = FrameBoundKind::Following;
    else syntax_error();
    return b;
  }

  NodeList<OrderingTerm> parse_sort_list() {
    std::vector<OrderingTerm> terms;
    do {
      OrderingTerm term;
      term.expr = parse_expr();
      // Direction and NULLS placement are optional and keep their defaults when absent, but NULLS
      // must be followed by FIRST or LAST.
      if (accept_kw(Keyword::Asc)) term.order = SortOrder::Asc;
      else if (accept_kw(Keyword::Desc)) term.order = SortOrder::Desc;
      if (accept_kw(Keyword::Nulls)) {
        if (accept_kw(Keyword::First)) term.nulls = NullsOrder::First;
        else if (accept_kw(Keyword::Last)) term.nulls = NullsOrder::Last;
        else syntax_error();
      }
      terms.push_back(term);
    } while (accept(TokenKind::Comma));
    return to_list(terms);
  }

  // ---------------------------------------------------------------------------------------------
  // Queries

  WithClause* parse_with() {
    auto* w = arena_.make<WithClause>();
    // begin is taken before WITH is consumed, so the clause starts at the keyword.
    w->begin = cur_begin();
    expect_kw(Keyword::With);
    if (accept_kw(Keyword::Recursive)) w->recursive = true;
    std::vector<CommonTableExpr> ctes;
    do {
      CommonTableExpr cte;
      cte.name = parse_nm();
      // An optional column list, as in WITH t(a, b) AS (...).
      if (at(TokenKind::LeftParen)) cte.columns = parse_paren_names();
      expect_kw(Keyword::As);
      if (accept_kw(Keyword::Materialized)) {
        cte.materialization = CteMaterialization::Materialized;
      } else if (at_kw(Keyword::Not) && at_kw(Keyword::Materialized, 1)) {
        pos_ += 2;
        cte.materialization = CteMaterialization::NotMaterialized;
      }
      // The CTE body is always parenthesised, and its query may itself start with WITH.
      expect(TokenKind::LeftParen);
      cte.query = parse_select();
      expect(TokenKind::RightParen);
      ctes.push_back(cte);
    } while (accept(TokenKind::Comma));
    w->ctes = to_list(ctes);
    w->end = prev_end();
    return w;
  }

  Select* parse_select() {
    // Each query charges one nesting level, so nested subqueries count against the limit together
    // with expressions.
    Nest nest(*this);
    auto* s = make<Select>(cur_begin());
    if (at_kw(Keyword::With)) s->with = parse_with();
    std::vector<CompoundPart> parts;
    SelectCore* core = parse_core();
    s->first = core;
    for (;;) {
      bool tail = false;
      // ORDER BY and LIMIT are looked for only after a SELECT core; after a VALUES core they are
      // left for the caller.
      if (core->kind == SelectCoreKind::Select) {
        if (at_kw(Keyword::Order)) {
          pos_ += 1;
          expect_kw(Keyword::By);
          s->order_by = parse_sort_list();
          tail = true;
        }
        if (at_kw(Keyword::Limit)) {
          s->limit = parse_limit();
          tail = true;
        }
      }
      CompoundOp op;
      // UNION ALL is recognised by lookahead, and both of its words are skipped together below.
      if (at_kw(Keyword::Union)) op = at_kw(Keyword::All, 1) ? CompoundOp::UnionAll : CompoundOp::Union;
      else if (at_kw(Keyword::Intersect)) op = CompoundOp::Intersect;
      else if (at_kw(Keyword::Except)) op = CompoundOp::Except;
      else break;
      // ORDER BY and LIMIT apply to the whole compound, so they must come after its last part.
      if (tail) fail_at(peek(), "ORDER BY or LIMIT clause should come after a compound operator, not before");
      pos_ += op == CompoundOp::UnionAll ? 2 : 1;
      // Each compound part is a bare core with no WITH; the loop then looks for ORDER BY and LIMIT
      // again, which stay valid only after the last part.
      core = parse_core();
      parts.push_back({op, core});
    }
    // A query without compound operators stores an empty list here; its only core is in first.
    s->compounds = to_list(parts);
    return finish(s);
  }

  // LIMIT a OFFSET b and LIMIT b, a fill the same two fields: in the comma form the first
  // expression is the offset, so LIMIT 5, 10 stores offset 5 and limit 10, and form records which
  // spelling was written.
  LimitClause* parse_limit() {
    expect_kw(Keyword::Limit);
    auto* l = arena_.make<LimitClause>();
    Expr* first = parse_expr();
    if (accept_kw(Keyword::Offset)) {
      l->form = LimitForm::LimitOffset;
      l->limit = first;
      l->offset = parse_expr();
    } else if (accept(TokenKind::Comma)) {
      l->form = LimitForm::Comma;
      l->offset = first;
      l->limit = parse_expr();
    } else {
      l->limit = first;
    }
    return l;
  }

  SelectCore* parse_core() {
    auto* c = make<SelectCore>(cur_begin());
    // VALUES (...), (...): each row is a non-empty expression list, and rows of different lengths
    // are not compared here.
    if (accept_kw(Keyword::Values)) {
      c->kind = SelectCoreKind::Values;
      std::vector<NodeList<Expr*>> rows;
      do {
        expect(TokenKind::LeftParen);
        rows.push_back(parse_expr_list());
        expect(TokenKind::RightParen);
      } while (accept(TokenKind::Comma));
      c->rows = to_list(rows);
      return finish(c);
    }
    expect_kw(Keyword::Select);
    if (accept_kw(Keyword::Distinct)) c->quantifier = Quantifier::Distinct;
    else if (accept_kw(Keyword::All)) c->quantifier = Quantifier::All;
    // The clauses are accepted only in this fixed order: columns, FROM, WHERE, GROUP BY, HAVING,
    // WINDOW.
    c->columns = parse_result_columns();
    if (accept_kw(Keyword::From)) c->from = parse_from();
    if (accept_kw(Keyword::Where)) c->where = parse_expr();
    if (at_kw(Keyword::Group)) {
      ++pos_;
      expect_kw(Keyword::By);
      c->group_by = parse_expr_list();
    }
    if (accept_kw(Keyword::Having)) c->having = parse_expr();
    // WINDOW arrives here as a keyword only in the shape WINDOW name AS, as
    // retokenize_window_keywords left it.
    if (accept_kw(Keyword::Window)) {
      std::vector<WindowDef*> windows;
      do {
        std::uint32_t begin = cur_begin();
        Identifier name = parse_nm();
        expect_kw(Keyword::As);
        expect(TokenKind::LeftParen);
        // The definition begins at the window's name, passed in as begin.
        WindowDef* w = parse_window_body(begin);
        expect(TokenKind::RightParen);
        w->name = name;
        finish(w);
        windows.push_back(w);
      } while (accept(TokenKind::Comma));
      c->windows = to_list(windows);
    }
    return finish(c);
  }

  NodeList<ResultColumn> parse_result_columns() {
    std::vector<ResultColumn> cols;
    do {
      ResultColumn rc;
      rc.begin = cur_begin();
      // A lone * first, then table.* found by three tokens of lookahead, before falling back to an
      // expression.
      if (accept(TokenKind::Star)) {
        rc.kind = ResultColumnKind::Star;
      } else if (is_nm_token(peek()) && at(TokenKind::Dot, 1) && at(TokenKind::Star, 2)) {
        rc.kind = ResultColumnKind::TableStar;
        rc.table = ident_of(next());
        pos_ += 2;
      } else {
        rc.expr = parse_expr();
        // An alias needs no AS; without AS only an ids token is taken, so SELECT a b aliases a as
        // b while a word outside that class ends the column.
        if (accept_kw(Keyword::As)) {
          rc.alias_as = true;
          rc.alias = parse_nm();
        } else if (is_ids_token(peek())) {
          rc.alias = ident_of(next());
        }
      }
      // The span runs from the column's first token to the end of its alias or expression.
      rc.end = prev_end();
      cols.push_back(rc);
    } while (accept(TokenKind::Comma));
    return to_list(cols);
  }

  // A FROM list (seltablist).
  FromClause* parse_from() {
    // Items keep the written order; each records how it joins the item before it (comma, bare JOIN
    // or join flags) and its ON or USING constraint.
    auto* from = arena_.make<FromClause>();
    std::vector<FromItem> items;
    FromItem first;
    first.table = parse_table_ref();
    // ON or USING after the first table has nothing to join to, so parse_on_using rejects it.
    parse_on_using(first, true);
    items.push_back(first);
    for (;;) {
      FromItem item;
      // A comma joins like a cross join in the list; a bare JOIN leaves join_flags at its default.
      if (accept(TokenKind::Comma)) {
        item.comma = true;
      } else if (accept_kw(Keyword::Join)) {
      } else if (peek().kind == TokenKind::Word && is_join_keyword(peek().keyword)) {
        // A join keyword starts a typed join such as LEFT OUTER JOIN; parse_join_type also
        // consumes the JOIN.
        item.join_flags = parse_join_type();
      } else {
        break;
      }
      item.table = parse_table_ref();
      parse_on_using(item, false);
      items.push_back(item);
    }
    from->items = to_list(items);
    return from;
  }

  // JOIN_KW [nm [nm]] JOIN, with SQLite's rules on which combinations exist.
  std::uint8_t parse_join_type() {
    // Kept so that a bad combination is reported at its first word.
    const Token& start = peek();
    std::uint8_t flags = 0;
    bool unknown = false;
    // Reads up to three words before JOIN; the first must be a join keyword and later ones may be
    // any nm token, so LEFT FOO JOIN is read and then rejected as unknown.
    for (int i = 0; i < 3 && !at_kw(Keyword::Join); ++i) {
      const Token& t = peek();
      if (i > 0 && !is_nm_token(t)) syntax_error();
      if (i == 0 && !(t.kind == TokenKind::Word && is_join_keyword(t.keyword))) syntax_error();
      ++pos_;
      // A quoted name or string among the words marks the join type as unknown.
      if (t.kind != TokenKind::Word) {
        unknown = true;
        continue;
      }
      switch (t.keyword) {
        case Keyword::Natural: flags |= kJoinNatural; break;
        case Keyword::Left: flags |= kJoinLeft; break;
        case Keyword::Right: flags |= kJoinRight; break;
        case Keyword::Full: flags |= kJoinFull; break;
        case Keyword::Outer: flags |= kJoinOuter; break;
        case Keyword::Inner: flags |= kJoinInner; break;
        case Keyword::Cross: flags |= kJoinCross; break;
        default: unknown = true; break;
      }
    }
    // After three words JOIN must follow, so a four-word join type fails here.
    expect_kw(Keyword::Join);
    bool inner = (flags & (kJoinInner | kJoinCross)) != 0;
    bool outer = (flags & (kJoinOuter | kJoinLeft | kJoinRight | kJoinFull)) != 0;
    bool sided = (flags & (kJoinLeft | kJoinRight | kJoinFull)) != 0;
    // Rejected are any unknown word, INNER or CROSS combined with an outer side as in LEFT INNER
    // JOIN, and OUTER with no LEFT, RIGHT or FULL as in OUTER JOIN.
    if (unknown || (inner && outer) || ((flags & kJoinOuter) != 0 && !sided))
      fail_at(start, "unknown or unsupported join type");
    return flags;
  }

  void parse_on_using(FromItem& item, bool first) {
    if (accept_kw(Keyword::On)) {
      // The error points at the ON keyword just consumed.
      if (first) fail_at(toks_[pos_ - 1], "a JOIN clause is required before ON");
      item.constraint = JoinConstraintKind::On;
      item.on = parse_expr();
    } else if (accept_kw(Keyword::Using)) {
      if (first) fail_at(toks_[pos_ - 1], "a JOIN clause is required before USING");
      item.constraint = JoinConstraintKind::Using;
      item.using_columns = parse_paren_names();
    }
  }

  void parse_alias(Identifier& alias, bool& alias_as) {
    // With AS any nm token may follow; without AS only an ids token is taken as the alias.
    if (accept_kw(Keyword::As)) {
      alias_as = true;
      alias = parse_nm();
    } else if (is_ids_token(peek())) {
      alias = ident_of(next());
    }
  }

  TableRef* parse_table_ref() {
    auto* r = make<TableRef>(cur_begin());
    // A parenthesis starts a subquery or a nested FROM list such as (a JOIN b); the nested list
    // charges a nesting level.
    if (accept(TokenKind::LeftParen)) {
      if (at_select_start()) {
        r->kind = TableRefKind::Subquery;
        r->subquery = parse_select();
      } else {
        Nest nest(*this);
        r->kind = TableRefKind::Join;
        r->nested = parse_from();
      }
      expect(TokenKind::RightParen);
      parse_alias(r->alias, r->alias_as);
      return finish(r);
    }
    r->name = parse_fullname();
    // A ( right after the name makes a table-valued function call, which takes an alias but no
    // index hint.
    if (accept(TokenKind::LeftParen)) {
      r->kind = TableRefKind::TableFunction;
      if (!at(TokenKind::RightParen)) r->args = parse_expr_list();
      expect(TokenKind::RightParen);
      parse_alias(r->alias, r->alias_as);
      return finish(r);
    }
    parse_alias(r->alias, r->alias_as);
    // Only a plain table reference accepts INDEXED BY or NOT INDEXED, and only after its alias.
    parse_index_hint(r->index_hint, r->index);
    return finish(r);
  }

  void parse_index_hint(IndexHint& hint, Identifier& index) {
    if (at_kw(Keyword::Indexed)) {
      ++pos_;
      expect_kw(Keyword::By);
      hint = IndexHint::IndexedBy;
      index = parse_nm();
    } else if (at_kw(Keyword::Not) && at_kw(Keyword::Indexed, 1)) {
      pos_ += 2;
      hint = IndexHint::NotIndexed;
    }
  }

  // ---------------------------------------------------------------------------------------------
  // Statements

  // [TRANSACTION [name]] after BEGIN, COMMIT, END and ROLLBACK (ROLLBACK TRANSACTION TO ... names
  // no transaction).
  void parse_transaction_name(bool& transaction_keyword, Identifier& name) {
    // A name may follow only after TRANSACTION, and the TO check keeps ROLLBACK TRANSACTION TO sp
    // from taking TO as the name.
    if (!accept_kw(Keyword::Transaction)) return;
    transaction_keyword = true;
    if (is_nm_token(peek()) && !at_kw(Keyword::To)) name = parse_nm();
  }

  Statement* parse_statement() {
    std::uint32_t begin = cur_begin();
    // EXPLAIN and EXPLAIN QUERY PLAN wrap exactly one command; parse_command has no EXPLAIN case,
    // so EXPLAIN cannot nest.
    if (at_kw(Keyword::Explain)) {
      ++pos_;
      auto* e = make<ExplainStatement>(begin);
      if (at_kw(Keyword::Query) && at_kw(Keyword::Plan, 1)) {
        pos_ += 2;
        e->query_plan = true;
      }
      e->statement = parse_command();
      return finish(e);
    }
    return parse_command();
  }

  Statement* parse_command() {
    std::uint32_t begin = cur_begin();
    const Token& t = peek();
    // Every command starts with a word; any other token fails at once.
    if (t.kind != TokenKind::Word) syntax_error();
    switch (t.keyword) {
      case Keyword::Select: case Keyword::Values: {
        auto* s = make<SelectStatement>(begin);
        s->query = parse_select();
        return finish(s);
      }
      case Keyword::With: {
        // WITH prefixes a query or an INSERT, UPDATE or DELETE.
        std::size_t save = pos_;
        WithClause* with = parse_with();
        // A WITH clause before INSERT, REPLACE, UPDATE or DELETE is passed to that statement.
        if (at_kw(Keyword::Insert) || at_kw(Keyword::Replace)) return parse_insert(begin, with, false);
        if (at_kw(Keyword::Update)) return parse_update(begin, with, false);
        if (at_kw(Keyword::Delete)) return parse_delete(begin, with, false);
        pos_ = save;
        auto* s = make<SelectStatement>(begin);
        s->query = parse_select();
        return finish(s);
      }
      case Keyword::Insert: case Keyword::Replace: return parse_insert(begin, nullptr, false);
      case Keyword::Update: return parse_update(begin, nullptr, false);
      case Keyword::Delete: return parse_delete(begin, nullptr, false);
      case Keyword::Create: return parse_create(begin);
      case Keyword::Drop: return parse_drop(begin);
      case Keyword::Alter: return parse_alter(begin);
      case Keyword::Begin: {
        ++pos_;
        auto* s = make<BeginStatement>(begin);
        // The transaction mode is optional; BEGIN alone leaves mode at its default.
        if (accept_kw(Keyword::Deferred)) s->mode = TransactionMode::Deferred;
        else if (accept_kw(Keyword::Immediate)) s->mode = TransactionMode::Immediate;
        else if (accept_kw(Keyword::Exclusive)) s->mode = TransactionMode::Exclusive;
        parse_transaction_name(s->transaction_keyword, s->name);
        return finish(s);
      }
      case Keyword::Commit: case Keyword::End: {
        ++pos_;
        auto* s = make<CommitStatement>(begin);
        // COMMIT and END build the same node; end_keyword records which word was written.
        s->end_keyword = t.keyword == Keyword::End;
        parse_transaction_name(s->transaction_keyword, s->name);
        return finish(s);
      }
      case Keyword::Rollback: {
        ++pos_;
        auto* s = make<RollbackStatement>(begin);
        parse_transaction_name(s->transaction_keyword, s->name);
        // ROLLBACK [TRANSACTION] TO [SAVEPOINT] name; the TRANSACTION name check left TO
        // unconsumed for this test.
        if (accept_kw(Keyword::To)) {
          s->to = true;
          if (accept_kw(Keyword::Savepoint)) s->savepoint_keyword = true;
          s->savepoint = parse_nm();
        }
        return finish(s);
      }
      case Keyword::Savepoint: {
        ++pos_;
        auto* s = make<SavepointStatement>(begin);
        s->name = parse_nm();
        return finish(s);
      }
      case Keyword::Release: {
        ++pos_;
        auto* s = make<ReleaseStatement>(begin);
        // RELEASE SAVEPOINT x, or RELEASE savepoint (a savepoint named "savepoint").
        if (accept_kw(Keyword::Savepoint)) s->savepoint_keyword = true;
        s->name = parse_nm();
        return finish(s);
      }
      case Keyword::Pragma: return parse_pragma(begin);
      case Keyword::Attach: {
        ++pos_;
        auto* s = make<AttachStatement>(begin);
        if (accept_kw(Keyword::Database)) s->database_keyword = true;
        // The file, schema and key are full expressions, so in ATTACH 'x.db' AS aux the schema is
        // a column reference expression.
        s->file = parse_expr();
        expect_kw(Keyword::As);
        s->schema = parse_expr();
        if (accept_kw(Keyword::Key)) s->key = parse_expr();
        return finish(s);
      }
      case Keyword::Detach: {
        ++pos_;
        auto* s = make<DetachStatement>(begin);
        if (accept_kw(Keyword::Database)) s->database_keyword = true;
        s->schema = parse_expr();
        return finish(s);
      }
      case Keyword::Vacuum: {
        ++pos_;
        auto* s = make<VacuumStatement>(begin);
        // An optional schema name and an optional INTO target; VACUUM alone has neither.
        if (is_nm_token(peek())) s->schema = parse_nm();
        if (accept_kw(Keyword::Into)) s->into = parse_expr();
        return finish(s);
      }
      case Keyword::Reindex: case Keyword::Analyze: {
        ++pos_;
        bool has_name = false;
        QualifiedName name;
        // REINDEX and ANALYZE share this parse of an optional [schema.]name and differ only in the
        // node built.
        if (is_nm_token(peek())) {
          has_name = true;
          name = parse_fullname();
        }
        if (t.keyword == Keyword::Reindex) {
          auto* s = make<ReindexStatement>(begin);
          s->has_name = has_name;
          s->name = name;
          return finish(s);
        }
        auto* s = make<AnalyzeStatement>(begin);
        s->has_name = has_name;
        s->name = name;
        return finish(s);
      }
      default:
        syntax_error();
    }
  }

  Statement* parse_pragma(std::uint32_t begin) {
    ++pos_;
    auto* s = make<PragmaStatement>(begin);
    s->name = parse_fullname();
    bool call = false;
    if (accept(TokenKind::Equal) || accept(TokenKind::EqualEqual)) {
      s->form = PragmaForm::Assign;
    } else if (accept(TokenKind::LeftParen)) {
      s->form = PragmaForm::Call;
      call = true;
    } else {
      return finish(s);
    }
    // nmnum | minus_num: a signed number, a name, ON, DELETE or DEFAULT.
    const Token& v = peek();
    if (v.kind == TokenKind::Plus || v.kind == TokenKind::Minus || v.kind == TokenKind::Number) {
      std::uint32_t vb = v.begin;
      std::string_view text = parse_signed_number();
      s->value.text = text;
      s->value.begin = vb;
      s->value.end = prev_end();
    } else if (is_nm_token(v) || at_kw(Keyword::On) || at_kw(Keyword::Delete) || at_kw(Keyword::Default)) {
      s->value = ident_of(next());
      // A string value is marked Single regardless of the quote style recorded on its token.
      if (v.kind == TokenKind::String) s->value.quote = QuoteStyle::Single;
    } else {
      syntax_error();
    }
    if (call) expect(TokenKind::RightParen);
    return finish(s);
  }

  // INTO [schema.]table [AS alias]
  void parse_xfullname(QualifiedName& name, Identifier& alias) {
    // The alias is read only after AS; without AS no alias is taken.
    name = parse_fullname();
    if (accept_kw(Keyword::As)) alias = parse_nm();
  }

  // in_trigger selects the restricted forms of a trigger body: an unqualified table, no alias, no
  // DEFAULT VALUES and no RETURNING.
  Statement* parse_insert(std::uint32_t begin, WithClause* with, bool in_trigger) {
    auto* s = make<InsertStatement>(begin);
    s->with = with;
    // REPLACE INTO is its own verb, while INSERT may carry an OR action.
    if (accept_kw(Keyword::Replace)) {
      s->verb = InsertVerb::Replace;
    } else {
      expect_kw(Keyword::Insert);
      s->or_action = parse_orconf();
    }
    expect_kw(Keyword::Into);
    if (in_trigger) {
      s->table = parse_trigger_target();
    } else {
      parse_xfullname(s->table, s->alias);
    }
    if (at(TokenKind::LeftParen)) {
      s->has_column_list = true;
      s->columns = parse_paren_names();
    }
    if (at_kw(Keyword::Default) && at_kw(Keyword::Values, 1)) {
      if (in_trigger) syntax_error();
      pos_ += 2;
      s->source = InsertSourceKind::DefaultValues;
      if (in_trigger) refuse_returning_in_trigger();
      parse_returning(s->has_returning, s->returning);
      return finish(s);
    }
    // Any row source must be a query; VALUES counts as one through at_select_start.
    if (!at_select_start()) syntax_error();
    Select* q = parse_select();
    // A plain VALUES with no WITH and no compound stores its rows directly; any other query,
    // including VALUES ... UNION ..., stays a Select.
    if (q->with == nullptr && !q->is_compound() && q->first->kind == SelectCoreKind::Values) {
      s->source = InsertSourceKind::Values;
      s->rows = q->first->rows;
    } else {
      s->source = InsertSourceKind::Select;
      s->query = q;
    }
    // upsert: ON CONFLICT clauses; only the last may omit its target.
    std::vector<UpsertClause> upserts;
    while (at_kw(Keyword::On) && at_kw(Keyword::Conflict, 1)) {
      // Only the last ON CONFLICT may omit its target, so a targetless clause followed by another
      // ON CONFLICT fails.
      if (!upserts.empty() && upserts.back().target.empty()) syntax_error();
      pos_ += 2;
      UpsertClause u;
      // The conflict target is a parenthesised list of ordering terms with an optional WHERE.
      if (accept(TokenKind::LeftParen)) {
        u.target = parse_sort_list();
        expect(TokenKind::RightParen);
        if (accept_kw(Keyword::Where)) u.target_where = parse_expr();
      }
      expect_kw(Keyword::Do);
      if (accept_kw(Keyword::Nothing)) {
        u.do_nothing = true;
      } else {
        expect_kw(Keyword::Update);
        expect_kw(Keyword::Set);
        u.set = parse_set_list();
        if (accept_kw(Keyword::Where)) u.where = parse_expr();
      }
      upserts.push_back(u);
    }
    s->upserts = to_list(upserts);
    // Inside a trigger RETURNING fails with its own message; elsewhere it is optional.
    if (in_trigger) refuse_returning_in_trigger();
    parse_returning(s->has_returning, s->returning);
    return finish(s);
  }

  void parse_returning(bool& has, NodeList<ResultColumn>& list) {
    // When RETURNING is absent, has and list are left untouched.
    if (accept_kw(Keyword::Returning)) {
      has = true;
      list = parse_result_columns();
    }
  }

  NodeList<Assignment> parse_set_list() {
    std::vector<Assignment> set;
    do {
      Assignment a;
      // (a, b) = value assigns several columns at once; a single column becomes a one-item list.
      if (at(TokenKind::LeftParen)) {
        a.parenthesized = true;
        a.columns = parse_paren_names();
      } else {
        a.columns = one(parse_nm());
      }
      // Both = and == are accepted as the assignment sign.
      if (!accept(TokenKind::Equal) && !accept(TokenKind::EqualEqual)) syntax_error();
      const Token& value_start = peek();
      a.value = parse_expr();
      if (a.parenthesized) {
        // Parentheses around the value are looked through, so (a, b) = ((1, 2)) is checked against
        // the row inside.
        const Expr* v = a.value;
        while (v->kind == ExprKind::Paren) v = v->as<ParenExpr>().inner;
        // A row counts its items and any other value counts as one, so (a, b) = 1 fails with "2
        // columns assigned 1 values".
        std::size_t width = v->kind == ExprKind::Row ? v->as<RowExpr>().items.size() : 1;
        // A subquery's width is known only once its names are resolved.
        bool known = v->kind != ExprKind::Subquery;
        if (known && width != a.columns.size())
          fail_at(value_start, std::to_string(a.columns.size()) + " columns assigned " + std::to_string(width) + " values");
      }
      set.push_back(a);
    } while (accept(TokenKind::Comma));
    return to_list(set);
  }

  // The target table of a statement inside a trigger body: one name, no alias or index hint.
  QualifiedName parse_trigger_target() {
    QualifiedName q;
    q.name = parse_nm();
    // A dot after the name would mean schema.table, which a trigger body rejects at the dot.
    if (at(TokenKind::Dot))
      fail_at(peek(), "qualified table names are not allowed on INSERT, UPDATE, and DELETE statements within triggers");
    return q;
  }

  // The target of UPDATE and DELETE: [schema.]table [AS alias] [INDEXED BY i | NOT INDEXED], or
  // only a bare table name inside a trigger body.
  void parse_dml_target(QualifiedTable& table, bool in_trigger) {
    // Outside a trigger the target may carry a schema, an alias and an index hint.
    if (!in_trigger) {
      parse_xfullname(table.name, table.alias);
      parse_index_hint(table.index_hint, table.index);
      return;
    }
    table.name = parse_trigger_target();
    // Inside a trigger an index hint is not parsed; its presence is reported with a specific
    // message.
    if (at_kw(Keyword::Indexed) || (at_kw(Keyword::Not) && at_kw(Keyword::Indexed, 1)))
      fail_at(peek(), "the INDEXED BY clause is not allowed on UPDATE or DELETE statements within triggers");
  }

  void refuse_returning_in_trigger() {
    // Gives RETURNING in a trigger body its own message instead of a generic syntax error.
    if (at_kw(Keyword::Returning)) fail_at(peek(), "cannot use RETURNING in a trigger");
  }

  // The end of UPDATE and DELETE: [RETURNING ...] [ORDER BY ...] [LIMIT ...]; nothing of it
  // inside a trigger body.
  template <class S>
  Statement* finish_dml_tail(S* s, bool in_trigger) {
    // Trigger statements end before RETURNING, ORDER BY and LIMIT; an ORDER or LIMIT left here is
    // rejected by the trigger body's expect(Semicolon).
    if (in_trigger) {
      refuse_returning_in_trigger();
      return finish(s);
    }
    // The order is fixed: RETURNING, then ORDER BY, then LIMIT.
    parse_returning(s->has_returning, s->returning);
    if (at_kw(Keyword::Order)) {
      ++pos_;
      expect_kw(Keyword::By);
      s->order_by = parse_sort_list();
    }
    if (at_kw(Keyword::Limit)) s->limit = parse_limit();
    return finish(s);
  }

  Statement* parse_update(std::uint32_t begin, WithClause* with, bool in_trigger) {
    // UPDATE is consumed here, while begin comes from the caller so that a WITH prefix is part of
    // the statement's span.
    expect_kw(Keyword::Update);
    auto* s = make<UpdateStatement>(begin);
    s->with = with;
    s->or_action = parse_orconf();
    parse_dml_target(s->table, in_trigger);
    expect_kw(Keyword::Set);
    s->set = parse_set_list();
    if (accept_kw(Keyword::From)) s->from = parse_from();
    if (accept_kw(Keyword::Where)) s->where = parse_expr();
    return finish_dml_tail(s, in_trigger);
  }

  Statement* parse_delete(std::uint32_t begin, WithClause* with, bool in_trigger) {
    expect_kw(Keyword::Delete);
    // DELETE must be followed directly by FROM.
    expect_kw(Keyword::From);
    auto* s = make<DeleteStatement>(begin);
    s->with = with;
    parse_dml_target(s->table, in_trigger);
    if (accept_kw(Keyword::Where)) s->where = parse_expr();
    return finish_dml_tail(s, in_trigger);
  }

  bool parse_if_not_exists() {
    // IF must be followed by NOT EXISTS; any other word after IF is a syntax error.
    if (at_kw(Keyword::If)) {
      ++pos_;
      expect_kw(Keyword::Not);
      expect_kw(Keyword::Exists);
      return true;
    }
    return false;
  }

  Statement* parse_create(std::uint32_t begin) {
    expect_kw(Keyword::Create);
    TempKeyword temp = TempKeyword::None;
    // TEMP or TEMPORARY is accepted only before TABLE, VIEW or TRIGGER; before INDEX or VIRTUAL it
    // is a syntax error.
    if (accept_kw(Keyword::Temp)) temp = TempKeyword::Temp;
    else if (accept_kw(Keyword::Temporary)) temp = TempKeyword::Temporary;
    if (at_kw(Keyword::Table)) return parse_create_table(begin, temp);
    if (at_kw(Keyword::View)) return parse_create_view(begin, temp);
    if (at_kw(Keyword::Trigger)) return parse_create_trigger(begin, temp);
    if (temp != TempKeyword::None) syntax_error();
    if (at_kw(Keyword::Unique) || at_kw(Keyword::Index)) return parse_create_index(begin);
    if (at_kw(Keyword::Virtual)) return parse_create_virtual_table(begin);
    syntax_error();
  }

  Statement* parse_create_table(std::uint32_t begin, TempKeyword temp) {
    expect_kw(Keyword::Table);
    auto* s = make<CreateTableStatement>(begin);
    s->temp = temp;
    s->if_not_exists = parse_if_not_exists();
    s->name = parse_fullname();
    // CREATE TABLE ... AS SELECT has no column list and no table options.
    if (accept_kw(Keyword::As)) {
      s->as_select = parse_select();
      return finish(s);
    }
    expect(TokenKind::LeftParen);
    std::vector<ColumnDef*> columns;
    std::vector<TableConstraint> constraints;
    // At least one column definition comes first; table constraints may follow a comma after the
    // columns.
    columns.push_back(parse_column_def());
    while (accept(TokenKind::Comma)) {
      // A comma followed by a constraint keyword ends the columns, and the consumed comma tells
      // the check below that constraints follow.
      if (at_table_constraint_start()) break;
      columns.push_back(parse_column_def());
    }
    // The last consumed token is a comma only when the column loop stopped at a constraint
    // keyword.
    if (pos_ > 0 && toks_[pos_ - 1].kind == TokenKind::Comma) {
      // Table constraints, separated by optional commas.
      for (;;) {
        if (!parse_table_constraint(constraints)) break;
        // Commas between table constraints are optional, so PRIMARY KEY(a) UNIQUE(b) is accepted,
        // but a comma right before ) is not.
        accept(TokenKind::Comma);
        if (at(TokenKind::RightParen)) {
          if (toks_[pos_ - 1].kind == TokenKind::Comma) syntax_error();
          break;
        }
      }
    }
    expect(TokenKind::RightParen);
    s->columns = to_list(columns);
    s->constraints = to_list(constraints);
    std::vector<TableOption> options;
    // [option] (, option)*
    if (is_nm_token(peek()) || at(TokenKind::Comma)) {
      bool first = true;
      do {
        if (first && at(TokenKind::Comma)) {
          first = false;
          continue;
        }
        first = false;
        const Token& t = peek();
        if (at_kw(Keyword::Without)) {
          ++pos_;
          const Token& r = peek();
          Identifier w = parse_nm();
          // ROWID must be an unquoted word, compared case-insensitively; anything else, even a
          // quoted rowid, is an unknown option, and STRICT is checked the same way.
          if (!(r.kind == TokenKind::Word && equal_ignoring_ascii_case(w.text, "rowid")))
            fail_at(r, "unknown table option");
          options.push_back(TableOption::WithoutRowid);
        } else {
          Identifier w = parse_nm();
          if (!(t.kind == TokenKind::Word && equal_ignoring_ascii_case(w.text, "strict")))
            fail_at(t, "unknown table option");
          options.push_back(TableOption::Strict);
        }
      } while (accept(TokenKind::Comma));
    }
    s->options = to_list(options);
    return finish(s);
  }

  bool at_table_constraint_start() const {
    return at_kw(Keyword::Constraint) || at_kw(Keyword::Primary) || at_kw(Keyword::Unique) ||
           at_kw(Keyword::Check) || at_kw(Keyword::Foreign);
  }

  // One table constraint (or a dangling CONSTRAINT name); false when none starts here.
  bool parse_table_constraint(std::vector<TableConstraint>& out) {
    TableConstraint c;
    c.begin = cur_begin();
    bool named = false;
    // Several CONSTRAINT names in a row keep only the last.
    while (accept_kw(Keyword::Constraint)) {
      c.name = parse_nm();
      named = true;
    }
    if (accept_kw(Keyword::Primary)) {
      expect_kw(Keyword::Key);
      c.kind = TableConstraintKind::PrimaryKey;
      expect(TokenKind::LeftParen);
      c.columns = parse_sort_list();
      // AUTOINCREMENT goes inside the parentheses here, after the column list.
      if (accept_kw(Keyword::Autoincrement)) c.autoincrement = true;
      expect(TokenKind::RightParen);
      c.conflict = parse_onconf();
    } else if (accept_kw(Keyword::Unique)) {
      c.kind = TableConstraintKind::Unique;
      expect(TokenKind::LeftParen);
      c.columns = parse_sort_list();
      expect(TokenKind::RightParen);
      c.conflict = parse_onconf();
    } else if (accept_kw(Keyword::Check)) {
      c.kind = TableConstraintKind::Check;
      expect(TokenKind::LeftParen);
      c.check = parse_expr();
      expect(TokenKind::RightParen);
      c.conflict = parse_onconf();
    } else if (accept_kw(Keyword::Foreign)) {
      expect_kw(Keyword::Key);
      c.kind = TableConstraintKind::ForeignKey;
      c.fk_columns = parse_paren_names();
      expect_kw(Keyword::References);
      c.references = parse_references_rest();
    } else {
      if (named) return true;  // a CONSTRAINT name with nothing after it is dropped
      return false;
    }
    c.end = prev_end();
    out.push_back(c);
    return true;
  }

  // After REFERENCES: nm [(cols)] refargs [defer_subclause]
  ForeignKeyClause* parse_references_rest() {
    auto* fk = arena_.make<ForeignKeyClause>();
    // The referenced table is a single name, and the column list is optional.
    fk->table = parse_nm();
    if (at(TokenKind::LeftParen)) fk->columns = parse_paren_names();
    std::vector<ForeignKeyEvent> events;
    // MATCH and ON DELETE, ON UPDATE or ON INSERT clauses may appear in any order and number.
    for (;;) {
      if (accept_kw(Keyword::Match)) {
        ForeignKeyEvent e;
        e.kind = ForeignKeyEventKind::Match;
        e.match_name = parse_nm();
        events.push_back(e);
      } else if (at_kw(Keyword::On) &&
                 (at_kw(Keyword::Delete, 1) || at_kw(Keyword::Update, 1) || at_kw(Keyword::Insert, 1))) {
        ++pos_;
        ForeignKeyEvent e;
        Keyword which = next().keyword;
        // Anything but UPDATE, INSERT included, is classed OnDelete; INSERT events are then not
        // kept.
        e.kind = which == Keyword::Update ? ForeignKeyEventKind::OnUpdate : ForeignKeyEventKind::OnDelete;
        if (at_kw(Keyword::Set) && at_kw(Keyword::Null, 1)) {
          pos_ += 2;
          e.action = ForeignKeyAction::SetNull;
        } else if (at_kw(Keyword::Set) && at_kw(Keyword::Default, 1)) {
          pos_ += 2;
          e.action = ForeignKeyAction::SetDefault;
        } else if (accept_kw(Keyword::Cascade)) {
          e.action = ForeignKeyAction::Cascade;
        } else if (accept_kw(Keyword::Restrict)) {
          e.action = ForeignKeyAction::Restrict;
        } else if (at_kw(Keyword::No) && at_kw(Keyword::Action, 1)) {
          pos_ += 2;
          e.action = ForeignKeyAction::NoAction;
        } else {
          syntax_error();
        }
        // ON INSERT is accepted and has no effect; it is not kept.
        if (which != Keyword::Insert) events.push_back(e);
      } else {
        break;
      }
    }
    fk->events = to_list(events);
    // The deferral clause comes last, after all events.
    parse_deferrable(*fk);
    return fk;
  }

  void parse_deferrable(ForeignKeyClause& fk) {
    // NOT DEFERRABLE or DEFERRABLE, then an optional INITIALLY DEFERRED or IMMEDIATE; without
    // either word nothing is consumed, so INITIALLY alone is not read here.
    if (at_kw(Keyword::Not) && at_kw(Keyword::Deferrable, 1)) {
      pos_ += 2;
      fk.deferrable = Deferrable::NotDeferrable;
    } else if (accept_kw(Keyword::Deferrable)) {
      fk.deferrable = Deferrable::Deferrable;
    } else {
      return;
    }
    if (accept_kw(Keyword::Initially)) {
      if (accept_kw(Keyword::Deferred)) fk.initially = InitiallyMode::Deferred;
      else if (accept_kw(Keyword::Immediate)) fk.initially = InitiallyMode::Immediate;
      else syntax_error();
    }
  }

  ColumnDef* parse_column_def() {
    auto* col = make<ColumnDef>(cur_begin());
    col->name = parse_nm();
    // The type is optional; when it has no words col->type stays unset.
    TypeName* type = parse_type_name(true);
    // Words keep a type going, so "x INT GENERATED ALWAYS AS (...)" reads GENERATED ALWAYS as the
    // end of the type; SQLite then takes those two words off the type again.
    bool generated_always = false;
    // Only an argument-free type ending in the unquoted words GENERATED ALWAYS is trimmed: x INT
    // GENERATED ALWAYS AS (y) keeps INT as the type and remembers the two words for the AS
    // constraint that follows.
    if (type->args.empty() && type->words.size() >= 2) {
      const Identifier& w1 = type->words[type->words.size() - 2];
      const Identifier& w2 = type->words[type->words.size() - 1];
      if (!w1.quoted() && !w2.quoted() && equal_ignoring_ascii_case(w1.text, "generated") &&
          equal_ignoring_ascii_case(w2.text, "always")) {
        generated_always = true;
        // Shrinking count drops the two words from the list; their storage stays in the arena.
        type->words.count -= 2;
        // The type's end moves back to the last remaining word, or to its begin when no word
        // remains.
        type->end = type->words.empty() ? type->begin : type->words.back().end;
      }
    }
    if (!type->words.empty()) col->type = type;
    std::vector<ColumnConstraint> cons;
    // A CONSTRAINT name applies to the constraint after it; one followed by another name or by
    // nothing is dropped.
    Identifier pending_name;
    std::uint32_t pending_begin = 0;
    std::size_t pending_first = 0;
    bool has_pending = false;
    for (;;) {
      ColumnConstraint c;
      c.begin = cur_begin();
      // token_count counts the constraint's tokens from first_token, which includes a CONSTRAINT
      // name that belongs to it.
      std::size_t first_token = pos_;
      // The name waits until a constraint follows; a second CONSTRAINT replaces it, and one left
      // at the end is dropped.
      if (accept_kw(Keyword::Constraint)) {
        pending_name = parse_nm();
        pending_begin = c.begin;
        pending_first = first_token;
        has_pending = true;
        continue;
      }
      // Any token that starts no constraint ends the column, such as the table's comma or closing
      // parenthesis.
      if (!at_column_constraint_start()) break;
      if (has_pending) {
        c.name = pending_name;
        c.begin = pending_begin;
        first_token = pending_first;
        has_pending = false;
      }
      if (at_kw(Keyword::Primary)) {
        pos_ += 1;
        expect_kw(Keyword::Key);
        c.kind = ColumnConstraintKind::PrimaryKey;
        if (accept_kw(Keyword::Asc)) c.order = SortOrder::Asc;
        else if (accept_kw(Keyword::Desc)) c.order = SortOrder::Desc;
        c.conflict = parse_onconf();
        c.end = prev_end();
        c.token_count = static_cast<std::uint32_t>(pos_ - first_token);
        cons.push_back(c);
        // AUTOINCREMENT directly after PRIMARY KEY becomes a separate one-token constraint;
        // elsewhere it is not accepted.
        if (at_kw(Keyword::Autoincrement)) {
          ColumnConstraint a;
          a.kind = ColumnConstraintKind::Autoincrement;
          a.begin = cur_begin();
          ++pos_;
          a.end = prev_end();
          a.token_count = 1;
          cons.push_back(a);
        }
        continue;
      } else if (at_kw(Keyword::Not) && at_kw(Keyword::Null, 1)) {
        pos_ += 2;
        c.kind = ColumnConstraintKind::NotNull;
        c.conflict = parse_onconf();
      } else if (accept_kw(Keyword::Null)) {
        c.kind = ColumnConstraintKind::Null;
        c.conflict = parse_onconf();
      } else if (accept_kw(Keyword::Unique)) {
        c.kind = ColumnConstraintKind::Unique;
        c.conflict = parse_onconf();
      } else if (accept_kw(Keyword::Check)) {
        c.kind = ColumnConstraintKind::Check;
        expect(TokenKind::LeftParen);
        c.expr = parse_expr();
        expect(TokenKind::RightParen);
      } else if (accept_kw(Keyword::Default)) {
        c.kind = ColumnConstraintKind::Default;
        parse_default(c);
      } else if (accept_kw(Keyword::Collate)) {
        c.kind = ColumnConstraintKind::Collate;
        c.collation = parse_ids();
      } else if (accept_kw(Keyword::References)) {
        c.kind = ColumnConstraintKind::References;
        c.references = parse_references_rest();
      } else if (at_kw(Keyword::Deferrable) || (at_kw(Keyword::Not) && at_kw(Keyword::Deferrable, 1))) {
        // A deferral clause standing alone applies to the foreign key before it.
        ForeignKeyClause* fk = nullptr;
        // Searches back for the latest REFERENCES of this column and completes its deferral in
        // place, adding no new constraint.
        for (auto it = cons.rbegin(); it != cons.rend(); ++it)
          if (it->kind == ColumnConstraintKind::References) {
            fk = it->references;
            break;
          }
        if (fk != nullptr) {
          parse_deferrable(*fk);
          continue;
        }
        // Kept as an option of its own, so that later checks see every clause the column has.
        c.kind = ColumnConstraintKind::Deferral;
        // A fresh ForeignKeyClause holds only the deferral settings.
        c.references = arena_.make<ForeignKeyClause>();
        parse_deferrable(*c.references);
      } else if (at_kw(Keyword::Generated) || at_kw(Keyword::As)) {
        c.kind = ColumnConstraintKind::Generated;
        // When the type loop swallowed GENERATED ALWAYS, an AS that is the column's first
        // constraint inherits generated_always.
        if (generated_always && cons.empty() && at_kw(Keyword::As)) c.generated_always = true;
        if (accept_kw(Keyword::Generated)) {
          expect_kw(Keyword::Always);
          c.generated_always = true;
        }
        expect_kw(Keyword::As);
        expect(TokenKind::LeftParen);
        c.expr = parse_expr();
        expect(TokenKind::RightParen);
        // An unquoted word that starts no constraint after the expression names the storage,
        // STORED or VIRTUAL, matched case-insensitively; any other such word fails.
        if (peek().kind == TokenKind::Word && is_id_class(peek()) && !at_column_constraint_start()) {
          const Token& st = next();
          std::string_view w = text_of(st);
          if (equal_ignoring_ascii_case(w, "stored")) c.storage = GeneratedStorage::Stored;
          else if (equal_ignoring_ascii_case(w, "virtual")) c.storage = GeneratedStorage::Virtual;
          else fail_at(st, "unknown generated column storage");
        }
      }
      c.end = prev_end();
      c.token_count = static_cast<std::uint32_t>(pos_ - first_token);
      cons.push_back(c);
    }
    col->constraints = to_list(cons);
    return finish(col);
  }

  bool at_column_constraint_start() const {
    return at_kw(Keyword::Constraint) || at_kw(Keyword::Primary) || (at_kw(Keyword::Not) && at_kw(Keyword::Null, 1)) ||
           at_kw(Keyword::Null) || at_kw(Keyword::Unique) || at_kw(Keyword::Check) || at_kw(Keyword::Default) ||
           at_kw(Keyword::Collate) || at_kw(Keyword::References) || at_kw(Keyword::Deferrable) ||
           (at_kw(Keyword::Not) && at_kw(Keyword::Deferrable, 1)) || at_kw(Keyword::Generated) || at_kw(Keyword::As);
  }

  // DEFAULT term | DEFAULT (expr) | DEFAULT +term | DEFAULT -term | DEFAULT id
  void parse_default(ColumnConstraint& c) {
    const Token& t = peek();
    // Only the parenthesised form allows a general expression; the other forms take a single term
    // or name.
    if (t.kind == TokenKind::LeftParen) {
      ++pos_;
      auto* p = make<ParenExpr>(t.begin);
      p->inner = parse_expr();
      expect(TokenKind::RightParen);
      c.expr = finish(p);
      c.default_form = DefaultForm::Parenthesized;
      return;
    }
    // A sign applies to one term, so DEFAULT -1 builds a Negate over the literal 1 rather than a
    // signed literal.
    if (t.kind == TokenKind::Plus || t.kind == TokenKind::Minus) {
      ++pos_;
      auto* u = make<UnaryExpr>(t.begin);
      u->op = t.kind == TokenKind::Plus ? UnaryOp::Plus : UnaryOp::Negate;
      u->operand = parse_default_term();
      c.expr = finish(u);
      c.default_form = DefaultForm::Signed;
      return;
    }
    // An id gives a bare identifier default, except the CURRENT_* words, which fall through to
    // parse_default_term as literals.
    if (is_id_token(t) && !at_kw(Keyword::CurrentDate) && !at_kw(Keyword::CurrentTime) &&
        !at_kw(Keyword::CurrentTimestamp)) {
      ++pos_;
      // Unquoted true and false become boolean literals instead of identifiers.
      if (t.kind == TokenKind::Word && t.keyword == Keyword::None) {
        std::string_view w = text_of(t);
        if (equal_ignoring_ascii_case(w, "true") || equal_ignoring_ascii_case(w, "false")) {
          c.expr = literal(equal_ignoring_ascii_case(w, "true") ? LiteralKind::True : LiteralKind::False, w, t);
          c.default_form = DefaultForm::Literal;
          return;
        }
      }
      auto* col = make<ColumnRefExpr>(t.begin);
      col->column = ident_of(t);
      col->end = t.end;
      c.expr = col;
      c.default_form = DefaultForm::Identifier;
      return;
    }
    // Otherwise a number, string, blob, NULL or CURRENT_* word; anything else is a syntax error.
    c.expr = parse_default_term();
    c.default_form = DefaultForm::Literal;
  }

  Expr* parse_default_term() {
    // Accepts a single literal token; unlike parse_primary it allows no name, call, subquery or
    // parenthesis.
    const Token& t = peek();
    switch (t.kind) {
      case TokenKind::Number: ++pos_; return literal(LiteralKind::Number, text_of(t), t);
      case TokenKind::String: ++pos_; return literal(LiteralKind::String, unquote(t), t);
      case TokenKind::Blob: {
        ++pos_;
        std::string_view raw = text_of(t);
        return literal(LiteralKind::Blob, raw.substr(2, raw.size() - 3), t);
      }
      case TokenKind::Word:
        switch (t.keyword) {
          case Keyword::Null: ++pos_; return literal(LiteralKind::Null, text_of(t), t);
          case Keyword::CurrentTime: ++pos_; return literal(LiteralKind::CurrentTime, text_of(t), t);
          case Keyword::CurrentDate: ++pos_; return literal(LiteralKind::CurrentDate, text_of(t), t);
          case Keyword::CurrentTimestamp: ++pos_; return literal(LiteralKind::CurrentTimestamp, text_of(t), t);
          default: break;
        }
        break;
      default:
        break;
    }
    syntax_error();
  }

  Statement* parse_create_index(std::uint32_t begin) {
    auto* s = make<CreateIndexStatement>(begin);
    // UNIQUE may precede INDEX; parse_create has already seen one of the two.
    if (accept_kw(Keyword::Unique)) s->unique = true;
    expect_kw(Keyword::Index);
    s->if_not_exists = parse_if_not_exists();
    s->name = parse_fullname();
    expect_kw(Keyword::On);
    // The indexed table is a single name, so ON main.t fails at the dot when ( is expected.
    s->table = parse_nm();
    expect(TokenKind::LeftParen);
    s->columns = parse_sort_list();
    expect(TokenKind::RightParen);
    if (accept_kw(Keyword::Where)) s->where = parse_expr();
    return finish(s);
  }

  Statement* parse_create_view(std::uint32_t begin, TempKeyword temp) {
    expect_kw(Keyword::View);
    auto* s = make<CreateViewStatement>(begin);
    s->temp = temp;
    s->if_not_exists = parse_if_not_exists();
    s->name = parse_fullname();
    // An optional column list comes before AS.
    if (at(TokenKind::LeftParen)) s->columns = parse_paren_names();
    expect_kw(Keyword::As);
    s->query = parse_select();
    return finish(s);
  }

  Statement* parse_create_trigger(std::uint32_t begin, TempKeyword temp) {
    expect_kw(Keyword::Trigger);
    auto* s = make<CreateTriggerStatement>(begin);
    s->temp = temp;
    s->if_not_exists = parse_if_not_exists();
    s->name = parse_fullname();
    // The trigger time is optional; without one, time keeps its default.
    if (accept_kw(Keyword::Before)) s->time = TriggerTime::Before;
    else if (accept_kw(Keyword::After)) s->time = TriggerTime::After;
    else if (at_kw(Keyword::Instead) && at_kw(Keyword::Of, 1)) {
      pos_ += 2;
      s->time = TriggerTime::InsteadOf;
    }
    if (accept_kw(Keyword::Delete)) {
      s->event = TriggerEvent::Delete;
    } else if (accept_kw(Keyword::Insert)) {
      s->event = TriggerEvent::Insert;
    } else if (accept_kw(Keyword::Update)) {
      s->event = TriggerEvent::Update;
      // UPDATE OF takes an unparenthesised list of column names.
      if (accept_kw(Keyword::Of)) {
        std::vector<Identifier> cols;
        do {
          cols.push_back(parse_nm());
        } while (accept(TokenKind::Comma));
        s->update_of = to_list(cols);
      }
    } else {
      syntax_error();
    }
    expect_kw(Keyword::On);
    s->table = parse_fullname();
    // FOR EACH ROW is optional and must be spelled in full.
    if (at_kw(Keyword::For)) {
      ++pos_;
      expect_kw(Keyword::Each);
      expect_kw(Keyword::Row);
      s->for_each_row = true;
    }
    if (accept_kw(Keyword::When)) s->when = parse_expr();
    expect_kw(Keyword::Begin);
    std::vector<Statement*> body;
    // The body needs at least one statement, each ended by a semicolon, until END; only UPDATE,
    // INSERT, REPLACE, DELETE and queries are allowed, and end of input fails as incomplete.
    do {
      std::uint32_t sb = cur_begin();
      if (at_kw(Keyword::Update)) body.push_back(parse_update(sb, nullptr, true));
      else if (at_kw(Keyword::Insert) || at_kw(Keyword::Replace)) body.push_back(parse_insert(sb, nullptr, true));
      else if (at_kw(Keyword::Delete)) body.push_back(parse_delete(sb, nullptr, true));
      else if (at_select_start()) {
        auto* sel = make<SelectStatement>(sb);
        sel->query = parse_select();
        body.push_back(finish(sel));
      } else {
        syntax_error();
      }
      expect(TokenKind::Semicolon);
    } while (!at_kw(Keyword::End));
    // Consumes the END keyword.
    ++pos_;
    s->body = to_list(body);
    return finish(s);
  }

  Statement* parse_create_virtual_table(std::uint32_t begin) {
    expect_kw(Keyword::Virtual);
    expect_kw(Keyword::Table);
    auto* s = make<CreateVirtualTableStatement>(begin);
    s->if_not_exists = parse_if_not_exists();
    s->name = parse_fullname();
    expect_kw(Keyword::Using);
    s->module = parse_nm();
    if (accept(TokenKind::LeftParen)) {
      s->has_args = true;
      std::vector<std::string_view> args;
      // Arguments are free token lists separated by top-level commas; parentheses nest.
      std::uint32_t arg_begin = cur_begin();
      std::uint32_t arg_end = arg_begin;
      bool any = false;
      int nesting = 0;
      for (;;) {
        // An unclosed argument list reaches end of input and fails as incomplete.
        if (at_eof()) syntax_error();
        const Token& t = peek();
        // Only a comma or ) at depth 0 ends an argument, so USING m(a, b(c, d)) gives two
        // arguments, a and b(c, d).
        if (nesting == 0 && (t.kind == TokenKind::Comma || t.kind == TokenKind::RightParen)) {
          // A position with no tokens yields an empty view, so m(a,,b) has three arguments and m()
          // has one empty argument.
          args.push_back(any ? src_.substr(arg_begin, arg_end - arg_begin) : std::string_view{});
          ++pos_;
          if (t.kind == TokenKind::RightParen) break;
          any = false;
          continue;
        }
        if (t.kind == TokenKind::LeftParen) ++nesting;
        // The depth drops only on a ) that does not close the list, since the depth-0 case
        // returned above.
        if (t.kind == TokenKind::RightParen) --nesting;
        if (!any) arg_begin = t.begin;
        any = true;
        arg_end = t.end;
        ++pos_;
      }
      s->args = to_list(args);
    }
    return finish(s);
  }

  Statement* parse_drop(std::uint32_t begin) {
    expect_kw(Keyword::Drop);
    auto* s = make<DropStatement>(begin);
    // The object kind is required; IF EXISTS is optional and the name may carry a schema.
    if (accept_kw(Keyword::Table)) s->object = DropKind::Table;
    else if (accept_kw(Keyword::Index)) s->object = DropKind::Index;
    else if (accept_kw(Keyword::View)) s->object = DropKind::View;
    else if (accept_kw(Keyword::Trigger)) s->object = DropKind::Trigger;
    else syntax_error();
    if (at_kw(Keyword::If)) {
      ++pos_;
      expect_kw(Keyword::Exists);
      s->if_exists = true;
    }
    s->name = parse_fullname();
    return finish(s);
  }

  Statement* parse_alter(std::uint32_t begin) {
    expect_kw(Keyword::Alter);
    expect_kw(Keyword::Table);
    auto* s = make<AlterTableStatement>(begin);
    s->table = parse_fullname();
    // RENAME TO renames the table, while RENAME [COLUMN] a TO b renames a column.
    if (accept_kw(Keyword::Rename)) {
      if (accept_kw(Keyword::To)) {
        s->action = AlterAction::RenameTable;
        s->new_name = parse_nm();
      } else {
        s->action = AlterAction::RenameColumn;
        if (accept_kw(Keyword::Column)) s->column_keyword = true;
        s->column = parse_nm();
        expect_kw(Keyword::To);
        s->new_name = parse_nm();
      }
    } else if (accept_kw(Keyword::Add)) {
      s->action = AlterAction::AddColumn;
      if (accept_kw(Keyword::Column)) s->column_keyword = true;
      // ADD [COLUMN] takes a full column definition with its constraints.
      s->column_def = parse_column_def();
    } else if (accept_kw(Keyword::Drop)) {
      s->action = AlterAction::DropColumn;
      if (accept_kw(Keyword::Column)) s->column_keyword = true;
      s->column = parse_nm();
    } else {
      syntax_error();
    }
    return finish(s);
  }

  // The arena copy of the input; every token offset indexes into it.
  std::string_view src_;
  SqlArena& arena_;
  // Significant tokens only; retokenize_window_keywords edits their keywords in place.
  std::vector<Token> toks_;
  // Sentinel returned by peek beyond the last token.
  Token eof_;
  // Index of the next token to consume; equals toks_.size() at end of input.
  std::size_t pos_ = 0;
  // Open nesting levels, compared with limit_ by charge.
  int depth_ = 0;
  int limit_;
  // Operator and operand stacks shared by every parse_binary call; a nested call works above the
  // entries it finds and removes all it adds.
  std::vector<OpEntry> ops_;
  std::vector<Expr*> vals_;
};

// Keeps every token except Whitespace, in order, so the grammar never sees spacing.
std::vector<Token> significant_tokens(std::span<const Token> tokens) {
  std::vector<Token> out;
  out.reserve(tokens.size());
  for (const Token& t : tokens)
    if (t.kind != TokenKind::Whitespace) out.push_back(t);
  return out;
}

}  // namespace

// `tokens` must come from tokenizing `text`, since their offsets index into the arena copy of that
// text.
std::expected<StatementList, ParseError> parse_tokens(std::string_view text, std::span<const Token> tokens,
                                                      int recursion_limit) {
  // The arena is created first and moved into the result only on success; on failure it is
  // destroyed together with every node.
  auto arena = std::make_unique<SqlArena>();
  // Parses over an arena copy, so the tree's string views stay valid after the caller's text is
  // gone.
  std::string_view source = arena->copy(text);
  try {
    Parser parser(source, *arena, significant_tokens(tokens), recursion_limit);
    std::vector<Statement*> statements = parser.parse_all();
    return StatementList(std::move(arena), std::move(statements));
  } catch (ParseFailure& failure) {
    return std::unexpected(std::move(failure.error));
  }
}

std::expected<StatementList, ParseError> parse(std::string_view text, int recursion_limit) {
  std::vector<Token> tokens;
  // Pre-sizes the vector from the input length; it still grows if more tokens come.
  tokens.reserve(text.size() / 3 + 8);
  TokenizeError error;
  // A tokenizer error is returned before any parsing starts and never reaches the Parser.
  if (!tokenize(text, tokens, error)) return std::unexpected(ParseError::from_tokenize(std::move(error)));
  return parse_tokens(text, tokens, recursion_limit);
}

// Like parse, but for one standalone expression with nothing after it.
std::expected<ParsedExpr, ParseError> parse_expression(std::string_view text, int recursion_limit) {
  std::vector<Token> tokens;
  TokenizeError error;
  if (!tokenize(text, tokens, error)) return std::unexpected(ParseError::from_tokenize(std::move(error)));
  auto arena = std::make_unique<SqlArena>();
  std::string_view source = arena->copy(text);
  try {
    Parser parser(source, *arena, significant_tokens(tokens), recursion_limit);
    const Expr* e = parser.parse_single_expression();
    // The arena moves into the ParsedExpr together with the expression that points into it.
    return ParsedExpr{std::move(arena), e};
  } catch (ParseFailure& failure) {
    return std::unexpected(std::move(failure.error));
  }
}

}  // namespace velkoro::platform::sql
