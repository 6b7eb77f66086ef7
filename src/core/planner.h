// Bound statement planning: one statement of a translated request and its bound parameters
// become a plan that names the statement's class, the shard-key values it provably touches, the
// physical shard of each, how an omitted generated key is produced and, when there is one, the
// single physical shard the statement can run on. Every write rule of sharded tables is applied
// here: an UPDATE never changes the shard key, a write reaches exactly one physical shard, an
// INSERT proves the key of every row or has it generated, explicit IDs respect the table's
// generated-ID policy. Pure; touches no storage.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/types.h"
#include "core/catalog.h"
#include "core/generated_id.h"
#include "core/routing.h"
#include "core/statement_class.h"
#include "sql/inference.h"
#include "sql/translator.h"

namespace velkoro::core {

// One encoded key and the physical shard it routes to.
struct RoutingTarget {
  RoutingKey key;
  ShardId shard = 0;
  bool operator==(const RoutingTarget&) const = default;
};

// How an INSERT's omitted generated key is produced.
struct GeneratedKeyRoute {
  GeneratedIdPolicy policy = GeneratedIdPolicy::None;  // NativeRangeV1 or HiloV1
  std::string generated_column;
  std::uint64_t table_id = 0;
  bool operator==(const GeneratedKeyRoute&) const = default;
};

// A summary of a target list.
enum class TargetSpread : std::uint8_t { NoTarget = 0, OneShard = 1, SeveralShards = 2 };

// What the caller supplies. All references must outlive the call only.
struct BoundStatementInput {
  const LogicalCatalog& catalog;
  const sql::TranslatedSql& translated;
  std::span<const SqlValue> params;
  std::uint64_t database_id = kDefaultDatabaseId;
  std::uint64_t statement_index = 0;
  // The session's routing key bytes on the raw road; none on the logical road.
  std::optional<std::span<const std::uint8_t>> explicit_routing_key;
  const AllocationOwnerMap* allocation_owners = nullptr;
};

struct BoundStatementPlan {
  sql::ShardKeyInference inference;
  std::optional<GeneratedKeyRoute> generated_route;
  // One target per inferred key value, in value order; equal values give equal targets.
  std::vector<RoutingTarget> targets;
  std::uint64_t database_id = 0;
  // Read once before inference, so a consumer can tell a plan made against an older catalog.
  std::uint64_t schema_generation = 0;
  RoutingConfig routing_config;
  std::uint64_t statement_index = 0;
  std::optional<RoutingTarget> explicit_route;
  // The one physical shard the statement can run on, when there is one.
  std::optional<ShardId> single_shard;
  StatementBehavior behavior;
};

// Plans statement `input.statement_index` against `routing`. The steps run in a fixed order and
// the first failure is returned unchanged, so which error wins is stable.
Result<BoundStatementPlan> plan_bound_statement(const BoundStatementInput& input, const RoutingCatalog& routing);

// The spread of a target list.
TargetSpread target_spread(std::span<const RoutingTarget> targets) noexcept;

}  // namespace velkoro::core
