/*
 * Runs one read on one shard. plan_and_dispatch_query begins an operation context from the
 * engine's admission sources. query_admitted then takes the schema admission, locks the session,
 * requires its routing key, targets the shard and hands run_query_job to dispatch_statement_job.
 * Each failure before dispatch goes through fail_operation with the context. The context's cancel
 * guard is cleared once a result or error is back.
 */
#include "embedded/query.h"

#include <optional>
#include <utility>

#include "embedded/execute.h"
#include "embedded/shard_work.h"
#include "storage/coordination/root_coordination.h"
#include "storage/pool/checkout.h"
#include "storage/pool/controlled_operation.h"

namespace velkoro::embedded {

Result<ResultSet> run_query_job(BlockingJob job) {
  // run_probed_statement_job does the checkout and probe. This lambda supplies only the controlled
  // read, built from the job's control, text, parameters and limits.
  return run_probed_statement_job(job, [&](storage::CheckedOutConnection& connection) {
    return storage::run_controlled_query(connection, job.control, job.sql, job.params, job.limits);
  });
}

namespace {

Result<ShardQueryResult> query_admitted(core::OperationContext& context, const Engine& engine, const Session& session,
                                        std::string sql, std::vector<SqlValue> params) {
  // Taken first and passed into the dispatch, so the schema admission covers the whole read.
  Result<storage::SchemaOperationGuard> admission = storage::admit_schema_operation(*engine.storage_root);
  if (!admission) return fail_operation(context, std::move(admission.error()));
  Result<SessionLock> lock = lock_session(context, engine, session);
  if (!lock) return fail_operation(context, std::move(lock.error()));
  // Checked before the text is targeted. A keyless session therefore gets "the session has no
  // routing key" even for text that is not valid SQL.
  Result<std::string> key = require_routing_key(**lock);
  if (!key) return fail_operation(context, std::move(key.error()));
  Result<ShardStatement> target =
      target_shard_statement(*engine.storage_root, std::move(*key), std::move(sql), params, core::RawOperation::Read);
  if (!target) return fail_operation(context, std::move(target.error()));
  // Copied before target->sql is moved into the dispatch.
  const ShardId shard = target->shard;
  Result<ResultSet> rows = dispatch_statement_job<ResultSet>(context, engine, session, shard, *lock, *admission,
                                                            std::move(target->sql), std::move(params), run_query_job);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return ShardQueryResult{.shard = shard, .result = std::move(*rows)};
}

}  // namespace

Result<ShardQueryResult> plan_and_dispatch_query(const Engine& engine, const Session& session, std::string sql,
                                                 std::vector<SqlValue> params, core::RequestOptions options) {
  Result<core::OperationContext> context = core::begin_operation(admission_sources(engine), std::move(options));
  if (!context) return std::unexpected(std::move(context.error()));
  Result<ShardQueryResult> result = query_admitted(*context, engine, session, std::move(sql), std::move(params));
  // Cleared after success and failure alike, once query_admitted has returned.
  context->cancel_guard.clear();
  return result;
}

Result<ShardQueryResult> run_query(const EmbeddedSession& session, std::string sql, std::vector<SqlValue> params,
                                   core::RequestOptions options) {
  return plan_and_dispatch_query(*session.engine, *session.session, std::move(sql), std::move(params),
                                 std::move(options));
}

}  // namespace velkoro::embedded
