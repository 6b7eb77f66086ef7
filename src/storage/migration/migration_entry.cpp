#include "storage/migration/migration_entry.h"

#include <filesystem>
#include <optional>

#include <sqlite3.h>

#include "platform/sqlite/sqlite_error.h"
#include "storage/coordination/lock_files.h"
#include "storage/coordination/root_coordination.h"
#include "storage/manifest/manifest_connection.h"
#include "storage/manifest/manifest_journal.h"
#include "storage/migration/migration_committed.h"
#include "storage/migration/migration_driver.h"
#include "storage/migration/migration_journal_steps.h"
#include "storage/migration/migration_preflight.h"
#include "storage/migration/migration_step.h"

namespace velkoro::storage {

using platform::Connection;

namespace {

constexpr int kManifestBusyTimeoutMs = 5000;

// The manifest's digests as the root coordination's trusted and target fingerprints, each as
// the manifest has it, present or absent.
Result<void> publish_manifest_digests(Connection& manifest, const StorageRoot& root, std::uint16_t count,
                                      const core::SharedControl& control) {
  // The digests come back as an optional. When the manifest holds none, nothing is published and
  // the call succeeds.
  auto digests = load_schema_digests(manifest, count, control);
  if (!digests) return fail(std::move(digests.error()));
  if (!*digests) return {};
  return publish_trusted_fingerprints(*root.coordination, (*digests)->committed_schema_digest,
                                      (*digests)->target_schema_digest);
}

SchemaMigrationRun run_of(const StorageRoot& root, Connection& manifest, std::uint16_t count,
                          SchemaMigrationRow row) {
  // catalog_generation is the generation of the catalog already loaded into the root, not one read
  // from the manifest.
  return SchemaMigrationRun{root.data_directory, &manifest, count,
                            core::current_schema_generation(root.catalog->catalog), root.layout, root.coordination,
                            std::move(row)};
}

Result<void> migrate(const StorageRoot& root, std::string_view sql, SchemaMigrationHold& hold,
                     const core::SharedControl& control, std::optional<Connection>& manifest) {
  const std::uint16_t count = root.catalog->routing.shard_count;
  // A null control means no request control. Otherwise an interrupt that is already set fails the
  // call before the SQL is checked or the manifest is opened.
  if (control != nullptr) {
    if (std::optional<core::InterruptReason> outcome = control->interrupt_reason()) {
      return fail(core::interrupted_error(*outcome));
    }
  }
  if (auto valid = check_migration_sql(sql); !valid) return valid;

  // The connection lives in the caller's optional so that the caller can close it before it
  // records a degradation on a connection of its own.
  auto opened = open_existing_manifest(root.data_directory / "manifest.sqlite");
  if (!opened) return fail(std::move(opened.error()));
  manifest.emplace(std::move(*opened));
  if (int rc = sqlite3_busy_timeout(manifest->handle(), kManifestBusyTimeoutMs); rc != SQLITE_OK) {
    return fail(platform::map_internal_sqlite_error(platform::failure_from_code(manifest->handle(), rc)));
  }
  if (auto prepared = run_migration_step(*manifest, control,
                                         [](Connection& c) -> Result<void> {
                                           if (auto pragmas = apply_manifest_pragmas(c); !pragmas) return pragmas;
                                           return require_manifest_wal(c);
                                         });
      !prepared) {
    return prepared;
  }

  auto lookup = lookup_schema_migration(*manifest, count, root.layout, sql, control);
  if (!lookup) return fail(std::move(lookup.error()));
  // The Active and Committed branches both dereference the row, so a missing row is refused here
  // instead of inside the switch.
  if (lookup->kind != SchemaMigrationLookup::Kind::New && !lookup->row) {
    return fail(ErrorKind::Internal, "schema migration lookup omitted its journal row");
  }
  switch (lookup->kind) {
    case SchemaMigrationLookup::Kind::New: {
      auto preflight = preflight_shard_migration(root, sql, control);
      if (!preflight) return fail(std::move(preflight.error()));
      const JournalRequest request{root,
                                   sql,
                                   preflight->source_generation,
                                   preflight->source_digest,
                                   preflight->target_digest,
                                   control,
                                   count};
      auto row = journal_schema_migration(*manifest, request, hold);
      if (!row) return fail(std::move(row.error()));
      // The preflight's source and target digests become the trusted fingerprints before any shard
      // is applied.
      if (auto published =
              publish_trusted_fingerprints(*root.coordination, preflight->source_digest, preflight->target_digest);
          !published) {
        return published;
      }
      // The journal may hand back a row that is already Committed. Such a row takes the verify
      // road and is not applied again.
      if (row->migration_state == SchemaMigrationState::Committed) {
        return verify_committed_migration(root, row->source_generation, row->target_generation, control);
      }
      return apply_schema_migration(run_of(root, *manifest, count, std::move(*row)), control);
    }
    case SchemaMigrationLookup::Kind::Active: {
      if (auto published = publish_manifest_digests(*manifest, root, count, control); !published) return published;
      // From here on a failed run leaves the gate waiting for a resume, since the journal holds a
      // partial migration.
      hold.guard.require_resume_on_failure();
      return apply_schema_migration(run_of(root, *manifest, count, std::move(*lookup->row)), control);
    }
    case SchemaMigrationLookup::Kind::Committed: {
      if (auto published = publish_manifest_digests(*manifest, root, count, control); !published) return published;
      return verify_committed_migration(root, lookup->row->source_generation, lookup->row->target_generation, control);
    }
  }
  // Reached only when the lookup's kind matches none of the three cases.
  return fail(ErrorKind::Internal, "unknown schema migration lookup verdict");
}

}  // namespace

Result<std::vector<ShardId>> migrate_application_schema(const StorageRoot& root, std::string_view sql,
                                                        SchemaMigrationHold& hold,
                                                        const core::SharedControl& control) {
  if (root.catalog == nullptr || root.coordination == nullptr) {
    return fail(ErrorKind::Internal, "schema migration needs an opened storage root");
  }
  // A hold that already carries a lease keeps it. Otherwise the lease acquisition can fail here,
  // for example as Busy, before the manifest is touched.
  if (!hold.lease) {
    auto lease = acquire_root_mutation_lease(root.coordination->lease);
    if (!lease) return fail(std::move(lease.error()));
    hold.lease.emplace(std::move(*lease));
  }
  std::optional<Connection> manifest;
  Result<void> migrated = migrate(root, sql, hold, control, manifest);
  manifest.reset();  // closed before a degradation is recorded on a connection of its own
  if (!migrated) {
    EngineError error = std::move(migrated.error());
    // Only a verdict on what was read marks the database degraded: a read that an interruption
    // cut short is that interruption.
    if (error.kind() == ErrorKind::DataCorruption && control != nullptr) {
      error = core::interrupted_failure(std::move(error), control->interrupt_reason());
    }
    if (error.kind() == ErrorKind::DataCorruption) record_storage_degradation(root);
    return fail(std::move(error));
  }
  std::vector<ShardId> shards;
  const std::uint16_t count = root.catalog->routing.shard_count;
  shards.reserve(count);
  // The result lists every physical shard, for example {0, 1, 2, 3} when shard_count is 4. A count
  // of 0 gives an empty vector.
  for (ShardId shard = 0; shard < count; ++shard) shards.push_back(shard);
  return shards;
}

}  // namespace velkoro::storage
