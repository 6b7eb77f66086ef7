/*
 * Checks the physical SQLite schema of one shard against the logical catalog and returns the first
 * rule it breaks as an error. validate_authoritative_catalog runs the checks in a fixed order: no
 * triggers, no virtual tables, every persistent table and index passing the SQL rule, and a table
 * set equal to the non-Catalog declarations. Only then are tables checked one at a time by
 * placement: Catalog tables must have no physical relation, Global tables get foreign-key checks,
 * and Sharded tables get shard-key checks and then foreign-key checks. SQLite read failures pass
 * through internal_sqlite_failure rather than being reported as catalog violations.
 */
#include "storage/catalog/catalog_validation.h"

#include <algorithm>
#include <set>

#include "common/format.h"
#include "platform/sqlite/sqlite_error.h"
#include "sql/schema_rules.h"
#include "storage/catalog/foreign_key_rules.h"
#include "storage/catalog/shard_key_rules.h"
#include "storage/shard/schema_rows.h"
#include "storage/shard/shard_identity.h"

namespace velkoro::storage {

using platform::internal_sqlite_failure;

namespace {

using platform::Connection;

// Shared prefix, so violation() and shard_key_violation() produce messages in the same form.
constexpr std::string_view kViolation = "schema migration violates the authoritative table catalog: ";

std::unexpected<EngineError> violation(std::string_view detail) {
  return fail(ErrorKind::FailedPrecondition, std::string(kViolation) + std::string(detail));
}

// binary_search assumes `ids` is ascending; an unsorted list can report a listed id as absent.
bool listed(std::span<const std::uint64_t> ids, std::uint64_t id) {
  return std::binary_search(ids.begin(), ids.end(), id);
}

// The physical tables must be exactly the declared Sharded and Global ones (names byte for byte).
Result<void> check_table_set(Connection& connection, const core::LogicalCatalog& catalog) {
  // Catalog-placed tables are left out because they must not exist physically;
  // validate_authoritative_catalog checks them separately.
  std::set<std::string, std::less<>> declared;
  for (const core::CatalogTable& table : catalog.tables) {
    if (table.placement.kind() != Placement::Catalog) declared.insert(table.table_name);
  }
  // Internal sqlite_* tables and velkoro_shard_metadata are excluded, so neither counts as
  // undeclared.
  auto names = query_text_rows(connection.handle(),
                               "SELECT name FROM pragma_table_list WHERE schema = 'main' "
                               "AND type IN ('table', 'virtual') AND name NOT GLOB 'sqlite_*' "
                               "AND name <> 'velkoro_shard_metadata' ORDER BY name COLLATE BINARY",
                               std::nullopt);
  if (!names) return internal_sqlite_failure(std::move(names.error()));
  std::set<std::string, std::less<>> physical(names->begin(), names->end());
  // Only the first offender in byte order is named on each side. For example, declared {a, b} and
  // physical {b, c} give "missing table a and found undeclared table c".
  const std::string* missing = nullptr;
  for (const std::string& name : declared) {
    if (!physical.contains(name)) {
      missing = &name;
      break;
    }
  }
  const std::string* undeclared = nullptr;
  for (const std::string& name : physical) {
    if (!declared.contains(name)) {
      undeclared = &name;
      break;
    }
  }
  if (missing && undeclared) return violation(strformat("missing table {} and found undeclared table {}", *missing, *undeclared));
  if (missing) return violation(strformat("missing table {}", *missing));
  if (undeclared) return violation(strformat("found undeclared table {}", *undeclared));
  return {};
}

// The shard-key rules of one Sharded table.
Result<void> check_shard_key(Connection& connection, const core::CatalogTable& table,
                             const ActiveGeneratedIdTables& active) {
  const std::string& t = table.table_name;
  // Dereferenced without a null check, so this must only be called for Sharded tables, as
  // validate_authoritative_catalog does.
  const core::ShardKey& key = *table.placement.shard_key();
  // table_xinfo also lists hidden columns, so a shard key that became hidden or generated is found
  // and rejected by the hidden check below instead of being reported as missing.
  auto columns = query_rows(connection.handle(),
                            "SELECT name, type, \"notnull\", pk, hidden FROM pragma_table_xinfo(?1) ORDER BY cid",
                            std::string_view(t), read_column_shape_row);
  if (!columns) return internal_sqlite_failure(std::move(columns.error()));
  auto found = std::find_if(columns->begin(), columns->end(),
                            [&](const ColumnShape& column) { return column.name == key.column; });
  if (found == columns->end()) return std::unexpected(shard_key_violation(t, key.column, "is missing"));
  if (found->hidden != 0) {
    return std::unexpected(shard_key_violation(t, key.column, "must remain a visible physically non-null column"));
  }
  // VK_TRY returns a query failure at once; otherwise it yields the bool result.
  if (!VK_TRY(is_physically_not_null(connection, t, found->declared_type, found->notnull, found->pk))) {
    return std::unexpected(shard_key_violation(t, key.column, "must remain a visible physically non-null column"));
  }
  if (!declared_type_matches_key_type(key.type, found->declared_type)) {
    return std::unexpected(shard_key_violation(t, key.column, "has an incompatible SQLite declared type"));
  }
  const std::string& g = table.generated_policy.generated_column;
  // The generated-column form is enforced only when the declared policy matches and the table id
  // is in that policy's active list. A table that declares a policy but is not listed skips this
  // step.
  if (table.generated_policy.policy == GeneratedIdPolicy::NativeRangeV1 && listed(active.native_range, table.table_id)) {
    if (!VK_TRY(is_exact_autoincrement_key(connection, t, g))) {
      return std::unexpected(shard_key_violation(t, g, "must remain exactly INTEGER PRIMARY KEY AUTOINCREMENT"));
    }
  } else if (table.generated_policy.policy == GeneratedIdPolicy::HiloV1 && listed(active.hilo, table.table_id)) {
    if (!VK_TRY(is_exact_rowid_key(connection, t, g))) {
      return std::unexpected(shard_key_violation(t, g, "must remain exactly INTEGER PRIMARY KEY without AUTOINCREMENT"));
    }
  }
  // Only Text keys are checked for collation; integer keys have none to keep.
  if (key.type == ShardKeyType::Text) {
    if (!VK_TRY(has_binary_collation(connection, t, key.column))) {
      return std::unexpected(shard_key_violation(t, key.column, "must retain SQLite BINARY collation"));
    }
  }
  return {};
}

}  // namespace

// Returns views into the snapshot's vectors, so the result must not outlive `snapshot`.
ActiveGeneratedIdTables active_generated_id_tables(const core::CatalogSnapshot& snapshot) noexcept {
  return {snapshot.native_range_table_ids, snapshot.hilo_table_ids};
}

EngineError shard_key_violation(std::string_view table, std::string_view column, std::string_view reason) {
  return EngineError(ErrorKind::FailedPrecondition,
                     strformat("{}shard key {} on table {} {}", kViolation, column, table, reason));
}

// `sql IS NOT NULL` skips SQLite's automatic indexes, which have no SQL text to check.
Result<void> check_persistent_schema_objects(Connection& connection) {
  auto rows = query_rows(connection.handle(),
                         "SELECT type, name, sql FROM main.sqlite_schema WHERE type IN ('table', 'index') "
                         "AND sql IS NOT NULL AND name NOT GLOB 'sqlite_*' ORDER BY type, name COLLATE BINARY",
                         std::nullopt, read_persistent_schema_row);
  if (!rows) return internal_sqlite_failure(std::move(rows.error()));
  for (const PersistentSchemaRow& row : *rows) {
    // Rows come in type-then-name order, so the first failing object in that order decides the
    // error. The rule's error is kept as its source.
    if (auto checked = sql::check_persistent_schema_sql(row.sql); !checked) {
      return std::unexpected(storage_error(ErrorKind::FailedPrecondition,
                                           strformat("{} {} cannot participate in stateless catalog write reuse",
                                                     row.type, row.name),
                                           std::move(checked.error())));
    }
  }
  return {};
}

Result<void> validate_authoritative_catalog(Connection& connection, const core::LogicalCatalog& catalog,
                                            const ActiveGeneratedIdTables& active) {
  // An empty catalog passes before any query, even if the shard has triggers or tables.
  if (catalog.tables.empty()) return {};

  auto triggers = query_boolean(connection.handle(),
                                "SELECT EXISTS( SELECT 1 FROM main.sqlite_schema WHERE type = 'trigger' "
                                "AND name NOT GLOB 'sqlite_*' )");
  if (!triggers) return internal_sqlite_failure(std::move(triggers.error()));
  if (*triggers) return violation("application triggers are not supported");

  auto virtual_tables = query_boolean(connection.handle(),
                                      "SELECT EXISTS( SELECT 1 FROM pragma_table_list WHERE schema = 'main' "
                                      "AND type = 'virtual' )");
  if (!virtual_tables) return internal_sqlite_failure(std::move(virtual_tables.error()));
  if (*virtual_tables) return violation("virtual tables are not supported");

  // The persistent-SQL check runs before the table-set check, so a bad object is reported even
  // when the table set also differs.
  VK_TRY(check_persistent_schema_objects(connection));
  VK_TRY(check_table_set(connection, catalog));

  for (const core::CatalogTable& table : catalog.tables) {
    switch (table.placement.kind()) {
      case Placement::Catalog: {
        // A Catalog table lives only in the catalog; any physical relation with its name is
        // rejected.
        auto shadow = relation_exists(connection, table.table_name);
        if (!shadow) return internal_sqlite_failure(std::move(shadow.error()));
        if (*shadow) return violation(strformat("catalog table {} has a physical shadow", table.table_name));
        break;
      }
      case Placement::Global:
        VK_TRY(validate_table_foreign_keys(connection, table, catalog.tables));
        break;
      case Placement::Sharded:
        VK_TRY(check_shard_key(connection, table, active));
        VK_TRY(validate_table_foreign_keys(connection, table, catalog.tables));
        break;
    }
  }
  return {};
}

}  // namespace velkoro::storage
