/*
 * Works out which shard-key values one statement of a translated batch can touch, so that it can
 * be routed. infer_shard_key checks the statement index and the bound parameter count against the
 * normalized batch, resolves the database name, then dispatches on statement kind. INSERT reads
 * the key column of each VALUES row, while UPDATE, DELETE and a one-table SELECT walk the WHERE
 * tree, turning equalities on the key column into value lists that AND intersects and OR unites.
 * Literals and bound parameters are converted to the catalog key type, and any comparison whose
 * value is not a constant leaves the table unconstrained.
 */
#include "sql/inference.h"

#include <algorithm>
#include <random>
#include <unordered_set>

#include "common/ascii.h"
#include "common/format.h"
#include "sql/normalizer.h"

namespace velkoro::sql {

namespace ast = platform::sql;

namespace {

// The subset check refuses expressions nested past 128 levels; anything deeper than this reached
// inference without that check and is refused instead of being walked on the machine stack.
constexpr std::size_t kMaxConstraintDepth = 1024;

// What one compared expression contributes.
struct NotConstant {};
// NullKey marks a compared value that is NULL: an equality with it matches no row, and an INSERT
// row that carries it is refused.
struct NullKey {};
using KeyValueOutcome = std::variant<ShardKeyValue, NotConstant, NullKey>;

// Unconstrained (nullopt) or a finite list of distinct values (possibly empty).
using KeyConstraint = std::optional<std::vector<ShardKeyValue>>;

// The shard-key column as a WHERE clause names it: qualifier is the alias if one is written, else
// the table name, lowercased unless quoted; the views point into strings owned by the caller for
// the whole walk.
struct KeyColumnContext {
  std::string_view qualifier;
  std::string_view key_column;
  ShardKeyTypeOrNone key_type;
};

// Everything the walk needs about the statement being inferred, held by reference; built per call
// of infer_shard_key, it must not outlive the catalog, batch and params it points at.
struct InferenceContext {
  const CatalogView& catalog;
  std::string_view database_name;
  const TranslatedSql& batch;
  std::uint64_t statement_index;
  std::span<const SqlValue> params;

