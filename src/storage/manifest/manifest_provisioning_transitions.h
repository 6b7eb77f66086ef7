// Table provisioning transitions: begin records the whole set of table declarations with the
// schema digest and shard count it was planned against; advance moves the journal forward one
// durable shard at a time; finalize turns the declarations into catalog rows, activates their
// generated-ID policies, creates the hi/lo leases and removes the journal. A registration always
// names the complete table catalog. Each step is one manifest write transaction (finalize runs
// in the caller's), so a crash leaves either the old or the new state.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/error.h"
#include "core/catalog.h"
#include "core/catalog_snapshot.h"
#include "platform/sqlite/sqlite.h"
#include "storage/manifest/manifest_provisioning.h"
#include "storage/manifest/manifest_validated.h"

namespace velkoro::storage {

// Where a requested registration stands.
struct TableRegistrationStatus {
  enum class Kind : std::uint8_t {
    NotRegistered,  // no journal, and the catalog does not yet hold exactly these active tables
    InProgress,     // a journal for exactly this request exists; `journal` holds it as stored
    Registered,     // no journal, and the catalog holds exactly these tables, policies active
  };
  Kind kind = Kind::NotRegistered;
  std::optional<TableProvisioning> journal;
};

// The declarations in canonical order (database id, then table name bytewise). Refuses an
// empty set, more than 4096 (LimitExceeded), a duplicate table and a set without any
// generated-ID policy.
Result<std::vector<core::TableDeclaration>> plan_table_provisioning(std::vector<core::TableDeclaration> declarations);

// No active migration, a Ready checksummed database and a Ready layout.
Result<void> check_table_registration_allowed(const ValidatedManifest& manifest);

// The stored journal is the one this request would write; otherwise FailedPrecondition.
Result<void> check_provisioning_identity(const TableProvisioning& stored,
                                         const std::vector<core::TableDeclaration>& declarations,
                                         const std::array<std::uint8_t, 32>& committed_schema_digest);

// Same identity, digest, shard count and declarations (progress aside); otherwise
// FailedPrecondition.
Result<void> check_provisioning_unchanged(const TableProvisioning& stored, const TableProvisioning& expected);

// The catalog holds exactly `declarations` and every generated-ID policy among them is active.
bool declarations_match_catalog(const ValidatedManifest& manifest,
                                const std::vector<core::TableDeclaration>& declarations);

Result<TableRegistrationStatus> classify_table_registration(const ValidatedManifest& manifest,
                                                            const std::vector<core::TableDeclaration>& planned,
                                                            const std::array<std::uint8_t, 32>& committed_schema_digest);

// Journals the declarations (any order) in its own transaction; returns InProgress with the
// journal as stored, or Registered. A journal without native_range_v1 tables starts with every
// shard done.
Result<TableRegistrationStatus> begin_table_provisioning(platform::Connection& connection, std::uint16_t shard_count,
                                                         std::vector<core::TableDeclaration> declarations,
                                                         const std::array<std::uint8_t, 32>& committed_schema_digest);

// Moves next_shard to `next_shard` (the stored value + 1) in its own transaction; the stored
// value itself is a repeat and writes nothing. Returns the journal as stored afterwards.
Result<TableProvisioning> advance_table_provisioning(platform::Connection& connection, std::uint16_t shard_count,
                                                     const TableProvisioning& journal, std::uint16_t next_shard);

// Finishes the journal inside the caller's write transaction and returns the catalog snapshot
// of the manifest as it then stands; after a finished registration it changes nothing.
Result<core::CatalogSnapshot> finalize_table_provisioning(platform::Connection& connection, std::uint16_t shard_count,
                                                          const TableProvisioning& journal);

// finalize_table_provisioning in a transaction of its own.
Result<core::CatalogSnapshot> finalize_table_provisioning_in_transaction(platform::Connection& connection,
                                                                         std::uint16_t shard_count,
                                                                         const TableProvisioning& journal);

}  // namespace velkoro::storage
