// The schema migration operation: closes the schema gate to new schema-bound work, waits for the
// schema-bound operations already running, and runs the application-schema migration of every
// shard as one blocking job, which closes the idle pooled connections first and reopens the gate
// at the end. Other SQL operations meanwhile fail at once with Busy.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/types.h"
#include "core/control.h"
#include "core/lifecycle.h"
#include "core/worker.h"
#include "embedded/engine.h"
#include "embedded/session.h"
#include "storage/coordination/storage_root.h"
#include "storage/migration/schema_gate.h"
#include "storage/pool/pool.h"

namespace velkoro::embedded {

// The schema work of a migration over every shard: takes the root-mutation lease into the hold,
// checks the SQL, journals, applies and publishes; returns every shard number, ascending.
using MigrationWork = std::function<Result<std::vector<ShardId>>(
    const storage::StorageRoot& root, std::string_view sql, storage::SchemaMigrationHold& hold,
    const core::SharedControl& control)>;

// The shard storage's migration entry, the work that migrate_schema runs.
MigrationWork application_schema_migration();

// The migration job, declared in the reverse of the order in which it gives its items up (the
// hold goes first, as part of the work).
struct MigrationJob {
  core::WorkerPermit worker_permit;
  core::SharedControl control;
  std::string sql;
  storage::StorageRoot storage_root;
  ShardPools pools;
  core::LifecycleLease lease;
  SessionLock session_lock;
  std::optional<storage::SchemaMigrationHold> hold;
  MigrationWork work;
};

// On a blocking thread: closes the idle connections of every pool, runs the migration work and,
// after its success, ends the migration (the gate reopens, the root-mutation lease goes back).
// A failure releases the hold, which puts the gate back to its remembered state. The control is
// completed; then the session lock, the lease, the pools and the storage root copy, the SQL, the
// control and the worker permit are given back, in this order.
Result<std::vector<ShardId>> run_migration_job(MigrationJob job);

// The operation behind Session.migrate: [0, 1, ..., n-1] on success. Fails with
// FailedPrecondition "the session belongs to a different engine" before the gate is touched,
// Busy "an application-schema migration is already in progress" while another migration holds
// the gate, and the errors of the migration work. An interruption while it waits for the running
// operations, the session lock or a worker permit puts the gate back. Returns only after the
// job has ended. Blocks the calling thread, which must have a current runtime.
Result<std::vector<ShardId>> migrate_schema(const EmbeddedSession& session, std::string sql,
                                            core::RequestOptions options);

// migrate_schema with the schema work given.
Result<std::vector<ShardId>> migrate_schema_with(const EmbeddedSession& session, std::string sql,
                                                 core::RequestOptions options, MigrationWork work);

}  // namespace velkoro::embedded