  // The 1-based number used in error messages, so index 0 is reported as statement 1.
  std::uint64_t statement_number() const noexcept { return statement_index + 1; }
};

// Removes any number of enclosing parentheses, e.g. ((x)) gives x; a null pointer stays null.
const ast::Expr* strip_parens(const ast::Expr* expr) noexcept {
  while (expr != nullptr && expr->kind == ast::ExprKind::Paren) expr = expr->as<ast::ParenExpr>().inner;
  return expr;
}

EngineError type_mismatch(const InferenceContext& ctx) {
  return EngineError(ErrorKind::TypeMismatch,
                     strformat("statement {} has a shard-key value incompatible with its catalog type",
                               ctx.statement_number()));
}

EngineError out_of_range(const InferenceContext& ctx) {
  return EngineError(ErrorKind::NumericOutOfRange,
                     strformat("statement {} has a shard-key integer outside the signed 64-bit range",
                               ctx.statement_number()));
}

// Used both for a name that is not a valid catalog identifier and for a valid name the catalog
// does not hold, so a caller cannot tell the two apart.
EngineError absent_table() {
  return EngineError(ErrorKind::InvalidQuery,
                     "SQL statement references a table absent from the selected logical database");
}

// Refuses empty text and anything beyond 0-9, such as a decimal point, an exponent or a hex
// prefix, so such number literals count as a type mismatch for an Int64 key.
bool is_ascii_digits(std::string_view text) noexcept {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// The Int64 value of a digits-only literal under `negative` signs.
Result<ShardKeyValue> integer_literal(std::string_view digits, bool negative, const InferenceContext& ctx) {
  if (!is_ascii_digits(digits)) return std::unexpected(type_mismatch(ctx));
  // The magnitude may reach 2^63 because -2^63 is a valid Int64 whose magnitude has no positive
  // Int64 counterpart.
  constexpr std::uint64_t kLimit = 9223372036854775808ull;  // 2^63
  std::uint64_t magnitude = 0;
  for (char c : digits) {
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Checks before multiplying that magnitude * 10 + digit stays at or below 2^63, rearranged so
    // that nothing overflows; any digit string above 2^63 stops here as out of range.
    if (magnitude > (kLimit - digit) / 10) return std::unexpected(out_of_range(ctx));
    magnitude = magnitude * 10 + digit;
  }
  // Exactly 2^63 is valid only as -9223372036854775808; without a minus it is one past the largest
  // Int64.
  if (magnitude == kLimit && !negative) return std::unexpected(out_of_range(ctx));
  // The negation is done in unsigned arithmetic, where 0 - 2^63 wraps to 2^63 and converts to the
  // smallest Int64, so negating a signed value is never needed.
  std::int64_t value = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return ShardKeyValue::int64(value);
}

// Maps the placeholder's source span to its 1-based parameter number through the normalizer's slot
// table, then converts the bound value to the key type; a NULL parameter yields NullKey whatever
// the key type.
Result<KeyValueOutcome> placeholder_value(const ast::PlaceholderExpr& placeholder, ShardKeyTypeOrNone key_type,
                                          const InferenceContext& ctx) {
  std::optional<std::uint64_t> number =
      placeholder_ordinal(ctx.batch.normalized.placeholder_slots, ctx.statement_index, placeholder.span);
  // A missing slot, the number 0, or a number past the bound parameters means the slot table and
  // the parameters disagree, so this is an internal error rather than one in the user's SQL.
  if (!number || *number == 0 || *number > ctx.params.size()) return std::unexpected(inference_metadata_mismatch());
  const SqlValue& param = ctx.params[*number - 1];
  using Tag = SqlValue::Tag;
  if (param.tag() == Tag::Null) return KeyValueOutcome(NullKey{});
  switch (key_type) {
    case ShardKeyTypeOrNone::Int64:
      if (param.tag() == Tag::Int64) return KeyValueOutcome(ShardKeyValue::int64(param.as_int64()));
      if (param.tag() == Tag::UInt64) {
        // A UInt64 above the largest Int64 cannot be held by an Int64 key, e.g. 2^63 exactly, and
        // is refused as out of range.
        if (param.as_uint64() > 9223372036854775807ull) return std::unexpected(out_of_range(ctx));
        return KeyValueOutcome(ShardKeyValue::int64(static_cast<std::int64_t>(param.as_uint64())));
      }
      break;
    case ShardKeyTypeOrNone::Text:
      if (param.tag() == Tag::Text) return KeyValueOutcome(ShardKeyValue::text(param.as_text()));
      if (param.tag() == Tag::NonUtf8Text)
        return fail(ErrorKind::InvalidTextEncoding,
                    strformat("statement {} binds non-UTF-8 text to its shard key", ctx.statement_number()));
      break;
    case ShardKeyTypeOrNone::Binary:
      if (param.tag() == Tag::Binary) return KeyValueOutcome(ShardKeyValue::binary(param.as_binary()));
      break;
    // A None key type reaching value conversion is treated as inconsistent metadata rather than as
    // a type mismatch.
    case ShardKeyTypeOrNone::None:
      return std::unexpected(inference_metadata_mismatch());
  }
  return std::unexpected(type_mismatch(ctx));
}

// The key value of one compared expression.
Result<KeyValueOutcome> shard_key_value(const ast::Expr* expr, ShardKeyTypeOrNone key_type,
                                        const InferenceContext& ctx) {
  expr = strip_parens(expr);
  if (expr == nullptr) return std::unexpected(inference_metadata_mismatch());
  if (key_type == ShardKeyTypeOrNone::Int64) {
    // A chain of unary signs (parentheses allowed between them) around a number literal.
    bool negative = false;
    // signed_chain records that at least one sign was seen, so that a signed placeholder or column
    // such as -? is reported as not constant instead of falling through to the cases below, which
    // would drop the sign.
    bool signed_chain = false;
    const ast::Expr* inner = expr;
    while (inner != nullptr) {
      if (inner->kind == ast::ExprKind::Paren) {
        inner = inner->as<ast::ParenExpr>().inner;
      } else if (inner->kind == ast::ExprKind::Unary &&
                 (inner->as<ast::UnaryExpr>().op == ast::UnaryOp::Negate ||
                  inner->as<ast::UnaryExpr>().op == ast::UnaryOp::Plus)) {
        const auto& unary = inner->as<ast::UnaryExpr>();
        // Each Negate flips the sign, so -(-5) yields 5 and -(+5) yields -5; a Plus only marks the
        // chain.
        if (unary.op == ast::UnaryOp::Negate) negative = !negative;
        signed_chain = true;
        inner = unary.operand;
      } else {
        break;
      }
    }
    if (inner == nullptr) return std::unexpected(inference_metadata_mismatch());
    // Only an Int64 key takes the signed path; for a Text or Binary key a number literal reaches
    // the switch below and is refused.
    if (inner->kind == ast::ExprKind::Literal && inner->as<ast::LiteralExpr>().literal == ast::LiteralKind::Number) {
      auto value = VK_TRY(integer_literal(inner->as<ast::LiteralExpr>().text, negative, ctx));
      return KeyValueOutcome(std::move(value));
    }
    if (signed_chain) return KeyValueOutcome(NotConstant{});
  }
  // Without a sign chain, a placeholder takes its value from the bound parameters; any other
  // non-literal, such as a column or a function call, leaves the key unconstrained.
  if (expr->kind == ast::ExprKind::Placeholder)
    return placeholder_value(expr->as<ast::PlaceholderExpr>(), key_type, ctx);
  if (expr->kind != ast::ExprKind::Literal) return KeyValueOutcome(NotConstant{});
  const auto& literal = expr->as<ast::LiteralExpr>();
  switch (literal.literal) {
    // A number literal reaching here belongs to a Text or Binary key, since Int64 keys returned
    // above, and booleans fit no key type, so all three are mismatches.
    case ast::LiteralKind::Number:
    case ast::LiteralKind::True:
    case ast::LiteralKind::False:
      return std::unexpected(type_mismatch(ctx));
    case ast::LiteralKind::String:
      if (key_type == ShardKeyTypeOrNone::Text) return KeyValueOutcome(ShardKeyValue::text(std::string(literal.text)));
      return std::unexpected(type_mismatch(ctx));
    case ast::LiteralKind::Null:
      return KeyValueOutcome(NullKey{});
    default:
      return std::unexpected(inference_metadata_mismatch());
  }
}

// Turns one compared value into a constraint: a value that is not constant gives nullopt, meaning
// no limit, and a concrete value gives a one-element list.
Result<KeyConstraint> key_value_constraint(const ast::Expr* expr, ShardKeyTypeOrNone key_type,
                                           const InferenceContext& ctx) {
  auto outcome = VK_TRY(shard_key_value(expr, key_type, ctx));
  if (std::holds_alternative<NotConstant>(outcome)) return KeyConstraint();
  std::vector<ShardKeyValue> values;
  if (auto* value = std::get_if<ShardKeyValue>(&outcome)) values.push_back(std::move(*value));
  return KeyConstraint(std::move(values));  // NULL matches nothing: the empty list
}

// A bare column name matches the key column by identifier rules; a two-part name must also match
// the qualifier, compared lowercased unless quoted. Names with more parts never match, so their
// equalities place no limit.
bool is_shard_key_column(const ast::Expr* expr, const KeyColumnContext& key) noexcept {
  expr = strip_parens(expr);
  if (expr == nullptr || expr->kind != ast::ExprKind::ColumnRef) return false;
  const auto& column = expr->as<ast::ColumnRefExpr>();
  switch (column.part_count()) {
    case 1:
      return identifier_matches_column(column.column, key.key_column);
    case 2: {
      bool qualifier_matches = column.table.quoted() ? column.table.text == key.qualifier
                                                     : ascii_lower(column.table.text) == key.qualifier;
      return qualifier_matches && identifier_matches_column(column.column, key.key_column);
    }
    default:
      return false;
  }
}

bool contains(const std::vector<ShardKeyValue>& values, const ShardKeyValue& value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

// Recursively reduces a WHERE tree to a key constraint. For example, key = 1 OR key = 2 gives [1,
// 2]; (key = 1 OR key = 2) AND key = 2 gives [2]; key = 1 AND key = 2 gives the empty list, which
// no row can satisfy.
Result<KeyConstraint> collect_key_constraint(const ast::Expr* expr, const KeyColumnContext& key,
                                             const InferenceContext& ctx, std::size_t depth) {
  if (depth > kMaxConstraintDepth) return std::unexpected(inference_metadata_mismatch());
  expr = strip_parens(expr);
  if (expr == nullptr) return std::unexpected(inference_metadata_mismatch());
  // Anything but a binary operator, e.g. a bare column or a function call, places no limit on the
  // key.
  if (expr->kind != ast::ExprKind::Binary) return KeyConstraint();
  const auto& binary = expr->as<ast::BinaryExpr>();
  switch (binary.op) {
    case ast::BinaryOp::Equal:
      // Equality is matched in either order, so 5 = key works like key = 5; an equality between
      // two non-key expressions places no limit.
      if (is_shard_key_column(binary.left, key)) return key_value_constraint(binary.right, key.key_type, ctx);
      if (is_shard_key_column(binary.right, key)) return key_value_constraint(binary.left, key.key_type, ctx);
      return KeyConstraint();
    case ast::BinaryOp::And: {
      // The left side is walked first and its error is returned before the right side is looked
      // at.
      auto left = collect_key_constraint(binary.left, key, ctx, depth + 1);
      if (!left) return left;
      auto right = collect_key_constraint(binary.right, key, ctx, depth + 1);
      if (!right) return right;
      // AND keeps the tighter side: if one side is unconstrained the other decides alone, and if
      // both are lists only their common values survive.
      if (!*left) return right;
      if (!*right) return left;
      return KeyConstraint(retain_common_key_values(**left, **right));
    }
    case ast::BinaryOp::Or: {
      auto left = collect_key_constraint(binary.left, key, ctx, depth + 1);
      if (!left) return left;
      auto right = collect_key_constraint(binary.right, key, ctx, depth + 1);
      if (!right) return right;
      // OR is unconstrained as soon as either side is, because rows matching that side may hold
      // any key; otherwise the lists are united without repeats, e.g. [1, 2] OR [2, 3] gives [1,
      // 2, 3].
      if (!*left || !*right) return KeyConstraint();
      std::vector<ShardKeyValue> values = std::move(**left);
      for (ShardKeyValue& value : **right)
        if (!contains(values, value)) values.push_back(std::move(value));
      return KeyConstraint(std::move(values));
    }
    default:
      return KeyConstraint();
  }
}

// The table of a one-part name, or the error of an absent or unusable name.
Result<CatalogTableRef> lookup_table(const ast::QualifiedName& name, const InferenceContext& ctx) {
  // A schema-qualified name is treated as inconsistent metadata rather than as an absent table.
  if (name.has_schema()) return std::unexpected(inference_metadata_mismatch());
  std::optional<std::string> table_name = normalize_table_identifier(name.name);
  if (!table_name) return std::unexpected(absent_table());
  auto table = VK_TRY(ctx.catalog.lookup_table(ctx.database_name, *table_name));
  // A lookup that succeeds but finds no table becomes absent_table.
  if (!table) return std::unexpected(absent_table());
  return *table;
}

// A table with no shard key: only the table id and the kind are set, and the key type and values
// keep their defaults.
ShardKeyInference unsharded(const CatalogTableRef& table) {
  ShardKeyInference inference;
  inference.table_id = table.table_id;
  inference.inference_kind = InferenceKind::UnshardedTable;
  return inference;
}

ShardKeyInference unconstrained(const CatalogTableRef& table, ShardKeyTypeOrNone key_type) {
  ShardKeyInference inference;
  inference.table_id = table.table_id;
  inference.key_type = key_type;
  inference.inference_kind = InferenceKind::Unconstrained;
  return inference;
}

// The road of UPDATE, DELETE and a one-table SELECT.
Result<ShardKeyInference> infer_where_shard_key(const ast::QualifiedName& name, const ast::Identifier& alias,
                                                const ast::Expr* where, const InferenceContext& ctx) {
  if (name.has_schema()) return std::unexpected(inference_metadata_mismatch());
  std::optional<std::string> table_name = normalize_table_identifier(name.name);
  if (!table_name) return std::unexpected(absent_table());
  // Column references may be qualified by the alias when one is written, otherwise by the table
  // name; the qualifier is lowercased unless quoted, matching how is_shard_key_column compares it.
  const ast::Identifier& qualifier_name = alias.present() ? alias : name.name;
  std::string qualifier =
      qualifier_name.quoted() ? std::string(qualifier_name.text) : ascii_lower(qualifier_name.text);
  auto found = VK_TRY(ctx.catalog.lookup_table(ctx.database_name, *table_name));
  if (!found) return std::unexpected(absent_table());
  const CatalogTableRef& table = *found;
  const std::optional<ShardKeyRef>& key = table.shard_key;
  if (!key) return unsharded(table);
  ShardKeyTypeOrNone key_type = to_key_type_or_none(key->type);
  // With no WHERE clause, every row of the table can be touched.
  if (where == nullptr) return unconstrained(table, key_type);
  auto constraint = VK_TRY(collect_key_constraint(where, KeyColumnContext{qualifier, key->column, key_type}, ctx, 0));
  if (!constraint) return unconstrained(table, key_type);
  ShardKeyInference inference;
  inference.table_id = table.table_id;
  inference.key_type = key_type;
  // An empty list means the WHERE can match no row, e.g. key = NULL or key = 1 AND key = 2.
  std::size_t count = constraint->size();
  inference.inference_kind = count == 0   ? InferenceKind::EmptyKeySet
                             : count == 1 ? InferenceKind::SingleKey
                                          : InferenceKind::MultipleKeys;
  inference.key_values = std::move(*constraint);
  return inference;
}

Result<ShardKeyInference> infer_insert(const ast::InsertStatement& insert, const InferenceContext& ctx) {
  if (insert.with != nullptr) return std::unexpected(inference_metadata_mismatch());
  auto found = VK_TRY(lookup_table(insert.table, ctx));
  const CatalogTableRef& table = found;
  const std::optional<ShardKeyRef>& key = table.shard_key;
  if (!key) return unsharded(table);
  ShardKeyTypeOrNone key_type = to_key_type_or_none(key->type);

  // The key column's position in the explicit column list; with no list, or without the key in it,
  // the values cannot be tied to the key and the insert is unconstrained.
  std::optional<std::size_t> position;
  for (std::size_t i = 0; i < insert.columns.size(); ++i) {
    if (identifier_matches_column(insert.columns[i], key->column)) {
      position = i;
      break;
    }
  }
  if (!position) return unconstrained(table, key_type);
  // SQLite stores the last of the INTEGER PRIMARY KEY column and a rowid alias named in the list,
  // so with an alias listed as well the key column's values no longer prove the stored key. The
  // catalog does not record which column is the rowid, so this holds for every sharded table.
  bool rowid_listed = false;
  for (const ast::Identifier& column : insert.columns)
    if (is_rowid_alias(column.text) && !identifier_matches_column(column, key->column)) rowid_listed = true;
  // The source check comes after the column checks, so an INSERT with another source that does not
  // name the key column still returns unconstrained rather than an error.
  if (insert.source != ast::InsertSourceKind::Values) return std::unexpected(inference_metadata_mismatch());

  ShardKeyInference inference;
  inference.table_id = table.table_id;
  inference.key_type = key_type;
  inference.key_values.reserve(insert.rows.size());
  bool not_constant = false;
  for (const auto& row : insert.rows) {
    // A row shorter than the key's position means the parsed rows and the column list disagree.
    if (*position >= row.size()) return std::unexpected(inference_metadata_mismatch());
    auto outcome = VK_TRY(shard_key_value(row[*position], key_type, ctx));
    // Any NULL key refuses the whole statement, even when the other rows hold valid keys.
    if (std::holds_alternative<NullKey>(outcome))
      return fail(ErrorKind::NotNullViolation,
                  strformat("statement {} supplies NULL for its non-null shard key", ctx.statement_number()));
    if (std::holds_alternative<NotConstant>(outcome)) {
      not_constant = true;  // the remaining rows are still examined for errors
      continue;
    }
    // Once one row is not constant the collected values are no longer needed, since the result
    // will be unconstrained.
    if (!not_constant) inference.key_values.push_back(std::move(std::get<ShardKeyValue>(outcome)));
  }
  if (not_constant || rowid_listed) return unconstrained(table, key_type);
  // With no VALUES rows nothing could be collected, so an empty list here is treated as
  // inconsistent metadata.
  if (inference.key_values.empty()) return std::unexpected(inference_metadata_mismatch());
  // Repeated values count once, e.g. two rows keyed 7 give SingleKey while key_values keeps both
  // entries.
  inference.inference_kind = count_distinct_key_values(inference.key_values) == 1 ? InferenceKind::SingleKey
                                                                                  : InferenceKind::MultipleKeys;
  return inference;
}

// Only a single plain SELECT core is inferred; a WITH, a compound query or another core kind is a
// metadata mismatch. A SELECT without FROM touches no table and gets the default inference,
// exactly one plain table goes through the WHERE road, and a join or subquery in FROM is a
// mismatch.
Result<ShardKeyInference> infer_select(const ast::SelectStatement& statement, const InferenceContext& ctx) {
  const ast::Select* query = statement.query;
  if (query == nullptr || query->with != nullptr || query->is_compound() || query->first == nullptr ||
      query->first->kind != ast::SelectCoreKind::Select)
    return std::unexpected(inference_metadata_mismatch());
  const ast::SelectCore& core = *query->first;
  if (core.from == nullptr || core.from->items.empty()) return ShardKeyInference{};
  if (core.from->items.size() != 1) return std::unexpected(inference_metadata_mismatch());
  const ast::TableRef* table = core.from->items[0].table;
  if (table == nullptr || table->kind != ast::TableRefKind::Table) return std::unexpected(inference_metadata_mismatch());
  return infer_where_shard_key(table->name, table->alias, core.where, ctx);
}

}  // namespace

std::uint64_t ShardKeyValue::hash(std::uint64_t seed) const noexcept {
  // FNV-1a over the kind and the payload, started from the seed.
  std::uint64_t h = 1469598103934665603ull ^ seed;
  auto mix = [&h](const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
      h ^= bytes[i];
      h *= 1099511628211ull;
    }
  };
  // The kind byte is mixed first, so an empty text and an empty binary, whose payloads add no
  // bytes, still hash differently; the Int64 is mixed in the machine's byte order.
  auto k = static_cast<unsigned char>(kind());
  mix(&k, 1);
  switch (kind()) {
    case Kind::Int64: {
      std::int64_t v = as_int64();
      mix(&v, sizeof v);
      break;
    }
    case Kind::Text:
      mix(as_text().data(), as_text().size());
      break;
    case Kind::Binary:
      mix(as_binary().data(), as_binary().size());
      break;
  }
  return h;
}

std::string ascii_lower(std::string_view text) { return lower_ascii(text); }

bool ascii_iequal(std::string_view a, std::string_view b) noexcept { return equal_ignoring_ascii_case(a, b); }

// The three names SQLite accepts for a table's rowid, matched regardless of ASCII case.
bool is_rowid_alias(std::string_view name) noexcept {
  return ascii_iequal(name, "rowid") || ascii_iequal(name, "oid") || ascii_iequal(name, "_rowid_");
}

// A quoted identifier must match the catalog column exactly, while an unquoted one matches
// regardless of ASCII case, e.g. "Id" matches only Id but ID matches id.
bool identifier_matches_column(const ast::Identifier& written, std::string_view column) noexcept {
  return written.quoted() ? written.text == column : ascii_iequal(written.text, column);
}

// Unquoted names are lowercased before validation, so Orders and ORDERS name the same catalog
// table while "Orders" keeps its case; nullopt for a name that is not a valid catalog identifier.
std::optional<std::string> normalize_table_identifier(const ast::Identifier& identifier) {
  std::string name = identifier.quoted() ? std::string(identifier.text) : ascii_lower(identifier.text);
  if (!is_valid_catalog_identifier(name)) return std::nullopt;
  return name;
}

namespace {
// Drawn when the library loads (common/never_freed.h says why not on first use).
const std::uint64_t g_pointed_key_value_seed = [] {
  std::random_device device;
  // Two draws fill the upper and lower halves of the 64-bit seed when the device yields 32-bit
  // values.
  return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}();
}  // namespace

// Hashes the pointed-to value, not the pointer, so equal values held in different slots land in
// the same bucket.
std::size_t PointedKeyValueHash::operator()(const ShardKeyValue* value) const noexcept {
  return value->hash(g_pointed_key_value_seed);
}

// Up to 8 values are counted by a quadratic scan that counts a value only if no earlier one equals
// it; larger spans use a set of pointers into the span, which stays alive for the whole call. E.g.
// [3, 5, 3] counts 2.
std::size_t count_distinct_key_values(std::span<const ShardKeyValue> values) {
  if (values.size() <= 8) {
    std::size_t distinct = 0;
    for (std::size_t i = 0; i < values.size(); ++i)
      if (std::find(values.begin(), values.begin() + i, values[i]) == values.begin() + i) ++distinct;
    return distinct;
  }
  std::unordered_set<const ShardKeyValue*, PointedKeyValueHash, PointedKeyValueEqual> seen;
  seen.reserve(values.size());
  for (const ShardKeyValue& value : values) seen.insert(&value);
  return seen.size();
}

// Keeps left's order and any repeats in left, e.g. [1, 2, 3] and [3, 1] give [1, 3].
std::vector<ShardKeyValue> retain_common_key_values(std::span<const ShardKeyValue> left,
                                                    std::span<const ShardKeyValue> right) {
  std::vector<ShardKeyValue> common;
  for (const ShardKeyValue& value : left)
    if (std::find(right.begin(), right.end(), value) != right.end()) common.push_back(value);
  return common;
}

// Classed as Internal rather than InvalidQuery, so callers see these shapes as inconsistent engine
// state, not as a problem with the user's SQL.
EngineError inference_metadata_mismatch() {
  return EngineError(ErrorKind::Internal, "normalized SQL metadata is inconsistent during shard-key inference");
}

// Every check runs before any lookup: an index past the batch or a wrong parameter count is the
// caller's error (InvalidArgument), while a parameter table shorter than the statement list is
// internal. The count must match exactly, so extra parameters are refused too.
Result<ShardKeyInference> infer_shard_key(const CatalogView& catalog, std::uint64_t database_id,
                                          const TranslatedSql& batch, std::uint64_t statement_index,
                                          std::span<const SqlValue> params) {
  const NormalizedSql& normalized = batch.normalized;
  if (statement_index >= normalized.parsed.statements.size())
    return fail(ErrorKind::InvalidArgument, "SQL statement index is outside the normalized batch");
  if (statement_index >= normalized.statement_parameters.size())
    return std::unexpected(inference_metadata_mismatch());
  std::uint64_t parameter_count = normalized.statement_parameters[statement_index].parameter_count;
  if (params.size() != parameter_count)
    return fail(ErrorKind::InvalidArgument,
                strformat("statement {} requires exactly {} bound parameters for shard-key inference",
                          statement_index + 1, parameter_count));
  std::optional<std::string_view> database_name = catalog.database_name_of(database_id);
  if (!database_name) return fail(ErrorKind::InvalidArgument, "selected logical database does not exist");

  InferenceContext ctx{catalog, *database_name, batch, statement_index, params};
  const ast::Statement& statement = normalized.parsed.statements[statement_index];
  switch (statement.kind) {
    // Statements that are not inferred by key get the default-constructed inference.
    case ast::StatementKind::CreateTable:
    case ast::StatementKind::CreateIndex:
    case ast::StatementKind::Begin:
    case ast::StatementKind::Commit:
    case ast::StatementKind::Rollback:
      return ShardKeyInference{};
    case ast::StatementKind::Select:
      return infer_select(statement.as<ast::SelectStatement>(), ctx);
    case ast::StatementKind::Update: {
      const auto& update = statement.as<ast::UpdateStatement>();
      // An UPDATE with WITH or FROM, like a DELETE with WITH, is outside the shapes inference
      // handles and counts as a metadata mismatch.
      if (update.with != nullptr || update.from != nullptr) return std::unexpected(inference_metadata_mismatch());
      return infer_where_shard_key(update.table.name, update.table.alias, update.where, ctx);
    }
    case ast::StatementKind::Delete: {
      const auto& del = statement.as<ast::DeleteStatement>();
      if (del.with != nullptr) return std::unexpected(inference_metadata_mismatch());
      return infer_where_shard_key(del.table.name, del.table.alias, del.where, ctx);
    }
    case ast::StatementKind::Insert:
      return infer_insert(statement.as<ast::InsertStatement>(), ctx);
    // Any other statement kind is refused as a metadata mismatch.
    default:
      return std::unexpected(inference_metadata_mismatch());
  }
}

}  // namespace velkoro::sql
