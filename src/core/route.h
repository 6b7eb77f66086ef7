// Raw and logical route decisions: where a planned statement actually runs. The raw road
// (execute and query with a catalog) needs exactly one physical shard or a generated write; the
// logical road reads an ascending list of shards, which may be all of them.
#pragma once

#include <cstdint>
#include <vector>

#include "common/error.h"
#include "common/types.h"
#include "core/catalog.h"
#include "core/planner.h"

namespace velkoro::core {

// What the raw road was asked for: execute expects a write, query a read.
enum class RawOperation : std::uint8_t { Write = 0, Read = 1 };

// The raw road's decision: one physical shard, or an INSERT whose generated key the system must
// produce (`table_id` of the plan's generated route).
struct RawRoute {
  enum class Kind : std::uint8_t { Shard = 0, GeneratedWrite = 1 };
  Kind kind = Kind::Shard;
  ShardId shard = 0;          // Shard
  std::uint64_t table_id = 0;  // GeneratedWrite

  static RawRoute to_shard(ShardId shard) { return RawRoute{Kind::Shard, shard, 0}; }
  static RawRoute generated_write(std::uint64_t table_id) { return RawRoute{Kind::GeneratedWrite, 0, table_id}; }
  bool operator==(const RawRoute&) const = default;
};

// Unsupported "schema and session statements require a dedicated engine operation": the refusal
// of a schema statement or of a transaction statement (BEGIN, COMMIT, ROLLBACK, SAVEPOINT,
// RELEASE) sent as client SQL, on every road.
EngineError dedicated_operation_error();

// The raw road's route for `plan`. Refuses a class other than the operation's, schema and
// session statements, catalog-placed tables, raw writes to global tables and any sharded
// statement without one executable shard.
Result<RawRoute> check_raw_routing(const BoundStatementPlan& plan, const LogicalCatalog& catalog,
                                   RawOperation operation);

// The logical road's shards for `plan`, ascending and without duplicates, each below
// `shard_count`. Two or more shards must then pass the scatter-safety check.
Result<std::vector<ShardId>> require_plain_statement(const BoundStatementPlan& plan, const LogicalCatalog& catalog,
                                                     std::uint16_t shard_count);

}  // namespace velkoro::core
