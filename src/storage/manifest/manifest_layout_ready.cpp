/*
 * Moves the manifest's shard layout to Ready inside one manifest write transaction. It inspects
 * the current manifest, compares its layout with what the caller expected, and runs the caller's
 * shard-file step on the observed layout. Only then does it write the Ready state, refresh the
 * digest and inspect again before committing. check_layout_identity guards both inspections, and
 * any early return abandons the transaction without committing.
 */
#include "storage/manifest/manifest_layout_ready.h"

#include <span>
#include <variant>

#include "storage/manifest/manifest_digest.h"
#include "storage/manifest/manifest_structure.h"
#include "storage/manifest/manifest_transaction.h"
#include "storage/manifest/manifest_upgrade.h"

namespace velkoro::storage {

namespace {

// The layout of a version-12 manifest inspected inside the current transaction.
Result<ShardLayout> inspect_layout(platform::Connection& connection, std::uint16_t shard_count, ManifestMemo* memo,
                                   const char* not_current, const char* no_layout) {
  auto inspection = VK_TRY(inspect_manifest(connection, shard_count, current_manifest_descriptor(), memo));
  const auto* versioned = std::get_if<ManifestVersioned>(&inspection);
  // Anything other than a versioned manifest at kCurrentManifestVersion, such as a version-11
  // manifest, is Internal with the caller's not_current message.
  if (versioned == nullptr || versioned->version != kCurrentManifestVersion) {
    return fail(ErrorKind::Internal, not_current);
  }
  if (!versioned->manifest.shard_layout) return fail(ErrorKind::Internal, no_layout);
  return *versioned->manifest.shard_layout;
}

}  // namespace

Result<void> check_layout_identity(const ShardLayout& observed, const ShardLayout& expected) {
  bool same_identity = observed.layout_id == expected.layout_id &&
                       observed.shard_application_id == expected.shard_application_id &&
                       observed.shard_metadata_version == expected.shard_metadata_version;
  // Another opener may have made the layout Ready meanwhile; any other state must be unchanged.
  bool state_ok = observed.layout_state == ShardLayoutState::Ready || observed.layout_state == expected.layout_state;
  if (same_identity && state_ok) return {};
  return fail(ErrorKind::DataCorruption, "physical shard layout identity changed during startup");
}

Result<ShardLayout> mark_shard_layout_ready(platform::Connection& connection, std::uint16_t shard_count,
                                            const ShardLayout& expected, const ShardStorageContext& context,
                                            const ShardFileStep& shard_files, ManifestMemo* memo) {
  auto transaction = VK_TRY(begin_manifest_write(connection));
  auto observed = inspect_layout(connection, shard_count, memo, "physical shard layout changed before it could be marked ready",
                                 "current manifest validation omitted its physical shard layout");
  if (!observed) return observed;
  VK_TRY(check_layout_identity(*observed, expected));
  // The step receives the observed layout, so a layout that is already Ready reaches it as Ready
  // even when the caller expected Creating.
  VK_TRY(shard_files(context, *observed));

  // Already Ready: commit with nothing written.
  if (observed->layout_state == ShardLayoutState::Ready) {
    VK_TRY(commit_manifest(transaction));
    return observed;
  }
  // Matching layout_id as well as the singleton confines the update to the row whose identity was
  // just checked.
  VK_TRY(execute_manifest_write(
      connection, "UPDATE velkoro_shard_layout SET layout_state = ?1 WHERE singleton = 1 AND layout_id = ?2",
      {stored_code(ShardLayoutState::Ready), std::span<const std::uint8_t>(observed->layout_id)}));
  VK_TRY(refresh_manifest_digest_if_versioned(connection));
  // Inspecting again after the digest refresh confirms that the written state still validates as a
  // current manifest before commit.
  auto reread = inspect_layout(connection, shard_count, memo,
                               "physical shard layout ready transition did not produce a current manifest",
                               "ready manifest validation omitted its physical shard layout");
  if (!reread) return reread;
  VK_TRY(check_layout_identity(*reread, expected));
  if (reread->layout_state != ShardLayoutState::Ready) {
    return fail(ErrorKind::Internal, "physical shard layout did not persist its ready state");
  }
  VK_TRY(commit_manifest(transaction));
  return reread;
}

}  // namespace velkoro::storage
