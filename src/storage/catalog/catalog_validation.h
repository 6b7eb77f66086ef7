// The shard's physical schema held against the authoritative catalog. Every shard carries the
// same application schema and that schema must stay within the catalog: no triggers, no virtual
// tables, no persistent SQL that calls a connection-local counter, exactly the catalog's Sharded
// and Global tables (and nothing shadowing a Catalog-placed one), and each table's shard-key,
// generated-ID, foreign-key and unique-key rules. Runs in a migration's preflight (inside its
// transaction, so it sees the migration's uncommitted schema) and on every shard at open.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "core/catalog.h"
#include "core/catalog_snapshot.h"
#include "platform/sqlite/sqlite.h"

namespace velkoro::storage {

// The ids of the tables whose generated-ID policies are active, each list ascending (membership
// is a binary search). The spans point into the caller's lists.
struct ActiveGeneratedIdTables {
  std::span<const std::uint64_t> native_range;
  std::span<const std::uint64_t> hilo;
};

// The active lists of `snapshot` (views into it).
ActiveGeneratedIdTables active_generated_id_tables(const core::CatalogSnapshot& snapshot) noexcept;

// Applies every catalog rule to the shard behind `connection` and returns the error of the first
// broken one; nothing is written and no transaction is opened. A catalog without tables passes
// without a statement.
Result<void> validate_authoritative_catalog(platform::Connection& connection, const core::LogicalCatalog& catalog,
                                            const ActiveGeneratedIdTables& active);

// Every table and index with SQL text in the main schema passes the persistent-schema SQL rule;
// the first that does not gives FailedPrecondition "{type} {name} cannot participate in stateless
// catalog write reuse" with the rule's error as source.
Result<void> check_persistent_schema_objects(platform::Connection& connection);

// FailedPrecondition "schema migration violates the authoritative table catalog: shard key
// {column} on table {table} {reason}".
EngineError shard_key_violation(std::string_view table, std::string_view column, std::string_view reason);

}  // namespace velkoro::storage
