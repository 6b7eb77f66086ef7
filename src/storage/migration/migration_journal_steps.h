// The three steps of an application schema migration on the manifest's migration journal, each
// one controlled step or one controlled transaction on the manifest connection: the journal's
// verdict on a migration SQL text (new, the active migration, or already committed), the schema
// digests the manifest trusts, and the durable start of a new migration.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/error.h"
#include "common/types.h"
#include "core/control.h"
#include "platform/sqlite/sqlite.h"
#include "storage/coordination/storage_root.h"
#include "storage/manifest/manifest_journal.h"
#include "storage/manifest/manifest_journal_transitions.h"
#include "storage/manifest/manifest_layout.h"
#include "storage/migration/schema_gate.h"
#include "storage/shard/fingerprint.h"

namespace velkoro::storage {

// What a migration needs of the manifest's integrity record.
struct SchemaDigests {
  std::optional<std::array<std::uint8_t, 32>> committed_schema_digest;
  std::optional<std::array<std::uint8_t, 32>> target_schema_digest;
  DatabaseState database_state = DatabaseState::Unverified;
  bool operator==(const SchemaDigests&) const = default;
};

// In one BEGIN IMMEDIATE transaction that writes nothing: the manifest's layout must be the
// opened storage's `layout`, then the journal's verdict on `sql` (New, Active or Committed with
// its row).
Result<SchemaMigrationLookup> lookup_schema_migration(platform::Connection& manifest, std::uint16_t shard_count,
                                                      const ShardLayout& layout, std::string_view sql,
                                                      const core::SharedControl& control);

// The manifest's schema digests and database state, or nullopt when the manifest keeps no
// integrity record (schema version 6). No transaction is opened.
Result<std::optional<SchemaDigests>> load_schema_digests(platform::Connection& manifest, std::uint16_t shard_count,
                                                         const core::SharedControl& control);

// What the preflight established for a new migration.
struct JournalRequest {
  const StorageRoot& root;
  std::string_view sql;
  std::uint64_t source_generation = 0;
  ApplicationSchemaFingerprint source_digest{};
  ApplicationSchemaFingerprint target_digest{};
  core::SharedControl control;
  std::uint16_t shard_count = 0;
};

// Durably starts the migration: in one BEGIN IMMEDIATE transaction the layout check and the
// Active journal row with the database moved to Migrating (or, for SQL the journal already holds,
// that row unchanged). Immediately before COMMIT executes, the hold's fallback becomes
// ResumeRequired, since from then on the journal may hold the active migration; an interruption
// that refuses the COMMIT step leaves the fallback as it was.
Result<SchemaMigrationRow> journal_schema_migration(platform::Connection& manifest, const JournalRequest& request,
                                                    SchemaMigrationHold& hold);

}  // namespace velkoro::storage
