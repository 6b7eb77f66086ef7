// Scatter reads: one read-only statement run unchanged on two or more physical shards at once,
// its per-shard parts feeding one shared accumulator that holds the row and byte limits over the
// whole, and merged into one result in ascending shard order. At most eight shard parts are in
// flight at a time; the first failure stops the rest and no partial result is ever returned.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/types.h"
#include "core/config.h"
#include "core/control.h"
#include "core/lifecycle.h"
#include "core/worker.h"
#include "embedded/engine.h"
#include "embedded/session.h"
#include "sql/execution.h"
#include "storage/coordination/storage_root.h"
#include "storage/migration/schema_gate.h"
#include "storage/pool/pool.h"

namespace velkoro::embedded {

// Shard parts of one scatter read that run at the same time, whatever the number of targets.
inline constexpr std::size_t kMaxScatterInFlight = 8;

using SharedSqlText = std::shared_ptr<const std::string>;
using SharedParams = std::shared_ptr<const std::vector<SqlValue>>;

// What the scatter task owns from its spawn to its end. The members are declared in the reverse
// of the order in which the task gives them up.
struct ScatterRequest {
  SharedEngine engine;
  core::SharedControl control;  // the operation's control; armed to cancel `token`
  core::LifecycleLease lease;
  storage::SchemaOperationGuard schema_admission;
  SessionLock session_lock;
  storage::ConnectionAffinity owner;  // the session, for every admission and checkout
  core::SharedToken token;            // the scatter token
  SharedSqlText sql;                  // the same translated text for every shard
  SharedParams params;
  std::vector<ShardId> shards;  // ascending, distinct, at least two
  core::ResultLimits limits;
  std::optional<core::Instant> deadline;
};

// One shard's part: the shard and its own rows.
using ShardPart = std::pair<ShardId, ResultSet>;

// What one shard part receives; the shared values are references to the scatter's own.
struct ShardSubquery {
  ShardId shard = 0;
  storage::ConnectionAffinity owner;
  SharedSqlText sql;
  SharedParams params;
  core::SharedToken token;  // the scatter token, in the place of a request token
  std::optional<core::Instant> deadline;
  sql::ScatterAccumulator accumulator;
};

// The blocking job of one shard part, declared in the reverse of its release order.
struct SubqueryJob {
  core::WorkerPermit worker_permit;
  core::SharedControl control;  // the shard part's own control
  SharedSqlText sql;
  SharedParams params;
  sql::ScatterAccumulator accumulator;
  storage::ShardConnectionGrant admission;
};

// The scatter task: starts the shard parts in shard order, at most kMaxScatterInFlight at once,
// each finished part starting at most the next one; the first failure (an error, or Internal
// "scatter query task failed" for a part that ended abnormally) cancels the scatter token and
// no further shard is started; later results and errors are dropped. Ends only after every
// started part has ended. Without a failure the parts are merged in ascending shard order under
// the limits once more. Then the operation's control is completed and the session lock, the
// schema admission and the lease are given back, in this order.
Result<ResultSet> scatter_query_task(ScatterRequest request);

// One shard part: its own control (with the operation's deadline) and cancel-on-drop guard;
// admission to the shard's pool and a worker permit, each raced against the scatter token, the
// engine's shutdown token and the deadline; the job started and awaited to its end (an
// interruption fires the part's control, which interrupts its statement).
Result<ShardPart> run_shard_subquery(const SharedEngine& engine, ShardSubquery subquery);

// The blocking job of a shard part: checkout, probe and the controlled read that charges every
// row to the shared accumulator; the connection goes back (closed after a breaking failure); a
// DataCorruption failure records the database as degraded; the part's control is completed.
Result<ResultSet> run_shard_subquery_job(SubqueryJob job);

}  // namespace velkoro::embedded
