/*
 * Drives an active schema migration from its manifest journal row to completion. The digests are
 * loaded and published first. Then each remaining shard gets a fresh manifest transaction that
 * reads the journal row again, applies that shard, advances next_shard and commits. Once the loop
 * is done, every shard is checked at the target, the row is finalized and committed, and only then
 * are the live generation and trusted fingerprints published. Whenever the journal shows no active
 * row any more, the run falls back to completing a migration that is already committed.
 */
#include "storage/migration/migration_driver.h"

#include <optional>

#include "common/format.h"
#include "storage/manifest/manifest_journal_transitions.h"
#include "storage/migration/migration_fault.h"
#include "storage/migration/migration_journal_checks.h"
#include "storage/migration/migration_journal_steps.h"
#include "storage/migration/migration_stamp.h"
#include "storage/migration/migration_step.h"
#include "storage/shard/shard_directory.h"

namespace velkoro::storage {

using platform::Connection;

namespace {

// The source and target fingerprints of a run whose manifest keeps integrity metadata.
struct FingerprintPair {
  ApplicationSchemaFingerprint source{};
  ApplicationSchemaFingerprint target{};
};

// Returns nullopt both when there is no control and when the control has no interrupt recorded;
// otherwise it returns the error for the recorded reason.
std::optional<EngineError> interruption(const core::SharedControl& control) {
  if (control == nullptr) return std::nullopt;
  if (std::optional<core::InterruptReason> outcome = control->interrupt_reason()) {
    return core::interrupted_error(*outcome);
  }
  return std::nullopt;
}

// All shards at the target, with or without fingerprints. Each shard's schema is held against the
// fingerprint of the generation it stands at, so a shard found back at the source with the source
// schema is reported as not at its target rather than as an unknown schema.
Result<void> check_all_at_target(const std::filesystem::path& shards, std::uint16_t count,
                                 const SchemaMigrationRow& row, const ShardLayout& layout,
                                 const std::optional<FingerprintPair>& pair, const core::SharedControl& control) {
  // Passing count as the journal's next shard means every shard from 0 to count - 1 is expected at
  // the target.
  if (pair) {
    return verify_journaled_shard_fingerprints(shards, count, count, row.source_generation, row.target_generation,
                                               layout, pair->source, pair->target, control);
  }
  return check_journaled_shard_states(shards, count, count, row.source_generation, row.target_generation, layout,
                                      control);
}

// The manifest's digests, published to the root coordination and read back, and the shards
// held against the journal before anything is applied.
Result<std::optional<FingerprintPair>> prepare_run(const SchemaMigrationRun& run, const std::filesystem::path& shards,
                                                   const core::SharedControl& control) {
  // Nullopt digests mean the manifest keeps no integrity metadata. The shards are then checked by
  // state against the journal's own next_shard boundary, rather than all at the target.
  auto digests = VK_TRY(load_schema_digests(*run.manifest, run.shard_count, control));
  const SchemaMigrationRow& row = run.migration;
  if (!digests) {
    if (auto checked = check_journaled_shard_states(shards, run.shard_count, row.next_shard, row.source_generation,
                                                    row.target_generation, run.layout, control);
        !checked) {
      return fail(std::move(checked.error()));
    }
    return std::optional<FingerprintPair>();
  }
  const SchemaDigests& found = *digests;
  // When digests exist, the manifest must be in the Migrating state and must hold both
  // fingerprints; any missing piece is reported as corruption.
  if (found.database_state != DatabaseState::Migrating) {
    return fail(ErrorKind::DataCorruption, "active schema migration is not in its durable migrating state");
  }
  if (!found.committed_schema_digest) {
    return fail(ErrorKind::DataCorruption, "active schema migration is missing its source fingerprint");
  }
  if (!found.target_schema_digest) {
    return fail(ErrorKind::DataCorruption, "active schema migration is missing its target fingerprint");
  }
  if (auto published =
          publish_trusted_fingerprints(*run.coordination, *found.committed_schema_digest, *found.target_schema_digest);
      !published) {
    return fail(std::move(published.error()));
  }
  // The target is read back from the coordination after publishing, so the pair used in every
  // later check is what the coordination actually holds.
  auto target = VK_TRY(load_target_fingerprint(*run.coordination));
  if (!target) {
    return fail(ErrorKind::Internal, "root coordination did not publish the migration target fingerprint");
  }
  FingerprintPair pair{*found.committed_schema_digest, *target};
  if (auto checked = verify_journaled_shard_fingerprints(shards, run.shard_count, row.next_shard,
                                                         row.source_generation, row.target_generation, run.layout,
                                                         pair.source, pair.target, control);
      !checked) {
    return fail(std::move(checked.error()));
  }
  return std::optional<FingerprintPair>(pair);
}

// The journal's active row read inside the transaction, or nullopt when there is none.
Result<std::optional<SchemaMigrationRow>> read_active(Connection& manifest, std::uint16_t count,
                                                      const core::SharedControl& control) {
  // Runs as a migration step on the manifest, so the read is subject to the given control.
  return run_migration_step(manifest, control, [&](Connection& c) { return active_schema_migration(c, count); });
}

// A manifest transaction and the journal's active row read again under its write lock.
struct JournalTransaction {
  MigrationTransaction transaction;
  SchemaMigrationRow row;
};

// Begins a manifest transaction and reads the active row again under it. Nullopt, with the
// transaction rolled back, when no migration is active any more (it was committed meanwhile);
// otherwise the row found must be the run's own migration, `row`.
Result<std::optional<JournalTransaction>> reopen_journal(Connection& manifest, std::uint16_t count,
                                                         const SchemaMigrationRow& row,
                                                         const core::SharedControl& control) {
  // The row is read only after the transaction has begun, so it reflects the journal as seen under
  // the transaction's write lock, which is held until commit or rollback.
  auto transaction = VK_TRY(begin_migration_transaction(manifest, control));
  auto fresh = VK_TRY(read_active(manifest, count, transaction.control()));
  if (!fresh) {
    // The rollback is explicit so that the lock is released before the caller goes on to verify
    // the committed migration.
    if (auto rolled_back = rollback_migration_transaction(std::move(transaction)); !rolled_back) {
      return fail(std::move(rolled_back.error()));
    }
    return std::optional<JournalTransaction>();
  }
  // Any other active row is refused with FailedPrecondition rather than driven by this run.
  VK_TRY(check_migration_identity(row, *fresh));
  return std::optional<JournalTransaction>(JournalTransaction{std::move(transaction), std::move(*fresh)});
}

Result<void> drive(SchemaMigrationRun run, const core::SharedControl& control) {
  if (run.manifest == nullptr || run.coordination == nullptr) {
    return fail(ErrorKind::Internal, "schema migration driver needs a manifest connection and a root coordination");
  }
  Connection& manifest = *run.manifest;
  const std::uint16_t count = run.shard_count;
  SchemaMigrationRow& row = run.migration;
  // The row must be Active, must have the run's shard count and must start from the loaded catalog
  // generation.
  if (row.migration_state != SchemaMigrationState::Active || row.shard_count != count ||
      row.source_generation != run.catalog_generation) {
    return fail(ErrorKind::DataCorruption, "active schema migration does not match the loaded catalog");
  }
  const std::filesystem::path shards = shards_directory_path(run.data_directory);
  // Used whenever a reopened journal has no active row: the migration was committed meanwhile, and
  // this run only verifies it and publishes it.
  auto finish_committed = [&]() {
    return complete_committed_migration(manifest, count, *run.coordination, run.layout, shards, row.sql_text,
                                        control);
  };

  auto pair = VK_TRY(prepare_run(run, shards, control));

  // Each pass handles one shard. row.next_shard is the shard to apply, and it advances only after
  // that shard's apply has succeeded.
  while (row.next_shard < count) {
    if (auto interrupted = interruption(control)) return fail(std::move(*interrupted));
    auto journal = VK_TRY(reopen_journal(manifest, count, row, control));
    if (!journal) return finish_committed();
    MigrationTransaction& transaction = journal->transaction;
    // The freshly read row replaces the local copy, so the next shard comes from the manifest and
    // not from the previous pass.
    row = std::move(journal->row);
    // Every shard is already recorded as done. The transaction is committed without writes, which
    // releases the lock, and the loop ends.
    if (row.next_shard >= count) {
      if (auto committed = commit_migration_transaction(std::move(transaction)); !committed) return committed;
      break;
    }

    const ShardId shard = row.next_shard;
    const ShardMigrationStep step{shard_path(run.data_directory, shard), run.layout, row.sql_text,
                                  row.source_generation, row.target_generation, control, shard};
    // Without integrity metadata, expected stays nullopt and the apply step is given no
    // fingerprint to check.
    std::optional<ApplicationSchemaFingerprint> expected;
    if (pair) expected = pair->target;
    Result<void> applied = [&]() -> Result<void> {
      if (auto injected = migration_fault_at(MigrationFaultPoint::ShardApply, shard)) return fail(std::move(*injected));
      return apply_shard_migration(step, expected);
    }();
    if (!applied) {
      // The step's own message and source stay behind: the caller learns the phase, the shard
      // and the kind. The manifest transaction rolls back, so the journal still names this shard.
      return fail(new_engine_error(applied.error().kind(), strformat("schema migration apply failed on shard {}", shard)));
    }
    // From here on the shard is at the target but the journal still names it. An injected fault or
    // an interruption here returns, and the transaction rolls back.
    if (auto injected = migration_fault_at(MigrationFaultPoint::AfterShardCommit, shard)) return fail(std::move(*injected));
    if (auto interrupted = interruption(control)) return fail(std::move(*interrupted));
    auto advanced = run_migration_step(manifest, transaction.control(), [&](Connection& c) {
      // The shard is below count, a uint16_t, so shard + 1 is at most count and the cast cannot
      // wrap. With count 4 and shard 3 the row advances to 4, which ends the loop.
      return advance_schema_migration(c, count, row, static_cast<std::uint16_t>(shard + 1));
    });
    if (!advanced) return fail(std::move(advanced.error()));
    row = std::move(*advanced);
    // Committing on each pass makes every shard's advance durable before the next shard is
    // touched.
    if (auto committed = commit_migration_transaction(std::move(transaction)); !committed) return committed;
  }

  // Final verification: every shard at the target.
  if (auto interrupted = interruption(control)) return fail(std::move(*interrupted));
  // Runs outside any manifest transaction and uses the fingerprint pair whenever one was prepared.
  if (auto checked = check_all_at_target(shards, count, row, run.layout, pair, control); !checked) return checked;

  // Finalization.
  auto journal = VK_TRY(reopen_journal(manifest, count, row, control));
  // The journal is reopened for the same reason as in the loop: a row that has disappeared means
  // the migration was committed meanwhile.
  if (!journal) return finish_committed();
  MigrationTransaction& transaction = journal->transaction;
  const SchemaMigrationRow& fresh = journal->row;
  auto finalized = run_migration_step(manifest, transaction.control(),
                                      [&](Connection& c) { return finalize_schema_migration(c, count, fresh); });
  if (!finalized) return fail(std::move(finalized.error()));
  if (auto committed = commit_migration_transaction(std::move(transaction)); !committed) return committed;

  // Publication, after the durable commit. A failure here fails the call although the migration
  // is complete; a repeated migrate takes the verify road and publishes.
  if (auto injected = migration_fault_at(MigrationFaultPoint::Publication)) return fail(std::move(*injected));
  // Publishes the generations of the finalized row that the manifest returned, not those of the
  // local row.
  if (auto published = publish_live_catalog_generation(*run.coordination, finalized->source_generation,
                                                       finalized->target_generation);
      !published) {
    return published;
  }
  if (pair) {
    // The target fingerprint becomes the trusted one, and no target remains.
    if (auto published = publish_trusted_fingerprints(*run.coordination, pair->target, std::nullopt); !published) {
      return published;
    }
  }
  return {};
}

}  // namespace

// Compares the fields that fix which migration this is. next_shard and migration_state are left
// out because they change as the run advances.
Result<void> check_migration_identity(const SchemaMigrationRow& run, const SchemaMigrationRow& fresh) {
  if (run.source_generation != fresh.source_generation || run.target_generation != fresh.target_generation ||
      run.migration_id != fresh.migration_id || run.sql_text != fresh.sql_text ||
      run.shard_count != fresh.shard_count) {
    return fail(ErrorKind::FailedPrecondition, "schema migration identity changed while it was being applied");
  }
  return {};
}

Result<void> complete_committed_migration(Connection& manifest, std::uint16_t shard_count,
                                          RootCoordination& coordination, const ShardLayout& layout,
                                          const std::filesystem::path& shards_directory, std::string_view sql,
                                          const core::SharedControl& control) {
  auto lookup = VK_TRY(lookup_schema_migration(manifest, shard_count, layout, sql, control));
  // Only a committed row found for this same SQL lets the run go on; anything else means the
  // migration changed under the caller.
  if (lookup.kind != SchemaMigrationLookup::Kind::Committed || !lookup.row) {
    return fail(ErrorKind::FailedPrecondition, "schema migration changed while it was being applied");
  }
  const SchemaMigrationRow& row = *lookup.row;
  auto digests = VK_TRY(load_schema_digests(manifest, shard_count, control));
  if (!digests) {
    // With no integrity metadata, every shard must stand at the target by state alone before the
    // generation is published.
    if (auto checked = check_journaled_shard_states(shards_directory, shard_count, shard_count, row.source_generation,
                                                    row.target_generation, layout, control);
        !checked) {
      return checked;
    }
    return publish_live_catalog_generation(coordination, row.source_generation, row.target_generation);
  }
  if (!digests->committed_schema_digest) {
    return fail(ErrorKind::DataCorruption, "completed schema migration is missing its committed fingerprint");
  }
  const ApplicationSchemaFingerprint committed = *digests->committed_schema_digest;
  // The committed digest is passed as both the source and the target fingerprint, because it is
  // the one schema a completed migration leaves on every shard.
  if (auto checked = verify_journaled_shard_fingerprints(shards_directory, shard_count, shard_count,
                                                         row.source_generation, row.target_generation, layout,
                                                         committed, committed, control);
      !checked) {
    return checked;
  }
  // Published before the generation, and it clears any target fingerprint.
  if (auto published = publish_trusted_fingerprints(coordination, committed, std::nullopt); !published) {
    return published;
  }
  return publish_live_catalog_generation(coordination, row.source_generation, row.target_generation);
}

Result<void> apply_schema_migration(SchemaMigrationRun run, const core::SharedControl& control) {
  return drive(std::move(run), control);
}

// Passing a null control means drive checks no interruption and applies no shard under a control.
Result<void> resume_schema_migration(SchemaMigrationRun run) { return drive(std::move(run), nullptr); }

}  // namespace velkoro::storage
