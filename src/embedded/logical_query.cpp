/*
 * Runs one read-only statement planned against the catalog instead of routed by the session key.
 * With no table in the catalog it hands the whole call to the plain query road; otherwise it
 * begins an operation, takes the schema admission and the session lock, prepares the plan, and
 * rejects a translation that holds a NUL byte. A plan with one target shard runs through the same
 * statement job as a plain query. A plan with two or more shards goes to a spawned scatter task,
 * which takes ownership of the admission, the lock, a lifecycle lease and a fresh cancellation
 * token armed on the operation's control.
 */
#include "embedded/logical_query.h"

#include <memory>
#include <utility>

#include "embedded/query.h"
#include "embedded/scatter.h"
#include "embedded/shard_work.h"
#include "platform/runtime/runtime.h"
#include "storage/coordination/root_coordination.h"

namespace velkoro::embedded {

Result<core::PreparedLogicalQuery> prepare_logical_query(const Engine& engine, std::string_view sql,
                                                         std::span<const SqlValue> params) {
  // One snapshot reference for the whole plan, so a catalog published meanwhile cannot change it
  // halfway through.
  const storage::SharedCatalogSnapshot catalog = engine.storage_root->catalog;
  return core::prepare_logical_query(*catalog, sql, params);
}

namespace {

// A scatter read of the prepared statement over its target shards, holding the schema admission
// and the session lock until they move into the scatter task.
Result<ResultSet> scatter(core::OperationContext& context, const SharedEngine& engine, const Session& session,
                          storage::SchemaOperationGuard& admission, SessionLock& lock,
                          core::PreparedLogicalQuery prepared, std::vector<SqlValue> params) {
  // logical_admitted sends single-shard plans elsewhere, so reaching here with fewer than two
  // shards is an Internal error rather than a user error.
  if (prepared.shards.size() < 2) {
    return fail_operation(context,
                          new_engine_error(ErrorKind::Internal, "scatter execution requires at least two physical shards"));
  }
  // Checked before anything is armed or spawned, so an operation that is already interrupted takes
  // no lease and starts no shard part.
  if (Result<void> interrupted = core::check_interrupted(context); !interrupted) {
    return fail_operation(context, std::move(interrupted.error()));
  }
  // From here on any interruption of the operation cancels the scatter token, which every shard
  // part watches.
  core::SharedToken token = core::new_cancellation_token();
  // A returned reason means the interruption came first and the callback was not armed; the token
  // would then never be cancelled, so the scatter must not start.
  if (std::optional<core::InterruptReason> reason = context.control->arm_control(core::cancel_token_callback(token))) {
    return fail_operation(context, core::interrupted_error(*reason));
  }
  // The lease, admission and lock move into the request, so they stay held until the task ends,
  // not until this frame returns; sql and params are shared so every shard part reads one copy.
  core::LifecycleLease lease = core::take_lifecycle_lease(context);
  platform::JoinHandle<Result<ResultSet>> task = platform::spawn([request = ScatterRequest{
                                                                      .engine = engine,
                                                                      .control = context.control,
                                                                      .lease = std::move(lease),
                                                                      .schema_admission = std::move(admission),
                                                                      .session_lock = std::move(lock),
                                                                      .owner = storage::ConnectionAffinity::keyed(session.id),
                                                                      .token = std::move(token),
                                                                      .sql = std::make_shared<const std::string>(std::move(prepared.sql)),
                                                                      .params = std::make_shared<const std::vector<SqlValue>>(std::move(params)),
                                                                      .shards = std::move(prepared.shards),
                                                                      .limits = context.result_limits,
                                                                      .deadline = context.deadline,
                                                                  }]() mutable {
    return scatter_query_task(std::move(request));
  });
  return core::await_blocking_job(context, std::move(task));
}

Result<QueryResult> logical_admitted(core::OperationContext& context, const SharedEngine& engine, const Session& session,
                                     std::string sql, std::vector<SqlValue> params) {
  Result<storage::SchemaOperationGuard> admission = storage::admit_schema_operation(*engine->storage_root);
  if (!admission) return fail_operation(context, std::move(admission.error()));
  Result<SessionLock> lock = lock_session(context, *engine, session);
  if (!lock) return fail_operation(context, std::move(lock.error()));
  Result<core::PreparedLogicalQuery> prepared = prepare_logical_query(*engine, sql, params);
  if (!prepared) return fail_operation(context, std::move(prepared.error()));
  if (Result<void> clean = require_no_nul_byte(prepared->sql); !clean) {
    return fail_operation(context, std::move(clean.error()));
  }
  // Copied before the plan is moved into scatter, because the result reports every target shard,
  // including those that returned no rows.
  std::vector<ShardId> shards = prepared->shards;
  // The plan's shard list is never empty, so any size other than one means two or more shards,
  // which is the scatter road.
  if (shards.size() != 1) {
    Result<ResultSet> rows =
        scatter(context, engine, session, *admission, *lock, std::move(*prepared), std::move(params));
    if (!rows) return std::unexpected(std::move(rows.error()));
    return QueryResult{.shards = std::move(shards), .result = std::move(*rows)};
  }
  const ShardId shard = shards.front();
  // A one-shard plan runs the translated text through run_query_job, the same job a plain query
  // uses.
  auto rows = VK_TRY(dispatch_statement_job<ResultSet>(context, *engine, session, shard, *lock, *admission,
                                                       std::move(prepared->sql), std::move(params), run_query_job));
  return QueryResult{.shards = std::move(shards), .result = std::move(rows)};
}

}  // namespace

Result<QueryResult> run_logical_query(const EmbeddedSession& session, std::string sql, std::vector<SqlValue> params,
                                      core::RequestOptions options) {
  const SharedEngine& engine = session.engine;
  // This road begins its own operation, so no operation or cancel guard exists here to clear.
  if (engine->storage_root->catalog->catalog.tables.empty()) {
    // No table: the session key chooses the shard, exactly as on the query road.
    Result<ShardQueryResult> read =
        plan_and_dispatch_query(*engine, *session.session, std::move(sql), std::move(params), std::move(options));
    if (!read) return std::unexpected(std::move(read.error()));
    return QueryResult{.shards = {read->shard}, .result = std::move(read->result)};
  }
  auto context = VK_TRY(core::begin_operation(admission_sources(*engine), std::move(options)));
  Result<QueryResult> result = logical_admitted(context, engine, *session.session, std::move(sql), std::move(params));
  // Cleared only after logical_admitted returns, so the guard covers the whole awaited job; if
  // begin_operation fails, VK_TRY returns before any guard exists.
  context.cancel_guard.clear();
  return result;
}

}  // namespace velkoro::embedded
