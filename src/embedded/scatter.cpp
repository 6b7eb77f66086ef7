/*
 * Runs a scatter read: the scatter task starts shard parts in shard order and keeps at most
 * kMaxScatterInFlight running. Each part waits for its shard connection and a worker permit under
 * its own control, then a blocking job runs the read and charges rows to the accumulator that all
 * parts share. The first failure cancels the scatter token and stops new starts. DrainOnExit makes
 * sure no part outlives a task that leaves early. Successful parts are merged, then the
 * operation's control is completed and its resources are given back.
 */
#include "embedded/scatter.h"

#include <utility>

#include "core/scatter.h"
#include "embedded/shard_work.h"
#include "platform/runtime/race.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task_set.h"
#include "storage/pool/checkout.h"
#include "storage/pool/controlled_operation.h"

namespace velkoro::embedded {

Result<ResultSet> run_shard_subquery_job(SubqueryJob job) {
  Result<ResultSet> result = run_probed_on_shard(
      std::move(job.admission), job.control, *job.sql, [&](storage::CheckedOutConnection& connection) {
        return storage::run_controlled_request(connection, job.control, *job.sql, *job.params, job.accumulator);
      });
  // The control is completed before the releases below, which follow the reverse of SubqueryJob's
  // declaration order. The worker permit goes last, so the worker is freed only after this job has
  // dropped its text, parameters and control.
  result = job.control->complete_control_keeping_verdict(std::move(result));
  job.params.reset();
  job.sql.reset();
  job.control.reset();
  job.worker_permit.release();
  return result;
}

namespace {

// The waits of a shard part, before its job is awaited; errors are completed by the caller.
Result<ResultSet> subquery_admitted(core::OperationContext& context, const Engine& engine, ShardSubquery& subquery) {
  storage::AcquireShardConnection acquire =
      storage::acquire_shard_connection(engine.shard_pools, subquery.shard, subquery.owner);
  // The shard admission is taken before the worker permit, so a part holds its connection grant
  // while it waits for a worker. Each wait is raced against the scatter token, the shutdown token
  // and the deadline.
  Result<storage::ShardConnectionGrant> admission = core::run_controlled(context, acquire);
  if (!admission) return std::unexpected(std::move(admission.error()));
  core::AcquireWorkerPermit acquire_permit = core::acquire_worker_permit(engine.blocking_pool);
  Result<core::WorkerPermit> permit = core::run_controlled(context, acquire_permit);
  if (!permit) return std::unexpected(std::move(permit.error()));
  // The scatter token, then the shutdown token, then the deadline.
  VK_TRY(core::check_interrupted(context));
  // The job takes its own references to the shared text, parameters and accumulator, so it does
  // not depend on the subquery outliving it.
  platform::JoinHandle<Result<ResultSet>> job =
      platform::spawn_blocking([job = SubqueryJob{
                                    .worker_permit = std::move(*permit),
                                    .control = context.control,
                                    .sql = subquery.sql,
                                    .params = subquery.params,
                                    .accumulator = subquery.accumulator,
                                    .admission = std::move(*admission),
                                }]() mutable { return run_shard_subquery_job(std::move(job)); });
  // The job is awaited to its end. An interruption fires the part's control instead of abandoning
  // the running statement.
  return core::await_blocking_job(context, std::move(job));
}

// Cancels the scatter token and waits for every part still running when the scatter task is
// left without reaching its end (an unrecoverable fault inside it), so that no part outlives the
// task that owns the session lock and the lease.
template <class T>
class DrainOnExit {
 public:
  DrainOnExit(const core::SharedToken& token, platform::TaskSet<T>& parts) noexcept : token_(token), parts_(parts) {}
  DrainOnExit(const DrainOnExit&) = delete;
  DrainOnExit& operator=(const DrainOnExit&) = delete;
  // This only does work on an abnormal exit: the normal loop joins every part, leaving the set
  // empty.
  ~DrainOnExit() {
    if (parts_.empty()) return;
    token_->cancel();
    // Cancelling first lets the running parts stop early. The loop ends when join_next yields
    // nothing, which means every started part has ended.
    while (platform::block_on(parts_.join_next()).has_value()) {
    }
  }

