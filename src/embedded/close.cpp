/*
 * Closes an engine in stages: it stops admission, waits up to the grace period for running
 * operations to drain, and, if they have not, marks the close forced, cancels the shutdown token
 * and waits one more grace. It then closes the idle shard connections on a blocking worker. The
 * close lock is taken first and moved into that worker, so a concurrent close waits until the
 * worker has recorded the outcome and released the lock. It then returns the recorded outcome at
 * once. A failure before the outcome is recorded leaves the engine draining with no outcome, so a
 * later close runs again.
 */
#include "embedded/close.h"

#include <optional>
#include <utility>

#include "platform/runtime/deadline.h"
#include "platform/runtime/race.h"
#include "platform/runtime/runtime.h"

namespace velkoro::embedded {

using core::CloseOutcome;

namespace {

// Waits until no operation is active or until `grace` has passed, whichever comes first; the
// count is examined before the timer at every wake-up, so a count already at 0 ends the wait as
// drained even when the grace period has just run out. True when drained.
bool wait_drained_within(const core::SharedLifecycle& lifecycle, std::chrono::nanoseconds grace) {
  core::WaitDrained drained = core::wait_drained(lifecycle);
  const std::optional<platform::Instant> until = platform::checked_add(platform::Clock::now(), grace);
  // When now plus the grace would overflow, there is no timer. The wait lasts until the count
  // drains and always reports drained.
  if (!until) {
    platform::block_on(drained);
    return true;
  }
  platform::SleepUntil timer(*until);
  // step_won is true when the drain finished the race, false when the timer did.
  return platform::race(drained, timer).step_won();
}

}  // namespace

void begin_engine_draining(Engine& engine) { core::begin_draining(*engine.lifecycle); }

void begin_database_draining(const EmbeddedDatabase& database) { begin_engine_draining(*database.engine); }

Result<void> close_shards_job(ShardPools pools, platform::AsyncMutex<>::Guard close_guard,
                              core::SharedLifecycle lifecycle, CloseOutcome outcome, core::WorkerPermit permit) {
  Result<std::uint64_t> drained = storage::drain_idle_connections(pools);
  // The outcome is recorded only after every pool's idle connections closed. A failure leaves the
  // lifecycle draining, so a later close tries again.
  if (drained) core::finish_shutdown(*lifecycle, outcome);
  // The lock goes first: a close waiting on it then finds the outcome already recorded.
  close_guard.release();
  pools.clear();
  lifecycle.reset();
  permit.release();
  if (!drained) return std::unexpected(std::move(drained.error()));
  return {};
}

Result<CloseOutcome> close_database(const EmbeddedDatabase& database) {
  Engine& engine = *database.engine;
  const core::Duration grace_setting = engine.engine_config.shutdown_grace();
  // Refused before the close lock is taken, so nothing about the engine changes.
  if (grace_setting == core::Duration{}) {
    return fail(ErrorKind::InvalidArgument, "shutdown grace period must be greater than zero");
  }
  const std::chrono::nanoseconds grace = grace_setting.to_chrono();

  platform::AsyncMutex<>::Guard close_guard = platform::block_on(engine.close_lock->lock());
  // A close that finds an outcome already recorded returns it without draining again.
  if (std::optional<CloseOutcome> recorded = core::close_outcome(*engine.lifecycle)) return *recorded;

  begin_engine_draining(engine);
  bool forced = false;
  if (wait_drained_within(engine.lifecycle, grace)) {
    // A close that timed out earlier has already cancelled operations of this engine.
    forced = core::was_forced(*engine.lifecycle);
  } else {
    // Marked before cancelling, so even if this close times out, a later close that drains reports
    // Forced.
    core::mark_forced(*engine.lifecycle);
    engine.shutdown_token->cancel();
    if (!wait_drained_within(engine.lifecycle, grace)) {
      // The guard is released by scope here, leaving the engine draining with no outcome.
      return fail(ErrorKind::DeadlineExceeded, "engine shutdown timed out while cancelled operations were cleaning up");
    }
    forced = true;
  }
  const CloseOutcome outcome = forced ? CloseOutcome::Forced : CloseOutcome::Graceful;

  core::AcquireWorkerPermit acquire = core::acquire_worker_permit(engine.blocking_pool);
  Result<core::WorkerPermit> permit = platform::block_on(acquire);
  if (!permit) return std::unexpected(std::move(permit.error()));
  // The pools, the lifecycle and the lock guard are moved into the job, which releases them
  // itself. The lock stays held until the shutdown is recorded.
  auto job = platform::spawn_blocking(
      [pools = engine.shard_pools, guard = std::move(close_guard), lifecycle = engine.lifecycle, outcome,
       permit = std::move(*permit)]() mutable {
        return close_shards_job(std::move(pools), std::move(guard), std::move(lifecycle), outcome, std::move(permit));
      });
  platform::JoinResult<Result<void>> joined = platform::block_on(job);
  if (!joined) {
    // The join itself failed, as opposed to the job returning an error, and is reported as
    // Internal.
    return std::unexpected(
        error_with_source(ErrorKind::Internal, "blocking engine task failed", std::move(joined.error())));
  }
  if (!*joined) return std::unexpected(std::move(joined->error()));
  return outcome;
}

}  // namespace velkoro::embedded
