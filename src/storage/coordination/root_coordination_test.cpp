/*
 * Tests for the root coordination and the free functions that act on it, each using its own
 * scratch directory so that the process-wide registry never hands one test another's object. The
 * helpers `snapshot` and `table` build a two-shard catalog whose only varying part is its schema
 * generation, and `expect_error` pins both the error kind and the exact diagnostic text. Catalog
 * tests publish snapshots as handles, then drop or keep those handles to control which weak
 * references are still live. `poison` leaves a coordination mutex poisoned so that later calls
 * report it. The last test forks children to check that a child refuses directories an ancestor
 * had open.
 */
#include "storage/coordination/root_coordination.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "core/catalog.h"
#include "core/routing.h"
#include "platform/testing/forked_child_test.h"
#include "platform/testing/scratch_database_test.h"

namespace velkoro::storage {
namespace {

namespace fs = std::filesystem;
using core::CatalogSnapshot;

// A fresh directory under the system's temporary directory, removed afterwards.
class TempDir : public platform::testing::ScratchDir {
 public:
  TempDir() : ScratchDir("velkoro-root") {}
};

// Every table built here lives in the default database and is sharded on an Int64 key named "k",
// so two tables differ only in id and name.
core::CatalogTable table(std::uint64_t id, std::string name) {
  core::CatalogTable t;
  t.table_id = id;
  t.database_id = core::kDefaultDatabaseId;
  t.table_name = std::move(name);
  t.placement = core::TablePlacement::sharded("k", ShardKeyType::Int64);
  return t;
}

// A two-shard catalog with one table at `generation`.
CatalogSnapshot snapshot(std::uint64_t generation = 3) {
  CatalogSnapshot s;
  s.routing.shard_count = 2;
  s.routing.bucket_map = core::generation1_bucket_map(2);
  // The generation given here is the catalog's schema generation, the one field `catalogs_equal`
  // ignores and the publish functions move.
  s.catalog = core::LogicalCatalog({{"default", core::kDefaultDatabaseId}}, {table(1, "t")}, generation);
  auto owners = core::validate_allocation_owner_map(
      2, {{1, 0, core::OwnerState::Active}, {2, 1, core::OwnerState::Active}});
  // If validation failed, the owners would stay unset, and the "owner map" case below, which
  // resets them, would then compare equal and fail, so that case also guards this helper.
  if (owners) s.allocation_owners = std::move(*owners);
  return s;
}

// Reads through the shared pointer, so it sees a generation that a publish call moved in place
// after the handle was published.
std::uint64_t generation(const SharedCatalogSnapshot& catalog) {
  return core::current_schema_generation(catalog->catalog);
}

// The diagnostic is compared in full, so any change of wording in the coordination code fails
// these tests; a wrong kind prints the diagnostic for context.
void expect_error(const EngineError& error, ErrorKind kind, const std::string& text) {
  EXPECT_EQ(error.kind(), kind) << error.diagnostic();
  EXPECT_EQ(error.diagnostic(), text);
}

// Different fill bytes give different fingerprints, which is all the fingerprint tests need.
ApplicationSchemaFingerprint fingerprint(std::uint8_t fill) {
  ApplicationSchemaFingerprint f{};
  std::fill(f.begin(), f.end(), fill);
  return f;
}

// Marks a coordination lock poisoned the way a failure inside it does.
template <class T>
void poison(platform::PoisonMutex<T>& mutex) {
  // The exception is thrown while `held` is alive, so the guard is destroyed during unwinding; the
  // catch swallows it, and the mutex stays poisoned for every later lock.
  try {
    auto held = mutex.lock_ignoring_poison();
    throw std::runtime_error("failure while holding the lock");
  } catch (const std::runtime_error&) {
  }
}

TEST(RootCoordination, OneObjectPerDirectoryWhateverTheSpellingUntilEveryHolderIsGone) {
  TempDir dir;
  fs::create_directory(dir.path() / "sub");
  fs::create_directory_symlink(dir.path(), dir.path() / "sub" / "link");

  auto first = acquire_root_coordination(dir.path());
  ASSERT_TRUE(first) << first.error().diagnostic();
  // A trailing separator, a "." and ".." round trip and a symlink back to the directory all
  // resolve to one canonical path, so each must return the very same object.
  const fs::path spellings[] = {
      dir.path(),
      dir.path() / "",
      dir.path() / "." / "sub" / "..",
      dir.path() / "sub" / "link",
  };
  for (const fs::path& spelling : spellings) {
    SCOPED_TRACE(spelling.string());
    auto again = acquire_root_coordination(spelling);
    ASSERT_TRUE(again) << again.error().diagnostic();
    EXPECT_EQ(again->get(), first->get());
  }
  EXPECT_TRUE(fs::is_regular_file(dir.path() / ".velkoro-process.lock"));

  // The identity is copied before the reset because `first` is the last strong holder; the expired
  // weak pointer shows that the registry does not keep the object alive.
  const auto identity = (*first)->hilo_state->identity;
  std::weak_ptr<RootCoordination> old = *first;
  first->reset();
  EXPECT_TRUE(old.expired());
  auto fresh = acquire_root_coordination(dir.path());
  ASSERT_TRUE(fresh);
  // A rebuilt coordination is a new incarnation: new identity, an open gate and a shared, not
  // exclusive, lease.
  EXPECT_NE((*fresh)->hilo_state->identity, identity);
  EXPECT_EQ((*fresh)->gate->state(), SchemaGateState::Open);
  EXPECT_FALSE((*fresh)->lease->exclusive());
  // The new lease is this process's only one: its upgrade is not refused by a stale one.
  auto mutation = acquire_root_mutation_lease((*fresh)->lease);
  EXPECT_TRUE(mutation) << mutation.error().diagnostic();
}

TEST(RootCoordination, DirectoriesHaveCoordinationsOfTheirOwnAndFailuresRegisterNothing) {
  TempDir a;
  TempDir b;
  auto ra = acquire_root_coordination(a.path());
  auto rb = acquire_root_coordination(b.path());
  ASSERT_TRUE(ra && rb);
  EXPECT_NE(ra->get(), rb->get());

  // The lease opens its lock file inside the directory, so a missing directory fails at that open
  // and the diagnostic names the lock file's full path.
  const fs::path missing = a.path() / "missing";
  auto failed = acquire_root_coordination(missing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().diagnostic(), "failed to open Velkoro lock " + (missing / ".velkoro-process.lock").string());
  // Acquiring succeeds once the directory exists, showing that the failed attempt left no registry
  // entry behind.
  fs::create_directory(missing);
  EXPECT_TRUE(acquire_root_coordination(missing));
}

TEST(RootCoordination, TrustedAndTargetFingerprints) {
  TempDir dir;
  auto root = acquire_root_coordination(dir.path());
  ASSERT_TRUE(root);
  // Before anything is published the trusted load is an error, while the target load succeeds with
  // no value.
  auto none = load_trusted_fingerprint(**root);
  ASSERT_FALSE(none);
  expect_error(none.error(), ErrorKind::FailedPrecondition, "application schema has not completed integrity verification");
  auto no_target = load_target_fingerprint(**root);
  ASSERT_TRUE(no_target);
  EXPECT_FALSE(no_target->has_value());

  ASSERT_TRUE(publish_trusted_fingerprints(**root, fingerprint(1), fingerprint(2)));
  EXPECT_EQ(*load_trusted_fingerprint(**root), fingerprint(1));
  EXPECT_EQ(**load_target_fingerprint(**root), fingerprint(2));
  // Absent values are stored too.
  ASSERT_TRUE(publish_trusted_fingerprints(**root, fingerprint(3), std::nullopt));
  EXPECT_EQ(*load_trusted_fingerprint(**root), fingerprint(3));
  EXPECT_FALSE(load_target_fingerprint(**root)->has_value());

  poison((*root)->checksum_coordination);
  // The text is the function's prefix followed by the poisoned mutex's own message; the catalog
  // mutex is separate and stays usable.
  const std::string text = "root schema checksum coordination is poisoned: poisoned lock: another task failed inside";
  expect_error(load_trusted_fingerprint(**root).error(), ErrorKind::Internal, text);
  expect_error(load_target_fingerprint(**root).error(), ErrorKind::Internal, text);
  expect_error(publish_trusted_fingerprints(**root, std::nullopt, std::nullopt).error(), ErrorKind::Internal, text);
}

TEST(RootCoordination, CatalogsEqualComparesEverythingButTheGeneration) {
  // Generations 3 and 9 still compare equal, since the generation is not part of the comparison.
  EXPECT_TRUE(catalogs_equal(snapshot(3), snapshot(9)));
  struct Case {
    const char* name;
    std::function<void(CatalogSnapshot&)> change;
  };
  const Case cases[] = {
      {"shard count", [](CatalogSnapshot& s) { s.routing.shard_count = 3; }},
      {"routing config", [](CatalogSnapshot& s) { s.routing.routing_config.map_generation += 1; }},
      {"bucket map", [](CatalogSnapshot& s) { std::swap(s.routing.bucket_map.front(), s.routing.bucket_map.back()); }},
      {"owner map", [](CatalogSnapshot& s) { s.allocation_owners.reset(); }},
      {"native-range ids", [](CatalogSnapshot& s) { s.native_range_table_ids = {1}; }},
      {"hilo ids", [](CatalogSnapshot& s) { s.hilo_table_ids = {1}; }},
      {"default database id", [](CatalogSnapshot& s) { s.catalog.default_database_id = 2; }},
      {"database name", [](CatalogSnapshot& s) { s.catalog.databases[0].database_name = "other"; }},
      {"tables", [](CatalogSnapshot& s) { s.catalog.tables.push_back(table(2, "u")); }},
  };
  // Each case changes one field of a generation-3 snapshot and compares in both argument orders,
  // so a check made on one side only would be caught.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CatalogSnapshot changed = snapshot();
    c.change(changed);
    EXPECT_FALSE(catalogs_equal(snapshot(), changed));
    EXPECT_FALSE(catalogs_equal(changed, snapshot()));
  }
}

TEST(RootCoordination, CommittedCatalogMustMatchEveryLiveHandle) {
  TempDir dir;
  auto root = acquire_root_coordination(dir.path());
  ASSERT_TRUE(root);
  auto first = publish_committed_catalog(**root, snapshot());
  ASSERT_TRUE(first);
  auto second = publish_committed_catalog(**root, snapshot());
  ASSERT_TRUE(second);
  // Equal catalogs are still published as separate shared snapshots, one per handle.
  EXPECT_NE(first->get(), second->get());

  CatalogSnapshot other = snapshot();
  other.catalog.tables.push_back(table(2, "u"));
  auto conflict = publish_committed_catalog(**root, other);
  ASSERT_FALSE(conflict);
  expect_error(conflict.error(), ErrorKind::FailedPrecondition,
               "the committed table catalog conflicts with a live database handle; close stale handles before "
               "reopening");
  // Once the stale handles close, the other catalog is accepted.
  first->reset();
  second->reset();
  EXPECT_TRUE(publish_committed_catalog(**root, std::move(other)));
}

TEST(RootCoordination, ValidatedCatalogAlignsLiveGenerations) {
  TempDir dir;
  auto root = acquire_root_coordination(dir.path());
  ASSERT_TRUE(root);
  // No live handle: nothing to align.
  EXPECT_TRUE(publish_validated_catalog(**root, snapshot(5)));

  // Validated generation 5: the handle at 4 is d - 1 and is moved to 5; the one at 5 is left as it
  // is.
  auto behind = publish_committed_catalog(**root, snapshot(4));
  auto current = publish_committed_catalog(**root, snapshot(5));
  ASSERT_TRUE(behind && current);
  ASSERT_TRUE(publish_validated_catalog(**root, snapshot(5)));
  EXPECT_EQ(generation(*behind), 5u);
  EXPECT_EQ(generation(*current), 5u);

  // Against validated 7 the live generation 5 is neither 6 nor 7, so the call fails and the handle
  // stays at 5.
  auto far = publish_validated_catalog(**root, snapshot(7));
  ASSERT_FALSE(far);
  expect_error(far.error(), ErrorKind::DataCorruption, "validated manifest generation conflicts with a live catalog");
  EXPECT_EQ(generation(*behind), 5u);

  CatalogSnapshot other = snapshot(5);
  other.hilo_table_ids = {1};
  // Same generation but different hilo tables: the catalog comparison fails before any generation
  // is considered.
  auto differs = publish_validated_catalog(**root, other);
  ASSERT_FALSE(differs);
  expect_error(differs.error(), ErrorKind::FailedPrecondition,
               "the validated table catalog conflicts with a live database handle");

  // A live catalog ahead of a validated generation 0 cannot be behind it.
  behind->reset();
  current->reset();
  auto ahead = publish_committed_catalog(**root, snapshot(1));
  ASSERT_TRUE(ahead);
  // With d = 0 there is no d - 1, so a live catalog at 1 is neither current nor behind and counts
  // as corruption.
  auto zero = publish_validated_catalog(**root, snapshot(0));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().kind(), ErrorKind::DataCorruption);
}

