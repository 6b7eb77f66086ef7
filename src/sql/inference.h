// Shard-key inference: which catalog table one statement touches and which values of that
// table's shard-key column it can touch, read from the syntax tree, the catalog and the bound
// parameters without running anything.
//
// Inference is deliberately narrow. It understands an INSERT with a VALUES list and a WHERE
// clause built from `key = constant` comparisons joined by AND and OR; everything else leaves
// the key unconstrained. A finite answer is always a superset of the keys the statement can
// reach, never a guess.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.h"
#include "common/types.h"
#include "platform/sql/sql_ast.h"
#include "sql/catalog_view.h"
#include "sql/translator.h"

namespace velkoro::sql {

// One shard-key value. Two values are equal when their kinds and payloads are equal: the integer
// 7 and the text "7" are different values (although they route alike).
class ShardKeyValue {
 public:
  enum class Kind : std::uint8_t { Int64 = 0, Text = 1, Binary = 2 };
  using Storage = std::variant<std::int64_t, std::string, Bytes>;

  static ShardKeyValue int64(std::int64_t v) { return ShardKeyValue(std::in_place_index<0>, v); }
  static ShardKeyValue text(std::string v) { return ShardKeyValue(std::in_place_index<1>, std::move(v)); }
  static ShardKeyValue binary(Bytes v) { return ShardKeyValue(std::in_place_index<2>, std::move(v)); }

  Kind kind() const noexcept { return static_cast<Kind>(storage_.index()); }
  // Accessors; each requires the matching kind.
  std::int64_t as_int64() const { return std::get<0>(storage_); }
  const std::string& as_text() const { return std::get<1>(storage_); }
  const Bytes& as_binary() const { return std::get<2>(storage_); }
  const Storage& storage() const noexcept { return storage_; }

  // A hash of kind and payload, mixed with `seed`.
  std::uint64_t hash(std::uint64_t seed) const noexcept;

  bool operator==(const ShardKeyValue&) const = default;

 private:
  // Builds the payload in place, without a storage temporary to move from.
  template <std::size_t I, class T>
  ShardKeyValue(std::in_place_index_t<I> index, T&& value) : storage_(index, std::forward<T>(value)) {}
  Storage storage_;
};

// The hash and equality of the values that pointers into a list of values point at, for sets and
// maps that find repeated values without copying them. The hash is seeded per process, so that a
// client cannot choose keys that all land in one hash chain.
struct PointedKeyValueHash {
  std::size_t operator()(const ShardKeyValue* value) const noexcept;
};
struct PointedKeyValueEqual {
  bool operator()(const ShardKeyValue* a, const ShardKeyValue* b) const noexcept { return *a == *b; }
};

// What inference concluded about a statement.
enum class InferenceKind : std::uint8_t {
  NoTable = 0,         // no catalog table: CREATE TABLE/INDEX, BEGIN, COMMIT, ROLLBACK, SELECT without FROM
  UnshardedTable = 1,  // a Global or Catalog table
  Unconstrained = 2,   // a sharded table, the key not limited to a finite set
  EmptyKeySet = 3,     // a sharded table, no key value can match
  SingleKey = 4,       // a sharded table, exactly one distinct key value
  MultipleKeys = 5,    // a sharded table, two or more distinct key values
};

struct ShardKeyInference {
  // The catalog table the statement touches; absent for NoTable.
  std::optional<std::uint64_t> table_id;
  // SingleKey and MultipleKeys only. An INSERT lists one value per VALUES row in row order,
  // duplicates kept; a WHERE clause lists its distinct values.
  std::vector<ShardKeyValue> key_values;
  // The table's key type; None for NoTable and UnshardedTable.
  ShardKeyTypeOrNone key_type = ShardKeyTypeOrNone::None;
  InferenceKind inference_kind = InferenceKind::NoTable;
};

// Infers the table and shard-key values of statement `statement_index` of `batch`, planned in
// the logical database `database_id`, with `params` bound in number order (params[0] is ?1).
// Fails with InvalidArgument for an index outside the batch, a parameter count other than the
// statement's, or an unknown database; InvalidQuery for a table absent from the database;
// NotNullViolation, NumericOutOfRange, InvalidTextEncoding or TypeMismatch for an unusable key
// value; Internal "normalized SQL metadata is inconsistent during shard-key inference" for a
// statement shape that the subset check refuses. Pure.
Result<ShardKeyInference> infer_shard_key(const CatalogView& catalog, std::uint64_t database_id,
                                          const TranslatedSql& batch, std::uint64_t statement_index,
                                          std::span<const SqlValue> params);

// The catalog form of a table name: an unquoted name folded to ASCII lower case, a quoted one as
// written; nothing when the result breaks the catalog identifier rule.
std::optional<std::string> normalize_table_identifier(const platform::sql::Identifier& identifier);

// True when identifier `written` names the catalog column `column`: an unquoted name when equal
// under ASCII case folding, a quoted one only when equal byte for byte.
bool identifier_matches_column(const platform::sql::Identifier& written, std::string_view column) noexcept;

// The number of distinct values of `values`.
std::size_t count_distinct_key_values(std::span<const ShardKeyValue> values);

// The values of `left` that also occur in `right`, in the order of `left`.
std::vector<ShardKeyValue> retain_common_key_values(std::span<const ShardKeyValue> left,
                                                    std::span<const ShardKeyValue> right);

// Internal "normalized SQL metadata is inconsistent during shard-key inference".
EngineError inference_metadata_mismatch();

// ASCII-only lower casing and comparison (no other case folding ever applies to names).
std::string ascii_lower(std::string_view text);
bool ascii_iequal(std::string_view a, std::string_view b) noexcept;

// True for "rowid", "oid" and "_rowid_" in any ASCII case: the names by which SQLite lets a
// statement read and write a table's rowid, and so its INTEGER PRIMARY KEY column.
bool is_rowid_alias(std::string_view name) noexcept;

}  // namespace velkoro::sql
