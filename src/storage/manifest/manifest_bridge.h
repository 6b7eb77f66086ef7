// The generated-table DDL bridge: the manifest record tying the physical DDL of a generated
// table (run as a schema migration) to its registration in the catalog (run as table
// provisioning). At most one bridge exists. This file holds the record, its logical identity
// and its reader; the transitions live elsewhere.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "core/catalog.h"
#include "platform/sqlite/sqlite.h"

namespace velkoro::storage {

struct ValidatedManifest;

enum class DdlBridgeLifecycle : std::uint8_t { Retained = 1, Provisioning = 2, Completed = 3 };

// The dialect of the source SQL as stored (the dialect's number plus one).
enum class DdlSourceDialect : std::uint8_t { Sqlite = 1, PostgreSql = 2, MySql = 3 };

// The validated bridge row.
struct GeneratedTableDdlBridge {
  std::array<std::uint8_t, 32> logical_id{};
  DdlSourceDialect source_dialect = DdlSourceDialect::Sqlite;
  std::string source_sql;
  std::array<std::uint8_t, 32> physical_migration_id{};
  std::string physical_sql;
  core::TableDeclaration declaration;
  DdlBridgeLifecycle lifecycle = DdlBridgeLifecycle::Retained;
  std::optional<std::array<std::uint8_t, 32>> provisioning_id;
  std::optional<std::array<std::uint8_t, 32>> provisioning_schema_digest;
  std::optional<std::uint64_t> table_id;
  bool operator==(const GeneratedTableDdlBridge&) const = default;
};

// The logical identity of a generated-table request: BLAKE3 over the domain, the versions, the
// stored dialect code and the exact source SQL. The SQL is held to the migration SQL rule first.
Result<std::array<std::uint8_t, 32>> ddl_logical_id(DdlSourceDialect dialect, std::string_view source_sql);

// The declaration a bridge yields: the table in database `database_id`, Sharded on
// `generated_column` as an Int64 key, with the native_range_v1 policy on that column.
Result<core::TableDeclaration> ddl_bridge_declaration(std::uint64_t database_id, std::string table_name,
                                                      std::string generated_column);

// Reads and validates the bridge row against the manifest validated so far; nullopt when the
// table has no row.
Result<std::optional<GeneratedTableDdlBridge>> read_generated_table_ddl(platform::Connection& connection,
                                                                        const ValidatedManifest& manifest);

}  // namespace velkoro::storage