TEST(RootCoordination, LiveGenerationMovesOnlyFromTheExpectedOne) {
  TempDir dir;
  auto root = acquire_root_coordination(dir.path());
  ASSERT_TRUE(root);
  auto a = publish_committed_catalog(**root, snapshot(3));
  auto b = publish_committed_catalog(**root, snapshot(3));
  ASSERT_TRUE(a && b);
  // Both live catalogs at 3 move to 4 in one call.
  ASSERT_TRUE(publish_live_catalog_generation(**root, 3, 4));
  EXPECT_EQ(generation(*a), 4u);
  EXPECT_EQ(generation(*b), 4u);
  // Already at the target: a repeated publication changes nothing and succeeds.
  EXPECT_TRUE(publish_live_catalog_generation(**root, 3, 4));

  // Nothing is at 6 or 7, so the first live catalog found, at 4, is named in the error and nothing
  // moves.
  auto wrong = publish_live_catalog_generation(**root, 6, 7);
  ASSERT_FALSE(wrong);
  expect_error(wrong.error(), ErrorKind::Internal, "cannot publish schema generation 7; a live catalog is at generation 4");
  EXPECT_EQ(generation(*a), 4u);

  poison((*root)->catalog_coordination);
  const std::string text = "root schema catalog coordination is poisoned: poisoned lock: another task failed inside";
  expect_error(publish_live_catalog_generation(**root, 4, 5).error(), ErrorKind::Internal, text);
  expect_error(publish_committed_catalog(**root, snapshot()).error(), ErrorKind::Internal, text);
  expect_error(publish_validated_catalog(**root, snapshot()).error(), ErrorKind::Internal, text);
  // Moving the result out and resetting `b` leaves `only` as the sole reference and the sole live
  // catalog, so the exclusivity checks cannot be what fails; the error comes from the poisoned
  // lock.
  auto only = std::move(*a);
  b->reset();
  expect_error(require_exclusive_handle(*root, only).error(), ErrorKind::Internal, text);
}

