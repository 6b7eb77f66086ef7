// One connection per shard file that the shard's pool keeps open while it serves requests, so
// that closing a pooled connection is never the file's last close. SQLite ends the last
// connection to a WAL file by checkpointing the log into the file (with its syncs) and removing
// the -wal and -shm files, and the next connection then creates and recovers them again; with
// the file held open, a pooled connection opens and closes without touching the log, and SQLite's
// automatic checkpoints on commit keep the log bounded.
//
// The anchor reads only at its opening (the header, then the journal mode that read found) and
// never after it. In WAL mode a connection keeps its shared lock on the file from its first read
// until it closes: that lock is what makes every other close see that it is not the last, and
// what keeps anyone (in any process) from removing the log or leaving WAL mode, which both need
// the file's exclusive lock. A file found in another mode is not anchored, since its read keeps
// no lock. The anchor never holds a read snapshot, so it delays no checkpoint and no restart of
// the log. After the read the shard directory is synced once, so the log's directory entry is
// durable from then on and pooled connections may open the log without SQLite's directory sync
// (platform::WalOpening).
//
// Releasing the anchor after the idle connections (closing the database, before a migration)
// makes its close the file's last again, which checkpoints the shard and removes the log as
// before.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>

#include "common/types.h"
#include "platform/sqlite/sqlite.h"
#include "storage/coordination/storage_root.h"

namespace velkoro::storage {

class ShardAnchor {
 public:
  ShardAnchor() = default;
  ShardAnchor(const ShardAnchor&) = delete;
  ShardAnchor& operator=(const ShardAnchor&) = delete;

  // Opens the anchor on shard `shard` of `root` when none is held; whether one is held now. Best
  // effort: a file that cannot be opened or read, a file its read did not find in WAL mode (such
  // a read keeps no lock), or a directory that cannot be synced, leaves no anchor (the connection
  // that needs the file reports its own failure), and a later call tries again.
  bool hold(const StorageRoot& root, ShardId shard) noexcept;

  // Closes the anchor, if one is held, outside the lock.
  void release() noexcept;

  bool held() const noexcept { return held_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::optional<platform::Connection> connection_;
  std::atomic<bool> held_{false};
};

}  // namespace velkoro::storage
