#include "storage/coordination/root_coordination.h"

#include <map>

#include "common/format.h"
#include "core/catalog.h"

namespace velkoro::storage {

namespace {

using RootCoordinationRegistry = std::map<std::filesystem::path, std::weak_ptr<RootCoordination>>;

// Created on first use and never destroyed, so a handle closed during process exit still finds
// it.
platform::PoisonMutex<RootCoordinationRegistry>& root_coordination_registry() {
  static auto* instance = new platform::PoisonMutex<RootCoordinationRegistry>();
  return *instance;
}

EngineError poisoned(std::string_view what) {
  return new_engine_error(ErrorKind::Internal, strformat("{} is poisoned: {}", what, platform::kPoisonedLockText));
}

constexpr std::string_view kRegistry = "root schema coordination registry";
constexpr std::string_view kChecksum = "root schema checksum coordination";
constexpr std::string_view kCatalog = "root schema catalog coordination";

// Drops the references whose catalog no handle holds any more.
void prune(CatalogCoordination& list) {
  std::erase_if(list, [](const std::weak_ptr<const core::CatalogSnapshot>& entry) { return entry.expired(); });
}

// Every live catalog, in list order; taking them keeps them alive while they are compared.
std::vector<SharedCatalogSnapshot> live_catalogs(CatalogCoordination& list) {
  prune(list);
  std::vector<SharedCatalogSnapshot> live;
  live.reserve(list.size());
  for (const auto& entry : list) {
    if (SharedCatalogSnapshot catalog = entry.lock()) live.push_back(std::move(catalog));
  }
  return live;
}

std::uint64_t generation_of(const core::CatalogSnapshot& catalog) {
  return core::current_schema_generation(catalog.catalog);
}

}  // namespace

Result<SharedRootCoordination> acquire_root_coordination(const std::filesystem::path& data_directory) {
  // The open job passes the canonical path already; resolving it here as well keeps two
  // spellings of one directory from ever building two coordinations (two gates, and two leases
  // of this process that would refuse each other's upgrade). A path that cannot be resolved is
  // used as given and fails at the lease.
  std::filesystem::path key = data_directory;
  if (auto canonical = platform::canonical_path(data_directory)) key = std::move(*canonical);

  auto locked = root_coordination_registry().lock();
  if (!locked) return fail(poisoned(kRegistry));
  RootCoordinationRegistry& entries = **locked;
  std::erase_if(entries, [](const auto& entry) { return entry.second.expired(); });
  if (auto found = entries.find(key); found != entries.end()) {
    if (SharedRootCoordination live = found->second.lock()) return live;
  }

  SharedSchemaGate gate = SchemaGate::create();
  auto lease = VK_TRY(acquire_process_lease(key));
  auto hilo = core::create_hilo_incarnation_identity();
  if (!hilo) return fail(std::move(hilo.error()));  // the lease is given back as it goes
  auto root = std::make_shared<RootCoordination>(std::move(gate), std::move(lease),
                                                 std::shared_ptr<core::HiloIncarnation>(std::move(*hilo)));
  entries.insert_or_assign(std::move(key), root);
  return root;
}

Result<void> publish_trusted_fingerprints(RootCoordination& root, std::optional<ApplicationSchemaFingerprint> trusted,
                                          std::optional<ApplicationSchemaFingerprint> target) {
  auto locked = root.checksum_coordination.lock();
  if (!locked) return fail(poisoned(kChecksum));
  (*locked)->trusted = std::move(trusted);
  (*locked)->target = std::move(target);
  return {};
}

Result<ApplicationSchemaFingerprint> load_trusted_fingerprint(RootCoordination& root) {
  auto locked = root.checksum_coordination.lock();
  if (!locked) return fail(poisoned(kChecksum));
  if (!(*locked)->trusted) {
    return fail(ErrorKind::FailedPrecondition, "application schema has not completed integrity verification");
  }
  return *(*locked)->trusted;
}

Result<std::optional<ApplicationSchemaFingerprint>> load_target_fingerprint(RootCoordination& root) {
  auto locked = root.checksum_coordination.lock();
  if (!locked) return fail(poisoned(kChecksum));
  return (*locked)->target;
}

bool catalogs_equal(const core::CatalogSnapshot& a, const core::CatalogSnapshot& b) {
  const core::LogicalCatalog& la = a.catalog;
  const core::LogicalCatalog& lb = b.catalog;
  const core::LogicalDatabase* default_a = core::find_logical_database(la, la.default_database_id);
  const core::LogicalDatabase* default_b = core::find_logical_database(lb, lb.default_database_id);
  const bool defaults_equal =
      (default_a == nullptr || default_b == nullptr) ? default_a == default_b : *default_a == *default_b;
  // RoutingCatalog's equality covers the shard count, the routing configuration and the
  // virtual-bucket map; the owner map's covers its entries and its per-shard lists.
  return a.routing == b.routing && a.allocation_owners == b.allocation_owners &&
         a.native_range_table_ids == b.native_range_table_ids && a.hilo_table_ids == b.hilo_table_ids &&
         la.default_database_id == lb.default_database_id && defaults_equal && la.databases == lb.databases &&
         la.tables == lb.tables;
}

Result<SharedCatalogSnapshot> publish_committed_catalog(RootCoordination& root, core::CatalogSnapshot catalog) {
  auto locked = root.catalog_coordination.lock();
  if (!locked) return fail(poisoned(kCatalog));
  for (const SharedCatalogSnapshot& live : live_catalogs(**locked)) {
    if (!catalogs_equal(*live, catalog)) {
      return fail(ErrorKind::FailedPrecondition,
                  "the committed table catalog conflicts with a live database handle; close stale handles before "
                  "reopening");
    }
  }
  auto shared = std::make_shared<const core::CatalogSnapshot>(std::move(catalog));
  (*locked)->push_back(shared);
  return SharedCatalogSnapshot(std::move(shared));
}

Result<void> publish_validated_catalog(RootCoordination& root, const core::CatalogSnapshot& validated) {
  auto locked = root.catalog_coordination.lock();
  if (!locked) return fail(poisoned(kCatalog));
  const std::vector<SharedCatalogSnapshot> live = live_catalogs(**locked);
  for (const SharedCatalogSnapshot& catalog : live) {
    if (!catalogs_equal(*catalog, validated)) {
      return fail(ErrorKind::FailedPrecondition, "the validated table catalog conflicts with a live database handle");
    }
  }
  const std::uint64_t d = generation_of(validated);
  bool all_current = true;
  bool all_known = true;
  for (const SharedCatalogSnapshot& catalog : live) {
    const std::uint64_t g = generation_of(*catalog);
    if (g != d) all_current = false;
    if (g != d && (d == 0 || g != d - 1)) all_known = false;
  }
  if (all_current) return {};
  if (!all_known) {
    return fail(ErrorKind::DataCorruption, "validated manifest generation conflicts with a live catalog");
  }
  for (const SharedCatalogSnapshot& catalog : live) {
    if (auto published = core::publish_schema_generation(catalog->catalog, d - 1, d); !published) return published;
  }
  return {};
}

Result<void> publish_live_catalog_generation(RootCoordination& root, std::uint64_t expected, std::uint64_t target) {
  auto locked = root.catalog_coordination.lock();
  if (!locked) return fail(poisoned(kCatalog));
  const std::vector<SharedCatalogSnapshot> live = live_catalogs(**locked);
  for (const SharedCatalogSnapshot& catalog : live) {
    const std::uint64_t g = generation_of(*catalog);
    if (g != expected && g != target) {
      return fail(ErrorKind::Internal,
                  strformat("cannot publish schema generation {}; a live catalog is at generation {}", target, g));
    }
  }
  for (const SharedCatalogSnapshot& catalog : live) {
    if (auto published = core::publish_schema_generation(catalog->catalog, expected, target); !published) {
      return published;
    }
  }
  return {};
}

Result<CatalogRegistrationGuard> require_exclusive_handle(const SharedRootCoordination& root,
                                                          const SharedCatalogSnapshot& handle) {
  if (handle.use_count() != 1) {
    return fail(ErrorKind::FailedPrecondition, "table registration requires one exclusively owned database handle");
  }
  auto locked = root->catalog_coordination.lock();
  if (!locked) return fail(poisoned(kCatalog));
  prune(**locked);
  const CatalogCoordination& list = **locked;
  // Compared by owner, not by locking: a live reference to the handle's catalog is the handle.
  const bool only_this = list.size() == 1 && !list.front().owner_before(handle) && !handle.owner_before(list.front());
  if (!only_this) {
    return fail(ErrorKind::FailedPrecondition, "table registration requires every other database handle to be closed");
  }
  return CatalogRegistrationGuard(root, std::move(*locked));
}

Result<SharedCatalogSnapshot> commit_table_registration(CatalogRegistrationGuard guard,
                                                        const SharedCatalogSnapshot& current,
                                                        core::CatalogSnapshot registered) {
  const bool unchanged = registered.routing == current->routing &&
                         generation_of(registered) == generation_of(*current) &&
                         registered.allocation_owners == current->allocation_owners;
  if (!unchanged) {
    return fail(ErrorKind::Internal, "table registration changed routing, allocation-owner, or schema-generation metadata");
  }
  auto shared = std::make_shared<const core::CatalogSnapshot>(std::move(registered));
  CatalogCoordination& list = *guard.lock_;
  list.clear();
  list.push_back(shared);
  return SharedCatalogSnapshot(std::move(shared));
}

Result<SchemaOperationGuard> admit_schema_operation(const StorageRoot& root) {
  return enter_schema_gate(root.coordination->gate);
}

Result<SchemaMigrationHold> enter_schema_migration(const StorageRoot& root) {
  auto guard = VK_TRY(close_schema_gate(root.coordination->gate));
  return SchemaMigrationHold{std::nullopt, std::move(guard)};
}

void mark_integrity_failed(const StorageRoot& root) { mark_schema_gate_failed(*root.coordination->gate); }

Result<void> end_schema_migration(SchemaMigrationHold hold) {
  auto reopened = reopen_schema_gate(std::move(hold.guard));
  if (!reopened) {
    hold.lease.reset();  // downgrades to the shared lock, ignoring failures
    return reopened;
  }
  if (hold.lease) return release_root_mutation_lease(std::move(*hold.lease));
  return {};
}

}  // namespace velkoro::storage
