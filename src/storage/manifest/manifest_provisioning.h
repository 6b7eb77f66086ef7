// The table-provisioning journal: the durable record of one operation that registers logical
// tables, with its declarations in canonical order, its identity, and the readers that validate
// it on every load of the manifest. The transitions that write it live elsewhere.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/error.h"
#include "core/catalog.h"
#include "platform/sqlite/sqlite.h"
#include "storage/manifest/manifest_digest.h"
#include "storage/manifest/manifest_journal.h"

namespace velkoro::storage {

inline constexpr std::size_t kMaxProvisioningDeclarations = 4096;

// The journal as held in memory.
struct TableProvisioning {
  std::vector<core::TableDeclaration> declarations;  // canonical order
  std::array<std::uint8_t, 32> provisioning_id{};
  std::array<std::uint8_t, 32> committed_schema_digest{};
  std::uint16_t shard_count = 0;
  std::uint16_t next_shard = 0;
  bool operator==(const TableProvisioning&) const = default;
};

// The stored placement columns of a declaration: placement code, shard-key column or NULL,
// shard-key type code or NULL.
struct ShardKeyParams {
  std::int64_t placement = 0;
  std::optional<std::string> shard_key_column;
  std::optional<std::int64_t> shard_key_type;
};
ShardKeyParams shard_key_params(const core::TablePlacement& placement);

// The identity of a provisioning operation over `declarations`, `shard_count` and the committed
// schema digest.
std::array<std::uint8_t, 32> provisioning_id_of(const std::vector<core::TableDeclaration>& declarations,
                                                std::uint16_t shard_count,
                                                const std::array<std::uint8_t, 32>& committed_schema_digest);

// Whether the catalog's tables equal the declarations position by position (database, name,
// placement with shard key, policy code and generated column).
bool declarations_equal(const std::vector<core::TableDeclaration>& declarations,
                        const core::LogicalCatalog& catalog);

// Reads and validates the journal; nullopt when there is none.
Result<std::optional<TableProvisioning>> read_table_provisioning(
    platform::Connection& connection, std::uint32_t schema_version, std::uint16_t shard_count,
    const core::LogicalCatalog* catalog, const std::optional<SchemaMigrationRow>& active_migration,
    const std::optional<IntegrityMetadata>& integrity);

// The declaration rows in ordinal order; their number must be `declaration_count`.
Result<std::vector<core::TableDeclaration>> read_provisioning_declarations(platform::Connection& connection,
                                                                           std::uint32_t schema_version,
                                                                           std::int64_t declaration_count);

// Whether any declaration row exists. The failure is the SQLite failure itself.
platform::SqliteResult<bool> exists_table_provisioning_declarations(platform::Connection& connection);

}  // namespace velkoro::storage
