// Shard-set validation: before the system trusts a physical shard it checks that the shard is
// the file it expects (identity), that its application schema is the one the manifest trusts
// (fingerprint), that it keeps within the catalog, and that its native-range allocators agree
// with the allocation owners. Every operation runs on the caller's blocking thread, opens its own
// connections and writes nothing to a shard.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "common/error.h"
#include "common/types.h"
#include "platform/sqlite/sqlite.h"
#include "storage/coordination/storage_root.h"
#include "storage/manifest/manifest_digest.h"
#include "storage/shard/fingerprint.h"
#include "storage/shard/shard_identity.h"

namespace velkoro::storage {

// Opens shard `shard` for the system's own work: ready-shard identity checks (busy timeout 5 s),
// fingerprint equal to the trusted one, native-range allocators sound; the connection carries
// authorize_verified_access. A shard number at or above the shard count is Internal before any
// file is touched. When the failure is DataCorruption the storage degradation is recorded before
// the error is returned.
Result<platform::Connection> verify_shard_fingerprint(const StorageRoot& root, ShardId shard);

// The first half of verify_shard_fingerprint for callers that check under a request control of
// their own: the file check and the set-up open, nothing else (no identity, fingerprint or
// allocator check, no authorizer).
Result<platform::Connection> open_shard_by_number(const StorageRoot& root, ShardId shard,
                                                  platform::WalOpening wal = platform::WalOpening::Default);

// The second half: ready-shard identity, trusted fingerprint and native-range allocators on a
// connection from open_shard_by_number. Installs no authorizer and records no degradation.
Result<void> verify_opened_shard(const StorageRoot& root, platform::Connection& connection, ShardId shard);

// What the last full check of one shard file by verify_opened_shard found, so that later
// connections to the file need not repeat the checks that read only its header and schema: the
// header mark of the state whose identity passed, with the schema generation and the trusted
// fingerprint it passed against. A shard's pool keeps one for its file.
class ShardCheckMemo {
 public:
  ShardCheckMemo() = default;
  ShardCheckMemo(const ShardCheckMemo&) = delete;
  ShardCheckMemo& operator=(const ShardCheckMemo&) = delete;

  // Forgets what was found (the next check is a full one).
  void forget() noexcept;
  // How many full checks ran with this memo.
  std::uint64_t full_checks() const noexcept { return full_checks_.load(std::memory_order_relaxed); }

 private:
  friend Result<void> verify_opened_shard(const StorageRoot&, platform::Connection&, ShardId, ShardCheckMemo&);
  struct Entry {
    ShardHeaderMark mark;
    std::uint64_t generation = 0;
    ApplicationSchemaFingerprint trusted{};
  };
  std::mutex mutex_;
  std::optional<Entry> entry_;
  std::atomic<std::uint64_t> full_checks_{0};
};

// verify_opened_shard with a memo of the shard's earlier full check. When the memo holds a check
// at the same schema generation and trusted fingerprint, and the file's header mark (schema
// cookie, identity header fields, journal mode) still equals the one that check passed at, only
// the checks the mark does not cover run again: range and writability, the metadata row, the
// durability pragmas and the native-range allocators. Otherwise the full check runs and, when it
// passes, is remembered.
Result<void> verify_opened_shard(const StorageRoot& root, platform::Connection& connection, ShardId shard,
                                 ShardCheckMemo& memo);

// The check of every shard at open: refuses a Migrating integrity state before opening anything;
// then fingerprints every shard in order, each against the committed digest when there is one
// ("a shard application schema does not match the trusted checksum") and against shard 0 ("shard
// application schemas do not have one consistent fingerprint"); only then the catalog rules and
// the native-range allocators of every shard. Returns the common fingerprint. Records no
// degradation itself (the open job does). The connections an earlier step of the open left in
// `kept` are taken where reverify_shard allows it.
Result<ApplicationSchemaFingerprint> validate_shard_set(const StorageRoot& root, const IntegrityMetadata& integrity,
                                                        KeptShards* kept = nullptr);

}  // namespace velkoro::storage
