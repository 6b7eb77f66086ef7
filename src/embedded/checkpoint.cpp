/*
 * Runs a database checkpoint. checkpoint_database admits an operation. checkpoint_admitted then
 * takes, in order, the schema admission, a connection grant on every shard through a controlled
 * wait, and a worker permit, and moves them all into a CheckpointJob run on a blocking thread that
 * the operation awaits. run_checkpoint_job walks the grants in order and turns each shard's
 * checkpoint row into a ShardCheckpoint through new_shard_checkpoint. It then clears the grants,
 * completes the control, gives back the admission and lease, and releases the permit last.
 * checkpoint_busy and checkpoint_complete summarise a finished report.
 */
#include "embedded/checkpoint.h"

#include <utility>

#include "embedded/shard_work.h"
#include "platform/runtime/runtime.h"
#include "storage/coordination/root_coordination.h"
#include "storage/pool/controlled_operation.h"

namespace velkoro::embedded {

Result<ShardCheckpoint> new_shard_checkpoint(ShardId shard, std::int64_t busy, std::int64_t log,
                                             std::int64_t checkpointed) {
  // For example (1, -1, -1) gives a busy entry without counts. (0, -1, -1) is not a busy shard, so
  // it falls through to the log check and becomes DataCorruption.
  if (busy != 0 && log == -1 && checkpointed == -1) {
    return ShardCheckpoint{
        .shard = shard, .busy = true, .counts_available = false, .wal_frames = 0, .checkpointed_frames = 0};
  }
  if (log < 0) return fail(ErrorKind::DataCorruption, "SQLite returned an invalid WAL frame count");
  if (checkpointed < 0) return fail(ErrorKind::DataCorruption, "SQLite returned an invalid checkpointed frame count");
  // For example (0, 120, 80) gives a shard that is not busy, with 120 WAL frames and 80
  // checkpointed; checkpoint_complete treats that shard as incomplete because 80 < 120.
  return ShardCheckpoint{.shard = shard,
                         .busy = busy != 0,
                         .counts_available = true,
                         .wal_frames = static_cast<std::uint64_t>(log),
                         .checkpointed_frames = static_cast<std::uint64_t>(checkpointed)};
}

bool checkpoint_busy(const CheckpointReport& report) {
  for (const ShardCheckpoint& entry : report.shards) {
    if (entry.busy) return true;
  }
  return false;
}

bool checkpoint_complete(const CheckpointReport& report) {
  for (const ShardCheckpoint& entry : report.shards) {
    // A busy entry without counts also makes the report incomplete, even though its frame counts
    // are both 0.
    if (!entry.counts_available || entry.checkpointed_frames < entry.wal_frames) return false;
  }
  return true;
}

Result<CheckpointReport> run_checkpoint_job(CheckpointJob job) {
  // The loop runs in a lambda so that every early return still reaches the release steps after it.
  Result<CheckpointReport> result = [&]() -> Result<CheckpointReport> {
    CheckpointReport report;
    report.shards.reserve(job.admissions.size());
    for (storage::ShardConnectionGrant& admission : job.admissions) {
      const ShardId shard = admission.pool->shard;
      // No degradation is recorded here: the checkpoint leaves that to the checkout.
      Result<ShardCheckpoint> entry = run_on_shard_connection(
          std::move(admission), job.control, false,
          [&](storage::CheckedOutConnection& connection) -> Result<ShardCheckpoint> {
            // VK_TRY returns a failed checkpoint from this callback, which ends the loop at the
            // check below.
            auto row = VK_TRY(storage::run_controlled_checkpoint(connection, job.control));
            return new_shard_checkpoint(shard, row.busy, row.log, row.checkpointed);
          });
      // On a failure the admissions of the shards not reached go back when the list does.
      if (!entry) return std::unexpected(std::move(entry.error()));
      report.shards.push_back(*entry);
    }
    return report;
  }();
  // The grants of shards not reached go back first, before the control is completed and the schema
  // admission, lease and control are handed back.
  job.admissions.clear();
  result = complete_and_release(std::move(result), job.control, job.schema_admission, job.lease);
  // The worker permit goes last, after everything else the job held.
  job.worker_permit.release();
  return result;
}

namespace {

Result<CheckpointReport> checkpoint_admitted(core::OperationContext& context, const Engine& engine) {
  Result<storage::SchemaOperationGuard> admission = storage::admit_schema_operation(*engine.storage_root);
  // A refused schema admission goes through fail_operation before any shard grant is asked for.
  if (!admission) return fail_operation(context, std::move(admission.error()));
  storage::AcquireAllShards acquire_all =
      storage::acquire_all_shards(engine.shard_pools, storage::ConnectionAffinity::unkeyed());
  // A grant is taken on every shard before any work starts, so a full queue on one shard fails the
  // call with no shard checkpointed.
  Result<std::vector<storage::ShardConnectionGrant>> admissions = core::run_controlled(context, acquire_all);
  if (!admissions) return fail_operation(context, std::move(admissions.error()));
  core::WorkerPermit permit = VK_TRY(acquire_job_permit(context, engine));
  // The job takes ownership of the permit, the grants, the schema admission and the context's
  // lease, so the operation stays active until the job has ended.
  platform::JoinHandle<Result<CheckpointReport>> job =
      platform::spawn_blocking([job = CheckpointJob{
                                    .worker_permit = std::move(permit),
                                    .control = context.control,
                                    .lease = core::take_lifecycle_lease(context),
                                    .schema_admission = std::move(*admission),
                                    .admissions = std::move(*admissions),
                                }]() mutable { return run_checkpoint_job(std::move(job)); });
  return core::await_blocking_job(context, std::move(job));
}

}  // namespace

Result<CheckpointReport> checkpoint_database(const EmbeddedDatabase& database, core::RequestOptions options) {
  const Engine& engine = *database.engine;
  auto context = VK_TRY(core::begin_operation(admission_sources(engine), std::move(options)));
  Result<CheckpointReport> result = checkpoint_admitted(context, engine);
  // Runs on every path once the result is in, whether or not the checkpoint succeeded.
  context.cancel_guard.clear();
  return result;
}

}  // namespace velkoro::embedded
