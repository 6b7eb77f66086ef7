/*
 * Checks each physical shard's schema against the table declarations before registration, and
 * seeds AUTOINCREMENT sequences for native_range_v1 tables. validate_physical_catalog opens the
 * shards one at a time through verify_shard_fingerprint. On each it rejects triggers, virtual
 * tables and shadows of catalog-only names, then compares the table list with the non-catalog
 * declarations. It then runs check_registered_table_shape on each declaration, applying the
 * shard_key_rules predicates and ending with foreign-key validation. register_native_range_table
 * works on one shard inside a write transaction, taking its ID range from the slot in the
 * allocation-owner map.
 */
#include "storage/catalog/table_registration.h"

#include <algorithm>
#include <vector>

#include "common/ascii.h"
#include "common/format.h"
#include "core/catalog_snapshot.h"
#include "platform/sqlite/sqlite_error.h"
#include "platform/sqlite/sqlite_transaction.h"
#include "storage/catalog/catalog_validation.h"
#include "storage/catalog/foreign_key_rules.h"
#include "storage/catalog/native_range.h"
#include "storage/catalog/shard_key_rules.h"
#include "storage/shard/schema_rows.h"
#include "storage/shard/shard_set.h"

namespace velkoro::storage {

using platform::Connection;
using platform::Statement;

namespace {

// Leaves out SQLite's own sqlite_* tables and the shard metadata table but keeps virtual tables.
// Ordered by byte so the result is deterministic.
constexpr std::string_view kListPhysicalTablesSql =
    "SELECT name FROM pragma_table_list\n"
    "             WHERE schema = 'main' AND type IN ('table', 'virtual')\n"
    "               AND name NOT GLOB 'sqlite_*'\n"
    "               AND name <> 'velkoro_shard_metadata'\n"
    "             ORDER BY name COLLATE BINARY";
// Trigger names in the sqlite_* space are excluded; any other trigger in main counts.
constexpr std::string_view kApplicationTriggersSql =
    "SELECT EXISTS(\n"
    "                         SELECT 1 FROM main.sqlite_schema\n"
    "                         WHERE type = 'trigger' AND name NOT GLOB 'sqlite_*'\n"
    "                     )";
constexpr std::string_view kVirtualTablesSql =
    "SELECT EXISTS(\n"
    "                         SELECT 1 FROM pragma_table_list\n"
    "                         WHERE schema = 'main' AND type = 'virtual'\n"
    "                     )";
// Views are included, so a view can shadow a catalog-only name just as a table can.
constexpr std::string_view kRelationNamesSql =
    "SELECT name FROM main.sqlite_schema\n"
    "             WHERE type IN ('table', 'view')\n"
    "             ORDER BY name COLLATE BINARY";
// hidden is read so that a hidden shard-key column can be rejected; rows come back in column
// order.
constexpr std::string_view kColumnShapesSql =
    "SELECT name, type, \"notnull\", pk, hidden\n"
    "             FROM pragma_table_xinfo(?1)\n"
    "             ORDER BY cid";
// Returns the count of matching rows and the count of those whose seq is stored as an integer. One
// row holding seq 'abc' gives (1, 0); two integer rows give (2, 2). Either result is rejected by
// the caller.
constexpr std::string_view kSequenceCountSql =
    "SELECT COUNT(*), COALESCE(SUM(typeof(seq) = 'integer'), 0)\n"
    "                         FROM main.sqlite_sequence\n"
    "                         WHERE name = ?1 COLLATE BINARY";
constexpr std::string_view kSequenceValueSql =
    "SELECT seq FROM main.sqlite_sequence\n"
    "                                 WHERE name = ?1 COLLATE BINARY";
constexpr std::string_view kSequenceInsertSql = "INSERT INTO main.sqlite_sequence(name, seq) VALUES (?1, ?2)";
constexpr std::string_view kSequenceUpdateSql =
    "UPDATE main.sqlite_sequence SET seq = ?2\n"
    "                                     WHERE name = ?1 COLLATE BINARY";

// Native-range IDs start at bit 62; a sequence below it is an ordinary AUTOINCREMENT counter.
constexpr std::int64_t kNativeRangeFloor = std::int64_t{1} << 62;

// Every SQLite failure of this unit's own statements: mapped as the system's, no context added.
std::unexpected<EngineError> sqlite_failure(platform::SqliteFailure failure) {
  // Keeps failures of the unit's own statements apart from application errors; no table or shard
  // context is added.
  return fail(platform::map_internal_sqlite_error(std::move(failure)));
}

Result<Statement> prepare(Connection& connection, std::string_view sql) {
  auto statement = Statement::prepare(connection, sql);
  if (!statement) return sqlite_failure(std::move(statement.error()));
  return std::move(*statement);
}

Result<bool> query_exists_sql(Connection& connection, std::string_view sql) {
  auto statement = VK_TRY(prepare(connection, sql));
  auto exists = platform::query_exists(statement);
  if (!exists) return sqlite_failure(std::move(exists.error()));
  return *exists;
}

Result<bool> table_has_rows(Connection& connection, std::string_view table) {
  // The name is quoted, so table names with spaces or quotes still form valid SQL. EXISTS stops at
  // the first row.
  return query_exists_sql(connection, strformat("SELECT EXISTS(SELECT 1 FROM {} LIMIT 1)", platform::quote_identifier(table)));
}

Result<std::vector<std::string>> collect_names(Connection& connection, std::string_view sql) {
  auto statement = VK_TRY(prepare(connection, sql));
  auto names = collect_text_rows(statement);
  if (!names) return sqlite_failure(std::move(names.error()));
  return std::move(*names);
}

// Steps a write statement with the table name as ?1 and, when given, an integer as ?2.
Result<void> write_sequence(Connection& connection, std::string_view sql, std::string_view table,
                            std::int64_t value) {
  // The insert and update statements both take the name as ?1 and the new seq as ?2, so one helper
  // serves both.
  auto statement = VK_TRY(prepare(connection, sql));
  if (auto bound = statement.bind_text(1, table); !bound) return sqlite_failure(std::move(bound.error()));
  if (auto bound = statement.bind_int64(2, value); !bound) return sqlite_failure(std::move(bound.error()));
  if (auto stepped = statement.step(); !stepped) return sqlite_failure(std::move(stepped.error()));
  return {};
}

// Seeds or checks the sequence of one native_range_v1 table inside the open transaction.
Result<void> seed_native_range_sequence(Connection& connection, ShardId shard, const core::TableDeclaration& table,
                                        std::int64_t range_start, std::int64_t range_end) {
  const std::string& name = table.table_name;
  const std::string& column = table.generated_policy.generated_column;
  // Any existing row is rejected, before the key shape or sequence is looked at.
  auto has_rows = VK_TRY(table_has_rows(connection, name));
  if (has_rows) {
    return fail(ErrorKind::FailedPrecondition,
                strformat("table {} must remain empty on physical shard {} while native_range_v1 is provisioned", name,
                          shard));
  }
  // Checked again here because registration can run on a shard without the shape check in the same
  // call.
  auto exact = VK_TRY(is_exact_autoincrement_key(connection, name, column));
  if (!exact) {
    return fail(ErrorKind::FailedPrecondition,
                strformat("generated column {} on table {} must be exactly INTEGER PRIMARY KEY AUTOINCREMENT on "
                          "physical shard {}",
                          column, name, shard));
  }

  auto counted = VK_TRY(prepare(connection, kSequenceCountSql));
  if (auto bound = counted.bind_text(1, name); !bound) return sqlite_failure(std::move(bound.error()));
  auto row = counted.step();
  if (!row) return sqlite_failure(std::move(row.error()));
  // An aggregate query always yields one row, so no row is treated as a SQLite failure rather than
  // a precondition.
  if (!*row) return sqlite_failure(platform::SqliteFailure::query_returned_no_rows());
  const std::int64_t rows = counted.column_int64(0);
  const std::int64_t integer_rows = counted.column_int64(1);
  // A non-integer seq or more than one row for the name is refused instead of overwritten.
  if (rows != integer_rows || rows > 1) {
    return fail(ErrorKind::FailedPrecondition,
                strformat("table {} on physical shard {} must have at most one integer sqlite_sequence row before "
                          "native_range_v1 registration",
                          name, shard));
  }
  // With no row yet, seq starts at range_start; on the empty table SQLite's next AUTOINCREMENT
  // value is then range_start + 1.
  if (rows == 0) return write_sequence(connection, kSequenceInsertSql, name, range_start);

  auto read = VK_TRY(prepare(connection, kSequenceValueSql));
  if (auto bound = read.bind_text(1, name); !bound) return sqlite_failure(std::move(bound.error()));
  auto seq = platform::query_integer_value(read);
  if (!seq) return sqlite_failure(std::move(seq.error()));
  // A value below 2^62 is an ordinary counter and is replaced; seq 40 becomes range_start.
  if (*seq < kNativeRangeFloor) return write_sequence(connection, kSequenceUpdateSql, name, range_start);
  // A value already inside this shard's range is kept, so registering the same shard twice leaves
  // it unchanged. An owner-range value outside it fails below.
  if (*seq >= range_start && *seq <= range_end) return {};
  return fail(ErrorKind::FailedPrecondition,
              strformat("table {} on physical shard {} has sqlite_sequence value {} in a conflicting native "
                        "allocation-owner range",
                        name, shard, *seq));
}

}  // namespace

Result<std::set<std::string>> list_physical_tables(Connection& connection) {
  auto names = VK_TRY(collect_names(connection, kListPhysicalTablesSql));
  // Converted to a set so validate_physical_catalog can compare it with the declared names by
  // equality.
  return std::set<std::string>(names.begin(), names.end());
}

Result<void> check_registered_table_shape(Connection& connection, ShardId shard,
                                          const core::TableDeclaration& declaration,
                                          std::span<const core::TableDeclaration> declarations) {
  const std::string& table = declaration.table_name;
  // Emptiness is checked first, so a table with rows fails whatever its shape.
  auto has_rows = VK_TRY(table_has_rows(connection, table));
  if (has_rows) {
    return fail(ErrorKind::FailedPrecondition,
                strformat("table {} must be empty on physical shard {} before registration", table, shard));
  }
  const core::ShardKey* key = declaration.placement.shard_key();
  // A declaration without a shard key gets only the foreign-key validation.
  if (key == nullptr) return validate_table_foreign_keys(connection, declaration, declarations);

  auto shapes_statement = VK_TRY(prepare(connection, kColumnShapesSql));
  if (auto bound = shapes_statement.bind_text(1, table); !bound) return sqlite_failure(std::move(bound.error()));
  auto shapes = collect_rows(shapes_statement, read_column_shape_row);
  if (!shapes) return sqlite_failure(std::move(shapes.error()));
  // The key column is matched byte for byte against the xinfo names.
  auto found = std::find_if(shapes->begin(), shapes->end(),
                            [&](const ColumnShape& shape) { return shape.name == key->column; });
  if (found == shapes->end()) {
    return fail(ErrorKind::FailedPrecondition,
                strformat("shard key {} is missing from table {} on physical shard {}", key->column, table, shard));
  }
  // A hidden column fails without a query; only a visible one is checked for physical
  // non-nullness.
  bool visible_not_null = found->hidden == 0;
  if (visible_not_null) {
    auto not_null = VK_TRY(is_physically_not_null(connection, table, found->declared_type, found->notnull, found->pk));
    visible_not_null = not_null;
  }
  if (!visible_not_null) {
    return fail(ErrorKind::FailedPrecondition,
                strformat("shard key {} on table {} must be a visible physically non-null column", key->column, table));
  }

  const std::string& generated = declaration.generated_policy.generated_column;
  // The generated column is checked separately from the shard key and need not be the same column.
  switch (declaration.generated_policy.policy) {
    case GeneratedIdPolicy::NativeRangeV1: {
      auto exact = VK_TRY(is_exact_autoincrement_key(connection, table, generated));
      if (!exact) {
        return fail(ErrorKind::FailedPrecondition,
                    strformat("generated column {} on table {} must be exactly INTEGER PRIMARY KEY AUTOINCREMENT on "
                              "physical shard {}",
                              generated, table, shard));
      }
      break;
    }
    case GeneratedIdPolicy::HiloV1: {
      auto exact = VK_TRY(is_exact_rowid_key(connection, table, generated));
      if (!exact) {
        return fail(ErrorKind::FailedPrecondition,
                    strformat("generated column {} on table {} must be exactly INTEGER PRIMARY KEY without "
                              "AUTOINCREMENT on physical shard {}",
                              generated, table, shard));
      }
      break;
    }
    case GeneratedIdPolicy::None:
      break;
  }

  // Uses the declared type from the xinfo row found above.
  if (!declared_type_matches_key_type(key->type, found->declared_type)) {
    return fail(ErrorKind::FailedPrecondition,
                strformat("shard key {} on table {} has an incompatible SQLite declared type", key->column, table));
  }
  // Only Text keys depend on collation; Int64 and Binary keys skip this query.
  if (key->type == ShardKeyType::Text) {
    auto binary = VK_TRY(has_binary_collation(connection, table, key->column));
    if (!binary) {
      return fail(ErrorKind::FailedPrecondition,
                  strformat("shard key {} on table {} must use SQLite BINARY collation", key->column, table));
    }
  }
  // Foreign keys are checked last and see every declaration, so references across tables resolve.
  return validate_table_foreign_keys(connection, declaration, declarations);
}

Result<void> validate_physical_catalog(const StorageRoot& root, std::span<const core::TableDeclaration> declarations) {
  // Checked before any shard is opened, because the shard count comes from the catalog.
  if (root.catalog == nullptr) return fail(ErrorKind::Internal, "table registration needs an opened storage root");
  std::set<std::string> physical;
  std::set<std::string> catalog_only;  // ascending byte order
  for (const core::TableDeclaration& declaration : declarations) {
    (declaration.placement.kind() == Placement::Catalog ? catalog_only : physical).insert(declaration.table_name);
  }
  const std::uint16_t count = root.catalog->routing.shard_count;
  // Shards are checked in ascending order, and the first failure ends the whole validation.
  for (ShardId shard = 0; shard < count; ++shard) {
    auto verified = VK_TRY(verify_shard_fingerprint(root, shard));
    Connection connection = std::move(verified);  // closed at the end of this shard

    auto triggers = VK_TRY(query_exists_sql(connection, kApplicationTriggersSql));
    if (triggers) {
      return fail(ErrorKind::FailedPrecondition,
                  strformat("application triggers are not supported with authoritative placement on physical shard {}",
                            shard));
    }
    auto virtual_tables = VK_TRY(query_exists_sql(connection, kVirtualTablesSql));
    if (virtual_tables) {
      return fail(ErrorKind::FailedPrecondition,
                  strformat("virtual tables are not supported with authoritative placement on physical shard {}",
                            shard));
    }
    // Its failure is returned unchanged, with no shard number added.
    if (auto persistent = check_persistent_schema_objects(connection); !persistent) return persistent;
    auto listed = VK_TRY(list_physical_tables(connection));
    auto relations = VK_TRY(collect_names(connection, kRelationNamesSql));
    for (const std::string& name : catalog_only) {
      // The match ignores ASCII case, like SQLite name lookup, so a view "Audit" shadows a catalog
      // table "audit". A declared physical table of that name shadows it too.
      const bool shadowed = std::any_of(relations.begin(), relations.end(), [&](const std::string& relation) {
        return equal_ignoring_ascii_case(relation, name);
      });
      if (shadowed) {
        return fail(ErrorKind::FailedPrecondition,
                    strformat("catalog table {} has an application-table shadow on physical shard {}", name, shard));
      }
    }
    // Exact byte-wise set equality: an undeclared table, a missing table, or a name differing only
    // in case all fail.
    if (listed != physical) {
      return fail(ErrorKind::FailedPrecondition,
                  strformat("the declared physical tables do not exactly match physical shard {}", shard));
    }
    // Catalog-placed declarations are skipped, but the full span is passed on for foreign-key
    // references.
    for (const core::TableDeclaration& declaration : declarations) {
      if (declaration.placement.kind() == Placement::Catalog) continue;
      if (auto shape = check_registered_table_shape(connection, shard, declaration, declarations); !shape) {
        return shape;
      }
    }
  }
  return {};
}

Result<void> register_native_range_table(const StorageRoot& root, std::span<const core::TableDeclaration> declarations,
                                         ShardId shard) {
  // Holds pointers into `declarations`, so the span must outlive this call.
  std::vector<const core::TableDeclaration*> selected;
  for (const core::TableDeclaration& declaration : declarations) {
    if (declaration.generated_policy.policy == GeneratedIdPolicy::NativeRangeV1) selected.push_back(&declaration);
  }
  // With no native-range table, the call returns before touching the catalog or the shard.
  if (selected.empty()) return {};
  if (root.catalog == nullptr || !root.catalog->allocation_owners) {
    return fail(ErrorKind::DataCorruption, "native_range_v1 registration requires a durable allocation-owner map");
  }
  const core::AllocationOwnerMap& owners = *root.catalog->allocation_owners;
  // The shard must have an entry in the owner map; otherwise the durable state is reported as
  // corrupt.
  if (shard >= owners.active_slot_by_shard.size()) {
    return fail(ErrorKind::DataCorruption,
                strformat("physical shard {} has no durable native-range allocation owner", shard));
  }
  const std::uint16_t slot = owners.active_slot_by_shard[shard];
  const std::int64_t range_start = native_range_start(slot);
  const std::int64_t range_end = native_range_end(slot);

  // The fingerprint is verified before any write.
  auto verified = VK_TRY(verify_shard_fingerprint(root, shard));
  Connection connection = std::move(verified);
  // Rolled back on every early return.
  auto transaction = platform::Transaction::begin_write(connection);
  if (!transaction) return sqlite_failure(std::move(transaction.error()));
  // Every selected table is seeded in one transaction, so a failure on any table leaves all
  // sequences on the shard as they were.
  for (const core::TableDeclaration* table : selected) {
    if (auto seeded = seed_native_range_sequence(connection, shard, *table, range_start, range_end); !seeded) {
      return seeded;
    }
  }
  // A failed commit is reported as a SQLite failure of the unit's own statements.
  if (auto committed = transaction->commit(); !committed) return sqlite_failure(std::move(committed.error()));
  return {};
}

}  // namespace velkoro::storage
