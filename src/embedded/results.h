// The result records of the engine's operations, as the binding turns them into Python objects.
// Every record owns its data: nothing in it refers back to a connection, a session or the engine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/types.h"

namespace velkoro::embedded {

// The key a write generated: the generated column and its value.
struct GeneratedKey {
  std::string column;
  SqlValue value;
  bool operator==(const GeneratedKey&) const = default;
};

// The result of one executed statement.
struct ExecuteResult {
  ShardId shard = 0;                          // the physical shard that ran the statement
  std::uint64_t rows_affected = 0;            // rows the statement changed, as SQLite counts them
  std::optional<GeneratedKey> generated_key;  // always absent: key-generating plans are refused
  bool operator==(const ExecuteResult&) const = default;
};

// The result of a read on one shard.
struct ShardQueryResult {
  ShardId shard = 0;
  ResultSet result;
  bool operator==(const ShardQueryResult&) const = default;
};

// The result of every read as Python sees it: the shards the read ran on (ascending) and its rows.
struct QueryResult {
  std::vector<ShardId> shards;
  ResultSet result;
  bool operator==(const QueryResult&) const = default;
};

// What one shard answered to a passive WAL checkpoint.
struct ShardCheckpoint {
  ShardId shard = 0;
  bool busy = false;                    // the pragma's first column was not 0
  bool counts_available = false;        // false only for a busy shard that returned no counts
  std::uint64_t wal_frames = 0;         // 0 when counts are not available
  std::uint64_t checkpointed_frames = 0;  // 0 when counts are not available
  bool operator==(const ShardCheckpoint&) const = default;
};

// One entry per physical shard, in ascending shard order.
struct CheckpointReport {
  std::vector<ShardCheckpoint> shards;
  bool operator==(const CheckpointReport&) const = default;
};

}  // namespace velkoro::embedded
