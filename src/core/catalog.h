// The in-memory logical catalog: logical databases, their tables with placement, shard key and
// generated-ID policy, the catalog identifier rule and the schema generation, which only moves
// forward by compare-and-swap.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/types.h"
#include "sql/catalog_view.h"

namespace velkoro::core {

// The largest schema generation a manifest can record.
inline constexpr std::uint64_t kMaxSchemaGeneration = 2147483647;
// The only identifier encoding version: the identifier rule of sql::validate_catalog_identifier.
inline constexpr std::uint8_t kIdentifierEncodingVersion = 1;
// The id and name of the default logical database that every manifest holds.
inline constexpr std::uint64_t kDefaultDatabaseId = 1;
inline constexpr std::string_view kDefaultDatabaseName = "default";

// ---- Shard-key types ------------------------------------------------------------------------
//
// The stored form is velkoro::ShardKeyType; the in-memory form that inference reports is
// sql::ShardKeyTypeOrNone (sql/catalog_view.h).

// The stored code of a key type: 1, 2 or 3.
std::int64_t shard_key_type_code(ShardKeyType type) noexcept;
// The key type of a stored code; nothing for a code other than 1, 2 or 3.
std::optional<ShardKeyType> shard_key_type_from_code(std::int64_t code) noexcept;

// ---- Records --------------------------------------------------------------------------------

// One logical database.
struct LogicalDatabase {
  std::string database_name;
  std::uint64_t database_id = 0;

  bool operator==(const LogicalDatabase&) const = default;
};

// A table's generated-ID policy with its generated column; the column is empty for None.
struct GeneratedPolicy {
  GeneratedIdPolicy policy = GeneratedIdPolicy::None;
  std::string generated_column;

  static GeneratedPolicy none() { return {}; }
  static GeneratedPolicy native_range_v1(std::string column) {
    return {GeneratedIdPolicy::NativeRangeV1, std::move(column)};
  }
  static GeneratedPolicy hilo_v1(std::string column) {
    return {GeneratedIdPolicy::HiloV1, std::move(column)};
  }
  bool is_none() const noexcept { return policy == GeneratedIdPolicy::None; }

  bool operator==(const GeneratedPolicy&) const = default;
};

// The shard key of a Sharded table: its column and type.
struct ShardKey {
  std::string column;
  ShardKeyType type = ShardKeyType::Int64;

  bool operator==(const ShardKey&) const = default;
};

// Where a table's rows live. A Sharded placement always carries its shard key; Global and
// Catalog never do (the factories keep that invariant).
class TablePlacement {
 public:
  static TablePlacement sharded(std::string key_column, ShardKeyType key_type) {
    return TablePlacement(Placement::Sharded, ShardKey{std::move(key_column), key_type});
  }
  static TablePlacement global() { return TablePlacement(Placement::Global, std::nullopt); }
  static TablePlacement catalog() { return TablePlacement(Placement::Catalog, std::nullopt); }

  Placement kind() const noexcept { return kind_; }
  bool is_sharded() const noexcept { return kind_ == Placement::Sharded; }
  // The shard key of a Sharded placement, nullptr otherwise.
  const ShardKey* shard_key() const noexcept { return shard_key_ ? &*shard_key_ : nullptr; }

  bool operator==(const TablePlacement&) const = default;

 private:
  TablePlacement(Placement kind, std::optional<ShardKey> key) : kind_(kind), shard_key_(std::move(key)) {}
  Placement kind_;
  std::optional<ShardKey> shard_key_;
};

// One table of the catalog.
struct CatalogTable {
  GeneratedPolicy generated_policy;
  std::string table_name;
  TablePlacement placement = TablePlacement::global();
  std::uint64_t table_id = 0;  // unique across the catalog
  std::uint64_t database_id = 0;

  bool operator==(const CatalogTable&) const = default;
};

// A table about to be registered; it has no table id yet.
struct TableDeclaration {
  GeneratedPolicy generated_policy;
  std::string table_name;
  TablePlacement placement = TablePlacement::global();
  std::uint64_t database_id = 0;

