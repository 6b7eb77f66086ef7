#include "storage/coordination/root_coordination.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <utility>

#include "common/format.h"
#include "core/catalog.h"
#include "platform/os/fork_generation.h"
#include "platform/sqlite/sqlite_fork.h"

namespace velkoro::storage {

namespace {

using RootCoordinationEntries = std::map<std::filesystem::path, std::weak_ptr<RootCoordination>>;

// Data directories, sorted, that a process this one was forked from (its parent, or one further
// up) had open at the fork.
using InheritedDirectories = std::vector<std::filesystem::path>;

// The registry of one process: the fork generation it was made in, the directories it may not
// open, and its entries.
struct RootCoordinationRegistry {
  RootCoordinationRegistry(std::uint64_t generation, const InheritedDirectories* open_at_fork)
      : fork_generation(generation), inherited(open_at_fork) {}
  const std::uint64_t fork_generation;
  // Never freed; null when the process inherited no open directory.
  const InheritedDirectories* const inherited;
  platform::PoisonMutex<RootCoordinationEntries> entries;
};

std::atomic<RootCoordinationRegistry*> g_registry{nullptr};

// The directories open in the parent when this process was forked from it, as the fork handlers
// below leave them for the child's registry.
std::atomic<const InheritedDirectories*> g_open_at_fork{nullptr};

// The registry of the running process, created on first use and never destroyed, so a handle
// closed during process exit still finds it. A forked child inherits its parent's registry, whose
// coordinations are the parent's: a gate that may be mid-migration with no thread left in the
// child to reopen it, and a lease whose lock belongs to an open file the child shares with the
// parent (upgrading it would change the parent's lock). So the child's first use puts a registry
// of its own in place and leaves the inherited one untouched, leaked with everything it refers to.
RootCoordinationRegistry& root_coordination_registry() {
  const std::uint64_t generation = platform::fork_generation();
  RootCoordinationRegistry* current = g_registry.load(std::memory_order_acquire);
  while (current == nullptr || current->fork_generation != generation) {
    auto* fresh = new RootCoordinationRegistry(generation, g_open_at_fork.load(std::memory_order_acquire));
    if (g_registry.compare_exchange_weak(current, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
      return *fresh;
    }
    delete fresh;  // another thread of this process put its registry in place first
  }
  return *current;
}

// A child of fork must not open a directory its parent had open either. SQLite keeps one record
// per open database file and process of the locks its connections hold, and the child inherits
// the parent's records with the parent's connections (which it never closes) but not the locks,
// which belong to the parent alone. The child's own connections to those files would count as
// holding locks they never took: the parent's last close could then checkpoint the log and remove
// it under them, and the child's acknowledged commits would go to a removed file. So the fork
// handlers note which directories are open at the fork, and the child refuses to open them. The
// registry's lock is held from the note to the fork, so no directory opens unnoted in between.
struct ForkPassage {
  std::optional<platform::PoisonMutex<RootCoordinationEntries>::Guard> registry_lock;
  const InheritedDirectories* open_at_fork = nullptr;
};
ForkPassage* g_fork_passage = nullptr;  // between the handlers of one fork, in the forking thread

// What a process forked from this one now would inherit: every directory this process was told
// it may not open, and every one it has open.
InheritedDirectories* note_open_directories(const RootCoordinationRegistry& registry,
                                            const RootCoordinationEntries& entries) {
  auto* noted = new InheritedDirectories(registry.inherited == nullptr ? InheritedDirectories{} : *registry.inherited);
  for (const auto& [directory, coordination] : entries) {
    if (!coordination.expired()) noted->push_back(directory);
  }
  std::sort(noted->begin(), noted->end());
  noted->erase(std::unique(noted->begin(), noted->end()), noted->end());
  return noted;
}

// Before a fork, in the forking thread: the registry locked and its open directories noted. Out
// of memory, the fork goes ahead unnoted and the child opens as without this rule.
void before_fork() noexcept {
  try {
    RootCoordinationRegistry& registry = root_coordination_registry();
    auto passage = std::make_unique<ForkPassage>();
    passage->registry_lock.emplace(registry.entries.lock_ignoring_poison());
    passage->open_at_fork = note_open_directories(registry, **passage->registry_lock);
    g_fork_passage = passage.release();
  } catch (...) {
    g_fork_passage = nullptr;
  }
}

// After the fork in the parent: the lock released and the note, which only the child keeps,
// freed.
void after_fork_in_parent() noexcept {
  ForkPassage* passage = std::exchange(g_fork_passage, nullptr);
  if (passage == nullptr) return;
  delete passage->open_at_fork;
  delete passage;
}

// After the fork in the child, which has only the forking thread: the note kept for the child's
// registry (never freed), and the inherited registry lock released by the thread that took it.
void after_fork_in_child() noexcept {
  ForkPassage* passage = std::exchange(g_fork_passage, nullptr);
  if (passage == nullptr) return;
  g_open_at_fork.store(passage->open_at_fork, std::memory_order_release);
  delete passage;
}

// SQLite's process-wide mutexes are the innermost locks: a thread inside SQLite never waits for a
// lock of ours, while one that holds a lock of ours may go on into SQLite. So a fork takes the
// registry lock before them. Prepare handlers run in the reverse order of their registration:
// SQLite's are registered first, here, so that they run after this one.
int register_fork_handlers() noexcept {
  platform::hold_sqlite_mutexes_across_forks();
  return ::pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);
}
[[maybe_unused]] const int g_fork_handlers_registered = register_fork_handlers();

// FailedPrecondition for a directory that `registry`'s process inherited open from its parent.
Result<void> refuse_inherited_directory(const RootCoordinationRegistry& registry, const std::filesystem::path& key) {
  if (registry.inherited == nullptr || !std::binary_search(registry.inherited->begin(), registry.inherited->end(), key)) {
    return {};
  }
  return fail(ErrorKind::FailedPrecondition,
              strformat("data directory {} was open in the process this one was forked from; open it in a process "
                        "that was not forked while it was open",
                        platform::display_path(key)));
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

  RootCoordinationRegistry& registry = root_coordination_registry();
  VK_TRY(refuse_inherited_directory(registry, key));
  auto locked = registry.entries.lock();
  if (!locked) return fail(poisoned(kRegistry));
  RootCoordinationEntries& entries = **locked;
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
