/*
 * Decides where a bound statement plan runs, for the raw road (check_raw_routing) and the logical
 * road (require_plain_statement). Both look first at the plan's behavior class. They then resolve
 * the inferred table id against the catalog's placement and finally turn the inference kind into a
 * route or a shard list. A plan that contradicts the catalog gives an Internal error instead of a
 * route. The two refusal helpers keep the catalog-placed and dedicated-operation messages
 * identical on every road.
 */
#include "core/route.h"

#include <algorithm>

namespace velkoro::core {

namespace {

using sql::InferenceKind;

// Linear scan over the catalog's tables; returns null when no table has the id, and callers turn
// that into an Internal error.
const CatalogTable* first_table_with_id(const LogicalCatalog& catalog, std::uint64_t table_id) noexcept {
  for (const CatalogTable& table : catalog.tables)
    if (table.table_id == table_id) return &table;
  return nullptr;
}

EngineError catalog_placed() {
  return EngineError(ErrorKind::PermissionDenied, "catalog-placed tables cannot execute as client SQL");
}

}  // namespace

EngineError dedicated_operation_error() {
  return EngineError(ErrorKind::Unsupported, "schema and session statements require a dedicated engine operation");
}

Result<RawRoute> check_raw_routing(const BoundStatementPlan& plan, const LogicalCatalog& catalog,
                                   RawOperation operation) {
  const Behavior behavior = plan.behavior.behavior;
  const Behavior expected = operation == RawOperation::Write ? Behavior::Write : Behavior::Read;
  // A read sent as a write, or a write sent as a read, is InvalidQuery. Any other class, such as
  // schema or session (for example BEGIN sent as a read), gets the dedicated-operation refusal.
  if (behavior != expected) {
    if (behavior == Behavior::Read || behavior == Behavior::Write)
      return fail(ErrorKind::InvalidQuery, "raw statement behavior does not match the requested operation");
    return std::unexpected(dedicated_operation_error());
  }
  const InferenceKind kind = plan.inference.inference_kind;
  // Without a table id, only a table-less read such as SELECT 1 is accepted, and it runs on shard
  // 0. A write, or any other inference kind, means planning lost the table.
  if (!plan.inference.table_id) {
    if (behavior == Behavior::Read && kind == InferenceKind::NoTable) return RawRoute::to_shard(0);
    return fail(ErrorKind::Internal, "catalog-routed raw planning lost its target table");
  }
  const CatalogTable* table = first_table_with_id(catalog, *plan.inference.table_id);
  if (table == nullptr) return fail(ErrorKind::Internal, "catalog-routed raw planning resolved an unknown table identity");
  // Catalog-placed tables are refused on both operations; global tables are read from shard 0 and
  // never written here.
  switch (table->placement.kind()) {
    case Placement::Catalog:
      return std::unexpected(catalog_placed());
    case Placement::Global:
      if (behavior == Behavior::Read) return RawRoute::to_shard(0);
      return fail(ErrorKind::Unsupported, "raw writes to global tables require an explicit replication operation");
    case Placement::Sharded:
      break;
  }
  // Only sharded tables reach this switch, so the inference kind must describe a key constraint.
  switch (kind) {
    case InferenceKind::Unconstrained:
      // An INSERT whose key the system generates is the only unconstrained statement the raw road
      // accepts.
      if (plan.generated_route) return RawRoute::generated_write(plan.generated_route->table_id);
      [[fallthrough]];
    case InferenceKind::EmptyKeySet:
      // Without a finite key constraint a statement may touch rows on every shard; running it on
      // the session key's shard alone would silently miss the others.
      return fail(ErrorKind::Unsupported, "raw sharded statement requires a finite single-shard key constraint");
    case InferenceKind::SingleKey:
    case InferenceKind::MultipleKeys:
      // single_shard is set only when every inferred key maps to one shard, so keys spread over
      // several shards are refused even for reads.
      if (plan.single_shard) return RawRoute::to_shard(*plan.single_shard);
      return fail(ErrorKind::Unsupported, "raw sharded statement does not have one executable physical shard");
    // These kinds claim no sharded table, which contradicts the placement checked above and falls
    // through to the Internal error below.
    case InferenceKind::NoTable:
    case InferenceKind::UnshardedTable:
      break;
  }
  return fail(ErrorKind::Internal, "catalog-routed raw inference disagrees with sharded table placement");
}

Result<std::vector<ShardId>> require_plain_statement(const BoundStatementPlan& plan, const LogicalCatalog& catalog,
                                                     std::uint16_t shard_count) {
  const Behavior behavior = plan.behavior.behavior;
  // Schema and session statements are refused before any table lookup, even when the plan has no
  // table id.
  if (behavior == Behavior::Schema || behavior == Behavior::Session)
    return std::unexpected(dedicated_operation_error());
  const InferenceKind kind = plan.inference.inference_kind;
  // Unsharded inference must point at a known table that is neither catalog-placed nor sharded; a
  // global table passes through.
  if (kind == InferenceKind::UnshardedTable) {
    const CatalogTable* table =
        plan.inference.table_id ? first_table_with_id(catalog, *plan.inference.table_id) : nullptr;
    if (table == nullptr) return fail(ErrorKind::Internal, "non-sharded prepared planning lost its catalog table");
    if (table->placement.kind() == Placement::Catalog) return std::unexpected(catalog_placed());
    if (table->placement.kind() == Placement::Sharded)
      return fail(ErrorKind::Internal, "non-sharded prepared planning resolved a sharded table");
  }
  // A write needs one shard whatever the inference kind, so a write to a global table, which has
  // no single shard, is refused.
  if (behavior == Behavior::Write) {
    if (!plan.single_shard)
      return fail(ErrorKind::Unsupported, "the bound statement does not have one executable physical shard");
    return std::vector<ShardId>{*plan.single_shard};
  }
  std::vector<ShardId> shards;
  switch (kind) {
    // An unconstrained read covers every shard from 0 to shard_count - 1.
    case InferenceKind::Unconstrained:
      shards.reserve(shard_count);
      for (std::uint16_t s = 0; s < shard_count; ++s) shards.push_back(static_cast<ShardId>(s));
      break;
    case InferenceKind::SingleKey:
    case InferenceKind::MultipleKeys:
      // Target shards are sorted and deduplicated, so keys on shards 3, 1 and 3 give the list {1,
      // 3}.
      shards.reserve(plan.targets.size());
      for (const RoutingTarget& target : plan.targets) shards.push_back(target.shard);
      std::sort(shards.begin(), shards.end());
      shards.erase(std::unique(shards.begin(), shards.end()), shards.end());
      break;
    case InferenceKind::NoTable:
    case InferenceKind::UnshardedTable:
    // A read with no table, a non-sharded table or a contradictory key set such as k = 1 AND k = 2
    // runs on shard 0 alone.
    case InferenceKind::EmptyKeySet:
      shards.push_back(0);
      break;
  }
  // Guards against targets computed for a different shard count: with shard_count 3, a target on
  // shard 3 is refused.
  for (ShardId shard : shards)
    if (shard >= shard_count) return fail(ErrorKind::Internal, "prepared read planning produced invalid physical targets");
  return shards;
}

}  // namespace velkoro::core