TEST(RootCoordination, TableRegistrationNeedsTheOnlyHandleAndKeepsRoutingAndGeneration) {
  TempDir dir;
  auto root = acquire_root_coordination(dir.path());
  ASSERT_TRUE(root);
  auto handle = publish_committed_catalog(**root, snapshot());
  ASSERT_TRUE(handle);
  SharedCatalogSnapshot mine = std::move(*handle);

  {
    // The extra copy raises the reference count to two, which the ownership check refuses.
    SharedCatalogSnapshot session_copy = mine;
    auto shared = require_exclusive_handle(*root, mine);
    ASSERT_FALSE(shared);
    expect_error(shared.error(), ErrorKind::FailedPrecondition,
                 "table registration requires one exclusively owned database handle");
  }
  {
    // The second handle is scoped to this block, so it is gone before the successful registration
    // below.
    auto second = publish_committed_catalog(**root, snapshot());
    ASSERT_TRUE(second);
    auto other_open = require_exclusive_handle(*root, mine);
    ASSERT_FALSE(other_open);
    expect_error(other_open.error(), ErrorKind::FailedPrecondition,
                 "table registration requires every other database handle to be closed");
  }
  {
    // A handle whose catalog the coordination does not know is not "the only handle" either.
    SharedCatalogSnapshot stranger = std::make_shared<const CatalogSnapshot>(snapshot());
    auto unknown = require_exclusive_handle(*root, stranger);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().diagnostic(), "table registration requires every other database handle to be closed");
  }

  {
    // Generation 4 differs from the handle's generation 3, so the commit is refused; the guard was
    // moved into the call, which released the lock either way.
    auto guard = require_exclusive_handle(*root, mine);
    ASSERT_TRUE(guard) << guard.error().diagnostic();
    CatalogSnapshot moved_generation = snapshot(4);
    auto refused = commit_table_registration(std::move(*guard), mine, std::move(moved_generation));
    ASSERT_FALSE(refused);
    expect_error(refused.error(), ErrorKind::Internal,
                 "table registration changed routing, allocation-owner, or schema-generation metadata");
  }
  auto guard = require_exclusive_handle(*root, mine);  // the refused commit gave the lock back
  ASSERT_TRUE(guard);
  // Adding a table keeps routing, owners and generation, so this registration is accepted.
  CatalogSnapshot registered = snapshot();
  registered.catalog.tables.push_back(table(2, "u"));
  auto committed = commit_table_registration(std::move(*guard), mine, std::move(registered));
  ASSERT_TRUE(committed) << committed.error().diagnostic();
  EXPECT_EQ((*committed)->catalog.tables.size(), 2u);
  // The list now holds the new catalog alone: the old handle no longer counts, and a new handle
  // must agree with the registered catalog.
  EXPECT_FALSE(publish_committed_catalog(**root, snapshot()));
  // The committed snapshot is held only by this result and is the only live catalog, so it
  // qualifies; the returned guard is a temporary dropped at the end of the statement, releasing
  // the lock.
  EXPECT_TRUE(require_exclusive_handle(*root, *committed));
}

