// Executing one writing statement of a session on exactly one physical shard, and the two routing
// steps the query road shares with it: the catalog plan of a raw statement and the shard of a
// session routing key.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/types.h"
#include "core/control.h"
#include "core/lifecycle.h"
#include "core/roads.h"
#include "core/worker.h"
#include "embedded/engine.h"
#include "embedded/results.h"
#include "embedded/session.h"
#include "embedded/shard_work.h"
#include "storage/coordination/storage_root.h"
#include "storage/migration/schema_gate.h"
#include "storage/pool/pool.h"

namespace velkoro::embedded {

// The catalog plan of a raw statement over the storage root's current catalog: none when the
// catalog holds no table (the text is then not parsed at all), else the translated shard SQL
// with its route. The session's routing key plays no part in the plan: the statement's own
// shard-key values choose the shard. Synchronous, touches no file; every error of the front end
// and the planner is returned unchanged.
Result<std::optional<core::CatalogRoutedStatement>> plan_catalog_routed_raw_sql(const storage::StorageRoot& root,
                                                                               std::string_view sql,
                                                                               std::span<const SqlValue> params,
                                                                               core::RawOperation operation);

// The physical shard of a session routing key (its UTF-8 bytes, the empty text included) over
// the storage root's current routing catalog. Only a routing catalog that broke validation fails
// (Internal).
Result<ShardId> route_session_key(const storage::StorageRoot& root, std::string_view key);

// The shard and the text one statement runs with: the catalog plan's when the catalog holds
// tables (whatever the session's key), else the session key's shard and the text unchanged
// (checked for a NUL byte, since it was never parsed). A plan producing a generated write is refused (Unsupported for a write,
// Internal for a read, whose planning never produces one); no key and no plan is
// InvalidArgument "the session has no routing key".
struct ShardStatement {
  ShardId shard = 0;
  std::string sql;
};
Result<ShardStatement> target_shard_statement(const storage::StorageRoot& root, const std::optional<std::string>& key,
                                              std::string sql, std::span<const SqlValue> params,
                                              core::RawOperation operation);

// Runs the statement on a blocking thread: checkout (preferring the session's last connection),
// probe, the controlled run; the connection goes back to its pool (closed after a breaking
// failure); a DataCorruption failure records the database as degraded; the control is completed;
// then the schema admission, the lease, the control, the session lock, the storage root copy and
// the worker permit are given back, in this order. Returns the rows changed.
Result<std::uint64_t> run_statement_job(BlockingJob job);

// The operation behind Session.execute: one writing statement on one shard. With tables in the
// catalog the catalog plan names the shard (and the text run is its translation); without, the
// text runs unchanged on the shard of the session's routing key (InvalidArgument "the session
// has no routing key" without one). A generated-key INSERT is refused (Unsupported
// "generated-key INSERT requires the experimental-vtab feature"). Every wait is raced against
// the request's interruption; the call returns only after the statement has stopped. Blocks the
// calling thread, which must have a current runtime.
Result<ExecuteResult> execute_statement(const EmbeddedSession& session, std::string sql, std::vector<SqlValue> params,
                                        core::RequestOptions options);

}  // namespace velkoro::embedded
