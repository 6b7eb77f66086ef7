// The root coordination: the one object per data directory and process that every database
// handle of the directory shares. It holds the directory's schema gate, its cross-process lease,
// the application-schema fingerprints the shards must carry, the catalogs of the live handles
// (kept equal, with aligned schema generations) and the hilo_v1 incarnation identity. A
// process-wide registry hands out the live object for a directory or builds a new one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "common/error.h"
#include "core/catalog_snapshot.h"
#include "core/generated_id.h"
#include "platform/runtime/poison_mutex.h"
#include "storage/coordination/lock_files.h"
#include "storage/coordination/storage_root.h"
#include "storage/migration/schema_gate.h"
#include "storage/shard/fingerprint.h"

namespace velkoro::storage {

// The fingerprints the shards of the directory must carry now (`trusted`) and after the
// journaled migration (`target`); both absent until the open job publishes them.
struct ChecksumCoordination {
  std::optional<ApplicationSchemaFingerprint> trusted;
  std::optional<ApplicationSchemaFingerprint> target;
};

// One weak reference per catalog that a live database handle of the directory uses; dead ones
// are pruned lazily by every locked operation.
using CatalogCoordination = std::vector<std::weak_ptr<const core::CatalogSnapshot>>;

struct RootCoordination {
  RootCoordination(SharedSchemaGate gate, SharedProcessLease lease, std::shared_ptr<core::HiloIncarnation> hilo)
      : gate(std::move(gate)), lease(std::move(lease)), hilo_state(std::move(hilo)) {}
  RootCoordination(const RootCoordination&) = delete;
  RootCoordination& operator=(const RootCoordination&) = delete;

  SharedSchemaGate gate;
  SharedProcessLease lease;  // holding it keeps the shared lock on ".velkoro-process.lock"
  platform::PoisonMutex<CatalogCoordination> catalog_coordination;
  platform::PoisonMutex<ChecksumCoordination> checksum_coordination;
  std::shared_ptr<core::HiloIncarnation> hilo_state;  // this incarnation's identity and blocks
};

using SharedRootCoordination = std::shared_ptr<RootCoordination>;

// The live coordination of the directory, or a new one (new gate, process lease, incarnation
// identity) registered for it. The path is resolved to its canonical form first, so every
// spelling of one directory finds one object. Only coordinations made in the running process
// are handed out: a forked child builds its own, with its own lock files, and the parent's stay
// as the parent holds them. Poisoned registry: Internal "root schema
// coordination registry is poisoned: {}"; a lease or identity failure registers nothing.
Result<SharedRootCoordination> acquire_root_coordination(const std::filesystem::path& data_directory);

// Stores both fingerprints, absent ones included. Poisoned: Internal "root schema checksum
// coordination is poisoned: {}" (so for the two loads).
Result<void> publish_trusted_fingerprints(RootCoordination& root, std::optional<ApplicationSchemaFingerprint> trusted,
                                          std::optional<ApplicationSchemaFingerprint> target);
// The trusted fingerprint; absent: FailedPrecondition "application schema has not completed
// integrity verification".
Result<ApplicationSchemaFingerprint> load_trusted_fingerprint(RootCoordination& root);
// The target fingerprint, present or absent.
Result<std::optional<ApplicationSchemaFingerprint>> load_target_fingerprint(RootCoordination& root);

// Whether two catalogs describe the same routing, allocation owners, generated-ID tables and
// logical catalog; the schema generation is not compared.
bool catalogs_equal(const core::CatalogSnapshot& a, const core::CatalogSnapshot& b);

// Registers `catalog` as the catalog of a new handle and returns it shared. A live handle's
// catalog that differs gives FailedPrecondition "the committed table catalog conflicts with a
// live database handle; close stale handles before reopening". Poisoned (this and every catalog
// operation below): Internal "root schema catalog coordination is poisoned: {}".
Result<SharedCatalogSnapshot> publish_committed_catalog(RootCoordination& root, core::CatalogSnapshot catalog);

// Checks the live catalogs against the validated one (generation d) and brings those at d - 1 to
// d. A different catalog gives FailedPrecondition "the validated table catalog conflicts with a
// live database handle"; a live generation other than d - 1 or d (or d = 0 with one behind) gives
// DataCorruption "validated manifest generation conflicts with a live catalog".
Result<void> publish_validated_catalog(RootCoordination& root, const core::CatalogSnapshot& validated);

// Moves every live catalog from `expected` to `target`; a live catalog at neither gives Internal
// "cannot publish schema generation {target}; a live catalog is at generation {g}" and nothing
// changes.
Result<void> publish_live_catalog_generation(RootCoordination& root, std::uint64_t expected, std::uint64_t target);

// The catalog coordination held locked for a table registration: from require_exclusive_handle
// to commit_table_registration, or until dropped. Move-only; keeps its root alive.
class CatalogRegistrationGuard {
 public:
  CatalogRegistrationGuard(CatalogRegistrationGuard&&) noexcept = default;
  CatalogRegistrationGuard& operator=(CatalogRegistrationGuard&&) noexcept = default;
  CatalogRegistrationGuard(const CatalogRegistrationGuard&) = delete;
  CatalogRegistrationGuard& operator=(const CatalogRegistrationGuard&) = delete;

 private:
  friend Result<CatalogRegistrationGuard> require_exclusive_handle(const SharedRootCoordination& root,
                                                                   const SharedCatalogSnapshot& handle);
  friend Result<SharedCatalogSnapshot> commit_table_registration(CatalogRegistrationGuard guard,
                                                                 const SharedCatalogSnapshot& current,
                                                                 core::CatalogSnapshot registered);
  CatalogRegistrationGuard(SharedRootCoordination root, platform::PoisonMutex<CatalogCoordination>::Guard lock) noexcept
      : root_(std::move(root)), lock_(std::move(lock)) {}

  SharedRootCoordination root_;  // declared first: the lock is given back before the root
  platform::PoisonMutex<CatalogCoordination>::Guard lock_;
};

// Requires that the caller's reference is the only one to `handle` (else FailedPrecondition
// "table registration requires one exclusively owned database handle") and that it is the only
// live catalog of the directory (else FailedPrecondition "table registration requires every
// other database handle to be closed"); returns the catalog coordination still locked.
Result<CatalogRegistrationGuard> require_exclusive_handle(const SharedRootCoordination& root,
                                                          const SharedCatalogSnapshot& handle);

// Replaces the handle's catalog by the registered one, which must keep the shard count, routing,
// bucket map, schema generation and allocation owners of `current` (else Internal "table
// registration changed routing, allocation-owner, or schema-generation metadata"); the list then
// holds the new catalog alone. The lock is released in either case.
Result<SharedCatalogSnapshot> commit_table_registration(CatalogRegistrationGuard guard,
                                                        const SharedCatalogSnapshot& current,
                                                        core::CatalogSnapshot registered);

// Admits one schema-bound operation through the root's gate (enter_schema_gate).
Result<SchemaOperationGuard> admit_schema_operation(const StorageRoot& root);

// Closes the root's gate for a migration: a hold without a lease (close_schema_gate).
Result<SchemaMigrationHold> enter_schema_migration(const StorageRoot& root);

// Marks the root's gate IntegrityFailed.
void mark_integrity_failed(const StorageRoot& root);

// Reopens the gate through the hold's guard, then gives back a lease the hold carries
// (release_root_mutation_lease's outcome is returned). When the reopen fails, the lease is
// dropped (downgrading, failures ignored) and the reopen failure returned.
Result<void> end_schema_migration(SchemaMigrationHold hold);

}  // namespace velkoro::storage