TEST(RootCoordination, GateOperationsThroughTheStorageRoot) {
  TempDir dir;
  auto root = acquire_root_coordination(dir.path());
  ASSERT_TRUE(root);
  // An empty layout and a null catalog are enough here, since these gate calls go through the
  // coordination alone.
  StorageRoot storage{ShardLayout{}, dir.path(), nullptr, *root};

  {
    // The admission guard lives only in this block, so the count of active operations is back to
    // zero before the migration closes the gate.
    auto admitted = admit_schema_operation(storage);
    ASSERT_TRUE(admitted);
    EXPECT_EQ((*root)->gate->active(), 1u);
  }
  auto hold = enter_schema_migration(storage);
  ASSERT_TRUE(hold);
  EXPECT_FALSE(hold->lease.has_value());
  EXPECT_EQ((*root)->gate->state(), SchemaGateState::MigrationInProgress);
  expect_error(admit_schema_operation(storage).error(), ErrorKind::Busy, "an application-schema migration is in progress");
  // The migration hold starts without a lease; one is acquired separately and put into it so that
  // ending the migration has a lease to give back.
  auto lease = acquire_root_mutation_lease((*root)->lease);
  ASSERT_TRUE(lease);
  hold->lease.emplace(std::move(*lease));
  ASSERT_TRUE(end_schema_migration(std::move(*hold)));
  EXPECT_EQ((*root)->gate->state(), SchemaGateState::Open);
  EXPECT_FALSE((*root)->lease->exclusive());

  // A reopen failure still gives the lease back (through its drop) and reports the reopen.
  auto failing = enter_schema_migration(storage);
  ASSERT_TRUE(failing);
  auto second_lease = acquire_root_mutation_lease((*root)->lease);
  ASSERT_TRUE(second_lease);
  failing->lease.emplace(std::move(*second_lease));
  // Marking the gate IntegrityFailed makes the reopen inside `end_schema_migration` fail, which
  // exercises the path where the lease is dropped instead of returned.
  mark_integrity_failed(storage);
  auto ended = end_schema_migration(std::move(*failing));
  ASSERT_FALSE(ended);
  expect_error(ended.error(), ErrorKind::DataCorruption, "database integrity verification failed");
  EXPECT_FALSE((*root)->lease->exclusive());
  EXPECT_EQ((*root)->gate->state(), SchemaGateState::IntegrityFailed);
  // The gate stays IntegrityFailed, so even a new migration is refused with the same diagnostic.
  expect_error(enter_schema_migration(storage).error(), ErrorKind::DataCorruption, "database integrity verification failed");
}

