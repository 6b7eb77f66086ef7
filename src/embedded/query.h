// Running one read statement of a session on exactly one physical shard and returning its whole
// result: the road behind Session.query and Session.cursor, and the fall-back of a logical query
// when the catalog holds no table.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "common/types.h"
#include "core/config.h"
#include "core/control.h"
#include "core/lifecycle.h"
#include "core/worker.h"
#include "embedded/engine.h"
#include "embedded/results.h"
#include "embedded/session.h"
#include "embedded/shard_work.h"
#include "storage/coordination/storage_root.h"
#include "storage/migration/schema_gate.h"
#include "storage/pool/pool.h"

namespace velkoro::embedded {

// Runs the read on a blocking thread: checkout (preferring the session's last connection),
// probe, the controlled read under the limits (a statement that is not read-only fails with
// InvalidQuery "query statements must be read-only" before it runs); the connection goes back to
// its pool (closed after a breaking failure); a DataCorruption failure records the database as
// degraded; the control is completed; then the schema admission, the lease, the control, the
// session lock, the storage root copy and the worker permit are given back, in this order.
Result<ResultSet> run_query_job(BlockingJob job);

// The query road. The session must have a routing key (InvalidArgument "the session has no
// routing key", checked before the text is looked at). With tables in the catalog the catalog
// plan of a read names the shard and the text run is its translation; without, the text runs
// unchanged on the shard of the session key. The whole result or an error; the call returns
// only after the read has stopped. Blocks the calling thread, which must have a current runtime.
Result<ShardQueryResult> plan_and_dispatch_query(const Engine& engine, const Session& session, std::string sql,
                                                 std::vector<SqlValue> params, core::RequestOptions options);

// The operation behind Session.query and Session.cursor: plan_and_dispatch_query with the
// session's engine and session.
Result<ShardQueryResult> run_query(const EmbeddedSession& session, std::string sql, std::vector<SqlValue> params,
                                   core::RequestOptions options);

}  // namespace velkoro::embedded
