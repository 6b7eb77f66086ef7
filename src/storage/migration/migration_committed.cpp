#include "storage/migration/migration_committed.h"

#include "core/catalog.h"
#include "storage/coordination/root_coordination.h"
#include "storage/manifest/manifest_connection.h"
#include "storage/migration/migration_journal_checks.h"
#include "storage/migration/migration_step.h"
#include "storage/shard/shard_directory.h"
#include "storage/shard/shard_set.h"

namespace velkoro::storage {

using platform::Connection;

namespace {

// Every shard against the trusted fingerprint at the loaded generation, in order; the first
// failure ends the walk.
Result<void> verify_every_shard(const StorageRoot& root, std::uint16_t count, const core::SharedControl& control) {
  for (ShardId shard = 0; shard < count; ++shard) {
    if (control == nullptr) {
      // verify_shard_fingerprint records a degradation for DataCorruption itself.
      auto verified = VK_TRY(verify_shard_fingerprint(root, shard));
      continue;
    }
    if (std::optional<core::InterruptReason> outcome = control->interrupt_reason()) {
      return fail(core::interrupted_error(*outcome));
    }
    auto opened = VK_TRY(open_shard_by_number(root, shard));
    Connection connection = std::move(opened);
    auto verified = run_migration_step(connection, control, [&](Connection& c) -> Result<void> {
      auto checked = verify_opened_shard(root, c, shard);
      if (checked || checked.error().kind() != ErrorKind::DataCorruption) return checked;
      // Recorded at once, inside the step: the corruption must not wait for the caller. A read
      // that an interruption cut short is that interruption, not a corruption.
      EngineError error = core::interrupted_failure(std::move(checked.error()), control->interrupt_reason());
      if (error.kind() == ErrorKind::DataCorruption) record_storage_degradation(root);
      return fail(std::move(error));
    });
    if (!verified) return verified;
  }
  return {};
}

}  // namespace

Result<void> verify_committed_migration(const StorageRoot& root, std::uint64_t source, std::uint64_t target,
                                        const core::SharedControl& control) {
  if (root.catalog == nullptr || root.coordination == nullptr) {
    return fail(ErrorKind::Internal, "committed migration verification needs an opened storage root");
  }
  const std::uint64_t loaded = core::current_schema_generation(root.catalog->catalog);
  const std::uint16_t count = root.catalog->routing.shard_count;
  if (loaded > target) return verify_every_shard(root, count, control);
  if (loaded != source && loaded != target) {
    return fail(ErrorKind::DataCorruption, "completed schema migration does not match the loaded catalog generation");
  }
  auto trusted = VK_TRY(load_trusted_fingerprint(*root.coordination));
  if (auto shards = verify_journaled_shard_fingerprints(shards_directory_path(root.data_directory), count, count,
                                                        source, target, root.layout, trusted, trusted, control);
      !shards) {
    return shards;
  }
  return publish_live_catalog_generation(*root.coordination, source, target);
}

}  // namespace velkoro::storage
