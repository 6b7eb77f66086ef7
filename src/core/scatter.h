// The merge of a scatter read: the per-shard results of one logical query become the one result
// the caller sees, rows in ascending shard order under one set of columns, measured once more
// against the read's row and byte limits.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/types.h"

namespace velkoro::core {

// Merges the results of the shard parts of one scatter read, given in any order. Consumes
// `results`. Fails with Internal when two results name one shard or when a shard's columns
// differ from those of the lowest-numbered shard, and with LimitExceeded when the merged result
// passes `max_rows` rows or `max_bytes` logical bytes (measured as the shard parts measure it,
// so results that passed the shared accumulator pass here too). No results give a result with
// no columns and no rows.
Result<ResultSet> merge_scatter_results(std::vector<std::pair<ShardId, ResultSet>> results,
                                        std::uint64_t max_rows, std::uint64_t max_bytes);

}  // namespace velkoro::core
