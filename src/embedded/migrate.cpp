/*
 * Runs an application-schema migration as one admitted operation. migrate_schema_with begins the
 * operation; migrate_admitted checks the engine, closes the schema gate by entering the migration,
 * and waits for running schema-bound work to finish unless the request is interrupted first. It
 * then locks the session, takes a worker permit and moves everything it holds into a MigrationJob
 * on a blocking thread. run_migration_job drains idle connections, runs the work, ends the
 * migration on success or releases the hold on failure, completes the control and gives its items
 * back. Interrupted failures get a suffix saying whether a migration was journaled.
 */
#include "embedded/migrate.h"

#include <utility>

#include "embedded/shard_work.h"
#include "platform/runtime/race.h"
#include "platform/runtime/runtime.h"
#include "storage/coordination/root_coordination.h"
#include "storage/migration/migration_entry.h"

namespace velkoro::embedded {

// The real storage migration wrapped as a MigrationWork; the tests pass their own work through
// migrate_schema_with instead.
MigrationWork application_schema_migration() {
  return [](const storage::StorageRoot& root, std::string_view sql, storage::SchemaMigrationHold& hold,
            const core::SharedControl& control) {
    return storage::migrate_application_schema(root, sql, hold, control);
  };
}

namespace {

// An interruption of a migration says what it left behind: a journaled migration, which the
// schema gate now waits for (the same migrate again or the next open finishes it), or nothing
// durable at all. `left` is the state the released hold put the gate back to.
EngineError with_migration_outcome(EngineError error, storage::SchemaGateState left) {
  // Only interruptions get the suffix; any other kind, such as InvalidArgument for empty SQL,
  // comes back unchanged.
  if (error.kind() != ErrorKind::Cancelled && error.kind() != ErrorKind::DeadlineExceeded) return error;
  // Only ResumeRequired means a journal entry exists; every other remembered state, Open included,
  // is reported as unchanged.
  const char* outcome = left == storage::SchemaGateState::ResumeRequired
                            ? "; a schema migration is journaled and resumes when migrate is called again with "
                              "its SQL or the database is reopened"
                            : "; no schema migration is journaled and the database is unchanged";
  // Kind and text are read into locals first, because the order in which call arguments are
  // evaluated is unspecified and `error` is moved into the same call as the cause.
  const ErrorKind kind = error.kind();
  const std::string diagnostic = error.diagnostic() + outcome;
  return storage_error(kind, diagnostic, std::move(error));
}

}  // namespace

Result<std::vector<ShardId>> run_migration_job(MigrationJob job) {
  // Stays Open unless a failure releases the hold; if ending the migration fails, an interruption
  // is therefore reported as leaving nothing journaled.
  storage::SchemaGateState left = storage::SchemaGateState::Open;
  Result<std::vector<ShardId>> result = [&]() -> Result<std::vector<ShardId>> {
    // Idle pooled connections are closed before the work runs, even when the work then fails.
    if (Result<std::uint64_t> drained = storage::drain_idle_connections(job.pools); !drained) {
      // The fallback must be read before reset(), since destroying the hold is what puts the gate
      // back to that state.
      left = job.hold->guard.fallback();
      job.hold.reset();
      return std::unexpected(std::move(drained.error()));
    }
    Result<std::vector<ShardId>> shards = job.work(job.storage_root, job.sql, *job.hold, job.control);
    if (!shards) {
      left = job.hold->guard.fallback();
      job.hold.reset();
      return shards;
    }
    // Moving the hold out leaves job.hold empty, so end_schema_migration alone owns the gate from
    // here and nothing later in the job still holds it.
    storage::SchemaMigrationHold hold = std::move(*job.hold);
    job.hold.reset();
    if (Result<void> ended = storage::end_schema_migration(std::move(hold)); !ended) {
      return std::unexpected(std::move(ended.error()));
    }
    return shards;
  }();
  // A DataCorruption failure has marked the database degraded: it is reported as itself, never
  // replaced by the interruption that may have been recorded meanwhile.
  result = job.control->complete_control_keeping_verdict(std::move(result));
  // The suffix is added after completion, so a DataCorruption verdict kept by the control is never
  // suffixed: only Cancelled and DeadlineExceeded are.
  if (!result) result = std::unexpected(with_migration_outcome(std::move(result.error()), left));
  job.session_lock.release();
  core::release_operation(std::move(job.lease));
  // Swapping with a temporary empties job.pools now; the root copy, SQL and control are cleared
  // the same way, so everything is released before the worker permit.
  ShardPools().swap(job.pools);
  job.storage_root = storage::StorageRoot{};
  std::string().swap(job.sql);
  job.control.reset();
  job.worker_permit.release();
  return result;
}

namespace {

Result<std::vector<ShardId>> migrate_admitted(core::OperationContext& context, const SharedEngine& engine,
                                              const Session& session, std::string sql, MigrationWork work) {
  // Checked before enter_schema_migration, so a session from another engine fails without touching
  // the gate.
  if (session.engine_id != engine->engine_id) {
    return fail_operation(context, new_engine_error(ErrorKind::FailedPrecondition,
                                                    "the session belongs to a different engine"));
  }
  // From here until the job takes the hold, any early return destroys it, which puts the gate
  // back.
  Result<storage::SchemaMigrationHold> hold = storage::enter_schema_migration(*engine->storage_root);
  if (!hold) return fail_operation(context, std::move(hold.error()));
  // A failure while the gate is closed, before the job runs: the released hold puts the gate
  // back to the state it remembers.
  auto fail_closed = [&](EngineError error) {
    // fail_operation completes the error against the control; the fallback is read from the hold,
    // which is still alive until this function returns.
    EngineError completed = std::move(fail_operation(context, std::move(error)).error());
    return std::unexpected(with_migration_outcome(std::move(completed), hold->guard.fallback()));
  };
  {
    // The wait and its interrupt end with this block, before the session lock is taken.
    storage::WaitSchemaQuiesced quiesced = storage::wait_schema_quiesced(engine->storage_root->coordination->gate);
    core::WaitInterrupt interrupt = core::wait_interrupt(context);
    auto outcome = core::race_interrupt(quiesced, interrupt);
    // An empty step means the interrupt won the race; it is fired on the control before the error
    // is built.
    if (!outcome.step) {
      context.control->fire_interrupt(*outcome.interrupt);
      return fail_closed(core::interrupted_error(*outcome.interrupt));
    }
  }
  Result<SessionLock> lock = lock_session(context, *engine, session);
  if (!lock) return fail_closed(std::move(lock.error()));
  // acquire_job_permit completes its error against the control itself.
  Result<core::WorkerPermit> permit = acquire_job_permit(context, *engine);
  // Not passed through fail_operation again, since the permit acquisition already completed its
  // error.
  if (!permit) return std::unexpected(with_migration_outcome(std::move(permit.error()), hold->guard.fallback()));
  // Every held item moves into the job, so the blocking thread owns the permit, lease, session
  // lock and hold until run_migration_job gives them back.
  platform::JoinHandle<Result<std::vector<ShardId>>> job = platform::spawn_blocking([job = MigrationJob{
                                                                                         .worker_permit = std::move(*permit),
                                                                                         .control = context.control,
                                                                                         .sql = std::move(sql),
                                                                                         .storage_root = *engine->storage_root,
                                                                                         .pools = engine->shard_pools,
                                                                                         .lease = core::take_lifecycle_lease(context),
                                                                                         .session_lock = std::move(*lock),
                                                                                         .hold = std::move(*hold),
                                                                                         .work = std::move(work),
                                                                                     }]() mutable {
    return run_migration_job(std::move(job));
  });
  // Waits for the job to end before returning.
  return core::await_blocking_job(context, std::move(job));
}

}  // namespace

Result<std::vector<ShardId>> migrate_schema_with(const EmbeddedSession& session, std::string sql,
                                                 core::RequestOptions options, MigrationWork work) {
  // An admission failure returns here, before the gate is touched.
  auto context = VK_TRY(core::begin_operation(admission_sources(*session.engine), std::move(options)));
  Result<std::vector<ShardId>> result =
      migrate_admitted(context, session.engine, *session.session, std::move(sql), std::move(work));
  context.cancel_guard.clear();
  return result;
}

Result<std::vector<ShardId>> migrate_schema(const EmbeddedSession& session, std::string sql,
                                            core::RequestOptions options) {
  // The production path: the real application-schema migration as the work.
  return migrate_schema_with(session, std::move(sql), std::move(options), application_schema_migration());
}

}  // namespace velkoro::embedded
