/*
 * Brings the manifest to the current version and provides loaders that only read it. open_manifest
 * loops over open_turn. Each turn opens a write transaction and inspects the manifest, through the
 * memo when one is given. For a current manifest the turn commits and returns the result;
 * otherwise it applies one creation, reset or migration step. build_opened turns the final
 * validated manifest into an OpenedManifest. manifest_needs_recovery, recover_v6_manifest and
 * load_current_manifest inspect without a transaction of their own and classify the result;
 * assemble_catalog and into_catalog_snapshot move catalog parts into a core::CatalogSnapshot.
 */
#include "storage/manifest/manifest_open.h"

#include <variant>

#include "common/format.h"
#include "storage/manifest/manifest_structure.h"
#include "storage/manifest/manifest_transaction.h"
#include "storage/manifest/manifest_upgrade.h"

namespace velkoro::storage {

namespace {

// The step that starts at `from`, checked to be a forward step within the current version.
Result<const ManifestMigrationStep*> step_from(std::uint32_t from) {
  // Linear search over the descriptor's steps. The first step whose from matches is the only one
  // considered. A step that goes backward, stays put or passes the current version is an Internal
  // error, not a skip.
  for (const ManifestMigrationStep& step : current_manifest_descriptor().steps) {
    if (step.from != from) continue;
    if (step.to > kCurrentManifestVersion || step.to <= step.from) {
      return fail(ErrorKind::Internal,
                  strformat("invalid manifest migration {} -> {} ({})", step.from, step.to, step.name));
    }
    return &step;
  }
  return fail(ErrorKind::Internal, strformat("no manifest migration starts at schema version {}", from));
}

Result<OpenedManifest> build_opened(ValidatedManifest manifest) {
  auto snapshot = VK_TRY(assemble_catalog(std::move(manifest.routing_catalog), std::move(manifest.logical_catalog),
                                          std::move(manifest.allocation_owners)));
  // The catalogs are assembled first, so a missing catalog is reported before a missing layout or
  // missing integrity.
  if (!manifest.shard_layout) {
    return fail(ErrorKind::Internal, "current manifest validation did not produce a physical shard layout");
  }
  if (!manifest.integrity) {
    return fail(ErrorKind::Internal, "current manifest validation did not produce integrity metadata");
  }
  return OpenedManifest{std::move(snapshot),
                        std::move(manifest.native_range_table_ids),
                        std::move(manifest.hilo_table_ids),
                        *manifest.shard_layout,
                        *manifest.integrity,
                        std::move(manifest.ddl_bridge),
                        std::move(manifest.active_schema_migration),
                        std::move(manifest.table_provisioning)};
}

// One turn of the open loop: inspects inside a new BEGIN IMMEDIATE transaction and runs at most
// one step. Returns the version-12 manifest once there is one, or nothing when a step committed
// and the loop has to go round again.
Result<std::optional<ValidatedManifest>> open_turn(platform::Connection& connection, std::uint16_t requested,
                                                   bool creation_allowed, ManifestMemo* memo) {
  auto transaction = VK_TRY(begin_manifest_write(connection));
  const ManifestVersionDescriptor& descriptor = current_manifest_descriptor();
  auto inspection = VK_TRY(inspect_manifest(connection, requested, descriptor, memo));

  // Exactly one branch below fills in step. shard_count stays the requested count for creation and
  // reset, and comes from the manifest for legacy and versioned inspections.
  ManifestMigrationStep step;
  std::uint16_t shard_count = requested;
  if (std::holds_alternative<ManifestEmpty>(inspection)) {
    if (!creation_allowed) {
      return fail(ErrorKind::FailedPrecondition, "cannot initialize an empty manifest beside an existing shard layout");
    }
    // Creation goes from version 0 straight to the current version, so a new manifest takes a
    // single commit.
    step = ManifestMigrationStep{"create_manifest_v12", descriptor.fresh_create, {}, 0, kCurrentManifestVersion};
  } else if (std::holds_alternative<ManifestLegacyUninitialized>(inspection)) {
    if (!creation_allowed) {
      return fail(ErrorKind::FailedPrecondition,
                  "cannot recover interrupted legacy initialization beside an existing shard layout");
    }
    // A half-initialised legacy file is rebuilt in one step from version 1 to the current version.
    step = ManifestMigrationStep{"reset_legacy_manifest", descriptor.legacy_reset, {}, 1, kCurrentManifestVersion};
  } else if (const auto* legacy = std::get_if<ManifestLegacy>(&inspection)) {
    // A legacy manifest follows the registered migration from version 1 and keeps the shard count
    // that the legacy inspection found.
    auto found = step_from(1);
    if (!found) return std::unexpected(std::move(found.error()));
    step = **found;
    shard_count = legacy->shard_count;
  } else {
    auto& versioned = std::get<ManifestVersioned>(inspection);
    if (versioned.version == kCurrentManifestVersion) {
      // Nothing to change: the transaction only read.
      VK_TRY(commit_manifest(transaction));
      return std::optional<ValidatedManifest>(std::move(versioned.manifest));
    }
    // The table catalog of versions 4 to 7 is not authoritative and the 7 -> 8 step empties it.
    if (versioned.version >= 4 && versioned.version <= 7 && versioned.manifest.logical_catalog) {
      VK_TRY(check_upgrade_keeps_tables(versioned.manifest.logical_catalog->tables.size()));
    }
    auto found = VK_TRY(step_from(versioned.version));
    step = *found;
    // Versioned inspections are expected to carry a shard count; its absence is an internal
    // inconsistency, not a user error.
    if (!versioned.manifest.shard_count) {
      return fail(ErrorKind::Internal, "manifest validation did not produce a shard count");
    }
    shard_count = *versioned.manifest.shard_count;
  }

  // The step's result is kept only when the step reaches the current version. Otherwise an empty
  // optional sends open_manifest round again, and the next turn re-inspects the version just
  // reached.
  auto applied = VK_TRY(apply_manifest_migration(transaction, shard_count, step));
  if (step.to == kCurrentManifestVersion) return std::optional<ValidatedManifest>(std::move(applied));
  return std::optional<ValidatedManifest>();
}

}  // namespace

Result<OpenedManifest> open_manifest(platform::Connection& connection, std::uint16_t requested, bool creation_allowed,
                                     ManifestMemo* memo) {
  // Each turn commits one schema version (or fails); versions only rise, so the loop ends after
  // at most one turn per version.
  for (;;) {
    // With one version per step, a version-7 manifest takes five turns, and the fifth returns the
    // applied manifest. A current manifest returns on its first turn.
    auto turn = VK_TRY(open_turn(connection, requested, creation_allowed, memo));
    if (turn) return build_opened(std::move(*turn));
  }
}

Result<bool> manifest_needs_recovery(platform::Connection& connection, std::uint16_t requested) {
  auto inspection = VK_TRY(inspect_manifest(connection, requested, current_manifest_descriptor()));
  const auto* versioned = std::get_if<ManifestVersioned>(&inspection);
  // Anything but a current versioned manifest, including empty and legacy files, needs recovery.
  if (versioned == nullptr || versioned->version != kCurrentManifestVersion) return true;
  const ValidatedManifest& manifest = versioned->manifest;
  bool layout_ready = manifest.shard_layout && manifest.shard_layout->layout_state == ShardLayoutState::Ready;
  bool state_settled = manifest.integrity && (manifest.integrity->database_state == DatabaseState::Ready ||
                                              manifest.integrity->database_state == DatabaseState::Degraded);
  bool bridge_settled = !manifest.ddl_bridge || manifest.ddl_bridge->lifecycle == DdlBridgeLifecycle::Completed;
  // Each condition rules out one kind of unfinished work; if any of them fails, the answer is
  // true. No memo is used here.
  return !(layout_ready && state_settled && !manifest.active_schema_migration && !manifest.table_provisioning &&
           bridge_settled);
}

Result<std::optional<V6Recovery>> recover_v6_manifest(platform::Connection& connection, std::uint16_t requested) {
  auto header = VK_TRY(read_manifest_header(connection));
  // Any header other than the application id with version 6 returns nothing, without a full
  // inspection.
  if (header != ManifestHeader{kManifestApplicationId, 6}) return std::optional<V6Recovery>();
  // Uses the version-6 descriptor, so the file is validated by version-6 rules rather than the
  // current ones.
  auto inspection = VK_TRY(inspect_manifest(connection, requested, v6_manifest_descriptor()));
  auto* versioned = std::get_if<ManifestVersioned>(&inspection);
  if (versioned == nullptr || versioned->version != 6 || !versioned->manifest.active_schema_migration) {
    return std::optional<V6Recovery>();
  }
  ValidatedManifest& manifest = versioned->manifest;
  if (!manifest.routing_catalog) return fail(ErrorKind::Internal, "v6 recovery validation omitted its routing catalog");
  if (!manifest.logical_catalog) return fail(ErrorKind::Internal, "v6 recovery validation omitted its logical catalog");
  if (!manifest.shard_layout) {
    return fail(ErrorKind::Internal, "v6 recovery validation omitted its physical shard layout");
  }
  // Unlike assemble_catalog, this builds no owner map and leaves the id lists empty.
  core::CatalogSnapshot snapshot;
  snapshot.routing = std::move(*manifest.routing_catalog);
  snapshot.catalog = std::move(*manifest.logical_catalog);
  return std::optional<V6Recovery>(
      V6Recovery{std::move(*manifest.active_schema_migration), std::move(snapshot), *manifest.shard_layout});
}

Result<ValidatedManifest> load_current_manifest(platform::Connection& connection, std::uint16_t requested,
                                                ManifestMemo* memo) {
  auto inspection = VK_TRY(inspect_manifest(connection, requested, current_manifest_descriptor(), memo));
  auto* versioned = std::get_if<ManifestVersioned>(&inspection);
  // Version 6 is accepted as well, so a version-6 manifest with a migration in flight can still be
  // loaded.
  if (versioned == nullptr || (versioned->version != 6 && versioned->version != kCurrentManifestVersion)) {
    return fail(ErrorKind::FailedPrecondition, "schema migrations require a current manifest");
  }
  return std::move(versioned->manifest);
}

Result<core::CatalogSnapshot> assemble_catalog(std::optional<core::RoutingCatalog> routing,
                                               std::optional<core::LogicalCatalog> catalog,
                                               std::optional<core::AllocationOwnerMap> owners) {
  if (!routing) return fail(ErrorKind::Internal, "current manifest validation omitted its routing catalog");
  if (!catalog) return fail(ErrorKind::Internal, "current manifest validation omitted its logical catalog");
  core::CatalogSnapshot snapshot;
  snapshot.routing = std::move(*routing);
  snapshot.catalog = std::move(*catalog);
  // The owner map may stay absent; only routing and the logical catalog are required.
  snapshot.allocation_owners = std::move(owners);
  return snapshot;
}

Result<core::CatalogSnapshot> into_catalog_snapshot(ValidatedManifest manifest) {
  auto snapshot = assemble_catalog(std::move(manifest.routing_catalog), std::move(manifest.logical_catalog),
                                   std::move(manifest.allocation_owners));
  if (!snapshot) return snapshot;
  // assemble_catalog leaves the id lists empty; here they are moved into the snapshot itself,
  // whereas OpenedManifest carries them beside it.
  snapshot->native_range_table_ids = std::move(manifest.native_range_table_ids);
  snapshot->hilo_table_ids = std::move(manifest.hilo_table_ids);
  return snapshot;
}

}  // namespace velkoro::storage
