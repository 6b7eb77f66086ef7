#include "storage/shard/shard_anchor.h"

#include <fcntl.h>

#include <filesystem>
#include <utility>

#include "platform/os/os.h"
#include "storage/shard/shard_directory.h"
#include "storage/shard/shard_identity.h"
#include "storage/shard/shard_set.h"

namespace velkoro::storage {

namespace {

// The file opened as every shard connection is, then one read of its header (from then on the
// connection holds the file's shared lock and has the log open), then the directory synced. The
// read does not wait for a lock: a file that is busy right now gets its anchor at a later open,
// and the request that asked is not held up beyond its own control.
//
// Only a file in WAL mode is anchored. The file may have left WAL mode from outside while no
// connection of the pool was open; the read then leaves no lock behind, so nothing keeps the log
// in place or its directory entry durable, and pooled connections must open the log as SQLite
// does (a log created later is then synced as a directory entry). The mode is the one the read
// found (the query reports it and changes nothing); the identity checks of the pooled connection
// report the file's journal mode themselves.
std::optional<platform::Connection> open_anchor(const StorageRoot& root, ShardId shard) noexcept {
  try {
    Result<platform::Connection> opened = open_shard_by_number(root, shard);
    if (!opened) return std::nullopt;
    if (!opened->exec("PRAGMA schema_version")) return std::nullopt;
    const std::filesystem::path path = shard_path(root.data_directory, shard);
    if (!require_shard_wal(*opened, path)) return std::nullopt;
    auto directory = platform::open_nofollow(path.parent_path(), O_RDONLY | O_DIRECTORY);
    if (!directory || !platform::sync_file(*directory)) return std::nullopt;
    return std::move(*opened);
  } catch (...) {
    return std::nullopt;  // out of memory: no anchor, which costs speed only
  }
}

}  // namespace

bool ShardAnchor::hold(const StorageRoot& root, ShardId shard) noexcept {
  if (held()) return true;
  std::lock_guard lock(mutex_);
  if (!connection_) connection_ = open_anchor(root, shard);
  held_.store(connection_.has_value(), std::memory_order_release);
  return connection_.has_value();
}

void ShardAnchor::release() noexcept {
  std::optional<platform::Connection> closing;
  {
    std::lock_guard lock(mutex_);
    closing = std::move(connection_);
    connection_.reset();
    held_.store(false, std::memory_order_release);
  }
  closing.reset();
}

}  // namespace velkoro::storage
