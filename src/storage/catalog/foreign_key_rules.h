// The foreign keys of one shard table held against the catalog. Shards enforce foreign keys with
// SQLite's own machinery, so a foreign key is only sound when both tables' rows live on the same
// shard: a Global child may not reference a Sharded parent, references between Sharded tables
// must map the child's shard key exactly once onto the parent's (same key type, same
// generated-ID routing domain), and referential actions may not rewrite or null a shard key.
// SQLite is also asked, by compiling a DELETE, whether it can enforce the table's keys at all.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/types.h"
#include "core/catalog.h"
#include "platform/sqlite/sqlite.h"

namespace velkoro::storage {

// What the rules read of a table record (a CatalogTable or a TableDeclaration). The views point
// into the record.
struct ForeignKeyTable {
  std::string_view table_name;
  std::uint64_t database_id = 0;
  const core::TablePlacement* placement = nullptr;
  GeneratedIdPolicy policy = GeneratedIdPolicy::None;
};

ForeignKeyTable foreign_key_table(const core::CatalogTable& table) noexcept;
ForeignKeyTable foreign_key_table(const core::TableDeclaration& table) noexcept;

// One column pair of a foreign key; the parent column is absent until resolved when the key
// names only the parent table.
struct ForeignKeyTerm {
  std::string child_column;
  std::optional<std::string> parent_column;
  std::int64_t seq = 0;
};

// One foreign key of a table, built from SQLite's rows with the same id.
struct ForeignKeyDefinition {
  std::int64_t id = 0;
  std::string parent_table;  // as SQLite reports it
  std::string on_update;
  std::string on_delete;
  std::string match;
  std::vector<ForeignKeyTerm> terms;
};

// The rules for `child`, whose parents are looked up in `tables` (same logical database, name in
// any ASCII case), in this order: enforcement is on; SQLite's foreign-key rows are consistent; per
// key: MATCH NONE, contiguous term order, parent found and not Catalog-placed, implicit parent
// columns resolved, placement rules; then SQLite's enforceability probe (when there is a key) and,
// for a Sharded child, the unique-key rules. The first failure is returned.
Result<void> validate_table_foreign_keys(platform::Connection& connection, const core::CatalogTable& child,
                                         std::span<const core::CatalogTable> tables);
Result<void> validate_table_foreign_keys(platform::Connection& connection, const core::TableDeclaration& child,
                                         std::span<const core::TableDeclaration> tables);
Result<void> validate_table_foreign_keys(platform::Connection& connection, const ForeignKeyTable& child,
                                         std::span<const ForeignKeyTable> tables);

// `terms` with every parent column present: unchanged when all name one; the parent's primary-key
// columns in key order when none does (FailedPrecondition when the parent has no primary key of
// that length); DataCorruption when only some do.
Result<std::vector<ForeignKeyTerm>> resolve_implicit_parent_columns(platform::Connection& connection,
                                                                    std::string_view child, std::string_view parent,
                                                                    std::vector<ForeignKeyTerm> terms);

// The placement rules of foreign key `id` from `child` (named `child_name`) to `parent`, whose
// terms are resolved.
Result<void> check_foreign_key_placement(std::string_view child_name, std::int64_t id, const ForeignKeyTable& child,
                                         const ForeignKeyTable& parent, const ForeignKeyDefinition& definition);

// A foreign key on the child's shard key `child_key` may only use ON UPDATE RESTRICT or NO ACTION
// and may not use ON DELETE SET NULL or SET DEFAULT.
Result<void> check_shard_key_fk_actions(std::string_view child_name, std::int64_t id, std::string_view child_key,
                                        const ForeignKeyDefinition& definition);

// Compiles, without stepping, "EXPLAIN DELETE FROM <table> WHERE 0", which makes SQLite compile
// the foreign-key checks in which the table is child or parent. A storage-level failure keeps its
// kind ("failed to validate foreign-key schema involving table {}"); any other is
// FailedPrecondition "foreign-key schema involving table {} cannot be enforced by SQLite".
Result<void> probe_foreign_key_enforcement(platform::Connection& connection, std::string_view table);

// FailedPrecondition "foreign key {id} on table {child} {reason}".
EngineError foreign_key_error(std::int64_t id, std::string_view child, std::string reason);

}  // namespace velkoro::storage
