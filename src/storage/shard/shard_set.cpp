/*
 * Checks physical shard files before the system uses them. Each check confirms the shard number is
 * in range, the ready-shard identity, that the application schema fingerprint matches a trusted
 * one, and that native-range allocators agree with the catalog's owner map.
 * verify_shard_fingerprint chains these checks through open_verified, adds the authorizer, and
 * records storage degradation on DataCorruption. open_shard_by_number and verify_opened_shard
 * split that chain into an open half and a check half; the memo overload reuses a passed check
 * while the file's header mark still matches. validate_shard_set checks all shards in two passes:
 * every fingerprint first, then the catalog and allocator rules.
 */
#include "storage/shard/shard_set.h"

#include <cassert>
#include <optional>
#include <utility>
#include <vector>

#include "common/format.h"
#include "platform/sqlite/sqlite_error.h"
#include "storage/catalog/catalog_validation.h"
#include "storage/catalog/native_range.h"
#include "storage/coordination/root_coordination.h"
#include "storage/manifest/manifest_connection.h"
#include "storage/pool/authorizer.h"
#include "storage/shard/shard_connection.h"
#include "storage/shard/shard_directory.h"
#include "storage/shard/shard_identity.h"

namespace velkoro::storage {

namespace {

using platform::Connection;

std::uint16_t shard_count(const StorageRoot& root) noexcept { return root.catalog->routing.shard_count; }

std::uint64_t schema_generation(const StorageRoot& root) noexcept {
  return core::current_schema_generation(root.catalog->catalog);
}

// Shard numbers are zero-based: with a shard count of 4, shards 0 to 3 pass and 4 fails as
// Internal before any path is built or file is touched.
Result<void> require_in_range(const StorageRoot& root, ShardId shard) {
  if (shard >= shard_count(root)) return fail(ErrorKind::Internal, strformat("shard {} is outside the configured range", shard));
  return {};
}

// The shard's allocators against the owner map, when the catalog has active native_range_v1
// tables at all.
Result<void> check_native_ranges(const StorageRoot& root, Connection& connection, ShardId shard) {
  const core::CatalogSnapshot& snapshot = *root.catalog;
  // With no active native-range tables there are no allocators to compare, so a missing owner map
  // is not an error here.
  if (snapshot.native_range_table_ids.empty()) return {};
  // Active native-range tables without a durable owner map leave nothing to validate against,
  // which counts as corruption rather than a skip.
  if (!snapshot.allocation_owners) {
    return fail(ErrorKind::DataCorruption, "native_range_v1 catalog is missing its durable allocation-owner map");
  }
  return validate_native_range_snapshot(connection, snapshot.catalog, *snapshot.allocation_owners, shard,
                                        std::span<const std::uint64_t>(snapshot.native_range_table_ids));
}

// The connection's fingerprint against the trusted one.
Result<void> check_fingerprint(const StorageRoot& root, Connection& connection,
                               const ApplicationSchemaFingerprint& trusted) {
  const ApplicationSchemaFingerprint fingerprint =
      VK_TRY(compute_application_schema_fingerprint(connection, schema_generation(root)));
  if (fingerprint != trusted) {
    return fail(ErrorKind::DataCorruption, "shard application schema does not match its trusted fingerprint");
  }
  return {};
}

// The trusted fingerprint, the connection's own, and their comparison.
Result<void> check_trusted_fingerprint(const StorageRoot& root, Connection& connection) {
  // A failure to load the trusted fingerprint is returned as it stands, and the shard's own
  // fingerprint is never computed.
  return check_fingerprint(root, connection, VK_TRY(load_trusted_fingerprint(*root.coordination)));
}

// The authorizer is installed only after every check has passed, so a returned connection always
// carries it and a failed one never does.
Result<Connection> open_verified(const StorageRoot& root, ShardId shard) {
  VK_TRY(require_in_range(root, shard));
  Connection connection =
      VK_TRY(open_ready_shard(shard_path(root.data_directory, shard), shard, schema_generation(root), root.layout));
  VK_TRY(check_trusted_fingerprint(root, connection));
  VK_TRY(check_native_ranges(root, connection, shard));
  VK_TRY(install_verified_authorizer(connection));
  return connection;
}

}  // namespace

Result<Connection> verify_shard_fingerprint(const StorageRoot& root, ShardId shard) {
  Result<Connection> verified = open_verified(root, shard);
  // The connection of a failed step has been closed by now; the degradation is recorded after.
  if (!verified && verified.error().kind() == ErrorKind::DataCorruption) record_storage_degradation(root);
  return verified;
}

Result<Connection> open_shard_by_number(const StorageRoot& root, ShardId shard, platform::WalOpening wal) {
  VK_TRY(require_in_range(root, shard));
  const std::filesystem::path path = shard_path(root.data_directory, shard);
  // The file must already exist; this half opens but never creates a shard.
  VK_TRY(require_shard_file(path));
  return open_shard_connection(path, wal);
}

Result<void> verify_opened_shard(const StorageRoot& root, Connection& connection, ShardId shard) {
  VK_TRY(require_in_range(root, shard));
  // verify_ready_shard checks an already open connection, where open_verified's open_ready_shard
  // opens one itself.
  VK_TRY(verify_ready_shard(connection, shard_path(root.data_directory, shard), shard, schema_generation(root),
                            root.layout));
  VK_TRY(check_trusted_fingerprint(root, connection));
  return check_native_ranges(root, connection, shard);
}

void ShardCheckMemo::forget() noexcept {
  std::lock_guard lock(mutex_);
  entry_.reset();
}

Result<void> verify_opened_shard(const StorageRoot& root, Connection& connection, ShardId shard,
                                 ShardCheckMemo& memo) {
  VK_TRY(require_in_range(root, shard));
  const std::uint64_t generation = schema_generation(root);
  // The trusted fingerprint is reloaded on every call, so publishing a new one makes the memo's
  // entry stop matching.
  const ApplicationSchemaFingerprint trusted = VK_TRY(load_trusted_fingerprint(*root.coordination));
  std::optional<ShardHeaderMark> remembered;
  {
    std::lock_guard lock(memo.mutex_);
    if (memo.entry_ && memo.entry_->generation == generation && memo.entry_->trusted == trusted) {
      remembered = memo.entry_->mark;
    }
  }
  // A false result means the header mark changed, and control falls through to the full check. An
  // error is returned directly. Native ranges always run again because the mark does not cover
  // allocator state.
  if (remembered && VK_TRY(verify_ready_shard_at_mark(connection, shard, generation, root.layout, *remembered))) {
    return check_native_ranges(root, connection, shard);
  }

  // This is counted before the check runs, so failed full checks are counted too.
  memo.full_checks_.fetch_add(1, std::memory_order_relaxed);
  const ShardHeaderMark mark = VK_TRY(
      verify_ready_shard_marked(connection, shard_path(root.data_directory, shard), shard, generation, root.layout));
  // The schema cookie only grows, so the fingerprint read after the mark is of the schema the mark
  // names whenever a later mark equals it.
  VK_TRY(check_fingerprint(root, connection, trusted));
  VK_TRY(check_native_ranges(root, connection, shard));
  // The entry is replaced only after every check has passed. A failed full check leaves the
  // earlier entry in place, and its mark will not match the changed file.
  std::lock_guard lock(memo.mutex_);
  memo.entry_ = ShardCheckMemo::Entry{mark, generation, trusted};
  return {};
}

Result<ApplicationSchemaFingerprint> validate_shard_set(const StorageRoot& root, const IntegrityMetadata& integrity,
                                                        KeptShards* kept) {
  // This is refused before n is read or any shard is opened.
  if (integrity.database_state == DatabaseState::Migrating) {
    return fail(ErrorKind::DataCorruption, "database remained in migrating state after startup recovery");
  }
  const std::uint16_t n = shard_count(root);
  if (n == 0) return fail(ErrorKind::Internal, "schema verification requires at least one configured shard");
  const std::uint64_t generation = schema_generation(root);

  // Every fingerprint first, so that a mismatch on the last shard is found before any catalog
  // rule runs; the connections stay open for the second pass.
  std::vector<Connection> connections;
  connections.reserve(n);
  ApplicationSchemaFingerprint first{};
  for (ShardId shard = 0; shard < n; ++shard) {
    std::optional<VerifiedShard> earlier;
    // The kept connection is moved out and its slot is left empty, so it cannot be used twice.
    // Shards beyond kept's size, or a null kept, get no earlier connection.
    if (kept != nullptr && shard < kept->shards.size()) earlier = std::exchange(kept->shards[shard], std::nullopt);
    Connection connection = VK_TRY(reverify_shard(std::move(earlier), shard_path(root.data_directory, shard), shard,
                                                  generation, root.layout))
                                .connection;
    const ApplicationSchemaFingerprint fingerprint = VK_TRY(compute_application_schema_fingerprint(connection, generation));
    // Each shard is compared with the digest before it is compared with shard 0. A shard that
    // differs from both is therefore reported against the digest.
    if (integrity.committed_schema_digest && fingerprint != *integrity.committed_schema_digest) {
      return fail(ErrorKind::DataCorruption, "a shard application schema does not match the trusted checksum");
    }
    if (shard == 0) {
      // Shard 0's fingerprint becomes the reference for every later shard and the value returned.
      first = fingerprint;
    } else if (fingerprint != first) {
      return fail(ErrorKind::DataCorruption, "shard application schemas do not have one consistent fingerprint");
    }
    connections.push_back(std::move(connection));
  }

  const ActiveGeneratedIdTables active = active_generated_id_tables(*root.catalog);
  // The second pass runs on the connections opened in the first; every shard already shares one
  // fingerprint here.
  for (std::size_t position = 0; position < connections.size(); ++position) {
    Connection& connection = connections[position];
    VK_TRY(validate_authoritative_catalog(connection, root.catalog->catalog, active));
    // At most 64 shards, so the position always fits.
    assert(position <= UINT16_MAX && "the validated shard set fits u16");
    VK_TRY(check_native_ranges(root, connection, static_cast<ShardId>(position)));
  }
  return first;
}

}  // namespace velkoro::storage
