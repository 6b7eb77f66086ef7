#include "core/roads.h"

#include "core/scatter_safety.h"
#include "sql/translator.h"

namespace velkoro::core {

namespace {

// Plans against the catalog's default database with no explicit routing key: on both roads the
// statement's own shard-key values choose the shards.
Result<BoundStatementPlan> plan_default(const CatalogSnapshot& snapshot, const sql::TranslatedSql& translated,
                                        std::span<const SqlValue> params) {
  auto database = default_database(snapshot.catalog);
  if (!database) return std::unexpected(std::move(database.error()));
  BoundStatementInput input{
      .catalog = snapshot.catalog,
      .translated = translated,
      .params = params,
      .database_id = (*database)->database_id,
      .statement_index = 0,
      .explicit_routing_key = std::nullopt,
      .allocation_owners = snapshot.allocation_owners ? &*snapshot.allocation_owners : nullptr,
  };
  return plan_bound_statement(input, snapshot.routing);
}

}  // namespace

Result<std::optional<CatalogRoutedStatement>> plan_catalog_routed_raw_sql(const CatalogSnapshot& snapshot,
                                                                          std::string_view sql,
                                                                          std::span<const SqlValue> params,
                                                                          RawOperation operation) {
  if (snapshot.catalog.tables.empty()) return std::optional<CatalogRoutedStatement>();
  auto translated = sql::translate_sql_text(sql, sql::kRawSqlStatementCountMessage);
  if (!translated) return std::unexpected(std::move(translated.error()));
  auto plan = plan_default(snapshot, *translated, params);
  if (!plan) return std::unexpected(std::move(plan.error()));
  auto route = check_raw_routing(*plan, snapshot.catalog, operation);
  if (!route) return std::unexpected(std::move(route.error()));
  return std::optional<CatalogRoutedStatement>(CatalogRoutedStatement{std::move(translated->shard_sql), *route});
}

Result<PreparedLogicalQuery> prepare_logical_query(const CatalogSnapshot& snapshot, std::string_view sql,
                                                   std::span<const SqlValue> params) {
  auto translated = sql::translate_sql_text(sql, sql::kLogicalSqlStatementCountMessage);
  if (!translated) return std::unexpected(std::move(translated.error()));
  auto plan = plan_default(snapshot, *translated, params);
  if (!plan) return std::unexpected(std::move(plan.error()));
  if (plan->behavior.behavior != Behavior::Read)
    return fail(ErrorKind::InvalidQuery, "logical query statements must be read-only");
  auto shards = require_plain_statement(*plan, snapshot.catalog, snapshot.routing.shard_count);
  if (!shards) return std::unexpected(std::move(shards.error()));
  if (shards->size() >= 2) {
    if (auto safe = check_unchanged_scatter(translated->normalized.parsed.statements); !safe)
      return std::unexpected(std::move(safe.error()));
  }
  return PreparedLogicalQuery{std::move(*shards), std::move(translated->shard_sql)};
}

Result<ShardId> route_session_key(const CatalogSnapshot& snapshot, std::string_view key) {
  return route_key(snapshot.routing, key);
}

}  // namespace velkoro::core