  bool operator==(const TableDeclaration&) const = default;
};

// The catalog. Built once (by the manifest store) and then shared read-only; its only mutable
// part is the schema generation, which moves solely through publish_schema_generation. It is the
// view through which shard-key inference reads it.
struct LogicalCatalog final : sql::CatalogView {
  // Sorted by database_id ascending, ids unique.
  std::vector<LogicalDatabase> databases;
  // Sorted by database_id ascending and, within a database, by table_name compared as bytes (a
  // prefix sorts first); (database_id, table_name) unique.
  std::vector<CatalogTable> tables;
  // Atomic so that a published catalog can advance while requests read it; mutable because that
  // advance is the one change a shared, otherwise immutable catalog allows.
  mutable std::atomic<std::uint64_t> schema_generation{0};
  std::uint64_t default_database_id = kDefaultDatabaseId;
  std::uint8_t identifier_encoding_version = kIdentifierEncodingVersion;

  LogicalCatalog() = default;
  LogicalCatalog(std::vector<LogicalDatabase> databases, std::vector<CatalogTable> tables,
                 std::uint64_t schema_generation, std::uint64_t default_database_id = kDefaultDatabaseId,
                 std::uint8_t identifier_encoding_version = kIdentifierEncodingVersion);
  // Copies take a snapshot of the generation; the copy's counter is independent.
  LogicalCatalog(const LogicalCatalog& other);
  LogicalCatalog& operator=(const LogicalCatalog& other);
  LogicalCatalog(LogicalCatalog&& other) noexcept;
  LogicalCatalog& operator=(LogicalCatalog&& other) noexcept;
  ~LogicalCatalog() = default;

  // sql::CatalogView, by find_logical_database and find_table.
  std::optional<std::string_view> database_name_of(std::uint64_t database_id) const noexcept override;
  Result<std::optional<sql::CatalogTableRef>> lookup_table(std::string_view database_name,
                                                           std::string_view table_name) const override;
};

// ---- Identifiers ----------------------------------------------------------------------------
//
// The catalog identifier rule is sql::is_valid_catalog_identifier and
// sql::validate_catalog_identifier (sql/catalog_view.h): the front end applies it to table names.

// ---- Declarations ---------------------------------------------------------------------------

// A declaration with no generated-ID policy, after checking `table_name` against the identifier
// rule (the database id and placement are taken as given).
Result<TableDeclaration> new_table_declaration(std::uint64_t database_id, std::string table_name,
                                               TablePlacement placement);

// Attaches a generated-ID policy with its column. A None policy always succeeds and clears the
// declaration's policy. Any other needs a Sharded placement with an Int64 key whose column is
// exactly the generated column; each breach is InvalidArgument.
Result<TableDeclaration> merge_generated_policy(TableDeclaration declaration, GeneratedPolicy policy);

// ---- Schema generation ----------------------------------------------------------------------

// Atomic load of the catalog's schema generation.
std::uint64_t current_schema_generation(const LogicalCatalog& catalog) noexcept;

// Moves the generation from `expected` to `next`, which must be expected + 1 (else Internal
// "invalid in-memory schema-generation transition {expected} -> {next}"). Succeeds when the
// compare-and-swap wins or the generation already is `next` (a concurrent publisher of the same
// transition); any other generation g fails with Internal "cannot publish schema generation
// {next}; in-memory catalog is at generation {g}" and is left unchanged.
Result<void> publish_schema_generation(const LogicalCatalog& catalog, std::uint64_t expected,
                                       std::uint64_t next);

// ---- Lookups (read-only, any thread) --------------------------------------------------------

// The database whose id is default_database_id; its absence is Internal "the validated catalog
// contains its default database". Never null on success.
Result<const LogicalDatabase*> default_database(const LogicalCatalog& catalog);

// The database with that id, or nullptr.
const LogicalDatabase* find_logical_database(const LogicalCatalog& catalog,
                                             std::uint64_t database_id) noexcept;

// The table `table_name` of the database named `database_name`, or nullptr when either does not
// exist. Fails with the identifier error when either name breaks the identifier rule, even when
// the database does not exist.
Result<const CatalogTable*> find_table(const LogicalCatalog& catalog, std::string_view database_name,
                                       std::string_view table_name);

}  // namespace velkoro::core
