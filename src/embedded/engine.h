// The engine of one open database and the operation that opens it: options, the checks made
// before anything touches the disk, the blocking open sequence (directory, cross-process locks,
// root coordination, manifest open and upgrade, recovery of unfinished work, shard validation,
// publication of the catalog and the trusted fingerprints), and the assembly of the Engine.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/types.h"
#include "core/config.h"
#include "core/control.h"
#include "core/lifecycle.h"
#include "core/worker.h"
#include "embedded/session.h"
#include "platform/runtime/async_mutex.h"
#include "platform/runtime/task_set.h"
#include "storage/coordination/storage_root.h"
#include "storage/pool/pool.h"

namespace velkoro::embedded {

// Who drives the engine: the caller's runtime (the only mode built), or a runtime of its own.
enum class RuntimeMode : std::uint8_t { CallerManaged = 0, Dedicated = 1 };

// What the open operation takes.
struct EmbeddedOptions {
  std::string path;  // the data-directory path as the caller gave it
  core::EngineConfig engine_config;
  std::uint16_t shards = 0;
  RuntimeMode runtime_mode = RuntimeMode::CallerManaged;
  bool native_documents = false;
};

using SharedStorageRoot = std::shared_ptr<storage::StorageRoot>;
using ShardPools = storage::ShardPools;

// The shared engine of one open database. Its fields never change after construction; what
// changes lives behind them (the lifecycle, the token, the pools).
struct Engine {
  ShardPools shard_pools;  // index = shard number
  core::EngineConfig engine_config;
  SharedStorageRoot storage_root;
  core::BlockingPool blocking_pool;
  core::SharedLifecycle lifecycle;
  core::SharedToken shutdown_token;  // cancelled only by a close that had to force
  std::shared_ptr<platform::AsyncMutex<>> close_lock;  // serialises close
  std::uint64_t engine_id = 0;
};

using SharedEngine = std::shared_ptr<Engine>;

// What a successful open returns and the binding keeps.
struct EmbeddedDatabase {
  std::string path;  // as the caller gave it, not the resolved path
  SharedEngine engine;
  RuntimeMode runtime_mode = RuntimeMode::CallerManaged;
  bool native_documents = false;
};

// The id of the next engine of the process: 1 for the first, never reused. Only an engine whose
// pools were built takes one.
std::uint64_t next_engine_id() noexcept;

// In this order: InvalidArgument "the embedded data-directory path must not be empty"; the
// shard-count and total-connection checks of the configuration; Unsupported "a dedicated
// embedded runtime is not implemented; use CallerManaged"; Unsupported "native embedded document
// support is not implemented in this build".
Result<void> validate_embedded_options(const EmbeddedOptions& options);

// Opens (creating when empty) the data directory and returns the running database. Blocks the
// calling thread, which must have a current runtime: the open sequence runs as a blocking job of
// it. No deadline or cancellation applies; the waits are the startup lock and the closing of the
// schema gate (about 5 s each) and the wait for running schema operations (no limit). Nothing is
// touched on disk before the options and the shard count have passed.
Result<EmbeddedDatabase> open_database(EmbeddedOptions options);

// The blocking open sequence: the StorageRoot of `path` opened with `shards` shards, every
// unfinished piece of work recovered and every shard validated. Releases the startup lock, the
// schema gate and the root-mutation lease on every path; marks the gate failed (and records the
// degradation from the shard-layout step on) when a step meets corruption.
Result<storage::StorageRoot> open_database_blocking(const std::string& path, std::uint16_t shards);

// The blocking job of the open: runs open_database_blocking and gives `permit` back when it
// returns.
Result<storage::StorageRoot> open_database_job(const std::string& path, std::uint16_t shards,
                                               core::WorkerPermit permit);

// Builds the pools and assembles a Running engine with a fresh id, token and close lock.
Result<SharedEngine> build_engine(SharedStorageRoot storage_root, const core::EngineConfig& config,
                                  core::BlockingPool blocking_pool);

// The state of the database's engine ("running", "draining", "stopped").
EngineState database_state(const EmbeddedDatabase& database);
// The state of the engine the session belongs to.
EngineState session_database_state(const EmbeddedSession& session);

// What begin_operation reads of the engine.
inline core::AdmissionSources admission_sources(const Engine& engine) {
  return core::AdmissionSources{engine.lifecycle, engine.engine_config, engine.shutdown_token};
}

// Starts one asynchronous task of `engine` on the current runtime and adds it to `tasks`: the
// task holds its own reference to the engine for as long as it runs and returns
// `task(engine)`. The scatter read starts each per-shard subquery this way.
template <class T, class F>
void spawn_engine_task(const SharedEngine& engine, platform::TaskSet<T>& tasks, F task) {
  tasks.spawn([engine = SharedEngine(engine), task = std::move(task)]() mutable -> T { return task(engine); });
}

}  // namespace velkoro::embedded
