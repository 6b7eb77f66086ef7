#include "storage/catalog/foreign_key_rules.h"

#include <algorithm>
#include <map>

#include "common/ascii.h"
#include "common/format.h"
#include "platform/sqlite/sqlite_error.h"
#include "storage/catalog/native_range.h"
#include "storage/catalog/shard_key_rules.h"
#include "storage/shard/schema_rows.h"

namespace velkoro::storage {

using platform::internal_sqlite_failure;

namespace {

using platform::Connection;

// The routing domain of a table: native_range_v1 IDs route by their owner slot, every other
// policy by the hash of the key.
bool native_range_domain(const ForeignKeyTable& table) noexcept {
  // Two keys route alike only if both are native_range_v1 or both are not, which
  // check_foreign_key_placement compares.
  return table.policy == GeneratedIdPolicy::NativeRangeV1;
}

// A view without placement has no shard key.
const core::ShardKey* shard_key(const ForeignKeyTable& table) noexcept {
  return table.placement == nullptr ? nullptr : table.placement->shard_key();
}

// A view without placement counts as Catalog, so it is rejected as a parent and skipped as a
// child.
Placement placement_of(const ForeignKeyTable& table) noexcept {
  return table.placement == nullptr ? Placement::Catalog : table.placement->kind();
}

// A failure of the storage itself rather than of the schema: the kinds a failed read of stored
// state keeps, DataCorruption included.
bool is_storage_level(ErrorKind kind) noexcept { return platform::read_failure_kind(kind) == kind; }

// Groups SQLite's rows (ordered by id, seq) into definitions ordered by id.
Result<std::vector<ForeignKeyDefinition>> group_foreign_keys(std::string_view child, std::vector<ForeignKeyRow> rows) {
  // Keyed by id, so the output is ascending by id whatever order the rows arrive in.
  std::map<std::int64_t, ForeignKeyDefinition> by_id;
  for (ForeignKeyRow& row : rows) {
    // The first row of an id fixes the parent and actions. Later rows with the same id must match
    // them, ignoring ASCII case, or the metadata is treated as corrupt.
    auto [it, created] = by_id.try_emplace(row.id);
    ForeignKeyDefinition& definition = it->second;
    if (created) {
      definition.id = row.id;
      definition.parent_table = row.table;
      definition.on_update = row.on_update;
      definition.on_delete = row.on_delete;
      definition.match = row.match;
    } else if (!equal_ignoring_ascii_case(definition.parent_table, row.table) ||
               !equal_ignoring_ascii_case(definition.on_update, row.on_update) ||
               !equal_ignoring_ascii_case(definition.on_delete, row.on_delete) ||
               !equal_ignoring_ascii_case(definition.match, row.match)) {
      return fail(ErrorKind::DataCorruption, strformat("foreign-key metadata for table {} is inconsistent", child));
    }
    // Terms are appended in row order; the caller sorts them by seq and verifies the sequence.
    definition.terms.push_back({std::move(row.from), std::move(row.to), row.seq});
  }
  std::vector<ForeignKeyDefinition> definitions;
  definitions.reserve(by_id.size());
  for (auto& [id, definition] : by_id) definitions.push_back(std::move(definition));
  return definitions;
}

}  // namespace

// The view stores a pointer to table.placement, so it must not outlive the CatalogTable.
ForeignKeyTable foreign_key_table(const core::CatalogTable& table) noexcept {
  return {table.table_name, table.database_id, &table.placement, table.generated_policy.policy};
}

ForeignKeyTable foreign_key_table(const core::TableDeclaration& table) noexcept {
  return {table.table_name, table.database_id, &table.placement, table.generated_policy.policy};
}

EngineError foreign_key_error(std::int64_t id, std::string_view child, std::string reason) {
  return EngineError(ErrorKind::FailedPrecondition, strformat("foreign key {} on table {} {}", id, child, reason));
}

Result<void> validate_table_foreign_keys(Connection& connection, const core::CatalogTable& child,
                                         std::span<const core::CatalogTable> tables) {
  // The views point into `tables` and are used only during this call.
  std::vector<ForeignKeyTable> views;
  views.reserve(tables.size());
  for (const core::CatalogTable& table : tables) views.push_back(foreign_key_table(table));
  return validate_table_foreign_keys(connection, foreign_key_table(child), views);
}

Result<void> validate_table_foreign_keys(Connection& connection, const core::TableDeclaration& child,
                                         std::span<const core::TableDeclaration> tables) {
  std::vector<ForeignKeyTable> views;
  views.reserve(tables.size());
  for (const core::TableDeclaration& table : tables) views.push_back(foreign_key_table(table));
  return validate_table_foreign_keys(connection, foreign_key_table(child), views);
}

Result<void> validate_table_foreign_keys(Connection& connection, const ForeignKeyTable& child,
                                         std::span<const ForeignKeyTable> tables) {
  const std::string_view t = child.table_name;

  // 1. The rules below only mean something while SQLite enforces foreign keys.
  auto enforcement = platform::Statement::prepare(connection, "PRAGMA foreign_keys");
  // Both prepare and read failures are SQLite errors, mapped through internal_sqlite_failure.
  if (!enforcement) return internal_sqlite_failure(std::move(enforcement.error()));
  auto enforced = platform::query_integer_value(*enforcement);
  if (!enforced) return internal_sqlite_failure(std::move(enforced.error()));
  // Any value other than 1 means SQLite would not check the keys judged below, so this is reported
  // as Internal rather than as a schema breach.
  if (*enforced != 1) {
    return fail(ErrorKind::Internal, "SQLite foreign-key enforcement is not enabled on a validated shard connection");
  }

  // 2-3. Every row is read and grouped before any key is judged.
  auto rows = query_rows(connection.handle(),
                         "SELECT id, seq, \"table\", \"from\", \"to\", on_update, on_delete, \"match\" "
                         "FROM pragma_foreign_key_list(?1) ORDER BY id, seq",
                         t, read_foreign_key_row);
  if (!rows) return internal_sqlite_failure(std::move(rows.error()));
  // Grouping can fail with DataCorruption before any key is judged.
  std::vector<ForeignKeyDefinition> definitions = VK_TRY(group_foreign_keys(t, std::move(*rows)));

  // 4. Each key in ascending id order.
  for (ForeignKeyDefinition& definition : definitions) {
    const std::int64_t n = definition.id;
    // SQLite reports NONE for keys without a MATCH clause; any other mode is rejected.
    if (!equal_ignoring_ascii_case(definition.match, "NONE")) {
      return std::unexpected(foreign_key_error(n, t, strformat("uses unsupported MATCH mode {}", definition.match)));
    }
    // After a stable sort the seq values must be exactly 0..n-1. For example, seq {0, 2} fails at
    // k = 1.
    std::stable_sort(definition.terms.begin(), definition.terms.end(),
                     [](const ForeignKeyTerm& a, const ForeignKeyTerm& b) { return a.seq < b.seq; });
    for (std::size_t k = 0; k < definition.terms.size(); ++k) {
      if (definition.terms[k].seq != static_cast<std::int64_t>(k)) {
        return fail(ErrorKind::DataCorruption, strformat("foreign-key metadata for table {} has invalid term order", t));
      }
    }
    // The parent must be in the same database, with the name matched ignoring ASCII case; the
    // first match wins.
    const ForeignKeyTable* parent = nullptr;
    for (const ForeignKeyTable& candidate : tables) {
      if (candidate.database_id == child.database_id &&
          equal_ignoring_ascii_case(candidate.table_name, definition.parent_table)) {
        parent = &candidate;
        break;
      }
    }
    if (parent == nullptr) {
      return std::unexpected(
          foreign_key_error(n, t, strformat("references missing authoritative table {}", definition.parent_table)));
    }
    if (placement_of(*parent) == Placement::Catalog) {
      return std::unexpected(
          foreign_key_error(n, t, strformat("references catalog-only table {}", definition.parent_table)));
    }
    // Parent columns are resolved first, so check_foreign_key_placement always sees explicit
    // parent columns.
    definition.terms =
        VK_TRY(resolve_implicit_parent_columns(connection, t, definition.parent_table, std::move(definition.terms)));
    VK_TRY(check_foreign_key_placement(t, n, child, *parent, definition));
  }

  // 5. SQLite must be able to enforce what it was given.
  if (!definitions.empty()) {
    VK_TRY(probe_foreign_key_enforcement(connection, t));
  }
  // 6. A Sharded child's uniqueness must include its shard key.
  if (const core::ShardKey* key = shard_key(child); key != nullptr && placement_of(child) == Placement::Sharded) {
    return check_sharded_unique_keys(connection, t, key->column);
  }
  return {};
}

Result<std::vector<ForeignKeyTerm>> resolve_implicit_parent_columns(Connection& connection, std::string_view child,
                                                                    std::string_view parent,
                                                                    std::vector<ForeignKeyTerm> terms) {
  // A key must name all of its parent columns or none of them.
  std::size_t implicit = 0;
  for (const ForeignKeyTerm& term : terms) implicit += term.parent_column.has_value() ? 0 : 1;
  if (implicit == 0) return terms;
  if (implicit != terms.size()) {
    return fail(ErrorKind::DataCorruption,
                strformat("foreign key from {} to {} mixes explicit and implicit parent columns", child, parent));
  }
  // Ordering by pk gives the primary key's declared column order. For example, PRIMARY KEY(b, a)
  // yields b then a, assigned to the terms with seq 0 and 1.
  auto primary_key = query_text_rows(connection.handle(),
                                     "SELECT name FROM pragma_table_xinfo(?1) WHERE pk <> 0 ORDER BY pk", parent);
  if (!primary_key) return internal_sqlite_failure(std::move(primary_key.error()));
  // A parent with no declared primary key, or with a key of a different width, cannot fill the
  // omitted columns.
  if (primary_key->empty() || primary_key->size() != terms.size()) {
    return fail(ErrorKind::FailedPrecondition,
                strformat("foreign key from {} to {} omits referenced columns, but the parent has no matching "
                          "resolvable primary key",
                          child, parent));
  }
  std::stable_sort(terms.begin(), terms.end(), [](const ForeignKeyTerm& a, const ForeignKeyTerm& b) { return a.seq < b.seq; });
  for (std::size_t k = 0; k < terms.size(); ++k) terms[k].parent_column = std::move((*primary_key)[k]);
  return terms;
}

Result<void> check_foreign_key_placement(std::string_view child_name, std::int64_t id, const ForeignKeyTable& child,
                                         const ForeignKeyTable& parent, const ForeignKeyDefinition& definition) {
  const Placement child_placement = placement_of(child);
  const Placement parent_placement = placement_of(parent);
  const core::ShardKey* child_key = shard_key(child);
  const core::ShardKey* parent_key = shard_key(parent);

  // A Global child may reference a Global parent but not a Sharded one.
  if (child_placement == Placement::Global) {
    if (parent_placement == Placement::Sharded) {
      return std::unexpected(foreign_key_error(id, child_name, "a Global child cannot reference a Sharded parent"));
    }
    return {};
  }
  // Catalog children and Sharded children without a key pass unchecked.
  if (child_placement != Placement::Sharded || child_key == nullptr) return {};

  // For a Global parent, actions are checked only when the child's shard key is one of the
  // referencing columns.
  if (parent_placement == Placement::Global) {
    for (const ForeignKeyTerm& term : definition.terms) {
      if (equal_ignoring_ascii_case(term.child_column, child_key->column)) {
        return check_shard_key_fk_actions(child_name, id, child_key->column, definition);
      }
    }
    return {};
  }
  // Only Sharded-to-Sharded keys reach the checks below.
  if (parent_placement != Placement::Sharded || parent_key == nullptr) return {};

  if (child_key->type != parent_key->type) {
    return std::unexpected(foreign_key_error(id, child_name, "maps shard keys with different authoritative types"));
  }
  if (native_range_domain(child) != native_range_domain(parent)) {
    return std::unexpected(
        foreign_key_error(id, child_name, "maps shard keys with different generated-ID routing domains"));
  }
  // Counts how often each shard key appears in the terms. For example, with tenant as both shard
  // keys, (tenant, id) -> (tenant, id) gives 1, 1 and a direct mapping and passes. (tenant) ->
  // (id) gives parent_hits 0 and fails.
  std::size_t parent_hits = 0;
  std::size_t child_hits = 0;
  bool child_term_maps_to_parent_key = false;
  for (const ForeignKeyTerm& term : definition.terms) {
    const bool parent_is_key = term.parent_column && equal_ignoring_ascii_case(*term.parent_column, parent_key->column);
    if (parent_is_key) ++parent_hits;
    if (equal_ignoring_ascii_case(term.child_column, child_key->column)) {
      ++child_hits;
      // If the child key appears twice, child_hits becomes 2 and the check fails whatever this
      // flag holds.
      child_term_maps_to_parent_key = parent_is_key;
    }
  }
  if (parent_hits != 1 || child_hits != 1 || !child_term_maps_to_parent_key) {
    return std::unexpected(foreign_key_error(id, child_name,
                                             strformat("does not map child shard key {} exactly once to parent shard key {}",
                                                       child_key->column, parent_key->column)));
  }
  return check_shard_key_fk_actions(child_name, id, child_key->column, definition);
}

Result<void> check_shard_key_fk_actions(std::string_view child_name, std::int64_t id, std::string_view child_key,
                                        const ForeignKeyDefinition& definition) {
  // Rewriting a key through ON UPDATE would move rows between shards behind the router's back.
  if (!equal_ignoring_ascii_case(definition.on_update, "RESTRICT") &&
      !equal_ignoring_ascii_case(definition.on_update, "NO ACTION")) {
    return std::unexpected(foreign_key_error(
        id, child_name, strformat("uses ON UPDATE {} on shard key {}", definition.on_update, child_key)));
  }
  // A shard key must always hold a value.
  if (equal_ignoring_ascii_case(definition.on_delete, "SET NULL") ||
      equal_ignoring_ascii_case(definition.on_delete, "SET DEFAULT")) {
    return std::unexpected(foreign_key_error(
        id, child_name, strformat("uses ON DELETE {} on shard key {}", definition.on_delete, child_key)));
  }
  // Any other ON DELETE action, CASCADE included, is accepted.
  return {};
}

Result<void> probe_foreign_key_enforcement(Connection& connection, std::string_view table) {
  // Preparing a DELETE makes SQLite compile foreign-key handling for the table, so a key it cannot
  // enforce surfaces as a prepare error. EXPLAIN and WHERE 0 keep the statement from changing
  // anything.
  auto prepared = platform::Statement::prepare(connection, strformat("EXPLAIN DELETE FROM {} WHERE 0", platform::quote_identifier(table)));
  if (prepared) return {};  // dropped without stepping
  EngineError error = platform::map_internal_sqlite_error(std::move(prepared.error()));
  // Storage-level failures keep their own kind; every other prepare error becomes
  // FailedPrecondition, with the SQLite error as its source.
  if (is_storage_level(error.kind())) {
    ErrorKind kind = error.kind();
    return std::unexpected(
        storage_error(kind, strformat("failed to validate foreign-key schema involving table {}", table), std::move(error)));
  }
  return std::unexpected(storage_error(ErrorKind::FailedPrecondition,
                                       strformat("foreign-key schema involving table {} cannot be enforced by SQLite", table),
                                       std::move(error)));
}

}  // namespace velkoro::storage
