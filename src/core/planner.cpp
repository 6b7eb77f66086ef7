#include "core/planner.h"

#include <algorithm>
#include <unordered_map>

#include "common/format.h"

namespace velkoro::core {

namespace {

using sql::InferenceKind;
using sql::ShardKeyValue;

EngineError planning_inconsistent() {
  return EngineError(ErrorKind::Internal, "shard-key inference is inconsistent during bound statement planning");
}

EngineError missing_owner_map() {
  return EngineError(ErrorKind::DataCorruption, "native_range_v1 table metadata is missing its allocation-owner map");
}

bool is_sharded_kind(InferenceKind kind) noexcept {
  return kind == InferenceKind::Unconstrained || kind == InferenceKind::EmptyKeySet ||
         kind == InferenceKind::SingleKey || kind == InferenceKind::MultipleKeys;
}

// The physical shard of one key value not seen before in this statement.
Result<ShardId> route_value(const ShardKeyValue& value, const RoutingKey& key, const CatalogTable* table,
                            const BoundStatementInput& input, const RoutingCatalog& routing) {
  if (table != nullptr && value.kind() == ShardKeyValue::Kind::Int64 &&
      (table->generated_policy.policy == GeneratedIdPolicy::NativeRangeV1 ||
       table->generated_policy.policy == GeneratedIdPolicy::HiloV1)) {
    auto decoded = VK_TRY(decode_generated_id(table->generated_policy.policy, value.as_int64()));
    if (const auto* native = std::get_if<NativeRangeId>(&decoded)) {
      // An explicit native-range ID lives on its allocation owner's shard, Active or Retired.
      if (input.allocation_owners == nullptr) return std::unexpected(missing_owner_map());
      std::optional<ShardId> owner = owner_for_slot(input.allocation_owners->owners, native->owner_slot);
      if (!owner) return std::unexpected(native_range_owner_unassigned(native->owner_slot));
      return *owner;
    }
  }
  return route_key(routing, key);
}

// One target per inferred value; each distinct value is encoded and routed once.
Result<std::vector<RoutingTarget>> route_targets(const std::vector<ShardKeyValue>& values, const CatalogTable* table,
                                                 const BoundStatementInput& input, const RoutingCatalog& routing) {
  std::vector<RoutingTarget> targets;
  targets.reserve(values.size());
  constexpr std::size_t kLinearMemo = 16;
  // Short lists are searched directly; longer ones get the seeded hash memo.
  using Memo = std::unordered_map<const ShardKeyValue*, std::size_t, sql::PointedKeyValueHash, sql::PointedKeyValueEqual>;
  std::optional<Memo> memo;
  if (values.size() > kLinearMemo) memo.emplace(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const ShardKeyValue& value = values[i];
    std::optional<std::size_t> seen;
    if (values.size() <= kLinearMemo) {
      for (std::size_t j = 0; j < i; ++j)
        if (values[j] == value) {
          seen = j;
          break;
        }
    } else if (auto it = memo->find(&value); it != memo->end()) {
      seen = it->second;
    }
    if (seen) {
      targets.push_back(targets[*seen]);
      continue;
    }
    RoutingKey key = encode_routing_key(value);
    auto shard = VK_TRY(route_value(value, key, table, input, routing));
    targets.push_back(RoutingTarget{std::move(key), shard});
    if (memo) memo->emplace(&value, i);
  }
  return targets;
}

// The shard-key column of the statement's table. A sharded inference needs a Sharded table of
// the planned database whose key type is the inferred one; no table or an unsharded one has none.
Result<const ShardKey*> inferred_table_shard_key(const sql::ShardKeyInference& inference, const CatalogTable* table) {
  if (!is_sharded_kind(inference.inference_kind)) return nullptr;
  if (table == nullptr || table->placement.shard_key() == nullptr ||
      sql::to_key_type_or_none(table->placement.shard_key()->type) != inference.key_type)
    return std::unexpected(planning_inconsistent());
  return table->placement.shard_key();
}

// The generated route of an INSERT into a table with a generated-ID policy that leaves the
// generated column out of its one row; none for every other statement.
Result<std::optional<GeneratedKeyRoute>> route_generated_key_insert(ShardKeyAssignment assignment,
                                                                    const CatalogTable* table, InferenceKind kind,
                                                                    const sql::NormalizedSql& normalized,
                                                                    std::uint64_t statement_index) {
  if (assignment != ShardKeyAssignment::Insert || table == nullptr || table->generated_policy.is_none())
    return std::nullopt;
  auto shape =
      VK_TRY(generated_key_routing_policy(normalized, statement_index, table->generated_policy.generated_column));
  switch (shape) {
    case GeneratedKeyShape::ExplicitColumn:
      return std::nullopt;
    case GeneratedKeyShape::OmittedSingleRow:
      if (kind != InferenceKind::Unconstrained) return std::unexpected(planning_inconsistent());
      return GeneratedKeyRoute{table->generated_policy.policy, table->generated_policy.generated_column,
                               table->table_id};
    case GeneratedKeyShape::OmittedMultiRow:
      return fail(ErrorKind::Unsupported, "multi-row INSERT with an omitted generated key is not supported");
    case GeneratedKeyShape::NotInsert:
      break;
  }
  return std::unexpected(planning_inconsistent());
}

// The route of the explicit key `bytes`: the shard of the first target with the same key bytes
// (so a native-range ID keeps its owner's shard), otherwise the key routed by hash.
Result<RoutingTarget> resolve_explicit_routing_key(std::span<const std::uint8_t> bytes,
                                                   std::span<const RoutingTarget> targets,
                                                   const RoutingCatalog& routing) {
  for (const RoutingTarget& target : targets)
    if (std::equal(target.key.bytes.begin(), target.key.bytes.end(), bytes.begin(), bytes.end()))
      return RoutingTarget{RoutingKey{Bytes(bytes.begin(), bytes.end())}, target.shard};
  auto routed = VK_TRY(route_key(routing, bytes));
  return RoutingTarget{RoutingKey{Bytes(bytes.begin(), bytes.end())}, routed};
}

// Explicit native-range IDs of an INSERT: the owner map must exist, the local sequence must not
// be the reserved zero, and the ID's owner must not be Retired.
Result<void> check_native_range_owner(std::span<const ShardKeyValue> values, const AllocationOwnerMap* owners) {
  if (owners == nullptr) return std::unexpected(missing_owner_map());
  for (const ShardKeyValue& value : values) {
    if (value.kind() != ShardKeyValue::Kind::Int64) continue;
    auto decoded = VK_TRY(decode_generated_id(GeneratedIdPolicy::NativeRangeV1, value.as_int64()));
    const auto* native = std::get_if<NativeRangeId>(&decoded);
    if (native == nullptr) continue;
    const std::uint16_t slot = native->owner_slot;
    for (const AllocationOwner& owner : owners->owners) {
      if (owner.owner_slot != slot) continue;
      if (owner.owner_state == OwnerState::Retired)
        return fail(ErrorKind::FailedPrecondition,
                    strformat("native_range_v1 owner {} is retired and cannot accept new IDs", slot));
      break;
    }
  }
  return {};
}

// With an explicit route, every inferred target must lie on its shard.
Result<void> check_explicit_routing_key(const std::optional<RoutingTarget>& explicit_route,
                                        std::span<const RoutingTarget> targets) {
  if (!explicit_route) return {};
  for (const RoutingTarget& target : targets)
    if (target.shard != explicit_route->shard)
      return fail(ErrorKind::InvalidArgument, "explicit routing key conflicts with inferred statement routing");
  return {};
}

Result<void> validate_write_routing(ShardKeyAssignment assignment, TargetSpread spread,
                                    const std::optional<RoutingTarget>& explicit_route,
                                    const std::optional<GeneratedKeyRoute>& generated_route) {
  switch (assignment) {
    case ShardKeyAssignment::Other:
      return {};
    case ShardKeyAssignment::Insert:
      if (spread == TargetSpread::OneShard || (spread == TargetSpread::NoTarget && generated_route)) return {};
      return fail(ErrorKind::InvalidQuery, "sharded INSERT requires a proven routing key for every row");
    case ShardKeyAssignment::UpdateKeepsKey:
    case ShardKeyAssignment::Delete:
      if (spread == TargetSpread::NoTarget) {
        if (explicit_route) return {};
        return fail(ErrorKind::InvalidArgument, "sharded write requires an inferred or explicit routing key");
      }
      if (spread == TargetSpread::SeveralShards)
        return fail(ErrorKind::InvalidQuery, "sharded write targets more than one physical shard");
      return {};
    case ShardKeyAssignment::UpdateAssignsKey:
      break;
  }
  return fail(ErrorKind::Internal, "routing policy accepted an invalid shard-key update");
}

}  // namespace

TargetSpread target_spread(std::span<const RoutingTarget> targets) noexcept {
  if (targets.empty()) return TargetSpread::NoTarget;
  for (const RoutingTarget& target : targets)
    if (target.shard != targets.front().shard) return TargetSpread::SeveralShards;
  return TargetSpread::OneShard;
}

Result<BoundStatementPlan> plan_bound_statement(const BoundStatementInput& input, const RoutingCatalog& routing) {
  const sql::NormalizedSql& normalized = input.translated.normalized;

  // The classes of the whole request, then this statement's class.
  auto classes = VK_TRY(classify_batch(normalized.parsed.statements));
  if (input.statement_index >= classes.size())
    return fail(ErrorKind::InvalidArgument, "SQL statement index is outside the normalized batch");
  BoundStatementPlan plan;
  plan.behavior = classes[input.statement_index];
  plan.database_id = input.database_id;
  plan.statement_index = input.statement_index;
  plan.routing_config = routing.routing_config;

  // The generation is read once, before inference.
  plan.schema_generation = current_schema_generation(input.catalog);

  // Shard-key inference, and a check that its kind and its values agree.
  auto inference = VK_TRY(
      sql::infer_shard_key(input.catalog, input.database_id, input.translated, input.statement_index, input.params));
  plan.inference = std::move(inference);
  const InferenceKind kind = plan.inference.inference_kind;
  const bool has_values = kind == InferenceKind::SingleKey || kind == InferenceKind::MultipleKeys;
  if (has_values == plan.inference.key_values.empty()) return std::unexpected(planning_inconsistent());

  // The statement's table: the first with the inferred id, and only in this database.
  const CatalogTable* table = nullptr;
  if (plan.inference.table_id) {
    for (const CatalogTable& candidate : input.catalog.tables) {
      if (candidate.table_id != *plan.inference.table_id) continue;
      if (candidate.database_id == input.database_id) table = &candidate;
      break;
    }
  }

  // The key column of a sharded table.
  auto key_column = VK_TRY(inferred_table_shard_key(plan.inference, table));
  const ShardKey* key = key_column;

  // How the statement assigns the key column (INSERT value, UPDATE assignment or neither).
  ShardKeyAssignment assignment = ShardKeyAssignment::Other;
  if (key != nullptr) {
    auto found = VK_TRY(shard_key_assignment(normalized, input.statement_index, key->column));
    assignment = found;
  }

  // How an omitted generated key is produced.
  auto generated = VK_TRY(route_generated_key_insert(assignment, table, kind, normalized, input.statement_index));
  plan.generated_route = std::move(generated);

  // Explicit hi/lo IDs belong to the allocator.
  if (assignment == ShardKeyAssignment::Insert && table != nullptr &&
      table->generated_policy.policy == GeneratedIdPolicy::HiloV1) {
    for (const ShardKeyValue& value : plan.inference.key_values)
      if (value.kind() == ShardKeyValue::Kind::Int64 && value.as_int64() >= kHiloBase)
        return fail(ErrorKind::FailedPrecondition,
                    "hilo_v1 generated-ID values are allocator-owned and cannot be supplied by an explicit INSERT");
  }

  // The shards the key values route to.
  auto targets = VK_TRY(route_targets(plan.inference.key_values, table, input, routing));
  plan.targets = std::move(targets);

  // The explicit routing key's route; a generated route ignores the key.
  if (!plan.generated_route && input.explicit_routing_key) {
    auto explicit_route = VK_TRY(resolve_explicit_routing_key(*input.explicit_routing_key, plan.targets, routing));
    plan.explicit_route = std::move(explicit_route);
  }

  // Explicit native-range IDs of an INSERT need an owner that still allocates.
  if (assignment == ShardKeyAssignment::Insert && table != nullptr &&
      table->generated_policy.policy == GeneratedIdPolicy::NativeRangeV1) {
    if (auto owned = check_native_range_owner(plan.inference.key_values, input.allocation_owners); !owned)
      return std::unexpected(std::move(owned.error()));
  }

  // How many shards the statement reaches, and the rules a write must meet for that spread.
  const TargetSpread spread = target_spread(plan.targets);
  if (assignment == ShardKeyAssignment::UpdateAssignsKey)
    return fail(ErrorKind::InvalidQuery, "sharded UPDATE cannot assign the shard-key column");
  if (auto agreed = check_explicit_routing_key(plan.explicit_route, plan.targets); !agreed)
    return std::unexpected(std::move(agreed.error()));
  if (auto valid = validate_write_routing(assignment, spread, plan.explicit_route, plan.generated_route); !valid)
    return std::unexpected(std::move(valid.error()));

  // The one shard of a sharded statement that reaches exactly one.
  if (key != nullptr) {
    if (spread == TargetSpread::OneShard)
      plan.single_shard = plan.targets.front().shard;
    else if (spread == TargetSpread::NoTarget && plan.explicit_route)
      plan.single_shard = plan.explicit_route->shard;
  }
  return plan;
}

}  // namespace velkoro::core
