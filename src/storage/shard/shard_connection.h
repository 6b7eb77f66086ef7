// How every SQLite connection to a shard file is opened and set up: the directory part of the
// path made canonical, the final component never followed, fixed open flags, and the pragmas a
// shard connection needs (cell-size checks read back, durability before any transaction).
#pragma once

#include <filesystem>

#include "common/error.h"
#include "platform/sqlite/sqlite.h"

namespace velkoro::storage {

// Every new shard connection waits this long on another connection's lock before failing Busy.
inline constexpr int kShardBusyTimeoutMs = 5000;

// Opens an existing shard file read-write (never creating it) with cell-size checks on. An open
// failure is "failed to open shard {path}" with the mapped SQLite error's kind and as source.
// `wal` as platform::Connection::open takes it.
Result<platform::Connection> open_shard_connection(const std::filesystem::path& path,
                                                   platform::WalOpening wal = platform::WalOpening::Default);

// As open_shard_connection, creating the file when it is absent; its open failure reads
// "failed to create shard {path}".
Result<platform::Connection> create_shard_connection(const std::filesystem::path& path);

// Sets the connection's busy timeout to kShardBusyTimeoutMs.
Result<void> set_shard_busy_timeout(platform::Connection& connection);

// Switches SQLite's cell-size check on and confirms it reads back 1 (FailedPrecondition
// otherwise). Idempotent.
Result<void> enable_shard_cell_size_checks(platform::Connection& connection);

// Fails with ReadOnly "required shard opened read-only" when SQLite could open the main database
// only for reading (as it silently does for a file without write permission).
Result<void> require_writable_shard(platform::Connection& connection);

// synchronous = FULL, then foreign_keys = ON; neither is read back. Must run outside a
// transaction (SQLite ignores foreign_keys inside one).
Result<void> apply_shard_durability_pragmas(platform::Connection& connection);

}  // namespace velkoro::storage
