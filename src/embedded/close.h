// Closing a database: refuse new operations, let running ones finish within a grace period,
// cancel those still running and give them one more, then close the idle connections of every
// shard and record how the close went.
#pragma once

#include "common/error.h"
#include "core/lifecycle.h"
#include "core/worker.h"
#include "embedded/engine.h"

namespace velkoro::embedded {

// Closes the database's engine and returns Graceful or Forced. Blocks the calling thread (which
// must have a current runtime); takes no request options. Concurrent closes of one engine run
// one after the other and a close of a stopped engine returns the outcome recorded by the close
// that stopped it. Fails with InvalidArgument "shutdown grace period must be greater than zero"
// (nothing changes); DeadlineExceeded "engine shutdown timed out while cancelled operations were
// cleaning up" when operations still run after the second grace period (the engine stays
// draining with no outcome, and a later close runs again and reports Forced); the errors of
// closing the idle connections (the engine stays draining).
Result<core::CloseOutcome> close_database(const EmbeddedDatabase& database);

// Stops admission only: a running engine becomes draining. Waits for nothing, cancels nothing.
void begin_engine_draining(Engine& engine);
void begin_database_draining(const EmbeddedDatabase& database);

// The blocking job of a close: closes the idle connections of every pool and, only when that
// succeeded, stops the lifecycle with `outcome`; then releases the close lock, the pools, the
// lifecycle and the worker permit, in this order.
Result<void> close_shards_job(ShardPools pools, platform::AsyncMutex<>::Guard close_guard,
                              core::SharedLifecycle lifecycle, core::CloseOutcome outcome, core::WorkerPermit permit);

}  // namespace velkoro::embedded
