/*
 * Plans client SQL for two roads over one catalog snapshot. Both translate the text, then
 * plan_default plans statement 0 against the default database before each road's own checks. The
 * raw road passes the session key bytes as an explicit routing key and hands the plan to
 * check_raw_routing. The logical road passes no key, demands a read and collects a shard list,
 * checking scatter safety when that list spans several shards. route_session_key routes a bare key
 * over the snapshot's routing catalog.
 */
#include "core/roads.h"

#include "core/scatter_safety.h"
#include "sql/translator.h"

namespace velkoro::core {

namespace {

// Statement index 0 plans the first statement of the translated batch. The allocation-owner map is
// passed only when the snapshot holds one, otherwise null.
Result<BoundStatementPlan> plan_default(const CatalogSnapshot& snapshot, const sql::TranslatedSql& translated,
                                        std::span<const SqlValue> params,
                                        std::optional<std::span<const std::uint8_t>> routing_key) {
  auto database = VK_TRY(default_database(snapshot.catalog));
  BoundStatementInput input{
      .catalog = snapshot.catalog,
      .translated = translated,
      .params = params,
      .database_id = database->database_id,
      .statement_index = 0,
      .explicit_routing_key = routing_key,
      .allocation_owners = snapshot.allocation_owners ? &*snapshot.allocation_owners : nullptr,
  };
  return plan_bound_statement(input, snapshot.routing);
}

}  // namespace

Result<std::optional<CatalogRoutedStatement>> plan_catalog_routed_raw_sql(const CatalogSnapshot& snapshot,
                                                                          std::optional<std::string_view> routing_key,
                                                                          std::string_view sql,
                                                                          std::span<const SqlValue> params,
                                                                          RawOperation operation) {
  // An empty catalog yields an empty optional before any parsing, so the caller can take another
  // path.
  if (snapshot.catalog.tables.empty()) return std::optional<CatalogRoutedStatement>();
  auto translated = VK_TRY(sql::translate_sql_text(sql, sql::kRawSqlStatementCountMessage));
  std::optional<std::span<const std::uint8_t>> key_bytes;
  // The key's characters are viewed as raw bytes without copying, so the span is valid only while
  // the caller's string storage lives.
  if (routing_key)
    key_bytes = std::span(reinterpret_cast<const std::uint8_t*>(routing_key->data()), routing_key->size());
  auto plan = VK_TRY(plan_default(snapshot, translated, params, key_bytes));
  auto route = VK_TRY(check_raw_routing(plan, snapshot.catalog, operation));
  return std::optional<CatalogRoutedStatement>(CatalogRoutedStatement{std::move(translated.shard_sql), route});
}

Result<PreparedLogicalQuery> prepare_logical_query(const CatalogSnapshot& snapshot, std::string_view sql,
                                                   std::span<const SqlValue> params) {
  auto translated = VK_TRY(sql::translate_sql_text(sql, sql::kLogicalSqlStatementCountMessage));
  auto plan = VK_TRY(plan_default(snapshot, translated, params, std::nullopt));
  if (plan.behavior.behavior != Behavior::Read)
    return fail(ErrorKind::InvalidQuery, "logical query statements must be read-only");
  auto shards = VK_TRY(require_plain_statement(plan, snapshot.catalog, snapshot.routing.shard_count));
  // A read on one shard needs no further check; only a read spread over two or more shards must
  // pass check_unchanged_scatter.
  if (shards.size() >= 2) {
    if (auto safe = check_unchanged_scatter(translated.normalized.parsed.statements); !safe)
      return std::unexpected(std::move(safe.error()));
  }
  return PreparedLogicalQuery{std::move(shards), std::move(translated.shard_sql)};
}

Result<ShardId> route_session_key(const CatalogSnapshot& snapshot, std::string_view key) {
  return route_key(snapshot.routing, key);
}

}  // namespace velkoro::core
