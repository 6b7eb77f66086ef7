/*
 * Reads a session's status inside an operation context opened with the engine's admission sources.
 * read_admitted acquires schema admission and then the session lock, rechecks for interruption,
 * and copies routing, pool and configuration values into a SessionStatus. Its admission and lock
 * are locals, so they are gone when it returns, before read_session_status clears the context's
 * cancel guard.
 */
#include "embedded/status.h"

#include <utility>

#include "core/control.h"
#include "core/lifecycle.h"
#include "storage/coordination/root_coordination.h"

namespace velkoro::embedded {

namespace {

// Each field comes from values set when the database opened, which is why two calls give equal
// records.
SessionStatus status_of(const Engine& engine) {
  const core::EngineConfig& config = engine.engine_config;
  return SessionStatus{
      .shards = engine.storage_root->catalog->routing.shard_count,
      .max_blocking_workers = engine.blocking_pool.capacity,
      .connections_per_shard = config.connections_per_shard(),
      .queue_capacity_per_shard = config.queue_capacity_per_shard(),
      .max_result_rows = config.result_limits().max_rows,
      .max_result_bytes = config.result_limits().max_bytes,
      .max_prepared_statements = config.session_limits().max_prepared_statements,
      .max_portals = config.session_limits().max_portals,
      .max_retained_bound_value_bytes = config.session_limits().max_retained_bound_value_bytes,
      .request_timeout = config.request_timeout(),
      .shutdown_grace = config.shutdown_grace(),
  };
}

// Everything after admission, so that whatever it holds is given back before the context.
Result<SessionStatus> read_admitted(core::OperationContext& context, const Engine& engine, const Session& session) {
  // A refusal from the schema gate or the session lock returns at once through VK_TRY.
  auto admission = VK_TRY(storage::admit_schema_operation(*engine.storage_root));
  auto lock = VK_TRY(lock_session(context, engine, session));
  // The lock may have been waited for, so an interruption that arrived during that wait is
  // reported instead of a status.
  if (Result<void> interrupted = core::check_interrupted(context); !interrupted) {
    return std::unexpected(std::move(interrupted.error()));
  }
  SessionStatus status = status_of(engine);
  lock.release();
  return status;  // the schema admission goes as this returns
}

}  // namespace

Result<SessionStatus> read_session_status(const EmbeddedSession& session) {
  const Engine& engine = *session.engine;
  Result<core::OperationContext> context =
      core::begin_operation(admission_sources(engine), core::new_request_options());
  if (!context) return std::unexpected(std::move(context.error()));
  // read_admitted has returned, and its holds are gone, before the cancel guard is cleared.
  Result<SessionStatus> status = context->control->complete_control(read_admitted(*context, engine, *session.session));
  context->cancel_guard.clear();
  return status;
}

}  // namespace velkoro::embedded
