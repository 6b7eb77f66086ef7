// What the blocking jobs of the SQL operations share: the check of a statement text before it
// reaches SQLite, the kinds of failure after which a pooled connection is not reused, and the
// checkout-run-return frame around one piece of work on one shard connection.
#pragma once

#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "core/control.h"
#include "core/lifecycle.h"
#include "core/worker.h"
#include "embedded/engine.h"
#include "embedded/session.h"
#include "platform/runtime/runtime.h"
#include "storage/coordination/storage_root.h"
#include "storage/manifest/manifest_connection.h"
#include "storage/migration/schema_gate.h"
#include "storage/pool/checkout.h"
#include "storage/pool/pool.h"

namespace velkoro::embedded {

// InvalidQuery "SQL text contains a NUL byte" when `sql` holds a NUL anywhere. SQLite compiles a
// text only up to its first NUL, so a text with one would silently run its prefix; every text
// that goes to a shard passes here first, also the caller's own text on the road that does not
// parse it.
inline Result<void> require_no_nul_byte(std::string_view sql) {
  if (!sql.empty() && std::memchr(sql.data(), '\0', sql.size()) != nullptr) {
    return fail(ErrorKind::InvalidQuery, "SQL text contains a NUL byte");
  }
  return {};
}

// The failure kinds after which a connection may be in an unknown state (OutOfMemory,
// StorageUnavailable, DataCorruption, Internal): it is closed instead of going back to the pool.
inline bool breaks_connection(ErrorKind kind) noexcept {
  return kind == ErrorKind::OutOfMemory || kind == ErrorKind::StorageUnavailable ||
         kind == ErrorKind::DataCorruption || kind == ErrorKind::Internal;
}

// Checks a connection of the admission's shard out, runs `work(connection)` on it, marks the
// connection broken when the work failed with a breaking kind, and gives it back to its pool
// (with both pool permits) before returning. A DataCorruption failure, of the checkout too, is
// then recorded as a degraded database when `record_degradation` is set; the result stays that
// failure.
template <class Work>
auto run_on_shard_connection(storage::ShardConnectionGrant admission, const core::SharedControl& control,
                             bool record_degradation, Work&& work)
    -> decltype(work(std::declval<storage::CheckedOutConnection&>())) {
  using Out = decltype(work(std::declval<storage::CheckedOutConnection&>()));
  // The degradation is recorded through the pool's own storage root; this reference keeps the
  // pool, and so that root, alive after the connection has gone back.
  const storage::SharedShardPool pool = admission.pool;
  Out result = [&]() -> Out {
    auto connection = VK_TRY(storage::checkout_connection(std::move(admission), control));
    Out out = work(connection);
    if (!out && breaks_connection(out.error().kind())) connection.broken = true;
    return out;  // the connection goes back to its pool here, before anything else happens
  }();
  if (record_degradation && !result && result.error().kind() == ErrorKind::DataCorruption) {
    // A read that an interruption cut short is that interruption, not a corruption.
    if (control != nullptr) {
      result = std::unexpected(core::interrupted_failure(std::move(result.error()), control->interrupt_reason()));
    }
    if (result.error().kind() == ErrorKind::DataCorruption) storage::record_storage_degradation(pool->storage);
  }
  return result;
}

// The work of every statement, query and scatter-part job on its shard: run_on_shard_connection
// (recording a degradation) with `sql` probed once on the checked-out connection before `run`
// does the SQLite work. The outcome is not completed against the control yet.
template <class Run>
auto run_probed_on_shard(storage::ShardConnectionGrant admission, const core::SharedControl& control, std::string_view sql,
                         Run&& run) -> decltype(run(std::declval<storage::CheckedOutConnection&>())) {
  using Out = decltype(run(std::declval<storage::CheckedOutConnection&>()));
  return run_on_shard_connection(std::move(admission), control, true,
                                 [&](storage::CheckedOutConnection& connection) -> Out {
                                   VK_TRY(storage::probe_statement_effects(connection, control, sql));
                                   return run(connection);
                                 });
}

// The end of a job that holds a schema admission and a lifecycle lease: its outcome completed
// against the control (an interruption recorded meanwhile replaces an error, except a
// DataCorruption verdict on what was read) while everything is still held, then the schema admission, the lease and the control reference given back, in
// this order. What else the job holds (session lock, worker permit) it gives back after this.
template <class T>
Result<T> complete_and_release(Result<T> result, core::SharedControl& control,
                               storage::SchemaOperationGuard& schema_admission, core::LifecycleLease& lease) {
  result = control->complete_control_keeping_verdict(std::move(result));
  storage::release_schema_operation(std::move(schema_admission));
  core::release_operation(std::move(lease));
  control.reset();
  return result;
}

// The statement job and the query job: everything one statement of a session needs on its
// blocking thread (`limits` bounds a read's result; a write ignores it). The members are declared
// in the reverse of the order in which the job gives them up, so that a job that ends abnormally
// still releases them in that order.
struct BlockingJob {
  core::WorkerPermit worker_permit;
  SessionLock session_lock;
  core::SharedControl control;
  core::LifecycleLease lease;
  storage::SchemaOperationGuard schema_admission;
  std::string sql;
  std::vector<SqlValue> params;
  core::ResultLimits limits;
  storage::ShardConnectionGrant admission;
};

// The body of a statement or query job on its blocking thread: run_probed_on_shard with `run`
// doing the SQLite work, the job's text and values freed before the connection goes back, the
// outcome completed and what the job holds given back in its order (complete_and_release, then
// the session lock and the worker permit).
template <class Run>
auto run_probed_statement_job(BlockingJob& job, Run&& run) -> decltype(run(std::declval<storage::CheckedOutConnection&>())) {
  using Out = decltype(run(std::declval<storage::CheckedOutConnection&>()));
  Out result = run_probed_on_shard(std::move(job.admission), job.control, job.sql,
                                   [&](storage::CheckedOutConnection& connection) -> Out {
                                     Out out = run(connection);
                                     std::string().swap(job.sql);
                                     std::vector<SqlValue>().swap(job.params);
                                     return out;
                                   });
  result = complete_and_release(std::move(result), job.control, job.schema_admission, job.lease);
  job.session_lock.release();
  job.worker_permit.release();
  return result;
}

// An error of an operation that has not handed its holdings to a job yet: completed against the
// operation's control first (an interruption recorded meanwhile replaces it), while everything is
// still held, so the holdings are given back only after the outcome is fixed.
inline std::unexpected<EngineError> fail_operation(core::OperationContext& context, EngineError error) {
  Result<void> completed = context.control->complete_control(Result<void>(std::unexpected(std::move(error))));
  return std::unexpected(std::move(completed.error()));
}

// The last waits before an operation's job starts: a worker permit of the engine's blocking pool,
// raced against the operation's interruption, then check_interrupted. An error is completed
// against the control while the permit (if taken) is still held; the permit goes back after it.
inline Result<core::WorkerPermit> acquire_job_permit(core::OperationContext& context, const Engine& engine) {
  core::AcquireWorkerPermit acquire_permit = core::acquire_worker_permit(engine.blocking_pool);
  Result<core::WorkerPermit> permit = core::run_controlled(context, acquire_permit);
  if (!permit) return fail_operation(context, std::move(permit.error()));
  if (Result<void> interrupted = core::check_interrupted(context); !interrupted) {
    return fail_operation(context, std::move(interrupted.error()));
  }
  return permit;
}

// The common tail of the one-shard operations, from shard admission on: the admission to
// `shard`'s pool and its connection permit, then a worker permit, each raced against the
// operation's interruption; check_interrupted; the lease taken out of the context; the job that
// `make_job(admission, worker permit, lease)` builds started on a blocking thread and awaited
// (an interruption fires the control and the job is still awaited to its end). Errors before
// the job starts are completed against the control while the permits are still held; they go
// back worker permit first, then the admission.
template <class T, class MakeJob>
Result<T> dispatch_shard_job(core::OperationContext& context, const Engine& engine, ShardId shard,
                             storage::ConnectionAffinity affinity, MakeJob&& make_job) {
  storage::AcquireShardConnection acquire = storage::acquire_shard_connection(engine.shard_pools, shard, affinity);
  Result<storage::ShardConnectionGrant> admission = core::run_controlled(context, acquire);
  if (!admission) return fail_operation(context, std::move(admission.error()));
  core::WorkerPermit permit = VK_TRY(acquire_job_permit(context, engine));
  core::LifecycleLease lease = core::take_lifecycle_lease(context);
  platform::JoinHandle<Result<T>> job =
      platform::spawn_blocking(make_job(std::move(*admission), std::move(permit), std::move(lease)));
  return core::await_blocking_job(context, std::move(job));
}

// dispatch_shard_job for one statement of `session` on `shard`: the job that `run` runs takes over
// the session lock and the schema admission that the operation holds (they stay with the caller
// until the job is built, so an error before it gives them back after the permits), the text and
// the values, the operation's control and result limits, and what dispatch_shard_job acquired.
template <class T>
Result<T> dispatch_statement_job(core::OperationContext& context, const Engine& engine, const Session& session,
                                 ShardId shard, SessionLock& lock, storage::SchemaOperationGuard& admission,
                                 std::string sql, std::vector<SqlValue> params, Result<T> (*run)(BlockingJob)) {
  return dispatch_shard_job<T>(
      context, engine, shard, storage::ConnectionAffinity::keyed(session.id),
      [&](storage::ShardConnectionGrant grant, core::WorkerPermit permit, core::LifecycleLease lease) {
        return [job = BlockingJob{
                    .worker_permit = std::move(permit),
                    .session_lock = std::move(lock),
                    .control = context.control,
                    .lease = std::move(lease),
                    .schema_admission = std::move(admission),
                    .sql = std::move(sql),
                    .params = std::move(params),
                    .limits = context.result_limits,
                    .admission = std::move(grant),
                }, run]() mutable { return run(std::move(job)); };
      });
}

}  // namespace velkoro::embedded
