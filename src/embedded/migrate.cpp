#include "embedded/migrate.h"

#include <utility>

#include "embedded/shard_work.h"
#include "platform/race.h"
#include "platform/runtime.h"
#include "storage/migration_entry.h"
#include "storage/root_coordination.h"

namespace velkoro::embedded {

MigrationWork application_schema_migration() {
  return [](const storage::StorageRoot& root, std::string_view sql, storage::SchemaMigrationHold& hold,
            const core::SharedControl& control) {
    return storage::migrate_application_schema(root, sql, hold, control);
  };
}

Result<std::vector<ShardId>> run_migration_job(MigrationJob job) {
  Result<std::vector<ShardId>> result = [&]() -> Result<std::vector<ShardId>> {
    if (Result<std::uint64_t> drained = storage::drain_idle_connections(job.pools); !drained) {
      job.hold.reset();
      return std::unexpected(std::move(drained.error()));
    }
    Result<std::vector<ShardId>> shards = job.work(job.storage_root, job.sql, *job.hold, job.control);
    if (!shards) {
      job.hold.reset();
      return shards;
    }
    storage::SchemaMigrationHold hold = std::move(*job.hold);
    job.hold.reset();
    if (Result<void> ended = storage::end_schema_migration(std::move(hold)); !ended) {
      return std::unexpected(std::move(ended.error()));
    }
    return shards;
  }();
  result = job.control->complete_control(std::move(result));
  job.session_lock.release();
  core::release_operation(std::move(job.lease));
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
  if (session.engine_id != engine->engine_id) {
    return fail_operation(context, new_engine_error(ErrorKind::FailedPrecondition,
                                                    "the session belongs to a different engine"));
  }
  Result<storage::SchemaMigrationHold> hold = storage::enter_schema_migration(*engine->storage_root);
  if (!hold) return fail_operation(context, std::move(hold.error()));
  {
    storage::WaitSchemaQuiesced quiesced = storage::wait_schema_quiesced(engine->storage_root->coordination->gate);
    core::WaitInterrupt interrupt = core::wait_interrupt(context);
    auto outcome = core::race_interrupt(quiesced, interrupt);
    if (!outcome.step) {
      context.control->fire_interrupt(*outcome.interrupt);
      return fail_operation(context, core::interrupted_error(*outcome.interrupt));
    }
  }
  Result<SessionLock> lock = lock_session(context, *engine, session);
  if (!lock) return fail_operation(context, std::move(lock.error()));
  core::WorkerPermit permit = VK_TRY(acquire_job_permit(context, *engine));
  platform::JoinHandle<Result<std::vector<ShardId>>> job = platform::spawn_blocking([job = MigrationJob{
                                                                                         .worker_permit = std::move(permit),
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
  return core::await_blocking_job(context, std::move(job));
}

}  // namespace

Result<std::vector<ShardId>> migrate_schema_with(const EmbeddedSession& session, std::string sql,
                                                 core::RequestOptions options, MigrationWork work) {
  auto context = VK_TRY(core::begin_operation(admission_sources(*session.engine), std::move(options)));
  Result<std::vector<ShardId>> result =
      migrate_admitted(context, session.engine, *session.session, std::move(sql), std::move(work));
  context.cancel_guard.clear();
  return result;
}

Result<std::vector<ShardId>> migrate_schema(const EmbeddedSession& session, std::string sql,
                                            core::RequestOptions options) {
  return migrate_schema_with(session, std::move(sql), std::move(options), application_schema_migration());
}

}  // namespace velkoro::embedded