 private:
  const core::SharedToken& token_;
  platform::TaskSet<T>& parts_;
};

}  // namespace

Result<ShardPart> run_shard_subquery(const SharedEngine& engine, ShardSubquery subquery) {
  core::SharedControl control = core::RequestControl::create(subquery.deadline);
  core::OperationContext context{
      .result_limits = core::ResultLimits{subquery.accumulator.max_rows(), subquery.accumulator.max_bytes()},
      .cancel_guard = core::CancelOnDrop(control),
      .shutdown_token = engine->shutdown_token,
      .request_token = subquery.token,
      .control = control,
      .lease = std::nullopt,
      .deadline = subquery.deadline,
  };
  Result<ResultSet> rows = control->complete_control_keeping_verdict(subquery_admitted(context, *engine, subquery));
  // Once the control is completed, the guard is cleared so that dropping the context does not
  // cancel it again.
  context.cancel_guard.clear();
  if (!rows) return std::unexpected(std::move(rows.error()));
  return ShardPart{subquery.shard, std::move(*rows)};
}

Result<ResultSet> scatter_query_task(ScatterRequest request) {
  const std::vector<ShardId>& shards = request.shards;
  std::optional<Result<ResultSet>> merged;
  {
    sql::ScatterAccumulator accumulator = sql::new_scatter_accumulator(request.limits.max_rows, request.limits.max_bytes);
    platform::TaskSet<Result<ShardPart>> parts;
    // Declared after parts, so it is destroyed first, while the task set it drains still exists.
    DrainOnExit<Result<ShardPart>> drain(request.token, parts);
    std::size_t next = 0;
    auto start_next = [&] {
      ShardSubquery subquery{
          .shard = shards[next++],
          .owner = request.owner,
          .sql = request.sql,
          .params = request.params,
          .token = request.token,
          .deadline = request.deadline,
          .accumulator = accumulator,
      };
      spawn_engine_task(request.engine, parts, [subquery = std::move(subquery)](const SharedEngine& engine) mutable {
        return run_shard_subquery(engine, std::move(subquery));
      });
    };
    while (next < shards.size() && next < kMaxScatterInFlight) start_next();

    std::vector<ShardPart> results;
    results.reserve(shards.size());
    std::optional<EngineError> first_failure;
    for (;;) {
      std::optional<platform::JoinResult<Result<ShardPart>>> finished = platform::block_on(parts.join_next());
      if (!finished) break;
      if (!finished->has_value()) {
        if (!first_failure) {
          // A part that ended abnormally becomes either the runtime's no-thread error or Internal
          // "scatter query task failed". Either one is recorded as the first failure.
          first_failure = finished->error().no_thread()
                              ? core::no_thread_error(std::move(finished->error()))
                              : error_with_source(ErrorKind::Internal, "scatter query task failed",
                                                  std::move(finished->error()));
          request.token->cancel();
        }
      } else if (Result<ShardPart>& part = **finished; !part) {
        if (!first_failure) {
          first_failure = std::move(part.error());
          request.token->cancel();
        }
      } else if (!first_failure) {
        // Results arrive in completion order, and any that finish after a failure are dropped.
        results.push_back(std::move(*part));
      }
      // One finished part starts at most one more, and none once a failure is recorded.
      if (!first_failure && next < shards.size()) start_next();
    }
    if (first_failure) {
      // No partial result is returned: the collected results are discarded with the failure.
      merged.emplace(std::unexpected(std::move(*first_failure)));
    } else {
      merged.emplace(core::merge_scatter_results(std::move(results), request.limits.max_rows, request.limits.max_bytes));
    }
  }
  // These releases run after the inner block has ended, so the task set, drain guard and
  // accumulator are already gone.
  request.sql.reset();
  request.params.reset();
  request.token.reset();
  request.shards.clear();
  // The control is completed before the session lock, the schema admission and the lease are given
  // back, in the reverse of ScatterRequest's declaration order.
  Result<ResultSet> result = request.control->complete_control_keeping_verdict(std::move(*merged));
  request.session_lock.release();
  storage::release_schema_operation(std::move(request.schema_admission));
  core::release_operation(std::move(request.lease));
  request.engine.reset();
  request.control.reset();
  return result;
}

}  // namespace velkoro::embedded
