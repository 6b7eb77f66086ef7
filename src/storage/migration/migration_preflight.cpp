/*
 * Runs a new migration's SQL on every shard as a trial that is always rolled back, and reports the
 * shared target fingerprint only if every shard accepts the SQL and all agree on the result.
 * preflight_shard_migration walks the shards in id order with one connection per shard. For each
 * shard it checks the migration state and compares the source-generation fingerprint with the
 * trusted one, then calls trial_run_migration_ddl. The trial begins a write transaction and
 * rechecks the shard under the lock. It then runs the SQL, checks the reserved namespace, the
 * catalog rules and the foreign keys, fingerprints the result at the target generation, and rolls
 * back. An optional control is polled between shards and, when given, wraps each shard's work in
 * run_migration_step.
 */
#include "storage/migration/migration_preflight.h"

#include <limits>
#include <optional>

#include "common/format.h"
#include "platform/sqlite/sqlite_error.h"
#include "platform/sqlite/sqlite_transaction.h"
#include "sql/schema_rules.h"
#include "storage/catalog/catalog_validation.h"
#include "storage/coordination/root_coordination.h"
#include "storage/migration/migration_sql.h"
#include "storage/migration/migration_stamp.h"
#include "storage/migration/migration_step.h"
#include "storage/shard/shard_connection.h"
#include "storage/shard/shard_directory.h"

