/*
 * Recovers interrupted schema work during open. It can resume a journaled schema migration after
 * an integrity check, finish a table provisioning journal, or complete a generated-table DDL
 * bridge. Provisioning goes shard by shard through provision_remaining_shards, with each shard
 * committed to the journal before the next begins. Only after every shard is done does the code
 * take an exclusive catalog handle, finalize in the manifest and commit the new catalog into
 * root.catalog. The bridge path first moves a Retained bridge to Provisioning and starts a journal
 * if there is none, then runs the same shard loop and finalize_ddl_bridge.
 */
#include "embedded/recovery.h"

#include <utility>
#include <vector>

#include "storage/catalog/table_registration.h"
#include "storage/coordination/root_coordination.h"
#include "storage/manifest/manifest_bridge_transitions.h"
#include "storage/manifest/manifest_provisioning_transitions.h"
#include "storage/migration/migration_driver.h"
#include "storage/migration/migration_journal_checks.h"

namespace velkoro::embedded {

namespace {

// The shard-side preconditions of the registration, then the shard-side work of every shard the
// journal has not yet recorded, each shard committed to the journal before the next one starts.
// A failure leaves the journal at the first shard not recorded; the next open starts there.
Result<storage::TableProvisioning> provision_remaining_shards(const storage::StorageRoot& root,
                                                              storage::TableProvisioning journal,
                                                              platform::Connection& connection, std::uint16_t shards) {
  // The declarations are checked once against the physical catalog, before any shard is touched.
  if (Result<void> valid = storage::validate_physical_catalog(root, journal.declarations); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  // For example, with shard_count 4 and next_shard 2, shards 2 and 3 are registered, each followed
  // by an advance. When next_shard already equals shard_count, the journal comes back unchanged.
  while (journal.next_shard < journal.shard_count) {
    const std::uint16_t shard = journal.next_shard;
    if (Result<void> registered = storage::register_native_range_table(root, journal.declarations, shard);
        !registered) {
      return std::unexpected(std::move(registered.error()));
    }
    Result<storage::TableProvisioning> advanced =
        storage::advance_table_provisioning(connection, shards, journal, static_cast<std::uint16_t>(shard + 1));
    if (!advanced) return std::unexpected(std::move(advanced.error()));
    journal = std::move(*advanced);
  }
  return journal;
}

}  // namespace

Result<void> resume_journaled_migration(const std::filesystem::path& data_dir, platform::Connection& connection,
                                        std::uint16_t shards, const storage::SharedCatalogSnapshot& catalog,
                                        const storage::ShardLayout& layout,
                                        const std::shared_ptr<storage::RootCoordination>& root,
                                        const storage::SchemaMigrationRow& migration) {
  // The catalog generation comes from the current catalog snapshot at the time of the call.
  return storage::resume_schema_migration(storage::SchemaMigrationRun{
      .data_directory = data_dir,
      .manifest = &connection,
      .shard_count = shards,
      .catalog_generation = core::current_schema_generation(catalog->catalog),
      .layout = layout,
      .coordination = root,
      .migration = migration,
  });
}

Result<void> resume_migration_at_open(const storage::SchemaMigrationRow& migration,
                                      const std::filesystem::path& data_dir, std::uint16_t shards,
                                      const storage::ShardLayout& layout, const storage::IntegrityMetadata& integrity,
                                      platform::Connection& connection,
                                      const storage::SharedCatalogSnapshot& catalog,
                                      const std::shared_ptr<storage::RootCoordination>& root) {
  // The shards directory is checked against the layout, the migration row and the integrity
  // metadata. On a mismatch the call returns before the migration resumes.
  if (Result<void> consistent =
          storage::check_migration_integrity_state(data_dir / "shards", shards, layout, migration, integrity);
      !consistent) {
    return consistent;
  }
  return resume_journaled_migration(data_dir, connection, shards, catalog, layout, root, migration);
}

Result<void> finish_table_provisioning_at_open(storage::StorageRoot& root, storage::TableProvisioning journal,
                                               platform::Connection& connection, std::uint16_t shards) {
  Result<storage::TableProvisioning> provisioned =
      provision_remaining_shards(root, std::move(journal), connection, shards);
  if (!provisioned) return std::unexpected(std::move(provisioned.error()));
  // Taken only after every shard is provisioned, and held across the finalize and the commit.
  auto exclusive = VK_TRY(storage::require_exclusive_handle(root.coordination, root.catalog));
  Result<core::CatalogSnapshot> finalized =
      storage::finalize_table_provisioning_in_transaction(connection, shards, *provisioned);
  if (!finalized) return std::unexpected(std::move(finalized.error()));
  auto committed =
      VK_TRY(storage::commit_table_registration(std::move(exclusive), root.catalog, std::move(*finalized)));
  // root.catalog is replaced only after the commit succeeds; every earlier return leaves it as it
  // was.
  root.catalog = std::move(committed);
  return {};
}

Result<void> recover_generated_table_ddl(storage::GeneratedTableDdlBridge bridge, platform::Connection& connection,
                                         std::uint16_t shards, std::optional<storage::TableProvisioning> journal,
                                         storage::StorageRoot& root) {
  using storage::DdlBridgeLifecycle;
  // A Retained bridge first gets its provisioning started, and the bridge that comes back replaces
  // the old one.
  if (bridge.lifecycle == DdlBridgeLifecycle::Retained) {
    auto begun = VK_TRY(storage::begin_ddl_bridge_provisioning(connection, shards, bridge));
    bridge = std::move(begun);
  }
  switch (bridge.lifecycle) {
    case DdlBridgeLifecycle::Retained:
      // begin_ddl_bridge_provisioning returns a bridge that is at least Provisioning.
      return fail(ErrorKind::Internal, "generated-table DDL recovery did not create its provisioning journal");
    case DdlBridgeLifecycle::Provisioning:
      break;
    // A completed bridge has nothing left to do, but a provisioning journal still beside it is
    // treated as corruption.
    case DdlBridgeLifecycle::Completed:
      if (journal) {
        return fail(ErrorKind::DataCorruption, "complete generated-table DDL retains active table provisioning");
      }
      return {};
    default:
      return fail(ErrorKind::DataCorruption, "generated-table DDL recovery found an unsupported lifecycle");
  }

  // With no journal, a new one is begun for the bridge's single declaration under the trusted
  // fingerprint. Registered means the catalog was completed outside the bridge, which counts as
  // corruption.
  if (!journal) {
    auto fingerprint = VK_TRY(storage::load_trusted_fingerprint(*root.coordination));
    auto begun = VK_TRY(storage::begin_table_provisioning(
        connection, shards, std::vector<core::TableDeclaration>{bridge.declaration}, fingerprint));
    switch (begun.kind) {
      case storage::TableRegistrationStatus::Kind::InProgress:
        if (begun.journal) {
          journal = std::move(*begun.journal);
          break;
        }
        return fail(ErrorKind::Internal, "generated-table DDL recovery did not create its provisioning journal");
      case storage::TableRegistrationStatus::Kind::Registered:
        return fail(ErrorKind::DataCorruption,
                    "generated-table DDL catalog completed outside its atomic bridge finalization");
      default:
        return fail(ErrorKind::Internal, "generated-table DDL recovery did not create its provisioning journal");
    }
  }

  // The same per-shard loop as in finish_table_provisioning_at_open, starting at the journal's
  // next shard.
  Result<storage::TableProvisioning> provisioned =
      provision_remaining_shards(root, std::move(*journal), connection, shards);
  if (!provisioned) return std::unexpected(std::move(provisioned.error()));
  auto exclusive = VK_TRY(storage::require_exclusive_handle(root.coordination, root.catalog));
  // The finalize yields the completed catalog, which is then committed under the exclusive handle.
  Result<storage::DdlBridgeCompletion> completed =
      storage::finalize_ddl_bridge(connection, shards, bridge, *provisioned);
  if (!completed) return std::unexpected(std::move(completed.error()));
  auto committed =
      storage::commit_table_registration(std::move(exclusive), root.catalog, std::move(completed->catalog));
  if (!committed) return std::unexpected(std::move(committed.error()));
  root.catalog = std::move(*committed);
  return {};
}

}  // namespace velkoro::embedded
