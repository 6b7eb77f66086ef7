#include "embedded/execute.h"

#include <utility>

#include "embedded/shard_work.h"
#include "storage/coordination/root_coordination.h"
#include "storage/pool/checkout.h"
#include "storage/pool/controlled_operation.h"

namespace velkoro::embedded {

Result<std::optional<core::CatalogRoutedStatement>> plan_catalog_routed_raw_sql(const storage::StorageRoot& root,
                                                                               std::string_view sql,
                                                                               std::span<const SqlValue> params,
                                                                               core::RawOperation operation) {
  // One reference for the whole plan: a catalog published meanwhile does not change it halfway.
  const storage::SharedCatalogSnapshot catalog = root.catalog;
  return core::plan_catalog_routed_raw_sql(*catalog, sql, params, operation);
}

Result<ShardId> route_session_key(const storage::StorageRoot& root, std::string_view key) {
  const storage::SharedCatalogSnapshot catalog = root.catalog;
  return core::route_session_key(*catalog, key);
}

Result<std::uint64_t> run_statement_job(BlockingJob job) {
  return run_probed_statement_job(job, [&](storage::CheckedOutConnection& connection) {
    return storage::run_controlled_statement(connection, job.control, job.sql, job.params);
  });
}

Result<ShardStatement> target_shard_statement(const storage::StorageRoot& root, const std::optional<std::string>& key,
                                              std::string sql, std::span<const SqlValue> params,
                                              core::RawOperation operation) {
  auto plan = VK_TRY(plan_catalog_routed_raw_sql(root, sql, params, operation));
  if (plan) {
    if (plan->route.kind == core::RawRoute::Kind::GeneratedWrite) {
      if (operation == core::RawOperation::Write) {
        return fail(ErrorKind::Unsupported, "generated-key INSERT requires the experimental-vtab feature");
      }
      return fail(ErrorKind::Internal, "query planning unexpectedly produced a generated write");
    }
    return ShardStatement{plan->route.shard, std::move(plan->sql)};
  }
  if (!key) return fail(ErrorKind::InvalidArgument, "the session has no routing key");
  const ShardId shard = VK_TRY(route_session_key(root, *key));
  // This text was never parsed: it goes to SQLite as the caller wrote it.
  VK_TRY(require_no_nul_byte(sql));
  return ShardStatement{shard, std::move(sql)};
}

namespace {

// Execute once its operation has begun: the schema admission, the session lock, the target shard
// and its statement text, then the statement job dispatched and awaited. The schema admission and
// the session lock are held in this frame so that an error gives them back after the shard grant
// and the worker permit.
Result<ExecuteResult> execute_admitted(core::OperationContext& context, const Engine& engine, const Session& session,
                                       std::string sql, std::vector<SqlValue> params) {
  Result<storage::SchemaOperationGuard> admission = storage::admit_schema_operation(*engine.storage_root);
  if (!admission) return fail_operation(context, std::move(admission.error()));
  Result<SessionLock> lock = lock_session(context, engine, session);
  if (!lock) return fail_operation(context, std::move(lock.error()));
  const std::optional<std::string> key = (*lock)->routing_key;
  Result<ShardStatement> target =
      target_shard_statement(*engine.storage_root, key, std::move(sql), params, core::RawOperation::Write);
  if (!target) return fail_operation(context, std::move(target.error()));
  const ShardId shard = target->shard;
  Result<std::uint64_t> changed = dispatch_statement_job<std::uint64_t>(
      context, engine, session, shard, *lock, *admission, std::move(target->sql), std::move(params), run_statement_job);
  if (!changed) return std::unexpected(std::move(changed.error()));
  return ExecuteResult{.shard = shard, .rows_affected = *changed, .generated_key = std::nullopt};
}

}  // namespace

Result<ExecuteResult> execute_statement(const EmbeddedSession& session, std::string sql, std::vector<SqlValue> params,
                                        core::RequestOptions options) {
  const Engine& engine = *session.engine;
  Result<core::OperationContext> context = core::begin_operation(admission_sources(engine), std::move(options));
  if (!context) return std::unexpected(std::move(context.error()));
  Result<ExecuteResult> result = execute_admitted(*context, engine, *session.session, std::move(sql), std::move(params));
  context->cancel_guard.clear();
  return result;
}

}  // namespace velkoro::embedded