namespace velkoro::storage {

using platform::Connection;

namespace {

// A shard at the target: its schema must satisfy the catalog; its fingerprint is the outcome.
Result<TrialOutcome> judge_shard_at_target(Connection& connection, std::uint64_t target, bool at_target,
                                           const core::CatalogSnapshot& catalog) {
  // Even when the SQL does not run, a shard at the target must satisfy the catalog before its
  // fingerprint counts as the outcome.
  if (auto valid = validate_authoritative_catalog(connection, catalog.catalog, active_generated_id_tables(catalog));
      !valid) {
    return fail(std::move(valid.error()));
  }
  auto fingerprint = VK_TRY(compute_application_schema_fingerprint(connection, target));
  return TrialOutcome{at_target, fingerprint};
}

// A null control can never be interrupted, so it yields no error; otherwise a recorded reason
// becomes its interruption error.
std::optional<EngineError> interruption(const core::SharedControl& control) {
  if (control == nullptr) return std::nullopt;
  if (std::optional<core::InterruptReason> outcome = control->interrupt_reason()) {
    return core::interrupted_error(*outcome);
  }
  return std::nullopt;
}

// Only the kind is kept: the message is replaced by one naming the shard, and the underlying error
// is not attached as a source.
EngineError shard_failure(ErrorKind kind, ShardId shard) {
  return new_engine_error(kind, strformat("schema migration preflight failed on shard {}", shard));
}

}  // namespace

Result<void> check_migration_foreign_keys(Connection& connection) {
  auto statement = platform::Statement::prepare(connection, "PRAGMA main.foreign_key_check");
  if (!statement) return fail(platform::map_internal_sqlite_error(std::move(statement.error())));
  // One step is enough, because any first row means at least one violation.
  auto row = statement->step();
  if (!row) return fail(platform::map_internal_sqlite_error(std::move(row.error())));
  if (*row) return fail(ErrorKind::ForeignKeyViolation, "schema migration preflight found a foreign-key violation");
  return {};
}

Result<TrialOutcome> trial_run_migration_ddl(Connection& connection, const std::filesystem::path& path, ShardId shard,
                                             std::uint64_t source, std::uint64_t target, const StorageRoot& root,
                                             std::string_view sql, const core::CatalogSnapshot& catalog) {
  // The SQL is checked against the authoritative rules only when the catalog has tables; with
  // none, no such check is made here.
  if (!catalog.catalog.tables.empty()) {
    VK_TRY(sql::check_authoritative_migration_sql(sql));
  }
  const ShardLayout& layout = root.layout;
  // This first look is taken outside any transaction: a shard already at the target is judged as
  // it stands, and the SQL never runs.
  auto at_target = VK_TRY(inspect_shard_migration_state(connection, path, shard, source, target, layout));
  if (at_target) return judge_shard_at_target(connection, target, true, catalog);
  if (auto generations = check_migration_generations(source, target, layout); !generations) {
    return fail(std::move(generations.error()));
  }

  std::optional<ApplicationSchemaFingerprint> migrated;
  {
    // Rolls the trial back on every early return.
    auto transaction = platform::Transaction::begin_write(connection);
    if (!transaction) return fail(platform::map_internal_sqlite_error(std::move(transaction.error())));
    // The identity is checked again under the write lock, because another connection may have
    // stamped the shard between the first look and BEGIN.
    auto locked_at_target = VK_TRY(check_migration_shard_identity(connection, path, shard, source, target, layout));
    if (locked_at_target) {
      // Another connection stamped the shard since the first look: nothing of ours to roll back.
      if (auto rolled_back = exec_shard_transaction_sql(connection, "ROLLBACK"); !rolled_back) {
        return fail(std::move(rolled_back.error()));
      }
      // The state is read again after the rollback, outside the transaction, and passed on as
      // at_target.
      auto again = VK_TRY(inspect_shard_migration_state(connection, path, shard, source, target, layout));
      return judge_shard_at_target(connection, target, again, catalog);
    }
    // The namespace snapshot is taken inside the same transaction, before the SQL, so
    // check_reserved_namespace compares the schema from just before the SQL with the schema after
    // it.
    auto before = VK_TRY(snapshot_reserved_namespace(connection));
    VK_TRY(run_migration_sql(connection, sql));
    VK_TRY(check_reserved_namespace(before, connection));
    if (auto valid = validate_authoritative_catalog(connection, catalog.catalog, active_generated_id_tables(catalog));
        !valid) {
      return fail(std::move(valid.error()));
    }
    VK_TRY(check_migration_foreign_keys(connection));
    // Taken while the transaction still holds the migrated schema: the preflight never commits
    // a migrated schema to learn its fingerprint.
    auto fingerprint = VK_TRY(compute_application_schema_fingerprint(connection, target));
    // The fingerprint is copied out of the block because the transaction object ends at the
    // closing brace.
    migrated = fingerprint;
    // This explicit ROLLBACK lets a failure to roll back be reported; on the early returns above,
    // the transaction object does the rollback.
    if (auto rolled_back = exec_shard_transaction_sql(connection, "ROLLBACK"); !rolled_back) {
      return fail(std::move(rolled_back.error()));
    }
  }
  // After the rollback the shard must not read as at the target; if it did, the trial would have
  // left the generation changed.
  auto after = VK_TRY(inspect_shard_migration_state(connection, path, shard, source, target, layout));
  if (after) {
    return fail(ErrorKind::Internal, strformat("schema migration preflight changed shard {} generation", shard));
  }
  // migrated is set at this point, because every path that leaves it empty has already returned.
  return TrialOutcome{false, *migrated};
}

Result<MigrationPreflight> preflight_shard_migration(const StorageRoot& root, std::string_view sql,
                                                     const core::SharedControl& control) {
  // Both pointers are dereferenced below, so a root lacking either one is refused before any shard
  // is opened.
  if (root.catalog == nullptr || root.coordination == nullptr) {
    return fail(ErrorKind::Internal, "schema migration preflight needs an opened storage root");
  }
  const core::CatalogSnapshot& catalog = *root.catalog;
  const std::uint64_t source = core::current_schema_generation(catalog.catalog);
  // The target is source + 1, so the largest uint64 would wrap to 0 and is refused instead.
  if (source == std::numeric_limits<std::uint64_t>::max()) {
    return fail(ErrorKind::FailedPrecondition, "schema migration generation is exhausted");
  }
  const std::uint64_t target = source + 1;
  const std::filesystem::path shards = shards_directory_path(root.data_directory);
  // The trusted fingerprint is loaded once, and every shard's source fingerprint is compared with
  // it.
  auto trusted = VK_TRY(load_trusted_fingerprint(*root.coordination));

  const std::uint16_t count = catalog.routing.shard_count;
  std::optional<ApplicationSchemaFingerprint> common_target;
  for (ShardId shard = 0; shard < count; ++shard) {
    if (auto interrupted = interruption(control)) return fail(std::move(*interrupted));
    const std::filesystem::path path = shards / shard_file_name(shard);
    // The lambda gathers every failure of this shard into one Result, so the code below can wrap
    // it with the shard id.
    Result<TrialOutcome> outcome = [&]() -> Result<TrialOutcome> {
      VK_TRY(require_shard_file(path));
      auto opened = VK_TRY(open_shard_connection(path));
      Connection connection = std::move(opened);  // closed before the next shard is opened
      auto trial = [&](Connection& c) -> Result<TrialOutcome> {
        VK_TRY(inspect_shard_migration_state(c, path, shard, source, target, root.layout));
        auto fingerprint = VK_TRY(compute_application_schema_fingerprint(c, source));
        if (fingerprint != trusted) {
          return fail(ErrorKind::DataCorruption, "shard application schema does not match its trusted fingerprint");
        }
        return trial_run_migration_ddl(c, path, shard, source, target, root, sql, catalog);
      };
      // Without a control, the shard gets the plain busy timeout and the trial runs directly; with
      // a control, run_migration_step drives it.
      if (control == nullptr) {
        VK_TRY(set_shard_busy_timeout(connection));
        return trial(connection);
      }
      return run_migration_step(connection, control, trial);
    }();
    // Every shard failure, including an interruption during the step, becomes the shard message
    // with its own kind; for example, a removed shard 3 file gives "failed on shard 3" as
    // DataCorruption.
    if (!outcome) return fail(shard_failure(outcome.error().kind(), shard));
    // No journal exists yet, so a shard already at the target is reported rather than treated as
    // done.
    if (outcome->at_target) {
      return fail(ErrorKind::DataCorruption,
                  strformat("schema migration preflight found shard {} at the target generation without an active "
                            "journal",
                            shard));
    }
    // Every shard's target fingerprint must equal the first one: with 4 shards, shard 0 sets
    // common_target and shards 1 to 3 are compared with it.
    if (common_target && *common_target != outcome->target_fingerprint) {
      return fail(ErrorKind::DataCorruption, "schema migration produced inconsistent target fingerprints across shards");
    }
    common_target = outcome->target_fingerprint;
  }
  // A last poll catches an interruption recorded after the final shard finished.
  if (auto interrupted = interruption(control)) return fail(std::move(*interrupted));
  // This is reached only with a shard count of 0, since each inspected shard either sets
  // common_target or returns.
  if (!common_target) return fail(ErrorKind::Internal, "schema migration preflight did not inspect any shards");
  return MigrationPreflight{trusted, source, *common_target};
}

}  // namespace velkoro::storage
