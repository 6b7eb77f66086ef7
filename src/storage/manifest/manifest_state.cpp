/*
 * Carries out the two durable state changes of the manifest's integrity row, and the read they
 * both build on. Each public write opens a manifest write transaction, then a helper loads and
 * validates the current manifest and checks the preconditions. It then writes with an UPDATE whose
 * WHERE clause repeats the state it saw, refreshes the manifest digest and re-reads the integrity
 * metadata before committing. A check that fails returns before commit_manifest is reached, so
 * nothing the helper wrote is committed.
 */
#include "storage/manifest/manifest_state.h"

#include <span>

#include "storage/manifest/manifest_open.h"
#include "storage/manifest/manifest_read.h"
#include "storage/manifest/manifest_transaction.h"

namespace velkoro::storage {

namespace {

// Used wherever the validated manifest carries no integrity metadata. It is FailedPrecondition
// rather than corruption because such a manifest is well formed, only older.
EngineError predates_integrity() {
  return EngineError(ErrorKind::FailedPrecondition, "database manifest predates integrity metadata");
}

// Internal, not corruption: the UPDATE changed a row count other than one, or the re-read
// disagrees with what was written. Either way the transition cannot be counted as done.
EngineError publication_did_not_persist() {
  return EngineError(ErrorKind::Internal, "verified application schema publication did not persist");
}

// The publication inside the caller's transaction: checks that no migration is active and the
// verified digest matches, moves an Unverified database to Ready, and reads the result back.
Result<IntegrityMetadata> publish_in_transaction(platform::Connection& connection, std::uint16_t requested,
                                                 const std::array<std::uint8_t, 32>& verified, ManifestMemo* memo) {
  // Validation failures of the whole manifest propagate unchanged through VK_TRY; the same memo is
  // passed to the re-read at the end.
  auto manifest = VK_TRY(load_current_manifest(connection, requested, memo));
  // Checked before the state switch, so a recorded migration is refused whatever database_state
  // says.
  if (manifest.active_schema_migration) {
    return fail(ErrorKind::FailedPrecondition, "an active schema migration cannot be published as ready");
  }
  if (!manifest.integrity) return std::unexpected(predates_integrity());
  const IntegrityMetadata& integrity = *manifest.integrity;

  switch (integrity.database_state) {
    case DatabaseState::Unverified: {
      // A digest already committed while Unverified must equal the verified one; when none is
      // stored, any verified digest is accepted. For example, a stored zeroblob(32) against a
      // digest of all sevens is reported as corruption.
      if (integrity.committed_schema_digest && *integrity.committed_schema_digest != verified) {
        return std::unexpected(manifest_corruption("verified application schema does not match the trusted checksum"));
      }
      // Ready requires a ready layout; writing it beside any other layout state would leave a
      // manifest that no longer validates, reported later as corruption.
      if (!manifest.shard_layout || manifest.shard_layout->layout_state != ShardLayoutState::Ready) {
        return fail(ErrorKind::FailedPrecondition,
                    "verified application schema cannot be published before the physical shard layout is ready");
      }
      // Compare-and-set: the WHERE repeats Unverified, so if the row changed after the load, zero
      // rows change and the call fails instead of overwriting.
      auto changed = VK_TRY(execute_manifest_write(connection,
                                                   "UPDATE velkoro_integrity SET database_state = ?1, "
                                                   "committed_schema_digest = ?2 WHERE singleton = 1 AND database_state = ?3",
                                                   {stored_code(DatabaseState::Ready), std::span<const std::uint8_t>(verified),
                                             stored_code(DatabaseState::Unverified)}));
      // Any count but one counts as not persisted, including an update that a trigger silently
      // ignores.
      if (changed != 1) return std::unexpected(publication_did_not_persist());
      // Runs after the UPDATE so the digest is taken over the changed row; the re-read below then
      // validates the manifest including it.
      VK_TRY(refresh_manifest_digest(connection));
      break;
    }
    // A repeated publish of the same digest takes this branch: no write and no digest refresh, so
    // the file is left byte for byte as it was.
    case DatabaseState::Ready:
      if (!integrity.committed_schema_digest || *integrity.committed_schema_digest != verified) {
        return std::unexpected(manifest_corruption("application schema checksum does not match the manifest"));
      }
      break;
    case DatabaseState::Migrating:
      return fail(ErrorKind::FailedPrecondition, "an active schema migration cannot be published as ready");
    case DatabaseState::Degraded:
      return std::unexpected(manifest_corruption("degraded database requires a complete known-good restore"));
  }

  // Both successful branches end here. After a write it confirms the change; on the Ready branch
  // it returns freshly validated metadata.
  auto reread = load_manifest_for_integrity(connection, requested, memo);
  if (!reread) return reread;
  // Compares the stored optional digest with the verified array, so an absent digest also counts
  // as not persisted.
  if (reread->database_state != DatabaseState::Ready || reread->committed_schema_digest != verified) {
    return std::unexpected(publication_did_not_persist());
  }
  return reread;
}

// Works inside the caller's transaction and commits it itself, both on the no-write path and after
// a confirmed write. No memo is passed, so both reads validate the manifest in full.
Result<void> degrade_in_transaction(platform::Connection& connection, std::uint16_t requested, const ShardLayout& expected,
                                    platform::Transaction& transaction) {
  auto manifest = VK_TRY(load_current_manifest(connection, requested));
  if (!manifest.shard_layout) {
    return std::unexpected(manifest_corruption("manifest degradation requires a validated shard-layout identity"));
  }
  // Whole-record equality: a difference in any field, such as layout_state or one byte of
  // layout_id, means the layout moved on after the caller took `expected`.
  if (*manifest.shard_layout != expected) {
    return std::unexpected(manifest_corruption("manifest shard-layout identity changed before degradation could be recorded"));
  }
  if (!manifest.integrity) return std::unexpected(predates_integrity());
  DatabaseState observed = manifest.integrity->database_state;
  // Degraded is terminal. A repeat commits the transaction without writing, so the call succeeds
  // and leaves the file unchanged.
  if (observed == DatabaseState::Degraded) return commit_manifest(transaction);

  // The WHERE repeats whatever state was observed, so any non-Degraded state moves to Degraded
  // only if it is still unchanged.
  auto changed = VK_TRY(execute_manifest_write(
      connection, "UPDATE velkoro_integrity SET database_state = ?1 WHERE singleton = 1 AND database_state = ?2",
      {stored_code(DatabaseState::Degraded), stored_code(observed)}));
  // Zero rows means another writer changed the state between the load and the UPDATE.
  if (changed != 1) {
    return fail(ErrorKind::FailedPrecondition, "database integrity state changed before degradation was recorded");
  }
  if (auto refreshed = refresh_manifest_digest(connection); !refreshed) return refreshed;
  auto reread = VK_TRY(load_manifest_for_integrity(connection, requested));
  if (reread.database_state != DatabaseState::Degraded) {
    return fail(ErrorKind::Internal, "database degradation state did not persist");
  }
  return commit_manifest(transaction);
}

}  // namespace

Result<IntegrityMetadata> load_manifest_for_integrity(platform::Connection& connection, std::uint16_t requested,
                                                      ManifestMemo* memo) {
  auto manifest = VK_TRY(load_current_manifest(connection, requested, memo));
  if (!manifest.integrity) return std::unexpected(predates_integrity());
  // Moves the metadata out of the local manifest value.
  return std::move(*manifest.integrity);
}

Result<IntegrityMetadata> publish_verified_schema(platform::Connection& connection, std::uint16_t requested,
                                                  const std::array<std::uint8_t, 32>& verified_digest,
                                                  ManifestMemo* memo) {
  // A failure to begin the transaction returns before any read.
  auto transaction = VK_TRY(begin_manifest_write(connection));
  auto published = publish_in_transaction(connection, requested, verified_digest, memo);
  // Returning here drops `transaction` without committing it.
  if (!published) return published;
  // A commit failure replaces the successful publication result with the commit error.
  VK_TRY(commit_manifest(transaction));
  return published;
}

Result<void> record_degradation(platform::Connection& connection, std::uint16_t requested, const ShardLayout& expected) {
  auto transaction = VK_TRY(begin_manifest_write(connection));
  return degrade_in_transaction(connection, requested, expected, transaction);
}

}  // namespace velkoro::storage
