#include "storage/migration/migration_stamp.h"

#include <limits>

#include "common/format.h"
#include "platform/sqlite/sqlite_error.h"
#include "platform/sqlite/sqlite_transaction.h"
#include "storage/migration/migration_sql.h"
#include "storage/migration/migration_step.h"
#include "storage/shard/shard_connection.h"
#include "storage/shard/shard_directory.h"
#include "storage/shard/shard_identity.h"

namespace velkoro::storage {

using platform::Connection;

Result<void> exec_shard_transaction_sql(Connection& connection, std::string_view sql) {
  if (auto done = connection.exec(sql); !done) return fail(platform::map_internal_sqlite_error(std::move(done.error())));
  return {};
}

namespace {

// With no expected fingerprint this succeeds without reading anything. Each path that reports
// success at the target goes through it.
Result<void> require_fingerprint_if(Connection& connection, std::uint64_t generation,
                                    const std::optional<ApplicationSchemaFingerprint>& expected) {
  if (!expected) return {};
  return require_shard_fingerprint(connection, generation, *expected);
}

}  // namespace

Result<MigrationGenerations> check_migration_generations(std::uint64_t source, std::uint64_t target,
                                                         const ShardLayout& layout) {
  // This is checked before source + 1 is computed so the addition cannot wrap. With source at the
  // maximum, source + 1 would be 0, and a target of 0 would otherwise pass the next check.
  if (source == std::numeric_limits<std::uint64_t>::max()) {
    return fail(ErrorKind::FailedPrecondition, "schema migration source generation cannot be incremented");
  }
  // 4 -> 5 passes, while 4 -> 6 and 5 -> 5 fail here. This happens before the layout is examined,
  // so a bad pair on a Creating layout still reports FailedPrecondition.
  if (source + 1 != target) {
    return fail(ErrorKind::FailedPrecondition, "schema migration target must immediately follow its source generation");
  }
  if (layout.layout_state != ShardLayoutState::Ready || layout.shard_application_id != kShardApplicationId ||
      layout.shard_metadata_version != kShardMetadataVersion) {
    return fail(ErrorKind::DataCorruption, "schema migration requires a ready supported shard layout");
  }
  // Both values must be below the limit so the int32 casts below keep their value. Because target
  // is source + 1, the pair 2147483646 -> 2147483647 is accepted and 2147483647 -> 2147483648
  // fails here on the target alone.
  if (source >= kSchemaGenerationLimit || target >= kSchemaGenerationLimit) {
    return fail(conversion_error(ErrorKind::FailedPrecondition, "catalog schema generation does not fit SQLite user_version"));
  }
  return MigrationGenerations{static_cast<std::int32_t>(source), static_cast<std::int32_t>(target)};
}

Result<bool> check_migration_shard_identity(Connection& connection, const std::filesystem::path& path, ShardId shard,
                                            std::uint64_t source, std::uint64_t target, const ShardLayout& layout) {
  auto header = VK_TRY(read_shard_identity_pragmas(connection));
  // An application_id of 0 is treated as missing, which is DataCorruption. Any other mismatch is a
  // foreign file, which is FailedPrecondition, and its id is printed in hex from the 64-bit value.
  if (header.application_id != static_cast<std::int64_t>(layout.shard_application_id)) {
    if (header.application_id == 0) {
      return fail(ErrorKind::DataCorruption,
                  strformat("schema-migration shard {} is missing its Velkoro application ID", shard));
    }
    return fail(ErrorKind::FailedPrecondition,
                strformat("schema-migration shard {} has foreign application identifier {}", shard,
                          hex_application_id(static_cast<std::uint64_t>(header.application_id))));
  }
  const std::int64_t version = header.user_version;
  // The version >= 0 guard keeps a negative user_version from being cast to a huge unsigned
  // number. That guard means -1 matches neither generation.
  const bool is_source = version >= 0 && static_cast<std::uint64_t>(version) == source;
  const bool is_target = version >= 0 && static_cast<std::uint64_t>(version) == target;
  if (!is_source && !is_target) {
    // Compared as signed numbers: a negative user_version is below every target.
    if (version >= 0 && static_cast<std::uint64_t>(version) > target) {
      // A generation above the target means the shard has moved past this migration. Anything else
      // that is neither source nor target, such as 0 or -1 with source 4 and target 5, is
      // DataCorruption.
      return fail(ErrorKind::FailedPrecondition,
                  strformat("shard {} schema generation {} is newer than migration target {}", shard, version, target));
    }
    return fail(ErrorKind::DataCorruption,
                strformat("shard {} schema generation {} is neither migration source {} nor target {}", shard,
                          version, source, target));
  }
  // Only a shard at one of the two generations reaches the WAL and metadata-row checks. The
  // metadata row must name this layout and this shard.
  VK_TRY(require_shard_wal(connection, path));
  if (auto metadata = verify_shard_metadata(connection, shard, layout.layout_id); !metadata) {
    return fail(std::move(metadata.error()));
  }
  // true means user_version reads the target; false means it reads the source.
  return !is_source;
}

Result<bool> inspect_shard_migration_state(Connection& connection, const std::filesystem::path& path, ShardId shard,
                                           std::uint64_t source, std::uint64_t target, const ShardLayout& layout) {
  // Cell-size checks are turned on before anything that can fail. The test sees them on even when
  // the shard number is rejected.
  VK_TRY(enable_shard_cell_size_checks(connection));
  // The range is checked before the generation rules. Shard 64 with a bad 4 -> 6 pair therefore
  // reports the range.
  if (shard > kMaxShardId) {
    return fail(ErrorKind::Internal, strformat("shard {} is outside the supported range", shard));
  }
  if (auto generations = check_migration_generations(source, target, layout); !generations) {
    return fail(std::move(generations.error()));
  }
  VK_TRY(require_writable_shard(connection));
  auto at_target = check_migration_shard_identity(connection, path, shard, source, target, layout);
  if (!at_target) return at_target;
  VK_TRY(apply_shard_durability_pragmas(connection));
  return at_target;
}

Result<void> require_shard_fingerprint(Connection& connection, std::uint64_t generation,
                                       const ApplicationSchemaFingerprint& expected) {
  auto actual = VK_TRY(compute_application_schema_fingerprint(connection, generation));
  if (!(actual == expected)) {
    return fail(ErrorKind::DataCorruption, "shard application schema does not match its trusted fingerprint");
  }
  return {};
}

Result<void> stamp_shard_migration(Connection& connection, const std::filesystem::path& path, ShardId shard,
                                   std::uint64_t source, std::uint64_t target, const ShardLayout& layout,
                                   std::string_view sql, const std::optional<ApplicationSchemaFingerprint>& expected) {
  // This first look happens outside any transaction. A shard already at the target needs no write,
  // only the optional fingerprint check, so a repeated apply changes nothing.
  auto at_target = VK_TRY(inspect_shard_migration_state(connection, path, shard, source, target, layout));
  if (at_target) return require_fingerprint_if(connection, target, expected);

  auto generations = VK_TRY(check_migration_generations(source, target, layout));

  // The write lock is taken before the state is read again, so a shard that another connection
  // stamped since the first inspection is recognised here and left untouched.
  {
    // Every early return before the COMMIT rolls the stamping back, leaving the shard as it was.
    auto transaction = platform::Transaction::begin_write(connection);
    if (!transaction) return fail(platform::map_internal_sqlite_error(std::move(transaction.error())));
    auto locked_at_target = VK_TRY(check_migration_shard_identity(connection, path, shard, source, target, layout));
    if (locked_at_target) {
      // The transaction is ended with an explicit ROLLBACK so that its failure can be reported.
      // Only once it has ended can the full inspection run again before the fingerprint is
      // checked.
      auto rolled_back = connection.exec("ROLLBACK");
      transaction->rollback();
      if (!rolled_back) return fail(platform::map_internal_sqlite_error(std::move(rolled_back.error())));
      VK_TRY(inspect_shard_migration_state(connection, path, shard, source, target, layout));
      return require_fingerprint_if(connection, target, expected);
    }

    // The snapshot is taken inside the transaction and before the SQL runs. The guard therefore
    // compares against the state this same transaction started from.
    auto before = VK_TRY(snapshot_reserved_namespace(connection));
    // A refused or failing statement returns here. Leaving the transaction scope rolls back the
    // statements of the batch that already ran.
    if (auto ran = run_migration_sql(connection, sql); !ran) return ran;
    if (auto guarded = check_reserved_namespace(before, connection); !guarded) return guarded;

    if (auto stamped =
            exec_shard_transaction_sql(connection, strformat("PRAGMA user_version = {}", generations.target));
        !stamped) {
      return stamped;
    }
    auto stamped_at_target = VK_TRY(check_migration_shard_identity(connection, path, shard, source, target, layout));
    if (!stamped_at_target) {
      return fail(ErrorKind::Internal, strformat("schema migration did not stamp shard {} target generation", shard));
    }
    // Still inside the transaction, so a schema that is not the trusted target rolls back whole.
    if (auto trusted = require_fingerprint_if(connection, target, expected); !trusted) return trusted;
    // COMMIT itself can fail, for example when a deferred foreign key is left violated. That
    // failure is mapped as internal.
    if (auto committed = transaction->commit(); !committed) {
      return fail(platform::map_internal_sqlite_error(std::move(committed.error())));
    }
  }

  auto persisted = VK_TRY(inspect_shard_migration_state(connection, path, shard, source, target, layout));
  if (!persisted) {
    return fail(ErrorKind::Internal, strformat("committed schema migration did not persist on shard {}", shard));
  }
  return require_fingerprint_if(connection, target, expected);
}

Result<void> apply_shard_migration(const ShardMigrationStep& step,
                                   const std::optional<ApplicationSchemaFingerprint>& expected) {
  // The existence check comes before opening, so a missing file is an error; the tests see that it
  // is not created.
  if (auto file = require_shard_file(step.shard_path); !file) return file;
  auto opened = VK_TRY(open_shard_connection(step.shard_path));
  Connection connection = std::move(opened);
  // The lambda captures step and expected by reference, and both outlive every call of it.
  auto stamp = [&](Connection& c) -> Result<void> {
    return stamp_shard_migration(c, step.shard_path, step.shard, step.source_generation, step.target_generation,
                                 step.layout, step.sql, expected);
  };
  // Without a control, only the busy timeout bounds the wait for the write lock. With a control,
  // run_migration_step decides how the stamping is run and interrupted.
  if (step.control == nullptr) {
    if (auto timeout = set_shard_busy_timeout(connection); !timeout) return timeout;
    return stamp(connection);
  }
  return run_migration_step(connection, step.control, stamp);
}

}  // namespace velkoro::storage
