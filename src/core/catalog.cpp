/*
 * Implements the in-memory logical catalog: shard-key type codes, LogicalCatalog's copy and move
 * operations, table declarations with generated-ID policy checks, schema-generation publication,
 * and database and table lookups. The lookups binary-search, so databases must be sorted by
 * database_id and tables by database_id and then by the byte order of table_name.
 * schema_generation is an atomic: it is read with a sequentially consistent load and advanced only
 * one step at a time by compare-and-swap, so concurrent publishers of the same step both succeed.
 * LogicalCatalog also serves as an sql::CatalogView, answering name and table queries through the
 * same find functions.
 */
#include "core/catalog.h"

#include <algorithm>
#include <limits>

#include "common/format.h"
#include "core/generated_id.h"

namespace velkoro::core {

// ---- Shard-key types ------------------------------------------------------------------------

std::int64_t shard_key_type_code(ShardKeyType type) noexcept { return static_cast<std::int64_t>(type); }

// Inverse of shard_key_type_code. Any code other than 1, 2 or 3 (e.g. 0 or 4) yields nullopt, so a
// bad stored value can be reported instead of being cast.
std::optional<ShardKeyType> shard_key_type_from_code(std::int64_t code) noexcept {
  switch (code) {
    case 1: return ShardKeyType::Int64;
    case 2: return ShardKeyType::Text;
    case 3: return ShardKeyType::Binary;
    default: return std::nullopt;
  }
}

// ---- LogicalCatalog -------------------------------------------------------------------------

LogicalCatalog::LogicalCatalog(std::vector<LogicalDatabase> databases_in, std::vector<CatalogTable> tables_in,
                               std::uint64_t generation, std::uint64_t default_id,
                               std::uint8_t encoding_version)
    : databases(std::move(databases_in)),
      tables(std::move(tables_in)),
      schema_generation(generation),
      default_database_id(default_id),
      identifier_encoding_version(encoding_version) {}

// An atomic cannot be copied, so the generation is read with load(); the CatalogView base is
// default-constructed rather than copied.
LogicalCatalog::LogicalCatalog(const LogicalCatalog& other)
    : sql::CatalogView(),
      databases(other.databases),
      tables(other.tables),
      schema_generation(other.schema_generation.load()),
      default_database_id(other.default_database_id),
      identifier_encoding_version(other.identifier_encoding_version) {}

// The generation value is stored into this object's own atomic; the atomic itself is never
// replaced.
LogicalCatalog& LogicalCatalog::operator=(const LogicalCatalog& other) {
  if (this != &other) {
    databases = other.databases;
    tables = other.tables;
    schema_generation.store(other.schema_generation.load());
    default_database_id = other.default_database_id;
    identifier_encoding_version = other.identifier_encoding_version;
  }
  return *this;
}

// Moves the vectors but only reads the generation, which is left unchanged in the source.
LogicalCatalog::LogicalCatalog(LogicalCatalog&& other) noexcept
    : sql::CatalogView(),
      databases(std::move(other.databases)),
      tables(std::move(other.tables)),
      schema_generation(other.schema_generation.load()),
      default_database_id(other.default_database_id),
      identifier_encoding_version(other.identifier_encoding_version) {}

LogicalCatalog& LogicalCatalog::operator=(LogicalCatalog&& other) noexcept {
  if (this != &other) {
    databases = std::move(other.databases);
    tables = std::move(other.tables);
    schema_generation.store(other.schema_generation.load());
    default_database_id = other.default_database_id;
    identifier_encoding_version = other.identifier_encoding_version;
  }
  return *this;
}

// ---- Declarations ---------------------------------------------------------------------------

Result<TableDeclaration> new_table_declaration(std::uint64_t database_id, std::string table_name,
                                               TablePlacement placement) {
  // The name is validated before anything is built, and a new declaration starts with no
  // generated-ID policy.
  VK_TRY(sql::validate_catalog_identifier(table_name));
  return TableDeclaration{GeneratedPolicy::none(), std::move(table_name), std::move(placement), database_id};
}

Result<TableDeclaration> merge_generated_policy(TableDeclaration declaration, GeneratedPolicy policy) {
  // A none policy is always accepted, whatever the placement, and clears any policy set earlier.
  if (policy.is_none()) {
    declaration.generated_policy = GeneratedPolicy::none();
    return declaration;
  }
  const std::string_view name = generated_id_policy_name(policy.policy);
  // A null shard key means the placement is not Sharded.
  const ShardKey* key = declaration.placement.shard_key();
  if (key == nullptr) {
    return fail(ErrorKind::InvalidArgument,
                strformat("{} generated IDs require Sharded table placement", name));
  }
  if (key->type != ShardKeyType::Int64) {
    return fail(ErrorKind::InvalidArgument,
                strformat("{} generated IDs require an Int64 shard key, but table shard key {} has a "
                          "different type",
                          name, key->column));
  }
  // Byte comparison: the generated column must name the key column exactly, without case folding.
  if (policy.generated_column != key->column) {
    return fail(ErrorKind::InvalidArgument,
                strformat("{} generated column {} must be the table shard key {}", name,
                          policy.generated_column, key->column));
  }
  // The policy is stored only after all three checks have passed.
  declaration.generated_policy = std::move(policy);
  return declaration;
}

// ---- Schema generation ----------------------------------------------------------------------

std::uint64_t current_schema_generation(const LogicalCatalog& catalog) noexcept {
  // Pairs with the sequentially consistent compare-and-swap in publish_schema_generation.
  return catalog.schema_generation.load(std::memory_order_seq_cst);
}

Result<void> publish_schema_generation(const LogicalCatalog& catalog, std::uint64_t expected,
                                       std::uint64_t next) {
  // Only single steps are accepted: 5 to 6 passes, while 5 to 7, or any step from the maximum,
  // fails before the atomic is touched, so the counter cannot wrap.
  if (expected == std::numeric_limits<std::uint64_t>::max() || next != expected + 1) {
    return fail(ErrorKind::Internal,
                strformat("invalid in-memory schema-generation transition {} -> {}", expected, next));
  }
  std::uint64_t observed = expected;
  // On failure, compare_exchange_strong writes the generation it actually found into observed.
  if (catalog.schema_generation.compare_exchange_strong(observed, next, std::memory_order_seq_cst)) {
    return {};
  }
  // Another publisher of the same transition got there first: the catalog is where we want it.
  if (observed == next) return {};
  // E.g. publishing 6 from an expected 5 while the catalog is at 4 or 7 fails, naming both 6 and
  // the observed value.
  return fail(ErrorKind::Internal,
              strformat("cannot publish schema generation {}; in-memory catalog is at generation {}",
                        next, observed));
}

// ---- Lookups --------------------------------------------------------------------------------

const LogicalDatabase* find_logical_database(const LogicalCatalog& catalog,
                                             std::uint64_t database_id) noexcept {
  // lower_bound returns the first database whose id is not less than the one sought, so the next
  // line must still check for an exact match.
  auto it = std::lower_bound(catalog.databases.begin(), catalog.databases.end(), database_id,
                             [](const LogicalDatabase& db, std::uint64_t id) { return db.database_id < id; });
  if (it == catalog.databases.end() || it->database_id != database_id) return nullptr;
  return &*it;
}

Result<const LogicalDatabase*> default_database(const LogicalCatalog& catalog) {
  const LogicalDatabase* db = find_logical_database(catalog, catalog.default_database_id);
  if (db == nullptr) {
    // A missing default database breaks an invariant the validated catalog should hold, so it is
    // reported as Internal.
    return fail(ErrorKind::Internal, "the validated catalog contains its default database");
  }
  return db;
}

Result<const CatalogTable*> find_table(const LogicalCatalog& catalog, std::string_view database_name,
                                       std::string_view table_name) {
  VK_TRY(sql::validate_catalog_identifier(database_name));
  const LogicalDatabase* database = nullptr;
  // A linear scan that compares database names byte for byte, without case folding.
  for (const LogicalDatabase& db : catalog.databases) {
    if (db.database_name == database_name) {
      database = &db;
      break;
    }
  }
  // The table name is checked whether or not the database exists, so a bad name is always reported.
  VK_TRY(sql::validate_catalog_identifier(table_name));
  // An unknown database is a success with a null result, not an error.
  if (database == nullptr) return nullptr;
  const std::uint64_t id = database->database_id;
  // The comparator follows the table order, database_id first and then table_name bytes: (1,"b")
  // sorts after (1,"a") and before (2,"a").
  auto it = std::lower_bound(catalog.tables.begin(), catalog.tables.end(), std::pair(id, table_name),
                             [](const CatalogTable& table, const std::pair<std::uint64_t, std::string_view>& key) {
                               if (table.database_id != key.first) return table.database_id < key.first;
                               return std::string_view(table.table_name) < key.second;
                             });
  // lower_bound only finds the insertion point, so an exact id and name match is required.
  if (it == catalog.tables.end() || it->database_id != id || it->table_name != table_name) return nullptr;
  return &*it;
}

// The CatalogView hook: the name of the given database, or nullopt for an unknown id.
std::optional<std::string_view> LogicalCatalog::database_name_of(std::uint64_t database_id) const noexcept {
  const LogicalDatabase* database = find_logical_database(*this, database_id);
  if (database == nullptr) return std::nullopt;
  return database->database_name;
}

Result<std::optional<sql::CatalogTableRef>> LogicalCatalog::lookup_table(std::string_view database_name,
                                                                         std::string_view table_name) const {
  // Validation errors propagate; a table that is not found yields nullopt, not an error.
  auto found = VK_TRY(find_table(*this, database_name, table_name));
  if (found == nullptr) return std::nullopt;
  const CatalogTable& table = *found;
  sql::CatalogTableRef ref{table.table_id, std::nullopt};
  // Only a sharded placement has a shard key, so references to other tables keep shard_key empty.
  if (const ShardKey* key = table.placement.shard_key()) ref.shard_key = sql::ShardKeyRef{key->column, key->type};
  return ref;
}

}  // namespace velkoro::core
