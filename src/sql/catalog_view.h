// What the SQL front end reads of the catalog: the catalog identifier rule, the in-memory form of
// a shard-key type, and a read-only view through which shard-key inference resolves table names.
// The catalog itself (core::LogicalCatalog) stands above the front end and implements the view.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/error.h"
#include "common/types.h"

namespace velkoro::sql {

// ---- Identifiers ----------------------------------------------------------------------------

// True when `identifier` is 1 to 63 bytes of [a-z0-9_], does not start with a digit, is not
// "velkoro", and does not start with "velkoro_" or "sqlite_".
bool is_valid_catalog_identifier(std::string_view identifier) noexcept;
// The same rule; fails with InvalidArgument "catalog identifiers must be 1 to 63 bytes of
// lowercase ASCII, start with a letter or underscore, and not use a reserved prefix".
Result<void> validate_catalog_identifier(std::string_view identifier);

// ---- Shard-key types ------------------------------------------------------------------------
//
// velkoro::ShardKeyType is the stored form (1 Int64, 2 Text, 3 Binary) and the type a Sharded
// placement carries. Shard-key inference reports the key type of a statement in memory, where a
// statement without a sharded table has no key type; that form numbers the types from 0 and adds
// None. The two are distinct types so that neither number is ever read as the other.
enum class ShardKeyTypeOrNone : std::uint8_t { Int64 = 0, Text = 1, Binary = 2, None = 3 };

// The in-memory form of a stored key type (never None).
ShardKeyTypeOrNone to_key_type_or_none(ShardKeyType type) noexcept;
// The checked conversion back: nothing for None (or any value outside the enumeration).
std::optional<ShardKeyType> to_shard_key_type(ShardKeyTypeOrNone type) noexcept;

// ---- The view -------------------------------------------------------------------------------

// The shard key of a Sharded table; the column points into the catalog behind the view.
struct ShardKeyRef {
  std::string_view column;
  ShardKeyType type = ShardKeyType::Int64;
};

// One catalog table as inference reads it: its id and, for a Sharded table, its shard key.
struct CatalogTableRef {
  std::uint64_t table_id = 0;
  std::optional<ShardKeyRef> shard_key;  // nothing for Global and Catalog tables
};

// Read-only lookups of a catalog, safe from any thread while the catalog lives.
class CatalogView {
 public:
  // The name of the logical database `database_id`, or nothing when there is none.
  virtual std::optional<std::string_view> database_name_of(std::uint64_t database_id) const noexcept = 0;
  // The table `table_name` of the database named `database_name`, or nothing when either does
  // not exist. Fails with validate_catalog_identifier's error when either name breaks the rule.
  virtual Result<std::optional<CatalogTableRef>> lookup_table(std::string_view database_name,
                                                              std::string_view table_name) const = 0;

 protected:
  CatalogView() = default;
  CatalogView(const CatalogView&) = default;
  CatalogView& operator=(const CatalogView&) = default;
  ~CatalogView() = default;
};

}  // namespace velkoro::sql