// Whether `result` is the refusal of a directory inherited open through a fork.
bool refused_as_inherited(const Result<SharedRootCoordination>& result) {
  // Recognised by kind and a fixed fragment of the diagnostic, since the full text also names the
  // directory.
  return !result && result.error().kind() == ErrorKind::FailedPrecondition &&
         result.error().diagnostic().find("was open in the process this one was forked from") != std::string::npos;
}

TEST(RootCoordination, AForkedChildOpensOnlyWhatNoAncestorHadOpenAndLeavesTheParentsAlone) {
  TempDir open_at_fork, closed_before_fork, opened_by_child, fresh;
  auto parent = acquire_root_coordination(open_at_fork.path());
  ASSERT_TRUE(parent);
  StorageRoot storage{ShardLayout{}, open_at_fork.path(), nullptr, *parent};
  // The parent is mid-migration at the fork: no thread of the child could ever reopen its gate.
  auto hold = enter_schema_migration(storage);
  ASSERT_TRUE(hold);
  // The result is a temporary, so this directory's coordination is gone again before the fork;
  // only `parent_lease` keeps a lock on it.
  ASSERT_TRUE(acquire_root_coordination(closed_before_fork.path()));  // released at once
  // A lease the parent holds on the second directory outside the registry: the child's upgrade
  // must meet it as another process's lock.
  auto parent_lease = acquire_process_lease(closed_before_fork.path());
  ASSERT_TRUE(parent_lease);

  // Each failed check in the child returns its own nonzero code, so a nonzero status shows which
  // step failed.
  const int status = platform::testing::run_in_forked_child([&] {
    // The parent's coordination is live at the fork, so the child must refuse it instead of
    // reusing an object whose gate is mid-migration.
    if (!refused_as_inherited(acquire_root_coordination(open_at_fork.path()))) return 1;
    auto child = acquire_root_coordination(closed_before_fork.path());
    if (!child) return 2;
    if ((*child)->gate->state() != SchemaGateState::Open) return 3;
    if ((*child)->hilo_state->identity == (*parent)->hilo_state->identity) return 4;
    // The child's lease is an open file of its own, so the parent's shared lock refuses its
    // upgrade as another process's would, and the parent's lock is left as it was.
    auto upgrade = acquire_root_mutation_lease((*child)->lease);
    if (upgrade || upgrade.error().kind() != ErrorKind::Busy) return 5;
    // Inside the child the registry works as usual: a second acquire returns the child's own
    // object.
    auto again = acquire_root_coordination(closed_before_fork.path());
    if (!again || again->get() != child->get()) return 6;
    auto own = acquire_root_coordination(opened_by_child.path());
    if (!own) return 7;
    // A grandchild inherits the refusals of every process above it.
    const int grandchild = platform::testing::run_in_forked_child([&] {
      if (!refused_as_inherited(acquire_root_coordination(open_at_fork.path()))) return 1;
      if (!refused_as_inherited(acquire_root_coordination(opened_by_child.path()))) return 2;
      return acquire_root_coordination(fresh.path()) ? 0 : 3;
    });
    // Grandchild failures are offset by 10 so they cannot be mistaken for the child's own codes 1
    // to 7.
    return grandchild == 0 ? 0 : 10 + grandchild;
  });
  EXPECT_EQ(status, 0);
  // The parent's coordination is untouched: still mid-migration, and still the registered one.
  EXPECT_EQ((*parent)->gate->state(), SchemaGateState::MigrationInProgress);
  auto again = acquire_root_coordination(open_at_fork.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), parent->get());
  // Ending the hold reopens the parent's gate and finishes the migration the test began.
  ASSERT_TRUE(end_schema_migration(std::move(*hold)));
}

}  // namespace
}  // namespace velkoro::storage
