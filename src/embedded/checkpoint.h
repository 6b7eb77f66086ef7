// The checkpoint of a database: one passive WAL checkpoint on every physical shard, in shard
// order, on pooled connections, reported per shard. It belongs to the database, not to a
// session, and is admitted through the schema gate like every operation that runs SQL.
#pragma once

#include <cstdint>
#include <vector>

#include "common/error.h"
#include "common/types.h"
#include "core/control.h"
#include "core/lifecycle.h"
#include "core/worker.h"
#include "embedded/engine.h"
#include "embedded/results.h"
#include "storage/migration/schema_gate.h"
#include "storage/pool/pool.h"

namespace velkoro::embedded {

// One shard's answer from the pragma's three integers: busy with -1 and -1 is a busy shard
// without counts (0 frames); otherwise a negative log is DataCorruption "SQLite returned an
// invalid WAL frame count" and a negative checkpointed count DataCorruption "SQLite returned an
// invalid checkpointed frame count".
Result<ShardCheckpoint> new_shard_checkpoint(ShardId shard, std::int64_t busy, std::int64_t log,
                                             std::int64_t checkpointed);

// True when at least one shard was busy (false for no shards).
bool checkpoint_busy(const CheckpointReport& report);
// True when every shard reported counts and checkpointed its whole log (true for no shards).
bool checkpoint_complete(const CheckpointReport& report);

// The checkpoint job, declared in the reverse of the order in which it gives its items up.
struct CheckpointJob {
  core::WorkerPermit worker_permit;
  core::SharedControl control;
  core::LifecycleLease lease;
  storage::SchemaOperationGuard schema_admission;
  std::vector<storage::ShardConnectionGrant> admissions;  // one per shard, in shard order
};

// On one blocking thread, shard after shard: checkout, the controlled checkpoint, the connection
// back to its pool (closed after a breaking failure). The first failure stops the loop: shards
// not reached are released without a checkout and no partial report is returned. The control is
// completed; then the schema admission, the lease, the control and the worker permit go back.
Result<CheckpointReport> run_checkpoint_job(CheckpointJob job);

// The operation behind Database.checkpoint: one entry per shard, ascending. Takes a connection
// admission on every shard (in shard order) before any work starts; a full queue on any shard
// fails the whole call with Busy before any shard is checkpointed. Returns only after the job
// has ended. Blocks the calling thread, which must have a current runtime.
Result<CheckpointReport> checkpoint_database(const EmbeddedDatabase& database, core::RequestOptions options);

}  // namespace velkoro::embedded
